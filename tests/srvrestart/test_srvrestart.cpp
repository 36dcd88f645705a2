// End-to-end runs of the wrapper copy whose two commands are stubs in a folder of the build
// tree. Each stub execs the recorder, which writes what it was started with (ids, groups,
// environment, descriptors, signals, limits, umask, working directory) into the test's own
// folder and exits with the status the test chose.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "run.h"

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

// A sanitizer build is never made set-user-id. The build reports sanitizer flags; the
// compiler's own macros catch the address and thread sanitizers added any other way.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = SRVRESTART_SANITIZED;
#endif

const std::string kStubDir = SRVRESTART_STUB_DIR;
const std::string kRecorder = SRVRESTART_RECORDER;

std::string wrapper() { return testsupport::program("srvrestart_stubbed"); }

// The output for status N of the stubbed copy.
std::string expected_output(int status) {
  std::string text = "Running " + kStubDir + "/runvexlod ... ret " + std::to_string(status) + "\n";
  if (status == 0) text += "Restarting vexlod ...\n";
  return text;
}

// The environment the commands see: the wrapper's fixed one, plus PWD, which the system
// shell exports itself (always "/", the wrapper's working directory).
const char* const kStubEnvironment =
    "env HOME=/root\nenv LANG=C\nenv PATH=/usr/sbin:/usr/bin:/sbin:/bin\nenv PWD=/\n"
    "env SHELL=/bin/sh\n";

// Writes the stub commands into the stub folder while holding an exclusive lock on it:
// the folder is compiled into the wrapper, so tests running in parallel take turns.
class Stubs {
 public:
  // A gated stop tool marks RECORDS/stop-started, then waits for RECORDS/go to appear.
  Stubs(const fs::path& records, int stop_status, int start_status,
        const std::string& recorder = kRecorder, bool gated_stop = false) {
    fs::create_directories(kStubDir);
    lock_ = open((kStubDir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_ < 0) throw std::runtime_error("cannot open the stub lock");
    while (flock(lock_, LOCK_EX) != 0)
      if (errno != EINTR) throw std::runtime_error("cannot lock the stub folder");
    const std::string gate = "touch " + (records / "stop-started").string() + "\nwhile [ ! -e " +
                             (records / "go").string() + " ]; do sleep 0.01; done\n";
    write_stub("stopall", "stop", records, stop_status, recorder, gated_stop ? gate : "");
    write_stub("runvexlod", "start", records, start_status, recorder, "");
  }
  ~Stubs() { close(lock_); }
  Stubs(const Stubs&) = delete;
  Stubs& operator=(const Stubs&) = delete;

 private:
  static void write_stub(const std::string& file, const std::string& name, const fs::path& records,
                         int status, const std::string& recorder, const std::string& before) {
    const std::string path = kStubDir + "/" + file;
    const std::string tmp = path + ".new";
    testsupport::write_file(tmp, "#!/bin/sh\n" + before + "exec " + recorder + " " + name + " " +
                                     records.string() + " " + std::to_string(status) + " \"$@\"\n");
    chmod(tmp.c_str(), 0755);
    fs::rename(tmp, path);
  }
  int lock_ = -1;
};

// How the caller starts the wrapper. Everything here is set in the child just before
// execve, so the wrapper inherits it.
struct Launch {
  explicit Launch(std::vector<std::string> a) : argv(std::move(a)) {}
  std::vector<std::string> argv;  // argv[0] is the program path
  std::vector<std::string> env;   // the whole environment
  std::vector<int> closed;        // standard descriptors left closed
  std::vector<int> extra_fds;     // descriptors left open on /dev/null
  bool hostile_state = false;     // signals ignored and blocked, umask, limits
  std::string cwd = "/";
};

struct Outcome {
  int exit_status = -1;
  std::string out, err;
};

// Soft limits a hostile caller lowers (the wrapper must restore them).
const std::pair<int, rlim_t> kHostileLimits[] = {
    {RLIMIT_FSIZE, 1 << 20},      {RLIMIT_CPU, 600},
    {RLIMIT_AS, rlim_t{1} << 31}, {RLIMIT_DATA, rlim_t{1} << 30},
    {RLIMIT_NOFILE, 64},          {RLIMIT_CORE, RLIM_INFINITY},
    {RLIMIT_STACK, 1 << 20},      {RLIMIT_NPROC, 100000},
    {RLIMIT_MEMLOCK, 0},          {RLIMIT_RTPRIO, 50},
    {RLIMIT_SIGPENDING, 5},       {RLIMIT_MSGQUEUE, 7},
    {RLIMIT_NICE, 0},             {RLIMIT_RTTIME, 1000},
    {RLIMIT_LOCKS, 3}};

// Scheduling a hostile caller sets (the wrapper must reset it): nice 5, the batch policy,
// the first CPU only, an OOM score adjustment of 500.
constexpr int kHostileNice = 5;
constexpr const char* kHostileOom = "500";
void hostile_scheduling() {
  setpriority(PRIO_PROCESS, 0, kHostileNice);
  const sched_param none{};
  sched_setscheduler(0, SCHED_BATCH, &none);
  cpu_set_t first;
  CPU_ZERO(&first);
  CPU_SET(0, &first);
  sched_setaffinity(0, sizeof first, &first);
  const int fd = open("/proc/self/oom_score_adj", O_WRONLY);
  if (fd >= 0) {
    (void)!write(fd, kHostileOom, strlen(kHostileOom));
    close(fd);
  }
}

// This process's CPUs as the recorder lists them: the CPUs the system lets it use.
std::string own_cpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(0, sizeof cpus, &cpus);
  std::string list = "cpus=";
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &cpus)) list += std::to_string(cpu) + ",";
  return list + "\n";
}

