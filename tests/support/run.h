// Helpers for end-to-end tests: a temporary folder per test, running a built program with
// a controlled environment, standard input and working directory, and reading files.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under the system temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct RunOptions {
  std::string cwd;                         // working directory ("" = current)
  std::map<std::string, std::string> env;  // the whole environment of the child
  bool inherit_env = false;                // start from this process's environment
  std::optional<std::string> stdin_text;   // nullopt: /dev/null
  bool argv0_absent = false;               // start the program with argc 0
};

struct RunResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;   // the signal that ended it, else 0
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs argv[0] (a path) with the arguments argv[1..]. Never uses a shell.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// True when the end-to-end tests run on a server store (SPECTOOLS_TEST_SERVER set): every
// store of store_env is then a fresh database on the test server. A test of what only a
// store file can show (its bytes, its permissions, a path that does not exist) skips then,
// with FILE_STORE_ONLY().
bool server_mode();
#define FILE_STORE_ONLY() \
  if (::testsupport::server_mode()) GTEST_SKIP() << "a store file only: its bytes, path or rights"

// Environment for a program working on the store at `store` (SPECSTORE) inside `dir`.
RunOptions store_env(const TempDir& dir, const std::string& store = "experiment.db");

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);
// Splits text into lines without their newlines (a last line without newline counts).
std::vector<std::string> lines(const std::string& text);

// Paths of the built programs and of the real detector files the tests read: the
// project's data/spectra folder (SPECTOOLS_SHARED_DATA, compiled in; it lies inside the
// source tree, which a test checks).
std::string program(const std::string& name);  // e.g. program("specfit")
std::filesystem::path shared_data();

// For a test that runs a program as another user (uid and gid 65534): the build tree may
// stand in a folder that user cannot reach (a clone in root's home, or under a folder made
// by mktemp -d, mode 0700), so the program is copied to DIR/bin and the test's own folder
// opened (mode 0755). Returns the copy's path; throws when a parent of DIR is closed to
// other users, naming it.
std::string program_for_others(const TempDir& dir, const std::string& name);
// The user the tests take as "another user".
inline constexpr unsigned kOtherUser = 65534;
// Empty when this process may become the other user (it runs as root and the change of
// user works, tried in a child process); else why not, for the skip message.
std::string why_no_other_user();

}  // namespace testsupport
