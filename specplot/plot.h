// The picture of one fit: the counts of the window as a histogram, the background, the
// total fit and each peak's own curve, the peak labels, an energy axis above for a
// calibrated spectrum, a linear or logarithmic counts axis, and under it a panel of the
// residuals (data minus fit in units of the data's standard deviation, with the ±2 band)
// over the channel axis.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "specplot/canvas.h"
#include "specplot/overlay.h"
#include "specplot/peaklist.h"
#include "specplot/record.h"
#include "specplot/window.h"

namespace specplot {

// Picture size in pixels; a picture with a residual panel is taller by kResidualHeight.
inline constexpr int kPlotWidth = 960;
inline constexpr int kPlotHeight = 600;
inline constexpr int kResidualHeight = 160;

struct PlotInput {
  Window window;
  std::vector<Curve> curves;
  std::vector<std::string> curve_names;  // one per curve: "background", "fit", ...
  std::vector<PeakMark> peaks;
  // The fitted curves of a fit record: when present, the background, the total fit and
  // each peak are drawn from them (unrounded) instead of from the overlay records.
  std::optional<FitCurves> fit_curves;
  // The peaks of a whole-spectrum search or analysis (-peaks): each marked over its
  // channel and labelled; the counts axis leaves room above the data for the labels.
  std::vector<PeakTag> tags;
  bool log = false;
};

// A rectangle of the picture and the data range it shows.
struct Frame {
  double x0 = 0.0, y0 = 0.0, w = 0.0, h = 0.0;  // pixels
  double xlo = 0.0, xhi = 0.0;                  // channels at the left and right edge
  double ylo = 0.0, yhi = 0.0;                  // values at the bottom and top edge
  bool log = false;

  double px(double ch) const { return x0 + (ch - xlo) / (xhi - xlo) * w; }
  // Values to pixels; on a log axis a value at or below zero goes to just below the frame.
  double py(double v) const;
};

// Residuals of the counts from the fit: (count - model) / sigma at each channel of the
// window that the model covers, with sigma the square root of the count (1 for an empty
// channel), as the fit weights its points. The model is the background wherever it is
// known and, inside the peak region, the background plus the fitted peak sum: from the
// record's curves when present, else from the overlay's background and fit records. NaN
// where the model is not known or not finite; nothing when there is no model at all.
struct Residuals {
  int32_t first = 0;           // channel of values[0]
  std::vector<double> values;  // in units of sigma
};
std::optional<Residuals> residuals(const PlotInput& in);

// Where everything goes: the picture's size, the counts frame and, when there are
// residuals, the residual panel under it (same channel range; values -range..range).
struct Layout {
  int width = kPlotWidth;
  int height = kPlotHeight;
  Frame main;
  std::optional<Frame> residual;
};
Layout plot_layout(const PlotInput& in);

// Names the curves of an overlay stream. A fit run writes the background record before
// the fit record; the fit record, when present, tells which of the two a lone record is.
std::vector<std::string> curve_names(size_t count, const FitRecord* record);

// Draws the whole picture on the canvas (of the size plot_layout gives).
void draw_plot(const PlotInput& in, Canvas& canvas);

// Colours a reader of the picture may look for: the residual markers and the ±2 band.
inline constexpr Color kResidualColor{20, 40, 150};
inline constexpr Color kBandColor{222, 232, 248};
// Colours of the peak marks and labels of -peaks: a peak the analysis explains, and one it
// does not (or any peak of a search record, which names nothing).
inline constexpr Color kTagColor{180, 30, 30};
inline constexpr Color kUntaggedColor{40, 90, 170};

}  // namespace specplot
