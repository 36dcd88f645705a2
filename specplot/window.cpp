// Reading a window of counts and the calibration through the store client.
#include "specplot/window.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "chain/cli.h"
#include "store/client.h"

namespace specplot {
namespace {

// Length of the calibration's free text and units fields as the client fills them.
constexpr int kCalFieldLength = 20;
// Samples used to check that a calibration is monotonic over a range of channels.
constexpr int kMonotonicSamples = 256;

using chain::store_error;

// A number as the user would write it back: at most 6 significant digits.
std::string number(double v) {
  char buf[32];
  // %.6g keeps at most six significant digits, e.g. 1332.492 prints as "1332.49" and 0.5 as "0.5".
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

// Every trailing byte of code 32 or below (blank, NUL, control) is dropped, so "keV" padded to the
// field length becomes "keV".
std::string trimmed(const char* field, size_t n) {
  while (n > 0 && static_cast<unsigned char>(field[n - 1]) <= 32) --n;
  return std::string(field, n);
}

Calibration read_calibration(const store::Ident& id) {
  Calibration cal;
  char text[store::kCalTextLength];
  int32_t status = 0;
  store::srcal(id, std::span<char>(text, sizeof text), store::kCalTextLength, status);
  // On a client failure the Calibration is returned without present being set here.
  if (status != 0) return cal;
  char comment[kCalFieldLength];
  char units[kCalFieldLength];
  int32_t ncal = 0;
  float c[14] = {};
  store::sdcal(std::string_view(text, sizeof text), store::kCalTextLength,
               std::span<char>(comment, sizeof comment), std::span<char>(units, sizeof units), ncal,
               c, status);
  // A calibration with no terms counts as absent; of those decoded, only the first four
  // coefficients are kept.
  if (status != 0 || ncal == 0) return cal;
  cal.present = true;
  for (int k = 0; k < 4; ++k) cal.c[k] = static_cast<double>(c[k]);
  cal.units = trimmed(units, sizeof units);
  return cal;
}

}  // namespace

// Samples the energy at 257 evenly spaced points from a to b; each step must move the same way, so
// a flat step, a turn or a NaN fails. Points between samples are not checked; over a = -0.5, b =
// 1023.5 they lie 4 channels apart.
bool monotonic(const Calibration& cal, double a, double b) {
  double prev = cal.energy(a);
  int sign = 0;
  for (int i = 1; i <= kMonotonicSamples; ++i) {
    const double e = cal.energy(a + (b - a) * i / kMonotonicSamples);
    const int s = e > prev ? 1 : e < prev ? -1 : 0;
    if (s == 0 || !std::isfinite(e) || (sign != 0 && s != sign)) return false;
    sign = s;
    prev = e;
  }
  return true;
}

double channel_of(const Calibration& cal, double e, double a, double b) {
  // Bisection: a stays on the side whose energy is below e for a rising calibration, above it for
  // a falling one. A hundred halvings narrow any interval to rounding; an energy outside the range
  // converges to the end it lies beyond.
  const bool rising = cal.energy(b) > cal.energy(a);
  for (int i = 0; i < 100; ++i) {
    const double m = 0.5 * (a + b);
    if ((cal.energy(m) < e) == rising) a = m;
    else b = m;
  }
  return 0.5 * (a + b);
}

WindowResult load_window(const std::string& name,
                         std::optional<std::pair<int32_t, int32_t>> limits,
                         std::optional<std::pair<double, double>> energies) {
  WindowResult r;
  if (name.empty()) {
    r.error = "the spectrum name is empty";
    return r;
  }
  if (name.size() > static_cast<size_t>(store::kMaxName)) {
    r.error = "the spectrum name is longer than " + std::to_string(store::kMaxName) + " bytes";
    return r;
  }
  // Drawing is not an analysis run: in "specfit ... | specplot ..." both connect at the
  // same time, and a code written here would overwrite the fit's own (a failed fit would
  // read as clean). So the picture leaves the completion-code file alone.
  store::keep_completion_code();
  int32_t status = 0;
  store::sexpt(status);
  if (status != 0) {
    r.error = "cannot open the spectrum store: " + store_error(status);
    return r;
  }
  store::Ident id;
  // With the name length, sname binds id to the spectrum; every later client call here goes
  // through id.
  store::sname(id, name, static_cast<int32_t>(name.size()), status);
  if (status != 0) {
    r.error = "spectrum " + name + ": " + store_error(status);
    return r;
  }
  int32_t first = 0, count = 0, first2 = 0, count2 = 0, extra = 0;
  store::sinq(id, first, count, first2, count2, extra, status);
  if (status != 0) {
    r.error = "spectrum " + name + ": " + store_error(status);
    return r;
  }
  // A nonzero second count marks a two-dimensional spectrum.
  if (count2 != 0) {
    r.error = "spectrum " + name + " is two-dimensional; only one-dimensional spectra are drawn";
    return r;
  }
  if (count < 1) {
    r.error = "spectrum " + name + " has no channels";
    return r;
  }
  // 64 bits keep first + count - 1 from overflowing int32, and lo and hi stay 64-bit through the
  // window arithmetic.
  const int64_t last = static_cast<int64_t>(first) + count - 1;
  int64_t lo = first, hi = last;
  if (energies) {
    const Calibration cal = read_calibration(id);
    const std::string asked =
        "-energy " + number(energies->first) + " " + number(energies->second);
    if (!cal.present) {
      r.error = asked + ": spectrum " + name + " has no energy calibration; give -limit LO HI";
      return r;
    }
    // Channel centres lie at whole numbers, so a and b are the outer edges of the first and last
    // channels.
    const double a = static_cast<double>(first) - 0.5, b = static_cast<double>(last) + 0.5;
    if (!monotonic(cal, a, b)) {
      r.error = asked + ": the energy calibration of spectrum " + name +
                " does not rise or fall over all its channels; give -limit LO HI";
      return r;
    }
    if (!(energies->first < energies->second)) {
      r.error = asked + ": the low energy is not below the high one";
      return r;
    }
    // The bisection finds the channels of E1 and E2 to within rounding; the window is then
    // settled by the energies of the channels themselves.
    const auto inside = [&](int64_t ch) {
      const double e = cal.energy(static_cast<double>(ch));
      return e >= energies->first && e <= energies->second;
    };
    const double c1 = channel_of(cal, energies->first, a, b);
    const double c2 = channel_of(cal, energies->second, a, b);
    // min and max cover falling calibrations, floor and ceil widen to whole channels, and the
    // spectrum clamps both. For E = 2 x channel and energies 10 to 21, c1 is about 5 and c2 about
    // 10.5, giving 5 to 11; the trim below drops 11 (energy 22), leaving 5 to 10.
    lo = std::max<int64_t>(static_cast<int64_t>(std::floor(std::min(c1, c2))), first);
    hi = std::min<int64_t>(static_cast<int64_t>(std::ceil(std::max(c1, c2))), last);
    while (lo <= hi && !inside(lo)) ++lo;
    while (hi >= lo && !inside(hi)) --hi;
    if (lo > hi) {
      // The message quotes the calibrated span of the whole spectrum, low end first.
      const double e_lo = std::min(cal.energy(a), cal.energy(b));
      const double e_hi = std::max(cal.energy(a), cal.energy(b));
      r.error = asked + " holds no channel of spectrum " + name + " (" + number(e_lo) + " to " +
                number(e_hi) + (cal.units.empty() ? "" : " " + cal.units) + ")";
      return r;
    }
  }
  if (limits) {
    // A -limit replaces any window the energies gave, so when both are passed the limits win.
    lo = limits->first;
    hi = limits->second;
    if (lo > hi) {
      r.error = "-limit " + std::to_string(lo) + " " + std::to_string(hi) +
                ": the low limit is above the high one";
      return r;
    }
    if (lo < first || hi > last) {
      r.error = "-limit " + std::to_string(lo) + " " + std::to_string(hi) +
                " is outside channels " + std::to_string(first) + " to " + std::to_string(last) +
                " of spectrum " + name;
      return r;
    }
  }
  // The check also covers the whole spectrum, taken when neither -limit nor -energy is given.
  if (hi - lo + 1 > kMaxPlotChannels) {
    r.error = "the window of " + std::to_string(hi - lo + 1) + " channels is wider than " +
              std::to_string(kMaxPlotChannels) + "; give -limit LO HI";
    return r;
  }
  Window& w = r.window;
  w.name = name;
  w.first = static_cast<int32_t>(lo);
  w.counts.assign(static_cast<size_t>(hi - lo + 1), 0);
  store::sread(id, w.first, static_cast<int32_t>(w.counts.size()), 0, 0, w.counts.data(), 4,
               status);
  if (status != 0) {
    r.error = "spectrum " + name + ": cannot read channels: " + store_error(status);
    return r;
  }
  // The calibration is read for every window, so it is present whenever the spectrum has one, with
  // or without -energy.
  w.cal = read_calibration(id);
  store::sname(id, name, 0, status);  // done with the spectrum
  r.ok = true;
  return r;
}

}  // namespace specplot
