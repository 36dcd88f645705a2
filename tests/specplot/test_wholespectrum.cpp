// A whole spectrum, or an energy range of it, with the peaks of a search or an analysis
// marked and labelled: the built specplot on a temporary store, its pictures decoded (the
// SVG's elements, the PNG's pixels). A hand-written analysis record pins every mark and
// label; a real specsearch record shows the two programs fit together.
#include <cairo.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run.h"

namespace {

namespace fs = std::filesystem;
using testsupport::program;
using testsupport::run;

// Two peaks of spectrum w (and one of another spectrum, which must not be drawn): one the
// analysis leaves unexplained, one it names.
const char kAnalysis[] = R"({"format": "specanalyze-record", "format_version": 1,
  "spectra": [
    {"name": "other", "peaks": [
      {"channel": {"value": 700, "uncertainty": 0.1, "unit": "channel"}, "energy": null,
       "identified": false, "assignments": []}]},
    {"name": "w", "peaks": [
      {"channel": {"value": 400.25, "uncertainty": 0.01, "unit": "channel"},
       "energy": {"value": 200.25, "uncertainty": 0.01, "unit": "keV"},
       "identified": false, "assignments": []},
      {"channel": {"value": 1000, "uncertainty": 0.01, "unit": "channel"},
       "energy": {"value": 500, "uncertainty": 0.01, "unit": "keV"},
       "identified": true,
       "assignments": [{"kind": "nuclide", "nuclide": "Xx-1", "text": "Xx-1 500.0 keV"},
                       {"kind": "sum", "nuclide": "Yy-2", "text": "sum"}]}]}]})";

class WholeSpectrum : public testing::Test {
 protected:
  void SetUp() override {
    env_ = testsupport::store_env(dir_);
    ok({program("specstore"), "create"});
    // 2048 channels, E = 0.5 keV per channel: peaks at 200.125 and 500 keV.
    ok({program("specstore"), "synth", "w", "--channels", "2048", "--peak", "400.25:30000:4",
        "--peak", "1000:20000:5", "--background", "20", "--noiseless"});
    ok({program("specstore"), "calibrate", "w", "0", "0.5", "--units", "keV"});
    ok({program("specstore"), "synth", "flat", "--channels", "64", "--noiseless"});
    testsupport::write_file(dir_ / "analysis.json", kAnalysis);
  }
  void ok(const std::vector<std::string>& argv) {
    const auto r = run(argv, env_);
    ASSERT_EQ(r.status, 0) << argv[1] << ": " << r.err;
  }
  testsupport::RunResult plot(std::vector<std::string> args) {
    args.insert(args.begin(), program("specplot"));
    return run(args, env_);
  }
  testsupport::TempDir dir_;
  testsupport::RunOptions env_;
};

std::vector<std::string> texts(const std::string& svg, const std::string& cls) {
  std::vector<std::string> out;
  const std::regex re("<text class=\"" + cls + "\" x=\"([^\"]*)\"[^>]*>([^<]*)</text>");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), re); it != std::sregex_iterator();
       ++it)
    out.push_back((*it)[1].str() + " " + (*it)[2].str());
  return out;
}

// The x of each peak mark (a vertical stroke: both ends at the same x).
std::vector<std::string> marks(const std::string& svg) {
  std::vector<std::string> out;
  const std::regex re("<path class=\"peak-mark\" d=\"M([0-9.]+) [0-9.]+ L([0-9.]+) [0-9.]+\"");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), re); it != std::sregex_iterator();
       ++it) {
    EXPECT_EQ((*it)[1], (*it)[2]);
    out.push_back((*it)[1]);
  }
  return out;
}

// Pixels of exactly the colour `rgb` in columns x0..x1 of a PNG.
int pixels(const fs::path& png, int x0, int x1, uint32_t rgb) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  EXPECT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
  cairo_surface_flush(s);
  const unsigned char* px = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  int n = 0;
  for (int y = 0; y < cairo_image_surface_get_height(s); ++y)
    for (int x = x0; x <= x1; ++x)
      if ((*reinterpret_cast<const uint32_t*>(px + y * stride + x * 4) & 0xFFFFFFu) == rgb) ++n;
  cairo_surface_destroy(s);
  return n;
}

