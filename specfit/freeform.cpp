// Free-form reading of real numbers (see freeform.h).
#include "specfit/freeform.h"

#include <charconv>
#include <limits>
#include <string>
#include <system_error>

namespace specfit {
namespace {

bool is_separator(int ch) {
  return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\f' || ch == '\v';
}

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

// What the byte source of a read gives once the read has taken kMaxReadBytes.
constexpr int kTooMuch = EOF - 1;

}  // namespace

std::optional<float> parse_free_real(std::string_view token) {
  // Check the form and build the text for from_chars: [sign] digits [. digits] [exp].
  std::string text;
  text.reserve(token.size());
  size_t i = 0;
  const size_t n = token.size();
  bool negative = false;
  if (i < n && (token[i] == '+' || token[i] == '-')) {
    negative = token[i] == '-';
    ++i;
  }
  size_t mantissa_digits = 0;
  // Decimal position of the first nonzero digit relative to the point, to tell an overflow
  // from an underflow when the conversion is out of range.
  long long lead = 0;
  bool seen_nonzero = false;
  long long int_digits_after_lead = 0;
  while (i < n && is_digit(token[i])) {
    if (token[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++int_digits_after_lead;
    text.push_back(token[i]);
    ++i;
    ++mantissa_digits;
  }
  if (i < n && token[i] == '.') {
    text.push_back('.');
    ++i;
    long long zeros = 0;
    while (i < n && is_digit(token[i])) {
      if (!seen_nonzero) {
        if (token[i] == '0') {
          ++zeros;
        } else {
          seen_nonzero = true;
          lead = -zeros;
        }
      }
      text.push_back(token[i]);
      ++i;
      ++mantissa_digits;
    }
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (seen_nonzero && int_digits_after_lead > 0) lead = int_digits_after_lead;
  long long exponent = 0;
  if (i < n && (token[i] == 'e' || token[i] == 'E' || token[i] == 'd' || token[i] == 'D')) {
    text.push_back('e');
    ++i;
    bool exp_negative = false;
    if (i < n && (token[i] == '+' || token[i] == '-')) {
      exp_negative = token[i] == '-';
      text.push_back(token[i]);
      ++i;
    }
    size_t exp_digits = 0;
    while (i < n && is_digit(token[i])) {
      if (exponent < 1000000000LL) exponent = exponent * 10 + (token[i] - '0');
      text.push_back(token[i]);
      ++i;
      ++exp_digits;
    }
    if (exp_digits == 0) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != n) return std::nullopt;

  double value = 0.0;
  const auto result =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (result.ec == std::errc::result_out_of_range) {
    value = lead + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  if (negative) value = -value;
  return static_cast<float>(value);
}

ReadStatus FreeReader::read(float* out, int32_t n) {
  int32_t got = 0;
  bool any_value = false;      // a value has been read in this read
  bool comma_pending = false;  // a comma since the last value
  int64_t taken = 0;           // bytes consumed by this read
  auto next = [&]() -> int {
    if (++taken > kMaxReadBytes) return kTooMuch;
    return std::getc(file_);
  };
  while (got < n) {
    int ch = next();
    if (ch == kTooMuch) return ReadStatus::TooLong;
    if (ch == EOF) return ReadStatus::End;
    if (is_separator(ch) || ch == '\n') continue;
    if (ch == ',') {
      if (!any_value || comma_pending) return ReadStatus::Bad;
      comma_pending = true;
      continue;
    }
    std::string token(1, static_cast<char>(ch));
    for (;;) {
      ch = next();
      if (ch == kTooMuch) return ReadStatus::TooLong;
      if (ch == EOF || ch == '\n' || ch == ',' || is_separator(ch)) break;
      if (token.size() >= static_cast<size_t>(kMaxToken)) return ReadStatus::TooLong;
      token.push_back(static_cast<char>(ch));
    }
    const auto value = parse_free_real(token);
    if (!value) return ReadStatus::Bad;
    out[got++] = *value;
    any_value = true;
    comma_pending = ch == ',';
    if (got == n) {
      // Discard the rest of the line of the last value.
      while (ch != EOF && ch != '\n') {
        ch = next();
        if (ch == kTooMuch) return ReadStatus::TooLong;
      }
      return ReadStatus::Ok;
    }
    if (ch == EOF) return ReadStatus::End;
  }
  return ReadStatus::Ok;
}

}  // namespace specfit
