// specfit -json FILE end to end: every other output byte-identical with and without the
// option, the record valid against the schema, its values those the reports print, its
// reals in their shortest single-precision form, and a record for each way a run ends.
#include <charconv>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run.h"
#include "schema_check.h"
#include "specplot/overlay.h"
#include "spectools/format.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::program;
using testsupport::run;

// Each test gets a store with two identical synthetic spectra, ge1 calibrated and ge2 not, plus
// the record schema from the source tree; fort8_, stdout_, stderr_ and cc_ hold the last record_of
// run for the checks that follow it.
class SpecfitJsonRecord : public testing::Test {
 protected:
  void SetUp() override {
    env_ = testsupport::store_env(dir_);
    ASSERT_EQ(run({program("specstore"), "create"}, env_).status, 0);
    // A doublet on a sloping continuum, calibrated with error terms; the same counts
    // without a calibration.
    for (const char* name : {"ge1", "ge2"}) {
      const auto r = run(
          {program("specstore"), "synth", name, "--channels", "1200", "--peak", "1000.4:20000:4.5",
           "--peak", "1012:8000:4.5", "--background", "200:-0.03", "--seed", "7"},
          env_);
      ASSERT_EQ(r.status, 0) << r.err;
    }
    // Only ge1 is calibrated, with four coefficient errors and no correlations; ge2 stays the
    // uncalibrated case.
    const auto r = run({program("specstore"), "calibrate", "ge1", "0.5", "0.75", "--errors", "0.05",
                        "0.0001", "0", "0", "--units", "keV"},
                       env_);
    ASSERT_EQ(r.status, 0) << r.err;
    // SPECTOOLS_SOURCE_DIR is a macro supplied by the build, so the schema is read from the source
    // tree, not from the run folder.
    schema_ = json::parse(testsupport::read_file(std::string(SPECTOOLS_SOURCE_DIR) +
                                                 "/docs/specfit-record.schema.json"));
  }

  // fort.8 and fort.12 are the files specfit leaves in its working folder; cc is the code file
  // named by SPECSTORE_CC.
  struct Outcome {
    testsupport::RunResult result;
    std::string fort8, fort12, cc;
  };

  // Runs specfit in its own subfolder; with a record when `record` is set.
  Outcome fit(const std::string& sub, std::vector<std::string> args, bool record) {
    // Each run gets its own folder, so the runs with and without the record cannot overwrite each
    // other's files.
    fs::create_directory(dir_ / sub);
    testsupport::RunOptions o = env_;
    // specfit writes relative names such as fort.8 and fit.json, so the working folder decides
    // where they land.
    o.cwd = (dir_ / sub).string();
    // Each run also gets its own code file, which the later tests show holding the completion
    // code.
    o.env["SPECSTORE_CC"] = (dir_ / sub / "cc").string();
    args.insert(args.begin(), program("specfit"));
    if (record) {
      // The option goes last, so the two runs differ only in these two arguments.
      args.push_back("-json");
      args.push_back("fit.json");
    }
    Outcome out;
    out.result = run(args, o);
    auto slurp = [&](const char* name) {
      const fs::path p = dir_ / sub / name;
      // "(absent)" tells a file that was never written from an empty one in the comparisons.
      return fs::exists(p) ? testsupport::read_file(p) : std::string("(absent)");
    };
    out.fort8 = slurp("fort.8");
    out.fort12 = slurp("fort.12");
    out.cc = slurp("cc");
    return out;
  }

