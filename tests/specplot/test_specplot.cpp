// specplot run end to end against a real temporary store: a real detector spectrum with a
// fit overlay and record drawn as SVG and PNG, the pipe from specfit, damaged overlay
// streams and the other failures, each one line on standard error.
#include <cairo.h>

#include <charconv>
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

// The curves of a fit of the Cs-137 line of Cs137BIG.spe (straight background fitted to
// 1000-1015 and 1056-1070, one Gaussian in 1025-1046), in the exact form the fit writes,
// followed by its summary block.
const char kOverlay[] =
    " {{ 1000 71} { 52 52 52 52 52 52 52 52 52 52 52 52 52 52 52 52 52 53 53 53 53 53\n"
    " 53 53 53 53 51 49 46 44 42 40 38 35 33 31 29 27 24 22 20 18 16 13 11 9 7 7 7 7\n"
    " 7 8 8 8 8 8 8 8 9 9 9 9 9 9 9 10 10 10 10 10 10}} \n"
    " {{ 1025 22} { 53 51 49 46 44 43 62 429 3338 13409 26010 24224 10832 2338 260 32\n"
    " 18 16 13 11 9 7}} \n"
    "{Background/Peak fit for spectrum cs, limits [1025,1046] [1000,1015] [1056,1070]\n"
    "centroid chan     centroid           peak area             FWHM chan \n"
    "1035.40 (0.02)    666.584 (0.000)    80580.93 (1194.04)    2.75      \n"
    "}\n";

// The record that belongs with kOverlay: spectrum "cs", empty units, and one peak whose scaled
// errors are the ones the picture labels.
const char kRecord[] = R"({
  "format": "specfit-record", "format_version": 1,
  "program": {"name": "specfit", "version": "0.1.0"}, "engine": "classic",
  "spectrum": {"name": "cs", "id": [0, 1]}, "options": {}, "markers": [1025, 1046, 1000, 1015, 1056, 1070],
  "window": {"low": 1000, "high": 1070}, "peak_region": {"low": 1025, "high": 1046},
  "calibration": {"units": "", "coefficients": [10.087029, 0.63404906, 0, 0], "errors": [0, 0, 0, 0],
                  "correlations": {"r01": 0, "r02": 0, "r03": 0, "r12": 0, "r13": 0, "r23": 0}, "has_errors": false},
  "background": {"type": {"code": 3, "name": "slopelin"}, "coefficients": [], "errors": [], "correlations": [],
                 "chi2_lower": 0.8, "chi2_upper": 1.1, "y1": 53, "y2": 7},
  "peak_fit": {"type": {"code": 2, "name": "gauss"}, "chi2": 2.1, "error_code": 0, "iterations": 6,
               "warning": null, "errors_printed": "scaled"},
  "peaks": [{"number": 1,
             "centroid_channel": {"value": 1035.4, "error_unscaled": 0.014, "error_scaled": 0.02},
             "centroid_energy": {"value": 666.584, "error_unscaled": 0, "error_scaled": 0},
             "area": {"value": 80580.93, "error_unscaled": 824.0, "error_scaled": 1194.04},
             "fwhm": {"value": 2.75, "error_unscaled": 0.01, "error_scaled": 0.015},
             "skew": {"value": 0, "error_unscaled": 0, "error_scaled": 0}}],
  "completion": {"code": 0, "failure": null}, "warnings": []
})";

// Each test gets its own temporary directory and a freshly created store. env_ points the programs
// at that store and is copied for each run.
class SpecplotRun : public testing::Test {
 protected:
  void SetUp() override {
    env_ = testsupport::store_env(dir_);
    ASSERT_EQ(run({program("specstore"), "create"}, env_).status, 0);
  }

  // Imports the real Cs-137 spectrum as "cs"; false when the file is missing.
  bool import_real() {
    // The detector file comes from the shared data directory; without it the calling test fails
    // rather than skipping.
    const fs::path spe = testsupport::shared_data() / "iaea2002-cs137-hpge" / "Cs137BIG.spe";
    if (!fs::exists(spe)) return false;
    const auto r = run({program("specstore"), "import", spe.string(), "--name", "cs"}, env_);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0;
  }

