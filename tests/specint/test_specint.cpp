// specint end to end: the built program on a temporary store made with specstore.
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run.h"
#include "spectools/format.h"

namespace {

using testsupport::RunResult;

class Specint : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  // Initialised after dir because members are built in declaration order, and store_env needs the
  // already constructed dir.
  testsupport::RunOptions env = testsupport::store_env(dir);

  // Every test in this fixture imports, calibrates or runs specint against a store, so one is
  // created before each test.
  void SetUp() override { admin({"create"}); }

  // Runs specstore and insists that it succeeds.
  void admin(std::vector<std::string> args) {
    // The program path becomes argv[0], which moves the subcommand to args[1] for the failure
    // message; args must therefore be non-empty.
    args.insert(args.begin(), testsupport::program("specstore"));
    const RunResult r = testsupport::run(args, env);
    // A fatal gtest assertion ends only the function it is in, so a failure here returns from
    // admin, not from the caller.
    ASSERT_EQ(r.status, 0) << args[1] << ": " << r.err;
  }

  // Imports counts as spectrum `name` whose first channel is `first`.
  void counts(const std::string& name, int first, const std::vector<int32_t>& c,
              const std::string& title = "") {
    std::string text;
    // One count per line: kPeak becomes "10\n20\n50\n20\n10\n".
    for (int32_t v : c) text += std::to_string(v) + "\n";
    // The text file is named after the spectrum, so importing several spectra in one test writes
    // separate files.
    testsupport::write_file(dir / (name + ".txt"), text);
    std::vector<std::string> args = {"import",   (dir / (name + ".txt")).string(),
                                     "--format", "text",
                                     "--name",   name,
                                     "--first",  std::to_string(first)};
    // The --title option is passed only for a non-empty title, so a default call imports an
    // untitled spectrum.
    if (!title.empty()) args.insert(args.end(), {"--title", title});
    admin(args);
  }

  // Unlike admin, the result is returned unchecked, since many tests expect specint to fail.
  RunResult specint(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testsupport::program("specint")};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run(argv, env);
  }
};

// With limits 100 and 104: total 110; the background runs straight between the end counts 10 and
// 10, 5 × 10 = 50; peak area 60 with error sqrt(110 + 50) = 12.65; centroid error sqrt(20·4 + 30·1
// + 0 + 30·1 + 20·4) / 60 = sqrt(220) / 60 = 0.2472, weighting count plus background by squared
// distance from 102.
const std::vector<int32_t> kPeak = {10, 20, 50, 20, 10};
// Total 130 against a background of 50 per channel, 250, gives a net area of −120, which the block
// below reports as incompatible instead of giving a width and area.
const std::vector<int32_t> kDip = {50, 10, 10, 10, 50};
// The width is 2.35 × sqrt(net counts × squared distance / net area) = 2.35 × sqrt((10 + 10) / 60)
// = 1.36, the formula the real-spectrum test repeats.
const std::string kPeakBlock =
    "Limits =    100 and    104, Total area =       110.00, Background area =       50.00\n"
    "Centroid =   102.00+/-0.2472\n"
    "Peak width =  1.36+/-0.8106, Peak area =        60.00+/-    12.65\n";
const std::string kDipBlock =
    "Limits =    100 and    104, Total area =       130.00, Background area =      250.00\n"
    "Centroid =   102.00+/-0.0000\n"
    "***peak and background incompatible---Centroid given for total area\n"
    "***peak and background incompatible---True peak width cannot be calculated\n";