  // Runs the command line with and without the record, checks that nothing else differs,
  // and returns the record after checking it against the schema.
  json record_of(const std::string& tag, const std::vector<std::string>& args) {
    const Outcome plain = fit(tag + "-plain", args, false);
    const Outcome with = fit(tag + "-json", args, true);
    // The record option must change nothing else: status, both streams and all three files are
    // compared.
    EXPECT_EQ(with.result.status, plain.result.status) << tag;
    EXPECT_EQ(with.result.out, plain.result.out) << tag;
    EXPECT_EQ(with.result.err, plain.result.err) << tag;
    EXPECT_EQ(with.fort8, plain.fort8) << tag;
    EXPECT_EQ(with.fort12, plain.fort12) << tag;
    EXPECT_EQ(with.cc, plain.cc) << tag;
    // Kept from the recorded run for field(), the stream checks and the code-file checks in the
    // tests.
    fort8_ = with.fort8;
    stdout_ = with.result.out;
    stderr_ = with.result.err;
    cc_ = with.cc;
    const std::string text = testsupport::read_file(dir_ / (tag + "-json") / "fit.json");
    // Checked on the text, before parsing turns the numbers into doubles and loses their written
    // digits.
    expect_shortest_floats(text);
    const json doc = json::parse(text);
    schemacheck::Validator v(schema_);
    const auto errors = v.validate(doc);
    EXPECT_TRUE(errors.empty()) << tag << ": " << testing::PrintToString(errors);
    // No temporary file is left beside the record.
    for (const auto& e : fs::directory_iterator(dir_ / (tag + "-json")))
      EXPECT_NE(e.path().filename().string().rfind(".fit.json", 0), 0u) << e.path();
    return doc;
  }

  // Significant digits of a number text: no sign, point, exponent, leading or trailing zeros.
  static std::string digits(std::string t) {
    // find returns npos when there is no exponent, and substr then keeps the whole text.
    t = t.substr(0, t.find('e'));
    std::string d;
    for (char c : t)
      if (c >= '0' && c <= '9') d += c;
    // For example "-1.2500e+02" becomes "-1.2500", then "12500", then "125"; "0.0625" becomes
    // "625".
    d.erase(0, d.find_first_not_of('0'));
    while (!d.empty() && d.back() == '0') d.pop_back();
    return d;
  }

  // Every real of the record reads back to a single-precision value and carries the
  // digits of that value's shortest text, no more.
  static void expect_shortest_floats(const std::string& text) {
    const std::regex number("-?[0-9]+(\\.[0-9]+)?(e[-+]?[0-9]+)?");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), number);
         it != std::sregex_iterator(); ++it) {
      const std::string t = it->str();
      // Numbers with neither point nor exponent are skipped, which also covers digits matched
      // inside key names such as chi2_lower.
      if (t.find_first_of(".e") == std::string::npos) continue;  // an integer
      float f = 0.0f;
      std::from_chars(t.data(), t.data() + t.size(), f);
      char buf[32];
      // to_chars with no format gives the shortest text that reads back to the same float.
      const std::string s(buf, std::to_chars(buf, buf + sizeof buf, f).ptr);
      // The written text may carry no more significant digits than that shortest form.
      EXPECT_EQ(digits(s), digits(t)) << t;
      double d = 0.0, e = 0.0;
      std::from_chars(t.data(), t.data() + t.size(), d);
      std::from_chars(s.data(), s.data() + s.size(), e);
      // digits alone would let 1.25 and 12.5 agree; reading both texts as double tells them apart
      // and requires the record to hold exactly the float's value.
      EXPECT_EQ(d, e) << t;  // the same number, whatever the notation
    }
  }

  // Columns first..last (1-based) of the line of fort.8 that begins with `head`.
  std::string field(const std::string& head, int first, int last, int nth = 1) const {
    for (const std::string& line : testsupport::lines(fort8_))
      if (line.rfind(head, 0) == 0 && --nth == 0) return line.substr(first - 1, last - first + 1);
    // The placeholder fails the comparison with a readable value when no line matches.
    return "(no line " + head + ")";
  }

  static std::string f(const json& v, int w, int d) {
    // The value is read as float first, so the text is rendered from the single-precision number.
    return spectools::render_f(static_cast<double>(v.get<float>()), w, d);
  }

  testsupport::TempDir dir_;
  testsupport::RunOptions env_;
  json schema_;
  std::string fort8_, stdout_, stderr_, cc_;
};

