/*
 * Runs built programs as child processes for the end-to-end tests and supplies the folders, files
 * and environments they work in. run forks, wires three pipes to the child's standard streams and
 * polls them until the child's output ends and its input is written, then collects its exit status
 * or signal. store_env builds the RunOptions a store-using program needs; when
 * SPECTOOLS_TEST_SERVER is set, each store path is mapped to a database made once on the test
 * server, and a global test environment registered at start-up skips every test when that server
 * is missing.
 */
#include "run.h"

#include <gtest/gtest.h>
#ifdef SPECTOOLS_HAVE_POSTGRES
#include <libpq-fe.h>
#endif

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>

// The process's own environment, copied into the child's only when inherit_env is set.
extern char** environ;

namespace testsupport {

// mkdtemp replaces the XXXXXX in the buffer in place, so tmpl must be a writable string.
TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "spectools-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// The error_code overload keeps a failed removal from throwing out of a destructor.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

// Reads errno, so it must be called straight after the call that failed.
void fail(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  int in[2], out[2], err[2];
  // O_CLOEXEC closes every pipe end in the child at execve; dup2 gives the copies on 0, 1 and 2 no
  // such flag, so only those survive.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) fail("pipe");

  std::vector<std::string> envs;
  if (options.inherit_env)
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (const auto& [k, v] : options.env) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Copies argv because execve needs non-const char pointers; envs and args must not grow after
  // this, or envp and argp would point into freed storage.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  // With argv0_absent argp holds only the terminating null, so the child starts with argc 0 while
  // args[0] is still the path executed.
  if (!options.argv0_absent)
    for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Exit 126 means the working directory could not be entered, 127 that execve failed.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    // An ignored SIGPIPE is inherited across execve, so the child gets the default action back.
    signal(SIGPIPE, SIG_DFL);
    execve(args[0].c_str(), argp.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  std::string input = options.stdin_text.value_or("");
  size_t written = 0;
  // With no input text the write end is closed at once and the child reads end of file straight
  // away.
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  } else fcntl(in[1], F_SETFL, O_NONBLOCK);

  RunResult r;
  bool out_open = true, err_open = true;
  char buf[65536];
  // Runs until both outputs have reached end of file and all input is written or given up.
  while (out_open || err_open || in[1] >= 0) {
    pollfd fds[3];
    int n = 0;
    // The positions of each stream in fds, or -1 when that stream is no longer polled.
    int io = -1, ie = -1, ii = -1;
    if (out_open) {
      fds[n] = {out[0], POLLIN, 0};
      io = n++;
    }
    if (err_open) {
      fds[n] = {err[0], POLLIN, 0};
      ie = n++;
    }
    if (in[1] >= 0) {
      fds[n] = {in[1], POLLOUT, 0};
      ii = n++;
    }
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    // revents also reports POLLHUP and POLLERR; the read then returns 0 or -1 and the stream is
    // marked closed.
    if (io >= 0 && fds[io].revents) {
      ssize_t k = read(out[0], buf, sizeof buf);
      if (k > 0) r.out.append(buf, k);
      else out_open = false;
    }
    if (ie >= 0 && fds[ie].revents) {
      ssize_t k = read(err[0], buf, sizeof buf);
      if (k > 0) r.err.append(buf, k);
      else err_open = false;
    }
    if (ii >= 0 && fds[ii].revents) {
      ssize_t k = write(in[1], input.data() + written, input.size() - written);
      if (k > 0) written += k;
      // A write error other than EAGAIN, such as a child that exited without reading, counts the
      // input as fully sent so the loop can end.
      if (k < 0 && errno != EAGAIN) written = input.size();
      if (written >= input.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
  }
  close(out[0]);
  close(err[0]);
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal keeps status -1 and records the signal instead.
  if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  else if (WIFSIGNALED(ws)) r.signal = WTERMSIG(ws);
  return r;
}

namespace {

// The server mode of the end-to-end tests: when SPECTOOLS_TEST_SERVER names the folder of a
// private test server (tests/pg/pgserver.sh), every store that store_env names is a fresh
// database on that server instead of a file, so that the same tests run on both engines.
const char* server_folder() {
  const char* d = std::getenv("SPECTOOLS_TEST_SERVER");
  // An empty value counts as unset.
  return d && *d ? d : nullptr;
}

std::string server_conninfo(std::string& why) {
  const std::string dir = server_folder();
  std::ifstream in(dir + "/conninfo");
  std::string line;
  if (in && std::getline(in, line) && !line.empty()) return line;
  std::ifstream u(dir + "/unavailable");
  why = "no PostgreSQL server for the tests";
  std::string reason;
  if (u && std::getline(u, reason)) why += ": " + reason;
  return {};
}

#ifdef SPECTOOLS_HAVE_POSTGRES
// A new, empty database on the test server for one store of one test.
std::string server_database(const std::string& key) {
  // made maps each store path to its database, so every call for the same path in this process
  // returns the same database; pid, counter and random suffix keep names apart across processes.
  static std::map<std::string, std::string> made;
  if (auto it = made.find(key); it != made.end()) return it->second;
  std::string why;
  const std::string base = server_conninfo(why);
  if (base.empty()) throw std::runtime_error(why);
  static int n = 0;
  std::random_device rd;
  const std::string name = "e2e_" + std::to_string(getpid()) + "_" + std::to_string(n++) + "_" +
                           std::to_string(rd() % 1000000);
  // Connects to the postgres database because the new database does not exist yet.
  PGconn* c = PQconnectdb((base + " dbname=postgres").c_str());
  std::string err;
  if (PQstatus(c) != CONNECTION_OK) err = PQerrorMessage(c);
  else {
    PGresult* r = PQexec(c, ("CREATE DATABASE " + name).c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK) err = PQresultErrorMessage(r);
    PQclear(r);
  }
  PQfinish(c);
  if (!err.empty()) throw std::runtime_error("cannot make a test database: " + err);
  return made[key] = base + " dbname=" + name;
}
#endif

// Skips every test of the program when the server mode is asked for and no server is there.
class ServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string why;
    // A skip in a global environment's SetUp skips every test of the program.
    if (server_conninfo(why).empty()) GTEST_SKIP() << why;
#ifndef SPECTOOLS_HAVE_POSTGRES
    GTEST_SKIP() << "this build has no server store";
#endif
  }
};

// Registered during static initialisation, and only in server mode; googletest takes ownership of
// the environment.
[[maybe_unused]] const bool registered =
    server_folder() != nullptr &&
    ::testing::AddGlobalTestEnvironment(new ServerEnvironment) != nullptr;

}  // namespace

bool server_mode() { return server_folder() != nullptr; }

// For dir /tmp/spectools-ab12cd and the default store, SPECSTORE is
// /tmp/spectools-ab12cd/experiment.db; PATH and LANG are fixed so the child's output does not
// depend on the caller's locale or tools.
RunOptions store_env(const TempDir& dir, const std::string& store) {
  RunOptions o;
  o.cwd = dir.str();
  o.env["SPECSTORE"] = (dir.path() / store).string();
#ifdef SPECTOOLS_HAVE_POSTGRES
  if (server_mode()) o.env["SPECSTORE"] = server_database((dir.path() / store).string());
#endif
  o.env["PATH"] = "/usr/bin:/bin";
  o.env["LANG"] = "C";
  return o;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot write " + path.string());
  f << content;
}

// "a\n\nb" gives {"a", "", "b"}, "a\n" gives {"a"}, "\n" gives {""} and "" gives nothing.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  size_t p = 0;
  while (p < text.size()) {
    size_t e = text.find('\n', p);
    if (e == std::string::npos) {
      v.push_back(text.substr(p));
      break;
    }
    v.push_back(text.substr(p, e - p));
    p = e + 1;
  }
  return v;
}

