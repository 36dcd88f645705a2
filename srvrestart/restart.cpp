#include "restart.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace srvrestart {

namespace {

// Number of the first descriptor that is not a standard one.
constexpr int kFirstOtherFd = 3;

// Descriptors closed one by one when close_range is not available (kernels before 5.9):
// every number below the kernel's default ceiling on descriptors (fs.nr_open, 2^20). The
// open-file limit is no bound: a caller can lower it after opening high descriptors.
constexpr int kMaxFdScan = 1 << 20;

// Sets limit `resource` to `value` (soft and hard). Without the privilege to raise the
// hard limit, sets the soft limit as near to `value` as the hard limit allows.
void set_limit(int resource, rlim_t value) {
  const rlimit wanted{value, value};
  if (setrlimit(resource, &wanted) == 0) return;
  rlimit now{};
  if (getrlimit(resource, &now) != 0) return;
  const bool below_hard =
      now.rlim_max == RLIM_INFINITY || (value != RLIM_INFINITY && value <= now.rlim_max);
  now.rlim_cur = below_hard ? value : now.rlim_max;
  (void)setrlimit(resource, &now);
}

// The OOM score adjustment of this process; 0 is the system's neutral value.
constexpr const char* kOomScoreAdj = "/proc/self/oom_score_adj";

// Runs on every CPU the system lets this process use (the kernel keeps only the allowed
// ones of a full mask).
void use_all_cpus() {
  cpu_set_t all;
  CPU_ZERO(&all);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &all);
  (void)sched_setaffinity(0, sizeof all, &all);
}

void neutral_oom_score() {
  const int fd = open(kOomScoreAdj, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)write(fd, "0", 1);
  close(fd);
}

}  // namespace

void clear_environment() { (void)clearenv(); }

bool secure_descriptors() {
  for (int fd = 0; fd < kFirstOtherFd; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower descriptors are open by now, so open returns `fd` itself; the check only
    // guards against a surprise.
    const int opened = open("/dev/null", O_RDWR);
    if (opened < 0) return false;
    if (opened != fd) {
      if (dup2(opened, fd) < 0) return false;
      close(opened);
    }
  }
  if (close_range(kFirstOtherFd, ~0U, 0) == 0) return true;
  for (int fd = kFirstOtherFd; fd < kMaxFdScan; ++fd) close(fd);
  return true;
}

void reset_signals() {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  // SIGKILL and SIGSTOP, and the signals the C library reserves for itself, refuse the
  // call; that is harmless.
  for (int sig = 1; sig < NSIG; ++sig) (void)sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  (void)sigprocmask(SIG_SETMASK, &none, nullptr);
}

void take_identity() {
  (void)setgroups(0, nullptr);
  (void)setresgid(kGroup, kGroup, kGroup);
  (void)setresuid(kUser, kUser, kUser);
}

void fix_process_state() {
  umask(kUmask);
  (void)chdir("/");
  set_limit(RLIMIT_FSIZE, RLIM_INFINITY);
  set_limit(RLIMIT_CPU, RLIM_INFINITY);
  set_limit(RLIMIT_AS, RLIM_INFINITY);
  set_limit(RLIMIT_DATA, RLIM_INFINITY);
  set_limit(RLIMIT_NOFILE, kOpenFiles);
  set_limit(RLIMIT_CORE, 0);
  set_limit(RLIMIT_STACK, kStackBytes);
  set_limit(RLIMIT_NPROC, RLIM_INFINITY);
  set_limit(RLIMIT_MEMLOCK, kLockedBytes);
  set_limit(RLIMIT_RTPRIO, 0);
  const sched_param ordinary{};
  (void)sched_setscheduler(0, SCHED_OTHER, &ordinary);
  (void)setpriority(PRIO_PROCESS, 0, 0);
  use_all_cpus();
  neutral_oom_score();
}

int run_shell(const char* shell, const std::string& command, const char* const envp[]) {
  // While the shell runs, an interrupt from the terminal goes to the shell and the two
  // commands; the wrapper stays to report how they ended.
  struct sigaction ignore = {};
  struct sigaction old_int = {};
  struct sigaction old_quit = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGINT, &ignore, &old_int);
  sigaction(SIGQUIT, &ignore, &old_quit);

  const pid_t pid = fork();
  if (pid == 0) {
    // A session of its own, away from the caller's terminal and its signals.
    (void)setsid();
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGINT, &dfl, nullptr);
    sigaction(SIGQUIT, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const char* const argv[] = {"sh", "-c", command.c_str(), nullptr};
    execve(shell, const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    _exit(127);  // the shell could not be executed: status 32512, as the command runner
  }
  int status = kNoProcess;
  if (pid > 0) {
    int ws = 0;
    pid_t got;
    do got = waitpid(pid, &ws, 0);
    while (got < 0 && errno == EINTR);
    status = got == pid ? ws : kNoProcess;
  }
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGQUIT, &old_quit, nullptr);
  return status;
}

std::string command_line(std::string_view dir) {
  std::string line;
  line.append(dir).append("/stopall vexlod;");
  line.append(dir).append("/runvexlod");
  return line;
}

std::string report(std::string_view dir, int status) {
  std::string text = "Running ";
  text.append(dir).append("/runvexlod ... ret ").append(std::to_string(status)).append("\n");
  if (status == 0) text += "Restarting vexlod ...\n";
  return text;
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace srvrestart
