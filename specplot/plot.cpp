// Layout and drawing of the picture. Data coordinates map linearly (or through log10 for
// the counts) into the plot frame; everything drawn from data is clipped to the frame.
#include "specplot/plot.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "specplot/ticks.h"

namespace specplot {
namespace {

// Frame margins in pixels: room for tick labels and axis titles on each side.
constexpr double kLeft = 90.0;
constexpr double kRight = 30.0;
constexpr double kBottom = 64.0;
constexpr double kTopPlain = 48.0;
constexpr double kTopEnergy = 100.0;   // with the energy axis above the frame
constexpr double kTickLength = 6.0;
constexpr double kFontSize = 13.0;
constexpr double kTitleSize = 15.0;
// Headroom above the highest value: linear fraction of the range, log factor.
constexpr double kLinearHeadroom = 0.12;
constexpr double kLogHeadroom = 3.0;
// Wanted number of tick intervals on each axis.
constexpr int kXTicks = 8;
constexpr int kYTicks = 8;
// Smallest tick step of the channel and linear counts axes: both count whole units.
constexpr double kWholeStep = 1.0;
// Samples used to check that the calibration is monotonic over the window.
constexpr int kMonotonicSamples = 256;
// Rows of peak labels, staggered so that neighbouring peaks do not overwrite each other.
constexpr int kLabelRows = 3;

const Color kBlack{0, 0, 0};
const Color kWhite{255, 255, 255};
const Color kDataColor{70, 70, 70};
const Color kPeakColor{44, 140, 44};
const Color kLegendFrame{180, 180, 180};
const Color kCurveColors[] = {{31, 100, 200}, {214, 39, 40}, {148, 80, 190}, {230, 120, 20}};

struct Frame {
  double x0, y0, w, h;  // pixels
  double xlo, xhi;      // channels at the left and right edge
  double ylo, yhi;      // counts at the bottom and top edge
  bool log;