// The reversed limits 104 and 100 are printed in rising order, and the spectra are integrated in
// the order they are named.
TEST_F(Specint, BothExamplesInOrderWithLimitsReversed) {
  counts("ge1", 100, kPeak, "Cs source");
  counts("ge2", 100, kDip);
  const RunResult r = specint({"ge1", "ge2", "104", "100"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // An untitled spectrum's title is taken at length 1: one blank, dropped with the others.
  EXPECT_EQ(r.out, "Integration of ge1 title Cs source\n" + kPeakBlock +
                       "Integration of ge2 title\n" + kDipBlock);
}

TEST_F(Specint, CalibratedWithAndWithoutErrorTerms) {
  counts("plain", 100, kPeak);
  counts("errs", 100, kPeak);
  // Two coefficients and a unit, with no error terms.
  admin({"calibrate", "plain", "10.087029", "0.63404907", "--units", "keV"});
  // Four coefficient errors and six correlations, one for each pair of the four coefficients; only
  // the first pair's, −0.9, is nonzero.
  admin({"calibrate", "errs", "10.087029", "0.63404907", "--errors", "0.05", "0.0002", "0", "0",
         "--correlations", "-0.9", "0", "0", "0", "0", "0", "--units", "keV"});
  const RunResult r = specint({"plain", "errs", "100", "104"});
  EXPECT_EQ(r.status, 0);
  // Energy 10.087029 + 0.63404907 x 102; its error |slope| x 0.2472, and with the
  // coefficient errors sqrt(0.05^2 + 0.0002^2 102^2 - 2 0.9 0.05 0.0002 102 + that^2).
  const std::string calibrated =
      "Limits =    100 and    104, Total area =       110.00, Background area =       50.00\n"
      "Centroid =   102.00+/-0.2472, Energy =    74.76+/-0.1567 keV\n"
      "Peak width =  1.36+/-0.8106, Peak area =        60.00+/-    12.65\n";
  // Traced: 0.0025 + 0.000416 − 0.001836 + 0.024563 = 0.025643, whose root 0.1601 replaces the
  // plain 0.1567.
  const std::string with_errors =
      "Limits =    100 and    104, Total area =       110.00, Background area =       50.00\n"
      "Centroid =   102.00+/-0.2472, Energy =    74.76+/-0.1601 keV\n"
      "Peak width =  1.36+/-0.8106, Peak area =        60.00+/-    12.65\n";
  EXPECT_EQ(r.out, "Integration of plain title\n" + calibrated + "Integration of errs title\n" +
                       with_errors);
}

// specint stops at the first spectrum it cannot find: ge1's block is already out, ge2 is never
// integrated, and the message goes to standard output with status 8.
TEST_F(Specint, MissingSpectrumEndsTheRunAfterTheEarlierBlocks) {
  counts("ge1", 100, kPeak);
  counts("ge2", 100, kPeak);
  const RunResult r = specint({"ge1", "nosuch", "ge2", "100", "104"});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.out, "Integration of ge1 title\n" + kPeakBlock + "spectrum not found: nosuch\n");
}

TEST_F(Specint, SpectrumChecksAndLimitsAtTheEnds) {
  counts("ge1", 100, kPeak);
  // Two rows of three values make a two-dimensional spectrum, which specint refuses.
  testsupport::write_file(dir / "m.txt", "1 2 3\n4 5 6\n");
  admin({"import", (dir / "m.txt").string(), "--format", "matrix", "--name", "m2"});
  const std::string limits = "Limits =    100 and    104";
  // Each case gives the arguments, the whole standard output and the exit status; 99 is one below
  // the first channel, 105 one above the last, when both limits lie outside only the first is
  // reported, and limits exactly at the ends pass even when reversed.
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  } cases[] = {
      {{"m2", "0", "1"}, "spectrum not 1d: m2\n", 8},
      {{"ge1", "99", "104"}, "first limit lies ouside spectrum: ge1\n", 8},
      {{"ge1", "100", "105"}, "second limit lies outside spectrum: ge1\n", 8},
      {{"ge1", "-5", "-1"}, "first limit lies ouside spectrum: ge1\n", 8},
      {{"ge1", "200", "300"}, "first limit lies ouside spectrum: ge1\n", 8},
      {{"ge1", "104", "100"}, "Integration of ge1 title\n" + kPeakBlock, 0},
  };
  for (const auto& c : cases) {
    const RunResult r = specint(c.args);
    // The three arguments are added to the message so a failing case can be told apart.
    EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args[1] << " " << c.args[2];
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1] << " " << c.args[2];
  }
}

// Every failure exits with 8 and prints its message on standard output, followed by the usage line
// except for an over-long name.
TEST_F(Specint, CommandLineFailures) {
  counts("ge1", 100, kPeak);
  const std::string prog = testsupport::program("specint");
  // The usage line echoes argv[0], which specint() passes as this same program path.
  const std::string use = "usage: " + prog + " specname... lim1 lim2\n";
  // 99999999999 lies beyond the 32-bit range and is refused like a malformed limit; a name of 256
  // characters is accepted and looked up, one of 257 is refused with no usage line.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{}, "Not enough arguments\n" + use},
      {{"ge1", "100"}, "Not enough arguments\n" + use},
      {{"", "100", "104"}, "missing SPECTRUM argument\n" + use},
      {{"ge1", "", "104"}, "missing LIMIT argument\n" + use},
      {{"ge1", "100", ""}, "missing LIMIT argument\n" + use},
      {{"ge1", "1x0", "104"}, "invalid LIMIT argument\n" + use},
      {{"ge1", "100", "99999999999"}, "invalid LIMIT argument\n" + use},
      {{"ge1", "100", "100"}, "LIMITs must be distinct\n" + use},
      // The limits are checked before any spectrum is read: nothing of ge1 is printed.
      {{"ge1", "nosuch", "100", "x"}, "invalid LIMIT argument\n" + use},
      {{std::string(257, 'g'), "100", "104"}, "spectrum name too long (256 characters maximum)\n"},
      {{std::string(256, 'g'), "100", "104"},
       "spectrum not found: " + std::string(256, 'g') + "\n"},
  };
  for (const auto& c : cases) {
    const RunResult r = specint(c.args);
    // PrintToString shows the whole argument list, including empty strings, in the failure
    // message.
    EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 8) << testing::PrintToString(c.args);
  }
}