  // 512 channels, 0 to 511, with one peak at channel 250 on a flat background of 20; the fixed
  // seed makes every run produce the same counts.
  void synth() {
    const auto r = run({program("specstore"), "synth", "ge1", "--channels", "512", "--peak",
                        "250:5000:4", "--background", "20", "--seed", "7"},
                       env_);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // The options are copied so that the standard input text applies to this call only; a null
  // stdin_text leaves the input as env_ has it.
  testsupport::RunResult plot(std::vector<std::string> args, const char* stdin_text = nullptr) {
    args.insert(args.begin(), program("specplot"));
    testsupport::RunOptions o = env_;
    if (stdin_text) o.stdin_text = stdin_text;
    return run(args, o);
  }

  testsupport::TempDir dir_;
  testsupport::RunOptions env_;
};

// Same helper as in the picture tests: the text of every <text> element of one class, in document
// order.
std::vector<std::string> texts(const std::string& svg, const std::string& cls) {
  std::vector<std::string> out;
  const std::regex re("<text class=\"" + cls + "\"[^>]*>([^<]*)</text>");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), re); it != std::sregex_iterator();
       ++it)
    out.push_back((*it)[1]);
  return out;
}

// Every label parses as a number within [lo, hi]; there are at least `least` of them.
void expect_within(const std::vector<std::string>& labels, double lo, double hi, size_t least) {
  EXPECT_GE(labels.size(), least);
  for (const std::string& s : labels) {
    double v = 0;
    // from_chars must consume the whole label, so a label with trailing text, or an empty one,
    // fails the check instead of yielding a prefix.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    EXPECT_TRUE(ec == std::errc() && end == s.data() + s.size()) << s;
    EXPECT_TRUE(v >= lo && v <= hi) << s << " outside " << lo << " to " << hi;
  }
}

