#include "specbatch/spawn.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace specbatch {

namespace {

// Stack of the child between clone and execve: it only makes system calls. One stack is
// enough, since CLONE_VFORK holds the runner until the child has called execve or ended.
constexpr std::size_t kChildStack = 64 * 1024;
alignas(64) char child_stack[kChildStack];

struct ChildArgs {
  SpawnRequest* r;
  pid_t runner;
};

// fd becomes target, open across execve.
bool place(int fd, int target) {
  if (fd == target) return fcntl(fd, F_SETFD, 0) == 0;
  return dup2(fd, target) == target;
}

int child_main(void* arg) {
  const ChildArgs* a = static_cast<ChildArgs*>(arg);
  SpawnRequest* r = a->r;
  auto fail = [r](const char* step) {
    r->failed_step = step;
    r->error = errno;
    _exit(127);
  };
  // Every signal back to its default action: the runner's handlers and its ignored
  // SIGXFSZ and SIGPIPE are not the job's.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  // Die with the runner. Checked after it is set: the runner may have died before.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail("set the parent-death signal");
  if (getppid() != a->runner) _exit(127);
  // Its own process group, so that a stop reaches whatever the job itself started.
  if (setpgid(0, 0) != 0) fail("make its process group");
  // The standard descriptors first in order of the lowest number, so that none is
  // overwritten before it is placed (the caller keeps 0, 1 and 2 open, so none of the
  // sources is one of them unless it is its own target).
  if (!place(r->in, 0) || !place(r->out, 1) || !place(r->err, 2)) fail("set up standard files");
  if (r->lock >= 0 && fcntl(r->lock, F_SETFD, 0) != 0) fail("keep the job's lock");
  if (setrlimit(RLIMIT_NOFILE, &r->files) != 0) fail("restore the open-files limit");
  if (chdir(r->dir) != 0) fail("enter the job folder");
  sigprocmask(SIG_SETMASK, &r->mask, nullptr);
  execve(r->path, r->argv, r->envp);
  fail("run");
  return 127;
}

}  // namespace

pid_t spawn_job(SpawnRequest& r) {
  r.failed_step = nullptr;
  r.error = 0;
  ChildArgs a{&r, getpid()};
  // No signal handler may run in the child while it shares our memory.
  sigset_t all, old;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, &old);
  const pid_t pid =
      clone(child_main, child_stack + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &a);
  const int clone_errno = errno;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    r.failed_step = "start a process";
    r.error = clone_errno;
    return -1;
  }
  if (r.failed_step) {  // the child has ended without running the program
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return -1;
  }
  return pid;
}

}  // namespace specbatch
