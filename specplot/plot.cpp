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
constexpr double kTopEnergy = 100.0;  // with the energy axis above the frame
constexpr double kTickLength = 6.0;
constexpr double kFontSize = 13.0;
constexpr double kTitleSize = 15.0;
// Headroom above the highest value: linear fraction of the range, log factor; larger with
// peak labels, which hang from the top of the frame.
constexpr double kLinearHeadroom = 0.12;
constexpr double kLogHeadroom = 3.0;
constexpr double kLinearTagHeadroom = 0.6;
constexpr double kLogTagHeadroom = 300.0;
// Peak labels: their font size, the gap between a peak's top and its mark, the mark's
// length, the least distance between two labels side by side, and the width one character
// takes (a little more than the fonts used need, so that labels never run into each other).
constexpr double kTagFontSize = 11.0;
constexpr double kTagGap = 4.0;
constexpr double kTagMark = 12.0;
constexpr double kTagSpacing = kTagFontSize + 2.0;
constexpr double kTagCharWidth = 0.62 * kTagFontSize;
// Channels on each side of a peak's channel searched for its top.
constexpr int kTagTopSearch = 2;
// Wanted number of tick intervals on each axis.
constexpr int kXTicks = 8;
constexpr int kYTicks = 8;
// Smallest tick step of the channel and linear counts axes: both count whole units.
constexpr double kWholeStep = 1.0;
// Rows of peak labels, staggered so that neighbouring peaks do not overwrite each other.
constexpr int kLabelRows = 3;
// Residual panel: gap above it, the smallest half-range shown (in standard deviations, so
// that the ±2 band always shows with room around it) and the largest (beyond it a residual
// is drawn at the panel's edge), and the largest marker side in pixels.
constexpr double kResidualGap = 10.0;
constexpr double kResidualMinRange = 3.0;
constexpr double kResidualMaxRange = 50.0;
constexpr double kBand = 2.0;
constexpr double kMarkerSize = 5.0;
constexpr double kMinMarkerSize = 2.0;

const Color kBlack{0, 0, 0};
const Color kWhite{255, 255, 255};
const Color kDataColor{70, 70, 70};
const Color kPeakColor{44, 140, 44};
const Color kLegendFrame{180, 180, 180};
const Color kCurveColors[] = {{31, 100, 200}, {214, 39, 40}, {148, 80, 190}, {230, 120, 20}};
const Color kEachPeakColor{230, 120, 20};
const Color kZeroColor{120, 120, 120};

// Keeps pixel coordinates finite and within a range a renderer handles.
double guard(double v) { return std::clamp(v, -1e6, 1e6); }

// A curve to draw, in counts per channel from channel `first` on; NaN breaks the line.
struct Drawn {
  std::string name;  // "background", "fit", "peak 3", or the overlay's names
  double first = 0.0;
  std::vector<double> values;
  Stroke stroke;
};

const Stroke kBackgroundStroke{kCurveColors[0], 1.6, 6.0};
const Stroke kFitStroke{kCurveColors[1], 2.2, 0.0};
const Stroke kEachPeakStroke{kEachPeakColor, 1.3, 4.0};  // dashed: the total fit shows through

// The value of a record curve at a channel, or NaN outside it.
double at(const std::vector<double>& v, int32_t first, int64_t ch) {
  const int64_t i = ch - first;
  if (i < 0 || i >= static_cast<int64_t>(v.size())) return std::numeric_limits<double>::quiet_NaN();
  return v[static_cast<size_t>(i)];
}

// The curves of the picture: from the record's curves when it has them (the background,
// then the total fit, then each peak on the background over it), else the overlay records.
std::vector<Drawn> drawn_curves(const PlotInput& in) {
  std::vector<Drawn> out;
  if (in.fit_curves) {
    const FitCurves& c = *in.fit_curves;
    const bool bg = !c.background.empty();
    if (bg)
      out.push_back(
          {"background", static_cast<double>(c.window_first), c.background, kBackgroundStroke});
    if (!c.fit.empty()) {
      auto on_background = [&](const std::vector<double>& v) {
        std::vector<double> r(v.size());
        for (size_t i = 0; i < v.size(); ++i)
          r[i] = v[i] +
                 (bg ? at(c.background, c.window_first, c.region_first + static_cast<int64_t>(i))
                     : 0.0);
        return r;
      };
      out.push_back({"fit", static_cast<double>(c.region_first), on_background(c.fit), kFitStroke});
      for (size_t k = 0; k < c.peaks.size(); ++k)
        out.push_back({"peak " + std::to_string(k + 1), static_cast<double>(c.region_first),
                       on_background(c.peaks[k]), kEachPeakStroke});
    }
    return out;
  }
  for (size_t k = 0; k < in.curves.size(); ++k) {
    const Curve& c = in.curves[k];
    const std::string& name = in.curve_names[k];
    Stroke s{kCurveColors[k % std::size(kCurveColors)], 2.2, 0.0};
    if (name == "fit") s = kFitStroke;
    if (name == "background") s = kBackgroundStroke;
    out.push_back({name, static_cast<double>(c.first),
                   std::vector<double>(c.values.begin(), c.values.end()), s});
  }
  return out;
}

