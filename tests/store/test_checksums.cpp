// Checksums of the stored counts and descriptions: damage written into the file is found
// by the reads that touch it (and by no other), named with the spectrum and its channels;
// a row whose counts disagree with its extent is reported before any allocation; specstore
// check and list report damaged spectra and the others as usual.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "run.h"
#include "store/checksum.h"
#include "store/client.h"
#include "store/sqlite_store.h"

namespace {

using namespace store;
namespace fs = std::filesystem;

// Each test gets a fresh temporary directory holding an empty store at experiment.db. SPECSTORE
// points the client there, and use_backend(nullptr) runs both before and after the test, so every
// test starts from the same client setting.
class Checksums : public ::testing::Test {
 protected:
  void SetUp() override {
    path = (dir / "experiment.db").string();
    ::setenv("SPECSTORE", path.c_str(), 1);
    use_backend(nullptr);
    // The store must exist before fill, sexpt or any specstore run, since nothing later in these
    // tests creates it.
    ASSERT_EQ(SqliteStore::create(path), kOk);
  }
  void TearDown() override {
    use_backend(nullptr);
    ::unsetenv("SPECSTORE");
  }
  // Spectrum "d" of 3000 channels (blocks 0..2) of recognisable counts, and "e" beside it.
  void fill() {
    SqliteStore db(path);
    ASSERT_EQ(db.connect(), kOk);
    // The counts of "e" are offset by 5000, so d's values (0x5A5A0000 + 0..2999) and e's
    // (+5000..7999) never coincide. damage_counts_at relies on this to hit a count of "d" alone.
    for (const char* name : {"d", "e"}) {
      Record r;
      r.name = name;
      r.title = "title";
      // The extent starts at channel 10 with 3000 channels. Channel c therefore holds count index
      // c - 10, and the channels run 10..3009, as list prints them.
      r.extent = Extent{10, 3000, 0, 0, 0};
      for (int32_t i = 0; i < 3000; ++i)
        r.counts.push_back(0x5A5A0000 + i + (name[0] == 'e' ? 5000 : 0));
      ASSERT_EQ(db.store(r, false), kOk) << last_error();
    }
  }
  // Overwrites n bytes of the file where the little-endian count v of "d" is stored.
  void damage_counts_at(int32_t v, size_t n) {
    std::string bytes = testsupport::read_file(path);
    // Shifting builds the little-endian bytes whatever the host's byte order. The search assumes
    // each count lies in the file as a raw 4-byte word.
    const char le[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                        static_cast<char>(v >> 24)};
    // Only the first match is damaged, and the assertion stops the test when the pattern is not in
    // the file.
    const size_t at = bytes.find(std::string(le, 4));
    ASSERT_NE(at, std::string::npos);
    // Each count is 4 bytes, so n = 64 covers 16 counts and n = 4 covers a single one.
    for (size_t i = 0; i < n; ++i) bytes[at + i] = static_cast<char>(0xEE);
    testsupport::write_file(path, bytes);
  }
  void sql(const std::string& statement) {
    // A separate raw connection edits the rows past the store's code, so no checksum is recomputed
    // for the change.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(raw);
    sqlite3_close(raw);
  }
  testsupport::RunResult specstore(const std::vector<std::string>& args) {
    // The program path comes first, as argv[0], then the arguments; the environment comes from
    // store_env(dir).
    std::vector<std::string> argv{testsupport::program("specstore")};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run(argv, testsupport::store_env(dir));
  }
  testsupport::TempDir dir;
  std::string path;
};

// hash_bytes takes data, a length and a block index. Equal inputs must give equal hashes, and
// changing the index alone must change the hash.
TEST(Checksum, HashDependsOnEveryByteAndTheBlockIndex) {
  std::vector<unsigned char> block(4096);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 7);
  const uint64_t h = hash_bytes(block.data(), block.size(), 0);
  EXPECT_EQ(h, hash_bytes(block.data(), block.size(), 0));
  EXPECT_NE(h, hash_bytes(block.data(), block.size(), 1));
  for (size_t at : {size_t{0}, size_t{31}, size_t{32}, size_t{4093}, size_t{4095}}) {
    for (unsigned bit = 0; bit < 8; ++bit) {
      // Flipping the bit back after each check keeps every probe exactly one bit away from the
      // original block.
      block[at] ^= static_cast<unsigned char>(1u << bit);
      EXPECT_NE(hash_bytes(block.data(), block.size(), 0), h) << at << " " << bit;
      block[at] ^= static_cast<unsigned char>(1u << bit);
    }
  }
  // block[n] is 7n mod 256, so for n = 0 the extra byte is 0. Hashing nothing and hashing one zero
  // byte must then differ, which holds only if the length itself enters the hash.
  for (size_t n : {size_t{0}, size_t{3}, size_t{12}, size_t{40}})
    EXPECT_NE(hash_bytes(block.data(), n, 0), hash_bytes(block.data(), n + 1, 0)) << n;
}

