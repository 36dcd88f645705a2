// The records kept beside the counts (acquisition, width calibration, efficiency curves)
// on both engines, their checks, and stores of the earlier layout: read as before, the
// new records refused until `specstore upgrade`, which keeps everything else.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <limits>

#include "run.h"
#include "store/backend.h"
#include "store/memory_backend.h"
#include "store/records.h"
#include "store/sqlite_store.h"

namespace {

using namespace store;
namespace fs = std::filesystem;
using testsupport::run;

// The unknown time in the acquisition cases below.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Doubles are compared by their bits, so -0.0 differs from 0.0 and a NaN equals a NaN of the same
// bits, unlike ==.
uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }

// The client connects through sexpt, which reports only through its status. The status starts at
// -1 so a call that never sets it is seen as a failure.
int32_t connect_client() {
  int32_t status = -1;
  sexpt(status);
  return status;
}

// Defines `name` with `count` channels through the client's sdef, passing the name's byte length
// beside it; a failure is recorded without stopping the test.
Ident define(const std::string& name, int32_t count) {
  Ident id;
  int32_t status = -1;
  sdef(id, 0, count, 0, 0, 0, name, static_cast<int32_t>(name.size()), status);
  EXPECT_EQ(status, kOk) << last_error();
  return id;
}

// Each test runs on the in-memory engine and on a fresh SQLite file.
class Records : public ::testing::TestWithParam<bool> {
 protected:
  // With true, the client is pointed at a fresh SQLite file through SPECSTORE and given no backend
  // of its own. With false, it is handed a MemoryBackend. Either way it is connected before the
  // test body runs.
  void SetUp() override {
    if (GetParam()) {
      const std::string path = (dir / "experiment.db").string();
      ::setenv("SPECSTORE", path.c_str(), 1);
      ASSERT_EQ(SqliteStore::create(path), kOk);
      use_backend(nullptr);
    } else {
      use_backend(std::make_unique<MemoryBackend>());
    }
    ASSERT_EQ(connect_client(), kOk) << last_error();
  }
  // Drops the backend and the variable so the next test, including the Layout ones, starts with
  // nothing set.
  void TearDown() override {
    use_backend(nullptr);
    ::unsetenv("SPECSTORE");
  }
  // Declared as a member, so it outlives TearDown and the file is removed only after the client
  // has let go of it.
  testsupport::TempDir dir;
};

TEST_P(Records, AcquisitionRoundTripsEveryBit) {
  const Ident a = define("a", 8), b = define("b", 8);
  Acquisition none;
  // A spectrum whose acquisition was never written reads as unknown: NaN times and an empty start.
  ASSERT_EQ(read_acquisition(a, none), kOk);
  EXPECT_TRUE(std::isnan(none.live_time) && std::isnan(none.real_time));
  EXPECT_EQ(none.start, "");

  // Each case overwrites the last on the same spectrum, so each also proves no field lingers from
  // before. For example, the third case's empty start comes back empty after the second case's
  // full one.
  const std::vector<Acquisition> cases = {
      {3600.25, 3612.5, "2019-07-04T10:11:12Z", false, "HPGe 40 %", "Marinelli 1 L", "hpge"},
      {-0.0, 1e-6, "2000-02-29T23:59:60.125", true, "", "", ""},  // the shortest time kept
      {kNaN, 1e300, "", false, "", "x", ""},
      {0.1 + 0.2, kNaN, "1999-12-31T00:00:00.5Z", false, "", "", ""},
      {kNaN, kNaN, "", false, "", "", "scintillator"},  // the kind alone is worth a record
  };
  for (const Acquisition& c : cases) {
    ASSERT_EQ(write_acquisition(a, c), kOk) << last_error();
    Acquisition got;
    // Pre-filled so that a read which skipped a field would leave "stale" behind and fail.
    got.detector = "stale";
    ASSERT_EQ(read_acquisition(a, got), kOk);
    EXPECT_EQ(bits(got.live_time), bits(c.live_time)) << c.start;
    EXPECT_EQ(bits(got.real_time), bits(c.real_time)) << c.start;
    EXPECT_EQ(got.start, c.start);
    EXPECT_EQ(got.start_is_local, c.start_is_local);
    EXPECT_EQ(got.detector, c.detector);
    EXPECT_EQ(got.geometry, c.geometry);
    EXPECT_EQ(got.detector_kind, c.detector_kind);
  }
  // The other spectrum is untouched; a cleared acquisition reads unknown again.
  ASSERT_EQ(read_acquisition(b, none), kOk);
  EXPECT_TRUE(std::isnan(none.live_time));
  // Writing a default-built acquisition clears the record.
  ASSERT_EQ(write_acquisition(a, Acquisition{}), kOk);
  Acquisition cleared;
  ASSERT_EQ(read_acquisition(a, cleared), kOk);
  EXPECT_TRUE(std::isnan(cleared.real_time));
  EXPECT_EQ(cleared.start, "");
}