TEST_F(SpecfitJsonRecord, PeakFitOfACalibratedSpectrumMatchesTheReport) {
  // Six markers: the first pair, 985 and 1025, becomes the peak region, and the outermost 950 and
  // 1060 bound the window.
  const json r =
      record_of("peaks", {"-spectrum", "ge1",   "-bgtype", "slopelin", "-weighting", "count",
                          "-peaktype", "gauss", "-peaks",  "2",        "-centroid",  "lightpen",
                          "-guess",    "1000",  "1012",    "-limit",   "985",        "1025",
                          "950",       "975",   "1035",    "1060"});
  EXPECT_EQ(r["spectrum"]["name"], "ge1");
  EXPECT_EQ(r["engine"], "classic");
  // An option records the text given, its numeric code and its name.
  EXPECT_EQ(r["options"]["bgtype"],
            json::parse(R"({"given": "slopelin", "code": 3, "name": "slopelin"})"));
  // guess keeps the texts as typed beside their parsed values.
  EXPECT_EQ(r["options"]["guess"],
            json::parse(R"({"given": ["1000", "1012"], "value": [1000, 1012]})"));
  EXPECT_EQ(r["options"]["weighting"]["code"], 2);
  EXPECT_EQ(r["markers"], json::parse("[985, 1025, 950, 975, 1035, 1060]"));
  EXPECT_EQ(r["window"], json::parse(R"({"low": 950, "high": 1060})"));
  EXPECT_EQ(r["peak_region"], json::parse(R"({"low": 985, "high": 1025})"));
  EXPECT_EQ(r["calibration"]["units"], "keV");
  EXPECT_EQ(r["calibration"]["coefficients"], json::parse("[0.5, 0.75, 0.0, 0.0]"));
  EXPECT_EQ(r["calibration"]["has_errors"], true);
  // Code 0 with no failure, and the code file holds the same code.
  EXPECT_EQ(r["completion"], json::parse(R"({"code": 0, "failure": null})"));
  EXPECT_EQ(cc_, "0\n");
  EXPECT_EQ(r["warnings"], json::array());

  const json& b = r["background"];
  // Each value rendered at the report's width must equal the columns it fills in fort.8.
  EXPECT_EQ(f(b["y1"], 7, 1), field("Misc.:", 83, 89));
  EXPECT_EQ(f(b["y2"], 7, 1), field("Misc.:", 95, 101));
  EXPECT_EQ(f(b["chi2_lower"], 7, 2), field("Chi-Squared", 75, 81));
  EXPECT_EQ(f(b["chi2_upper"], 7, 2), field("Chi-Squared", 96, 102));
  const json& pf = r["peak_fit"];
  EXPECT_EQ(f(pf["chi2"], 7, 2), field("Chi-Squared", 28, 34));
  EXPECT_EQ(pf["errors_printed"], "scaled");
  // A peak-fit warning is optional; when present its text must be a prefix of the report's warning
  // line from column 13.
  if (pf["warning"].is_null()) {
    EXPECT_EQ(pf["error_code"], 0);
  } else {
    EXPECT_EQ(
        pf["warning"]["text"].get<std::string>(),
        field("***WARNING: ", 13, 99).substr(0, pf["warning"]["text"].get<std::string>().size()));
  }
  ASSERT_EQ(r["peaks"].size(), 2u);
  // Read as float, to match the 1.0f comparison below.
  const float chi2 = pf["chi2"].get<float>();
  for (int k = 0; k < 2; ++k) {
    const json& p = r["peaks"][k];
    EXPECT_EQ(p["number"], k + 1);
    // k + 1 selects the k-th peak's line among the lines that share a head.
    EXPECT_EQ(f(p["fwhm"]["value"], 6, 2), field("FWHM(", 29, 34, k + 1));
    EXPECT_EQ(f(p["centroid_channel"]["value"], 7, 2), field("Centroid(", 28, 34, k + 1));
    EXPECT_EQ(f(p["centroid_channel"]["error_scaled"], 6, 2), field("Centroid(", 42, 47, k + 1));
    EXPECT_EQ(f(p["centroid_energy"]["value"], 10, 4), field("Centroid(", 74, 83, k + 1));
    EXPECT_EQ(f(p["centroid_energy"]["error_scaled"], 8, 3), field("Centroid(", 96, 103, k + 1));
    EXPECT_EQ(f(p["skew"]["value"], 7, 3), field("Peak(", 54, 60, k + 1));
    EXPECT_EQ(f(p["area"]["value"], 13, 2), field("Peak(", 69, 81, k + 1));
    EXPECT_EQ(f(p["area"]["error_scaled"], 9, 2), field("Peak(", 94, 102, k + 1));
    // The unscaled error is the scaled one without the chi-squared factor.
    if (chi2 > 1.0f) {
      EXPECT_LT(p["area"]["error_unscaled"].get<float>(), p["area"]["error_scaled"].get<float>());
    } else {
      EXPECT_EQ(p["area"]["error_unscaled"], p["area"]["error_scaled"]);
    }
    // FWHM has no fitted error; the record carries this note instead.
    EXPECT_EQ(p["fwhm"]["error_note"], "not estimated by the fit");
  }
}