void counts_range(const PlotInput& in, const std::vector<Drawn>& curves, bool log, double& lo,
                  double& hi) {
  double mn = std::numeric_limits<double>::infinity(), mx = -mn, minpos = mn;
  auto see = [&](double d) {
    if (!std::isfinite(d)) return;
    mn = std::min(mn, d);
    mx = std::max(mx, d);
    if (d > 0.0) minpos = std::min(minpos, d);
  };
  for (int32_t v : in.window.counts) see(v);
  // A single peak's curve lies under the total fit and falls to nothing in its tails: it
  // does not set the range (on a log axis its tails would squeeze the data).
  for (const Drawn& c : curves)
    if (c.name.rfind("peak ", 0) != 0)
      for (double v : c.values) see(v);
  if (!std::isfinite(mn)) mn = mx = 0.0;
  const bool tags = !in.tags.empty();
  if (log) {
    if (!std::isfinite(minpos)) minpos = 1.0;
    lo = 0.5 * std::pow(10.0, std::floor(std::log10(minpos)));
    hi = std::max(mx, minpos) * (tags ? kLogTagHeadroom : kLogHeadroom);
  } else {
    lo = std::min(0.0, mn);
    hi = std::max(mx, lo + 1.0);
    hi += (hi - lo) * (tags ? kLinearTagHeadroom : kLinearHeadroom);
  }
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

void draw_curves(const std::vector<Drawn>& curves, const Frame& f, Canvas& cv) {
  for (const Drawn& c : curves) {
    // One polyline per stretch of finite values.
    std::vector<Point> pts;
    auto flush = [&] {
      if (!pts.empty()) cv.polyline(pts, c.stroke, "curve " + c.name);
      pts.clear();
    };
    for (size_t i = 0; i < c.values.size(); ++i) {
      if (!std::isfinite(c.values[i])) {
        flush();
        continue;
      }
      pts.push_back({guard(f.px(c.first + static_cast<double>(i))), guard(f.py(c.values[i]))});
    }
    flush();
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
    if (p.energy)
      head += " (" + number_text(*p.energy, 2) +
              (in.window.cal.units.empty() ? "" : " " + in.window.cal.units) + ")";
    cv.text(x + 4.0, y, head, Anchor::Start, kFontSize, kPeakColor, false, "peak-label");
    if (p.area) {
      std::string area = "area " + number_text(*p.area, 1);
      if (p.area_error) area += " \u00b1 " + number_text(*p.area_error, 1);
      cv.text(x + 4.0, y + kFontSize + 2.0, area, Anchor::Start, kFontSize, kPeakColor, false,
              "peak-label");
    }
  }
}

// The peaks of -peaks: a short mark just above each peak's top (the highest count within
// a few channels of its channel) and its label, reading upwards, hanging from the top of
// the frame beside the mark. A label that would touch the one before it is moved down
// below that one's end; when it would still touch, only its mark is drawn.
void draw_tags(const PlotInput& in, const Frame& f, Canvas& cv) {
  const Window& w = in.window;
  struct Placed {
    double x = 0.0, bottom = 0.0;  // the label's baseline and its lowest pixel
  };
  std::vector<Placed> placed;
  for (const PeakTag& t : in.tags) {
    if (!(t.channel >= f.xlo && t.channel <= f.xhi)) continue;
    const double x = guard(f.px(t.channel));
    double top = -std::numeric_limits<double>::infinity();
    const int64_t c = static_cast<int64_t>(std::llround(t.channel));
    for (int64_t ch = c - kTagTopSearch; ch <= c + kTagTopSearch; ++ch) {
      const int64_t i = ch - w.first;
      if (i >= 0 && i < static_cast<int64_t>(w.counts.size()))
        top = std::max(top, static_cast<double>(w.counts[static_cast<size_t>(i)]));
    }
    const double y = std::isfinite(top) ? guard(f.py(top)) : f.y0 + f.h;
    const Color color = t.identified ? kTagColor : kUntaggedColor;
    cv.polyline({{x, y - kTagGap}, {x, y - kTagGap - kTagMark}}, Stroke{color, 2.0, 0.0},
                "peak-mark");
    // The label, or when it does not fit between the top of the frame (or the labels
    // above) and the mark, the peak's energy alone.
    const std::string energy_only =
        t.energy ? tick_label(*t.energy, 1) : "ch " + tick_label(t.channel, 1);
    for (const std::string& label : {t.label, energy_only}) {
      // The label's start (its lowest end, as it reads upwards) and its length.
      const double length = kTagCharWidth * static_cast<double>(label.size());
      double start = f.y0 + kTagGap + length;
      for (const Placed& p : placed)
        if (std::fabs(p.x - x) < kTagSpacing && start - length < p.bottom + kTagGap)
          start = p.bottom + kTagGap + length;
      if (start > y - kTagGap - kTagMark) continue;
      // Upward text stands left of its baseline: a baseline half a font size right of the
      // mark centres the label on it.
      cv.text(x + kTagFontSize / 2.0 - 1.0, start, label, Anchor::Start, kTagFontSize, color, true,
              t.identified ? "peak-tag identified" : "peak-tag");
      placed.push_back({x, start});
      break;
    }
  }
}

void draw_legend(const std::vector<Drawn>& curves, const Frame& f, Canvas& cv) {
  // One entry for the counts, one per curve, and one for all the single peaks together.
  std::vector<std::pair<Stroke, std::string>> entries{{Stroke{kDataColor, 1.0, 0.0}, "counts"}};
  bool peaks = false;
  for (const Drawn& c : curves) {
    if (c.name.rfind("peak ", 0) == 0) {
      if (!peaks) entries.push_back({c.stroke, "each peak"});
      peaks = true;
      continue;
    }
    entries.push_back({c.stroke, c.name});
  }
  double y = f.y0 + f.h - 12.0 - 18.0 * static_cast<double>(entries.size() - 1);
  const double x = f.x0 + f.w - 150.0;
  // An opaque box keeps the legend readable over the data.
  const double top = y - 16.0, height = 18.0 * static_cast<double>(entries.size()) + 6.0;
  cv.fill_rect(x - 8.0, top, 150.0, height, kWhite);
  cv.stroke_rect(x - 8.0, top, 150.0, height, Stroke{kLegendFrame, 1.0, 0.0});
  for (const auto& [stroke, label] : entries) {
    cv.polyline({{x, y - 4.0}, {x + 28.0, y - 4.0}}, stroke, "legend");
    cv.text(x + 34.0, y, label, Anchor::Start, kFontSize, kBlack, false, "legend");
    y += 18.0;
  }
}

// The residual panel: the ±2 band, the zero line and one square marker per channel; a
// residual beyond the panel's range sits on its edge.
void draw_residuals(const Residuals& r, const Frame& f, Canvas& cv) {
  cv.fill_rect(f.x0, f.py(kBand), f.w, f.py(-kBand) - f.py(kBand), kBandColor);
  cv.polyline({{f.x0, f.py(0.0)}, {f.x0 + f.w, f.py(0.0)}}, Stroke{kZeroColor, 1.0, 0.0},
              "residual-zero");
  const double side = std::clamp(0.6 * f.w / (f.xhi - f.xlo), kMinMarkerSize, kMarkerSize);
  for (size_t i = 0; i < r.values.size(); ++i) {
    const double v = r.values[i];
    if (!std::isfinite(v)) continue;
    const double x = f.px(static_cast<double>(r.first) + static_cast<double>(i));
    const double y = f.py(std::clamp(v, f.ylo, f.yhi));
    cv.fill_rect(x - side / 2.0, y - side / 2.0, side, side, kResidualColor);
  }
}

// Half-range of the residual panel: enough for the largest residual, at least
// kResidualMinRange, at most kResidualMaxRange, in whole standard deviations.
double residual_range(const Residuals& r) {
  double m = 0.0;
  for (double v : r.values)
    if (std::isfinite(v)) m = std::max(m, std::fabs(v));
  return std::clamp(std::ceil(m), kResidualMinRange, kResidualMaxRange);
}

}  // namespace