// Runs the launch with standard input from DIR/in, output to DIR/out and DIR/err.
Outcome launch(const Launch& l, const TempDir& dir) {
  const std::string in = (dir / "in").string(), out = (dir / "out").string(),
                    err = (dir / "err").string();
  testsupport::write_file(in, "");
  std::vector<std::string> args = l.argv, envs = l.env;
  std::vector<char*> argp, envp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int fds[3] = {open(in.c_str(), O_RDONLY),
                        open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
                        open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)};
    for (int i = 0; i < 3; ++i) dup2(fds[i], i);
    for (int fd : fds)
      if (fd > 2) close(fd);
    for (int fd : l.closed) close(fd);
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    const int null_fd = open("/dev/null", O_RDONLY);
    for (int fd : l.extra_fds) dup2(null_fd, fd);
    if (null_fd > 2) close(null_fd);
    if (chdir(l.cwd.c_str()) != 0) _exit(125);
    if (l.hostile_state) {
      umask(077);
      for (int sig : {SIGCHLD, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, SIG_IGN);
      sigset_t block;
      sigemptyset(&block);
      for (int sig : {SIGCHLD, SIGTERM, SIGUSR1, SIGALRM}) sigaddset(&block, sig);
      sigprocmask(SIG_BLOCK, &block, nullptr);
      for (const auto& [resource, soft] : kHostileLimits) {
        // A sanitizer runtime reserves terabytes of address space: the wrapper itself
        // would not start.
        if (kSanitized && (resource == RLIMIT_AS || resource == RLIMIT_DATA)) continue;
        rlimit r{};
        getrlimit(resource, &r);
        r.rlim_cur = soft == RLIM_INFINITY ? r.rlim_max : std::min(soft, r.rlim_max);
        setrlimit(resource, &r);
      }
      hostile_scheduling();
    }
    execve(args[0].c_str(), argp.data(), envp.data());
    _exit(127);
  }
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  Outcome o;
  o.exit_status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  o.out = testsupport::read_file(out);
  o.err = testsupport::read_file(err);
  return o;
}

// The lines of a record that start with `prefix`, each with its newline.
std::string section(const std::string& record, const std::string& prefix) {
  std::string s;
  for (const auto& line : testsupport::lines(record))
    if (line.rfind(prefix, 0) == 0) s += line + "\n";
  return s;
}

std::string record(const TempDir& dir, const std::string& name) {
  return testsupport::read_file(dir / (name + ".txt"));
}

