// The wrapper's routines on their own: the fixed texts and the statuses of a shell run.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "restart.h"
#include "run.h"

namespace {

TEST(CommandLine, IsTheFixedLineForTheDirectory) {
  EXPECT_EQ(srvrestart::command_line("/KORAX/bin_Linux"),
            "/KORAX/bin_Linux/stopall vexlod;/KORAX/bin_Linux/runvexlod");
}

struct ReportCase {
  int status;
  const char* text;
};

TEST(Report, StatusLineAndRestartLineOnlyForZero) {
  const ReportCase cases[] = {
      {0, "Running /KORAX/bin_Linux/runvexlod ... ret 0\nRestarting vexlod ...\n"},
      {256, "Running /KORAX/bin_Linux/runvexlod ... ret 256\n"},
      {768, "Running /KORAX/bin_Linux/runvexlod ... ret 768\n"},
      {32512, "Running /KORAX/bin_Linux/runvexlod ... ret 32512\n"},
      {9, "Running /KORAX/bin_Linux/runvexlod ... ret 9\n"},
      {-1, "Running /KORAX/bin_Linux/runvexlod ... ret -1\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(srvrestart::report("/KORAX/bin_Linux", c.status), c.text) << c.status;
}

struct ShellCase {
  const char* command;
  int status;  // raw wait status
};

// The raw wait status of the shell, as the system's command runner returns it.
TEST(RunShell, ReturnsTheRawWaitStatus) {
  const ShellCase cases[] = {
      {"exit 0", 0},
      {"exit 1", 256},
      {"exit 3", 768},
      {"false;true", 0},  // only the last command counts
      {"true;exit 3", 768},
      {"kill -KILL $$", 9},  // ended by a signal: the signal number
      {"test \"$PATH\" = /usr/sbin:/usr/bin:/sbin:/bin && test \"$LANG\" = C", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(srvrestart::run_shell("/bin/sh", c.command, srvrestart::kEnvironment), c.status)
        << c.command;
}

// A shell that cannot be executed (missing, or a file without execute permission) gives
// exit status 127 of the child, 32512 as a raw status.
TEST(RunShell, ShellThatCannotBeExecutedGives32512) {
  testsupport::TempDir dir;
  const auto plain = dir / "sh";
  testsupport::write_file(plain, "#!/bin/sh\nexit 0\n");
  chmod(plain.c_str(), 0644);
  for (const std::string& shell : {(dir / "missing").string(), plain.string()})
    EXPECT_EQ(srvrestart::run_shell(shell.c_str(), "exit 0", srvrestart::kEnvironment), 32512)
        << shell;
}

// When no process can be started the status is -1. A child of the test, as an
// unprivileged user (the user limit on processes does not bind root), sets that limit to
// 0 so that fork fails, and reports the status through its exit status.
TEST(RunShell, NoProcessGivesMinusOne) {
  constexpr uid_t kUnprivileged = 65534;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const uid_t u = kUnprivileged;
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setresgid(u, u, u) != 0 || setresuid(u, u, u) != 0))
      _exit(2);
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(3);
    _exit(srvrestart::run_shell("/bin/sh", "exit 0", srvrestart::kEnvironment) == -1 ? 0 : 1);
  }
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), 0) << "1: a process was started; 2, 3: setup failed";
}

}  // namespace
