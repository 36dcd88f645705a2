// The part of a spectrum the picture shows: its counts over a window of channels and its
// energy calibration, read through the spectrum store client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace specplot {

// Widest window drawn: the capacity of a fit window; a wider spectrum is drawn in parts
// with -limit.
inline constexpr int32_t kMaxPlotChannels = 65536;

// Energy calibration E(x) = c0 + c1 x + c2 x^2 + c3 x^3 (x in channels).
struct Calibration {
  bool present = false;
  double c[4] = {0.0, 0.0, 0.0, 0.0};
  std::string units;  // significant part of the units text, may be empty
  double energy(double x) const { return c[0] + x * (c[1] + x * (c[2] + x * c[3])); }
};

// Whether the calibration rises or falls strictly over channels [a, b] (checked at
// samples), and the channel at which it gives energy e, by bisection over [a, b].
bool monotonic(const Calibration& cal, double a, double b);
double channel_of(const Calibration& cal, double e, double a, double b);

struct Window {
  std::string name;
  int32_t first = 0;            // channel of counts[0]
  std::vector<int32_t> counts;  // one count per channel of the window
  Calibration cal;
};

struct WindowResult {
  bool ok = false;
  Window window;
  std::string error;
};

// Connects to the store (SPECSTORE), finds the spectrum and reads the counts of channels
// lo..hi (the whole spectrum when no limits are given) and its calibration. A calibration
// that cannot be read or decoded leaves the window uncalibrated, as the fit report does.
// With `energies` (E1 E2 in the calibration's units) the window is the channels whose
// centres the calibration puts from E1 to E2, cut to the spectrum; the spectrum must then
// have a calibration that rises or falls over all of it.
WindowResult load_window(const std::string& name,
                         std::optional<std::pair<int32_t, int32_t>> limits,
                         std::optional<std::pair<double, double>> energies = std::nullopt);

}  // namespace specplot