// Identity lines the commands should show when the wrapper is started by this process
// (no set-user-id bit): as root, user 0 and group 1 without supplementary groups;
// otherwise the identity calls fail and the commands keep the caller's identity.
std::string expected_identity() {
  if (geteuid() == 0) return "uid=0,0,0\ngid=1,1,1\ngroups=\n";
  const std::string u = std::to_string(getuid()), g = std::to_string(getgid());
  std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
  getgroups(static_cast<int>(groups.size()), groups.data());
  std::sort(groups.begin(), groups.end());
  std::string list;
  for (size_t i = 0; i < groups.size(); ++i) list += (i ? "," : "") + std::to_string(groups[i]);
  return "uid=" + u + "," + u + "," + u + "\ngid=" + g + "," + g + "," + g + "\ngroups=" + list +
         "\n";
}

// Whether this process holds capability `cap` (its effective set in /proc): root in a
// container may lack some.
bool has_capability(int cap) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("CapEff:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> cap) & 1;
  return false;
}
constexpr int kCapSysNice = 23, kCapSysResource = 24;

// The limit line the commands should show: the fixed value, or, without the privilege to
// raise a hard limit, as near as this process's hard limit allows.
std::string expected_limit(const char* key, int resource, rlim_t fixed) {
  auto text = [](rlim_t v) { return v == RLIM_INFINITY ? std::string("inf") : std::to_string(v); };
  rlimit now{};
  getrlimit(resource, &now);
  rlim_t value = fixed;
  if (!has_capability(kCapSysResource) && now.rlim_max != RLIM_INFINITY &&
      (fixed == RLIM_INFINITY || fixed > now.rlim_max))
    value = now.rlim_max;
  return std::string(key) + "=" + text(value) + "/" + text(value) + "\n";
}

// The line of a limit the wrapper takes from the system: process 1's soft and hard value.
std::string system_limit(const char* key, const std::string& row) {
  std::ifstream in("/proc/1/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(row + "  ", 0) != 0) continue;
    std::istringstream fields(line.substr(row.size()));
    std::string soft, hard;
    fields >> soft >> hard;
    auto text = [](const std::string& v) { return v == "unlimited" ? std::string("inf") : v; };
    return std::string(key) + "=" + text(soft) + "/" + text(hard) + "\n";
  }
  return std::string(key) + "=? (no row " + row + " in /proc/1/limits)\n";
}

std::string expected_limits() {
  return expected_limit("fsize", RLIMIT_FSIZE, RLIM_INFINITY) +
         expected_limit("cpu", RLIMIT_CPU, RLIM_INFINITY) +
         expected_limit("as", RLIMIT_AS, RLIM_INFINITY) +
         expected_limit("data", RLIMIT_DATA, RLIM_INFINITY) +
         expected_limit("nofile", RLIMIT_NOFILE, 1024) + expected_limit("core", RLIMIT_CORE, 0) +
         expected_limit("stack", RLIMIT_STACK, 8 << 20) +
         expected_limit("memlock", RLIMIT_MEMLOCK, 64 << 10) +
         system_limit("nproc", "Max processes") + system_limit("rtprio", "Max realtime priority") +
         system_limit("sigpending", "Max pending signals") +
         system_limit("msgqueue", "Max msgqueue size") +
         system_limit("nicelimit", "Max nice priority") +
         system_limit("rttime", "Max realtime timeout") + system_limit("locks", "Max file locks");
}

// The names of the limit lines of a record, in the order expected_limits gives them.
const char* const kLimitKeys[] = {"fsize=",      "cpu=",    "as=",        "data=",
                                  "nofile=",     "core=",   "stack=",     "memlock=",
                                  "nproc=",      "rtprio=", "sigpending=", "msgqueue=",
                                  "nicelimit=",  "rttime=", "locks="};
std::string limit_lines(const std::string& rec) {
  std::string s;
  for (const char* key : kLimitKeys) s += section(rec, key);
  return s;
}

// The scheduling lines the commands should show: nice 0 when the wrapper may lower it,
// else the caller's; always the ordinary policy, every CPU and OOM score adjustment 0 (a
// process may lower it back to the value a privileged process last set, 0 here).
std::string expected_scheduling() {
  const bool may_lower = has_capability(kCapSysNice);
  return std::string("nice=") + (may_lower ? "0" : std::to_string(kHostileNice)) +
         "\npolicy=" + std::to_string(SCHED_OTHER) + "\n" + own_cpus() + "oom=0\n";
}