// The environment points at an empty folder where no store was created, so specint cannot connect
// and prints the usage line with status 8.
TEST_F(Specint, NoStoreIsAConnectionFailure) {
  testsupport::TempDir empty;
  const RunResult r = testsupport::run({testsupport::program("specint"), "ge1", "1", "2"},
                                       testsupport::store_env(empty));
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.out, "Can't connect to experiment\nusage: " + testsupport::program("specint") +
                       " specname... lim1 lim2\n");
}

TEST_F(Specint, WithoutProgramNameTheUsageLineSaysSpecint) {
  // A copy of the fixture environment with argv0_absent set, under which the usage line falls back
  // to the plain name specint.
  testsupport::RunOptions opt = env;
  opt.argv0_absent = true;
  const RunResult r = testsupport::run({testsupport::program("specint")}, opt);
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.out, "Not enough arguments\nusage: specint specname... lim1 lim2\n");
}

TEST_F(Specint, UsageLineNamesALongInvocationPathInFull) {
  // A path of over 600 characters, through a link to the program.
  std::filesystem::path deep = dir.path();
  // Six folders of 100 repeated letters, a through f, give over 600 characters before the link
  // name.
  for (int i = 0; i < 6; ++i) deep /= std::string(100, 'a' + i);
  std::filesystem::create_directories(deep);
  const std::filesystem::path prog = deep / "specint";
  // The symlink makes that long path the argv[0] specint sees; ASSERT_GT confirms the length
  // before the usage line is checked.
  std::filesystem::create_symlink(testsupport::program("specint"), prog);
  ASSERT_GT(prog.string().size(), 600u);
  const RunResult r = testsupport::run({prog.string(), "ge1"}, env);
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.out, "Not enough arguments\nusage: " + prog.string() + " specname... lim1 lim2\n");
}

TEST_F(Specint, AtMost65536Channels) {
  // Seventy thousand channels leave room for a range of more than 65536.
  admin({"synth", "big", "--channels", "70000", "--background", "20", "--seed", "3"});
  // Limits 65536 and 0 cover 65537 channels inclusive, one too many; 65536 and 1 cover exactly
  // 65536 and pass.
  RunResult r = specint({"big", "65536", "0"});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.out, "integrating over too many channels (65536 maximum)\n");
  r = specint({"big", "65536", "1"});
  EXPECT_EQ(r.status, 0);
  // Four lines, the title and the three of the block; only the limits prefix is compared because
  // the areas depend on the synthetic counts.
  ASSERT_EQ(testsupport::lines(r.out).size(), 4u) << r.out;
  EXPECT_EQ(testsupport::lines(r.out)[1].substr(0, 26), "Limits =      1 and  65536");
}

// Counts of a spectrum file's $DATA: block (IAEA ASCII format), read here on their own.
std::vector<int32_t> spe_counts(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  // Skips every line up to and including the first that starts with "$DATA:"; rfind at position 0
  // is a starts-with test.
  while (std::getline(in, line) && line.rfind("$DATA:", 0) != 0) {
  }
  // The block begins with the first and last channel index, followed by one count per channel.
  int first = 0, last = 0;
  in >> first >> last;
  // last − first + 1 counts: indices 0 and 4095 would give 4096 entries, the size the caller
  // asserts.
  std::vector<int32_t> c(static_cast<size_t>(last - first + 1));
  for (auto& v : c) in >> v;
  return c;
}