TEST_F(Checksums, DamagedCountsFailOnlyTheReadsThatTouchThem) {
  fill();
  // Count index 1500 is channel 1510, and 16 counts reach channel 1525, all inside block 1.
  damage_counts_at(0x5A5A0000 + 1500, 64);  // channels 1510 .. 1525, block 1
  int32_t status = -1;
  sexpt(status);
  ASSERT_EQ(status, kOk);
  Ident id;
  sname(id, "d", 1, status);
  ASSERT_EQ(status, kOk);
  std::vector<int32_t> buf(1100, -1);
  struct Case {
    int32_t first, count;
    int32_t status;
  };
  // Channels 10..1033 are block 0, 1034..2057 block 1, 2058..3009 block 2.
  for (const Case& c : {Case{10, 1024, kOk}, Case{2058, 952, kOk}, Case{1500, 1, kDamaged},
                        Case{1000, 100, kDamaged}, Case{2057, 2, kDamaged}}) {
    // Blocks are checked whole. {1500, 1} asks for one undamaged channel of block 1 and still
    // fails. {1000, 100} reaches from block 0 into block 1. {2057, 2} takes the last channel of
    // block 1 and the first of block 2.
    sread(id, c.first, c.count, 0, 0, buf.data(), 4, status);
    EXPECT_EQ(status, c.status) << c.first;
    if (c.status == kOk) {
      // Channel `first` holds 0x5A5A0000 + first - 10; for first = 2058 that is +2048.
      EXPECT_EQ(buf[0], 0x5A5A0000 + c.first - 10);
      EXPECT_EQ(buf[static_cast<size_t>(c.count - 1)], 0x5A5A0000 + c.first + c.count - 11);
    } else {
      char text[kErrorTextLength];
      int32_t len = 0;
      serror(text, len);
      // The text names the whole damaged block, channels 1034 to 2057, not just the 16 overwritten
      // channels.
      EXPECT_EQ(last_error(),
                "damaged file: counts of spectrum 'd' (identifier 0,1), channels 1034 to 2057, do "
                "not match their checksum in " +
                    path);
    }
  }
  // The other spectrum reads as it was.
  sname(id, "e", 1, status);
  // Channels 10..1109 span blocks 0 and 1 of "e". The last of them, channel 1109, is index 1099,
  // hence 5000 + 1099.
  sread(id, 10, 1100, 0, 0, buf.data(), 4, status);
  EXPECT_EQ(status, kOk);
  EXPECT_EQ(buf[1099], 0x5A5A0000 + 5000 + 1099);
  // sweep() runs before the specstore child processes open the same file.
  sweep();

  const auto check = specstore({"check"});
  // Exit status 1 marks the damage, while "e" is still checked and counted as verified.
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(
      check.out,
      "d: damaged: damaged file: counts of spectrum 'd' (identifier 0,1), channels 1034 to 2057, "
      "do not match their checksum in " +
          path + "\ne: ok\n2 spectra: 1 verified, 0 unverified, 1 damaged\n");
  EXPECT_EQ(check.err, "specstore check: the store holds damage\n");
  // list does not show it as good either.
  const auto list = specstore({"list"});
  EXPECT_EQ(list.status, 1);
  // The damaged spectrum keeps its extent and title in the listing; only its status column
  // changes.
  EXPECT_EQ(list.out, "d\t10..3009\tdamaged\ttitle\ne\t10..3009\tuncalibrated\ttitle\n");
  EXPECT_EQ(list.err, "specstore list: 1 damaged spectrum: specstore check tells what is wrong\n");
  const auto exported = specstore({"export", "d"});
  EXPECT_EQ(exported.status, 1);
  // Export writes nothing at all for the damaged spectrum, not even its readable blocks.
  EXPECT_EQ(exported.out, "");
}

