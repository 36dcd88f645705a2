// Tick values and their labels.
#include "specplot/ticks.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace specplot {
namespace {

// Most ticks on an axis: a guard against a degenerate range producing millions of ticks.
constexpr int kMaxTicks = 200;
// Tick values this close to zero (relative to the step) are printed as 0.
constexpr double kZeroSnap = 1e-9;
// Magnitude from which integer labels switch to exponent form (they would crowd).
constexpr double kExponentFrom = 1e6;
// Room for any label: a double in exponent form with up to 20 decimals, or in fixed point
// up to the exponent-form threshold.
constexpr size_t kLabelBuffer = 64;
// Most decimals in a label; a finer step than 1e-20 is not a sensible axis.
constexpr int kMaxDecimals = 20;
// Widest log range (hi / lo, about three decades) that gets ticks at 2 and 5 between the
// decades; on a wider one they would crowd the axis.
constexpr double kFineLogRatio = 2000.0;

}  // namespace

double nice_step(double span, int target) {
  if (target < 1) target = 1;
  const double raw = span / target;
  const double decade = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * decade >= raw * (1.0 - 1e-12)) return m * decade;
  }
  return 10.0 * decade;
}

std::string tick_label(double value, int decimals) {
  if (value == 0.0) value = 0.0;  // no "-0"
  decimals = std::clamp(decimals, 0, kMaxDecimals);
  char buf[kLabelBuffer];
  std::to_chars_result r{buf, std::errc::value_too_large};
  if (!(decimals == 0 && std::fabs(value) >= kExponentFrom))
    r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  if (r.ec != std::errc())  // too long in fixed point: exponent form always fits
    r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, decimals);
  std::string s(buf, r.ptr);
  if (s.find_first_not_of("-0.") == std::string::npos) s = decimals ? s.substr(s[0] == '-') : "0";
  return s;
}

std::vector<Tick> linear_ticks(double lo, double hi, int target, double min_step) {
  std::vector<Tick> ticks;
  if (!(hi > lo) || !std::isfinite(lo) || !std::isfinite(hi)) return ticks;
  const double step = std::max(nice_step(hi - lo, target), min_step);
  const int decimals = step >= 1.0 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
  const double k0 = std::ceil(lo / step - 1e-9);
  for (int i = 0; i < kMaxTicks; ++i) {
    double v = (k0 + i) * step;
    if (v > hi + step * 1e-9) break;
    if (std::fabs(v) < step * kZeroSnap) v = 0.0;
    ticks.push_back({v, tick_label(v, decimals)});
  }
  return ticks;
}

std::vector<Tick> log_ticks(double lo, double hi) {
  std::vector<Tick> ticks;
  if (!(lo > 0.0) || !(hi > lo) || !std::isfinite(hi)) return ticks;
  const int d0 = static_cast<int>(std::floor(std::log10(lo)));
  const int d1 = static_cast<int>(std::ceil(std::log10(hi)));
  const bool fine = hi / lo <= kFineLogRatio;
  for (int d = d0; d <= d1 && static_cast<int>(ticks.size()) < kMaxTicks; ++d) {
    const double decade = std::pow(10.0, d);
    for (double m : {1.0, 2.0, 5.0}) {
      if (m != 1.0 && !fine) continue;
      const double v = m * decade;
      if (v < lo * (1.0 - 1e-12) || v > hi * (1.0 + 1e-12)) continue;
      ticks.push_back({v, tick_label(v, d < 0 ? -d : 0)});
    }
  }
  return ticks;
}

}  // namespace specplot
