#include "specbatch/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "spectools/atomicfile.h"

extern char** environ;

namespace specbatch {

namespace fs = std::filesystem;

namespace {

volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }
void on_child(int) {}

double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

fs::path job_dir(const Settings& s, const Job& job) { return fs::path(s.out_dir) / job.id; }

bool is_uri(const std::string& v) {
  return v.rfind("postgresql://", 0) == 0 || v.rfind("postgres://", 0) == 0 ||
         v.find('=') != std::string::npos;
}

// The environment of every job: ours, with SPECSTORE made absolute (a job runs in its own
// folder, where a relative store name would name another file) and SPECSTORE_CC naming the
// job's own code file.
std::vector<std::string> job_environment(const fs::path& cc_file) {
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
  env.push_back("SPECSTORE_CC=" + cc_file.string());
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
    if (access(p.c_str(), X_OK) == 0 && !fs::is_directory(p)) return p.string();
    pos = end + 1;
  }
  return {};
}

// Starts a job in its folder; returns its pid, or -1 with error set.
pid_t start(const Settings& s, const Job& job, std::string& error) {
  const fs::path dir = job_dir(s, job);
  std::error_code ec;
  fs::remove_all(dir, ec);  // an incomplete earlier attempt: start clean
  if (!fs::create_directories(dir, ec) && ec) {
    error = "cannot make the job folder " + dir.string() + ": " + ec.message();
    return -1;
  }
  const std::string prog = resolve(s, job.argv[0]);
  if (prog.empty()) {
    error = "no program \"" + job.argv[0] + "\" (neither a spectools program nor in PATH)";
    return -1;
  }
  std::vector<std::string> env = job_environment(dir / "cc.txt");
  std::vector<char*> envp, argp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = job.argv;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  const std::string out = (dir / "stdout.txt").string(), err = (dir / "stderr.txt").string();
  const int fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  const int fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  const int fi = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fo < 0 || fe < 0 || fi < 0) {
    error = "cannot open the output files in " + dir.string() + ": " + std::strerror(errno);
    if (fo >= 0) close(fo);
    if (fe >= 0) close(fe);
    if (fi >= 0) close(fi);
    return -1;
  }
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    close(fo), close(fe), close(fi);
    return -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fi, 0);
    dup2(fo, 1);
    dup2(fe, 2);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (chdir(dir.c_str()) == 0) execve(prog.c_str(), argp.data(), envp.data());
    const int e = errno;
    (void)!write(ready[1], &e, sizeof e);
    _exit(127);
  }
  close(fo), close(fe), close(fi), close(ready[1]);
  if (pid < 0) {
    close(ready[0]);
    error = std::string("fork: ") + std::strerror(errno);
    return -1;
  }
  int e = 0;
  ssize_t n;
  do n = read(ready[0], &e, sizeof e);
  while (n < 0 && errno == EINTR);
  close(ready[0]);
  if (n == static_cast<ssize_t>(sizeof e)) {
    int st;
    waitpid(pid, &st, 0);
    error = "cannot run " + prog + ": " + std::strerror(e);
    return -1;
  }
  return pid;
}

int read_cc(const fs::path& file) {
  std::ifstream in(file);
  int code;
  if (in >> code && code >= 0 && code <= 2) return code;
  return -1;
}

// Writes a job's result beside it and renames it into place: a reader (a rerun, --gather)
// sees the whole result or none. Not flushed to disk: after a crash of the machine a result
// may be missing, and the job then simply runs again; a flush per job would cost the
// coordinator more than many a job takes.
bool replace_file(const fs::path& path, const std::string& content, std::string& error) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out || !out.write(content.data(), static_cast<std::streamsize>(content.size())) ||
        !out.flush()) {
      error = "cannot write " + tmp.string() + ": " + std::strerror(errno);
      std::error_code ec;
      fs::remove(tmp, ec);
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    error = "cannot rename " + tmp.string() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

State classify(const Outcome& o) {
  if (!o.error.empty() || o.exit_status != 0 || o.completion_code == 2) return State::Failed;
  if (o.completion_code == 1) return State::Warning;
  return State::Ok;
}

bool write_result(const Settings& s, const Job& job, const Outcome& o, std::string& error) {
  nlohmann::json j;
  j["id"] = job.id;
  j["line"] = job.line;
  j["digest"] = job.digest;
  j["argv"] = job.argv;
  j["exit_status"] = o.exit_status;
  j["completion_code"] =
      o.completion_code < 0 ? nlohmann::json(nullptr) : nlohmann::json(o.completion_code);
  j["seconds"] = o.seconds;
  j["state"] = state_name(o.state);
  if (!o.error.empty()) j["error"] = o.error;
  return replace_file(job_dir(s, job) / "result.json", j.dump(1) + "\n", error);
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

void report_line(const Settings& s, const Job& job, const Outcome& o) {
  if (s.quiet || s.progress_bar) return;
  if (!o.error.empty())
    std::fprintf(stderr, "%s (line %zu): failed: %s\n", job.id.c_str(), job.line, o.error.c_str());
  else if (o.signal)
    std::fprintf(stderr, "%s (line %zu): killed by signal %d\n", job.id.c_str(), job.line,
                 o.signal);
  else
    std::fprintf(stderr, "%s (line %zu): %s, exit %d, code %s (%.2f s)\n", job.id.c_str(), job.line,
                 state_name(o.state), o.exit_status,
                 o.completion_code < 0 ? "none" : std::to_string(o.completion_code).c_str(),
                 o.seconds);
}

void draw_bar(std::size_t done, std::size_t total, std::size_t failed) {
  constexpr int kWidth = 30;
  const int fill = total ? static_cast<int>(kWidth * done / total) : kWidth;
  std::fprintf(stderr, "\r[%.*s%*s] %zu/%zu jobs, %zu failed", fill,
               "##############################", kWidth - fill, "", done, total, failed);
  std::fflush(stderr);
}

}  // namespace

const char* state_name(State st) {
  switch (st) {
    case State::Ok: return "ok";
    case State::Warning: return "warning";
    case State::Failed: return "failed";
    default: return "pending";
  }
}

bool read_result(const Settings& s, const Job& job, Outcome& out) {
  std::ifstream in(job_dir(s, job) / "result.json");
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  nlohmann::json j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object() || j.value("digest", "") != job.digest) return false;
  out = {};
  out.exit_status = j.value("exit_status", -1);
  out.completion_code =
      j["completion_code"].is_number_integer() ? j["completion_code"].get<int>() : -1;
  out.seconds = j.value("seconds", 0.0);
  out.error = j.value("error", "");
  out.state = classify(out);
  return true;
}