TEST_F(Checksums, DamageInATwoDimensionalSpectrumIsNamedByChannelAndRow) {
  {
    SqliteStore db(path);
    ASSERT_EQ(db.connect(), kOk);
    Record r;
    r.name = "m";
    // With first channel 5, 100 channels per row and 30 rows from row 2, block 1 holds indices
    // 1024..2047. Index 1024 is row 2 + 10 = 12, channel 5 + 24 = 29, and index 2047 is row 22,
    // channel 52, as the message says.
    r.extent = Extent{5, 100, 2, 30, 0};
    for (int32_t i = 0; i < 3000; ++i) r.counts.push_back(0x5A5A0000 + i);
    ASSERT_EQ(db.store(r, false), kOk);
  }
  damage_counts_at(0x5A5A0000 + 1500, 4);
  const auto check = specstore({"check"});
  EXPECT_EQ(
      check.out,
      "m: damaged: damaged file: counts of spectrum 'm' (identifier 0,1), counts from channel 29 "
      "of row 12 to channel 52 of row 22, do not match their checksum in " +
          path + "\n1 spectra: 0 verified, 0 unverified, 1 damaged\n");
}

TEST_F(Checksums, WritesKeepTheChecksumsRight) {
  fill();
  int32_t status = -1;
  sexpt(status);
  Ident id;
  sname(id, "d", 1, status);
  const int32_t v[3] = {-1, -2, -3};
  // The write covers channels 1033..1035. Channel 1033 is the last of block 0 and the other two
  // lie in block 1, so the checksums of both blocks must be redone.
  swrite(id, 1033, 3, 0, 0, v, 4, status);  // across blocks 0 and 1
  ASSERT_EQ(status, kOk) << last_error();
  const std::string cal = "cal1 2 \"keV\" 0.5 1 0 0 0 0 0 0 0 0 0 0 0 0 \"\"";
  swcal(id, cal, static_cast<int32_t>(cal.size()), status);
  ASSERT_EQ(status, kOk) << last_error();
  // The calibration and the extreme values change the description, whose checksum must follow for
  // check to report both spectra ok.
  swmax(id, -3, 5, status);
  ASSERT_EQ(status, kOk);
  sweep();
  const auto check = specstore({"check"});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_EQ(check.out, "d: ok\ne: ok\n2 spectra: 2 verified, 0 unverified, 0 damaged\n");
}

TEST_F(Checksums, DamagedDescriptionIsNamedAndListedAsDamaged) {
  fill();
  // Names are stored as blobs, and SQLite never finds a text equal to a blob, hence the cast in
  // the condition.
  sql("UPDATE spectrum SET title = 'forged' WHERE name = CAST('d' AS BLOB)");
  const auto list = specstore({"list"});
  EXPECT_EQ(list.status, 1);
  EXPECT_EQ(list.out, "d\t10..3009\tdamaged\tforged\ne\t10..3009\tuncalibrated\ttitle\n");
  EXPECT_EQ(list.err, "specstore list: 1 damaged spectrum: specstore check tells what is wrong\n");
  const std::string text =
      "damaged file: the description of spectrum 'd' (identifier 0,1: name, texts, extent, "
      "calibrations or acquisition) does not match its checksum in " +
      path;
  const auto show = specstore({"show", "d"});
  EXPECT_EQ(show.status, 1);
  // show prints the same text the client reports, prefixed with the command.
  EXPECT_EQ(show.err, "specstore show: " + text + "\n");
  // A program's read refuses it as well.
  int32_t status = -1;
  sexpt(status);
  Ident id;
  sname(id, "d", 1, status);
  int32_t f, n, f2, n2, x;
  sinq(id, f, n, f2, n2, x, status);
  // The client refuses even sinq, which asks only for the description.
  EXPECT_EQ(status, kDamaged);
  EXPECT_EQ(last_error(), text);
}

