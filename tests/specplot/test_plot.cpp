// The picture drawn on the SVG canvas from a small window: its elements, its axes, the
// clipping of everything drawn from data, and the escaping of every text.
#include "specplot/plot.h"

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace specplot;

TEST(SpecplotSvg, EscapesEveryText) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a<b&c\"d'e>f", "a&lt;b&amp;c&quot;d&apos;e&gt;f"},
      {"tab\there\x01", "tab?here?"},
      {"\xc2\xb1 keV", "\xc2\xb1 keV"},  // valid UTF-8 kept
      {"\xff\xc0\xaf", "???"},           // not UTF-8, and an overlong form
      {"\xed\xa0\x80", "???"},           // a surrogate
      {"\xe2\x82", "??"},                // cut sequence
  };
  for (const Case& c : cases) EXPECT_EQ(xml_escape(c.in), c.out) << c.in;
}

// Two curves are always background then fit, and three are numbered from 1. A single curve takes
// its name from the record: background alone or peak fit alone names it, while both, or no record
// at all, leave the neutral "curve".
TEST(SpecplotPicture, CurveNamesFollowTheRecord) {
  FitRecord bg_only, fit_only, both;
  bg_only.background = true;
  fit_only.peak_fit = true;
  both.background = both.peak_fit = true;
  EXPECT_EQ(curve_names(2, nullptr), (std::vector<std::string>{"background", "fit"}));
  EXPECT_EQ(curve_names(1, nullptr), (std::vector<std::string>{"curve"}));
  EXPECT_EQ(curve_names(1, &bg_only), (std::vector<std::string>{"background"}));
  EXPECT_EQ(curve_names(1, &fit_only), (std::vector<std::string>{"fit"}));
  EXPECT_EQ(curve_names(1, &both), (std::vector<std::string>{"curve"}));
  EXPECT_EQ(curve_names(3, nullptr), (std::vector<std::string>{"curve 1", "curve 2", "curve 3"}));
}

// Eight channels, 100 to 107, with energy 5 + 2 × channel in keV when calibrated, so the window
// edges 99.5 and 107.5 map to 204 and 220 keV.
PlotInput sample(bool calibrated, bool log) {
  PlotInput in;
  // XML specials in the name exercise escaping of the title.
  in.window.name = "a<&>b";
  in.window.first = 100;
  in.window.counts = {10, 12, 50, 200, 60, 11, 0, 9};  // channels 100..107
  if (calibrated) {
    in.window.cal.present = true;
    in.window.cal.c[0] = 5.0;
    in.window.cal.c[1] = 2.0;
    in.window.cal.units = "keV";
  }
  // Each curve is its first channel, its values and its line. The background starts at 99 with ten
  // values, so it runs one channel past the window on both sides; the fit covers 101 to 105.
  in.curves = {{99, {10, 10, 10, 10, 10, 10, 10, 10, 10, 10}, 1}, {101, {12, 48, 190, 58, 11}, 2}};
  in.curve_names = {"background", "fit"};
  PeakMark p;
  p.number = 1;
  p.channel = 103.1;
  p.energy = 211.2;
  p.area = 300.0;
  p.area_error = 20.5;
  in.peaks = {p};
  in.log = log;
  return in;
}

std::string svg_of(const PlotInput& in) {
  SvgCanvas c(kPlotWidth, kPlotHeight);
  draw_plot(in, c);
  return c.finish();
}

// Texts of the <text> elements of a class.
std::vector<std::string> texts(const std::string& svg, const std::string& cls) {
  std::vector<std::string> out;
  // The capture stops at the first '<', which is enough because every drawn text is escaped and so
  // holds none.
  const std::regex re("<text class=\"" + cls + "\"[^>]*>([^<]*)</text>");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), re); it != std::sregex_iterator();
       ++it)
    out.push_back((*it)[1]);
  return out;
}

TEST(SpecplotPicture, DrawsDataCurvesPeaksAndAxesInsideTheClip) {
  const std::string svg = svg_of(sample(true, false));
  // The clipped group runs to the first "</g>" after its start; every element drawn from data must
  // fall between the two.
  const size_t clip = svg.find("<g clip-path=\"url(#clip1)\">");
  const size_t end = svg.find("</g>", clip);
  ASSERT_NE(clip, std::string::npos);
  // The clip rectangle is the plot frame, 840 pixels from x 90 to 930, which the histogram spans
  // at 105 pixels per channel.
  EXPECT_NE(
      svg.find(
          "<clipPath id=\"clip1\"><rect x=\"90.00\" y=\"100.00\" width=\"840.00\" height=\"436.00\"/></clipPath>"),
      std::string::npos);
  for (const char* element : {"<path class=\"data\"", "<path class=\"curve background\"",
                              "<path class=\"curve fit\"", "<path class=\"peak\""}) {
    const size_t at = svg.find(element);
    EXPECT_TRUE(at > clip && at < end) << element;
  }
  // The histogram spans the frame exactly: channel 99.5 at its left edge, 107.5 at its right.
  const std::regex data("<path class=\"data\" d=\"M([0-9.]+) [0-9.]+ .* L([0-9.]+) [0-9.]+\"");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(svg, m, data));
  EXPECT_EQ(m[1], "90.00");
  EXPECT_EQ(m[2], "930.00");

  EXPECT_EQ(texts(svg, "title"),
            (std::vector<std::string>{"spectrum a&lt;&amp;&gt;b, channels 100 to 107"}));
  // The energy label takes its units in parentheses from the calibration, and the counts label
  // carries no scale note on a linear axis.
  EXPECT_EQ(texts(svg, "axis-label"),
            (std::vector<std::string>{"channel", "counts", "energy (keV)", "residual (\xcf\x83)"}));
  // The residual panel's range holds the largest residual, the empty channel 106's -10.
  EXPECT_EQ(texts(svg, "tick-r"), (std::vector<std::string>{"-10", "-2", "0", "2", "10"}));
  EXPECT_EQ(texts(svg, "tick-x"),
            (std::vector<std::string>{"100", "101", "102", "103", "104", "105", "106", "107"}));
  EXPECT_EQ(texts(svg, "tick-y"), (std::vector<std::string>{"0", "50", "100", "150", "200"}));
  // Energies 204 to 220 keV over the window edges.
  EXPECT_EQ(texts(svg, "tick-e"), (std::vector<std::string>{"204", "206", "208", "210", "212",
                                                            "214", "216", "218", "220"}));
  // The peak label gives channel and energy to two decimals with the units, and the area with its
  // error to one decimal.
  EXPECT_EQ(texts(svg, "peak-label"),
            (std::vector<std::string>{"peak 1: 103.10 (211.20 keV)", "area 300.0 \xc2\xb1 20.5"}));
  // The legend lists the data first, then the curve names in order.
  EXPECT_EQ(texts(svg, "legend"), (std::vector<std::string>{"counts", "background", "fit"}));
}