TEST_P(Records, WidthCalibrationRoundTripsEveryBit) {
  const Ident id = define("w", 8);
  WidthCalibration w;
  w.present = true;
  // `present` is set before the read, so the read itself must set it false.
  ASSERT_EQ(read_width_calibration(id, w), kOk);
  EXPECT_FALSE(w.present);
  WidthCalibration in;
  in.present = true;
  in.a = 1.0 / 3.0;
  in.b = -0.0;
  in.c = 2.5e-7;
  for (size_t i = 0; i < 9; ++i)
    in.covariance[i] = (i % 4 == 0 ? 1.0 : -0.25) / (1.0 + static_cast<double>(i));
  in.note = "511 keV left out: annihilation line";
  ASSERT_EQ(write_width_calibration(id, in), kOk) << last_error();
  WidthCalibration got;
  ASSERT_EQ(read_width_calibration(id, got), kOk);
  EXPECT_TRUE(got.present);
  EXPECT_EQ(bits(got.a), bits(in.a));
  EXPECT_EQ(bits(got.b), bits(in.b));
  EXPECT_EQ(bits(got.c), bits(in.c));
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(bits(got.covariance[i]), bits(in.covariance[i])) << i;
  EXPECT_EQ(got.note, in.note);
  // A default-built calibration (`present` false) clears what was kept.
  ASSERT_EQ(write_width_calibration(id, WidthCalibration{}), kOk);
  ASSERT_EQ(read_width_calibration(id, got), kOk);
  EXPECT_FALSE(got.present);
}

TEST_P(Records, EfficiencyCurvesByName) {
  // The list starts non-empty, so the call must clear it and not append to it.
  std::vector<std::string> names{"stale"};
  ASSERT_EQ(list_efficiency_curves(names), kOk);
  EXPECT_TRUE(names.empty());
  ASSERT_EQ(write_efficiency_curve({"top 10 cm", "{\"a\":1}"}, false), kOk) << last_error();
  ASSERT_EQ(write_efficiency_curve({"bottom", "{\"b\":2}"}, false), kOk);
  EXPECT_EQ(write_efficiency_curve({"bottom", "{}"}, false), kExists);
  EXPECT_EQ(last_error(), "efficiency curve exists already: 'bottom'");
  ASSERT_EQ(write_efficiency_curve({"bottom", "{\"b\":3}"}, true), kOk);
  EfficiencyCurve c;
  ASSERT_EQ(read_efficiency_curve("bottom", c), kOk);
  EXPECT_EQ(c.name, "bottom");
  EXPECT_EQ(c.json, "{\"b\":3}");
  ASSERT_EQ(list_efficiency_curves(names), kOk);
  // "bottom" comes first though "top 10 cm" was written first.
  EXPECT_EQ(names, (std::vector<std::string>{"bottom", "top 10 cm"}));
  ASSERT_EQ(remove_efficiency_curve("bottom"), kOk);
  // Both the second removal and the read of the removed curve give the same status and message.
  for (int32_t s : {remove_efficiency_curve("bottom"), read_efficiency_curve("bottom", c)}) {
    EXPECT_EQ(s, kNoSpectrum);
    EXPECT_EQ(last_error(), "no such efficiency curve: 'bottom'");
  }
}

