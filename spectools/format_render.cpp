// Field renderers of the formatter: the characters of one I, F or list-write real field,
// as pure functions of the item's exact stored value. The walker and the list write call
// the append_* forms, which add to a line without building temporaries.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "spectools/format.h"

namespace spectools {

namespace {

// Longest fixed-point text of a finite double before the point: DBL_MAX has 309 digits.
constexpr int kMaxIntegerDigits = 309;
// Significant digits of a real in a list write ("%.9G": enough to tell any two singles apart).
constexpr int kListRealDigits = 9;

void append_stars(std::string& out, int w) { out.append(static_cast<size_t>(w), '*'); }

// Right-justifies text (with an optional leading minus) in w columns, or w asterisks when
// it does not fit.
void append_justified(std::string& out, bool minus, std::string_view text, int w) {
  const int need = static_cast<int>(text.size()) + (minus ? 1 : 0);
  if (need > w) {
    append_stars(out, w);
    return;
  }
  out.append(static_cast<size_t>(w - need), ' ');
  if (minus) out.push_back('-');
  out.append(text);
}

}  // namespace

void append_i(std::string& out, int32_t v, int w) {
  if (w <= 0) return;
  char buf[16];
  // The magnitude of INT32_MIN does not fit 32 bits; work in 64.
  const int64_t mag = v < 0 ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  const auto res = std::to_chars(buf, buf + sizeof buf, mag);
  append_justified(out, v < 0, std::string_view(buf, static_cast<size_t>(res.ptr - buf)), w);
}

void append_f(std::string& out, double v, int w, int d) {
  if (w <= 0) return;
  if (std::isnan(v)) {  // every NaN alike, whatever its sign bit
    append_justified(out, false, "nan", w);
    return;
  }
  if (std::isinf(v)) {
    append_justified(out, v < 0, "inf", w);
    return;
  }
  // The shortest possible text is "." and d digits; anything wider than the field is stars,
  // which also keeps the conversion buffer bounded.
  if (d < 0 || d + 1 > w) {
    append_stars(out, w);
    return;
  }
  bool minus = v < 0;  // a negative zero is no negative value
  const double mag = std::fabs(v);
  // Correctly rounded from the exact binary value; exact halves go to the even digit.
  std::string text(static_cast<size_t>(kMaxIntegerDigits + d + 2), '\0');
  const auto res =
      std::to_chars(text.data(), text.data() + text.size(), mag, std::chars_format::fixed, d);
  text.resize(static_cast<size_t>(res.ptr - text.data()));
  if (d == 0) text.push_back('.');  // the point is always written
  if (minus && text.find_first_not_of("0.") == std::string::npos) minus = false;
  const int need = static_cast<int>(text.size()) + (minus ? 1 : 0);
  if (need == w + 1 && text[0] == '0') {
    // One column short and below 1: the leading zero is the one character that may go.
    if (minus) out.push_back('-');
    out.append(text, 1);
    return;
  }
  append_justified(out, minus, text, w);
}

void append_list_real(std::string& out, double v) {
  out.push_back(' ');
  out.push_back(v < 0 ? '-' : ' ');  // NaN and -0.0 are not below zero
  if (std::isnan(v)) {
    out.append("NAN");
    return;
  }
  if (std::isinf(v)) {
    out.append("INF");
    return;
  }
  const double mag = std::fabs(v);
  if (mag == 0.0) {
    out.append("0.");
    return;
  }
  char buf[48];
  // As "%.9G" would print it: fixed for decimal exponents -4..8, else mantissa and exponent,
  // trailing zeros already removed.
  const auto res =
      std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::general, kListRealDigits);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = text.find('e');
  const std::string_view mant = text.substr(0, e);
  out.append(mant);
  if (mant.find('.') == std::string_view::npos) out.push_back('.');
  if (e != std::string_view::npos) {
    out.push_back('E');
    out.append(text.substr(e + 1));
  }
}

std::string render_i(int32_t v, int w) {
  std::string s;
  append_i(s, v, w);
  return s;
}

std::string render_f(double v, int w, int d) {
  std::string s;
  append_f(s, v, w, d);
  return s;
}

std::string list_real(double v) {
  std::string s;
  append_list_real(s, v);
  return s;
}

}  // namespace spectools
