/*
 * Reads a named file whole under a size limit and words its failures. read_bounded checks the
 * file's type before the open and again on the opened descriptor. It then reads in 64 KiB chunks
 * and stops when the total would pass the limit. size_text and failure_text build the phrases held
 * in why and shown to the user.
 */
#include "spectools/boundedread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace spectools {

namespace {

// What a file that is not a regular one is, for the refusal.
const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

// Bytes asked of one read call.
constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

std::string size_text(std::size_t bytes) {
  // Only exact multiples take a larger unit: 3145728 gives "3 MiB", while 1536 gives "1536 bytes"
  // because 1536 % 1024 is 512.
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::string failure_text(ReadFault fault, const std::string& why, const std::string& noun) {
  switch (fault) {
    case ReadFault::kNone: return {};
    case ReadFault::kCannotOpen: return "cannot be opened: " + why;
    case ReadFault::kNotRegular: return "is " + why + ", not " + noun;
    case ReadFault::kTooLarge: return "larger than " + why + ", not " + noun;
    case ReadFault::kReadError: return "cannot be read: " + why;
  }
  // Reached only for a value outside the named enumerators.
  return {};
}

ReadFault read_bounded(const std::string& path, std::size_t max_bytes, std::string& out,
                       std::string& why) {
  out.clear();
  why.clear();
  // A look before the open: a device is not even opened (opening one can have effects).
  struct stat st{};
  // A failed stat is not reported here; the open below then gives the system's reason.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    why = kind_of(st.st_mode);
    return ReadFault::kNotRegular;
  }
  // O_NONBLOCK lets a FIFO without a writer open at once, so the fstat check can refuse it.
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return ReadFault::kCannotOpen;
  }
  ReadFault fault = ReadFault::kNone;
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
    fault = ReadFault::kReadError;
  } else if (!S_ISREG(st.st_mode)) {
    why = kind_of(st.st_mode);
    fault = ReadFault::kNotRegular;
  } else if (static_cast<unsigned long long>(st.st_size) > max_bytes) {
    why = size_text(max_bytes);
    fault = ReadFault::kTooLarge;
  } else {
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[kChunk];
    while (true) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        why = std::strerror(errno);
        fault = ReadFault::kReadError;
        break;
      }
      if (n == 0) break;
      // The size is checked again per chunk, because the file may have grown since fstat.
      if (out.size() + static_cast<std::size_t>(n) > max_bytes) {  // grew while read
        why = size_text(max_bytes);
        fault = ReadFault::kTooLarge;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  // Partial content is never handed back with a fault.
  if (fault != ReadFault::kNone) out.clear();
  return fault;
}

}  // namespace spectools