// The frame spans x = 90 to 930 for channels -0.5 to 2047.5: channel c is at
// 90 + (c + 0.5) / 2048 * 840, so 400.25 at 254.37 and 1000 at 500.36; a label's
// baseline stands 4.5 to the right of its mark.
TEST_F(WholeSpectrum, PeaksOfAnAnalysisAreMarkedAndLabelledOnALogScale) {
  auto r = plot({"-spectrum", "w", "-peaks", "analysis.json", "-log", "-o", "w.svg"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string svg = testsupport::read_file(dir_ / "w.svg");
  EXPECT_EQ(marks(svg), (std::vector<std::string>{"254.37", "500.36"}));
  EXPECT_EQ(texts(svg, "peak-tag"), (std::vector<std::string>{"258.87 200.25 keV"}));
  EXPECT_EQ(texts(svg, "peak-tag identified"),
            (std::vector<std::string>{"504.86 Xx-1 500.0 keV, sum"}));
  EXPECT_NE(svg.find(">counts (log scale)</text>"), std::string::npos);
  EXPECT_NE(svg.find(">energy (keV)</text>"), std::string::npos);
  EXPECT_NE(svg.find(">spectrum w, channels 0 to 2047</text>"), std::string::npos);
  EXPECT_EQ(svg.find("class=\"legend\""), std::string::npos);  // it would hide peaks

  // The PNG: the marks in their colours, where the SVG puts them.
  r = plot({"-spectrum", "w", "-peaks", "analysis.json", "-log", "-o", "w.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GE(pixels(dir_ / "w.png", 254, 254, 0x285AAAu), 10);  // unexplained: blue
  EXPECT_GE(pixels(dir_ / "w.png", 500, 500, 0xB41E1Eu), 10);  // named: red
  EXPECT_EQ(pixels(dir_ / "w.png", 600, 930, 0xB41E1Eu), 0);
}

// -energy 100 300 is channels 200 to 600 (E = 0.5 ch): the second peak is outside it.
TEST_F(WholeSpectrum, AnEnergyRangeIsTheChannelsOfThoseEnergies) {
  const auto r = plot({"-spectrum", "w", "-energy", "100", "300", "-peaks", "analysis.json",
                       "-o", "range.svg"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string svg = testsupport::read_file(dir_ / "range.svg");
  EXPECT_NE(svg.find(">spectrum w, channels 200 to 600</text>"), std::string::npos);
  // 90 + (400.25 - 199.5) / 401 * 840 = 510.52...
  EXPECT_EQ(marks(svg), (std::vector<std::string>{"510.52"}));
  EXPECT_EQ(texts(svg, "peak-tag identified"), std::vector<std::string>{});
}

// specsearch's own record of the same spectrum: both peaks found, labelled by energy.
TEST_F(WholeSpectrum, PeaksOfASearchRecordAreLabelledWithTheirEnergies) {
  const auto s = run({program("specsearch"), "w", "--json", "search.json"}, env_);
  ASSERT_LE(s.status, 1) << s.err;
  const auto r = plot({"-spectrum", "w", "-peaks", "search.json", "-o", "s.svg"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string svg = testsupport::read_file(dir_ / "s.svg");
  const auto labels = texts(svg, "peak-tag");
  ASSERT_EQ(labels.size(), 2u) << svg;
  const double want[] = {200.125, 500.0};
  for (size_t i = 0; i < 2; ++i) {
    const std::string label = labels[i].substr(labels[i].find(' ') + 1);
    ASSERT_TRUE(label.ends_with(" keV")) << label;
    EXPECT_NEAR(std::stod(label), want[i], 0.01) << label;
  }
}

TEST_F(WholeSpectrum, WrongRangesAndRecordsAreSaidInOneLine) {
  testsupport::write_file(dir_ / "fit.json", R"({"format": "specfit-record"})");
  testsupport::write_file(dir_ / "other.json",
                          R"({"format": "specsearch-record", "format_version": 1,
                              "spectrum": {"name": "ge"}, "peaks": []})");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string usage =
      "usage: specplot -spectrum NAME [-limit LO HI | -energy E1 E2] [-overlay FILE|-] "
      "[-json FILE] [-peaks FILE] [-log] -o OUT.svg|OUT.png\n";
  const Case cases[] = {
      {{"-spectrum", "w", "-limit", "1", "2", "-energy", "1", "2", "-o", "x.svg"}, 2,
       "specplot: -limit and -energy both give the range: give one\n" + usage},
      {{"-spectrum", "w", "-energy", "1", "x", "-o", "x.svg"}, 2,
       "specplot: -energy: \"x\" is not an energy\n" + usage},
      {{"-spectrum", "flat", "-energy", "1", "2", "-o", "x.svg"}, 1,
       "specplot: -energy 1 2: spectrum flat has no energy calibration; give -limit LO HI\n"},
      {{"-spectrum", "w", "-energy", "300", "100", "-o", "x.svg"}, 1,
       "specplot: -energy 300 100: the low energy is not below the high one\n"},
      {{"-spectrum", "w", "-energy", "2000", "3000", "-o", "x.svg"}, 1,
       "specplot: -energy 2000 3000 holds no channel of spectrum w (-0.25 to 1023.75 keV)\n"},
      {{"-spectrum", "w", "-peaks", "fit.json", "-o", "x.svg"}, 1,
       "specplot: peaks fit.json: not a specsearch or specanalyze record (/format)\n"},
      {{"-spectrum", "w", "-peaks", "other.json", "-o", "x.svg"}, 1,
       "specplot: peaks other.json: the record is of spectrum \"ge\", not \"w\"\n"},
      {{"-spectrum", "flat", "-peaks", "analysis.json", "-o", "x.svg"}, 1,
       "specplot: peaks analysis.json: the record holds no spectrum \"flat\"\n"},
  };
  for (const Case& c : cases) {
    const auto r = plot(c.args);
    const std::string what = testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.err, c.err) << what;
    EXPECT_FALSE(fs::exists(dir_ / "x.svg")) << what;
  }
}

}  // namespace
