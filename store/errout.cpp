#include "store/errout.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace store {

namespace {

std::string& kept() {
  static std::string s;
  return s;
}

}  // namespace

void error_write(std::string_view bytes) {
  // Whatever the stream holds goes first (it is unbuffered unless a program changed it).
  std::fflush(stderr);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(2, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  std::string& k = kept();
  if (k.size() < kMaxErrorKept)
    k.append(bytes.data(), std::min(bytes.size(), kMaxErrorKept - k.size()));
}

void error_line(std::string_view line) {
  std::string s(line);
  s += '\n';
  error_write(s);
}

const std::string& error_written() { return kept(); }

}  // namespace store