const std::vector<std::string> kHostileEnv = {"PATH=/tmp/evil:/usr/bin",
                                              "IFS=/",
                                              "ENV=/tmp/evil/env",
                                              "BASH_ENV=/tmp/evil/env",
                                              "SHELLOPTS=xtrace",
                                              "PS4=evil",
                                              "LD_PRELOAD=/tmp/evil/evil.so",
                                              "LD_LIBRARY_PATH=/tmp/evil",
                                              "LC_ALL=fr_FR.UTF-8",
                                              "LANG=fr_FR.UTF-8",
                                              "LANGUAGE=fr",
                                              "HOME=/tmp/evil",
                                              "SHELL=/tmp/evil/sh",
                                              "TMPDIR=/tmp/evil",
                                              "GCONV_PATH=/tmp/evil",
                                              "MALLOC_CHECK_=3",
                                              "TZ=/tmp/evil/tz",
                                              "CDPATH=/tmp",
                                              "BASH_FUNC_echo%%=() { :; }"};

#define REQUIRE_STUBBED_COPY()                                \
  if (kStubDir.empty())                                       \
  GTEST_SKIP() << "no stubbed copy: the build folder's path " \
                  "cannot be compiled into the wrapper"

struct OutcomeCase {
  int stop_status, start_status, reported;
};

// The two outputs, and the start command run whatever the stop tool returned.
TEST(Srvrestart, ReportsTheStartCommandsStatus) {
  REQUIRE_STUBBED_COPY();
  const OutcomeCase cases[] = {{0, 0, 0}, {0, 3, 768}, {0, 1, 256}, {5, 0, 0}, {5, 2, 512}};
  for (const auto& c : cases) {
    TempDir dir;
    Stubs stubs(dir.path(), c.stop_status, c.start_status);
    const Outcome o = launch(Launch({wrapper()}), dir);
    SCOPED_TRACE("stop " + std::to_string(c.stop_status) + " start " +
                 std::to_string(c.start_status));
    EXPECT_EQ(o.out, expected_output(c.reported));
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.exit_status, 0);
    EXPECT_EQ(testsupport::read_file(dir / "order"), "stop\nstart\n");
    EXPECT_EQ(section(record(dir, "stop"), "arg="), "arg=vexlod\n");
    EXPECT_EQ(section(record(dir, "start"), "arg="), "");
  }
}

