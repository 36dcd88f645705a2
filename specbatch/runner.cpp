#include "specbatch/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <unordered_map>

#include "spectools/atomicfile.h"
#include "specbatch/spawn.h"

extern char** environ;

namespace specbatch {

namespace fs = std::filesystem;

namespace {

// A job's output is kept in memory up to this many bytes per stream and written to its file
// when the job ends (a job that writes nothing gets no file); beyond it the file is made at
// once and written as the output comes.
constexpr std::size_t kOutputInMemory = 256 * 1024;
// Largest fit record read to tell a fit's state (a record of a 65 536-channel window with
// its curves is a few megabytes).
constexpr std::size_t kMaxRecordBytes = 64u << 20;
// Largest results file read (a line per ended job is a few hundred bytes).
constexpr std::size_t kMaxResultsBytes = 1u << 30;
// How often a job that another run is running is looked at again, in milliseconds.
constexpr int kBusyPollMs = 100;

// Signals that stop a run from outside (a user, a scheduler, the kernel's OOM killer):
// a job ended by one has no result of its own.
bool stop_signal(int sig) { return sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGKILL; }

volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }
void on_child(int) {}

double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

fs::path job_dir(const Settings& s, const Job& job) { return fs::path(s.out_dir) / job.id; }

std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An argument as the historical keyword lookup sees it: without its trailing blanks.
std::string significant(const std::string& a) {
  std::size_t n = a.size();
  while (n > 0 && static_cast<unsigned char>(a[n - 1]) <= ' ') --n;
  return a.substr(0, n);
}

// The fit record a specfit command names: the value after its first "-json" that has one.
std::string record_named(const std::vector<std::string>& argv) {
  for (std::size_t i = 1; i + 1 < argv.size(); ++i)
    if (significant(argv[i]) == "-json") return significant(argv[i + 1]);
  return {};
}

bool is_uri(const std::string& v) {
  return v.rfind("postgresql://", 0) == 0 || v.rfind("postgres://", 0) == 0 ||
         v.find('=') != std::string::npos;
}

// The environment of every job: ours, with SPECSTORE made absolute (a job runs in its own
// folder, where a relative store name would name another file); the last entry is left for
// SPECSTORE_CC, which names each job's own code file.
std::vector<std::string> base_environment() {
  std::vector<std::string> env;
  bool had_store = false;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    if (v.rfind("SPECSTORE_CC=", 0) == 0) continue;
    if (v.rfind("SPECSTORE=", 0) == 0) {
      had_store = true;
      std::string val = v.substr(10);
      if (!val.empty() && !is_uri(val)) v = "SPECSTORE=" + fs::absolute(val).string();
    }
    env.push_back(v);
  }
  if (!had_store) env.push_back("SPECSTORE=" + fs::absolute("experiment.db").string());
  env.emplace_back();
  return env;
}

// The program of a job: a bare name that is one of the suite's programs runs that program;
// any other bare name is looked up in PATH; a name with a '/' is a path.
std::string resolve(const Settings& s, const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  if (!s.program_dir.empty()) {
    const fs::path p = fs::path(s.program_dir) / name;
    if (access(p.c_str(), X_OK) == 0) return p.string();
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t pos = 0;
  while (pos <= dirs.size()) {
    std::size_t end = dirs.find(':', pos);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(pos, end - pos);
    const fs::path p = fs::path(dir.empty() ? "." : dir) / name;
    std::error_code ec;
    if (access(p.c_str(), X_OK) == 0 && !fs::is_directory(p, ec)) return p.string();
    pos = end + 1;
  }
  return {};
}

// Reads a regular file of at most limit bytes; false when it is not one or is larger.
bool read_bounded(const fs::path& path, std::size_t limit, std::string& out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::size_t>(st.st_size) <= limit;
  out.clear();
  char buf[65536];
  while (ok) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) ok = false;
  }
  close(fd);
  return ok;
}