TEST_F(Checksums, DamagedCalibrationTextIsListedAsDamagedTheOthersNormally) {
  fill();
  // A text that is not a calibration, stored past the client's checks (no checksum either,
  // as in a store made before them).
  sql("DELETE FROM checksum; UPDATE spectrum SET calibration = 'cal1 zz' WHERE name = CAST('d' AS BLOB)");
  // With no checksum left, the unreadable calibration text alone marks "d" as damaged, while "e"
  // is listed normally.
  const auto list = specstore({"list"});
  EXPECT_EQ(list.status, 1);
  EXPECT_EQ(list.out,
            "d\t10..3009\tdamaged calibration\ttitle\ne\t10..3009\tuncalibrated\ttitle\n");
}

TEST_F(Checksums, CountsThatDisagreeWithTheExtentAreNeverTrustedForAnAllocation) {
  fill();
  // Unverified (no checksums) so that only the sizes can tell.
  sql("DELETE FROM checksum; UPDATE spectrum SET count = 16777216 WHERE name = CAST('d' AS BLOB);"
      "UPDATE spectrum SET count = 2000000000, count2 = 2000000000 WHERE name = CAST('e' AS BLOB)");
  // "d" claims 16777216 x 0 channels, needing 16777216 × 4 = 67108864 bytes against the 3000 × 4 =
  // 12000 stored. "e" claims 2000000000 × 2000000000 = 4e18 channels, reported only as more than
  // the store allows.
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"d",
       "damaged file: spectrum 'd' (identifier 0,1): its counts hold 12000 bytes where its extent of "
       "16777216 x 0 channels needs 67108864, in " +
           path},
      {"e",
       "damaged file: spectrum 'e' (identifier 0,2): its counts hold 12000 bytes where its extent of "
       "2000000000 x 2000000000 channels needs more than the store allows, in " +
           path},
  };
  for (const Case& c : cases) {
    // Both commands must fail with the same text rather than allocate for the claimed size.
    for (const char* command : {"show", "export"}) {
      const auto r = specstore({command, c.name});
      EXPECT_EQ(r.status, 1) << command;
      EXPECT_EQ(r.err, "specstore " + std::string(command) + ": " + c.text + "\n");
    }
  }
  const auto check = specstore({"check"});
  // check counts both spectra as damaged, not as unverified, even though neither has a checksum.
  EXPECT_EQ(check.out, "d: damaged: " + cases[0].text + "\ne: damaged: " + cases[1].text +
                           "\n2 spectra: 0 verified, 0 unverified, 2 damaged\n");
  // And the upgrade, which gives checksums to the spectra without, leaves them without.
  const auto up = specstore({"upgrade"});
  // The upgrade still succeeds, naming on stderr each spectrum it leaves as it was.
  EXPECT_EQ(up.status, 0);
  EXPECT_EQ(up.err, "specstore upgrade: left without checksums: " + cases[0].text +
                        "\nspecstore upgrade: left without checksums: " + cases[1].text + "\n");
}

TEST_F(Checksums, StoreOfTheEarlierLayoutIsUnverifiedUntilUpgraded) {
  fs::remove(path);
  // SPECTOOLS_SOURCE_DIR locates the fixture in the source tree, and the copy replaces the store
  // made in SetUp.
  fs::copy_file(fs::path(SPECTOOLS_SOURCE_DIR) / "tests/store/fixtures/version1.db", path);
  auto check = specstore({"check"});
  // Unverified spectra alone do not make check fail.
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(
      check.out,
      "store of layout version 1: no checksums, its counts are unverified; specstore upgrade gives them\n"
      "peaks: unverified (stored before checksums)\nmatrix: unverified (stored before checksums)\n"
      "last: unverified (stored before checksums)\nspe: unverified (stored before checksums)\n"
      "4 spectra: 0 verified, 4 unverified, 0 damaged\n");
  // After the upgrade, every spectrum of the old store has checksums and verifies.
  ASSERT_EQ(specstore({"upgrade"}).status, 0);
  check = specstore({"check"});
  EXPECT_EQ(
      check.out,
      "peaks: ok\nmatrix: ok\nlast: ok\nspe: ok\n4 spectra: 4 verified, 0 unverified, 0 damaged\n");
}

}  // namespace
