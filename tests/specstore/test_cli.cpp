// specstore end to end: every command against a real temporary store, exact output,
// error lines and exit statuses, and a store left unchanged by every failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run.h"
#include "store/sqlite_store.h"

namespace {

using testsupport::RunResult;
using testsupport::TempDir;

// Fixture for running the specstore program as a child process, each test in its own temporary
// directory. Each test starts with no store, so a test that needs one first runs create.
class Cli : public ::testing::Test {
 protected:
  // Takes the arguments by value because it inserts the program path at the front of its own copy,
  // leaving the caller's vector unchanged.
  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), testsupport::program("specstore"));
    // store_env(dir) gives the environment the store is found through. The test without SPECSTORE
    // still finds experiment.db under dir, so the child's working directory is dir.
    return testsupport::run(args, testsupport::store_env(dir));
  }
  // Runs a command that must succeed and returns its standard output.
  std::string ok(const std::vector<std::string>& args) {
    RunResult r = run(args);
    // args[0] labels a failure with the command name, so ok must never be given an empty vector. A
    // success must also leave standard error empty, which rules out warnings as well as errors.
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }
  // The path the program reports in its messages and the file whose bytes the failure tests
  // compare before and after.
  std::string store_file() const { return (dir / "experiment.db").string(); }
  void write(const std::string& name, const std::string& text) {
    testsupport::write_file(dir / name, text);
  }

  // Each test gets its own directory, so the stores of different tests never meet.
  TempDir dir;
};

TEST_F(Cli, HelpOnTheToolAndEveryCommand) {
  RunResult r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  // rfind with position 0 matches only at the start, so this checks that the output begins with
  // the usage line.
  EXPECT_EQ(r.out.rfind("usage: specstore COMMAND [ARGUMENTS]\n", 0), 0u) << r.out;
  for (const char* c : {"create", "import", "export", "list", "show", "calibrate", "title",
                        "remove", "synth", "acquisition", "upgrade", "check", "archive"}) {
    r = run({c, "--help"});
    EXPECT_EQ(r.status, 0) << c;
    EXPECT_EQ(r.out.rfind(std::string("usage: specstore ") + c, 0), 0u) << r.out;
  }
  // Help alone, for the tool or any command, must not create the store.
  EXPECT_FALSE(std::filesystem::exists(store_file()));
}

TEST_F(Cli, HelpWordsAsValuesAreTakenLiterally) {
  ok({"create"});
  ok({"synth", "s", "--channels", "1", "--noiseless", "--title", "-h"});
  ok({"title", "s", "--help"});
  ok({"calibrate", "s", "1", "2", "--units", "-h"});
  // The title set with --title "-h" was replaced by title "s" "--help", and calibrate still counts
  // as calibrated with units "-h". So each word was taken as a value wherever a value was due.
  EXPECT_EQ(ok({"list"}), "s\t0..0\tcalibrated\t--help\n");
  // Where an option is expected, --help is the command's help and nothing is done.
  EXPECT_TRUE(ok({"import", "missing.txt", "--help"}).starts_with("usage: specstore import "));
  EXPECT_TRUE(ok({"calibrate", "s", "--help"}).starts_with("usage: specstore calibrate "));
  EXPECT_TRUE(ok({"show", "-h"}).starts_with("usage: specstore show "));
  // Help words given as option values are stored as they are and come back unchanged through show.
  EXPECT_TRUE(ok({"show", "s"}).find("units '-h'") != std::string::npos);
}