std::string program(const std::string& name) { return std::string(SPECTOOLS_BIN_DIR) + "/" + name; }

std::filesystem::path shared_data() { return SPECTOOLS_SHARED_DATA_DIR; }

std::string program_for_others(const TempDir& dir, const std::string& name) {
  namespace fs = std::filesystem;
  // Checks the search bit for others on each parent up to the root; the break is needed because
  // the root's parent_path is the root itself.
  for (fs::path p = dir.path().parent_path(); !p.empty(); p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0)
      throw std::runtime_error("the temporary folder " + dir.str() + " lies in " + p.string() +
                               ", which other users cannot enter: set TMPDIR to an open folder");
    if (p == p.root_path()) break;
  }
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  const fs::path copy = bin / name;
  fs::copy_file(program(name), copy, fs::copy_options::overwrite_existing);
  // Mode 0755: other users may read and run the copy and enter the folders leading to it.
  const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                    fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(copy, open);
  fs::permissions(bin, open);
  fs::permissions(dir.path(), open);
  return copy.string();
}

std::string why_no_other_user() {
  if (::geteuid() != 0) return "needs root to act as another user";
  const pid_t pid = fork();
  if (pid < 0) return std::string("cannot fork: ") + std::strerror(errno);
  // In a child so the test process stays root; groups and gid are dropped before uid, since after
  // setuid the process could no longer change its gid.
  if (pid == 0)
    _exit(::setgroups(0, nullptr) == 0 && ::setgid(kOtherUser) == 0 && ::setuid(kOtherUser) == 0
              ? 0
              : 1);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return "no other user can exist here: the change to uid " + std::to_string(kOtherUser) +
         " is refused (a user namespace that maps only root?)";
}

}  // namespace testsupport