double Frame::py(double v) const {
  double t;
  if (log) {
    if (!(v > 0.0)) return y0 + h + 2.0;
    t = (std::log10(v) - std::log10(ylo)) / (std::log10(yhi) - std::log10(ylo));
  } else {
    t = (v - ylo) / (yhi - ylo);
  }
  return y0 + h - t * h;
}

std::optional<Residuals> residuals(const PlotInput& in) {
  const Window& w = in.window;
  // The model at the window's channels: the background wherever it is known, and inside
  // the peak region the background (0 without one) plus the fitted peak sum.
  std::vector<double> model(w.counts.size(), std::numeric_limits<double>::quiet_NaN());
  auto channel = [&](size_t i) { return static_cast<int64_t>(w.first) + static_cast<int64_t>(i); };
  auto apply = [&](const std::vector<double>* bg, int32_t bg_first, const std::vector<double>* fit,
                   int32_t fit_first) {
    for (size_t i = 0; i < model.size(); ++i) {
      const double b =
          bg ? at(*bg, bg_first, channel(i)) : std::numeric_limits<double>::quiet_NaN();
      const double p =
          fit ? at(*fit, fit_first, channel(i)) : std::numeric_limits<double>::quiet_NaN();
      const bool in_fit = fit && channel(i) >= fit_first &&
                          channel(i) < fit_first + static_cast<int64_t>(fit->size());
      model[i] = in_fit ? p + (bg ? b : 0.0) : b;
    }
  };
  bool any = false;
  if (in.fit_curves && (!in.fit_curves->fit.empty() || !in.fit_curves->background.empty())) {
    const FitCurves& c = *in.fit_curves;
    apply(c.background.empty() ? nullptr : &c.background, c.window_first,
          c.fit.empty() ? nullptr : &c.fit, c.region_first);
    any = true;
  } else {
    // The overlay's records are the background and the total fit already.
    std::vector<double> bg, fit;
    int32_t bg_first = 0, fit_first = 0;
    for (size_t k = 0; k < in.curves.size(); ++k) {
      const Curve& c = in.curves[k];
      if (in.curve_names[k] == "background") {
        bg.assign(c.values.begin(), c.values.end());
        bg_first = c.first;
      } else if (in.curve_names[k] == "fit") {
        fit.assign(c.values.begin(), c.values.end());
        fit_first = c.first;
      }
    }
    if (!bg.empty() || !fit.empty()) {
      // The overlay's fit curve holds the background already: it replaces it where known.
      apply(bg.empty() ? nullptr : &bg, bg_first, nullptr, 0);
      for (size_t i = 0; i < model.size(); ++i) {
        const double f =
            fit.empty() ? std::numeric_limits<double>::quiet_NaN() : at(fit, fit_first, channel(i));
        if (std::isfinite(f)) model[i] = f;
      }
      any = true;
    }
  }
  if (!any) return std::nullopt;
  Residuals r;
  r.first = w.first;
  r.values.resize(w.counts.size());
  bool finite = false;
  for (size_t i = 0; i < w.counts.size(); ++i) {
    const double c = w.counts[i];
    const double sigma = std::sqrt(c == 0.0 ? 1.0 : std::fabs(c));
    r.values[i] = (c - model[i]) / sigma;
    finite = finite || std::isfinite(r.values[i]);
  }
  if (!finite) return std::nullopt;
  return r;
}