TEST_F(SpecplotRun, RealSpectrumWithFitOverlayAndRecordAsSvgAndPng) {
  if (!import_real()) FAIL() << "the project's detector file is missing";
  testsupport::write_file(dir_ / "fit.txt", kOverlay);
  testsupport::write_file(dir_ / "fit.json", kRecord);

  // SVG drawn with both the overlay and the record; a successful run prints nothing on either
  // stream.
  auto r = plot({"-spectrum", "cs", "-limit", "990", "1080", "-overlay", "fit.txt", "-json",
                 "fit.json", "-o", "fit.svg"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  const std::string svg = testsupport::read_file(dir_ / "fit.svg");
  for (const char* element :
       {"<path class=\"data\" d=\"M", "<path class=\"curve background\" d=\"M",
        "<path class=\"curve fit\" d=\"M", "<path class=\"peak\" d=\"M", "</svg>\n"})
    EXPECT_NE(svg.find(element), std::string::npos) << element;
  EXPECT_EQ(texts(svg, "title"), (std::vector<std::string>{"spectrum cs, channels 990 to 1080"}));
  // With no units in the record, the energy axis is labelled plainly.
  EXPECT_EQ(texts(svg, "axis-label"),
            (std::vector<std::string>{"channel", "counts", "energy", "residual (\xcf\x83)"}));
  // The bounds are the limits widened by half a channel, the histogram's outer edges.
  expect_within(texts(svg, "tick-x"), 989.5, 1080.5, 5);
  expect_within(texts(svg, "tick-y"), 0.0, 30000.0, 4);
  // E = 10.087029 + 0.63404906 x at the window edges.
  expect_within(texts(svg, "tick-e"), 637.8, 695.2, 5);
  // The area error shown is the scaled one, 1194.04 rounded to 1194.0, not the unscaled 824.0, and
  // the energy 666.584 appears as 666.58 without units.
  EXPECT_EQ(texts(svg, "peak-label"),
            (std::vector<std::string>{"peak 1: 1035.40 (666.58)", "area 80580.9 \xc2\xb1 1194.0"}));

  // The second run draws a PNG on a log axis from the overlay alone, with no record, and the
  // picture still has its residual panel.
  r = plot(
      {"-spectrum", "cs", "-limit", "990", "1080", "-overlay", "fit.txt", "-log", "-o", "fit.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string png = testsupport::read_file(dir_ / "fit.png");
  ASSERT_GT(png.size(), 8u);
  // The first eight bytes must be the PNG signature.
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  cairo_surface_t* s = cairo_image_surface_create_from_png((dir_ / "fit.png").c_str());
  ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(s), 960);
  EXPECT_EQ(cairo_image_surface_get_height(s), 760);  // with the residual panel
  // The fit curve's own colour is there: the curves were drawn, not just the frame.
  cairo_surface_flush(s);
  const unsigned char* px = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  int fit_pixels = 0;
  for (int y = 0; y < 760; ++y)
    for (int x = 0; x < 960; ++x) {
      // Each pixel is a native-order 32-bit word; the mask keeps the red, green and blue bytes and
      // drops the top one.
      const uint32_t v = *reinterpret_cast<const uint32_t*>(px + y * stride + x * 4);
      if ((v & 0xFFFFFFu) == 0xD62728u) ++fit_pixels;
    }
  EXPECT_GT(fit_pixels, 20);
  cairo_surface_destroy(s);
}

// specfit's standard output becomes specplot's standard input, read through "-overlay -".
// specfit's -limit lists the peak region first, then the two background ranges.
TEST_F(SpecplotRun, DrawsWhatSpecfitWritesThroughAPipe) {
  if (!fs::exists(program("specfit"))) FAIL() << "specfit not built: " << program("specfit");
  synth();
  const auto fit = run({program("specfit"), "-spectrum", "ge1", "-bgtype", "slopelin", "-peaktype",
                        "gauss", "-limit", "235", "265", "200", "225", "275", "300"},
                       env_);
  ASSERT_EQ(fit.status, 0) << fit.err;
  const auto r =
      plot({"-spectrum", "ge1", "-limit", "190", "310", "-overlay", "-", "-o", "fit.svg"},
           fit.out.c_str());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string svg = testsupport::read_file(dir_ / "fit.svg");
  EXPECT_NE(svg.find("<path class=\"curve background\""), std::string::npos);
  EXPECT_NE(svg.find("<path class=\"curve fit\""), std::string::npos);
}

// SPECSTORE_CC names a file holding a completion code; plotting succeeds and leaves its content
// "2\n" as it was.
TEST_F(SpecplotRun, LeavesTheCompletionCodeOfTheFitAlone) {
  synth();
  testsupport::write_file(dir_ / "cc", "2\n");
  env_.env["SPECSTORE_CC"] = (dir_ / "cc").string();
  const auto r = plot({"-spectrum", "ge1", "-o", "out.svg"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testsupport::read_file(dir_ / "cc"), "2\n");
}

// A damaged stream ends with status 1, the parser's message after the prefix "specplot: overlay
// standard input: ", and no picture written. In the first case the trailing space and newline are
// skipped, so the lone "}" at column 17 is followed by the end of the input.
TEST_F(SpecplotRun, RejectsADamagedOverlayStreamWithItsMessage) {
  synth();
  struct Case {
    const char* what;
    const char* stream;
    const char* message;
  };
  const Case cases[] = {
      {"missing }}", " {{ 240 2} { 5 6} \n",
       "line 1, column 17: the record begun at line 1, column 2 is not closed by \"}}\" (found \"}\" followed by the end of the input)"},
      {"not a number", " {{ 240 2} { 5 6e}} \n",
       "line 1, column 16: expected a curve value, found \"6e\" (not an integer)"},
      {"count and values disagree", " {{ 240 3} { 5 6}} \n",
       "line 1, column 17: the record begun at line 1, column 2 declares 3 values but holds 2"},
      {"truncated", " {{ 240 3} { 5 6",
       "line 1, column 17: the input ends inside the record begun at line 1, column 2 (truncated; no closing \"}}\")"},
  };
  for (const Case& c : cases) {
    const auto r = plot({"-spectrum", "ge1", "-overlay", "-", "-o", "out.svg"}, c.stream);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, std::string("specplot: overlay standard input: ") + c.message + "\n")
        << c.what;
    EXPECT_FALSE(fs::exists(dir_ / "out.svg")) << c.what;
  }
}

TEST_F(SpecplotRun, EveryOtherFailureIsOneLineAndNoPicture) {
  synth();
  // other.json is kRecord with its only quoted "cs", the spectrum name, changed to "ge2", which
  // sets up the spectrum mismatch case.
  testsupport::write_file(dir_ / "other.json", std::regex_replace(std::string(kRecord),
                                                                  std::regex("\"cs\""), "\"ge2\""));
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;  // whole standard error, or its start when it ends in "*"
  };
  const std::string usage =
      "usage: specplot -spectrum NAME [-limit LO HI] [-overlay FILE|-] [-json FILE] [-log] -o OUT.svg|OUT.png\n";
  // Status 2 marks a command-line error, and its message is followed by the usage line; status 1
  // marks a failure while running. ge1 has 512 channels, so -limit 10 600 is out of range. The
  // message for an unknown spectrum ends in "*" because only its start is fixed.
  const Case cases[] = {
      {{"-o", "out.svg"}, 2, "specplot: -spectrum NAME is required\n"},
      {{"-spectrum", "ge1"}, 2, "specplot: -o OUT.svg or -o OUT.png is required\n"},
      {{"-spectrum", "ge1", "-o", "out.gif"},
       2,
       "specplot: -o out.gif: the name must end in .svg or .png\n"},
      {{"-spectrum", "ge1", "-limit", "10", "x", "-o", "out.svg"},
       2,
       "specplot: -limit: \"x\" is not a channel number\n"},
      {{"-spectrum", "ge1", "-width", "5", "-o", "out.svg"},
       2,
       "specplot: unknown argument \"-width\"\n"},
      {{"-spectrum", "ge1", "-limit", "10", "600", "-o", "out.svg"},
       1,
       "specplot: -limit 10 600 is outside channels 0 to 511 of spectrum ge1\n"},
      {{"-spectrum", "ge1", "-limit", "300", "200", "-o", "out.svg"},
       1,
       "specplot: -limit 300 200: the low limit is above the high one\n"},
      {{"-spectrum", "nosuch", "-o", "out.svg"}, 1, "specplot: spectrum nosuch: *"},
      {{"-spectrum", "ge1", "-overlay", "absent.txt", "-o", "out.svg"},
       1,
       "specplot: overlay: cannot open absent.txt: No such file or directory\n"},
      {{"-spectrum", "ge1", "-json", "other.json", "-o", "out.svg"},
       1,
       "specplot: fit record other.json is of spectrum \"ge2\", not \"ge1\"\n"},
      {{"-spectrum", "ge1", "-o", "nodir/out.svg"},
       1,
       "specplot: cannot write nodir/out.svg: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    const auto r = plot(c.args);
    const std::string what = testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << what;
    std::string want = c.err;
    if (c.status == 2) want += usage;
    // For a "*" message, only the text before the star is compared, and the whole error output
    // must still be exactly one line.
    if (!want.empty() && want.back() == '*') {
      EXPECT_EQ(r.err.substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << what;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what;
    } else {
      EXPECT_EQ(r.err, want) << what;
    }
    // No failing case may leave out.svg behind.
    EXPECT_FALSE(fs::exists(dir_ / "out.svg")) << what;
  }
  // Help is asked for alone; it goes to standard output with status 0.
  const auto help = plot({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind(usage, 0), 0u) << help.out;
  EXPECT_NE(help.out.find("  -json FILE "), std::string::npos) << help.out;
  // Without a store the message says so.
  auto o = env_;
  // SPECSTORE names a database file that does not exist in the temporary directory, so the run
  // cannot open a store and its message must start with that failure.
  o.env["SPECSTORE"] = (dir_ / "none.db").string();
  const auto r = run({program("specplot"), "-spectrum", "ge1", "-o", "out.svg"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("specplot: cannot open the spectrum store: ", 0), 0u) << r.err;
}

}  // namespace
