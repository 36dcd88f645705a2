// specanalyze --resume: a kept result is taken only when it is that of the very computation
// the rerun would make; anything else is analysed again, and the run says why.
#include <sys/stat.h>

#include <filesystem>

#include "fixture.h"

namespace specanalyze_test {
namespace {

namespace fs = std::filesystem;

class Resume : public Store {
 protected:
  void SetUp() override {
    Store::SetUp();
    synth(500);
  }
  void synth(int channel) {
    ASSERT_EQ(specstore({"synth", "r1", "--channels", "1024", "--peak",
                         std::to_string(channel) + ":5000:3", "--background", "10", "--seed", "1"})
                  .status,
              0);
  }
  // A run over r1: its record, with --resume unless resume is false.
  RunResult run(const std::string& record, bool resume = true) {
    std::vector<std::string> args = {"r1", "-j", "1", "--json", path(record)};
    if (resume) args.insert(args.end(), {"--resume", path("kept")});
    return specanalyze(args);
  }
  // The one piece file of the folder.
  fs::path piece() {
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(path("kept"))) kept.push_back(e.path());
    EXPECT_EQ(kept.size(), 1u);
    return kept.empty() ? fs::path() : kept[0];
  }
  std::string note(const fs::path& file, const std::string& what) {
    return "specanalyze: r1: the results kept in " + file.string() + " " + what + "\n";
  }
};

TEST_F(Resume, ASpectrumChangedInTheStoreIsAnalysedAgain) {
  const std::string changed =
      "were made from other data: the spectrum (its counts, calibration, acquisition or title) "
      "changed since; analysed again";
  // Each case: the specstore commands that change r1.
  const std::vector<std::vector<std::vector<std::string>>> cases = {
      {{"remove", "r1"}, {"synth", "r1", "--channels", "1024", "--peak", "700:5000:3",
                          "--background", "10", "--seed", "1"}},
      {{"calibrate", "r1", "0", "0.5"}},
      {{"acquisition", "r1", "--live", "100", "--real", "120"}},
      {{"title", "r1", "another title"}},
  };
  for (const auto& change : cases) {
    ASSERT_LE(run("first.json").status, 1);
    const fs::path file = piece();
    for (const auto& command : change) ASSERT_EQ(specstore(command).status, 0) << command[0];
    const RunResult fresh = run("fresh.json", false);
    const RunResult again = run("again.json");
    EXPECT_EQ(again.status, fresh.status) << change[0][0];
    EXPECT_EQ(testsupport::read_file(path("again.json")), testsupport::read_file(path("fresh.json")))
        << change[0][0];
    EXPECT_EQ(again.err.substr(0, again.err.find('\n') + 1), note(file, changed)) << change[0][0];
    // The new result is kept: a third run takes it without a word.
    const RunResult third = run("third.json");
    EXPECT_EQ(testsupport::read_file(path("third.json")), testsupport::read_file(path("fresh.json")));
    EXPECT_EQ(third.err.find("the results kept"), std::string::npos) << third.err;
  }
}

TEST_F(Resume, AKeptResultWithChangedBytesIsAnalysedAgain) {
  ASSERT_LE(run("first.json").status, 1);
  const fs::path file = piece();
  std::string bytes = testsupport::read_file(file);
  bytes[bytes.size() / 2] ^= 0x01;  // one bit of the rendered report
  testsupport::write_file(file, bytes);
  const RunResult again = run("again.json");
  EXPECT_EQ(testsupport::read_file(path("again.json")), testsupport::read_file(path("first.json")));
  EXPECT_EQ(again.err.substr(0, again.err.find('\n') + 1),
            note(file, "are damaged (their checksum does not hold): analysed again"));
  EXPECT_EQ(testsupport::read_file(file).size(), bytes.size());  // written anew
  EXPECT_NE(testsupport::read_file(file), bytes);
}

TEST_F(Resume, AKeptResultThatIsNoFileIsRefusedAtOnce) {
  ASSERT_LE(run("first.json").status, 1);
  const fs::path file = piece();
  struct Case {
    std::string kind;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"fifo", "is a FIFO (named pipe), not a kept result: analysed again"},
      {"zero", "is a device, not a kept result: analysed again"},
      {"folder", "is a folder, not a kept result: analysed again"},
  };
  for (const Case& c : cases) {
    fs::remove_all(file);
    if (c.kind == "fifo") {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    }
    if (c.kind == "zero") fs::create_symlink("/dev/zero", file);
    if (c.kind == "folder") fs::create_directory(file);
    const RunResult again = run("again.json");
    EXPECT_EQ(testsupport::read_file(path("again.json")), testsupport::read_file(path("first.json")))
        << c.kind;
    const std::vector<std::string> lines = testsupport::lines(again.err);
    ASSERT_FALSE(lines.empty()) << c.kind;
    EXPECT_EQ(lines[0] + "\n", note(file, c.refusal)) << c.kind;
    if (c.kind == "folder") {
      // The result cannot be put in place of the folder: said, and the run is not clean.
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(lines[1], "specanalyze: warning: r1: cannot keep the results in " + path("kept") +
                              " (Is a directory): a rerun will analyse it again, not resume it");
      EXPECT_EQ(again.status, 1);
    } else {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << c.kind;  // replaced
    }
  }
}

}  // namespace
}  // namespace specanalyze_test
