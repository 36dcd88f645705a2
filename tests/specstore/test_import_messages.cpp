// What specstore import says: the reader it used when the content chose another than the
// file's extension names, the asc reader's refusal of a .asc file that fails its checks, a
// name that is not UTF-8 text, and the file size limit as the cause of a failed write.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run.h"

namespace {

using testsupport::RunResult;

// Each test gets a fresh temporary folder with a store created in it; SetUp stops the test if
// create does not exit 0.
class ImportMessages : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(run({"create"}).status, 0); }
  // The program path is put in front of the arguments, and the command runs with the environment
  // that points at this test's store.
  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), testsupport::program("specstore"));
    return testsupport::run(args, testsupport::store_env(dir));
  }
  std::string path(const std::string& name) const { return (dir / name).string(); }
  testsupport::TempDir dir;
};

// Each line gives the stored name (the file's stem) and channel range. " (read as spe)" or " (read
// as text)" appears only when the content chose a reader other than the extension's. e.asc has two
// time lines before its counts, so its channels are 2..3.
TEST_F(ImportMessages, TheReaderChosenByContentIsSaid) {
  const struct {
    std::string file, text, out;
  } cases[] = {
      {"a.txt", "$DATA:\n0 1\n5\n6\n", "imported a (0..1) from " + path("a.txt") + " (read as spe)\n"},
      {"b.dat", "5\n6\n", "imported b (0..1) from " + path("b.dat") + " (read as text)\n"},
      {"c.spe", "$DATA:\n0 1\n5\n6\n", "imported c (0..1) from " + path("c.spe") + "\n"},
      {"d.txt", "5\n6\n", "imported d (0..1) from " + path("d.txt") + "\n"},
      {"e.asc", "1196\n1185\n5\n6\n", "imported e (2..3) from " + path("e.asc") + "\n"},
  };
  for (const auto& c : cases) {
    testsupport::write_file(dir / c.file, c.text);
    const RunResult r = run({"import", path(c.file)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  // --format given: nothing to say.
  EXPECT_EQ(run({"import", path("a.txt"), "--format", "spe", "--name", "a2"}).out,
            "imported a2 (0..1) from " + path("a.txt") + "\n");
}

TEST_F(ImportMessages, AnAscFileWithSwappedTimesIsRefusedNotShifted) {
  testsupport::write_file(dir / "s.asc", "1185\n1196\n5\n6\n");
  const RunResult r = run({"import", path("s.asc")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "specstore import: " + path("s.asc") +
                       ": line 2: live time 1196 s above the real time 1185 s\n");
  EXPECT_EQ(run({"list"}).out, "");
}

// A lone 0xE9 byte is not valid UTF-8. The import still succeeds, with a note on stderr that
// writes the byte as \xE9. The export by the same raw bytes shows that the name is stored as
// given.
TEST_F(ImportMessages, ANameThatIsNotUtf8IsKeptAndSaid) {
  testsupport::write_file(dir / "caf\xE9.txt", "5\n6\n");
  const RunResult r = run({"import", path("caf\xE9.txt")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "specstore import: " + path("caf\xE9.txt") +
                       ": the name 'caf\\xE9' is not UTF-8 text: it is kept as its bytes "
                       "(records show each byte that is not UTF-8 escaped; --name gives "
                       "another)\n");
  EXPECT_EQ(run({"export", "caf\xE9"}).out, "5\n6\n");
}

TEST_F(ImportMessages, TheFileSizeLimitIsNamedAsTheCause) {
  if (testsupport::server_mode()) GTEST_SKIP() << "a server store writes no file of ours";
  std::string big;
  // 200000 numbered lines make an import large enough to grow the store past the limit set below.
  for (int i = 0; i < 200000; ++i) big += std::to_string(i) + "\n";
  testsupport::write_file(dir / "big.txt", big);
  // ulimit -f counts 512-byte blocks. The limit is the store's current size plus 4 blocks, so only
  // the import's writes can exceed it.
  const auto blocks = std::filesystem::file_size(dir / "experiment.db") / 512 + 4;
  // The shell sets the limit and then execs specstore, so the limit applies to specstore's own
  // process.
  const RunResult r = testsupport::run(
      {"/bin/sh", "-c",
       "ulimit -f " + std::to_string(blocks) + " && exec " + testsupport::program("specstore") +
           " import " + path("big.txt")},
      testsupport::store_env(dir));
  EXPECT_EQ(r.status, 1);
  // The message must begin by naming the limit in bytes, blocks * 512, and must end by saying the
  // store is unchanged; the empty list confirms it.
  EXPECT_EQ(r.err.rfind("specstore import: file size limit reached (ulimit -f allows " +
                            std::to_string(blocks * 512) + " bytes): ",
                        0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("; the store is as it was before\n"), std::string::npos) << r.err;
  EXPECT_EQ(run({"list"}).out, "");
}

}  // namespace