Layout plot_layout(const PlotInput& in) {
  const Window& w = in.window;
  const double first = w.first;
  const double last = first + static_cast<double>(w.counts.size()) - 1.0;
  const bool energy_axis = w.cal.present && monotonic(w.cal, first - 0.5, last + 0.5);
  Layout l;
  Frame& f = l.main;
  f.x0 = kLeft;
  f.y0 = energy_axis ? kTopEnergy : kTopPlain;
  f.w = kPlotWidth - kLeft - kRight;
  f.h = kPlotHeight - f.y0 - kBottom;
  f.xlo = first - 0.5;
  f.xhi = last + 0.5;
  f.log = in.log;
  counts_range(in, drawn_curves(in), in.log, f.ylo, f.yhi);
  if (const auto r = residuals(in)) {
    l.height = kPlotHeight + kResidualHeight;
    Frame p = f;
    p.y0 = f.y0 + f.h + kResidualGap;
    p.h = kResidualHeight - kResidualGap;
    p.log = false;
    p.yhi = residual_range(*r);
    p.ylo = -p.yhi;
    l.residual = p;
  }
  return l;
}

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
  const Layout l = plot_layout(in);
  const Frame& f = l.main;
  const bool energy_axis = w.cal.present && monotonic(w.cal, first - 0.5, last + 0.5);
  const std::vector<Drawn> curves = drawn_curves(in);
  // The channel axis goes under the lowest panel.
  const Frame& bottom = l.residual ? *l.residual : f;

  cv.fill_rect(0, 0, l.width, l.height, kWhite);
  cv.text(
      kPlotWidth / 2.0, 24.0,
      "spectrum " + w.name + ", channels " + tick_label(first, 0) + " to " + tick_label(last, 0),
      Anchor::Middle, kTitleSize, kBlack, false, "title");

  // Channel axis below the frame (and below the residual panel, ticks on both).
  const Stroke tick{kBlack, 1.0, 0.0};
  for (const Tick& t : linear_ticks(first - 0.5, last + 0.5, kXTicks, kWholeStep)) {
    const double x = f.px(t.value);
    cv.polyline({{x, f.y0 + f.h}, {x, f.y0 + f.h + kTickLength}}, tick, "tick");
    if (l.residual)
      cv.polyline({{x, bottom.y0 + bottom.h}, {x, bottom.y0 + bottom.h + kTickLength}}, tick,
                  "tick");
    cv.text(x, bottom.y0 + bottom.h + kTickLength + kFontSize + 2.0, t.label, Anchor::Middle,
            kFontSize, kBlack, false, "tick-x");
  }
  cv.text(f.x0 + f.w / 2.0, l.height - 14.0, "channel", Anchor::Middle, kFontSize, kBlack, false,
          "axis-label");

  // Counts axis on the left.
  const std::vector<Tick> yt =
      in.log ? log_ticks(f.ylo, f.yhi) : linear_ticks(f.ylo, f.yhi, kYTicks, kWholeStep);
  for (const Tick& t : yt) {
    const double y = f.py(t.value);
    cv.polyline({{f.x0 - kTickLength, y}, {f.x0, y}}, tick, "tick");
    cv.text(f.x0 - kTickLength - 3.0, y + kFontSize / 3.0, t.label, Anchor::End, kFontSize, kBlack,
            false, "tick-y");
  }
  cv.text(22.0, f.y0 + f.h / 2.0, in.log ? "counts (log scale)" : "counts", Anchor::Middle,
          kFontSize, kBlack, true, "axis-label");

  // Energy axis above the frame.
  if (energy_axis) {
    const double e0 = w.cal.energy(first - 0.5), e1 = w.cal.energy(last + 0.5);
    for (const Tick& t : linear_ticks(std::min(e0, e1), std::max(e0, e1), kXTicks)) {
      const double x = f.px(channel_of(w.cal, t.value, first - 0.5, last + 0.5));
      cv.polyline({{x, f.y0 - kTickLength}, {x, f.y0}}, tick, "tick");
      cv.text(x, f.y0 - kTickLength - 4.0, t.label, Anchor::Middle, kFontSize, kBlack, false,
              "tick-e");
    }
    cv.text(f.x0 + f.w / 2.0, f.y0 - kTickLength - kFontSize - 14.0, energy_title(w.cal),
            Anchor::Middle, kFontSize, kBlack, false, "axis-label");
  }

  cv.clip_begin(f.x0, f.y0, f.w, f.h);
  draw_histogram(in, f, cv);
  draw_curves(curves, f, cv);
  draw_peaks(in, f, cv);
  draw_tags(in, f, cv);
  // A whole spectrum with its peaks marked has no curves: a legend of the counts alone
  // would only hide the peaks under it.
  if (in.tags.empty() || !curves.empty()) draw_legend(curves, f, cv);
  cv.clip_end();
  cv.stroke_rect(f.x0, f.y0, f.w, f.h, Stroke{kBlack, 1.2, 0.0});

  if (l.residual) {
    const Frame& p = *l.residual;
    const auto r = residuals(in);
    // The ends of the range and the band's edges: -R, -2, 0, 2, R.
    for (double v : {p.ylo, -kBand, 0.0, kBand, p.yhi}) {
      const double y = p.py(v);
      cv.polyline({{p.x0 - kTickLength, y}, {p.x0, y}}, tick, "tick");
      cv.text(p.x0 - kTickLength - 3.0, y + kFontSize / 3.0, tick_label(v, 0), Anchor::End,
              kFontSize, kBlack, false, "tick-r");
    }
    cv.text(22.0, p.y0 + p.h / 2.0, "residual (\u03c3)", Anchor::Middle, kFontSize, kBlack, true,
            "axis-label");
    cv.clip_begin(p.x0, p.y0, p.w, p.h);
    draw_residuals(*r, p, cv);
    cv.clip_end();
    cv.stroke_rect(p.x0, p.y0, p.w, p.h, Stroke{kBlack, 1.2, 0.0});
  }
}

}  // namespace specplot
