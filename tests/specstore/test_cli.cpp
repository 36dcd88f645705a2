// specstore end to end: every command against a real temporary store, exact output,
// error lines and exit statuses, and a store left unchanged by every failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run.h"

namespace {

using testsupport::RunResult;
using testsupport::TempDir;

class Cli : public ::testing::Test {
 protected:
  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), testsupport::program("specstore"));
    return testsupport::run(args, testsupport::store_env(dir));
  }
  // Runs a command that must succeed and returns its standard output.
  std::string ok(const std::vector<std::string>& args) {
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }
  std::string store_file() const { return (dir / "experiment.db").string(); }
  void write(const std::string& name, const std::string& text) { testsupport::write_file(dir / name, text); }

  TempDir dir;
};

TEST_F(Cli, HelpOnTheToolAndEveryCommand) {
  RunResult r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("usage: specstore COMMAND [ARGUMENTS]\n", 0), 0u) << r.out;
  for (const char* c : {"create", "import", "export", "list", "show", "calibrate", "title", "remove", "synth"}) {
    r = run({c, "--help"});
    EXPECT_EQ(r.status, 0) << c;
    EXPECT_EQ(r.out.rfind(std::string("usage: specstore ") + c, 0), 0u) << r.out;
  }
  EXPECT_FALSE(std::filesystem::exists(store_file()));
}

TEST_F(Cli, HelpWordsAsValuesAreTakenLiterally) {
  ok({"create"});
  ok({"synth", "s", "--channels", "1", "--noiseless", "--title", "-h"});
  ok({"title", "s", "--help"});
  ok({"calibrate", "s", "1", "2", "--units", "-h"});
  EXPECT_EQ(ok({"list"}), "s\t0..0\tcalibrated\t--help\n");
  // Where an option is expected, --help is the command's help and nothing is done.
  EXPECT_TRUE(ok({"import", "missing.txt", "--help"}).starts_with("usage: specstore import "));
  EXPECT_TRUE(ok({"calibrate", "s", "--help"}).starts_with("usage: specstore calibrate "));
  EXPECT_TRUE(ok({"show", "-h"}).starts_with("usage: specstore show "));
  EXPECT_TRUE(ok({"show", "s"}).find("units '-h'") != std::string::npos);
}

