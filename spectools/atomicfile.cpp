/*
 * Writes content to path through a hidden temporary file in the same folder, renamed over the
 * target only once every byte is written, so a reader sees either the old file or the whole new
 * one. On any failure the temporary is removed and error holds the reason.
 */
#include "spectools/atomicfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace spectools {

bool write_atomically(const std::string& path, const std::string& content, std::string& error) {
  const std::filesystem::path target(path);
  std::string dir = target.parent_path().string();
  if (dir.empty()) dir = ".";
  // The temporary sits beside the target so the rename stays on one file system; mkstemp replaces
  // the six X characters.
  std::string tmp = dir + "/." + target.filename().string() + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? std::strerror(errno) : "nothing written";
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // umask can only be read by setting it, so it is restored at once; mkstemp creates mode 0600,
  // and this gives the mode an ordinary creation would.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    error = std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace spectools