TEST(SpecintRealSpectrum, CaesiumLineMatchesAnIndependentSum) {
  const auto spe = testsupport::shared_data() / "iaea2002-cs137-hpge" / "Cs137BIG.spe";
  // A missing data file fails the test instead of skipping it.
  if (!std::filesystem::exists(spe)) FAIL() << "the project's detector file is missing: " << spe;
  testsupport::TempDir dir;
  const auto env = testsupport::store_env(dir);
  ASSERT_EQ(testsupport::run({testsupport::program("specstore"), "create"}, env).status, 0);
  const RunResult imp = testsupport::run({testsupport::program("specstore"), "import", spe.string(),
                                          "--format", "spe", "--name", "cs"},
                                         env);
  ASSERT_EQ(imp.status, 0) << imp.err;

  // The 661.657 keV line sits near channel 1035.4 with a FWHM of about 2.8 channels.
  const int l1 = 1024, l2 = 1047, n = l2 - l1;
  const std::vector<int32_t> all = spe_counts(spe);
  ASSERT_EQ(all.size(), 4096u);
  // Copies channels l1 to l2 inclusive, the end iterator being one past l2; b receives the
  // straight background under them.
  std::vector<double> c(all.begin() + l1, all.begin() + l2 + 1), b(c.size());
  double t = 0, bg = 0, m = 0;
  for (int i = 0; i <= n; ++i) {
    // A straight line between the end counts, so b[0] = c[0] and b[n] = c[n]; with kPeak's ends of
    // 10 and 10 every channel gets 10.
    b[i] = (c[0] * (n - i) + c[n] * i) / n;
    t += c[i];
    bg += b[i];
    // First moment of the net counts about l1, so l1 + m / p is the centroid in channels.
    m += (c[i] - b[i]) * i;
  }
  const double p = t - bg;
  ASSERT_GT(p, 1000.0);
  const double cen = l1 + m / p;
  // v is a float, rounded to single precision after each addition; the expected digits are built
  // from this value, so these roundings must be reproduced exactly.
  float v = 0.0f;
  double q = 0;
  for (int i = 0; i <= n; ++i) {
    const double d = i - (cen - l1);
    v = static_cast<float>(static_cast<double>(v) + (c[i] + b[i]) * (d * d));
    q += (c[i] - b[i]) * (d * d);
  }
  const float cenerr = static_cast<float>(static_cast<double>(std::sqrt(v)) / p);
  // The single-precision 2.35 widened to double, which differs from the double literal 2.35 in its
  // low digits.
  const double k = static_cast<double>(2.35f);
  const double w = k * std::sqrt(q / p);
  float w2 = 0.0f;
  for (int i = 0; i <= n; ++i) {
    const double d = i - (cen - l1);
    // u is rounded to float before squaring, and w2 after each addition, in the same way as v.
    const double u = static_cast<float>(k * k * (d * d) - w * w);
    w2 = static_cast<float>(static_cast<double>(w2) + u * u * (c[i] + b[i]));
  }
  // Width error sqrt(Σ u² (c + b)) / (2 w p).
  const float werr = static_cast<float>(static_cast<double>(std::sqrt(w2)) / (2 * w * p));
  // The file's calibration, 10.087029 + 0.63404907 ch, with no coefficient errors.
  const float c0 = 10.087029f, c1 = 0.63404907f;
  // Energy c1 × centroid + c0, computed in double and rounded to float.
  const float e = static_cast<float>(static_cast<double>(c1) * cen + static_cast<double>(c0));
  const float g = static_cast<float>(static_cast<double>(c1) * static_cast<double>(cenerr));
  // With no coefficient errors only the centroid term remains: g is squared in float and its root
  // taken.
  const float de = static_cast<float>(std::sqrt(static_cast<double>(g * g)));
  using spectools::render_f;

  // The limits 1047 and 1024 are given reversed, as in the synthetic tests.
  const RunResult r =
      testsupport::run({testsupport::program("specint"), "cs", "1047", "1024"}, env);
  ASSERT_EQ(r.status, 0) << r.out;
  const auto out = testsupport::lines(r.out);
  ASSERT_EQ(out.size(), 4u) << r.out;
  EXPECT_EQ(out[0], "Integration of cs title Cs137BIG");
  // Widths 13 and 12 match the synthetic block, where "       110.00" and "       50.00" fill 13
  // and 12 characters.
  EXPECT_EQ(out[1], "Limits =   1024 and   1047, Total area =" + render_f(t, 13, 2) +
                        ", Background area =" + render_f(bg, 12, 2));
  // The file names no energy unit: the line ends with the separating blank.
  EXPECT_EQ(out[2], "Centroid =" + render_f(cen, 9, 2) + "+/-" + render_f(cenerr, 6, 4) +
                        ", Energy =" + render_f(e, 9, 2) + "+/-" + render_f(de, 6, 4) + " ");
  EXPECT_EQ(out[3], "Peak width =" + render_f(w, 6, 2) + "+/-" + render_f(werr, 6, 4) +
                        ", Peak area =" + render_f(p, 13, 2) + "+/-" +
                        render_f(static_cast<float>(std::sqrt(t + bg)), 9, 2));
  // The centroid is checked against the stated line position as well as against its own sum.
  EXPECT_LT(std::fabs(cen - 1035.4), 0.5);  // the window holds the line it was put around
}

}  // namespace
