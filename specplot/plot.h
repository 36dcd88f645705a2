// The picture of one fit: the counts of the window as a histogram, the overlay curves, the
// fitted peaks, a channel axis below, an energy axis above for a calibrated spectrum, and
// a linear or logarithmic counts axis.
#pragma once

#include <string>
#include <vector>

#include "specplot/canvas.h"
#include "specplot/overlay.h"
#include "specplot/record.h"
#include "specplot/window.h"

namespace specplot {

// Picture size in pixels.
inline constexpr int kPlotWidth = 960;
inline constexpr int kPlotHeight = 600;

struct PlotInput {
  Window window;
  std::vector<Curve> curves;
  std::vector<std::string> curve_names;  // one per curve: "background", "fit", ...
  std::vector<PeakMark> peaks;
  bool log = false;
};

// Names the curves of an overlay stream. A fit run writes the background record before
// the fit record; the fit record, when present, tells which of the two a lone record is.
std::vector<std::string> curve_names(size_t count, const FitRecord* record);

// Draws the whole picture on the canvas.
void draw_plot(const PlotInput& in, Canvas& canvas);

}  // namespace specplot
