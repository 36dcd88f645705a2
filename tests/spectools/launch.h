// Runs a built program with its standard output on a named file (a device such as
// /dev/full, a link, a regular file) and an optional file size limit, for the tests of
// failed writes, refused files and completion codes. A program that has not ended after
// kHangSeconds is killed and reported as hung: these tests check that nothing waits.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "run.h"

namespace launchtest {

inline constexpr int kHangSeconds = 30;

struct Launch {
  std::vector<std::string> argv;           // argv[0]: the program's path
  std::map<std::string, std::string> env;  // the whole environment
  std::string cwd;                         // working directory
  std::string out;                         // standard output goes here (opened for writing)
  bool append = false;                     // output added at the end of what `out` holds
  std::optional<rlim_t> file_size_limit;   // RLIMIT_FSIZE of the program, bytes
};

struct Ended {
  int status = -1;  // exit status, -1 when killed by a signal
  int signal = 0;   // the signal that ended it
  bool hung = false;
  std::string err;  // standard error
};

inline Ended launch(const Launch& l) {
  const std::string errpath = l.cwd + "/.launch-stderr";
  std::vector<std::string> args = l.argv, envs;
  for (const auto& [k, v] : l.env) envs.push_back(k + "=" + v);
  std::vector<char*> argp, envp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (chdir(l.cwd.c_str()) != 0) _exit(126);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(l.out.c_str(), O_WRONLY | O_CREAT | (l.append ? O_APPEND : O_TRUNC), 0644);
    const int err = open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(125);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (l.file_size_limit) {
      const rlimit r{*l.file_size_limit, *l.file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &r) != 0) _exit(124);
    }
    signal(SIGXFSZ, SIG_DFL);  // as a shell leaves it: the program must take care itself
    execve(args[0].c_str(), argp.data(), envp.data());
    _exit(127);
  }
  Ended e;
  int ws = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kHangSeconds);
  for (;;) {
    const pid_t got = waitpid(pid, &ws, WNOHANG);
    if (got == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &ws, 0);
      e.hung = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  e.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  e.signal = WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
  e.err = testsupport::read_file(errpath);
  unlink(errpath.c_str());
  return e;
}

}  // namespace launchtest