TEST_P(Records, RecordsOfAMissingSpectrumAreRefused) {
  // No spectrum was defined with this identifier. Reads and writes of both records are refused
  // alike, and the message gives the identifier as 0,77.
  const Ident ghost{0, 77};
  Acquisition a;
  WidthCalibration w;
  for (int32_t s : {read_acquisition(ghost, a), write_acquisition(ghost, a),
                    read_width_calibration(ghost, w), write_width_calibration(ghost, w)}) {
    EXPECT_EQ(s, kNoSpectrum);
    EXPECT_EQ(last_error(), "no such spectrum: identifier 0,77");
  }
}

TEST_P(Records, RefusesWhatCannotBeRight) {
  const Ident id = define("v", 4);
  struct Case {
    Acquisition a;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Each case breaks one rule. A UTC start needs the trailing Z and a local one must not have it;
  // February 29 does not exist in 2019; a dot needs digits after it; a blank cannot stand for the
  // T.
  const std::vector<Case> cases = {
      {{-1.0, 2.0, "", false, "", "", ""}, "live time must be a finite number of seconds, 0 or more"},
      {{1.0, inf, "", false, "", "", ""}, "real time must be a finite number of seconds, 0 or more"},
      {{kNaN, kNaN, "2019-07-04T10:11:12", false, "", "", ""},
       "start of acquisition '2019-07-04T10:11:12' is not a UTC time YYYY-MM-DDThh:mm:ss[.fff]Z"},
      {{kNaN, kNaN, "2019-07-04T10:11:12Z", true, "", "", ""},
       "start of acquisition '2019-07-04T10:11:12Z' is not a local time YYYY-MM-DDThh:mm:ss[.fff]"},
      {{kNaN, kNaN, "2019-02-29T10:11:12Z", false, "", "", ""},
       "start of acquisition '2019-02-29T10:11:12Z' is not a UTC time YYYY-MM-DDThh:mm:ss[.fff]Z"},
      {{kNaN, kNaN, "2019-07-04T10:11:12.Z", false, "", "", ""},
       "start of acquisition '2019-07-04T10:11:12.Z' is not a UTC time YYYY-MM-DDThh:mm:ss[.fff]Z"},
      {{kNaN, kNaN, "2019-07-04 10:11:12Z", false, "", "", ""},
       "start of acquisition '2019-07-04 10:11:12Z' is not a UTC time YYYY-MM-DDThh:mm:ss[.fff]Z"},
      {{kNaN, kNaN, "", true, "", "", ""}, "start of acquisition marked local but not given"},
      // Times no acquisition can have: live above real, a positive time below a
      // microsecond, a leap second where none can be.
      {{1196.0, 1185.0, "", false, "", "", ""}, "live time 1196 s above the real time 1185 s"},
      {{1e-320, kNaN, "", false, "", "", ""},
       "live time 1e-320 s is shorter than a microsecond: not a time of acquisition"},
      {{kNaN, 5e-7, "", false, "", "", ""},
       "real time 5e-07 s is shorter than a microsecond: not a time of acquisition"},
      {{kNaN, kNaN, "2019-07-04T10:11:60Z", false, "", "", ""},
       "start of acquisition '2019-07-04T10:11:60Z' is not a UTC time YYYY-MM-DDThh:mm:ss[.fff]Z"},
      {{kNaN, kNaN, "2019-07-04T10:11:60", true, "", "", ""},
       "start of acquisition '2019-07-04T10:11:60' is not a local time YYYY-MM-DDThh:mm:ss[.fff]"},
      {{kNaN, kNaN, "", false, "HPGe\n2", "", ""}, "detector text holds a control character"},
      {{kNaN, kNaN, "", false, "", std::string(4097, 'g'), ""}, "geometry text longer than 4096 bytes"},
      {{kNaN, kNaN, "", false, "", "", "HPGe"}, "detector kind 'HPGe' is not hpge or scintillator"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_acquisition(id, c.a), kBadArgument) << c.text;
    EXPECT_EQ(last_error(), c.text);
  }
  WidthCalibration w;
  w.present = true;
  // Element 4 is the middle of the nine, the second diagonal entry, reported as "variance 2"; even
  // -1e-30 is refused.
  w.covariance[4] = -1e-30;
  EXPECT_EQ(write_width_calibration(id, w), kBadArgument);
  EXPECT_EQ(last_error(), "width calibration variance 2 is negative");
  // Reset so that only the NaN coefficient is wrong in the next call.
  w.covariance[4] = 0.0;
  w.c = kNaN;
  EXPECT_EQ(write_width_calibration(id, w), kBadArgument);
  EXPECT_EQ(last_error(), "width calibration coefficients must be finite");

  // 81 bytes is refused, so 80 is the longest name. In the message, the control character shows as
  // '?'.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"", "empty efficiency curve name"},
      {std::string(81, 'n'), "efficiency curve name longer than 80 bytes (81)"},
      {"top ", "efficiency curve name 'top ' ends in a blank"},
      {"-top", "efficiency curve name '-top' begins with '-'"},
      {"a\tb", "efficiency curve name 'a?b' holds a control character"},
  };
  for (const auto& [name, text] : names) {
    EXPECT_EQ(write_efficiency_curve({name, "{}"}, false), kBadArgument) << text;
    EXPECT_EQ(last_error(), text);
  }
  // An empty json text is refused, even with a valid name.
  EXPECT_EQ(write_efficiency_curve({"empty", ""}, false), kBadArgument);
  EXPECT_EQ(last_error(), "efficiency curve 'empty' has an empty text");
  // Nothing of the refused writes was kept.
  Acquisition a;
  ASSERT_EQ(read_acquisition(id, a), kOk);
  // The acquisition is still unknown, so none of the refused writes left anything behind.
  EXPECT_FALSE(known(a));
  std::vector<std::string> curves;
  ASSERT_EQ(list_efficiency_curves(curves), kOk);
  EXPECT_TRUE(curves.empty());
}