int read_cc(const fs::path& file) {
  std::string text;
  if (!read_bounded(file, 64, text)) return -1;
  if (text == "0\n") return 0;
  if (text == "1\n") return 1;
  if (text == "2\n") return 2;
  return -1;
}

// 1 when the fit record says the run was clean, 0 when it says not, -1 without a record.
int read_record_ok(const fs::path& file) {
  std::string text;
  if (!read_bounded(file, kMaxRecordBytes, text)) return -1;
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return -1;
  const auto it = j.find("ok");
  if (it == j.end() || !it->is_boolean()) return -1;
  return it->get<bool>() ? 1 : 0;
}

// A whole buffer to fd; false on a failed write.
bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::string csv_field(const std::string& v) {
  if (v.find_first_of(",\"\n\r") == std::string::npos) return v;
  std::string q = "\"";
  for (char c : v) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

// One standard stream of a running job, read through a pipe.
struct Stream {
  int fd = -1;          // our end of the pipe; -1 once closed
  int file = -1;        // the job's file, once its output outgrew memory
  const char* name = "";
  std::string kept;     // output not yet written to the file
  std::string error;    // a failed write of the file
};

// One job in progress.
struct Running {
  std::size_t k = 0;  // position in the plan
  pid_t pid = -1;
  int lock = -1;      // our descriptor of the job's lock, held until its result is written
  double t0 = 0.0;
  bool reaped = false;
  int status = 0;
  Stream out, err;
};

// The results file: one JSON line per ended job, read as it grows.
class ResultsLog {
 public:
  explicit ResultsLog(const fs::path& path) : path_(path) {}

  // Reads the lines added since the last call; the last line of each job wins.
  void refresh() {
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) > kMaxResultsBytes ||
        static_cast<std::size_t>(st.st_size) <= done_) {
      close(fd);
      return;
    }
    std::string text(static_cast<std::size_t>(st.st_size) - done_, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = pread(fd, text.data() + got, text.size() - got,
                              static_cast<off_t>(done_ + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    close(fd);
    text.resize(got);
    // Only whole lines: a line still being written is read next time.
    std::size_t pos = 0;
    for (std::size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      nlohmann::json j = nlohmann::json::parse(text.begin() + static_cast<std::ptrdiff_t>(pos),
                                               text.begin() + static_cast<std::ptrdiff_t>(nl),
                                               nullptr, false);
      if (j.is_object() && j.contains("id") && j["id"].is_string()) {
        std::string id = j["id"].get<std::string>();
        latest_[std::move(id)] = std::move(j);
      }
    }
    done_ += pos;
  }

  // The job's latest result, when it belongs to the job's command line.
  bool find(const Job& job, Outcome& out) const {
    const auto it = latest_.find(job.id);
    if (it == latest_.end()) return false;
    const nlohmann::json& j = it->second;
    if (j.value("digest", "") != job.digest) return false;
    out = {};
    out.exit_status = j.value("exit_status", -1);
    out.signal = j.value("signal", 0);
    out.completion_code = j.value("completion_code", -1);
    out.seconds = j.value("seconds", 0.0);
    out.error = j.value("error", "");
    out.reason = j.value("reason", "");
    const std::string st = j.value("state", "");
    out.state = st == "ok" ? State::Ok : st == "warned" ? State::Warned : State::Failed;
    return true;
  }

 private:
  fs::path path_;
  std::size_t done_ = 0;
  std::unordered_map<std::string, nlohmann::json> latest_;
};

// The lock file of the plan: byte k is locked while job k runs. Open file description
// locks: each job's lock is its own open of the file, shared by the job's process (which
// keeps it across execve) and by us until the job's result is written, and released by the
// kernel when both are gone, whatever kills them.
class Locks {
 public:
  Locks() = default;
  Locks(const Locks&) = delete;
  Locks& operator=(const Locks&) = delete;
  ~Locks() {
    if (probe_ >= 0) close(probe_);
  }

  // Opens (create: makes) the lock file; false with error set when it cannot.
  bool open_file(const fs::path& path, bool create, std::string& error) {
    path_ = path;
    probe_ = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0666);
    if (probe_ < 0) {
      error = "cannot open the lock file " + path.string() + ": " + std::strerror(errno);
      return false;
    }
    struct stat st {};
    if (fstat(probe_, &st) != 0 || !S_ISREG(st.st_mode)) {
      error = "the lock file " + path.string() + " is not a regular file";
      return false;
    }
    return true;
  }

  // Takes job k's lock: its descriptor, -1 when another run holds it (busy set) or on an
  // error (error set).
  int take(std::size_t k, bool& busy, std::string& error) const {
    busy = false;
    const int fd = open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      error = "cannot open the lock file " + path_.string() + ": " + std::strerror(errno);
      return -1;
    }
    struct flock fl = byte(k, F_WRLCK);
    if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
      const int e = errno;
      close(fd);
      if (e == EAGAIN || e == EACCES) busy = true;
      else error = "cannot lock job " + std::to_string(k + 1) + " in " + path_.string() + ": " +
                   std::strerror(e);
      return -1;
    }
    return fd;
  }

  // True when another run holds job k's lock now.
  bool held(std::size_t k) const {
    struct flock fl = byte(k, F_WRLCK);
    return probe_ >= 0 && fcntl(probe_, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  }

 private:
  static struct flock byte(std::size_t k, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(k);
    fl.l_len = 1;
    return fl;
  }
  fs::path path_;
  int probe_ = -1;  // for looking at locks; never locks anything itself
};