TEST_F(Cli, CreateMakesTheStoreOnceOnly) {
  FILE_STORE_ONLY();
  EXPECT_EQ(ok({"create"}), "created store " + store_file() + "\n");
  RunResult r = run({"create"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "specstore create: store exists already: " + store_file() + "\n");
}

TEST_F(Cli, WithoutSpecstoreTheStoreIsExperimentDbInTheWorkingDirectory) {
  testsupport::RunOptions o = testsupport::store_env(dir);
  o.env.erase("SPECSTORE");
  RunResult r = testsupport::run({testsupport::program("specstore"), "create"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "created store experiment.db\n");
  EXPECT_TRUE(std::filesystem::exists(store_file()));
  r = testsupport::run({testsupport::program("specstore"), "list"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Cli, SynthNoiselessIsTheRoundedIntegral) {
  ok({"create"});
  const std::string truth = ok({"synth", "n", "--channels", "8", "--peak", "3.5:1000:2", "--background",
                                "10", "--noiseless", "--print-truth"});
  EXPECT_EQ(truth,
            "channels 8 first 0 seed 1 noise none\n"
            "peak 1 centroid 3.5 area 1000 fwhm 2 sigma 0.8493218002880191 tail 0 expected 999.997518453983\n"
            "background linear flat 10 slope 0\n"
            "total expected 1079.997518453983 counts 1078\n");
  EXPECT_EQ(ok({"export", "n"}), "10\n19\n120\n390\n390\n120\n19\n10\n");
}

TEST_F(Cli, SynthCountsAreFixedBySeedAndArguments) {
  ok({"create"});
  const std::vector<std::string> args = {"--channels", "12", "--peak", "5:500:2.5:0.2", "--background",
                                         "exp:100:4", "--seed", "7"};
  std::vector<std::string> a = {"synth", "p"};
  a.insert(a.end(), args.begin(), args.end());
  ok(a);
  a[1] = "q";
  ok(a);
  const std::string p = ok({"export", "p"});
  EXPECT_EQ(p, "112\n67\n74\n94\n185\n190\n110\n37\n12\n12\n5\n6\n");
  EXPECT_EQ(ok({"export", "q"}), p);
  ok({"synth", "big", "--channels", "4", "--background", "1e6", "--first", "-2"});
  EXPECT_EQ(ok({"export", "big"}), "1000599\n1000209\n1000581\n998156\n");
}

TEST_F(Cli, ListShowCalibrateTitleRemove) {
  ok({"create"});
  ok({"synth", "a", "--channels", "4", "--background", "3", "--noiseless"});
  ok({"synth", "b b", "--channels", "2", "--first", "10", "--noiseless", "--title", "second one"});
  ok({"calibrate", "a", "0.5", "1.25", "-1e-07", "--units", "keV", "--errors", "0.1", "0.01", "0", "0",
      "--correlations", "-0.5", "0", "0", "0", "0", "0"});
  EXPECT_EQ(ok({"list"}),
            "a\t0..3\tcalibrated\tsynthetic spectrum\n"
            "b b\t10..11\tuncalibrated\tsecond one\n");
  EXPECT_EQ(ok({"show", "a"}),
            "name: a\nidentifier: 0,1\ntitle: synthetic spectrum\nheader: \nchannels: 0 to 3 (4)\n"
            "value: 0\nminimum: 3\nmaximum: 3\ntotal counts: 12\n"
            "calibration: 3 coefficients, units 'keV'\n"
            "  coefficients: 0.5 1.25 -1e-07 0\n  errors: 0.1 0.01 0 0\n"
            "  correlations: -0.5 0 0 0 0 0\n");
  ok({"calibrate", "a", "--clear"});
  ok({"title", "b b", "renamed title"});
  ok({"remove", "a"});
  EXPECT_EQ(ok({"list"}), "b b\t10..11\tuncalibrated\trenamed title\n");
  RunResult r = run({"show", "a"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "specstore show: no such spectrum: 'a'\n");
  // A new spectrum never gets the removed one's identifier.
  ok({"synth", "a", "--channels", "1"});
  EXPECT_TRUE(ok({"show", "a"}).starts_with("name: a\nidentifier: 0,3\n"));
}

TEST_F(Cli, ImportIsAllOrNothing) {
  ok({"create"});
  write("good.txt", "5\n6\n7\n");
  write("bad.txt", "1\n2\nx\n");
  RunResult r = run({"import", "good.txt", "bad.txt", "--format", "text"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "specstore import: bad.txt: line 3: count \"x\" is not an integer\n");
  EXPECT_EQ(ok({"list"}), "");
  std::filesystem::create_directory(dir / "sub");
  write("sub/good.txt", "8\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"import", "good.txt", "sub/good.txt"},
        std::vector<std::string>{"import", "good.txt", "sub/good.txt", "--replace"}}) {
    r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "specstore import: sub/good.txt: spectrum name 'good' is made twice by this import\n");
  }
  EXPECT_EQ(ok({"list"}), "");
  EXPECT_EQ(ok({"import", "good.txt", "--format", "text", "--first", "100", "--title", "T"}),
            "imported good (100..102) from good.txt\n");
  // The same name again: refused without --replace, and nothing changes.
  write("good.txt", "9\n");
  r = run({"import", "good.txt", "--format", "text"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "specstore import: good.txt: spectrum exists already: 'good' (use --replace)\n");
  EXPECT_EQ(ok({"export", "good"}), "5\n6\n7\n");
  ok({"import", "good.txt", "--format", "text", "--replace"});
  EXPECT_EQ(ok({"export", "good"}), "9\n");
  EXPECT_TRUE(ok({"show", "good"}).starts_with("name: good\nidentifier: 0,1\n"));
}

TEST_F(Cli, ExportSpeAndImportAgainKeepCountsAndCalibration) {
  ok({"create"});
  ok({"synth", "s", "--channels", "40", "--peak", "20:5000:3", "--background", "50:-0.5"});
  ok({"calibrate", "s", "-3.25", "0.333333343", "2.5e-06", "--units", "keV"});
  ok({"export", "s", "--format", "spe", "-o", "s.spe"});
  ok({"import", "s.spe", "--name", "back"});
  EXPECT_EQ(ok({"export", "back"}), ok({"export", "s"}));
  const std::string a = ok({"show", "s"}), b = ok({"show", "back"});
  const auto from = [](const std::string& s) { return s.substr(s.find("calibration:")); };
  EXPECT_EQ(from(a), from(b));
  EXPECT_TRUE(from(a).starts_with(
      "calibration: 3 coefficients, units 'keV'\n  coefficients: -3.25 0.33333334 2.5e-06 0\n"))
      << from(a);
}

TEST_F(Cli, NamesAreStoredAndFoundExactly) {
  ok({"create"});
  const std::vector<std::string> names = {"it's", "say \"hi\"", "a;b", "x'; DROP TABLE spectrum; --",
                                          "Zähler € ☢", std::string(80, 'z')};
  std::string listing;
  for (const auto& n : names) {
    ok({"synth", n, "--channels", "1", "--noiseless", "--title", n});
    listing += n + "\t0..0\tuncalibrated\t" + n + "\n";
  }
  EXPECT_EQ(ok({"list"}), listing);
  for (const auto& n : names) EXPECT_TRUE(ok({"show", n}).starts_with("name: " + n + "\n")) << n;
  RunResult r = run({"synth", std::string(81, 'z'), "--channels", "1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "specstore synth: spectrum name longer than 80 bytes (81): '" + std::string(81, 'z') + "'\n");
  r = run({"show", "Zähler"});
  EXPECT_EQ(r.status, 1);
}

TEST_F(Cli, ListAndShowKeepOneLineASpectrumAndOneLineAnItem) {
  ok({"create"});
  ok({"synth", "t\tab", "--channels", "1", "--noiseless", "--title", "two\nlines"});
  EXPECT_EQ(ok({"list"}), "t?ab\t0..0\tuncalibrated\ttwo?lines\n");
  EXPECT_TRUE(ok({"show", "t\tab"}).starts_with("name: t?ab\nidentifier: 0,1\ntitle: two?lines\nheader: \n"));
}

struct ErrorCase {
  std::vector<std::string> args;
  int status;
  std::string err;
};

TEST_F(Cli, ErrorsAreOneLineAndLeaveTheStoreAlone) {
  FILE_STORE_ONLY();
  ok({"create"});
  ok({"synth", "s", "--channels", "4", "--noiseless"});
  const std::string before = testsupport::read_file(store_file());
  const std::vector<ErrorCase> cases = {
      {{"frobnicate"}, 2, "specstore: unknown command 'frobnicate' (specstore --help lists them)\n"},
      {{"synth", "t", "--peak", "5:100"}, 2, "specstore synth: --peak: expected CH:AREA:FWHM[:TAIL], got '5:100'\n"},
      {{"synth", "t", "--peak", "5:100:0"}, 2, "specstore synth: --peak: fwhm must be positive in '5:100:0'\n"},
      {{"synth", "t", "--channels", "1,5"}, 2, "specstore synth: --channels: '1,5' is not a valid number\n"},
      {{"synth", "t", "--background", "exp:1"}, 2, "specstore synth: --background: expected exp:AMP:DECAY, got 'exp:1'\n"},
      {{"synth", "t", "--background", "1e300", "--channels", "1"}, 1,
       "specstore synth: synth: expected count at channel 0 exceeds 32 bits\n"},
      {{"synth", "s"}, 1, "specstore synth: spectrum exists already: 's' (use --replace)\n"},
      {{"calibrate", "s", "1"}, 2, "specstore calibrate: calibrate: give 2 to 4 coefficients c0 c1 [c2 [c3]], or --clear\n"},
      {{"calibrate", "s", "1", "x"}, 2, "specstore calibrate: coefficient 1: 'x' is not a valid number\n"},
      {{"calibrate", "s", "1", "2", "--units", "k\"eV"}, 1,
       "specstore calibrate: calibrate: calibration cannot be stored: bad calibration text: units or comment hold a quote or control character\n"},
      {{"export", "s", "--format", "cnf"}, 2, "specstore export: export: format must be text or spe, not 'cnf'\n"},
      {{"import", "nofile.txt"}, 1, "specstore import: nofile.txt: cannot read: No such file or directory\n"},
      {{"import"}, 2, "specstore import: import: no file given\n"},
      {{"remove", "none"}, 1, "specstore remove: no such spectrum: 'none'\n"},
      {{"title", "s"}, 2, "specstore title: title takes a spectrum name and a text\n"},
      {{"show", "a\nb"}, 1, "specstore show: no such spectrum: 'a?b'\n"},
      {{"synth", std::string(80, 'n') + "\n"}, 2,
       "specstore synth: spectrum name longer than 80 bytes (81): '" + std::string(80, 'n') + "?'\n"},
      {{"get\rit"}, 2, "specstore: unknown command 'get?it' (specstore --help lists them)\n"},
  };
  for (const ErrorCase& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(testsupport::read_file(store_file()), before);
  EXPECT_EQ(ok({"export", "s"}), "0\n0\n0\n0\n");
}

TEST_F(Cli, MissingAndForeignStoresAreRefusedUnchanged) {
  FILE_STORE_ONLY();
  RunResult r = run({"list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "specstore list: no store: " + store_file() + " does not exist\n");
  EXPECT_FALSE(std::filesystem::exists(store_file()));
  write("experiment.db", "channel count\n0 12\n");
  r = run({"synth", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "specstore synth: not a spectrum store: " + store_file() + " is not an SQLite database\n");
  EXPECT_EQ(testsupport::read_file(store_file()), "channel count\n0 12\n");
}

}  // namespace
