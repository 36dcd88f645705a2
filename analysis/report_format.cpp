/*
 * Appends printf-style text of any length to a string by measuring it first, then writing straight
 * into the grown string.
 */
#include "analysis/report_format.h"

#include <cstdarg>
#include <cstdio>

namespace analysis::report {

void append_format(std::string& out, const char* fmt, ...) {
  // Measured first, then written in place.
  va_list ap, again;
  va_start(ap, fmt);
  // The measuring call uses up ap, so the writing call needs this copy.
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n > 0) {
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data() + at, static_cast<std::size_t>(n) + 1, fmt, again);
    out.resize(at + static_cast<std::size_t>(n));
  }
  va_end(again);
}

}  // namespace analysis::report
