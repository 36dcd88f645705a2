// Acquisition times of the file formats: calendar arithmetic, ISO 8601 durations and date
// times, and the start text the store keeps ("YYYY-MM-DDThh:mm:ss[.fff]" then "Z" when the
// time is UTC; a time the file gives without a zone is kept as written and marked local).
#include <charconv>
#include <cstdio>

#include "specstore/formats/reading.h"

namespace specstore::formats {

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar (H. Hinnant's
// algorithm: exact for every year an int64 can carry).
int64_t days_from_civil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

bool valid_time(int64_t y, int m, int d, int h, int mi, int s) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 ||
      s < 0 || s > 60)
    return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= (m == 2 && leap ? 29 : kDays[m - 1]);
}

std::string start_text(int64_t y, int m, int d, int h, int mi, int s, std::string_view fraction,
                       bool utc) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(y), m, d, h, mi,
                s);
  std::string out = buf;
  out += fraction;
  if (utc) out += 'Z';
  return out;
}

namespace {

bool digits_at(std::string_view s, size_t at, size_t n, int& value) {
  if (at + n > s.size()) return false;
  value = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<double> parse_duration(std::string_view text) {
  std::string_view t = trim(text);
  if (t.size() < 3 || t[0] != 'P') return std::nullopt;
  t.remove_prefix(1);
  // Days before 'T'; hours, minutes and seconds after it. Each part a decimal number.
  double total = 0.0;
  bool in_time = false, any = false, time_part = false;
  char last_unit = 0;
  while (!t.empty()) {
    if (t[0] == 'T') {
      if (in_time) return std::nullopt;
      in_time = true;
      t.remove_prefix(1);
      continue;
    }
    size_t n = 0;
    while (n < t.size() && ((t[n] >= '0' && t[n] <= '9') || t[n] == '.')) ++n;
    if (n == 0 || n == t.size()) return std::nullopt;
    double v = 0.0;
    if (parse_double(t.substr(0, n), v) != NumberStatus::Ok) return std::nullopt;
    const char unit = t[n];
    double scale = 0.0;
    if (!in_time && unit == 'D' && last_unit == 0) scale = 86400.0;
    else if (in_time && unit == 'H' && (last_unit == 0 || last_unit == 'D')) scale = 3600.0;
    else if (in_time && unit == 'M' && last_unit != 'M' && last_unit != 'S') scale = 60.0;
    else if (in_time && unit == 'S' && last_unit != 'S') scale = 1.0;
    else return std::nullopt;
    // A fraction only on the last part, as ISO 8601 allows.
    if (t.substr(0, n).find('.') != std::string_view::npos && unit != 'S') return std::nullopt;
    total = scale == 1.0 ? total + v : total + v * scale;
    last_unit = unit;
    any = true;
    time_part = in_time;
    t.remove_prefix(n + 1);
  }
  // A 'T' must be followed by a part ("P1DT" is not a duration).
  if (!any || in_time != time_part || !(total >= 0.0) || total > 1e12) return std::nullopt;
  return total;
}

std::optional<std::pair<std::string, bool>> parse_datetime(std::string_view text) {
  const std::string_view t = trim(text);
  int y, m, d, h, mi, s;
  if (!(digits_at(t, 0, 4, y) && t.size() > 4 && t[4] == '-' && digits_at(t, 5, 2, m) &&
        t.size() > 7 && t[7] == '-' && digits_at(t, 8, 2, d) && t.size() > 10 && t[10] == 'T' &&
        digits_at(t, 11, 2, h) && t.size() > 13 && t[13] == ':' && digits_at(t, 14, 2, mi) &&
        t.size() > 16 && t[16] == ':' && digits_at(t, 17, 2, s)))
    return std::nullopt;
  if (!valid_time(y, m, d, h, mi, s)) return std::nullopt;
  size_t p = 19;
  std::string_view fraction;
  if (p < t.size() && t[p] == '.') {
    size_t e = p + 1;
    while (e < t.size() && t[e] >= '0' && t[e] <= '9') ++e;
    if (e == p + 1) return std::nullopt;
    fraction = t.substr(p, e - p);
    p = e;
  }
  if (p == t.size()) return std::pair{start_text(y, m, d, h, mi, s, fraction, false), true};
  if (t.substr(p) == "Z") return std::pair{start_text(y, m, d, h, mi, s, fraction, true), false};
  // A zone offset: the store keeps UTC, so the offset is taken off.
  int oh, om;
  if (t.size() != p + 6 || (t[p] != '+' && t[p] != '-') || !digits_at(t, p + 1, 2, oh) ||
      t[p + 3] != ':' || !digits_at(t, p + 4, 2, om) || oh > 14 || om > 59)
    return std::nullopt;
  const int64_t offset = (t[p] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
  // A leap second keeps its 60 through the shift.
  const int leap = s == 60 ? 1 : 0;
  int64_t secs = days_from_civil(y, m, d) * 86400 + h * 3600 + mi * 60 + (s - leap) - offset;
  const int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  secs -= days * 86400;
  int64_t uy;
  int um, ud;
  civil_from_days(days, uy, um, ud);
  if (uy < 1 || uy > 9999) return std::nullopt;
  return std::pair{
      start_text(uy, um, ud, static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                 static_cast<int>(secs % 60) + leap, fraction, true),
      false};
}

std::string seconds_text(double seconds) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, seconds);
  return std::string(buf, r.ptr);
}

}  // namespace specstore::formats

namespace specstore {
std::optional<std::pair<std::string, bool>> parse_start(std::string_view text) {
  return formats::parse_datetime(text);
}
}  // namespace specstore
