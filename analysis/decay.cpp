/*
 * Converts between calendar text and seconds since 1970 UTC through day counts of the proleptic
 * Gregorian calendar, and computes the decay factor that carries a reference-time rate to the mean
 * over a count, with its sensitivity to the half-life. parse_time and parse_zone share zone_at,
 * which accepts a zone only when it runs to the end of the text; format_time_utc runs the day
 * count backwards.
 */
#include "analysis/decay.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace analysis {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (the well-known era algorithm).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years start in March here, so January and February belong to the year before and a leap day
  // falls last.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: 1 March gives 0, 1 January gives (153 x 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The offset makes 1970-01-01 day 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Floor division, so days before an era's start land in the earlier era.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Reads exactly n digits at s[pos].
bool digits(std::string_view s, std::size_t& pos, int n, int& out) {
  // pos advances past each digit read, so on failure it is left at the offending character.
  out = 0;
  for (int i = 0; i < n; ++i, ++pos) {
    if (pos >= s.size() || s[pos] < '0' || s[pos] > '9') return false;
    out = out * 10 + (s[pos] - '0');
  }
  return true;
}

bool zone_at(std::string_view s, std::size_t pos, double& offset_s) {
  if (pos == s.size()) return false;
  if (s.substr(pos) == "Z" || s.substr(pos) == "z") {
    offset_s = 0;
    return true;
  }
  const char sign = s[pos];
  if (sign != '+' && sign != '-') return false;
  ++pos;
  int hh = 0, mm = 0;
  if (!digits(s, pos, 2, hh)) return false;
  // Hours alone leave the minutes at 0; after an optional colon exactly two minute digits must
  // follow.
  if (pos < s.size()) {
    if (s[pos] == ':') ++pos;
    if (!digits(s, pos, 2, mm)) return false;
  }
  // Hours up to 14 are accepted, and no text may follow the zone.
  if (pos != s.size() || hh > 14 || mm > 59) return false;
  offset_s = (sign == '-' ? -1.0 : 1.0) * (hh * 3600.0 + mm * 60.0);
  return true;
}

}  // namespace

DecayFactor decay_factor(double half_life_s, double elapsed_s, double real_s) {
  DecayFactor out;
  const double lambda = std::log(2.0) / half_life_s;
  const double x = lambda * real_s;
  // (1 - e^-x) / x and its logarithmic derivative, without cancellation for short counts.
  const double counting = x > 0 ? -std::expm1(-x) / x : 1.0;
  out.factor = std::exp(-lambda * elapsed_s) * counting;
  // d ln(factor) / d lambda = -elapsed + (x / (e^x - 1) - 1) / lambda  (-> -real/2 as x -> 0)
  const double during = x > 1e-8 ? (x / std::expm1(x) - 1.0) / lambda : -real_s / 2.0;
  const double dlambda = -elapsed_s + during;
  // d lambda / d half_life = -lambda / half_life.
  out.ln_slope = dlambda * (-lambda / half_life_s);
  return out;
}

bool parse_zone(std::string_view text, double& offset_s) {
  // Only these four exact spellings are accepted as names; other text must be a numeric offset.
  if (text == "UTC" || text == "utc" || text == "Z" || text == "z") {
    offset_s = 0;
    return true;
  }
  return zone_at(text, 0, offset_s);
}

bool parse_time(std::string_view s, double default_offset_s, double& seconds, bool& had_zone,
                std::string& error) {
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  double frac = 0;
  const std::string quoted = "'" + std::string(s) + "'";
  // The checks run left to right and stop at the first failure; ++pos steps over the T or space
  // before the hour digits.
  if (!digits(s, pos, 4, y) || pos >= s.size() || s[pos++] != '-' || !digits(s, pos, 2, mo) ||
      pos >= s.size() || s[pos++] != '-' || !digits(s, pos, 2, d) || pos >= s.size() ||
      (s[pos] != 'T' && s[pos] != ' ') || !digits(s, ++pos, 2, h) || pos >= s.size() ||
      s[pos++] != ':' || !digits(s, pos, 2, mi)) {
    error = quoted + " is not a time of the form YYYY-MM-DDThh:mm:ss";
    return false;
  }
  // Seconds are optional, and a fraction is read only after them, with any number of digits.
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    if (!digits(s, pos, 2, sec)) {
      error = quoted + ": seconds must be two digits";
      return false;
    }
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      double scale = 0.1;
      const std::size_t start = pos;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        frac += (s[pos] - '0') * scale;
        scale /= 10;
        ++pos;
      }
      if (pos == start) {
        error = quoted + ": no digits after the decimal point";
        return false;
      }
    }
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Second 60 is allowed for a leap second; 2024-02-29 passes and 2023-02-29 fails.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] + (mo == 2 && is_leap(y)) || h > 23 ||
      mi > 59 || sec > 60) {
    error = quoted + " is not a valid date and time";
    return false;
  }
  double offset = default_offset_s;
  // Any text after the time must be a zone.
  had_zone = pos < s.size();
  if (had_zone && !zone_at(s, pos, offset)) {
    error = quoted + ": zone must be Z, +hh:mm or -hh:mm";
    return false;
  }
  // Subtracting the offset gives UTC: 12:00+02:00 becomes 10:00Z.
  seconds =
      static_cast<double>(days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d))) *
          86400.0 +
      h * 3600.0 + mi * 60.0 + sec + frac - offset;
  return true;
}

std::string format_time_utc(double seconds) {
  const double whole = std::floor(seconds);
  const int64_t t = static_cast<int64_t>(whole);
  // Division truncates toward zero, so negative times are moved back a day: t = -1 gives
  // 1969-12-31T23:59:59.
  int64_t days = t / 86400, rem = t % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, y, m, d);
  char buf[64];
  // Milliseconds are shown only when they round to 1 through 999.
  const int ms = static_cast<int>(std::lround((seconds - whole) * 1000.0));
  if (ms > 0 && ms < 1000)
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ",
                  static_cast<long long>(y), m, d, static_cast<int>(rem / 3600),
                  static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60), ms);
  else
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02dZ", static_cast<long long>(y), m,
                  d, static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
                  static_cast<int>(rem % 60));
  return buf;
}

}  // namespace analysis
