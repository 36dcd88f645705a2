// Destinations of the formatter: standard error (channel 0), standard output (6) and the
// report channels 1..99, each bound on first use to "fort.N" in the working directory or,
// through chopen, to a named file. A bound file is written from its start and, at the end
// of the run, cut after the last line written, so that it holds exactly this run's lines.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/atomicfile.h"
#include "spectools/format.h"
#include "store/ccfile.h"
#include "store/client.h"
#include "store/errout.h"

namespace spectools {

namespace {

// Channel numbers are two decimal digits.
constexpr int kChannelCount = 100;

struct Channel {
  FILE* fp = nullptr;
  std::string path;
  bool written = false;  // a line has gone to the file in this run
};

Channel channels[kChannelCount];
bool finish_registered = false;
int failure_status = kFormatFailureStatus;
bool stdout_failed = false;  // a failed write to standard output has been reported

std::string channel_name(int n, const Channel& c) {
  return "channel " + std::to_string(n) + " (" + c.path + ")";
}

void register_finish() {
  if (finish_registered) return;
  finish_registered = true;
  // A write beyond the file size limit must fail with a message, not kill the run.
  ignore_file_size_signal();
  std::atexit(fmtfinish);
}

// Ends the run from inside the exit sequence, where exit() may not be called again.
[[noreturn]] void finish_failure(const std::string& what) {
  store::setcc(store::kFailedRunCode);
  std::fflush(stdout);
  store::error_line("fmtfinish: " + what);
  _exit(failure_status);
}

// Flushes a bound file and cuts it after the last line written.
// Returns an empty text on success, else the reason.
std::string cut(Channel& c) {
  if (std::fflush(c.fp) != 0 || std::ferror(c.fp)) return write_error_text(errno);
  if (!c.written) return {};
  // Only a regular file has a length to cut; a device or pipe bound by name has none.
  struct stat st;
  if (fstat(fileno(c.fp), &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return {};
  const off_t end = ftello(c.fp);
  if (end < 0 || ftruncate(fileno(c.fp), end) != 0) return std::strerror(errno);
  return {};
}

void bind(int n, std::string path, std::string_view op) {
  Channel& c = channels[n];
  c.path = std::move(path);
  c.written = false;
  // Opened at its start without truncation: a file this run never writes stays as it was.
  // Non-blocking, so that a FIFO nobody reads is refused at once instead of waiting for a
  // reader; writes then block as usual.
  const int fd =
      ::open(c.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) {
    const int err = errno;
    fmtfatal(op, "cannot open " + channel_name(n, c) + ": " +
                     (err == ENXIO ? std::string("it is a FIFO that no process is reading")
                                   : std::string(std::strerror(err))));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  c.fp = fdopen(fd, "w");
  if (c.fp == nullptr) {
    const int err = errno;
    ::close(fd);
    fmtfatal(op, "cannot open " + channel_name(n, c) + ": " + std::strerror(err));
  }
}

void check_channel(int n, std::string_view op) {
  if (n < 0 || n >= kChannelCount) {
    fmtfatal(op, "channel " + std::to_string(n) + " is outside 0 to 99");
  }
  if (n == kStdIn) fmtfatal(op, "channel 5 is standard input and cannot be written");
}

}  // namespace

void fmtdeliver(int dest, std::string_view line, std::string_view op) {
  register_finish();
  check_channel(dest, op);
  if (dest == kStdErr) {
    // Standard output is buffered; flush it first so that both streams, when they share
    // one file or terminal, keep the order in which the lines were written.
    std::fflush(stdout);
    store::error_line(line);
    return;
  }
  if (dest == kStdOut) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    if (std::ferror(stdout)) {
      const int err = errno;
      stdout_failed = true;
      fmtfatal(op, "cannot write standard output: " + write_error_text(err));
    }
    return;
  }
  Channel& c = channels[dest];
  if (c.fp == nullptr) bind(dest, "fort." + std::to_string(dest), op);
  c.written = true;
  std::fwrite(line.data(), 1, line.size(), c.fp);
  std::fputc('\n', c.fp);
  if (std::ferror(c.fp)) {
    const int err = errno;
    std::fclose(c.fp);
    c.fp = nullptr;
    fmtfatal(op, "cannot write " + channel_name(dest, c) + ": " + write_error_text(err));
  }
}

void chopen(int channel, std::string_view path) {
  register_finish();
  check_channel(channel, "chopen");
  if (channel == kStdErr || channel == kStdOut) {
    fmtfatal("chopen", "channel " + std::to_string(channel) + " is a standard stream");
  }
  Channel& c = channels[channel];
  if (c.fp != nullptr) {  // rebinding: the old file is finished as at the end of a run
    const std::string why = cut(c);
    std::fclose(c.fp);
    c.fp = nullptr;
    if (!why.empty()) fmtfatal("chopen", "cannot write " + channel_name(channel, c) + ": " + why);
  }
  bind(channel, std::string(path), "chopen");
}

void fmtfinish() {
  for (int n = 0; n < kChannelCount; ++n) {
    Channel& c = channels[n];
    if (c.fp == nullptr) continue;
    const std::string why = cut(c);
    // The file stays bound: a later write in this run goes on after the last line.
    if (!why.empty()) {
      std::fclose(c.fp);
      c.fp = nullptr;
      finish_failure("cannot write " + channel_name(n, c) + ": " + why);
    }
  }
  // The error flag too: an earlier failed write leaves nothing to flush.
  if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && !stdout_failed)
    finish_failure("cannot write standard output: " + write_error_text(errno));
  std::fflush(stderr);
}

void fmtfailstatus(int status) { failure_status = status; }

void fmtfatal(std::string_view op, std::string_view what) {
  std::fflush(stdout);
  std::string line(op);
  line += ": ";
  line.append(what);
  store::error_line(line);
  store::setcc(store::kFailedRunCode);
  // exit() runs fmtfinish, which cuts the report files after the lines already written.
  std::exit(failure_status);
}

}  // namespace spectools