// Instances are named Memory (false) and Sqlite (true).
INSTANTIATE_TEST_SUITE_P(Engines, Records, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Sqlite" : "Memory"; });

// A backend handed over but never connected through sexpt: record calls give kNotConnected.
TEST(RecordsClient, NeedsAConnection) {
  use_backend(std::make_unique<MemoryBackend>());
  Acquisition a;
  EXPECT_EQ(read_acquisition(Ident{0, 1}, a), kNotConnected);
  std::vector<std::string> names;
  EXPECT_EQ(list_efficiency_curves(names), kNotConnected);
  // Reset so later tests start with no backend.
  use_backend(nullptr);
}

// ---- the SQLite file: records with the spectrum, stores of the earlier layout ------------

class Layout : public ::testing::Test {
 protected:
  // SPECSTORE names the file and no backend is given, so the client's connection opens this path.
  void SetUp() override {
    path = (dir / "experiment.db").string();
    ::setenv("SPECSTORE", path.c_str(), 1);
    use_backend(nullptr);
  }
  void TearDown() override {
    use_backend(nullptr);
    ::unsetenv("SPECSTORE");
  }
  // A copy of a store written by the earlier layout: spectra peaks (0,1), matrix (0,2),
  // last (0,4) and spe (0,5), spectrum 0,3 removed.
  void copy_fixture() {
    // The file is copied, never opened in place, so each test changes only its own copy.
    fs::copy_file(fs::path(SPECTOOLS_SOURCE_DIR) / "tests/store/fixtures/version1.db", path);
  }
  // Runs the specstore program with these arguments in the environment store_env builds for dir,
  // returning its status, stdout and stderr.
  testsupport::RunResult specstore(const std::vector<std::string>& args) {
    std::vector<std::string> argv{testsupport::program("specstore")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, testsupport::store_env(dir));
  }
  testsupport::TempDir dir;
  std::string path;
};

TEST_F(Layout, RemovingASpectrumRemovesItsRecordsAndReplacingReplacesThem) {
  ASSERT_EQ(SqliteStore::create(path), kOk);
  SqliteStore db(path);
  ASSERT_EQ(db.connect(), kOk);
  // The spectrum and its records are stored together; store gives r the serial used below to load
  // it back.
  Record r;
  r.name = "s";
  r.extent = Extent{0, 3, 0, 0, 0};
  r.counts = {1, 2, 3};
  r.acquisition.live_time = 10.0;
  r.acquisition.start = "2020-01-02T03:04:05Z";
  r.width.present = true;
  r.width.a = 1.5;
  ASSERT_EQ(db.store(r, false), kOk) << last_error();
  Record back;
  ASSERT_EQ(db.load(ident_of(r.serial), back, false), kOk);
  db.release();
  EXPECT_EQ(back.acquisition.live_time, 10.0);
  EXPECT_EQ(back.acquisition.start, "2020-01-02T03:04:05Z");
  EXPECT_EQ(back.width.a, 1.5);
  // Replaced by a record without them: they are gone, not kept from before.
  Record plain;
  plain.name = "s";
  plain.extent = Extent{0, 3, 0, 0, 0};
  // The replace flag overwrites the spectrum of the same name, records included.
  ASSERT_EQ(db.store(plain, true), kOk);
  ASSERT_EQ(db.load(ident_of(r.serial), back, false), kOk);
  db.release();
  EXPECT_FALSE(known(back.acquisition));
  EXPECT_FALSE(back.width.present);
  // Removed: no row of it is left in any table.
  ASSERT_EQ(db.store(r, true), kOk);
  ASSERT_EQ(db.remove(ident_of(r.serial)), kOk);
  // Disconnected before the file is opened directly with SQLite for the check.
  db.disconnect();
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  // One query sums the rows of both record tables; 0 means no row of the removed spectrum is left.
  ASSERT_EQ(
      sqlite3_prepare_v2(
          raw,
          "SELECT (SELECT count(*) FROM acquisition) + (SELECT count(*) FROM width_calibration)",
          -1, &q, nullptr),
      SQLITE_OK);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(q, 0), 0);
  // The statement is finalized before sqlite3_close, which refuses to close a connection that
  // still has one open.
  sqlite3_finalize(q);
  sqlite3_close(raw);
}

