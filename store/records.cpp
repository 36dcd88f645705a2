// The client operations of records.h: argument checks here, the data moved by the engine.
#include "store/records.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "store/backend.h"

namespace store {

namespace {

// Longest detector, geometry or note text (bytes): a line or a short paragraph.
constexpr size_t kMaxFreeText = 4096;
// Longest efficiency curve text (bytes): a curve of a few hundred points with its
// covariance fits many times over; a larger text is a caller's mistake.
constexpr size_t kMaxCurveText = 1u << 20;

bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

// Shortest time an acquisition can last (seconds): no counting system closes a gate in
// less than a microsecond; a smaller positive value (1e-320) is a misread number.
constexpr double kMinSeconds = 1e-6;

// A time as a message shows it: the shortest text that reads back to the same value.
std::string seconds_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  for (int digits = 1; digits <= 17; ++digits) {
    char shorter[32];
    std::snprintf(shorter, sizeof shorter, "%.*g", digits, v);
    if (std::strtod(shorter, nullptr) == v) return shorter;
  }
  return buf;
}

// A time in seconds: unknown (NaN), 0, or finite and at least kMinSeconds.
int32_t check_seconds(double v, const char* what) {
  if (std::isnan(v) || v == 0.0 || (std::isfinite(v) && v >= kMinSeconds)) return kOk;
  if (std::isfinite(v) && v > 0.0)
    return fail(kBadArgument, std::string(what) + " " + seconds_text(v) +
                                  " s is shorter than a microsecond: not a time of acquisition");
  return fail(kBadArgument, std::string(what) + " must be a finite number of seconds, 0 or more");
}

// Whether second 60 (a leap second) can occur at this time: only in the last minute of a
// UTC day at the end of June or December; in a local time, at a minute that ends an hour
// in some zone (59, 29 or 44: zones are whole, half or quarter hours from UTC).
bool leap_second_possible(int month, int day, int hour, int minute, bool local) {
  if (local) return minute == 59 || minute == 29 || minute == 44;
  return hour == 23 && minute == 59 && ((month == 6 && day == 30) || (month == 12 && day == 31));
}

bool digits(std::string_view s, size_t at, size_t n, int& value) {
  if (at + n > s.size()) return false;
  value = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

int days_in_month(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

bool known(const Acquisition& a) {
  return !std::isnan(a.live_time) || !std::isnan(a.real_time) || !a.start.empty() ||
         !a.detector.empty() || !a.geometry.empty() || !a.detector_kind.empty();
}

bool is_detector_kind(std::string_view kind) { return kind == kHpge || kind == kScintillator; }

int32_t check_acquisition(const Acquisition& a) {
  int32_t s = check_seconds(a.live_time, "live time");
  if (s == kOk) s = check_seconds(a.real_time, "real time");
  if (s != kOk) return s;
  // The live time is the real time less the dead time: never more.
  if (a.live_time > a.real_time)
    return fail(kBadArgument, "live time " + seconds_text(a.live_time) + " s above the real time " +
                                  seconds_text(a.real_time) + " s");
  if (!a.start.empty()) {
    // YYYY-MM-DDThh:mm:ss, optional fraction, then Z exactly when the zone is known.
    const std::string_view t = a.start;
    int y, mo, d, h, mi, se;
    bool ok = digits(t, 0, 4, y) && t.size() > 4 && t[4] == '-' && digits(t, 5, 2, mo) &&
              t.size() > 7 && t[7] == '-' && digits(t, 8, 2, d) && t.size() > 10 && t[10] == 'T' &&
              digits(t, 11, 2, h) && t.size() > 13 && t[13] == ':' && digits(t, 14, 2, mi) &&
              t.size() > 16 && t[16] == ':' && digits(t, 17, 2, se);
    size_t p = 19;
    if (ok && p < t.size() && t[p] == '.') {
      ++p;
      const size_t b = p;
      while (p < t.size() && t[p] >= '0' && t[p] <= '9') ++p;
      ok = p > b;
    }
    if (ok) {
      const bool zone = p < t.size() && t[p] == 'Z';
      ok = p + (zone ? 1 : 0) == t.size() && zone != a.start_is_local;
    }
    ok = ok && mo >= 1 && mo <= 12 && d >= 1 && d <= days_in_month(y, mo) && h <= 23 && mi <= 59 &&
         (se <= 59 || (se == 60 && leap_second_possible(mo, d, h, mi, a.start_is_local)));
    if (!ok)
      return fail(kBadArgument,
                  "start of acquisition " + quoted(a.start) +
                      (a.start_is_local ? " is not a local time YYYY-MM-DDThh:mm:ss[.fff]"
                                        : " is not a UTC time YYYY-MM-DDThh:mm:ss[.fff]Z"));
  } else if (a.start_is_local) {
    return fail(kBadArgument, "start of acquisition marked local but not given");
  }
  if (!a.detector_kind.empty() && !is_detector_kind(a.detector_kind))
    return fail(kBadArgument, "detector kind " + quoted(a.detector_kind) + " is not " +
                                  std::string(kHpge) + " or " + std::string(kScintillator));
  for (const auto& [text, what] : {std::pair{&a.detector, "detector"}, {&a.geometry, "geometry"}}) {
    if (text->size() > kMaxFreeText)
      return fail(kBadArgument, std::string(what) + " text longer than " +
                                    std::to_string(kMaxFreeText) + " bytes");
    if (has_control(*text))
      return fail(kBadArgument, std::string(what) + " text holds a control character");
  }
  return kOk;
}

int32_t check_width(const WidthCalibration& w) {
  if (!w.present) return kOk;
  if (!std::isfinite(w.a) || !std::isfinite(w.b) || !std::isfinite(w.c))
    return fail(kBadArgument, "width calibration coefficients must be finite");
  for (int i = 0; i < 9; ++i)
    if (!std::isfinite(w.covariance[static_cast<size_t>(i)]))
      return fail(kBadArgument, "width calibration covariance must be finite");
  for (int i = 0; i < 3; ++i)
    if (w.covariance[static_cast<size_t>(4 * i)] < 0.0)
      return fail(kBadArgument,
                  "width calibration variance " + std::to_string(i + 1) + " is negative");
  if (w.note.size() > kMaxFreeText)
    return fail(kBadArgument,
                "width calibration note longer than " + std::to_string(kMaxFreeText) + " bytes");
  return kOk;
}

int32_t check_curve_name(std::string_view name) {
  if (name.empty()) return fail(kBadArgument, "empty efficiency curve name");
  if (name.size() > static_cast<size_t>(kMaxName))
    return fail(kBadArgument, "efficiency curve name longer than " + std::to_string(kMaxName) +
                                  " bytes (" + std::to_string(name.size()) + ")");
  if (has_control(name))
    return fail(kBadArgument,
                "efficiency curve name " + quoted(name) + " holds a control character");
  if (name.back() == ' ')
    return fail(kBadArgument, "efficiency curve name " + quoted(name) + " ends in a blank");
  if (name.front() == '-')
    return fail(kBadArgument, "efficiency curve name " + quoted(name) + " begins with '-'");
  return kOk;
}

// ---- client operations --------------------------------------------------------------------

int32_t read_acquisition(Ident id, Acquisition& out) {
  int32_t s = start_operation("read_acquisition");
  Acquisition a;
  if (s == kOk) s = backend().get_acquisition(id, a);
  if (s == kOk) out = std::move(a);
  return s;
}

int32_t write_acquisition(Ident id, const Acquisition& in) {
  int32_t s = start_operation("write_acquisition");
  if (s == kOk) s = check_acquisition(in);
  if (s == kOk) s = backend().set_acquisition(id, in);
  return s;
}

int32_t read_width_calibration(Ident id, WidthCalibration& out) {
  int32_t s = start_operation("read_width_calibration");
  WidthCalibration w;
  if (s == kOk) s = backend().get_width(id, w);
  if (s == kOk) out = std::move(w);
  return s;
}

int32_t write_width_calibration(Ident id, const WidthCalibration& in) {
  int32_t s = start_operation("write_width_calibration");
  if (s == kOk) s = check_width(in);
  if (s == kOk) s = backend().set_width(id, in);
  return s;
}

int32_t read_efficiency_curve(std::string_view name, EfficiencyCurve& out) {
  int32_t s = start_operation("read_efficiency_curve");
  if (s == kOk) s = check_curve_name(name);
  EfficiencyCurve c;
  if (s == kOk) s = backend().get_curve(name, c);
  if (s == kOk) out = std::move(c);
  return s;
}

int32_t write_efficiency_curve(const EfficiencyCurve& in, bool replace) {
  int32_t s = start_operation("write_efficiency_curve");
  if (s == kOk) s = check_curve_name(in.name);
  if (s == kOk && in.json.empty())
    s = fail(kBadArgument, "efficiency curve " + quoted(in.name) + " has an empty text");
  if (s == kOk && in.json.size() > kMaxCurveText)
    s = fail(kBadArgument, "efficiency curve " + quoted(in.name) + " longer than " +
                               std::to_string(kMaxCurveText) + " bytes");
  if (s == kOk) s = backend().put_curve(in, replace);
  return s;
}

int32_t list_efficiency_curves(std::vector<std::string>& names) {
  int32_t s = start_operation("list_efficiency_curves");
  std::vector<std::string> n;
  if (s == kOk) s = backend().curve_names(n);
  if (s == kOk) names = std::move(n);
  return s;
}

int32_t remove_efficiency_curve(std::string_view name) {
  int32_t s = start_operation("remove_efficiency_curve");
  if (s == kOk) s = check_curve_name(name);
  if (s == kOk) s = backend().remove_curve(name);
  return s;
}

// ---- engines without these records ----------------------------------------------------------

namespace {
int32_t not_kept() {
  return fail(kIoError, "store failure: this store engine keeps no such records");
}
}  // namespace

int32_t Backend::get_acquisition(Ident, Acquisition&) { return not_kept(); }
int32_t Backend::set_acquisition(Ident, const Acquisition&) { return not_kept(); }
int32_t Backend::get_width(Ident, WidthCalibration&) { return not_kept(); }
int32_t Backend::set_width(Ident, const WidthCalibration&) { return not_kept(); }
int32_t Backend::get_curve(std::string_view, EfficiencyCurve&) { return not_kept(); }
int32_t Backend::put_curve(const EfficiencyCurve&, bool) { return not_kept(); }
int32_t Backend::curve_names(std::vector<std::string>&) { return not_kept(); }
int32_t Backend::remove_curve(std::string_view) { return not_kept(); }

}  // namespace store
