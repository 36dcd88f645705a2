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
#include <cstring>

namespace srvrestart {

namespace {

// Number of the first descriptor that is not a standard one.
constexpr int kFirstOtherFd = 3;

// Descriptors closed one by one when close_range is not available (kernels before 5.9):
// every number below the kernel's default ceiling on descriptors (fs.nr_open, 2^20). The
// open-file limit is no bound: a caller can lower it after opening high descriptors.
constexpr int kMaxFdScan = 1 << 20;

// One resource limit the wrapper sets, by name for messages and as /proc/N/limits names it.
struct Limit {
  int resource;
  const char* name;    // as in a message: "the stack size"
  const char* proc;    // the row of /proc/N/limits
  const char* unit;    // for a message
};

// The limits whose values come from the system (process 1) rather than from a fixed value.
// The number of processes too: "unlimited" cannot be reached without the privilege to
// raise a hard limit, which root in a container often lacks; the system's value can.
constexpr Limit kSystemValued[] = {
    {RLIMIT_NPROC, "the processes", "Max processes", "processes"},
    {RLIMIT_SIGPENDING, "the pending signals", "Max pending signals", "signals"},
    {RLIMIT_MSGQUEUE, "the message-queue size", "Max msgqueue size", "bytes"},
    {RLIMIT_NICE, "the nice ceiling", "Max nice priority", ""},
    {RLIMIT_RTPRIO, "the real-time priority", "Max realtime priority", ""},
    {RLIMIT_RTTIME, "the real-time timeout", "Max realtime timeout", "us"},
    {RLIMIT_LOCKS, "the file locks", "Max file locks", "locks"},
};

std::string value_text(rlim_t v, const char* unit) {
  if (v == RLIM_INFINITY) return "unlimited";
  std::string t = std::to_string(v);
  if (*unit) t.append(" ").append(unit);
  return t;
}

// Sets limit `l` to soft/hard. Returns an empty text on success. On failure, when
// privileged, the line that says so; otherwise sets the soft limit as near to `soft` as the
// hard limit allows and returns an empty text.
std::string set_limit(const Limit& l, rlim_t soft, rlim_t hard, bool privileged) {
  const rlimit wanted{soft, hard};
  if (setrlimit(l.resource, &wanted) == 0) return {};
  const int err = errno;
  if (privileged)
    return std::string("cannot set the limit on ") + l.name + " to " + value_text(hard, l.unit) +
           " (" + strerror(err) + "); nothing was run";
  rlimit now{};
  if (getrlimit(l.resource, &now) != 0) return {};
  const bool below_hard =
      now.rlim_max == RLIM_INFINITY || (soft != RLIM_INFINITY && soft <= now.rlim_max);
  now.rlim_cur = below_hard ? soft : now.rlim_max;
  (void)setrlimit(l.resource, &now);
  return {};
}

// Reads one row of the system's limits ("Max file locks   unlimited   unlimited   locks").
bool system_limit(const std::string& table, const char* row, rlim_t& soft, rlim_t& hard) {
  const std::size_t at = table.find(std::string("\n") + row + "  ");
  if (at == std::string::npos) return false;
  const char* p = table.c_str() + at + 1 + strlen(row);
  rlim_t* out[2] = {&soft, &hard};
  for (rlim_t* v : out) {
    while (*p == ' ') ++p;
    if (strncmp(p, "unlimited", 9) == 0) {
      *v = RLIM_INFINITY;
      p += 9;
    } else {
      char* end = nullptr;
      errno = 0;
      const unsigned long long n = strtoull(p, &end, 10);
      if (end == p || errno != 0 || *end != ' ') return false;
      *v = static_cast<rlim_t>(n);
      p = end;
    }
  }
  return true;
}

// The whole of a small /proc file, or an empty text.
std::string read_small(const char* path) {
  std::string text;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 16))
    text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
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

std::string fix_process_state(bool privileged) {
  umask(kUmask);
  (void)chdir("/");
  const struct {
    Limit limit;
    rlim_t value;
  } fixed[] = {
      {{RLIMIT_FSIZE, "the file size", "", "bytes"}, RLIM_INFINITY},
      {{RLIMIT_CPU, "the CPU time", "", "seconds"}, RLIM_INFINITY},
      {{RLIMIT_AS, "the address space", "", "bytes"}, RLIM_INFINITY},
      {{RLIMIT_DATA, "the data size", "", "bytes"}, RLIM_INFINITY},
      {{RLIMIT_NOFILE, "the open files", "", "files"}, kOpenFiles},
      {{RLIMIT_CORE, "the core file size", "", "bytes"}, 0},
      {{RLIMIT_STACK, "the stack size", "", "bytes"}, kStackBytes},
      {{RLIMIT_MEMLOCK, "the locked memory", "", "bytes"}, kLockedBytes},
  };
  for (const auto& f : fixed) {
    const std::string why = set_limit(f.limit, f.value, f.value, privileged);
    if (!why.empty()) return why;
  }
  const std::string table = "\n" + read_small(kSystemLimits);
  for (const Limit& l : kSystemValued) {
    rlim_t soft = 0, hard = 0;
    if (!system_limit(table, l.proc, soft, hard)) {
      if (!privileged) continue;
      return std::string("cannot read the system's limit on ") + l.name + " in " + kSystemLimits +
             "; nothing was run";
    }
    const std::string why = set_limit(l, soft, hard, privileged);
    if (!why.empty()) return why;
  }
  const sched_param ordinary{};
  (void)sched_setscheduler(0, SCHED_OTHER, &ordinary);
  (void)setpriority(PRIO_PROCESS, 0, 0);
  use_all_cpus();
  neutral_oom_score();
  return {};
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
