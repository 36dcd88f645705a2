// The calibration text: how a calibration is kept in the store as one readable line.
//
//   cal1 NCAL "UNITS" c0 c1 c2 c3 s0 s1 s2 s3 r01 r02 r03 r12 r13 r23 "TEXT"
//
// NCAL is the number of coefficients (0 = uncalibrated, up to 4); every real is written in
// the shortest form that reads back to the same single-precision value (std::to_chars),
// and read without the locale (std::from_chars), so that the line round-trips exactly.
// UNITS and TEXT may hold any byte but a double quote or a control character. A blank
// text is the calibration of an uncalibrated spectrum.
#include <charconv>
#include <cmath>
#include <string>

#include "store/backend.h"

namespace store {

namespace {

constexpr std::string_view kTag = "cal1";
constexpr int kReals = 14;
constexpr int kMaxCoefficients = 4;

bool quotable(std::string_view s) {
  for (unsigned char c : s)
    if (c < 32 || c == '"' || c == 127) return false;
  return true;
}

// Significant part of a fixed field: without trailing characters of code 32 or below.
std::string_view significant(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && static_cast<unsigned char>(s[n - 1]) <= 32) --n;
  return s.substr(0, n);
}

void fill(std::span<char> field, std::string_view text) {
  for (size_t i = 0; i < field.size(); ++i) field[i] = i < text.size() ? text[i] : ' ';
}

// A small reader over the text, position p.
struct Cursor {
  std::string_view s;
  size_t p = 0;
  void blanks() {
    while (p < s.size() && s[p] == ' ') ++p;
  }
  bool word(std::string_view& w) {
    blanks();
    const size_t b = p;
    while (p < s.size() && s[p] != ' ') ++p;
    w = s.substr(b, p - b);
    return !w.empty();
  }
  bool quoted(std::string_view& w) {
    blanks();
    if (p >= s.size() || s[p] != '"') return false;
    const size_t e = s.find('"', p + 1);
    if (e == std::string_view::npos) return false;
    w = s.substr(p + 1, e - p - 1);
    p = e + 1;
    return true;
  }
};

int32_t bad(std::string_view why) {
  return fail(kBadCalibration, "bad calibration text: " + std::string(why));
}

}  // namespace

void sdcal(std::string_view caltext, int32_t len, std::span<char> text, std::span<char> units,
           int32_t& ncal, float* cal, int32_t& status) {
  if (len < 0 || static_cast<size_t>(len) > caltext.size()) {
    status = fail(kBadArgument, "sdcal: length " + std::to_string(len) + " outside the text");
    return;
  }
  const std::string_view line = significant(caltext.substr(0, static_cast<size_t>(len)));
  float values[kReals] = {};
  std::string_view u, t;
  int32_t n = 0;
  if (!line.empty()) {
    Cursor c{line};
    std::string_view w;
    if (!c.word(w) || w != kTag) {
      status = bad("does not start with cal1");
      return;
    }
    if (!c.word(w)) {
      status = bad("no coefficient count");
      return;
    }
    auto r = std::from_chars(w.data(), w.data() + w.size(), n);
    if (r.ec != std::errc() || r.ptr != w.data() + w.size() || n < 0 || n > kMaxCoefficients) {
      status = bad("coefficient count is not 0 to 4");
      return;
    }
    if (!c.quoted(u)) {
      status = bad("units are not quoted");
      return;
    }
    for (int i = 0; i < kReals; ++i) {
      if (!c.word(w)) {
        status = bad("fewer than 14 numbers");
        return;
      }
      auto rr = std::from_chars(w.data(), w.data() + w.size(), values[i]);
      if (rr.ec != std::errc() || rr.ptr != w.data() + w.size() || !std::isfinite(values[i])) {
        status = bad("number " + std::to_string(i + 1) + " is not a real");
        return;
      }
    }
    if (!c.quoted(t)) {
      status = bad("comment is not quoted");
      return;
    }
    c.blanks();
    if (c.p != line.size()) {
      status = bad("text after the comment");
      return;
    }
  }
  fill(text, t);
  fill(units, u);
  ncal = n;
  for (int i = 0; i < kReals; ++i) cal[i] = values[i];
  status = kOk;
}

void secal(std::span<char> caltext, int32_t len, std::string_view text, std::string_view units,
           int32_t ncal, const float* cal, int32_t& status) {
  if (len < 0 || static_cast<size_t>(len) > caltext.size()) {
    status = fail(kBadArgument, "secal: length " + std::to_string(len) + " outside the field");
    return;
  }
  const std::string_view u = significant(units), t = significant(text);
  if (ncal < 0 || ncal > kMaxCoefficients) {
    status = bad("coefficient count is not 0 to 4");
    return;
  }
  if (!quotable(u) || !quotable(t)) {
    status = bad("units or comment hold a quote or control character");
    return;
  }
  std::string line;
  line += kTag;
  line += ' ';
  line += std::to_string(ncal);
  line += " \"";
  line += u;
  line += '"';
  for (int i = 0; i < kReals; ++i) {
    if (!std::isfinite(cal[i])) {
      status = bad("number " + std::to_string(i + 1) + " is not finite");
      return;
    }
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, cal[i]);
    line += ' ';
    line.append(buf, r.ptr);
  }
  line += " \"";
  line += t;
  line += '"';
  if (line.size() > static_cast<size_t>(len)) {
    status = bad("longer than " + std::to_string(len) + " characters");
    return;
  }
  fill(caltext.subspan(0, static_cast<size_t>(len)), line);
  status = kOk;
}

}  // namespace store
