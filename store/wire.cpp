/*
 * Carries framed messages over a file descriptor. send writes the whole frame, retrying after
 * interrupts and partial writes. receive reads the 4-byte little-endian length and refuses
 * anything over kMaxMessage before allocating, then fills body with exactly that many bytes.
 */
#include "store/wire.h"

#include <unistd.h>

#include <cerrno>

namespace store::wire {

namespace {

// End of stream, or any error other than EINTR, gives false, so a cut-off message is never taken
// as complete.
bool read_all(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

bool send(int fd, const std::string& framed) {
  const char* p = framed.data();
  size_t n = framed.size();
  while (n > 0) {
    const ssize_t put = ::write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

bool receive(int fd, std::string& body) {
  unsigned char len[4];
  if (!read_all(fd, reinterpret_cast<char*>(len), 4)) return false;
  const uint32_t n = uint32_t{len[0]} | (uint32_t{len[1]} << 8) | (uint32_t{len[2]} << 16) |
                     (uint32_t{len[3]} << 24);
  if (n > kMaxMessage) return false;
  body.resize(n);
  return read_all(fd, body.data(), n);
}

}  // namespace store::wire