// Nothing the caller sets reaches the commands: environment, arguments, working directory,
// umask, ignored and blocked signals (SIGCHLD ignored would lose the status), lowered
// limits, inherited descriptors (one beyond the fixed open-file limit).
TEST(Srvrestart, HostileCallerHasNoEffect) {
  REQUIRE_STUBBED_COPY();
  TempDir dir;
  Stubs stubs(dir.path(), 0, 0);
  Launch l({wrapper(), "--evil", "a;b", "$(id)"});
  l.env = kHostileEnv;
  l.extra_fds = {5, 1500};
  l.hostile_state = true;
  l.cwd = dir.str();
  const Outcome o = launch(l, dir);
  EXPECT_EQ(o.out, expected_output(0));
  for (const std::string name : {"stop", "start"}) {
    SCOPED_TRACE(name);
    const std::string rec = record(dir, name);
    EXPECT_EQ(section(rec, "arg="), name == "stop" ? "arg=vexlod\n" : "");
    EXPECT_EQ(section(rec, "env "), kStubEnvironment);
    EXPECT_EQ(section(rec, "uid=") + section(rec, "gid=") + section(rec, "groups="),
              expected_identity());
    EXPECT_EQ(section(rec, "fd"), "fd0=" + (dir / "in").string() +
                                      "\nfd1=" + (dir / "out").string() +
                                      "\nfd2=" + (dir / "err").string() + "\n");
    EXPECT_EQ(section(rec, "Sig"), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
    EXPECT_EQ(section(rec, "umask="), "umask=022\n");
    EXPECT_EQ(section(rec, "cwd="), "cwd=/\n");
    EXPECT_EQ(limit_lines(rec), expected_limits());
    EXPECT_EQ(section(rec, "nice=") + section(rec, "policy=") + section(rec, "cpus=") +
                  section(rec, "oom="),
              expected_scheduling());
    // A session of its own, not the caller's.
    EXPECT_NE(section(rec, "session="), "session=" + std::to_string(getsid(0)) + "\n");
  }
}

// A caller who lowered a hard limit that the wrapper cannot raise back (root without
// CAP_SYS_RESOURCE, after "ulimit -s 64") gets one line and nothing runs: the stop tool must
// not stop a server that the start command could not start again.
TEST(Srvrestart, ALimitThatCannotBeSetIsRefusedBeforeTheStopTool) {
  REQUIRE_STUBBED_COPY();
  const char* const setpriv = "/usr/bin/setpriv";
  if (geteuid() != 0 || access(setpriv, X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  TempDir dir;
  Stubs stubs(dir.path(), 0, 0);
  Launch l({setpriv, "--bounding-set=-sys_resource", "--", "/bin/sh", "-c",
            "ulimit -s 64 && exec " + wrapper()});
  const Outcome o = launch(l, dir);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "srvrestart: cannot set the limit on the stack size to 8388608 bytes (Operation not "
            "permitted); nothing was run\n");
  EXPECT_EQ(o.exit_status, 1);
  EXPECT_FALSE(fs::exists(dir / "order"));  // neither command ran
}

// An interrupt typed at the caller's terminal while the stop tool runs goes to the caller's
// foreground process group; the commands run in a session of their own, so the start
// command still runs and the server is not left stopped.
TEST(Srvrestart, InterruptAtTheTerminalCannotKeepTheServerDown) {
  REQUIRE_STUBBED_COPY();
  TempDir dir;
  Stubs stubs(dir.path(), 0, 0, kRecorder, true);
  const std::string out = (dir / "out").string();
  const std::string program = wrapper();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setpgid(0, 0);  // a foreground group of its own, as a shell gives a command
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    char* const envp[] = {nullptr};
    execve(program.c_str(), argv, envp);
    _exit(127);
  }
  setpgid(pid, pid);
  for (int i = 0; i < 3000 && !fs::exists(dir / "stop-started"); ++i) usleep(10000);
  ASSERT_TRUE(fs::exists(dir / "stop-started"));
  kill(-pid, SIGINT);  // what the terminal does on ^C
  testsupport::write_file(dir / "go", "");
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  EXPECT_EQ(testsupport::read_file(dir / "order"), "stop\nstart\n");
  EXPECT_EQ(testsupport::read_file(out), expected_output(0));
}

// Standard descriptors the caller closed are open on /dev/null for the commands; the
// open ones are passed on unchanged.
TEST(Srvrestart, ClosedStandardDescriptorsOpenOnDevNull) {
  REQUIRE_STUBBED_COPY();
  const std::vector<int> cases[] = {{0}, {1}, {2}, {1, 2}, {0, 1, 2}};
  for (const auto& closed : cases) {
    TempDir dir;
    Stubs stubs(dir.path(), 0, 0);
    Launch l({wrapper()});
    l.closed = closed;
    const Outcome o = launch(l, dir);
    std::string fds;
    const char* files[] = {"in", "out", "err"};
    for (int fd = 0; fd < 3; ++fd) {
      const bool shut = std::find(closed.begin(), closed.end(), fd) != closed.end();
      fds += "fd" + std::to_string(fd) + "=" + (shut ? "/dev/null" : (dir / files[fd]).string()) +
             "\n";
    }
    SCOPED_TRACE(fds);
    const bool out_closed = std::find(closed.begin(), closed.end(), 1) != closed.end();
    EXPECT_EQ(o.out, out_closed ? "" : expected_output(0));
    EXPECT_EQ(section(record(dir, "stop"), "fd"), fds);
    EXPECT_EQ(section(record(dir, "start"), "fd"), fds);
  }
}

// Started with no arguments at all (argc 0), the wrapper works as usual.
TEST(Srvrestart, WorksWithArgcZero) {
  REQUIRE_STUBBED_COPY();
  TempDir dir;
  Stubs stubs(dir.path(), 0, 0);
  testsupport::RunOptions options;
  options.argv0_absent = true;
  const auto r = testsupport::run({wrapper()}, options);
  EXPECT_EQ(r.out, expected_output(0));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(testsupport::read_file(dir / "order"), "stop\nstart\n");
}

// A fresh folder of mode 0755 on the path, reachable by an unprivileged user, holding a
// copy of the wrapper. Skips unless the tests run as root on a file system that honours
// the set-user-id bit, and never for a sanitizer build.
class RootCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kStubDir.empty()) GTEST_SKIP() << "no stubbed copy";
    if (kSanitized) GTEST_SKIP() << "sanitizer build: never made set-user-id";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a set-user-id copy";
    if (access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "needs " << kSetpriv;
    const passwd* nobody = getpwnam("nobody");
    const group* nogroup = getgrnam("nogroup");
    if (!nobody || !nogroup) GTEST_SKIP() << "needs the user nobody and the group nogroup";
    nobody_uid_ = nobody->pw_uid;
    nogroup_gid_ = nogroup->gr_gid;
    struct statvfs vfs {};
    if (statvfs(dir_.str().c_str(), &vfs) != 0 || (vfs.f_flag & ST_NOSUID))
      GTEST_SKIP() << dir_.str() << " is on a file system mounted nosuid";
    for (fs::path p = dir_.path(); p != p.root_path(); p = p.parent_path()) {
      if (p == dir_.path()) chmod(p.c_str(), 0755);
      struct stat st {};
      if (stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
        GTEST_SKIP() << p << " cannot be traversed by an unprivileged user";
    }
    copy_ = dir_ / "srvrestart";
    fs::copy_file(wrapper(), copy_);
    records_ = dir_ / "records";
    fs::create_directory(records_);
    chmod(records_.c_str(), 0777);  // the plain copy's commands run as nobody
  }

  // Runs the copy as nobody:nogroup without supplementary groups, with a hostile
  // environment.
  Outcome run_as_nobody() {
    Launch l({kSetpriv, "--reuid=" + std::to_string(nobody_uid_),
              "--regid=" + std::to_string(nogroup_gid_), "--clear-groups", "--", copy_.string()});
    l.env = kHostileEnv;
    return launch(l, out_dir_);
  }

  std::string record(const std::string& name) {
    return testsupport::read_file(records_ / (name + ".txt"));
  }

  static constexpr const char* kSetpriv = "/usr/bin/setpriv";
  TempDir dir_, out_dir_;
  fs::path copy_, records_;
  uid_t nobody_uid_ = 0;
  gid_t nogroup_gid_ = 0;
};

