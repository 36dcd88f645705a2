// Compact texts for the summary table: a value formatted in a fixed field, stripped of the
// surrounding blanks, copied to the start of the caller's field (which is blank-filled
// after it); each routine returns the number of characters produced.
#include <algorithm>
#include <cstring>

#include "specfit/routines.h"
#include "spectools/format.h"

namespace specfit {

namespace {

// Working field of one formatted number.
constexpr int kWorkLength = 20;
// Run-time layout "(F12.d)".
constexpr int kLayoutLength = 7;

// Copies the first blank-delimited word of work into field (length len), blanks the rest
// of field and returns the word's length.
int32_t strip_into(const char* work, char* field, int32_t len) {
  int p = 0;
  while (p < kWorkLength && work[p] == ' ') ++p;
  int q = p;
  while (q < kWorkLength && work[q] != ' ') ++q;
  const int32_t n = q - p;
  const int32_t copied = std::min(n, len);
  std::memcpy(field, work + p, static_cast<size_t>(std::max(copied, 0)));
  if (len > copied) std::memset(field + copied, ' ', static_cast<size_t>(len - copied));
  return n;
}

}  // namespace

// v in fixed point with d decimals (an F12.d field), e.g. conv(1234.5678, 2) = "1234.57";
// a value too wide for twelve columns gives twelve asterisks.
int32_t conv(float v, int32_t d, char* field, int32_t len) {
  char layout[kLayoutLength];
  spectools::fmttxt(std::span<char>(layout, kLayoutLength), "(a5,i1,a1)", {"(F12.", d, ")"});
  char work[kWorkLength];
  spectools::fmttxt(std::span<char>(work, kWorkLength), std::string_view(layout, kLayoutLength),
                    {v});
  return strip_into(work, field, len);
}

// "x (y)": conv(x, dx), a blank, "(", conv(y, dy), ")".
int32_t conv2(float x, int32_t dx, float y, int32_t dy, char* field, int32_t len) {
  const int32_t nx = conv(x, dx, field, len);
  field[nx] = ' ';
  field[nx + 1] = '(';
  const int32_t ny = conv(y, dy, field + nx + 2, len - nx - 2);
  field[nx + ny + 2] = ')';
  return nx + ny + 3;
}

// k in decimal without blanks, "-" in front when negative.
int32_t iconv(int32_t k, char* field, int32_t len) {
  char work[kWorkLength];
  spectools::fmttxt(std::span<char>(work, kWorkLength), "(I16)", {k});
  return strip_into(work, field, len);
}

// "[i,j]".
int32_t convpair(int32_t i, int32_t j, char* field, int32_t len) {
  field[0] = '[';
  const int32_t ni = iconv(i, field + 1, len - 1);
  field[ni + 1] = ',';
  const int32_t nj = iconv(j, field + ni + 2, len - ni - 2);
  field[ni + nj + 2] = ']';
  return ni + nj + 3;
}

}  // namespace specfit