// Without calibration there is no energy axis, not even a label. The log axis ticks step 1, 2, 5
// per decade from 0.5 to 500, past the largest count of 200.
TEST(SpecplotPicture, LogAxisAndUncalibratedWindow) {
  const std::string svg = svg_of(sample(false, true));
  EXPECT_EQ(texts(svg, "axis-label"),
            (std::vector<std::string>{"channel", "counts (log scale)", "residual (\xcf\x83)"}));
  EXPECT_EQ(texts(svg, "tick-y"), (std::vector<std::string>{"0.5", "1", "2", "5", "10", "20", "50",
                                                            "100", "200", "500"}));
  EXPECT_TRUE(texts(svg, "tick-e").empty());
  EXPECT_EQ(svg.find("energy"), std::string::npos);
}

// Each value is (data − model)/√data, with 1 in place of √0. With only overlay curves, the fit
// record alone is the model where it exists and is not added to the background. So channel 102
// gives (50 − 48)/√50, and channel 106, empty against a background of 10, gives −10.
TEST(SpecplotPicture, ResidualsAreDataMinusFitInUnitsOfTheCountsStandardDeviation) {
  PlotInput in = sample(false, false);
  // From the overlay: the fit record inside 101..105, the background elsewhere.
  auto r = residuals(in);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 100);
  const std::vector<double> want = {
      0.0,   0.0,       2.0 / std::sqrt(50.0), 10.0 / std::sqrt(200.0), 2.0 / std::sqrt(60.0), 0.0,
      -10.0, -1.0 / 3.0};
  EXPECT_EQ(r->values, want);
  // From a record's curves: background plus peak sum in the region, unrounded.
  FitCurves c;
  c.window_first = 100;
  c.background = std::vector<double>(8, 9.5);
  c.region_first = 102;
  c.fit = {40.5, 190.5};
  c.peaks = {{40.5, 190.5}};
  // Record curves replace the overlay as the model. Channel 103 is 9.5 + 190.5 = 200 against data
  // 200, giving 0. Channel 100, outside the region, gives (10 − 9.5)/√10, where the overlay alone
  // gave 0.
  in.fit_curves = c;
  r = residuals(in);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->values[3], (200.0 - 200.0) / std::sqrt(200.0));
  EXPECT_EQ(r->values[2], 0.0);
  EXPECT_EQ(r->values[0], 0.5 / std::sqrt(10.0));
  EXPECT_EQ(r->values[6], -9.5);
  // No model, no panel: the picture keeps its plain size.
  in.fit_curves.reset();
  in.curves.clear();
  in.curve_names.clear();
  EXPECT_FALSE(residuals(in));
  EXPECT_FALSE(plot_layout(in).residual);
  EXPECT_EQ(plot_layout(in).height, kPlotHeight);
  EXPECT_EQ(plot_layout(sample(false, false)).height, kPlotHeight + kResidualHeight);
}

// A record with two peaks draws one path per peak, numbered from 1, yet the legend names them once
// as "each peak".
TEST(SpecplotPicture, RecordCurvesDrawTheBackgroundTheFitAndEachPeak) {
  PlotInput in = sample(true, false);
  FitCurves c;
  c.window_first = 100;
  c.background = std::vector<double>(8, 10.0);
  c.region_first = 102;
  c.fit = {40.0, 190.0, 50.0};
  c.peaks = {{30.0, 150.0, 10.0}, {10.0, 40.0, 40.0}};
  in.fit_curves = c;
  const std::string svg = svg_of(in);
  for (const char* element : {"<path class=\"curve background\"", "<path class=\"curve fit\"",
                              "<path class=\"curve peak 1\"", "<path class=\"curve peak 2\""})
    EXPECT_NE(svg.find(element), std::string::npos) << element;
  EXPECT_EQ(texts(svg, "legend"),
            (std::vector<std::string>{"counts", "background", "fit", "each peak"}));
}

// A zero slope gives the same energy at every channel, which cannot label an axis, so no energy
// ticks are drawn.
TEST(SpecplotPicture, NonMonotonicCalibrationDrawsNoEnergyAxis) {
  PlotInput in = sample(true, false);
  in.window.cal.c[1] = 0.0;  // constant energy
  EXPECT_TRUE(texts(svg_of(in), "tick-e").empty());
}

}  // namespace
