// specstore against an unlucky or hostile environment: an import that would expand past
// its limit, output that cannot be written (full disk, file size limit), output paths that
// are not plain files, a store in a folder the reader cannot write, and a full disk under
// the store. Each failure is said with its cause and leaves the store and the files as
// they were.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "run.h"
#include "store/client.h"

namespace {

namespace fs = std::filesystem;
using testsupport::RunResult;

class Safety : public ::testing::Test {
 protected:
  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), testsupport::program("specstore"));
    return testsupport::run(args, testsupport::store_env(dir));
  }
  std::string ok(const std::vector<std::string>& args) {
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    return r.out;
  }
  std::string store_file() const { return (dir / "experiment.db").string(); }
  testsupport::TempDir dir;
};

// Runs specstore with its standard output on `out_path` (e.g. /dev/full); returns the exit
// status and leaves standard error in err.
int run_to(const std::string& store, const std::string& out_path,
           const std::vector<std::string>& args, std::string& err) {
  const std::string err_file = store + ".err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(99);
    ::setenv("SPECSTORE", store.c_str(), 1);
    std::vector<std::string> all{testsupport::program("specstore")};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(98);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  err = testsupport::read_file(err_file);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Safety, ImportStopsAtItsLimitBeforeExpanding) {
  FILE_STORE_ONLY();
  ok({"create"});
  // Three detectors of 400 counted zeros each: 1200 channels from a few hundred bytes.
  std::string n42 = "<N42InstrumentData>";
  for (int i = 0; i < 3; ++i)
    n42 += "<Spectrum><ChannelData Compression=\"CountedZeroes\">0 400</ChannelData></Spectrum>";
  n42 += "</N42InstrumentData>";
  testsupport::write_file(dir / "zeros.n42", n42);
  std::string ones;
  for (int i = 0; i < 600; ++i) ones += "1\n";
  testsupport::write_file(dir / "a.txt", ones);
  testsupport::write_file(dir / "b.txt", testsupport::read_file(dir / "a.txt"));
  const std::string before = testsupport::read_file(store_file());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"import", "zeros.n42", "--max-channels", "1000"},
       "specstore import: zeros.n42: the import would hold more than 1000 channels in all; "
       "--max-channels raises the limit\n"},
      {{"import", "a.txt", "b.txt", "--max-channels", "1000"},
       "specstore import: b.txt: the import would hold more than 1000 channels in all; "
       "--max-channels raises the limit\n"},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  RunResult r = run({"import", "zeros.n42", "--max-channels", "0"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "specstore import: --max-channels: must be 1 to 4294967296\n");
  EXPECT_EQ(testsupport::read_file(store_file()), before);
  // Within the limit, and by default, they import.
  EXPECT_EQ(ok({"import", "zeros.n42", "a.txt", "--max-channels", "1800"}),
            "imported zeros-1 (0..399) from zeros.n42\nimported zeros-2 (0..399) from zeros.n42\n"
            "imported zeros-3 (0..399) from zeros.n42\nimported a (0..599) from a.txt\n");
  ok({"import", "b.txt"});
}

TEST_F(Safety, WritesThatFailSayWhyAndDamageNothing) {
  FILE_STORE_ONLY();
  ok({"create"});
  ok({"synth", "big", "--channels", "200000", "--background", "100", "--noiseless"});
  // Standard output on a full disk: every command that reports fails, with the cause.
  const std::vector<std::vector<std::string>> commands = {
      {"list"}, {"show", "big"}, {"export", "big"}};
  for (const auto& args : commands) {
    std::string err;
    EXPECT_EQ(run_to(store_file(), "/dev/full", args, err), 1) << args[0];
    EXPECT_EQ(err, "specstore " + args[0] +
                       ": cannot write standard output: No space left on device (disk full)\n");
  }
  // export -o past the file size limit: the old file stays, a new one is not made.
  testsupport::write_file(dir / "old.txt", "kept\n");
  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 100000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  RunResult old = run({"export", "big", "-o", "old.txt"});
  RunResult fresh = run({"export", "big", "-o", "new.txt"});
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  EXPECT_EQ(old.status, 1);
  EXPECT_EQ(
      old.err,
      "specstore export: old.txt: cannot write: File too large (file size limit); old.txt is as it was\n");
  EXPECT_EQ(testsupport::read_file(dir / "old.txt"), "kept\n");
  EXPECT_EQ(fresh.status, 1);
  EXPECT_EQ(
      fresh.err,
      "specstore export: new.txt: cannot write: File too large (file size limit); nothing was written\n");
  EXPECT_FALSE(fs::exists(dir / "new.txt"));
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();  // no temporary left
}