TEST_F(Layout, EarlierStoreWorksAsBeforeAndRefusesTheNewRecords) {
  copy_fixture();
  ASSERT_EQ(connect_client(), kOk) << last_error();
  // Counts, texts and identifiers as the earlier layout wrote them.
  Ident id;
  int32_t status = -1;
  // The fixture gave "matrix" identifier 0,2.
  sname(id, "matrix", 6, status);
  ASSERT_EQ(status, kOk);
  EXPECT_EQ(id.n2, 2);
  int32_t c[6] = {-1, -1, -1, -1, -1, -1};
  // Channels 0 to 2 over rows 0 to 1: all 6 counts of the matrix, row by row.
  sread(id, 0, 3, 0, 2, c, 4, status);
  ASSERT_EQ(status, kOk) << last_error();
  EXPECT_EQ(std::vector<int32_t>(c, c + 6), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
  // The records it does not keep read as unknown; writing them says what to do.
  Acquisition a;
  ASSERT_EQ(read_acquisition(id, a), kOk);
  EXPECT_FALSE(known(a));
  WidthCalibration w;
  ASSERT_EQ(read_width_calibration(id, w), kOk);
  EXPECT_FALSE(w.present);
  // The list starts non-empty, so the empty result shows the call cleared it.
  std::vector<std::string> curves{"x"};
  ASSERT_EQ(list_efficiency_curves(curves), kOk);
  EXPECT_TRUE(curves.empty());
  a.live_time = 1.0;
  // A version 1 store gives kReadOnly for the new records, and the message names the command and
  // the file.
  EXPECT_EQ(write_acquisition(id, a), kReadOnly);
  EXPECT_EQ(last_error(),
            "store of layout version 1 keeps no acquisition: run 'specstore upgrade' on " + path);
  EXPECT_EQ(write_efficiency_curve({"e", "{}"}, false), kReadOnly);
  // Ordinary changes work, and the file stays at the earlier layout.
  const Ident made = define("new", 4);
  // The next identifier after the fixture's highest, 5; the removed 3 is not given again.
  EXPECT_EQ(made.n2, 6);
  sweep();
  // An import of a file with times stores its spectrum and says what it leaves out.
  testsupport::write_file(dir / "t.spe", "$MEAS_TIM:\n10 11\n$DATA:\n0 1\n5\n6\n");
  const auto imported = specstore({"import", "t.spe"});
  EXPECT_EQ(imported.status, 0);
  EXPECT_EQ(imported.out, "imported t (0..1) from t.spe\n");
  EXPECT_EQ(imported.err,
            "specstore import: t.spe: live and real time and start of 't' not kept: the store has "
            "layout version 1; specstore upgrade lets it keep them\n");
  EXPECT_EQ(specstore({"export", "t"}).out, "5\n6\n");
  SqliteStore db(path);
  ASSERT_EQ(db.connect(), kOk);
  // After all of these changes the file is still at layout version 1.
  EXPECT_EQ(db.version(), 1);
}

TEST_F(Layout, UpgradeKeepsEverythingAndAddsTheNewRecords) {
  copy_fixture();
  // What the earlier programs showed of this store, character for character.
  const std::string before_list =
      "peaks\t0..63\tcalibrated\tsynthetic spectrum\n"
      "matrix\t0..2 x 0..1\tuncalibrated\ttwo rows\n"
      "last\t0..1\tuncalibrated\t\n"
      "spe\t0..3\tcalibrated\tNo sample description was entered.\n";
  const std::string before_show =
      "name: spe\nidentifier: 0,5\ntitle: No sample description was entered.\nheader: \n"
      "channels: 0 to 3 (4)\nvalue: 0\nminimum: 0\nmaximum: 12\ntotal counts: 20\n"
      "calibration: 3 coefficients, units 'keV'\n  coefficients: 0.33973 0.18297 5.5683e-09 0\n"
      "  errors: 0 0 0 0\n  correlations: 0 0 0 0 0 0\n"
      "calibration 1: 2 coefficients, units ''\n  coefficients: -0.13670108 0.18292055 0 0\n"
      "  errors: 0 0 0 0\n  correlations: 0 0 0 0 0 0\n";
  const std::string before_export = "1\n2\n3\n4\n5\n6\n";
  // Round 0 checks the earlier outputs and then upgrades; round 1 checks that the same outputs
  // come out after the upgrade.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(specstore({"list"}).out, before_list) << round;
    EXPECT_EQ(specstore({"show", "spe"}).out, before_show) << round;
    EXPECT_EQ(specstore({"export", "matrix"}).out, before_export) << round;
    if (round == 0) {
      const auto up = specstore({"upgrade"});
      ASSERT_EQ(up.status, 0) << up.err;
      // The fixture's four spectra each get a checksum.
      EXPECT_EQ(up.out, "upgraded store " + path +
                            " from layout version 1 to 3; checksums given to 4 spectra\n");
      EXPECT_EQ(up.err, "");
    }
  }
  // A second upgrade changes nothing and reports zero checksums.
  const auto again = specstore({"upgrade"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out,
            "store " + path + " has layout version 3 already; checksums given to 0 spectra\n");

  ASSERT_EQ(connect_client(), kOk) << last_error();
  Ident id;
  int32_t status = -1;
  sname(id, "peaks", 5, status);
  ASSERT_EQ(status, kOk);
  Acquisition a;
  a.live_time = 100.0;
  ASSERT_EQ(write_acquisition(id, a), kOk) << last_error();
  ASSERT_EQ(write_efficiency_curve({"e", "{}"}, false), kOk);
  EXPECT_EQ(define("after", 2).n2, 6);  // the removed spectrum's identifier stays unused
}

// A store of layout version 2 (made here as that version made it: the acquisition without
// the detector kind) keeps working: its acquisitions read and write as before, a detector
// kind is refused with what to do, an import keeps everything but the kind and says so,
// and the upgrade keeps its checksums valid and then takes the kind.
TEST_F(Layout, VersionTwoStoreWorksAndTakesTheKindAfterUpgrade) {
  // A version 2 store is made from a new one: a spectrum with times is imported, then the kind
  // column is dropped and the version set to 2.
  ASSERT_EQ(SqliteStore::create(path), kOk);
  testsupport::write_file(dir / "t.spe", "$MEAS_TIM:\n10 11\n$DATA:\n0 1\n5\n6\n");
  ASSERT_EQ(specstore({"import", "t.spe"}).status, 0);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "ALTER TABLE acquisition DROP COLUMN kind; PRAGMA user_version=2",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  const std::string shown = specstore({"show", "t"}).out;
  EXPECT_NE(shown.find("  live time: 10 s\n"), std::string::npos) << shown;
  // Setting a detector kind fails with status 1 and says what to run; setting the geometry, below,
  // still works.
  const auto kind = specstore({"acquisition", "t", "--detector-kind", "scintillator"});
  EXPECT_EQ(kind.status, 1);
  EXPECT_EQ(kind.err, "specstore acquisition: store of layout version 2 keeps no detector kind: run "
                      "'specstore upgrade' on " + path + "\n");
  ASSERT_EQ(specstore({"acquisition", "t", "--geometry", "point"}).status, 0);
  // The $SPEC_ID text leads the import to a scintillator kind, which this store cannot keep; the
  // import still succeeds and says so.
  testsupport::write_file(dir / "c.spe",
                          "$SPEC_ID:\nfrom a CsI detector\n$MEAS_TIM:\n10 11\n$DATA:\n0 1\n5\n6\n");
  const auto imported = specstore({"import", "c.spe"});
  EXPECT_EQ(imported.status, 0);
  EXPECT_EQ(imported.err,
            "specstore import: c.spe: detector kind scintillator of 'c' not kept: the store has "
            "layout version 2; specstore upgrade lets it keep it\n");
  EXPECT_NE(specstore({"show", "c"}).out.find("  live time: 10 s\n"), std::string::npos);
  // No checksums are added: the spectra of this store already had them.
  const auto up = specstore({"upgrade"});
  ASSERT_EQ(up.status, 0) << up.err;
  EXPECT_EQ(up.out, "upgraded store " + path +
                        " from layout version 2 to 3; checksums given to 0 spectra\n");
  // check passes right after the upgrade and again after the kind is written.
  EXPECT_EQ(specstore({"check"}).status, 0);
  ASSERT_EQ(specstore({"acquisition", "t", "--detector-kind", "scintillator"}).status, 0);
  const std::string after = specstore({"show", "t"}).out;
  EXPECT_NE(after.find("  geometry: point\n  detector kind: scintillator\n"), std::string::npos)
      << after;
  EXPECT_EQ(specstore({"check"}).status, 0);
}

TEST_F(Layout, NewerLayoutIsRefusedUntouched) {
  ASSERT_EQ(SqliteStore::create(path), kOk);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  // A layout version above the highest this code reads, 3.
  ASSERT_EQ(sqlite3_exec(raw, "PRAGMA user_version=4", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  // The bytes are kept so the refused connection can be shown to have left the file exactly as it
  // was.
  const std::string bytes = testsupport::read_file(path);
  EXPECT_EQ(connect_client(), kNotStore);
  EXPECT_EQ(last_error(),
            "not a spectrum store: " + path + " has store layout version 4, expected 1 to 3");
  EXPECT_EQ(testsupport::read_file(path), bytes);
}

}  // namespace