// Rounded as the overlay rounds a single-precision value: add (or subtract) 0.5 and truncate.
int32_t overlay_round(float v) { return static_cast<int32_t>(v >= 0.0f ? v + 0.5f : v - 0.5f); }

TEST_F(SpecfitJsonRecord, CurvesAreWhatTheOverlayDrawsBeforeItsRounding) {
  // The least-squares engine's last model is that of its fitted parameters.
  const json r =
      record_of("curves", {"-spectrum", "ge1", "-bgtype", "slopelin", "-weighting", "count",
                           "-peaktype", "gauss", "-peaks", "2", "-engine", "chisq", "-limit", "985",
                           "1025", "950", "975", "1035", "1060"});
  // The overlay is parsed from standard output: the first curve is the background over the window,
  // the second the fit over the peak region.
  const specplot::OverlayResult ov = specplot::parse_overlay(stdout_);
  ASSERT_TRUE(ov.ok) << ov.error;
  ASSERT_EQ(ov.curves.size(), 2u);
  const json& c = r["curves"];
  ASSERT_EQ(c["window_first"], ov.curves[0].first);
  ASSERT_EQ(c["region_first"], ov.curves[1].first);
  ASSERT_EQ(c["background"].size(), ov.curves[0].values.size());
  ASSERT_EQ(c["fit"].size(), ov.curves[1].values.size());
  ASSERT_EQ(c["peaks"].size(), 2u);
  for (size_t i = 0; i < c["background"].size(); ++i)
    EXPECT_EQ(overlay_round(c["background"][i].get<float>()), ov.curves[0].values[i]) << i;
  // The distance from window start to region start maps fit index i onto its background index.
  const int32_t offset = ov.curves[1].first - ov.curves[0].first;
  for (size_t i = 0; i < c["fit"].size(); ++i) {
    const float b = c["background"][i + static_cast<size_t>(offset)].get<float>();
    // The drawn fit is background plus peak sum, rounded once.
    EXPECT_EQ(overlay_round(b + c["fit"][i].get<float>()), ov.curves[1].values[i]) << i;
    // The peak sum is the single-precision sum of the peaks in order.
    float sum = 0.0f;
    // Summed in float in record order, so the result must equal the recorded fit value exactly.
    for (const json& p : c["peaks"]) sum += p["values"][i].get<float>();
    EXPECT_EQ(sum, c["fit"][i].get<float>()) << i;
  }
  // A run without a peak fit has the background alone; one without a report has none.
  const json b = record_of("curves-bg", {"-spectrum", "ge1", "-bgtype", "slopelin", "-limit", "985",
                                         "1025", "950", "975", "1035", "1060"});
  // 111 values, one for each channel from 950 to 1060 inclusive.
  EXPECT_EQ(b["curves"]["background"].size(), 111u);
  EXPECT_TRUE(b["curves"]["fit"].is_null());
  EXPECT_TRUE(b["curves"]["peaks"].is_null());
  // With a single marker the run fails before any report, so there are no curves.
  const json failed = record_of("curves-none", {"-spectrum", "ge1", "-limit", "985"});
  EXPECT_TRUE(failed["curves"].is_null());
}