  double px(double ch) const { return x0 + (ch - xlo) / (xhi - xlo) * w; }
  // Counts to pixels; on a log axis a value at or below zero goes to just below the frame.
  double py(double v) const {
    double t;
    if (log) {
      if (!(v > 0.0)) return y0 + h + 2.0;
      t = (std::log10(v) - std::log10(ylo)) / (std::log10(yhi) - std::log10(ylo));
    } else {
      t = (v - ylo) / (yhi - ylo);
    }
    return y0 + h - t * h;
  }
};

// Keeps pixel coordinates finite and within a range a renderer handles.
double guard(double v) { return std::clamp(v, -1e6, 1e6); }

void counts_range(const PlotInput& in, bool log, double& lo, double& hi) {
  double mn = std::numeric_limits<double>::infinity(), mx = -mn, minpos = mn;
  auto see = [&](int32_t v) {
    const double d = v;
    mn = std::min(mn, d);
    mx = std::max(mx, d);
    if (d > 0.0) minpos = std::min(minpos, d);
  };
  for (int32_t v : in.window.counts) see(v);
  for (const Curve& c : in.curves) for (int32_t v : c.values) see(v);
  if (log) {
    if (!std::isfinite(minpos)) minpos = 1.0;
    lo = 0.5 * std::pow(10.0, std::floor(std::log10(minpos)));
    hi = std::max(mx, minpos) * kLogHeadroom;
  } else {
    lo = std::min(0.0, mn);
    hi = std::max(mx, lo + 1.0);
    hi += (hi - lo) * kLinearHeadroom;
  }
}

// Channel at which the calibration gives energy e, by bisection over [a, b], where the
// calibration is monotonic.
double channel_of(const Calibration& cal, double e, double a, double b) {
  const bool rising = cal.energy(b) > cal.energy(a);
  for (int i = 0; i < 100; ++i) {
    const double m = 0.5 * (a + b);
    if ((cal.energy(m) < e) == rising) a = m; else b = m;
  }
  return 0.5 * (a + b);
}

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

std::string energy_title(const Calibration& cal) {
  return cal.units.empty() ? "energy" : "energy (" + cal.units + ")";
}

void draw_histogram(const PlotInput& in, const Frame& f, Canvas& cv) {
  std::vector<Point> pts;
  pts.reserve(in.window.counts.size() * 2);
  for (size_t i = 0; i < in.window.counts.size(); ++i) {
    const double ch = static_cast<double>(in.window.first) + static_cast<double>(i);
    const double y = guard(f.py(in.window.counts[i]));
    pts.push_back({f.px(ch - 0.5), y});
    pts.push_back({f.px(ch + 0.5), y});
  }
  cv.polyline(pts, Stroke{kDataColor, 1.0, 0.0}, "data");
}

void draw_curves(const PlotInput& in, const Frame& f, Canvas& cv) {
  for (size_t k = 0; k < in.curves.size(); ++k) {
    const Curve& c = in.curves[k];
    std::vector<Point> pts;
    pts.reserve(c.values.size());
    for (size_t i = 0; i < c.values.size(); ++i) {
      const double ch = static_cast<double>(c.first) + static_cast<double>(i);
      pts.push_back({guard(f.px(ch)), guard(f.py(c.values[i]))});
    }
    const std::string& name = in.curve_names[k];
    const bool background = name == "background";
    Stroke s{kCurveColors[k % std::size(kCurveColors)], background ? 1.6 : 2.2, background ? 6.0 : 0.0};
    if (name == "fit") s.color = kCurveColors[1];
    if (background) s.color = kCurveColors[0];
    cv.polyline(pts, s, "curve " + name);
  }
}

std::string number_text(double v, int decimals) {
  if (!std::isfinite(v)) return "?";
  return tick_label(v, decimals);
}

void draw_peaks(const PlotInput& in, const Frame& f, Canvas& cv) {
  int row = 0;
  for (const PeakMark& p : in.peaks) {
    if (!p.channel || !std::isfinite(*p.channel)) continue;
    const double x = guard(f.px(*p.channel));
    cv.polyline({{x, f.y0}, {x, f.y0 + f.h}}, Stroke{kPeakColor, 1.0, 3.0}, "peak");
    const double y = f.y0 + 16.0 + (row++ % kLabelRows) * 3.0 * (kFontSize + 2.0);
    std::string head = "peak " + std::to_string(p.number) + ": " + number_text(*p.channel, 2);
    if (p.energy) head += " (" + number_text(*p.energy, 2) + (in.window.cal.units.empty() ? "" : " " + in.window.cal.units) + ")";
    cv.text(x + 4.0, y, head, Anchor::Start, kFontSize, kPeakColor, false, "peak-label");
    if (p.area) {
      std::string area = "area " + number_text(*p.area, 1);
      if (p.area_error) area += " \u00b1 " + number_text(*p.area_error, 1);
      cv.text(x + 4.0, y + kFontSize + 2.0, area, Anchor::Start, kFontSize, kPeakColor, false, "peak-label");
    }
  }
}

void draw_legend(const PlotInput& in, const Frame& f, Canvas& cv) {
  double y = f.y0 + f.h - 12.0 - 18.0 * static_cast<double>(in.curves.size());
  const double x = f.x0 + f.w - 150.0;
  // An opaque box keeps the legend readable over the data.
  const double top = y - 16.0, height = 18.0 * static_cast<double>(in.curves.size() + 1) + 6.0;
  cv.fill_rect(x - 8.0, top, 150.0, height, kWhite);
  cv.stroke_rect(x - 8.0, top, 150.0, height, Stroke{kLegendFrame, 1.0, 0.0});
  auto entry = [&](const Stroke& s, const std::string& label) {
    cv.polyline({{x, y - 4.0}, {x + 28.0, y - 4.0}}, s, "legend");
    cv.text(x + 34.0, y, label, Anchor::Start, kFontSize, kBlack, false, "legend");
    y += 18.0;
  };
  entry(Stroke{kDataColor, 1.0, 0.0}, "counts");
  for (size_t k = 0; k < in.curves.size(); ++k) {
    const std::string& name = in.curve_names[k];
    Stroke s{kCurveColors[k % std::size(kCurveColors)], 2.2, 0.0};
    if (name == "fit") s.color = kCurveColors[1];
    if (name == "background") s = Stroke{kCurveColors[0], 1.6, 6.0};
    entry(s, name);
  }
}

}  // namespace

std::vector<std::string> curve_names(size_t count, const FitRecord* record) {
  std::vector<std::string> names;
  if (count == 2) return {"background", "fit"};
  if (count == 1) {
    if (record && record->background != record->peak_fit)
      return {record->background ? "background" : "fit"};
    return {"curve"};
  }
  for (size_t k = 0; k < count; ++k) names.push_back("curve " + std::to_string(k + 1));
  return names;
}

void draw_plot(const PlotInput& in, Canvas& cv) {
  const Window& w = in.window;
  const double first = w.first;
  const double last = first + static_cast<double>(w.counts.size()) - 1.0;
  const bool energy_axis = w.cal.present && monotonic(w.cal, first - 0.5, last + 0.5);

  Frame f;
  f.x0 = kLeft;
  f.y0 = energy_axis ? kTopEnergy : kTopPlain;
  f.w = kPlotWidth - kLeft - kRight;
  f.h = kPlotHeight - f.y0 - kBottom;
  f.xlo = first - 0.5;
  f.xhi = last + 0.5;
  f.log = in.log;
  counts_range(in, in.log, f.ylo, f.yhi);

  cv.fill_rect(0, 0, kPlotWidth, kPlotHeight, kWhite);
  cv.text(kPlotWidth / 2.0, 24.0, "spectrum " + w.name + ", channels " + tick_label(first, 0) + " to " + tick_label(last, 0),
          Anchor::Middle, kTitleSize, kBlack, false, "title");

  // Channel axis below the frame.
  const Stroke tick{kBlack, 1.0, 0.0};
  for (const Tick& t : linear_ticks(first - 0.5, last + 0.5, kXTicks, kWholeStep)) {
    const double x = f.px(t.value);
    cv.polyline({{x, f.y0 + f.h}, {x, f.y0 + f.h + kTickLength}}, tick, "tick");
    cv.text(x, f.y0 + f.h + kTickLength + kFontSize + 2.0, t.label, Anchor::Middle, kFontSize, kBlack, false, "tick-x");
  }
  cv.text(f.x0 + f.w / 2.0, kPlotHeight - 14.0, "channel", Anchor::Middle, kFontSize, kBlack, false, "axis-label");

  // Counts axis on the left.
  const std::vector<Tick> yt = in.log ? log_ticks(f.ylo, f.yhi) : linear_ticks(f.ylo, f.yhi, kYTicks, kWholeStep);
  for (const Tick& t : yt) {
    const double y = f.py(t.value);
    cv.polyline({{f.x0 - kTickLength, y}, {f.x0, y}}, tick, "tick");
    cv.text(f.x0 - kTickLength - 3.0, y + kFontSize / 3.0, t.label, Anchor::End, kFontSize, kBlack, false, "tick-y");
  }
  cv.text(22.0, f.y0 + f.h / 2.0, in.log ? "counts (log scale)" : "counts", Anchor::Middle, kFontSize, kBlack, true, "axis-label");

  // Energy axis above the frame.
  if (energy_axis) {
    const double e0 = w.cal.energy(first - 0.5), e1 = w.cal.energy(last + 0.5);
    for (const Tick& t : linear_ticks(std::min(e0, e1), std::max(e0, e1), kXTicks)) {
      const double x = f.px(channel_of(w.cal, t.value, first - 0.5, last + 0.5));
      cv.polyline({{x, f.y0 - kTickLength}, {x, f.y0}}, tick, "tick");
      cv.text(x, f.y0 - kTickLength - 4.0, t.label, Anchor::Middle, kFontSize, kBlack, false, "tick-e");
    }
    cv.text(f.x0 + f.w / 2.0, f.y0 - kTickLength - kFontSize - 14.0, energy_title(w.cal), Anchor::Middle, kFontSize, kBlack, false, "axis-label");
  }

  cv.clip_begin(f.x0, f.y0, f.w, f.h);
  draw_histogram(in, f, cv);
  draw_curves(in, f, cv);
  draw_peaks(in, f, cv);
  draw_legend(in, f, cv);
  cv.clip_end();
  cv.stroke_rect(f.x0, f.y0, f.w, f.h, Stroke{kBlack, 1.2, 0.0});
}

}  // namespace specplot
