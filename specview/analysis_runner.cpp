/*
 * Starts the analysis worker as a child process for one request and collects what it writes. run
 * lets at most kAnalysesAtOnce calls through at once, using the shared atomic counter. The worker
 * runs in its own process group, with stdin from /dev/null and stdout and stderr on two pipes, and
 * gets the spectrum and curve names as hexadecimal arguments. Both pipes are then polled against
 * one deadline; the whole group is killed when the time or the output bound runs out, the child is
 * always reaped, and the outcome is mapped to an HTTP status and a JSON body.
 */
#include "specview/analysis_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "specview/hex.h"
#include "specview/json.h"

// The process environment, walked by worker_environment to build the worker's envp.
extern char** environ;

namespace specview {

namespace {

// The environment of the worker: this process's, without the completion-code file (the
// worker is no run of its own: it must not overwrite the code a script waits for).
std::vector<std::string> worker_environment() {
  // Each entry is compared on its first 13 bytes, the length of "SPECSTORE_CC=", so only that
  // variable is dropped; every other entry is passed on, including PGOPTIONS with the read-only
  // setting added at start.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "SPECSTORE_CC=", 13) != 0) env.emplace_back(*e);
  return env;
}

// Closes both ends of a pipe on scope exit.
struct Pipe {
  // -1 marks an end that is closed or was never opened; the destructor and close_end skip it.
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  // Setting -1 after closing keeps the destructor from closing the same number again, which by
  // then could belong to another file.
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

}  // namespace

// Reads the /proc/self/exe link for this program's path; when it cannot be read, the bare name is
// returned, which posix_spawn resolves against the current directory, since it does not search
// PATH.
std::string beside_this_program(const std::string& name) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? name : (self.parent_path() / name).string();
}

Reply AnalysisRunner::run(const std::string& name, const std::string& curve) {
  // fetch_add returns the count before this call: with kAnalysesAtOnce at 2, a third concurrent
  // call sees 2, undoes its increment and gets 503 without spawning anything.
  if (running_.fetch_add(1) >= kAnalysesAtOnce) {
    running_.fetch_sub(1);
    return {503, json_error(std::to_string(kAnalysesAtOnce) +
                            " analyses are running: try again when one has finished")};
  }
  // Release gives the slot back on every return below, including the early failures.
  struct Release {
    std::atomic<int>& n;
    ~Release() { n.fetch_sub(1); }
  } release{running_};

  Pipe out, err;
  // O_CLOEXEC keeps these ends out of workers that concurrent requests spawn, where an inherited
  // write end would keep this pipe from reaching end-of-file; the worker's own copies on 1 and 2
  // are made by adddup2 and survive exec.
  if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0)
    return {500, json_error(std::string("cannot start the analysis: ") + std::strerror(errno))};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  // Its own process group, so that the stop at the time limit also ends the store agent
  // it may have started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's pid, which kill(-pid) targets below.
  posix_spawnattr_setpgroup(&attr, 0);

  // args must outlive argv, whose pointers point into its strings; hexadecimal lets names of any
  // bytes, even a leading dash, through the argument list.
  std::vector<std::string> args = {worker_, to_hex(name), to_hex(curve)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = worker_environment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, worker_.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number rather than setting errno, hence strerror(rc).
  if (rc != 0)
    return {500, json_error("cannot start the analysis program " + worker_ + ": " +
                            std::strerror(rc))};
  // The parent closes its write ends at once: while one stayed open here, read would never return
  // 0 after the worker exits.
  out.close_end(1);
  err.close_end(1);

  // Reads both pipes until the worker closes them, the time runs out or it writes too much.
  using Clock = std::chrono::steady_clock;
  // One deadline covers the whole run; each poll waits only the milliseconds left, so repeated
  // wakeups cannot stretch it.
  const auto deadline = Clock::now() + std::chrono::seconds(kAnalysisSeconds);
  std::string result, errors;
  bool timed_out = false, too_long = false;
  char buf[65536];
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    // A closed end has fd -1, which poll ignores and leaves with revents 0; the loop below skips
    // it.
    pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      // 0 is end-of-file; a read error closes that end too, so a failing pipe cannot keep the loop
      // spinning.
      if (got <= 0) {
        (i == 0 ? out : err).close_end(0);
        continue;
      }
      std::string& to = i == 0 ? result : errors;
      // The bound holds per stream: a chunk that would take it past 64 MiB is dropped and the loop
      // stops.
      if (to.size() + static_cast<std::size_t>(got) > kMaxAnalysisBytes) too_long = true;
      else to.append(buf, static_cast<std::size_t>(got));
    }
    if (too_long) break;
  }
  // The negative pid signals the whole process group, so a store agent the worker started is
  // stopped with it.
  if (timed_out || too_long) ::kill(-pid, SIGKILL);
  int status = 0;
  // Reaps the worker on every path, also after a kill, retrying when a signal interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out)
    return {504, json_error("the analysis took longer than " + std::to_string(kAnalysisSeconds) +
                            " s and was stopped (specanalyze NAME analyses it without a limit)")};
  if (too_long) return {500, json_error("the analysis wrote more than the limit and was stopped")};
  // Trailing newlines and the worker's program-name prefix are stripped so the message reads as
  // one sentence; an empty stderr gets a text naming the signal, if there was one.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    while (!errors.empty() && errors.back() == '\n') errors.pop_back();
    const std::string prefix = "specview-analyze: ";
    if (errors.rfind(prefix, 0) == 0) errors.erase(0, prefix.size());
    if (errors.empty())
      errors = WIFSIGNALED(status) ? "the analysis ended on signal " +
                                         std::to_string(WTERMSIG(status))
                                   : "the analysis failed";
    // A curve that is not there is the request's fault, anything else the store's.
    const bool asked_wrong = errors.rfind("no efficiency curve", 0) == 0;
    return {asked_wrong ? 404 : 503, json_error(errors)};
  }
  // On success the worker's stdout is the body, unchanged.
  return {200, std::move(result)};
}

}  // namespace specview
