// The store client over the SQLite file engine and its calibration text: connection
// checks, ranges, names, identifiers, read snapshots, completion code and error texts.
#include <grp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "run.h"
#include "store/client.h"
#include "store/sqlite_store.h"

namespace {

using namespace store;

// serror gives the text and its length, and the string takes exactly len bytes of the buffer.
std::string error_text() {
  char t[kErrorTextLength];
  int32_t len = 0;
  serror(t, len);
  return std::string(t, static_cast<size_t>(len));
}

std::string pad(std::string s, size_t n) {
  // resize pads with spaces, or cuts when s is longer, giving the fixed-width, blank-padded form
  // of the client's output fields.
  s.resize(n, ' ');
  return s;
}

// ---- calibration text -------------------------------------------------------------------

struct CalCase {
  int32_t ncal;
  std::string units;
  // All 14 reals are written to the text whatever ncal is, so every case fills all of them.
  float v[14];
};

TEST(CalibrationText, EncodesOneReadableLine) {
  const float v[14] = {0.5f, 1.25f, 0, 0, 0.1f, 0, 0, 0, -0.25f, 0, 0, 0, 0, 0};
  char field[kCalTextLength];
  int32_t status = -1;
  // The units come third and the note last. 0.1f prints as 0.1, the shortest form that reads back
  // to the same float.
  secal(field, kCalTextLength, "note", "keV", 2, v, status);
  ASSERT_EQ(status, kOk);
  EXPECT_EQ(std::string(field, kCalTextLength),
            pad("cal1 2 \"keV\" 0.5 1.25 0 0 0.1 0 0 0 -0.25 0 0 0 0 0 \"note\"", kCalTextLength));
}

// The cases hold values that test the printing: -0.0, FLT_MAX, FLT_MIN, the smallest subnormal
// 1e-45f, 16777217.0f (which is 16777216 as a float) and 0.1f + 0.2f.
TEST(CalibrationText, RoundTripsEveryRealBitForBit) {
  const std::vector<CalCase> cases = {
      {4,
       "keV",
       {0.1f, 1.0f / 3.0f, -2.5e-7f, 1e-10f, 0.01f, 1e-5f, 3e-9f, 7e-13f, -0.97f, 0.5f,
        -0.123456789f, 0.2f, -0.3f, 0.999999f}},
      {3,
       "channels of a long unit",
       {-0.0f, FLT_MAX, -FLT_MAX, FLT_MIN, 1e-45f, -1.1754942e-38f, -1.1754942e-38f,
        -1.1754942e-38f, -1.1754942e-38f, -1.1754942e-38f, -1.1754942e-38f, -1.1754942e-38f,
        -1.1754942e-38f, -1.1754942e-38f}},
      {0, "", {0}},
      {1, "MeV", {16777217.0f, 0.1f + 0.2f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const CalCase& c : cases) {
    char field[kCalTextLength];
    int32_t status = -1;
    secal(field, kCalTextLength, "", c.units, c.ncal, c.v, status);
    ASSERT_EQ(status, kOk) << c.units;
    char text[20], units[30];
    int32_t ncal = -1;
    float back[14];
    // A NaN in every slot makes any slot that sdcal leaves unwritten fail the bit comparison.
    std::fill(std::begin(back), std::end(back), NAN);
    // The field has no terminating NUL, so it is passed together with its size.
    sdcal({field, sizeof field}, kCalTextLength, text, units, ncal, back, status);
    ASSERT_EQ(status, kOk) << std::string(field, sizeof field);
    EXPECT_EQ(ncal, c.ncal);
    EXPECT_EQ(std::string(units, 30), pad(c.units, 30));
    EXPECT_EQ(std::string(text, 20), pad("", 20));
    // Comparing bit patterns tells -0.0 from 0.0, which == would not.
    for (int i = 0; i < 14; ++i)
      EXPECT_EQ(std::bit_cast<uint32_t>(back[i]), std::bit_cast<uint32_t>(c.v[i]))
          << c.units << " " << i;
  }
}

TEST(CalibrationText, BlankTextIsUncalibrated) {
  char text[4], units[4];
  float v[14];
  std::fill(std::begin(v), std::end(v), NAN);
  int32_t ncal = -1, status = -1;
  const std::string blank(kCalTextLength, ' ');
  sdcal(blank, kCalTextLength, text, units, ncal, v, status);
  EXPECT_EQ(status, kOk);
  EXPECT_EQ(ncal, 0);
  // Zero bit patterns mean +0.0 in every slot, so all the NaNs were overwritten.
  for (float x : v) EXPECT_EQ(std::bit_cast<uint32_t>(x), 0u);
}

TEST(CalibrationText, RefusesWhatItCannotReadBack) {
  // These are refused in turn: another version tag, ncal 5, unquoted units, 13 reals, a trailing
  // token, a decimal comma, nan, and 1e60, which is beyond float range.
  const char* bad[] = {
      "cal2 2 \"keV\" 0 1 0 0 0 0 0 0 0 0 0 0 0 0 \"\"",
      "cal1 5 \"keV\" 0 1 0 0 0 0 0 0 0 0 0 0 0 0 \"\"",
      "cal1 2 keV 0 1 0 0 0 0 0 0 0 0 0 0 0 0 \"\"",
      "cal1 2 \"keV\" 0 1 0 0 0 0 0 0 0 0 0 0 0 \"\"",
      "cal1 2 \"keV\" 0 1 0 0 0 0 0 0 0 0 0 0 0 0 \"\" x",
      "cal1 2 \"keV\" 0 1,5 0 0 0 0 0 0 0 0 0 0 0 0 \"\"",
      "cal1 2 \"keV\" nan 1 0 0 0 0 0 0 0 0 0 0 0 0 \"\"",
      "cal1 2 \"keV\" 1e60 1 0 0 0 0 0 0 0 0 0 0 0 0 \"\"",
  };
  for (const char* t : bad) {
    char text[4], units[4];
    float v[14];
    int32_t ncal = 0, status = 0;
    sdcal(t, static_cast<int32_t>(std::strlen(t)), text, units, ncal, v, status);
    EXPECT_EQ(status, kBadCalibration) << t;
  }
  // Only v[0] is NaN; the other 13 are zero.
  const float v[14] = {NAN};
  char field[kCalTextLength];
  int32_t status = 0;
  secal(field, kCalTextLength, "", "keV", 1, v, status);
  EXPECT_EQ(status, kBadCalibration);
  const float ok[14] = {};
  secal(field, kCalTextLength, "", "k\"eV", 1, ok, status);
  EXPECT_EQ(status, kBadCalibration);
  // The encoded line is longer than 40 characters, so the encoder refuses it rather than cut it.
  secal(field, 40, "", "keV", 1, ok, status);  // does not fit in 40 characters
  EXPECT_EQ(status, kBadCalibration);
}

TEST(CalibrationText, ReadsNumbersWithoutTheLocale) {
  // A German locale writes decimals with a comma, yet sdcal must still read 1.5 and 0.25.
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8") && !std::setlocale(LC_ALL, "de_DE"))
    GTEST_SKIP() << "no German locale on this machine";
  const std::string t = "cal1 2 \"keV\" 1.5 0.25 0 0 0 0 0 0 0 0 0 0 0 0 \"\"";
  char text[4], units[4];
  float v[14];
  int32_t ncal = 0, status = -1;
  sdcal(t, static_cast<int32_t>(t.size()), text, units, ncal, v, status);
  // The locale goes back to "C" before the assertions. A failing ASSERT returns at once and would
  // otherwise leave the German locale set for later tests.
  std::setlocale(LC_ALL, "C");
  ASSERT_EQ(status, kOk);
  EXPECT_EQ(v[0], 1.5f);
  EXPECT_EQ(v[1], 0.25f);
}

// ---- the SQLite file engine ---------------------------------------------------------------

class FileStore : public ::testing::Test {
 protected:
  // SPECSTORE_CC is cleared so that only the completion-code test writes a code file.
  void SetUp() override {
    path = (dir / "experiment.db").string();
    ::setenv("SPECSTORE", path.c_str(), 1);
    ::unsetenv("SPECSTORE_CC");
    use_backend(nullptr);
  }
  void TearDown() override {
    use_backend(nullptr);
    ::unsetenv("SPECSTORE");
    ::unsetenv("SPECSTORE_CC");
  }
  // No store is made in SetUp, so tests can meet a missing or foreign file instead.
  void make_store() { ASSERT_EQ(SqliteStore::create(path), kOk); }
  void connect() {
    int32_t status = -1;
    sexpt(status);
    ASSERT_EQ(status, kOk) << error_text();
  }
  // It uses EXPECT rather than ASSERT, since ASSERT works only in functions returning void.
  Ident define(const std::string& name, int32_t first, int32_t count) {
    Ident id;
    int32_t status = -1;
    sdef(id, first, count, 0, 0, 0, name, static_cast<int32_t>(name.size()), status);
    EXPECT_EQ(status, kOk) << error_text();
    return id;
  }

  testsupport::TempDir dir;
  std::string path;
};

TEST_F(FileStore, SexptRefusesAMissingFileAndCreatesNothing) {
  int32_t status = 0;
  sexpt(status);
  EXPECT_EQ(status, kNoStore);
  EXPECT_EQ(error_text(), "no store: " + path + " does not exist");
  // The refusal leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(FileStore, SexptRefusesForeignFilesAndLeavesThemUnchanged) {
  // A text file, an empty file, and an SQLite database of another application.
  struct Case {
    std::string content;
    const char* text;
  };
  // The foreign database has a table named spectrum, so the store cannot be recognised by that
  // table name alone.
  sqlite3* db = nullptr;
  const std::string foreign = (dir / "foreign.db").string();
  ASSERT_EQ(sqlite3_open(foreign.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE spectrum(x); INSERT INTO spectrum VALUES (1);", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  const std::vector<Case> cases = {
      {"0\n1\n2\n", " is not an SQLite database"},
      {"", " is not an SQLite database"},
      {testsupport::read_file(foreign), " is an SQLite database of another application"},
  };
  for (const Case& c : cases) {
    testsupport::write_file(path, c.content);
    int32_t status = 0;
    sexpt(status);
    EXPECT_EQ(status, kNotStore);
    EXPECT_EQ(error_text(), "not a spectrum store: " + path + c.text);
    // The file is unchanged and no WAL file appears, so the refusal wrote nothing.
    EXPECT_EQ(testsupport::read_file(path), c.content);
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
    // The file is removed so the next case starts from a missing file.
    std::filesystem::remove(path);
  }
}

TEST_F(FileStore, DamagedFileIsReportedAsDamaged) {
  make_store();
  connect();
  // 100000 channels make the file larger than two 4096-byte pages, which the assertion checks.
  const Ident id = define("a", 0, 100000);
  sweep();
  // Keep the header, overwrite the pages after it.
  std::string bytes = testsupport::read_file(path);
  ASSERT_GT(bytes.size(), 8192u);
  // Everything past the first 4096 bytes is overwritten with 0xA5.
  for (size_t i = 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xA5);
  testsupport::write_file(path, bytes);
  // Removing the WAL and shared-memory files leaves only the damaged main file to be read.
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + "-shm");
  int32_t status = 0;
  sexpt(status);
  // The damage may be found at connection or at the first query; either way the status must be
  // kDamaged.
  if (status == kOk) {
    int32_t f, n, f2, n2, x;
    sinq(id, f, n, f2, n2, x, status);
  }
  EXPECT_EQ(status, kDamaged) << error_text();
  EXPECT_EQ(error_text().rfind("damaged file: ", 0), 0u) << error_text();
}

TEST_F(FileStore, ReadsRangesAndRefusesWhatLiesOutside) {
  make_store();
  connect();
  // The spectrum has channels -5..594, so channel c is element c + 5 of c.
  const Ident id = define("r", -5, 600);
  std::vector<int32_t> c(600);
  for (int i = 0; i < 600; ++i) c[static_cast<size_t>(i)] = i * i - 1000;
  int32_t status = -1;
  swrite(id, -5, 600, 0, 0, c.data(), 4, status);
  ASSERT_EQ(status, kOk);
  std::vector<int32_t> got(300, -7);
  sread(id, 100, 300, 0, 0, got.data(), 4, status);
  ASSERT_EQ(status, kOk);
  // Channel 100 is element 105, so 300 channels give elements 105..404.
  EXPECT_EQ(got, std::vector<int32_t>(c.begin() + 105, c.begin() + 405));
  sread(id, 585, 10, 0, 0, got.data(), 4, status);
  EXPECT_EQ(status, kOk);
  // 585 + 11 - 1 = 595, one past the last channel.
  sread(id, 585, 11, 0, 0, got.data(), 4, status);
  EXPECT_EQ(status, kOutOfRange);
  EXPECT_EQ(
      error_text(),
      "range outside the spectrum: channels 585 to 595 asked, the spectrum has channels -5 to 594");
  sread(id, -6, 1, 0, 0, got.data(), 4, status);
  EXPECT_EQ(status, kOutOfRange);
  // Only the element-size argument changes: 2 is refused where 4 is accepted.
  sread(id, 0, 1, 0, 0, got.data(), 2, status);
  EXPECT_EQ(status, kBadArgument);
  int32_t f = 0, n = 0, f2 = -1, n2 = -1, x = -1;
  sinq(id, f, n, f2, n2, x, status);
  EXPECT_EQ(std::vector<int32_t>({f, n, f2, n2, x}), std::vector<int32_t>({-5, 600, 0, 0, 0}));
}

TEST_F(FileStore, NamesAreBytesUpToEightyAndFoundExactly) {
  make_store();
  connect();
  // The names hold quotes, SQL text, a space, non-ASCII bytes, 80 bytes and LIKE wildcards. Each
  // must find exactly its own spectrum.
  const std::vector<std::string> names = {"it's",      "a\"b",     "x; DROP TABLE spectrum; --",
                                          "two words", "Zähler €", std::string(80, 'n'),
                                          "%_*"};
  std::vector<Ident> ids;
  for (const auto& n : names) ids.push_back(define(n, 0, 4));
  for (size_t i = 0; i < names.size(); ++i) {
    Ident id;
    int32_t status = -1;
    sname(id, names[i], static_cast<int32_t>(names[i].size()), status);
    ASSERT_EQ(status, kOk) << names[i];
    EXPECT_EQ(serial_of(id), serial_of(ids[i]));
  }
  Ident id;
  int32_t status = 0;
  sname(id, "two", 3, status);  // a prefix names nothing
  EXPECT_EQ(status, kNoSpectrum);
  EXPECT_EQ(error_text(), "no such spectrum: 'two'");
  const std::string long_name(81, 'n');
  // 81 bytes exceeds the limit, and both sname and sdef refuse it.
  sname(id, long_name, 81, status);
  EXPECT_EQ(status, kBadArgument);
  EXPECT_EQ(error_text(), "name longer than 80 bytes (81)");
  sdef(id, 0, 1, 0, 0, 0, long_name, 81, status);
  EXPECT_EQ(status, kBadArgument);
  sdef(id, 0, 1, 0, 0, 0, "it's", 4, status);
  EXPECT_EQ(status, kExists);
}

TEST_F(FileStore, IdentifiersAreNeverReused) {
  make_store();
  connect();
  const Ident a = define("a", 0, 4);
  const Ident b = define("b", 0, 4);
  EXPECT_EQ(serial_of(a), 1u);
  EXPECT_EQ(serial_of(b), 2u);
  // The client lets go of the store before another connection removes "b".
  sweep();
  {
    SqliteStore admin(path);
    ASSERT_EQ(admin.connect(), kOk);
    ASSERT_EQ(admin.remove(b), kOk);
  }
  connect();
  // The removed serial 2 is not handed out again: the new "b" gets 3, and the old identifier now
  // finds nothing.
  const Ident c = define("b", 0, 4);
  EXPECT_EQ(serial_of(c), 3u);
  int32_t f, n, f2, n2, x, status = 0;
  sinq(b, f, n, f2, n2, x, status);
  EXPECT_EQ(status, kNoSpectrum);
  // A serial of 0 names no spectrum.
  sinq(Ident{0, 0}, f, n, f2, n2, x, status);
  EXPECT_EQ(status, kNoSpectrum);
}

TEST_F(FileStore, OneSnapshotPerSpectrumAccess) {
  make_store();
  connect();
  const Ident id = define("s", 0, 512);
  std::vector<int32_t> ones(512, 1), twos(512, 2);
  int32_t status = -1;
  swrite(id, 0, 512, 0, 0, ones.data(), 4, status);
  ASSERT_EQ(status, kOk);
  std::vector<int32_t> part(256);
  // This read begins the access whose snapshot the later read must keep.
  sread(id, 0, 256, 0, 0, part.data(), 4, status);
  ASSERT_EQ(status, kOk);
  {
    // Another connection replaces the counts while the first access is under way.
    SqliteStore other(path);
    ASSERT_EQ(other.connect(), kOk);
    ASSERT_EQ(other.write(id, 0, 512, 0, 0, twos.data()), kOk);
  }
  sread(id, 256, 256, 0, 0, part.data(), 4, status);
  ASSERT_EQ(status, kOk);
  // The second half still shows the ones written before the other connection's write.
  EXPECT_EQ(part, std::vector<int32_t>(256, 1));
  Ident none;
  // Naming no spectrum ends the access, so the next read takes a new snapshot and sees the twos.
  sname(none, "", 0, status);  // done with the spectrum
  ASSERT_EQ(status, kOk);
  sread(id, 256, 256, 0, 0, part.data(), 4, status);
  EXPECT_EQ(part, std::vector<int32_t>(256, 2));
}

TEST_F(FileStore, TextsAndCalibrationsPersist) {
  make_store();
  connect();
  const Ident id = define("t", 0, 4);
  int32_t status = -1;
  swtit(id, "Eu-152 source   ", 16, status);
  ASSERT_EQ(status, kOk);
  char title[8];
  int32_t len = 8;
  srtit(id, title, len, status);
  // The title is 16 characters; the 8-byte buffer gets the first 8, and len is set to 8.
  EXPECT_EQ(std::string(title, 8), "Eu-152 s");
  EXPECT_EQ(len, 8);
  swcal(id, "not a calibration", 17, status);
  EXPECT_EQ(status, kBadCalibration);
  const float v[14] = {1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  char field[kCalTextLength];
  secal(field, kCalTextLength, "", "keV", 2, v, status);
  swcal(id, {field, sizeof field}, kCalTextLength, status);
  ASSERT_EQ(status, kOk);
  // The sweep and a new sexpt make the following reads come from the file rather than the earlier
  // connection.
  sweep();
  connect();
  char back[kCalTextLength];
  srcal(id, back, kCalTextLength, status);
  ASSERT_EQ(status, kOk);
  // The stored calibration text comes back byte for byte.
  EXPECT_EQ(std::string(back, sizeof back), std::string(field, sizeof field));
  int32_t mn = -1, mx = -1;
  swmax(id, -3, 99, status);
  srmax(id, mn, mx, status);
  EXPECT_EQ(mn, -3);
  EXPECT_EQ(mx, 99);
}

TEST_F(FileStore, WriterWaitsForAWriterButNotForReaders) {
  make_store();
  {
    SqliteStore admin(path);
    ASSERT_EQ(admin.connect(), kOk);
    Record r;
    r.name = "s";
    r.extent = Extent{0, 8, 0, 0, 0};
    r.counts.assign(8, 5);
    ASSERT_EQ(admin.store(r, false), kOk);
  }
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock on the other connection and holds it until the rollback.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  SqliteStore s(path);
  ASSERT_EQ(s.connect(), kOk);
  // A zero busy timeout makes the write fail at once instead of waiting.
  s.set_busy_timeout(0);
  Ident id;
  ASSERT_EQ(s.find("s", id), kOk);
  int32_t buf[8] = {};
  EXPECT_EQ(s.read(id, 0, 8, 0, 0, buf), kOk);  // a reader never waits (WAL)
  EXPECT_EQ(buf[7], 5);
  EXPECT_EQ(s.set_text(id, TextField::Title, 0, "t"), kBusy);
  EXPECT_EQ(last_error().rfind("store busy: ", 0), 0u) << last_error();
  // After the rollback the lock is free, and the same write goes through.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(s.set_text(id, TextField::Title, 0, "t"), kOk);
}

// A store file without write permission: reads work, a change is refused as read-only.
// File permissions do not bind the superuser, so as root the check runs in a child that
// has given up its rights for those of the unprivileged "nobody" (65534).
TEST_F(FileStore, ReadOnlyStoreRefusesChanges) {
  make_store();
  connect();
  const Ident id = define("s", 0, 4);
  sweep();
  ::chmod(path.c_str(), 0444);
  // Returns what went wrong, empty when the store behaved.
  const auto check = [&]() -> std::string {
    int32_t status = -1;
    sexpt(status);
    if (status != kOk) return "sexpt: " + error_text();
    int32_t buf[4];
    sread(id, 0, 4, 0, 0, buf, 4, status);
    if (status != kOk) return "sread: " + error_text();
    swtit(id, "t", 1, status);
    // Success here is the refusal itself, so any status but kReadOnly counts as a failure.
    if (status != kReadOnly) return "swtit gave status " + std::to_string(status);
    if (error_text().rfind("read-only store: ", 0) != 0) return "swtit said: " + error_text();
    return "";
  };
  // A non-root user is already bound by the permissions, so the check runs in this process.
  if (::geteuid() != 0) {
    EXPECT_EQ(check(), "");
    return;
  }
  // The child makes the journal files beside the store, as nobody.
  ::chmod(dir.str().c_str(), 0777);
  // Supplementary groups, then the group, then the user are dropped in that order, because after
  // setuid the process could no longer change its groups. A failure to drop exits with 3, and "^$"
  // requires an empty stderr.
  EXPECT_EXIT(
      {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
          std::_Exit(3);
        const std::string failure = check();
        std::fprintf(stderr, "%s", failure.c_str());
        std::_Exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

// A store opened read-only on purpose (a viewer): reads work, every change is refused,
// and the file is not touched although this process could write it.
TEST_F(FileStore, OpenReadOnlyRefusesChangesWhereTheFileIsWritable) {
  make_store();
  connect();
  const Ident id = define("s", 0, 4);
  sweep();
  const auto before = std::filesystem::last_write_time(path);
  // The engine is opened read-only before use_backend takes ownership, and viewer keeps a
  // reference to check read_only() after the move.
  auto engine = std::make_unique<SqliteStore>(path);
  engine->open_read_only();
  SqliteStore& viewer = *engine;
  use_backend(std::move(engine));
  connect();
  EXPECT_TRUE(viewer.read_only());
  int32_t status = -1;
  int32_t buf[4];
  sread(id, 0, 4, 0, 0, buf, 4, status);
  EXPECT_EQ(status, kOk) << error_text();
  swtit(id, "t", 1, status);
  EXPECT_EQ(status, kReadOnly);
  EXPECT_EQ(error_text().rfind("read-only store: ", 0), 0u) << error_text();
  Ident made;
  sdef(made, 0, 4, 0, 0, 0, "new", 3, status);
  EXPECT_EQ(status, kReadOnly);
  sweep();
  // An unchanged modification time shows that nothing was written to the store file.
  EXPECT_EQ(std::filesystem::last_write_time(path), before);
}

TEST_F(FileStore, CompletionCodeFileHoldsTheLatestCode) {
  make_store();
  const std::string cc = (dir / "cc").string();
  ::setenv("SPECSTORE_CC", cc.c_str(), 1);
  connect();
  // Connecting writes code 0, and each setcc replaces the file's content with the new code and a
  // newline.
  EXPECT_EQ(testsupport::read_file(cc), "0\n");
  setcc(1);
  EXPECT_EQ(testsupport::read_file(cc), "1\n");
  setcc(2);
  EXPECT_EQ(testsupport::read_file(cc), "2\n");
}

TEST_F(FileStore, OperationsBeforeSexptFail) {
  int32_t f, n, f2, n2, x, status = 0;
  sinq(Ident{0, 1}, f, n, f2, n2, x, status);
  // Without sexpt, a request fails with kNotConnected.
  EXPECT_EQ(status, kNotConnected);
}

using FileStoreDeath = FileStore;

TEST_F(FileStoreDeath, ExstopWritesTheOperationAndTheTextAndExitsOne) {
  make_store();
  // exstop prints the name of the failing operation and the error text, then exits with 1.
  // Channels 5 to 24 lie outside the defined 0 to 9.
  EXPECT_EXIT(
      {
        connect();
        const Ident id = define("d", 0, 10);
        int32_t buf[20];
        int32_t status = 0;
        sread(id, 5, 20, 0, 0, buf, 4, status);
        exstop(status);
      },
      ::testing::ExitedWithCode(1),
      "^sread: range outside the spectrum: channels 5 to 24 asked, the spectrum has channels 0 to 9\n$");
}

TEST_F(FileStoreDeath, ExstopStaysOneLineWhenTheNameHoldsANewline) {
  make_store();
  // The newline and the tab of the name print as '?', which the escaped '?' in the pattern
  // matches, so the message stays on one line.
  EXPECT_EXIT(
      {
        connect();
        Ident id;
        int32_t status = 0;
        const std::string name = "a\nb\tc";
        sname(id, name, static_cast<int32_t>(name.size()), status);
        exstop(status);
      },
      ::testing::ExitedWithCode(1), "^sname: no such spectrum: 'a\\?b\\?c'\n$");
}

}  // namespace
