// The output-file writer: what it does to each kind of file a name can stand for. Devices
// are reached through links in the test's folder, so that a writer that replaced names
// instead of writing devices would replace the link, never the system's device.
#include "base/atomicfile.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "run.h"

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Names in the folder, apart from those the case made itself: a temporary file left behind
// shows here.
std::string leftovers(const fs::path& dir, const std::set<std::string>& made) {
  std::string out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (!made.count(n)) out += n + " ";
  }
  return out;
}

mode_t kind(const fs::path& p, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0) return 0;
  return st.st_mode & S_IFMT;
}

struct Case {
  const char* what;
  // Makes the name to write in dir; returns it.
  std::function<fs::path(const TempDir&)> make;
  bool ok;
  const char* error;  // exact error text on failure
  // What must hold afterwards.
  std::function<void(const TempDir&, const fs::path&)> check;
  std::set<std::string> made;  // names the case makes in the folder
};

TEST(WriteAtomically, EachKindOfName) {
  const Case cases[] = {
      {"new file",
       [](const TempDir& d) { return d / "out.json"; },
       true,
       "",
       [](const TempDir&, const fs::path& p) {
         EXPECT_EQ(read_file(p), "content\n");
         EXPECT_EQ(kind(p, false), S_IFREG);
       },
       {"out.json"}},
      {"regular file replaced by a new one",
       [](const TempDir& d) {
         write_file(d / "out.json", "old content that is longer\n");
         return d / "out.json";
       },
       true,
       "",
       [](const TempDir&, const fs::path& p) { EXPECT_EQ(read_file(p), "content\n"); },
       {"out.json"}},
      {"link followed to its target, which is written beside itself",
       [](const TempDir& d) {
         fs::create_directory(d / "sub");
         write_file(d / "sub" / "target", "old\n");
         fs::create_symlink("sub/target", d / "link");
         return d / "link";
       },
       true,
       "",
       [](const TempDir& d, const fs::path& p) {
         EXPECT_EQ(kind(p, false), S_IFLNK);
         EXPECT_EQ(fs::read_symlink(p), "sub/target");
         EXPECT_EQ(read_file(d / "sub" / "target"), "content\n");
         EXPECT_EQ(leftovers(d / "sub", {"target"}), "");
       },
       {"link", "sub"}},
      {"dangling link: the target is made",
       [](const TempDir& d) {
         fs::create_symlink(d / "made", d / "link");
         return d / "link";
       },
       true,
       "",
       [](const TempDir& d, const fs::path& p) {
         EXPECT_EQ(kind(p, false), S_IFLNK);
         EXPECT_EQ(read_file(d / "made"), "content\n");
       },
       {"link", "made"}},
      {"character device written in place, never replaced",
       [](const TempDir& d) {
         fs::create_symlink("/dev/null", d / "null");
         return d / "null";
       },
       true,
       "",
       [](const TempDir&, const fs::path& p) {
         EXPECT_EQ(kind(p, false), S_IFLNK);
         EXPECT_EQ(kind("/dev/null", false), S_IFCHR);
       },
       {"null"}},
      {"full disk",
       [](const TempDir& d) {
         fs::create_symlink("/dev/full", d / "full");
         return d / "full";
       },
       false,
       "the disk is full (No space left on device)",
       [](const TempDir&, const fs::path& p) { EXPECT_EQ(kind(p, true), S_IFCHR); },
       {"full"}},
      {"folder refused",
       [](const TempDir& d) {
         fs::create_directory(d / "folder");
         return d / "folder";
       },
       false,
       "it is a folder",
       [](const TempDir& d, const fs::path& p) {
         EXPECT_EQ(kind(p, false), S_IFDIR);
         EXPECT_EQ(leftovers(p, {}), "");
         (void)d;
       },
       {"folder"}},
      {"FIFO that nobody reads refused at once",
       [](const TempDir& d) {
         ::mkfifo((d / "fifo").c_str(), 0600);
         return d / "fifo";
       },
       false,
       "it is a FIFO that no process is reading",
       [](const TempDir&, const fs::path& p) { EXPECT_EQ(kind(p, false), S_IFIFO); },
       {"fifo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path p = c.make(dir);
    std::string error;
    EXPECT_EQ(spectools::write_atomically(p.string(), "content\n", error), c.ok);
    EXPECT_EQ(error, c.error);
    c.check(dir, p);
    EXPECT_EQ(leftovers(dir.path(), c.made), "");
  }
}

// A new or replaced file has the permissions the umask allows, whatever the old file had.
TEST(WriteAtomically, PermissionsFollowTheUmask) {
  TempDir dir;
  write_file(dir / "out", "old\n");
  ::chmod((dir / "out").c_str(), 0600);
  const mode_t old = ::umask(027);
  std::string error;
  const bool ok = spectools::write_atomically((dir / "out").string(), "new\n", error);
  ::umask(old);
  ASSERT_TRUE(ok) << error;
  struct stat st {};
  ASSERT_EQ(::stat((dir / "out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A FIFO with a reader receives the content; the FIFO stays.
TEST(WriteAtomically, FifoWithAReaderIsWritten) {
  TempDir dir;
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::string error;
  EXPECT_TRUE(spectools::write_atomically(fifo.string(), "through the pipe\n", error)) << error;
  char buf[64] = {};
  const ssize_t n = ::read(reader, buf, sizeof buf);
  ::close(reader);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "through the pipe\n");
  EXPECT_EQ(kind(fifo, false), S_IFIFO);
}

// The strict rules of the completion-code file: devices and FIFOs refused, and a forbidden
// file (the store) never replaced, whether named directly or through a link.
TEST(WriteAtomically, StrictRulesRefuseDevicesAndForbiddenFiles) {
  TempDir dir;
  write_file(dir / "store.db", "the store\n");
  fs::create_symlink("store.db", dir / "link");
  fs::create_symlink("/dev/null", dir / "null");
  ::mkfifo((dir / "fifo").c_str(), 0600);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "store.db").c_str(), &st), 0);
  spectools::OutputRules rules;
  rules.special_in_place = false;
  rules.forbidden.emplace_back(st.st_dev, st.st_ino);
  const std::pair<const char*, const char*> cases[] = {
      {"store.db", "it is a file that must not be overwritten"},
      {"link", "it is a file that must not be overwritten"},
      {"null", "it is a device, not a regular file"},
      {"fifo", "it is a FIFO, not a regular file"},
  };
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    std::string error;
    EXPECT_FALSE(spectools::write_atomically((dir / name).string(), "2\n", error, rules));
    EXPECT_EQ(error, message);
  }
  EXPECT_EQ(read_file(dir / "store.db"), "the store\n");
  EXPECT_EQ(kind(dir / "link", false), S_IFLNK);
}

// Beyond the file size limit the write fails with a message (the process is not killed by
// SIGXFSZ), and the old file is left as it was, with no temporary file behind.
// Child side: writes 4096 bytes under a limit of 1024, says the error, exits 3 on failure.
[[noreturn]] void write_beyond_limit(const fs::path& path) {
  signal(SIGXFSZ, SIG_DFL);
  const rlimit r{1024, 1024};  // room for the death test's own capture of stderr
  setrlimit(RLIMIT_FSIZE, &r);
  std::string error;
  const bool ok = spectools::write_atomically(path.string(), std::string(4096, 'x'), error);
  fprintf(stderr, "%s", error.c_str());
  _exit(ok ? 0 : 3);
}

TEST(WriteAtomically, FileSizeLimitIsAFailureNotADeath) {
  TempDir dir;
  write_file(dir / "out", "old\n");
  EXPECT_EXIT(write_beyond_limit(dir / "out"), ::testing::ExitedWithCode(3),
              "^the file size limit is reached \\(File too large\\)$");
  EXPECT_EQ(read_file(dir / "out"), "old\n");
  EXPECT_EQ(leftovers(dir.path(), {"out"}), "");
}

}  // namespace
