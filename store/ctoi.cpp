// ctoi: the store client's text-to-integer conversion, used for every integer that a
// program takes from its command line.
#include <cstdint>

#include "store/client.h"

namespace store {

namespace {
bool is_blank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

// Accepts optional blanks, an optional sign, one or more decimal digits and optional
// trailing blanks, starting at 1-based position start of text. Anything else, or a value
// outside 32 bits, gives kNoNumber and leaves value unchanged.
void ctoi(std::string_view text, int32_t start, int32_t& value, int32_t& status) {
  status = kNoNumber;
  if (start < 1) return;
  size_t p = static_cast<size_t>(start - 1);
  const size_t n = text.size();
  while (p < n && is_blank(text[p])) ++p;
  bool negative = false;
  if (p < n && (text[p] == '+' || text[p] == '-')) {
    negative = text[p] == '-';
    ++p;
  }
  int64_t magnitude = 0;
  size_t digits = 0;
  while (p < n && text[p] >= '0' && text[p] <= '9') {
    magnitude = magnitude * 10 + (text[p] - '0');
    // Past 2^31 nothing can come back into range; stop before the product overflows.
    if (magnitude > INT64_C(2147483648)) return;
    ++p;
    ++digits;
  }
  if (digits == 0) return;
  while (p < n && is_blank(text[p])) ++p;
  if (p != n) return;
  const int64_t v = negative ? -magnitude : magnitude;
  if (v > INT32_MAX || v < INT32_MIN) return;
  value = static_cast<int32_t>(v);
  status = kOk;
}

}  // namespace store