TEST_F(RootCopy, SetUserIdCopyRunsCommandsAsUser0Group1) {
  ASSERT_EQ(chown(copy_.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(copy_.c_str(), 04755), 0);
  Stubs stubs(records_, 0, 0);
  const Outcome o = run_as_nobody();
  EXPECT_EQ(o.out, expected_output(0));
  for (const std::string name : {"stop", "start"}) {
    SCOPED_TRACE(name);
    const std::string rec = record(name);
    EXPECT_EQ(section(rec, "uid=") + section(rec, "gid=") + section(rec, "groups="),
              "uid=0,0,0\ngid=1,1,1\ngroups=\n");
    EXPECT_EQ(section(rec, "env "), kStubEnvironment);
    EXPECT_EQ(section(rec, "nofile=") + section(rec, "core="), "nofile=1024/1024\ncore=0/0\n");
  }
}

// Without the set-user-id bit the identity calls fail and the commands run as the caller;
// the output keeps its form.
TEST_F(RootCopy, PlainCopyRunsCommandsAsTheCaller) {
  ASSERT_EQ(chmod(copy_.c_str(), 0755), 0);
  const fs::path recorder = dir_ / "recorder";
  fs::copy_file(kRecorder, recorder);
  chmod(recorder.c_str(), 0755);
  for (fs::path p = kStubDir; p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    if (stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
      GTEST_SKIP() << p << " (stub folder) cannot be traversed by an unprivileged user";
  }
  Stubs stubs(records_, 0, 3, recorder.string());
  const Outcome o = run_as_nobody();
  EXPECT_EQ(o.out, expected_output(768));
  const std::string u = std::to_string(nobody_uid_), g = std::to_string(nogroup_gid_);
  for (const std::string name : {"stop", "start"}) {
    SCOPED_TRACE(name);
    const std::string rec = record(name);
    EXPECT_EQ(section(rec, "uid=") + section(rec, "gid=") + section(rec, "groups="),
              "uid=" + u + "," + u + "," + u + "\ngid=" + g + "," + g + "," + g + "\ngroups=\n");
    EXPECT_EQ(section(rec, "env "), kStubEnvironment);
  }
}

}  // namespace
