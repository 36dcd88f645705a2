#include "base/atomicfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace spectools {

namespace {

// Symbolic links followed from the given name to the file written, as the kernel's own
// limit on a path lookup.
constexpr int kMaxLinks = 40;

// Follows symbolic links from path to the name that is finally written; a dangling link
// yields the name it points to (the file is then created there).
bool final_target(const std::string& path, std::string& out, std::string& error) {
  std::string p = path;
  for (int hop = 0; hop <= kMaxLinks; ++hop) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      out = p;
      return true;
    }
    std::string link(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 256, '\0');
    const ssize_t n = ::readlink(p.c_str(), link.data(), link.size());
    if (n < 0) {
      error = std::strerror(errno);
      return false;
    }
    link.resize(static_cast<size_t>(n));
    if (link.empty()) {
      error = "a symbolic link on the way points nowhere";
      return false;
    }
    if (link[0] != '/') {
      const std::string dir = std::filesystem::path(p).parent_path().string();
      if (!dir.empty()) link = dir + "/" + link;
    }
    p = link;
  }
  error = std::strerror(ELOOP);
  return false;
}

bool is_forbidden(const struct stat& st, const OutputRules& rules) {
  for (const auto& [dev, ino] : rules.forbidden)
    if (st.st_dev == dev && st.st_ino == ino) return true;
  return false;
}

// Writes all of content to fd; false with errno set on failure.
bool write_all(int fd, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// A temporary file beside target, written, then renamed onto it.
bool replace(const std::string& target, const std::string& content, std::string& error,
             const OutputRules& rules) {
  const std::filesystem::path t(target);
  std::string dir = t.parent_path().string();
  if (dir.empty()) dir = ".";
  std::string tmp = dir + "/." + t.filename().string() + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  bool ok = write_all(fd, content) && ::fchmod(fd, 0666 & ~mask) == 0 &&
            (!rules.sync || ::fsync(fd) == 0);
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    error = write_error_text(err);
  }
  return ok;
}

// Writes a character device or a FIFO where it is. Returns false with `regular` set when
// the name turned out to be a regular file after all (one swapped in meanwhile): the
// caller then replaces it.
bool in_place(const std::string& target, const std::string& content, std::string& error,
              const OutputRules& rules, bool& regular) {
  regular = false;
  // Non-blocking: opening a FIFO that nobody reads fails at once (ENXIO) instead of
  // waiting for a reader that may never come.
  const int fd = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = errno == ENXIO ? "it is a FIFO that no process is reading" : std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = std::strerror(errno);
    ::close(fd);
    return false;
  }
  if (S_ISREG(st.st_mode)) {
    ::close(fd);
    regular = true;
    return false;
  }
  if (is_forbidden(st, rules) || !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
    error = "it is not a regular file, a character device or a FIFO";
    ::close(fd);
    return false;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  bool ok = write_all(fd, content);
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) error = write_error_text(err);
  return ok;
}

}  // namespace

void ignore_file_size_signal() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  (void)::sigaction(SIGXFSZ, &ignore, nullptr);
}

std::string write_error_text(int err) {
  const std::string sys = std::strerror(err);
  switch (err) {
    case ENOSPC: return "the disk is full (" + sys + ")";
    case EFBIG: return "the file size limit is reached (" + sys + ")";
    case EDQUOT: return "the disk quota is exceeded (" + sys + ")";
    default: return sys;
  }
}

bool write_atomically(const std::string& path, const std::string& content, std::string& error,
                      const OutputRules& rules) {
  ignore_file_size_signal();
  std::string target;
  if (!final_target(path, target, error)) return false;
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      error = std::strerror(errno);
      return false;
    }
    return replace(target, content, error, rules);
  }
  if (is_forbidden(st, rules)) {
    error = "it is a file that must not be overwritten";
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    error = "it is a folder";
    return false;
  }
  if (S_ISREG(st.st_mode)) return replace(target, content, error, rules);
  if (!rules.special_in_place) {
    error = S_ISFIFO(st.st_mode)                         ? "it is a FIFO, not a regular file"
            : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "it is a device, not a regular file"
                                                         : "it is not a regular file";
    return false;
  }
  if (!S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) {
    // A block device is a disk: writing a picture over one is never what was meant.
    error = S_ISBLK(st.st_mode) ? "it is a block device (a disk), which is never overwritten"
                                : "it is not a regular file, a character device or a FIFO";
    return false;
  }
  bool regular = false;
  if (in_place(target, content, error, rules, regular)) return true;
  return regular && replace(target, content, error, rules);
}

bool write_atomically(const std::string& path, const std::string& content, std::string& error) {
  return write_atomically(path, content, error, OutputRules{});
}

}  // namespace spectools
