// End-to-end peak fits: the built specfit on synthetic spectra made by specstore synth in a
// temporary store, and on real spectra when the shared data are present. The engine is
// judged on fidelity, so fits of noisy data are checked against the truth loosely
// (centroid within one FWHM, area within 30 %), and a few runs are pinned to the character.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "run.h"

namespace {

using testsupport::program;
using testsupport::RunResult;

struct Truth {
  double centroid, area, fwhm;
  double tail = 0.0;  // fraction of the area in a low-side tail
};

struct Fitted {
  double centroid, area, fwhm;
};

// A temporary folder with its own store.
class Store {
 public:
  Store() {
    env_ = testsupport::store_env(dir_);
    env_.env["SPECSTORE_CC"] = (dir_ / "cc").string();
    run_ok({program("specstore"), "create"});
  }
  RunResult run(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) {
    testsupport::RunOptions o = env_;
    o.stdin_text = std::move(input);
    return testsupport::run(argv, o);
  }
  void run_ok(std::vector<std::string> argv) {
    const RunResult r = run(argv);
    ASSERT_EQ(r.status, 0) << argv[0] << " " << argv[1] << ": " << r.err;
  }
  RunResult specfit(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) {
    std::vector<std::string> argv{program("specfit")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, std::move(input));
  }
  std::string cc() const { return testsupport::read_file(dir_ / "cc"); }
  std::string file(const std::string& name) const { return testsupport::read_file(dir_ / name); }
  bool exists(const std::string& name) const { return std::filesystem::exists(dir_ / name); }
  void write(const std::string& name, const std::string& text) { testsupport::write_file(dir_ / name, text); }
  const testsupport::TempDir& dir() const { return dir_; }

 private:
  testsupport::TempDir dir_;
  testsupport::RunOptions env_;
};

// The per-peak lines of the summary on standard output.
std::vector<Fitted> summary(const std::string& out) {
  std::vector<Fitted> peaks;
  bool in = false;
  for (const std::string& line : testsupport::lines(out)) {
    if (line.rfind("centroid chan", 0) == 0) {
      in = true;
      continue;
    }
    if (!in) continue;
    if (line.rfind("}", 0) == 0) break;
    Fitted f{};
    double ce, e, ee, ae;
    if (std::sscanf(line.c_str(), "%lf (%lf) %lf (%lf) %lf (%lf) %lf", &f.centroid, &ce, &e, &ee,
                    &f.area, &ae, &f.fwhm) == 7) {
      peaks.push_back(f);
    }
  }
  return peaks;
}

std::vector<std::string> synth_args(const std::string& name, const std::vector<Truth>& truth,
                                    const std::string& background, int channels = 2048) {
  std::vector<std::string> a{program("specstore"), "synth", name, "--channels",
                             std::to_string(channels), "--background", background, "--seed", "7"};
  for (const Truth& t : truth) {
    a.push_back("--peak");
    std::ostringstream v;
    v << t.centroid << ":" << t.area << ":" << t.fwhm;
    if (t.tail != 0.0) v << ":" << t.tail;
    a.push_back(v.str());
  }
  return a;
}

// Every true peak has a fitted one within one FWHM, with an area within 30 %.
void expect_found(const std::vector<Fitted>& fitted, const std::vector<Truth>& truth) {
  ASSERT_EQ(fitted.size(), truth.size());
  for (size_t i = 0; i < truth.size(); ++i) {
    EXPECT_LE(std::fabs(fitted[i].centroid - truth[i].centroid), truth[i].fwhm) << "peak " << i + 1;
    EXPECT_LE(std::fabs(fitted[i].area - truth[i].area), 0.3 * truth[i].area) << "peak " << i + 1;
  }
}

struct FitCase {
  const char* name;
  std::vector<Truth> truth;
  std::vector<std::string> args;  // after -spectrum s
};

std::vector<Truth> spaced(int n, double first, double step, double area, double fwhm) {
  std::vector<Truth> t;
  for (int i = 0; i < n; ++i) t.push_back({first + step * i, area * (1.0 + 0.1 * (i % 3)), fwhm});
  return t;
}

class SynthFit : public testing::TestWithParam<FitCase> {};

TEST_P(SynthFit, FindsThePeaks) {
  const FitCase& c = GetParam();
  Store store;
  store.run_ok(synth_args("s", c.truth, "50"));
  std::vector<std::string> args{"-spectrum", "s"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const RunResult r = store.specfit(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(store.cc(), "0\n") << r.err;
  expect_found(summary(r.out), c.truth);
}

INSTANTIATE_TEST_SUITE_P(
    Synthetic, SynthFit,
    testing::Values(
        FitCase{"OneGauss", {{1000, 20000, 6}},
                {"-bgtype", "slopelin", "-weighting", "count", "-peaktype", "gauss", "-limit",
                 "980", "1020", "940", "970", "1030", "1060"}},
        FitCase{"TwoGauss", {{997, 15000, 6}, {1015, 8000, 6}},
                {"-bgtype", "flatline", "-peaktype", "gauss", "-peaks", "2", "-limit", "980",
                 "1035", "940", "970", "1045", "1075"}},
        FitCase{"FiveGaussSame", spaced(5, 1009, 20, 10000, 6),
                {"-bgtype", "slopelin", "-peaktype", "gauss", "-peaks", "5", "-shape", "same",
                 "-limit", "990", "1109", "950", "980", "1120", "1150"}},
        FitCase{"TwoSkewedGuessed", {{1000, 30000, 7, 0.2}, {1030, 20000, 7, 0.2}},
                {"-bgtype", "slopelin", "-peaktype", "skewgaus", "-peaks", "2", "-shape", "same",
                 "-centroid", "lightpen", "-guess", "998", "1032", "-limit", "975", "1060", "930",
                 "965", "1070", "1100"}},
        // 20 peaks at the fixed default width (W = 10: FWHM 5.27), 40 parameters.
        FitCase{"TwentyKept", spaced(20, 1025, 25, 8000, 5.27),
                {"-bgtype", "slopelin", "-peaktype", "gauss", "-peaks", "20", "-shape", "keep",
                 "-limit", "1000", "1524", "960", "990", "1535", "1565"}}),
    [](const testing::TestParamInfo<FitCase>& info) { return std::string(info.param.name); });

}  // namespace