TEST_F(SpecfitJsonRecord, BackgroundOnlyOfAnUncalibratedSpectrum) {
  // ge2 is uncalibrated, so there is no calibration and no centroid energy; polynomi carries code
  // 6.
  const json r = record_of("nopeaks", {"-spectrum", "ge2", "-bgtype", "polynomi", "-order", "1",
                                       "-limit", "985", "1025", "950", "975", "1035", "1060"});
  EXPECT_TRUE(r["calibration"].is_null());
  EXPECT_TRUE(r["peak_fit"].is_null());
  EXPECT_EQ(r["background"]["type"], json::parse(R"({"code": 6, "name": "polynomi"})"));
  // This background reports one value and one chi-squared, so y2 and chi2_upper are null.
  EXPECT_TRUE(r["background"]["y2"].is_null());
  EXPECT_TRUE(r["background"]["chi2_upper"].is_null());
  EXPECT_EQ(f(r["background"]["y1"], 7, 1), field("Misc.:", 83, 89));
  // Columns 53 to 59 here, not 75 to 81: the polynomi report places its chi-squared differently
  // from the slopelin one.
  EXPECT_EQ(f(r["background"]["chi2_lower"], 7, 2), field("Chi-Squared", 53, 59));
  // One peak entry is recorded even without a peak fit.
  ASSERT_EQ(r["peaks"].size(), 1u);
  const json& p = r["peaks"][0];
  EXPECT_TRUE(p["centroid_energy"].is_null());
  // Without a peak fit the scaled and unscaled errors agree.
  EXPECT_EQ(p["centroid_channel"]["error_unscaled"], p["centroid_channel"]["error_scaled"]);
  EXPECT_EQ(f(p["centroid_channel"]["value"], 7, 2), field("Centroid(", 28, 34));
  EXPECT_EQ(f(p["area"]["value"], 13, 2), field("Peak(", 69, 81));
  EXPECT_EQ(r["completion"]["failure"], nullptr);
}

TEST_F(SpecfitJsonRecord, ASingularBackgroundFitNamesEveryNonFiniteValue) {
  // A cubic through three channels: the fit warns and leaves not-a-number errors and
  // correlations, each written as null with its word beside it.
  const json r = record_of("singular", {"-spectrum", "ge2", "-bgtype", "polynomi", "-order", "3",
                                        "-limit", "985", "1025", "950", "951", "1030", "1030"});
  // The limits leave channels 950, 951 and 1030 for the background: three points for four cubic
  // coefficients.
  const json& b = r["background"];
  // Four errors, one per coefficient, each not-a-number and written as null with "nan" beside it.
  EXPECT_EQ(b["errors"], json::parse("[null, null, null, null]"));
  EXPECT_EQ(b["errors_nonfinite"], json::parse(R"(["nan", "nan", "nan", "nan"])"));
  // The diagonal correlations are 1.0 and finite, so their entries in the nonfinite matrix are
  // null.
  EXPECT_EQ(
      b["correlations"],
      json::parse(
          "[[1.0, null, null, null], [null, 1.0, null, null], [null, null, 1.0, null], [null, null, null, 1.0]]"));
  EXPECT_EQ(b["correlations_nonfinite"],
            json::parse(R"([[null, "nan", "nan", "nan"], ["nan", null, "nan", "nan"],
                                                          ["nan", "nan", null, "nan"], ["nan", "nan", "nan", null]])"));
  EXPECT_EQ(r["warnings"], json::parse(R"([" ***Too Few Data Points for this Function"])"));
  // Code 1 with no failure: a run that only warns still completes and writes its record.
  EXPECT_EQ(r["completion"], json::parse(R"({"code": 1, "failure": null})"));
}

TEST_F(SpecfitJsonRecord, EveryFailedRunStillLeavesARecord) {
  struct Case {
    const char* tag;
    std::vector<std::string> args;
    const char* stage;
    int code;
    bool background;
  };
  // Each case fails with code 2 at the named stage; background is true only where the background
  // fit finished before the failure.
  const Case cases[] = {
      {"markers",
       {"-spectrum", "ge1", "-bgtype", "flatline", "-limit", "100", "200", "50", "80"},
       "options",
       2,
       false},
      {"option",
       {"-spectrum", "ge1", "-bgtype", "wavy", "-limit", "100", "200", "50", "80"},
       "options",
       2,
       false},
      {"peakfit",
       {"-spectrum", "ge1", "-bgtype", "slopelin", "-peaktype", "skewgaus", "-peaks", "3", "-limit",
        "1000", "1002", "950", "975", "1035", "1060"},
       "peak fit",
       2,
       true},
  };
  for (const Case& c : cases) {
    const json r = record_of(c.tag, c.args);
    EXPECT_EQ(r["completion"]["code"], c.code) << c.tag;
    // The code file agrees with the record's code.
    EXPECT_EQ(cc_, std::to_string(c.code) + "\n") << c.tag;
    ASSERT_FALSE(r["completion"]["failure"].is_null()) << c.tag;
    EXPECT_EQ(r["completion"]["failure"]["stage"], c.stage) << c.tag;
    const auto lines = testsupport::lines(stderr_);
    ASSERT_FALSE(lines.empty()) << c.tag;
    // The failure message is the last line of standard error, and warnings hold every line of it.
    EXPECT_EQ(r["completion"]["failure"]["message"], lines.back()) << c.tag;
    EXPECT_EQ(r["warnings"], json(lines)) << c.tag;
    EXPECT_EQ(r["background"].is_null(), !c.background) << c.tag;
    EXPECT_TRUE(r["peak_fit"].is_null()) << c.tag;
    // No peak fit finished, so peaks is empty and peak_fit null.
    EXPECT_EQ(r["peaks"], json::array()) << c.tag;
  }
}