TEST_F(Safety, ExportWritesThroughLinksAndDevicesAndRefusesWhatItCannotFill) {
  ok({"create"});
  ok({"synth", "s", "--channels", "2", "--background", "5", "--noiseless"});
  fs::create_directory(dir / "folder");
  testsupport::write_file(dir / "target.txt", "old\n");
  fs::create_symlink("target.txt", dir / "link.txt");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ok({"export", "s", "-o", "link.txt"});
  EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
  EXPECT_EQ(testsupport::read_file(dir / "target.txt"), "5\n5\n");
  ok({"export", "s", "-o", "/dev/null"});
  struct stat st;
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  RunResult r = run({"export", "s", "-o", "fifo"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "specstore export: fifo: cannot write: a FIFO with no reader\n");
  r = run({"export", "s", "-o", "folder"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "specstore export: folder: is a folder, not a file\n");
}

// A store in a folder its reader cannot write: readable once archived, never changed.
TEST_F(Safety, ArchivedStoreIsReadFromAReadOnlyFolder) {
  fs::create_directory(dir / "ro");
  const std::string store = (dir / "ro" / "e.db").string();
  auto env = testsupport::store_env(dir);
  env.env["SPECSTORE"] = store;
  // As root the reader runs as another user: the copy of the program in this test's folder
  // is one it can reach wherever the build tree stands.
  const bool as_other = ::geteuid() == 0;
  if (as_other) {
    const std::string why = testsupport::why_no_other_user();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  const std::string bin = as_other ? testsupport::program_for_others(dir, "specstore")
                                   : testsupport::program("specstore");
  ASSERT_EQ(testsupport::run({bin, "create"}, env).status, 0);
  ASSERT_EQ(testsupport::run(
                {bin, "synth", "s", "--channels", "3", "--noiseless", "--background", "2"}, env)
                .status,
            0);
  const RunResult archived = testsupport::run({bin, "archive"}, env);
  ASSERT_EQ(archived.status, 0) << archived.err;
  EXPECT_EQ(archived.out, "store " + store + " can be read from a read-only place now\n");
  const std::string bytes = testsupport::read_file(store);
  ::chmod(store.c_str(), 0444);
  ::chmod((dir / "ro").c_str(), 0555);
  // As root the reader gives up its rights first, so that the folder is really closed to it.
  const auto reader = [&]() -> std::string {
    if (as_other && (::setgroups(0, nullptr) != 0 || ::setgid(testsupport::kOtherUser) != 0 ||
                     ::setuid(testsupport::kOtherUser) != 0))
      return "cannot drop rights";
    RunResult l = testsupport::run({bin, "list"}, env);
    if (l.status != 0 || l.out != "s\t0..2\tuncalibrated\tsynthetic spectrum\n")
      return "list: " + l.err + l.out;
    RunResult e = testsupport::run({bin, "export", "s"}, env);
    if (e.out != "2\n2\n2\n") return "export: " + e.err;
    RunResult c = testsupport::run({bin, "check"}, env);
    if (c.status != 0) return "check: " + c.out + c.err;
    RunResult t = testsupport::run({bin, "title", "s", "x"}, env);
    if (t.status != 1 || !t.err.starts_with("specstore title: read-only store: "))
      return "title: " + t.err;
    return "";
  };
  if (as_other) {
    EXPECT_EXIT(
        {
          const std::string failure = reader();
          std::fprintf(stderr, "%s", failure.c_str());
          std::_Exit(failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^$");
  } else {
    EXPECT_EQ(reader(), "");
  }
  ::chmod((dir / "ro").c_str(), 0755);
  EXPECT_EQ(testsupport::read_file(store), bytes);
  EXPECT_FALSE(fs::exists(store + "-shm"));
}

// The same folder while a writer has the store open (in WAL mode, with its shared-memory
// file): a reader that cannot write reads through that file and sees the writer's changes.
TEST_F(Safety, ReadOnlyReaderSeesTheChangesOfAWriterElsewhere) {
  if (const std::string why = testsupport::why_no_other_user(); !why.empty()) GTEST_SKIP() << why;
  fs::create_directory(dir / "rw");
  const std::string store = (dir / "rw" / "e.db").string();
  auto env = testsupport::store_env(dir);
  env.env["SPECSTORE"] = store;
  // The reader's copy of the program, in this test's folder: one it can reach wherever the
  // build tree stands.
  const std::string bin = testsupport::program_for_others(dir, "specstore");
  ASSERT_EQ(testsupport::run({bin, "create"}, env).status, 0);
  ASSERT_EQ(testsupport::run({bin, "synth", "s", "--channels", "1", "--noiseless"}, env).status, 0);
  // The writer: this process, connected (its -shm and -wal files exist while it is).
  ::setenv("SPECSTORE", store.c_str(), 1);
  int32_t status = -1;
  store::sexpt(status);
  ASSERT_EQ(status, store::kOk);
  store::Ident id;
  store::sname(id, "s", 1, status);
  ::chmod((dir / "rw").c_str(), 0555);
  const auto list_as_nobody = [&](const std::string& want) {
    EXPECT_EXIT(
        {
          if (::setgroups(0, nullptr) != 0 || ::setgid(testsupport::kOtherUser) != 0 ||
              ::setuid(testsupport::kOtherUser) != 0)
            std::_Exit(3);
          RunResult l = testsupport::run({bin, "list"}, env);
          std::fprintf(stderr, "%s", l.out == want ? "" : (l.out + l.err).c_str());
          std::_Exit(l.out == want ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^$");
  };
  list_as_nobody("s\t0..0\tuncalibrated\tsynthetic spectrum\n");
  store::swtit(id, "changed", 7, status);
  ASSERT_EQ(status, store::kOk);
  list_as_nobody("s\t0..0\tuncalibrated\tchanged\n");
  store::sweep();
  ::unsetenv("SPECSTORE");
  ::chmod((dir / "rw").c_str(), 0755);
}

// A full disk under the store (a 3 MB private tmpfs, where root may mount one): the import
// says the disk is full, and the store reads as it was.
TEST_F(Safety, FullDiskLeavesTheStoreAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private tmpfs";
  std::string counts;
  for (int i = 0; i < 1000000; ++i) counts += "1234567\n";  // 4 MB of counts
  testsupport::write_file(dir / "big.txt", counts);
  const std::string bin = testsupport::program("specstore");
  EXPECT_EXIT(
      {
        const fs::path full = dir / "full";
        fs::create_directory(full);
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=3m") != 0) {
          std::fprintf(stderr, "no private tmpfs");
          std::_Exit(0);  // nothing to test here
        }
        auto env = testsupport::store_env(dir);
        env.env["SPECSTORE"] = (full / "e.db").string();
        std::string failure;
        if (testsupport::run({bin, "create"}, env).status != 0) failure = "create";
        testsupport::run({bin, "synth", "s", "--channels", "10", "--noiseless"}, env);
        const std::string before = testsupport::run({bin, "list"}, env).out;
        RunResult r = testsupport::run({bin, "import", (dir / "big.txt").string()}, env);
        if (r.status != 1 ||
            r.err !=
                "specstore import: disk full: cannot commit the change (database or disk is full) in " +
                    (full / "e.db").string() + "; the store is as it was before\n")
          failure += " import said: " + r.err;
        if (testsupport::run({bin, "list"}, env).out != before) failure += " list changed";
        if (testsupport::run({bin, "check"}, env).status != 0) failure += " check failed";
        ::umount(full.c_str());
        std::fprintf(stderr, "%s", failure.c_str());
        std::_Exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^(no private tmpfs)?$");
}

}  // namespace