void report_line(const Settings& s, const Job& job, const Outcome& o) {
  if (s.quiet || s.progress_bar) return;
  if (!o.error.empty())
    std::fprintf(stderr, "%s (line %zu): failed: %s\n", job.id.c_str(), job.line, o.error.c_str());
  else
    std::fprintf(stderr, "%s (line %zu): %s%s%s (%.2f s)\n", job.id.c_str(), job.line,
                 state_name(o.state), o.reason.empty() ? "" : ": ", o.reason.c_str(), o.seconds);
}

void draw_bar(std::size_t done, std::size_t total, std::size_t failed) {
  constexpr int kWidth = 30;
  const int fill = total ? static_cast<int>(kWidth * done / total) : kWidth;
  std::fprintf(stderr, "\r[%.*s%*s] %zu/%zu jobs, %zu failed", fill,
               "##############################", kWidth - fill, "", done, total, failed);
  std::fflush(stderr);
}

// Drains what a stream's pipe holds now; closes it at its end. Output beyond what is kept
// in memory goes to the job's file at once.
void drain(Stream& st, const fs::path& dir) {
  char buf[65536];
  while (st.fd >= 0) {
    const ssize_t n = read(st.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      close(st.fd);
      st.fd = -1;
      return;
    }
    st.kept.append(buf, static_cast<std::size_t>(n));
    if (st.kept.size() > kOutputInMemory && st.error.empty()) {
      if (st.file < 0)
        st.file = open((dir / st.name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (st.file < 0 || !write_all(st.file, st.kept.data(), st.kept.size()))
        st.error = std::string("cannot write ") + st.name + ": " + std::strerror(errno);
      st.kept.clear();
    }
  }
}

// Writes what is left of a stream to its file (made only when there is output).
void finish(Stream& st, const fs::path& dir) {
  if (st.fd >= 0) {
    close(st.fd);  // the job has ended; what its leftovers write later is not its output
    st.fd = -1;
  }
  if (!st.kept.empty() && st.error.empty()) {
    if (st.file < 0)
      st.file = open((dir / st.name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (st.file < 0 || !write_all(st.file, st.kept.data(), st.kept.size()))
      st.error = std::string("cannot write ") + st.name + ": " + std::strerror(errno);
  }
  st.kept.clear();
  if (st.file >= 0 && close(st.file) != 0 && st.error.empty())
    st.error = std::string("cannot write ") + st.name + ": " + std::strerror(errno);
  st.file = -1;
}

}  // namespace

const char* state_name(State st) {
  switch (st) {
    case State::Ok: return "ok";
    case State::Warned: return "warned";
    case State::Failed: return "failed";
    case State::Running: return "running";
    default: return "pending";
  }
}

Convention convention_of(const std::string& program) {
  const std::string name = base_name(program);
  if (name == "specfit") return Convention::Fit;
  if (name == "specint" || name == "chansum") return Convention::StoreTool;
  for (const char* chain : {"specsearch", "speccal", "specactivity", "specanalyze"})
    if (name == chain) return Convention::Chain;
  return Convention::Plain;
}

std::vector<std::string> command_of(const Job& job) {
  std::vector<std::string> argv = job.argv;
  if (convention_of(argv[0]) == Convention::Fit && record_named(argv).empty())
    argv.insert(argv.begin() + 1, {"-json", kFitRecord});
  return argv;
}

void classify(Convention c, int record_ok, Outcome& o) {
  auto set = [&o](State st, std::string why) {
    o.state = st;
    o.reason = std::move(why);
  };
  const int cc = o.completion_code;
  const std::string code = "completion code " + std::to_string(cc);
  if (!o.error.empty()) return set(State::Failed, o.error);
  if (o.signal) return set(State::Failed, "killed by signal " + std::to_string(o.signal));
  const std::string exit = "exit status " + std::to_string(o.exit_status);
  switch (c) {
    case Convention::Chain:
      if (o.exit_status == 0 && cc != 1 && cc != 2) return set(State::Ok, "");
      if (o.exit_status == 1 || (o.exit_status == 0 && cc == 1)) return set(State::Warned, o.exit_status == 1 ? exit : code);
      return set(State::Failed, o.exit_status != 0 ? exit : code);
    case Convention::StoreTool:
    case Convention::Plain:
      if (o.exit_status != 0) return set(State::Failed, exit);
      if (cc == 2) return set(State::Failed, code);
      if (cc == 1) return set(State::Warned, code);
      if (cc < 0 && c == Convention::StoreTool)
        return set(State::Warned, "no completion code left");
      return set(State::Ok, "");
    case Convention::Fit:
      if (o.exit_status != 0) return set(State::Failed, exit);
      if (cc == 2) return set(State::Failed, code);
      if (cc < 0) return set(State::Failed, "no completion code left");
      if (cc == 1) return set(State::Warned, code);
      if (record_ok == 0) return set(State::Warned, "the fit record says not ok");
      if (record_ok < 0) return set(State::Warned, "no readable fit record");
      return set(State::Ok, "");
  }
}

void read_results(const std::vector<Job>& jobs, const Settings& s, std::vector<Outcome>& out) {
  ResultsLog log(fs::path(s.out_dir) / kResultsLog);
  log.refresh();
  Locks locks;
  std::string error;
  const bool have_locks = locks.open_file(fs::path(s.out_dir) / kLockFile, false, error);
  out.assign(jobs.size(), Outcome{});
  for (std::size_t k = 0; k < jobs.size(); ++k)
    if (!log.find(jobs[k], out[k]) && have_locks && locks.held(k)) out[k].state = State::Running;
}

bool run_jobs(const std::vector<Job>& jobs, const Settings& s, std::vector<Outcome>& outcomes) {
  outcomes.assign(jobs.size(), Outcome{});
  const fs::path out_dir(s.out_dir);
  std::string error;
  Locks locks;
  if (!locks.open_file(out_dir / kLockFile, true, error)) {
    std::fprintf(stderr, "specbatch: %s\n", error.c_str());
    return false;
  }
  const int log_fd = open((out_dir / kResultsLog).c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (log_fd < 0) {
    std::fprintf(stderr, "specbatch: cannot open %s: %s\n", (out_dir / kResultsLog).c_str(),
                 std::strerror(errno));
    return false;
  }
  ResultsLog log(out_dir / kResultsLog);
  log.refresh();
  const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Descriptors for many jobs at once (three each): the soft limit raised to the hard one;
  // the jobs get the limit we were given.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  rlimit raised = files;
  raised.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &raised);
  spectools::ignore_file_size_signal();
  // A job's output pipe whose reader (we) is gone must not end us.
  signal(SIGPIPE, SIG_IGN);

  // The stop signals and the end of a job are only taken while waiting (ppoll), so that a
  // stop that arrives at any other moment is seen before the next wait.
  sigset_t watched, outside;
  sigemptyset(&watched);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&watched, sig);
  sigprocmask(SIG_BLOCK, &watched, &outside);
  sigset_t waiting = outside;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigdelset(&waiting, sig);
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  sa.sa_handler = on_child;
  sigaction(SIGCHLD, &sa, nullptr);
  sigset_t job_mask;
  sigemptyset(&job_mask);

  std::vector<std::string> env = base_environment();
  std::deque<std::size_t> todo;
  std::size_t total = 0, done = 0, failed = 0;
  auto count = [&](const Job& job, const Outcome& o) {
    ++done;
    if (o.state == State::Failed) ++failed;
    report_line(s, job, o);
    if (s.progress_bar) draw_bar(done, total, failed);
  };
  auto complete = [&](std::size_t k) {
    Outcome old;
    if (!log.find(jobs[k], old) || (s.retry_failed && old.state == State::Failed)) return false;
    old.skipped = true;
    outcomes[k] = old;
    return true;
  };
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    if (!in_shard(k, s.shard, s.shards)) continue;
    ++total;
    if (complete(k)) {
      ++done;
      if (outcomes[k].state == State::Failed) ++failed;
      continue;
    }
    todo.push_back(k);
  }
  if (s.progress_bar) draw_bar(done, total, failed);

  // Records an ended job (or one that could not start) in the results file.
  auto record = [&](std::size_t k, Outcome& o) {
    nlohmann::json j;
    j["id"] = jobs[k].id;
    j["line"] = jobs[k].line;
    j["digest"] = jobs[k].digest;
    j["state"] = state_name(o.state);
    j["exit_status"] = o.exit_status;
    if (o.signal) j["signal"] = o.signal;
    j["completion_code"] = o.completion_code;
    j["seconds"] = o.seconds;
    if (!o.reason.empty()) j["reason"] = o.reason;
    if (!o.error.empty()) j["error"] = o.error;
    const std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (!write_all(log_fd, line.data(), line.size())) {
      const std::string why = spectools::write_error_text(errno);
      std::fprintf(stderr, "specbatch: %s: cannot record its result in %s: %s\n",
                   jobs[k].id.c_str(), (out_dir / kResultsLog).c_str(), why.c_str());
      o.state = State::Failed;
      o.reason = "result not recorded";
    }
  };

  std::vector<Running> running;
  std::deque<std::size_t> busy;  // jobs another run is running: looked at again later
  std::vector<bool> told_busy(jobs.size(), false);
  bool interrupted = false, stopping = false;

  // Starts job k, or settles it without a run; false when it is busy elsewhere.
  auto launch = [&](std::size_t k) -> bool {
    const Job& job = jobs[k];
    Outcome& o = outcomes[k];
    bool is_busy = false;
    std::string lerr;
    const int lock = locks.take(k, is_busy, lerr);
    if (lock < 0 && is_busy) {
      if (!told_busy[k] && !s.quiet)
        std::fprintf(stderr, "%s (line %zu): being run by another specbatch run; waiting for it\n",
                     job.id.c_str(), job.line);
      told_busy[k] = true;
      return false;
    }
    // Ours now: another run may have finished it since we read the results.
    log.refresh();
    if (lock >= 0 && complete(k)) {
      close(lock);
      ++done;
      if (o.state == State::Failed) ++failed;
      if (s.progress_bar) draw_bar(done, total, failed);
      return true;
    }
    Running r;
    r.k = k;
    r.lock = lock;
    r.t0 = now_seconds();
    r.out.name = "stdout.txt";
    r.err.name = "stderr.txt";
    const fs::path dir = job_dir(s, job);
    const std::vector<std::string> cmd = command_of(job);
    const std::string prog = resolve(s, cmd[0]);
    std::error_code ec;
    int po[2] = {-1, -1}, pe[2] = {-1, -1};
    if (lock < 0) {
      o.error = lerr;
    } else if (fs::remove_all(dir, ec), ec) {  // an incomplete earlier attempt: start clean
      o.error = "cannot clear the job folder " + dir.string() + ": " + ec.message();
    } else if (!fs::create_directory(dir, ec)) {
      o.error = "cannot make the job folder " + dir.string() + ": " + ec.message();
    } else if (prog.empty()) {
      o.error = "no program \"" + cmd[0] + "\" (neither a spectools program nor in PATH)";
    } else if (pipe2(po, O_CLOEXEC) != 0 || pipe2(pe, O_CLOEXEC) != 0) {
      o.error = std::string("cannot make a pipe: ") + std::strerror(errno);
    } else {
      env.back() = "SPECSTORE_CC=" + (dir / "cc.txt").string();
      std::vector<char*> argp, envp;
      std::vector<std::string> args = cmd;
      for (auto& a : args) argp.push_back(a.data());
      argp.push_back(nullptr);
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      SpawnRequest req;
      req.path = prog.c_str();
      req.argv = argp.data();
      req.envp = envp.data();
      const std::string dir_text = dir.string();
      req.dir = dir_text.c_str();
      req.in = null_in;
      req.out = po[1];
      req.err = pe[1];
      req.lock = lock;
      req.files = files;
      req.mask = job_mask;
      r.pid = spawn_job(req);
      if (r.pid < 0)
        o.error = std::strcmp(req.failed_step, "run") == 0
                      ? "cannot run " + prog + ": " + std::strerror(req.error)
                      : "cannot start " + prog + ": cannot " + req.failed_step + ": " +
                            std::strerror(req.error);
    }
    for (int fd : {po[1], pe[1]})
      if (fd >= 0) close(fd);
    if (r.pid < 0) {
      for (int fd : {po[0], pe[0]})
        if (fd >= 0) close(fd);
      classify(Convention::Plain, -1, o);
      record(k, o);
      if (lock >= 0) close(lock);
      count(job, o);
      return true;
    }
    r.out.fd = po[0];
    r.err.fd = pe[0];
    fcntl(r.out.fd, F_SETFL, O_NONBLOCK);
    fcntl(r.err.fd, F_SETFL, O_NONBLOCK);
    running.push_back(std::move(r));
    return true;
  };

  // Settles a job whose process has ended.
  auto settle = [&](Running& r) {
    const Job& job = jobs[r.k];
    Outcome& o = outcomes[r.k];
    const fs::path dir = job_dir(s, job);
    drain(r.out, dir);
    drain(r.err, dir);
    finish(r.out, dir);
    finish(r.err, dir);
    o.seconds = now_seconds() - r.t0;
    if (WIFSIGNALED(r.status)) {
      o.signal = WTERMSIG(r.status);
      o.exit_status = -1;
    } else {
      o.exit_status = WEXITSTATUS(r.status);
    }
    // Ended by our own stop, or by a stop from outside (a scheduler that cancels a task
    // signals every process of it, the jobs maybe before us): not the job's result; it runs
    // again next time. A job that crashed (any other signal) failed.
    if (o.signal && (stopping || stop_signal(o.signal))) {
      interrupted = true;
      if (!stopping && !s.quiet)
        std::fprintf(stderr, "%s (line %zu): ended by signal %d from outside; not taken as its "
                     "result, it runs again next time\n", job.id.c_str(), job.line, o.signal);
      close(r.lock);
      return;
    }
    o.completion_code = read_cc(dir / "cc.txt");
    const Convention c = convention_of(job.argv[0]);
    int record_ok = -1;
    if (c == Convention::Fit && o.exit_status == 0 && o.completion_code == 0) {
      const std::string named = record_named(command_of(job));
      record_ok = read_record_ok(fs::path(named).is_absolute() ? fs::path(named) : dir / named);
    }
    classify(c, record_ok, o);
    for (const Stream* st : {&r.out, &r.err})
      if (!st->error.empty()) {
        o.state = State::Failed;
        o.reason = st->error;
      }
    record(r.k, o);
    close(r.lock);  // released once the job's process is gone too
    count(job, o);
  };

  auto free_slots = [&] { return static_cast<int>(running.size()) < s.parallel; };
  while (true) {
    if (!g_stop) {
      while (free_slots() && !todo.empty()) {
        const std::size_t k = todo.front();
        todo.pop_front();
        if (!launch(k)) busy.push_back(k);
      }
      for (std::size_t n = busy.size(); n > 0 && free_slots(); --n) {
        const std::size_t k = busy.front();
        busy.pop_front();
        if (!launch(k)) busy.push_back(k);
      }
    }
    if (running.empty() && (g_stop || (todo.empty() && busy.empty()))) break;
    // A stop that came at any point (even while a job was being started) ends every job
    // still running, once.
    if (g_stop && !stopping) {
      stopping = true;
      for (const Running& r : running) kill(-r.pid, SIGTERM);  // the job's process group
    }
    std::vector<pollfd> fds;
    for (const Running& r : running)
      for (const Stream* st : {&r.out, &r.err})
        if (st->fd >= 0) fds.push_back({st->fd, POLLIN, 0});
    timespec pause{0, kBusyPollMs * 1000000L};
    const bool wait_busy = !busy.empty() && !g_stop;
    const int n = ppoll(fds.data(), fds.size(), wait_busy ? &pause : nullptr, &waiting);
    if (n < 0 && errno != EINTR) {
      std::fprintf(stderr, "specbatch: waiting for the jobs failed: %s\n", std::strerror(errno));
      g_stop = 1;
    }
    for (Running& r : running) {
      if (r.out.fd >= 0) drain(r.out, job_dir(s, jobs[r.k]));
      if (r.err.fd >= 0) drain(r.err, job_dir(s, jobs[r.k]));
    }
    // Every job that has ended.
    for (;;) {
      int st;
      const pid_t pid = waitpid(-1, &st, WNOHANG);
      if (pid <= 0) break;
      const auto it = std::find_if(running.begin(), running.end(),
                                   [pid](const Running& r) { return r.pid == pid; });
      if (it == running.end()) continue;
      it->status = st;
      settle(*it);
      running.erase(it);
    }
  }
  if (s.progress_bar) std::fputc('\n', stderr);
  sigprocmask(SIG_SETMASK, &outside, nullptr);
  setrlimit(RLIMIT_NOFILE, &files);
  if (null_in >= 0) close(null_in);
  close(log_fd);
  return !(interrupted || g_stop);
}

bool write_table(const std::vector<Job>& jobs, const Settings& s,
                 const std::vector<Outcome>& outcomes, std::string& error) {
  std::string t = "job,line,state,exit_status,completion_code,seconds,reason,folder,command\n";
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    const Job& job = jobs[k];
    const Outcome& o = outcomes[k];
    const bool ended = o.state == State::Ok || o.state == State::Warned || o.state == State::Failed;
    std::string cmd;
    for (const std::string& a : job.argv) cmd += (cmd.empty() ? "" : " ") + a;
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.3f", o.seconds);
    t += csv_field(job.id) + "," + std::to_string(job.line) + "," + state_name(o.state) + "," +
         (ended && o.exit_status >= 0 ? std::to_string(o.exit_status) : "") + "," +
         (ended && o.completion_code >= 0 ? std::to_string(o.completion_code) : "") + "," +
         (ended ? secs : "") + "," + csv_field(o.reason) + "," +
         csv_field(job_dir(s, job).string()) + "," + csv_field(cmd) + "\n";
  }
  return spectools::write_atomically((fs::path(s.out_dir) / kResultsTable).string(), t, error);
}

}  // namespace specbatch
