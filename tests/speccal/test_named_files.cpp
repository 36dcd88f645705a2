// speccal's named input files are read by the bounded reader: a FIFO, a device or a folder
// given as the lines file is refused at once (no wait for a writer, no endless read).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "run.h"

namespace {

namespace fs = std::filesystem;

TEST(SpeccalNamedFiles, ALinesFileThatIsNoFileIsRefusedAtOnce) {
  testsupport::TempDir dir;
  const testsupport::RunOptions env = testsupport::store_env(dir);
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), testsupport::program("speccal"));
    return testsupport::run(args, env);
  };
  ASSERT_EQ(testsupport::run({testsupport::program("specstore"), "create"}, env).status, 0);
  ASSERT_EQ(testsupport::run({testsupport::program("specstore"), "synth", "s", "--channels", "64",
                              "--noiseless"},
                             env)
                .status,
            0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  const struct {
    std::string file, err;
  } cases[] = {
      {"fifo", "speccal energy: " + (dir / "fifo").string() +
                   ": is a FIFO (named pipe), not a lines file\n"},
      {"zero", "speccal energy: " + (dir / "zero").string() + ": is a device, not a lines file\n"},
  };
  for (const auto& c : cases) {
    const testsupport::RunResult r = run({"energy", "s", "--lines", (dir / c.file).string()});
    EXPECT_EQ(r.status, 2) << c.file;
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