bool run_jobs(const std::vector<Job>& jobs, const Settings& s, std::vector<Outcome>& outcomes) {
  outcomes.assign(jobs.size(), Outcome{});
  // The stop signals and the end of a job are only taken while waiting (sigsuspend), so
  // that a stop that arrives at any other moment is seen before the next wait.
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

  std::vector<std::size_t> todo;
  std::size_t total = 0, done = 0, failed = 0;
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    if (!in_shard(k, s.shard, s.shards)) continue;
    ++total;
    Outcome old;
    if (read_result(s, jobs[k], old) && !(s.retry_failed && old.state == State::Failed)) {
      old.skipped = true;
      outcomes[k] = old;
      ++done;
      if (old.state == State::Failed) ++failed;
      continue;
    }
    todo.push_back(k);
  }
  if (s.progress_bar) draw_bar(done, total, failed);

  std::map<pid_t, std::pair<std::size_t, double>> running;  // pid -> job, start time
  std::size_t next = 0;
  bool interrupted = false;
  bool stopping = false;
  while ((next < todo.size() && !g_stop) || !running.empty()) {
    while (!g_stop && next < todo.size() && static_cast<int>(running.size()) < s.parallel) {
      const std::size_t k = todo[next++];
      Outcome& o = outcomes[k];
      const double t0 = now_seconds();
      const pid_t pid = start(s, jobs[k], o.error);
      if (pid < 0) {
        o.state = State::Failed;
        std::string werr;
        if (!write_result(s, jobs[k], o, werr))
          std::fprintf(stderr, "specbatch: %s: cannot write its result: %s\n", jobs[k].id.c_str(),
                       werr.c_str());
        ++done, ++failed;
        report_line(s, jobs[k], o);
        if (s.progress_bar) draw_bar(done, total, failed);
        continue;
      }
      running[pid] = {k, t0};
    }
    if (running.empty()) break;
    // A stop that came at any point (even while a job was being started) ends every job
    // still running, once.
    if (g_stop && !stopping) {
      stopping = true;
      for (const auto& [p, kt] : running) kill(p, SIGTERM);
    }
    int st;
    const pid_t pid = waitpid(-1, &st, WNOHANG);
    if (pid == 0) {
      sigsuspend(&waiting);  // until a job ends or a stop comes
      continue;
    }
    if (pid < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const auto it = running.find(pid);
    if (it == running.end()) continue;
    const auto [k, t0] = it->second;
    running.erase(it);
    Outcome& o = outcomes[k];
    o.seconds = now_seconds() - t0;
    if (WIFSIGNALED(st)) {
      o.signal = WTERMSIG(st);
      o.exit_status = -1;
    } else {
      o.exit_status = WEXITSTATUS(st);
    }
    if (stopping && o.signal) {
      interrupted = true;  // ended by our own stop: not a result, run it again next time
      continue;
    }
    o.completion_code = read_cc(job_dir(s, jobs[k]) / "cc.txt");
    o.state = classify(o);
    std::string werr;
    if (!write_result(s, jobs[k], o, werr)) {
      std::fprintf(stderr, "specbatch: %s: cannot write its result: %s\n", jobs[k].id.c_str(),
                   werr.c_str());
      o.error = "result not written: " + werr;
      o.state = State::Failed;
    }
    ++done;
    if (o.state == State::Failed) ++failed;
    report_line(s, jobs[k], o);
    if (s.progress_bar) draw_bar(done, total, failed);
  }
  if (s.progress_bar) std::fputc('\n', stderr);
  sigprocmask(SIG_SETMASK, &outside, nullptr);
  return !(interrupted || g_stop);
}

bool write_table(const std::vector<Job>& jobs, const Settings& s, std::string& error) {
  std::string t = "job,line,state,exit_status,completion_code,seconds,folder,command\n";
  for (const Job& job : jobs) {
    Outcome o;
    const bool have = read_result(s, job, o);
    std::string cmd;
    for (const std::string& a : job.argv) cmd += (cmd.empty() ? "" : " ") + a;
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.3f", o.seconds);
    t += csv_field(job.id) + "," + std::to_string(job.line) + "," +
         (have ? state_name(o.state) : "pending") + "," +
         (have && o.exit_status >= 0 ? std::to_string(o.exit_status) : "") + "," +
         (have && o.completion_code >= 0 ? std::to_string(o.completion_code) : "") + "," +
         (have ? secs : "") + "," + csv_field(job_dir(s, job).string()) + "," + csv_field(cmd) +
         "\n";
  }
  return spectools::write_atomically((fs::path(s.out_dir) / "results.csv").string(), t, error);
}

}  // namespace specbatch
