// Concurrency and durability with real processes: a reader sees one snapshot of a spectrum
// while another process replaces it, and an import killed half-way leaves the store as it
// was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "run.h"
#include "store/client.h"

namespace {

using testsupport::TempDir;

// Channels of the spectrum the reader scans, and the size of each of its reads: many
// reads per scan, so that a replacement between two of them would show.
constexpr int32_t kChannels = 65536;
constexpr int32_t kPiece = 1024;

// Starts argv with the environment env; returns the child's pid.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& cwd) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    execve(a[0], a.data(), e.data());
    _exit(127);
  }
  return pid;
}

int wait_status(pid_t pid, int* signal_out = nullptr) {
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0) {
  }
  if (signal_out) *signal_out = WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

std::string counts_file(int32_t value, int32_t n) {
  std::string s;
  const std::string line = std::to_string(value) + "\n";
  s.reserve(line.size() * static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) s += line;
  return s;
}

// The reader process: this test program started again with SPECTOOLS_TEST_READER set. It
// scans spectrum "s" piece by piece until the file named by SPECTOOLS_TEST_STOP exists,
// and exits 3 if one scan mixes two values.
TEST(ReaderChild, ScanUntilStopped) {
  const char* stop = std::getenv("SPECTOOLS_TEST_STOP");
  if (!std::getenv("SPECTOOLS_TEST_READER") || !stop)
    GTEST_SKIP() << "runs only as a child process";
  int32_t status = 0;
  store::sexpt(status);
  ASSERT_EQ(status, 0);
  std::vector<int32_t> buf(kPiece);
  int scans = 0;
  while (scans < 5 || !std::filesystem::exists(stop)) {
    store::Ident id;
    store::sname(id, "s", 1, status);
    ASSERT_EQ(status, 0);
    int32_t first = 0, count = 0, f2, n2, x;
    store::sinq(id, first, count, f2, n2, x, status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(count, kChannels);
    int32_t seen = 0;
    for (int32_t c = 0; c < count; c += kPiece) {
      store::sread(id, first + c, kPiece, 0, 0, buf.data(), 4, status);
      ASSERT_EQ(status, 0);
      if (c == 0) seen = buf[0];
      for (int32_t v : buf)
        if (v != seen) std::_Exit(3);  // a mixture of the old and the new counts
    }
    store::sname(id, "", 0, status);
    ++scans;
  }
}

TEST(Concurrency, ReaderSeesOldOrNewCountsNeverAMixture) {
  FILE_STORE_ONLY();
  TempDir dir;
  const auto env = testsupport::store_env(dir);
  const std::string prog = testsupport::program("specstore");
  ASSERT_EQ(testsupport::run({prog, "create"}, env).status, 0);
  testsupport::write_file(dir / "ones.txt", counts_file(1, kChannels));
  testsupport::write_file(dir / "twos.txt", counts_file(2, kChannels));
  ASSERT_EQ(
      testsupport::run({prog, "import", "ones.txt", "--name", "s", "--format", "text"}, env).status,
      0);

  const std::string stop = (dir / "stop").string();
  const std::vector<std::string> child_env = {"SPECSTORE=" + env.env.at("SPECSTORE"),
                                              "SPECTOOLS_TEST_READER=1",
                                              "SPECTOOLS_TEST_STOP=" + stop};
  const pid_t reader = spawn({"/proc/self/exe", "--gtest_filter=ReaderChild.ScanUntilStopped"},
                             child_env, dir.str());
  ASSERT_GT(reader, 0);
  for (int i = 0; i < 12; ++i) {
    const auto r = testsupport::run({prog, "import", i % 2 ? "ones.txt" : "twos.txt", "--name", "s",
                                     "--format", "text", "--replace"},
                                    env);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  testsupport::write_file(stop, "");
  EXPECT_EQ(wait_status(reader), 0) << "the reader saw a mixture (3) or failed";
}

TEST(Durability, ImportKilledHalfWayLeavesTheStoreAsItWas) {
  FILE_STORE_ONLY();
  TempDir dir;
  const auto env = testsupport::store_env(dir);
  const std::string prog = testsupport::program("specstore");
  ASSERT_EQ(testsupport::run({prog, "create"}, env).status, 0);
  ASSERT_EQ(testsupport::run({prog, "synth", "keep", "--channels", "100"}, env).status, 0);
  const std::string list_before = testsupport::run({prog, "list"}, env).out;
  const std::string keep_before = testsupport::run({prog, "export", "keep"}, env).out;

  // Four spectra of 4 Mi channels: 64 MiB of counts, far more than SQLite keeps in memory,
  // so the transaction spills into the write-ahead log long before it commits.
  constexpr int32_t kBig = 4 * 1024 * 1024;
  const std::string big = counts_file(7, kBig);
  std::vector<std::string> argv = {prog, "import"};
  for (int i = 1; i <= 4; ++i) {
    testsupport::write_file(dir / ("big" + std::to_string(i) + ".txt"), big);
    argv.push_back("big" + std::to_string(i) + ".txt");
  }
  argv.insert(argv.end(), {"--format", "text"});
  const std::string wal = env.env.at("SPECSTORE") + "-wal";
  const off_t wal_before =
      std::filesystem::exists(wal) ? static_cast<off_t>(std::filesystem::file_size(wal)) : 0;
  const pid_t importer = spawn(argv, {"SPECSTORE=" + env.env.at("SPECSTORE")}, dir.str());
  ASSERT_GT(importer, 0);
  // Kill it once the log has grown by 8 MiB: the import is then half-way into the store.
  bool killed = false;
  for (;;) {
    struct stat st;
    if (::stat(wal.c_str(), &st) == 0 && st.st_size > wal_before + 8 * 1024 * 1024) {
      kill(importer, SIGKILL);
      killed = true;
      break;
    }
    int ws = 0;
    if (waitpid(importer, &ws, WNOHANG) == importer) break;  // ended before: cannot judge
    usleep(200);
  }
  ASSERT_TRUE(killed) << "the import ended before it could be killed";
  int sig = 0;
  wait_status(importer, &sig);
  EXPECT_EQ(sig, SIGKILL);
  EXPECT_EQ(testsupport::run({prog, "list"}, env).out, list_before);
  EXPECT_EQ(testsupport::run({prog, "export", "keep"}, env).out, keep_before);
  // The store still takes changes.
  EXPECT_EQ(testsupport::run({prog, "synth", "after", "--channels", "3"}, env).status, 0);
}

}  // namespace