TEST_F(SpecfitJsonRecord, ARunWithoutAStoreLeavesARecordOfTheConnection) {
  auto o = env_;
  // The store path names a file that does not exist, so the connection fails.
  o.env["SPECSTORE"] = (dir_ / "none.db").string();
  // The code file holds an earlier run's code: this run's failed connection replaces it.
  o.env["SPECSTORE_CC"] = (dir_ / "cc").string();
  // Pre-filled with 0 so the test can see the run replace it.
  testsupport::write_file(dir_ / "cc", "0\n");
  const auto r =
      run({program("specfit"), "-spectrum", "ge1", "-limit", "100", "200", "-json", "fit.json"}, o);
  // The exit status is 1, while the record and the code file both carry 2.
  EXPECT_EQ(r.status, 1);
  const json doc = json::parse(testsupport::read_file(dir_ / "fit.json"));
  EXPECT_TRUE(schemacheck::Validator(schema_).validate(doc).empty());
  EXPECT_EQ(doc["completion"]["code"], 2);
  EXPECT_EQ(testsupport::read_file(dir_ / "cc"), "2\n");
  EXPECT_EQ(doc["completion"]["failure"]["stage"], "connect");
  // The client's line on standard error ends with the text the record holds.
  const std::string message = doc["completion"]["failure"]["message"];
  ASSERT_FALSE(message.empty());
  // Only containment is checked, since the line on standard error may begin with more text.
  EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
}

TEST_F(SpecfitJsonRecord, ARunEndedByAReportThatCannotBeWrittenLeavesARecord) {
  // A folder already named fort.8 keeps specfit from creating that file.
  fs::create_directory(dir_ / "fort.8");  // the detailed report cannot be created
  const auto r = run({program("specfit"), "-spectrum", "ge1", "-bgtype", "slopelin", "-limit",
                      "985", "1025", "950", "975", "1035", "1060", "-json", "fit.json"},
                     env_);
  EXPECT_NE(r.status, 0);
  const json doc = json::parse(testsupport::read_file(dir_ / "fit.json"));
  EXPECT_TRUE(schemacheck::Validator(schema_).validate(doc).empty());
  EXPECT_EQ(doc["completion"]["failure"]["stage"], "report");
  EXPECT_EQ(doc["completion"]["failure"]["message"], testsupport::lines(r.err).back());
  // The background fit finished before the report failed, so it is in the record.
  EXPECT_FALSE(doc["background"].is_null());
  // Written at exit while the store is still open: the calibration and the energy are there.
  EXPECT_EQ(doc["calibration"]["units"], "keV");
  ASSERT_EQ(doc["peaks"].size(), 1u);
  EXPECT_TRUE(doc["peaks"][0]["centroid_energy"]["value"].is_number());
}

TEST_F(SpecfitJsonRecord, ARecordThatCannotBeWrittenFailsTheRun) {
  auto env = env_;
  env.env["SPECSTORE_CC"] = (dir_ / "cc").string();
  // The folder does not exist, so the record cannot be created.
  const auto r =
      run({program("specfit"), "-spectrum", "ge1", "-bgtype", "slopelin", "-limit", "985", "1025",
           "950", "975", "1035", "1060", "-json", (dir_ / "no-such-folder" / "fit.json").string()},
          env);
  // Status 1, the exact message with the system's error text, and code 2 in the code file.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "specfit: cannot write the fit record " +
                       (dir_ / "no-such-folder" / "fit.json").string() +
                       ": No such file or directory\n");
  EXPECT_EQ(testsupport::read_file(dir_ / "cc"), "2\n");
}

}  // namespace