TEST_F(Cli, CreateMakesTheStoreOnceOnly) {
  FILE_STORE_ONLY();
  // The message names the store path as configured, here the absolute path from the environment.
  EXPECT_EQ(ok({"create"}), "created store " + store_file() + "\n");
  RunResult r = run({"create"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "specstore create: store exists already: " + store_file() + "\n");
}

TEST_F(Cli, WithoutSpecstoreTheStoreIsExperimentDbInTheWorkingDirectory) {
  testsupport::RunOptions o = testsupport::store_env(dir);
  // Without SPECSTORE the program falls back to experiment.db relative to its working directory.
  // That is why the message below shows the bare name, not the full path.
  o.env.erase("SPECSTORE");
  RunResult r = testsupport::run({testsupport::program("specstore"), "create"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "created store experiment.db\n");
  EXPECT_TRUE(std::filesystem::exists(store_file()));
  r = testsupport::run({testsupport::program("specstore"), "list"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
}

// With --noiseless each channel holds its expected count rounded on its own.
TEST_F(Cli, SynthNoiselessIsTheRoundedIntegral) {
  ok({"create"});
  const std::string truth = ok({"synth", "n", "--channels", "8", "--peak", "3.5:1000:2",
                                "--background", "10", "--noiseless", "--print-truth"});
  // sigma is fwhm divided by 2*sqrt(2 ln 2), 2/2.3548 = 0.8493. The peak's expected area falls
  // just short of 1000 because the tails beyond channels 0..7 are cut off. Background 10 in each
  // of 8 channels adds 80.
  EXPECT_EQ(
      truth,
      "channels 8 first 0 seed 1 noise none\n"
      "peak 1 centroid 3.5 area 1000 fwhm 2 sigma 0.8493218002880191 tail 0 expected 999.997518453983\n"
      "background linear flat 10 slope 0\n"
      "total expected 1079.997518453983 counts 1078\n");
  // The peak part per channel is 0, 9, 110, 380, 380, 110, 9, 0, which sums to 998. Rounding each
  // channel on its own gives 1078 in total, not the 1080 the expected total would round to.
  EXPECT_EQ(ok({"export", "n"}), "10\n19\n120\n390\n390\n120\n19\n10\n");
}

// Without --noiseless the counts are random, but the same seed and arguments must give the same
// counts byte for byte.
TEST_F(Cli, SynthCountsAreFixedBySeedAndArguments) {
  ok({"create"});
  const std::vector<std::string> args = {"--channels",   "12",        "--peak", "5:500:2.5:0.2",
                                         "--background", "exp:100:4", "--seed", "7"};
  std::vector<std::string> a = {"synth", "p"};
  a.insert(a.end(), args.begin(), args.end());
  ok(a);
  // Only the name changes, so q must match p exactly. The spectrum name must not feed into the
  // random draws.
  a[1] = "q";
  ok(a);
  const std::string p = ok({"export", "p"});
  EXPECT_EQ(p, "112\n67\n74\n94\n185\n190\n110\n37\n12\n12\n5\n6\n");
  EXPECT_EQ(ok({"export", "q"}), p);
  // This run gives no --seed, yet the counts below are fixed. The printed truth reports seed 1
  // when none is given, so these counts come from that seed.
  ok({"synth", "big", "--channels", "4", "--background", "1e6", "--first", "-2"});
  // Noise of about sqrt(1e6) = 1000 around each 1e6 shows that large counts are drawn as counts
  // near the mean, not clipped. A first channel of -2 is accepted.
  EXPECT_EQ(ok({"export", "big"}), "1000599\n1000209\n1000581\n998156\n");
}

TEST_F(Cli, ListShowCalibrateTitleRemove) {
  ok({"create"});
  ok({"synth", "a", "--channels", "4", "--background", "3", "--noiseless"});
  ok({"synth", "b b", "--channels", "2", "--first", "10", "--noiseless", "--title", "second one"});
  // Three coefficients, four errors and six correlations are given. The correlations are the upper
  // triangle of a 4 by 4 matrix in the order r01 r02 r03 r12 r13 r23, as the error messages in a
  // later test confirm.
  ok({"calibrate", "a", "0.5", "1.25", "-1e-07", "--units", "keV", "--errors", "0.1", "0.01", "0",
      "0", "--correlations", "-0.5", "0", "0", "0", "0", "0"});
  // List is sorted by name, one line per spectrum: name, first..last channel, calibration state
  // and title, separated by tabs.
  EXPECT_EQ(ok({"list"}),
            "a\t0..3\tcalibrated\tsynthetic spectrum\n"
            "b b\t10..11\tuncalibrated\tsecond one\n");
  // Four channels of 3 give minimum and maximum 3 and total 12. The three coefficients are padded
  // with a zero to four in the display.
  EXPECT_EQ(ok({"show", "a"}),
            "name: a\nidentifier: 0,1\ntitle: synthetic spectrum\nheader: \nchannels: 0 to 3 (4)\n"
            "value: 0\nminimum: 3\nmaximum: 3\ntotal counts: 12\n"
            "calibration: 3 coefficients, units 'keV'\n"
            "  coefficients: 0.5 1.25 -1e-07 0\n  errors: 0.1 0.01 0 0\n"
            "  correlations: -0.5 0 0 0 0 0\n");
  // --clear removes the calibration and needs no coefficients.
  ok({"calibrate", "a", "--clear"});
  ok({"title", "b b", "renamed title"});
  ok({"remove", "a"});
  EXPECT_EQ(ok({"list"}), "b b\t10..11\tuncalibrated\trenamed title\n");
  RunResult r = run({"show", "a"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "specstore show: no such spectrum: 'a'\n");
  // A new spectrum never gets the removed one's identifier.
  ok({"synth", "a", "--channels", "1"});
  // a was 0,1 and "b b" was 0,2, so the new a gets 0,3. The freed 0,1 is not reused.
  EXPECT_TRUE(ok({"show", "a"}).starts_with("name: a\nidentifier: 0,3\n"));
}

// One bad file makes the whole import fail, and no file of it is stored.
TEST_F(Cli, ImportIsAllOrNothing) {
  ok({"create"});
  write("good.txt", "5\n6\n7\n");
  write("bad.txt", "1\n2\nx\n");
  RunResult r = run({"import", "good.txt", "bad.txt", "--format", "text"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "specstore import: bad.txt: line 3: count \"x\" is not an integer\n");
  // good.txt came before bad.txt and parsed cleanly, yet the list is empty, so nothing of the
  // failed import was kept.
  EXPECT_EQ(ok({"list"}), "");
  std::filesystem::create_directory(dir / "sub");
  write("sub/good.txt", "8\n");
  // Both files derive the name good from the file name without its directory and extension. This
  // clash inside one import is refused even with --replace, which only applies to names already in
  // the store.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"import", "good.txt", "sub/good.txt"},
        std::vector<std::string>{"import", "good.txt", "sub/good.txt", "--replace"}}) {
    r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.err,
        "specstore import: sub/good.txt: spectrum name 'good' is made twice by this import\n");
  }
  EXPECT_EQ(ok({"list"}), "");
  // --first moves the channel numbers, so three counts occupy channels 100..102.
  EXPECT_EQ(ok({"import", "good.txt", "--format", "text", "--first", "100", "--title", "T"}),
            "imported good (100..102) from good.txt\n");
  // The same name again: refused without --replace, and nothing changes.
  write("good.txt", "9\n");
  r = run({"import", "good.txt", "--format", "text"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "specstore import: good.txt: spectrum exists already: 'good' (use --replace)\n");
  // The refused import left the stored counts untouched.
  EXPECT_EQ(ok({"export", "good"}), "5\n6\n7\n");
  ok({"import", "good.txt", "--format", "text", "--replace"});
  EXPECT_EQ(ok({"export", "good"}), "9\n");
  // The failed imports used no identifier, and after --replace the spectrum still reports 0,1.
  EXPECT_TRUE(ok({"show", "good"}).starts_with("name: good\nidentifier: 0,1\n"));
}

TEST_F(Cli, ExportSpeAndImportAgainKeepCountsAndCalibration) {
  ok({"create"});
  ok({"synth", "s", "--channels", "40", "--peak", "20:5000:3", "--background", "50:-0.5"});
  // 0.333333343 comes back from show as 0.33333334, the shortest form that reads back to the
  // stored value.
  ok({"calibrate", "s", "-3.25", "0.333333343", "2.5e-06", "--units", "keV"});
  ok({"export", "s", "--format", "spe", "-o", "s.spe"});
  ok({"import", "s.spe", "--name", "back"});
  // Export without --format writes one count per line, so equal outputs mean the spe round trip
  // kept every count.
  EXPECT_EQ(ok({"export", "back"}), ok({"export", "s"}));
  const std::string a = ok({"show", "s"}), b = ok({"show", "back"});
  // Compares everything from the calibration block on, since the name and identifier of the two
  // spectra differ.
  const auto from = [](const std::string& s) { return s.substr(s.find("calibration:")); };
  EXPECT_EQ(from(a), from(b));
  EXPECT_TRUE(from(a).starts_with(
      "calibration: 3 coefficients, units 'keV'\n  coefficients: -3.25 0.33333334 2.5e-06 0\n"))
      << from(a);
}

TEST_F(Cli, NamesAreStoredAndFoundExactly) {
  ok({"create"});
  // Quotes, semicolons, SQL text, non-ASCII bytes and a name of exactly 80 bytes must all be
  // stored and looked up as given.
  const std::vector<std::string> names = {"it's",       "say \"hi\"",
                                          "a;b",        "x'; DROP TABLE spectrum; --",
                                          "Zähler € ☢", std::string(80, 'z')};
  std::string listing;
  for (const auto& n : names) {
    ok({"synth", n, "--channels", "1", "--noiseless", "--title", n});
    listing += n + "\t0..0\tuncalibrated\t" + n + "\n";
  }
  EXPECT_EQ(ok({"list"}), listing);
  // Each name is found by show exactly as given.
  for (const auto& n : names) EXPECT_TRUE(ok({"show", n}).starts_with("name: " + n + "\n")) << n;
  // 81 bytes is one over the limit and counts as a usage error, status 2.
  RunResult r = run({"synth", std::string(81, 'z'), "--channels", "1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "specstore synth: spectrum name longer than 80 bytes (81): '" +
                       std::string(81, 'z') + "'\n");
  // A prefix of a stored name is not a match, so lookup is exact and not by prefix.
  r = run({"show", "Zähler"});
  EXPECT_EQ(r.status, 1);
}

// Tabs and newlines inside a name or title would break the one-line-per-item output, so list and
// show print each control character as '?'.
TEST_F(Cli, ListAndShowKeepOneLineASpectrumAndOneLineAnItem) {
  FILE_STORE_ONLY();
  ok({"create"});
  // Such a name is refused for a new spectrum now; a store of an earlier version may hold it.
  {
    // db writes through the store library and bypasses the command's name checks. The block ends
    // before the program runs, so the two do not overlap.
    store::SqliteStore db(store_file());
    ASSERT_EQ(db.connect(), store::kOk);
    store::Record r;
    r.name = "t\tab";
    r.title = "two\nlines";
    r.extent = store::Extent{0, 1, 0, 0, 0};
    r.counts = {0};
    ASSERT_EQ(db.store(r, false), store::kOk);
  }
  // The tab in the name and the newline in the title each print as '?', so the line keeps its four
  // tab-separated fields.
  EXPECT_EQ(ok({"list"}), "t?ab\t0..0\tuncalibrated\ttwo?lines\n");
  EXPECT_TRUE(ok({"show", "t\tab"})
                  .starts_with("name: t?ab\nidentifier: 0,1\ntitle: two?lines\nheader: \n"));
}

// One expected failure: the arguments, the exit status and the exact standard error text.
struct ErrorCase {
  std::vector<std::string> args;
  int status;
  std::string err;
};

// In these cases status 2 marks a bad command line, and status 1 marks a failure met while running
// or in the store. The 1e300 background parses but its count overflows, so it is status 1.
TEST_F(Cli, ErrorsAreOneLineAndLeaveTheStoreAlone) {
  FILE_STORE_ONLY();
  ok({"create"});
  ok({"synth", "s", "--channels", "4", "--noiseless"});
  // The raw bytes of the store file, so any write during the failures shows up, not only visible
  // changes to records.
  const std::string before = testsupport::read_file(store_file());
  // Control characters in names or commands appear as '?' in the messages too, so every error
  // stays a single line.
  const std::vector<ErrorCase> cases = {
      {{"frobnicate"},
       2,
       "specstore: unknown command 'frobnicate' (specstore --help lists them)\n"},
      {{"synth", "t", "--peak", "5:100"},
       2,
       "specstore synth: --peak: expected CH:AREA:FWHM[:TAIL], got '5:100'\n"},
      {{"synth", "t", "--peak", "5:100:0"},
       2,
       "specstore synth: --peak: fwhm must be positive in '5:100:0'\n"},
      {{"synth", "t", "--channels", "1,5"},
       2,
       "specstore synth: --channels: '1,5' is not a valid number\n"},
      {{"synth", "t", "--background", "exp:1"},
       2,
       "specstore synth: --background: expected exp:AMP:DECAY, got 'exp:1'\n"},
      {{"synth", "t", "--background", "1e300", "--channels", "1"},
       1,
       "specstore synth: synth: expected count at channel 0 exceeds 32 bits\n"},
      {{"synth", "s"}, 1, "specstore synth: spectrum exists already: 's' (use --replace)\n"},
      {{"calibrate", "s", "1"},
       2,
       "specstore calibrate: calibrate: give 2 to 4 coefficients c0 c1 [c2 [c3]], or --clear\n"},
      {{"calibrate", "s", "1", "x"},
       2,
       "specstore calibrate: coefficient 1: 'x' is not a valid number\n"},
      {{"calibrate", "s", "1", "2", "--units", "k\"eV"},
       1,
       "specstore calibrate: calibrate: calibration cannot be stored: bad calibration text: units or comment hold a quote or control character\n"},
      {{"export", "s", "--format", "cnf"},
       2,
       "specstore export: export: format must be text or spe, not 'cnf'\n"},
      {{"import", "nofile.txt"},
       1,
       "specstore import: nofile.txt: cannot read: No such file or directory\n"},
      {{"import"}, 2, "specstore import: import: no file given\n"},
      {{"remove", "none"}, 1, "specstore remove: no such spectrum: 'none'\n"},
      {{"title", "s"}, 2, "specstore title: title takes a spectrum name and a text\n"},
      {{"show", "a\nb"}, 1, "specstore show: no such spectrum: 'a?b'\n"},
      {{"synth", std::string(80, 'n') + "\n"},
       2,
       "specstore synth: spectrum name longer than 80 bytes (81): '" + std::string(80, 'n') +
           "?'\n"},
      {{"get\rit"}, 2, "specstore: unknown command 'get?it' (specstore --help lists them)\n"},
  };
  for (const ErrorCase& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // All cases failed without touching a single byte of the store, and the spectrum still holds its
  // zero counts.
  EXPECT_EQ(testsupport::read_file(store_file()), before);
  EXPECT_EQ(ok({"export", "s"}), "0\n0\n0\n0\n");
}

TEST_F(Cli, MissingAndForeignStoresAreRefusedUnchanged) {
  FILE_STORE_ONLY();
  RunResult r = run({"list"});
  EXPECT_EQ(r.status, 1);
  // A command other than create must not create the store.
  EXPECT_EQ(r.err, "specstore list: no store: " + store_file() + " does not exist\n");
  EXPECT_FALSE(std::filesystem::exists(store_file()));
  // A text file in the store's place must be refused, not overwritten or turned into a store.
  write("experiment.db", "channel count\n0 12\n");
  r = run({"synth", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "specstore synth: not a spectrum store: " + store_file() +
                       " is not an SQLite database\n");
  EXPECT_EQ(testsupport::read_file(store_file()), "channel count\n0 12\n");
}

// A file with two calibrations that differ: import says which became the calibration and
// how far the other lies at both ends; --use switches them and keeps the replaced one.
TEST_F(Cli, SeveralCalibrationsAreNamedAndSwitchedByUse) {
  // The spe files below end lines with CR LF, as written by the export.
  FILE_STORE_ONLY();
  ok({"create"});
  write(
      "eu.spe",
      "$SPEC_ID:\r\nEu-152\r\n$DATE_MEA:\r\n09/13/2018 08:39:08\r\n$MEAS_TIM:\r\n2289 2454\r\n$DATA:\r\n0 3\r\n"
      "1\r\n2\r\n3\r\n4\r\n$ENER_FIT:\r\n0 0.5\r\n$MCA_CAL:\r\n2\r\n1 0.5001 keV\r\n");
  write("near.spe",
        "$DATA:\r\n0 1\r\n1\r\n2\r\n$ENER_FIT:\r\n0 0.5\r\n$MCA_CAL:\r\n2\r\n0.09 0.5\r\n");
  // Two calibrations with different coefficients do not fail the import. Both are kept and the
  // choice is reported on standard error with status 0.
  RunResult r = run({"import", "eu.spe", "near.spe"});
  EXPECT_EQ(r.status, 0);
  // eu's offset calibration is 1 + 0.5001 ch and the fit is 0 + 0.5 ch. They differ by 0 - 1 =
  // -1.00 at channel 0 and by 1.5 - 2.5003 = -1.0003 at channel 3. near.spe's differ by only 0.09,
  // and no difference line is expected for it.
  EXPECT_EQ(
      r.err,
      "specstore import: eu.spe: 2 calibrations: $MCA_CAL: became the calibration of 'eu', $ENER_FIT: calibration 1\n"
      "specstore import: eu.spe: calibration 1 ($ENER_FIT:) differs from it by -1.00 keV at channel 0 and by "
      "-1.00 keV at channel 3 (up to 1.00 keV); 'specstore calibrate eu --use 1' makes it the calibration\n"
      "specstore import: near.spe: 2 calibrations: $MCA_CAL: became the calibration of 'near', $ENER_FIT: calibration 1\n");
  const std::string mca =
      "2 coefficients, units 'keV'\n  coefficients: 1 0.5001 0 0\n  errors: 0 0 0 0\n  correlations: 0 0 0 0 0 0\n";
  const std::string ener =
      "2 coefficients, units ''\n  coefficients: 0 0.5 0 0\n  errors: 0 0 0 0\n  correlations: 0 0 0 0 0 0\n";
  const std::string head =
      "name: eu\nidentifier: 0,1\ntitle: Eu-152\nheader: \nchannels: 0 to 3 (4)\nvalue: 0\nminimum: 1\n"
      "maximum: 4\ntotal counts: 10\nacquisition:\n  live time: 2289 s\n  real time: 2454 s\n"
      "  start: 2018-09-13T08:39:08 (local time)\n  detector: \n  geometry: \n";
  EXPECT_EQ(ok({"show", "eu"}), head + "calibration: " + mca + "calibration 1: " + ener);
  // --use swaps the two: the numbered calibration becomes the main one and the replaced one takes
  // its number.
  EXPECT_EQ(ok({"calibrate", "eu", "--use", "1"}),
            "eu: calibration 1 became the calibration; the one it replaced is calibration 1 now\n");
  EXPECT_EQ(ok({"show", "eu"}), head + "calibration: " + ener + "calibration 1: " + mca);
  const std::string before = testsupport::read_file(store_file());
  struct ErrorCase {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Calibration numbers start at 1. A number past the last is a failure on the spectrum (status
  // 1), while 0 is a bad argument (status 2).
  const ErrorCase cases[] = {
      {{"calibrate", "eu", "--use", "2"},
       1,
       "specstore calibrate: 'eu' has no calibration 2 (specstore show eu lists its calibrations)\n"},
      {{"calibrate", "eu", "--use", "0"},
       2,
       "specstore calibrate: --use: calibration number 0 below 1\n"},
      {{"calibrate", "eu", "--use", "1", "1", "2"},
       2,
       "specstore calibrate: calibrate: --use takes no coefficients\n"},
  };
  for (const ErrorCase& c : cases) {
    r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
  // None of the refused --use calls changed the store file.
  EXPECT_EQ(testsupport::read_file(store_file()), before);
}

TEST_F(Cli, AcquisitionIsSetShownAndWrittenToSpe) {
  FILE_STORE_ONLY();
  ok({"create"});
  ok({"synth", "s", "--channels", "2", "--background", "3", "--noiseless"});
  // Nothing known: show says nothing of it, as before.
  EXPECT_EQ(ok({"show", "s"}).find("acquisition"), std::string::npos);
  ok({"acquisition", "s", "--live", "99.5", "--real", "100.25", "--start",
      "2019-07-04T12:11:12.5+02:00"});
  ok({"acquisition", "s", "--detector", "HPGe 40 %", "--geometry", "Marinelli 1 L"});
  // The two acquisition calls were merged, not replaced. The start's offset is taken off to show
  // it in UTC with a Z.
  EXPECT_EQ(
      ok({"show", "s"}),
      "name: s\nidentifier: 0,1\ntitle: synthetic spectrum\nheader: \nchannels: 0 to 1 (2)\nvalue: 0\n"
      "minimum: 3\nmaximum: 3\ntotal counts: 6\nacquisition:\n  live time: 99.5 s\n  real time: 100.25 s\n"
      "  start: 2019-07-04T10:11:12.5Z\n  detector: HPGe 40 %\n  geometry: Marinelli 1 L\ncalibration: none\n");
  // Without -o the spe text goes to standard output, and what spe cannot hold is listed on
  // standard error with status 0.
  RunResult r = run({"export", "s", "--format", "spe"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(
      r.out,
      "$SPEC_ID:\r\nsynthetic spectrum\r\n$DATE_MEA:\r\n07/04/2019 10:11:12\r\n$MEAS_TIM:\r\n99.5 100.25\r\n"
      "$DATA:\r\n0 1\r\n3\r\n3\r\n");
  EXPECT_EQ(
      r.err,
      "specstore export: s: the spe format does not keep the fraction of a second of the start, the zone "
      "of the start (UTC, written as it is), the detector text, the geometry text\n");
  // Through an spe file and back: the times and the start to the second, as local time.
  write("s.spe", r.out);
  ok({"import", "s.spe", "--name", "back"});
  // Through spe the start loses its fraction and zone, and is read back as local time.
  EXPECT_NE(ok({"show", "back"})
                .find("acquisition:\n  live time: 99.5 s\n  real time: 100.25 s\n"
                      "  start: 2019-07-04T10:11:12 (local time)\n"),
            std::string::npos);

  const std::string before = testsupport::read_file(store_file());
  struct ErrorCase {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // A live time above the stored real time is refused, as is a start on a day that does not exist
  // in that year.
  const ErrorCase cases[] = {
      {{"acquisition", "s"},
       2,
       "specstore acquisition: acquisition: give at least one of --live, --real, --start, --detector, --geometry, --detector-kind\n"},
      {{"acquisition", "s", "--detector-kind", "HPGe"},
       2,
       "specstore acquisition: --detector-kind: 'HPGe' is not hpge, scintillator or unknown\n"},
      {{"acquisition", "s", "--live", "101"},
       2,
       "specstore acquisition: acquisition: live time 101 s above the real time 100.25 s\n"},
      {{"acquisition", "s", "--live", "-1"},
       2,
       "specstore acquisition: --live: '-1' is negative\n"},
      {{"acquisition", "s", "--real", "inf"},
       2,
       "specstore acquisition: --real: 'inf' is not finite\n"},
      {{"acquisition", "s", "--start", "2019-02-29T00:00:00Z"},
       2,
       "specstore acquisition: --start: '2019-02-29T00:00:00Z' is not a date and time such as 2019-07-04T10:11:12Z\n"},
      {{"acquisition", "s", "--detector", "a\nb"},
       2,
       "specstore acquisition: acquisition: detector text holds a control character\n"},
      {{"acquisition", "s", "--frob", "1"},
       2,
       "specstore acquisition: acquisition: unknown option '--frob'\n"},
      {{"acquisition", "none", "--live", "1"},
       1,
       "specstore acquisition: no such spectrum: 'none'\n"},
  };
  for (const ErrorCase& c : cases) {
    r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[1];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // None of the refused acquisition calls changed the store file.
  EXPECT_EQ(testsupport::read_file(store_file()), before);
}

// show --json: the whole record as one JSON object, reals in shortest round-trip form,
// null where nothing is known.
TEST_F(Cli, ShowJsonIsTheWholeRecord) {
  // The name holds a quote and the title a control byte, to check the escaping in the JSON output.
  FILE_STORE_ONLY();
  ok({"create"});
  ok({"synth", "a\"b", "--channels", "3", "--background", "2", "--noiseless", "--title",
      "t\u00e9\x01"});
  ok({"calibrate", "a\"b", "0.5", "1.25", "-1e-07", "--units", "keV", "--errors", "0.1", "0.01",
      "0.001", "0", "--correlations", "-0.5", "0.25", "0", "0.125", "0", "0"});
  ok({"acquisition", "a\"b", "--live", "10", "--start", "2023-06-07T05:52:00", "--detector-kind",
      "hpge"});
  // The 6 correlations give a symmetric 3 by 3 matrix with ones on the diagonal: r01=-0.5,
  // r02=0.25, r12=0.125. Four errors are given but only three appear, one for each coefficient.
  // Unknown values print as null.
  EXPECT_EQ(
      ok({"show", "a\"b", "--json"}),
      "{\"name\":\"a\\\"b\",\"identifier\":[0,1],\"title\":\"t\u00e9\\u0001\",\"header\":\"\","
      "\"channels\":{\"first\":0,\"count\":3},\"rows\":null,\"value\":0,\"minimum\":2,\"maximum\":2,"
      "\"total_counts\":6,\"acquisition\":{\"live_time_s\":10,\"real_time_s\":null,"
      "\"start\":\"2023-06-07T05:52:00\",\"start_is_local\":true,\"detector\":\"\",\"geometry\":\"\","
      "\"detector_kind\":\"hpge\"},"
      "\"calibration\":{\"units\":\"keV\",\"coefficients\":[0.5,1.25,-1e-07],\"errors\":[0.1,0.01,0.001],"
      "\"correlations\":[[1,-0.5,0.25],[-0.5,1,0.125],[0.25,0.125,1]]},\"numbered_calibrations\":[],"
      "\"width_calibration\":null}\n");
  // A width calibration, as the width fit stores it, shown in both forms.
  {
    store::SqliteStore db(store_file());
    ASSERT_EQ(db.connect(), store::kOk);
    store::Ident id;
    ASSERT_EQ(db.find("a\"b", id), store::kOk);
    store::WidthCalibration w;
    w.present = true;
    w.a = 1.5;
    w.b = 0.002;
    w.c = -1e-9;
    // Nine values in row order form a 3 by 3 covariance matrix for a, b and c.
    w.covariance = {0.01, -1e-5, 0, -1e-5, 1e-8, 0, 0, 0, 0};
    w.note = "511 keV left out";
    ASSERT_EQ(db.set_width(id, w), store::kOk);
  }
  const std::string shown = ok({"show", "a\"b"});
  // Plain show prints the covariance as one flat row of nine, while JSON nests it in rows of
  // three.
  EXPECT_EQ(shown.substr(shown.find("width")),
            "width calibration: FWHM^2 = a + b E + c E^2 (keV)\n  coefficients: 1.5 0.002 -1e-09\n"
            "  covariance: 0.01 -1e-05 0 -1e-05 1e-08 0 0 0 0\n  note: 511 keV left out\n");
  const std::string json = ok({"show", "a\"b", "--json"});
  EXPECT_EQ(
      json.substr(json.find("\"width_calibration\"")),
      "\"width_calibration\":{\"a\":1.5,\"b\":0.002,\"c\":-1e-09,\"covariance\":[[0.01,-1e-05,0],"
      "[-1e-05,1e-08,0],[0,0,0]],\"note\":\"511 keV left out\"}}\n");
  // A misspelt option is refused as unknown, not taken as a prefix of --json.
  RunResult r = run({"show", "a\"b", "--jsn"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "specstore show: show: unknown option '--jsn'\n");
}

// Names and calibrations that cannot be right are refused with what is wrong, and the
// store stays as it was.
TEST_F(Cli, RefusesNamesAndCalibrationsThatCannotBeRight) {
  FILE_STORE_ONLY();
  ok({"create"});
  ok({"synth", "s", "--channels", "2", "--noiseless"});
  write("x .txt", "1\n");
  write("ok.txt", "1\n");
  const std::string before = testsupport::read_file(store_file());
  // Error positions count from 0. The second value is s1, and the fourth correlation is r12 in the
  // order r01 r02 r03 r12.
  const ErrorCase cases[] = {
      {{"synth", "a "}, 2, "specstore synth: spectrum name 'a ' ends in a blank\n"},
      {{"synth", "t\tab"}, 2, "specstore synth: spectrum name 't?ab' holds a control character\n"},
      {{"import", "ok.txt", "--name", "-a"},
       2,
       "specstore import: spectrum name '-a' begins with '-'\n"},
      {{"import", "ok.txt", "--name", "a\x7f"},
       2,
       "specstore import: spectrum name 'a?' holds a control character\n"},
      {{"import", "x .txt"},
       1,
       "specstore import: x .txt: spectrum name 'x ' ends in a blank (use --name)\n"},
      {{"calibrate", "s", "1", "2", "--errors", "0.1", "-0.01", "0", "0"},
       2,
       "specstore calibrate: --errors: s1 = -0.01 is negative\n"},
      {{"calibrate", "s", "1", "2", "--correlations", "0", "0", "0", "1.5", "0", "0"},
       2,
       "specstore calibrate: --correlations: r12 = 1.5 lies outside -1 to 1\n"},
      {{"calibrate", "s", "1", "2", "--correlations", "-1.0000001", "0", "0", "0", "0", "0"},
       2,
       "specstore calibrate: --correlations: r01 = -1.0000001 lies outside -1 to 1\n"},
  };
  // Each name check refuses with status 2 for a name given outright. A name taken from a file name
  // fails with status 1 and suggests --name.
  for (const ErrorCase& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[1];
    EXPECT_EQ(r.err, c.err);
  }
  // No refused name or calibration left a mark on the store file.
  EXPECT_EQ(testsupport::read_file(store_file()), before);
  // The limits themselves are fine.
  ok({"calibrate", "s", "1", "2", "--errors", "0", "0", "0", "0", "--correlations", "-1", "1", "0",
      "0", "0", "0"});
}

}  // namespace
