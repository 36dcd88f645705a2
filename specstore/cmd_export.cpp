// specstore export: writes a spectrum to a file or standard output.
#include "specstore/command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "specstore/open.h"

namespace specstore {

namespace {

bool write_all(int fd, const std::string& body) {
  size_t done = 0;
  while (done < body.size()) {
    const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes a whole file so that nothing else is damaged: a new or regular file is replaced
// at once (a temporary file beside it, then a rename), so that a failure leaves it as it
// was; a link is followed to its target; a device or a FIFO with a reader is written in
// place and never replaced; a FIFO without a reader and a folder are refused.
void write_file_safely(const std::string& path, const std::string& body) {
  std::error_code ec;
  std::filesystem::path target = path;
  // Follow links to the file they name (a bounded number, as the system does).
  for (int i = 0; i < 40 && std::filesystem::is_symlink(target, ec); ++i) {
    const std::filesystem::path next = std::filesystem::read_symlink(target, ec);
    if (ec) break;
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) throw Failure(path + ": is a folder, not a file");
  if (exists && !S_ISREG(st.st_mode)) {
    // O_NONBLOCK: a FIFO nobody reads fails at once (ENXIO) instead of waiting forever.
    const int fd = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
      throw Failure(path + ": cannot write: " +
                    (errno == ENXIO ? std::string("a FIFO with no reader") : write_error(errno)));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const bool ok = write_all(fd, body);
    const int err = errno;
    ::close(fd);
    if (!ok) throw Failure(path + ": cannot write: " + write_error(err));
    return;
  }
  const std::string dir =
      target.has_parent_path() ? target.parent_path().string() : std::string(".");
  std::string tmp = dir + "/." + target.filename().string() + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) throw Failure(path + ": cannot write beside it: " + write_error(errno));
  // The file keeps its permissions; a new one gets those the umask allows.
  mode_t mode = st.st_mode & 07777;
  if (!exists) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  bool ok = ::fchmod(fd, mode) == 0 && write_all(fd, body) && ::fsync(fd) == 0;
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
    throw Failure(path + ": cannot write: " + write_error(err) + "; " +
                  (exists ? path + " is as it was" : std::string("nothing was written")));
  }
}

}  // namespace

const char* const kExportHelp =
    "usage: specstore export NAME [--format text|spe] [-o FILE]\n"
    "Writes a spectrum: text (default) is one count per line, first channel first; spe is\n"
    "the IAEA ASCII spectrum with the calibration, live and real time and start (to the\n"
    "second, without a zone). Standard output unless -o FILE.\n";

int cmd_export(const std::vector<std::string>& a) {
  ArgWalk w(a, "export");
  std::optional<std::string> name, file;
  std::string format = "text";
  while (!w.done()) {
    const std::string& arg = w.take();
    if (arg == "--format") format = w.value(arg);
    else if (arg == "-o") file = w.value(arg);
    else if (is_option(arg)) w.unknown(arg);
    else if (!name) name = arg;
    else throw Usage("export: more than one name");
  }
  if (!name) throw Usage("export: no spectrum name");
  if (format != "text" && format != "spe")
    throw Usage("export: format must be text or spe, not " + squote(format));
  const auto db_owner = make_store(store::store_path());
  store::AdminStore& db = *db_owner;
  open_store(db);
  store::Record r;
  check(db.load(lookup(db, *name), r, true));
  Spectrum s;
  s.name = r.name;
  s.title = r.title;
  s.first = r.extent.first;
  s.count = r.extent.count;
  s.first2 = r.extent.first2;
  s.count2 = r.extent.count2;
  s.counts = std::move(r.counts);
  s.acquisition = r.acquisition;
  s.calibration = decode(r.calibration, "calibration of " + squote(r.name));
  for (const auto& [number, text] : r.numbered) {
    auto c = decode(text, "calibration " + std::to_string(number) + " of " + squote(r.name));
    s.extra_calibrations.push_back(c ? *c : Calibration{});
  }
  std::string body;
  try {
    body = format == "text" ? write_text(s) : write_spe(s);
    if (format == "spe") {
      const std::string lost = write_spe_losses(s);
      if (!lost.empty())
        std::fprintf(stderr, "specstore export: %s: the spe format does not keep %s\n",
                     one_line(r.name).c_str(), one_line(lost).c_str());
    }
  } catch (const std::exception& e) {
    throw Failure(std::string("export: ") + e.what());
  }
  if (!file) {
    out(body);
    return kExitOk;  // run() checks that standard output took it all
  }
  write_file_safely(*file, body);
  return kExitOk;
}

}  // namespace specstore
