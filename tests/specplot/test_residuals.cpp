// The picture of a real two-peak fit, decoded: specfit fits a doublet on a sloping
// continuum in a temporary store and writes its record, specplot draws it as PNG, and the
// decoded pixels are checked against residuals computed here from the exported counts and
// the record's curves: a marker of the residual colour at every channel the model covers,
// none elsewhere, and the ±2 band.
#include <cairo.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run.h"
#include "specplot/overlay.h"
#include "specplot/plot.h"
#include "specplot/record.h"
#include "specplot/window.h"  // the window the layout is computed for

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::program;

constexpr int32_t kLo = 940, kHi = 1070;  // the channels drawn

// The decoded picture; pixel(x, y) is 0xRRGGBB.
class Picture {
 public:
  explicit Picture(const fs::path& png) : s_(cairo_image_surface_create_from_png(png.c_str())) {}
  ~Picture() { cairo_surface_destroy(s_); }
  bool ok() const { return cairo_surface_status(s_) == CAIRO_STATUS_SUCCESS; }
  int width() const { return cairo_image_surface_get_width(s_); }
  int height() const { return cairo_image_surface_get_height(s_); }
  uint32_t pixel(double x, double y) const {
    cairo_surface_flush(s_);
    const int ix = static_cast<int>(std::floor(x)), iy = static_cast<int>(std::floor(y));
    const unsigned char* row =
        cairo_image_surface_get_data(s_) + iy * cairo_image_surface_get_stride(s_);
    return *reinterpret_cast<const uint32_t*>(row + ix * 4) & 0xFFFFFFu;
  }

 private:
  cairo_surface_t* s_;
};

uint32_t rgb(specplot::Color c) { return (uint32_t{c.r} << 16) | (uint32_t{c.g} << 8) | c.b; }

TEST(SpecplotResiduals, PictureOfATwoPeakFitShowsEveryResidualAndTheBand) {
  FILE_STORE_ONLY();
  testsupport::TempDir dir;
  testsupport::RunOptions env = testsupport::store_env(dir);
  auto ok = [&](const std::vector<std::string>& argv) {
    const auto r = testsupport::run(argv, env);
    EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
    return r.out;
  };
  ok({program("specstore"), "create"});
  ok({program("specstore"), "synth", "ge1", "--channels", "1200", "--peak", "1000.4:20000:4.5",
      "--peak", "1012:8000:4.5", "--background", "200:-0.03", "--seed", "7"});
  ok({program("specstore"), "calibrate", "ge1", "0.5", "0.75", "--units", "keV"});
  const std::string overlay = ok({program("specfit"),
                                  "-spectrum",
                                  "ge1",
                                  "-bgtype",
                                  "slopelin",
                                  "-weighting",
                                  "count",
                                  "-peaktype",
                                  "gauss",
                                  "-peaks",
                                  "2",
                                  "-limit",
                                  "985",
                                  "1025",
                                  "950",
                                  "975",
                                  "1035",
                                  "1060",
                                  "-json",
                                  "fit.json"});
  testsupport::write_file(dir / "fit.out", overlay);
  ok({program("specplot"), "-spectrum", "ge1", "-limit", std::to_string(kLo), std::to_string(kHi),
      "-overlay", "fit.out", "-json", "fit.json", "-o", "fit.png"});

  // The counts, one a line from channel 0, and the record's curves.
  const std::vector<std::string> lines =
      testsupport::lines(ok({program("specstore"), "export", "ge1", "--format", "text"}));
  ASSERT_EQ(lines.size(), 1200u);
  const json rec = json::parse(testsupport::read_file(dir / "fit.json"));
  const json& c = rec["curves"];
  ASSERT_EQ(c["window_first"], 950);
  ASSERT_EQ(c["region_first"], 985);
  ASSERT_EQ(c["background"].size(), 111u);
  ASSERT_EQ(c["fit"].size(), 41u);
  // Data minus model in units of the count's standard deviation (1 for an empty channel);
  // the model is the background over the window, plus the peak sum in the peak region.
  auto residual = [&](int32_t ch) -> std::optional<double> {
    if (ch < 950 || ch > 1060) return std::nullopt;
    double m = c["background"][ch - 950].get<double>();
    if (ch >= 985 && ch <= 1025) m += c["fit"][ch - 985].get<double>();
    const double n = std::stod(lines[static_cast<size_t>(ch)]);
    return (n - m) / std::sqrt(n == 0.0 ? 1.0 : n);
  };

  // Where specplot puts the panels, from its own layout of the same inputs: the window of
  // exported counts with the calibration set above, the overlay and the record.
  specplot::PlotInput in;
  in.window.name = "ge1";
  in.window.first = kLo;
  for (int32_t ch = kLo; ch <= kHi; ++ch)
    in.window.counts.push_back(std::stoi(lines[static_cast<size_t>(ch)]));
  in.window.cal.present = true;
  in.window.cal.c[0] = 0.5;
  in.window.cal.c[1] = 0.75;
  in.window.cal.units = "keV";
  specplot::OverlayResult ov = specplot::parse_overlay(overlay);
  ASSERT_TRUE(ov.ok);
  in.curves = ov.curves;
  specplot::RecordResult rr = specplot::parse_record(testsupport::read_file(dir / "fit.json"));
  ASSERT_TRUE(rr.ok) << rr.error;
  in.curve_names = specplot::curve_names(in.curves.size(), &rr.record);
  in.fit_curves = rr.record.curves;
  in.peaks = rr.record.peaks;
  const specplot::Layout layout = specplot::plot_layout(in);
  ASSERT_TRUE(layout.residual);
  const specplot::Frame& p = *layout.residual;

  Picture pic(dir / "fit.png");
  ASSERT_TRUE(pic.ok());
  EXPECT_EQ(pic.width(), specplot::kPlotWidth);
  EXPECT_EQ(pic.height(), specplot::kPlotHeight + specplot::kResidualHeight);
  // The panel holds the largest residual and at least ±3.
  double largest = 0.0;
  for (int32_t ch = kLo; ch <= kHi; ++ch)
    if (auto r = residual(ch)) largest = std::max(largest, std::fabs(*r));
  EXPECT_EQ(p.yhi, std::max(3.0, std::ceil(largest)));
  EXPECT_EQ(p.ylo, -p.yhi);

  const uint32_t marker = rgb(specplot::kResidualColor), band = rgb(specplot::kBandColor),
                 white = 0xFFFFFFu;
  int markers = 0;
  for (int32_t ch = kLo; ch <= kHi; ++ch) {
    SCOPED_TRACE("channel " + std::to_string(ch));
    const double x = p.px(ch);
    const std::optional<double> r = residual(ch);
    if (r) {
      ASSERT_LT(std::fabs(*r), p.yhi - 0.3);
      EXPECT_EQ(pic.pixel(x, p.py(*r)), marker);
      ++markers;
    } else {
      for (double y = p.y0 + 2.0; y < p.y0 + p.h - 2.0; y += 1.0)
        EXPECT_NE(pic.pixel(x, y), marker) << y;
    }
    // Inside the band just within ±2, white just beyond it, where no marker is near.
    for (const auto& [level, colour] :
         {std::pair{1.8, band}, {-1.8, band}, {1.0, band}, {2.2, white}, {-2.2, white}}) {
      if (r && std::fabs(*r - level) < 0.6) continue;
      EXPECT_EQ(pic.pixel(x, p.py(level)), colour) << level;
    }
  }
  EXPECT_EQ(markers, 111);
}

}  // namespace
