// specbatch: runs a plan of jobs (one program run a line), each in its own folder, in
// parallel, one shard of it when a cluster shares the plan, and gathers their outcomes
// into one table.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "specbatch/plan.h"
#include "spectools/boundedread.h"
#include "specbatch/runner.h"

namespace {

namespace fs = std::filesystem;

// The text --help prints. Its last paragraph describes the statuses the end of main returns, so a
// change to either must be made in both.
constexpr const char* kHelp =
    "usage: specbatch PLAN [--out DIR] [--shard I/N] [-j N] [--retry-failed] [--gather] [--quiet]\n"
    "\n"
    "Runs the jobs of PLAN, one a line: the program and its arguments, as CSV fields\n"
    "(specfit,-spectrum,ge1,-limit,985,1025) or as JSON ([\"specfit\", \"-spectrum\", \"ge1\"] or\n"
    "{\"id\": \"ge1-fit\", \"program\": \"specfit\", \"args\": [...]}). Blank lines and lines\n"
    "starting with # are no jobs; a NUL character in an argument or id is refused. Each job\n"
    "runs in its own folder DIR/ID (ID: the job's id, or job-NNNNNN by its position), which\n"
    "keeps what the job writes: its completion code (cc.txt), its standard output and error\n"
    "(stdout.txt, stderr.txt, only when it wrote something there) and its own files. A\n"
    "specfit job whose line has no -json gets -json fit.json, so that its fit record tells\n"
    "a fit that ended with a warning. The store is the one SPECSTORE names for specbatch.\n"
    "\n"
    "Every job ends ok, warned or failed, by its program's convention: specsearch, speccal,\n"
    "specactivity and specanalyze by exit status 0, 1, 2; specint and chansum by exit status\n"
    "8 (failed) and their completion code (0 ok, 1 warned, 2 failed); specfit by its\n"
    "completion code and its fit record's \"ok\"; any other program by exit status 0 (else\n"
    "failed) and the completion code it leaves. DIR/results.jsonl gets a line per ended job,\n"
    "DIR/results.csv is the table of every job. Jobs die with the run; a job that another run\n"
    "of the same plan is running (DIR/jobs.lock) is waited for, never started twice.\n"
    "\n"
    "  --out DIR        folder of the job folders and of results.csv (default: PLAN's name\n"
    "                   without extension, plus .batch, beside the plan)\n"
    "  --shard I/N      run only shard I of N (jobs I, I+N, I+2N, ...): start N runs on as\n"
    "                   many hosts, e.g. one per task of a job array, on one shared folder\n"
    "  -j N             jobs at once (default: the processors this run may use)\n"
    "  --retry-failed   run again jobs whose result says they failed (else every job with a\n"
    "                   complete result is skipped: a killed run resumes where it stopped)\n"
    "  --gather         run nothing: write DIR/results.csv from the results so far\n"
    "  --quiet          no line per job\n"
    "\n"
    "Exit status: 0 every job of the shard ended ok, 1 some warned and none failed, 2 some\n"
    "failed or were not run, the run was interrupted, or the plan or an option is wrong.\n";

// Reports a wrong command line or plan on standard error and returns 2, the status main gives back
// for every such refusal.
int usage_error(const std::string& what) {
  std::fprintf(stderr, "specbatch: %s (see specbatch --help)\n", what.c_str());
  return 2;
}

// Accepts only a whole decimal number that fits in int. from_chars must use up every character and
// does not skip blanks or take a '+', so "8x", "", " 8" and values beyond int's range all give
// false.
bool parse_int(std::string_view s, int& v) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

int main(int argc, char** argv) {
  // Standard input, output and error open, so that no file of ours takes their numbers (a
  // job's pipes would otherwise be its own standard streams).
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) return 2;
  specbatch::Settings s;
  std::string plan_path;
  bool gather = false;
  // The processors this process may run on (a scheduler's task or taskset limits them),
  // not every processor of the host.
  cpu_set_t cpus;
  // When the affinity cannot be read, the host's online processor count is used instead; a count
  // of zero or below, such as sysconf's -1 on failure, leaves one job at a time.
  const long ncpu =
      sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : sysconf(_SC_NPROCESSORS_ONLN);
  s.parallel = ncpu > 0 ? static_cast<int>(ncpu) : 1;
  // Options and the plan may come in any order, and a later --out, --shard or -j replaces an
  // earlier one. --help ends the run with status 0 wherever it stands, unless an earlier argument
  // was already refused.
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Returns the next argument and moves i past it, or null when the option is the last argument,
    // so "--out" at the end is reported as lacking its folder instead of reading past argv.
    auto value = [&](std::string_view name) -> const char* {
      if (i + 1 >= argc) return nullptr;
      (void)name;
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (a == "--out") {
      const char* v = value(a);
      if (!v || !*v) return usage_error("--out needs a folder");
      s.out_dir = v;
    } else if (a == "--shard") {
      const char* v = value(a);
      if (!v || !specbatch::parse_shard(v, s.shard, s.shards))
        return usage_error("--shard needs I/N with 1 <= I <= N <= 100000, e.g. --shard 3/8");
    } else if (a == "-j" || a == "--jobs") {
      const char* v = value(a);
      // A refused value ends the run, so whatever parse_int may have left in s.parallel is never
      // used.
      if (!v || !parse_int(v, s.parallel) || s.parallel < 1 || s.parallel > 1024)
        return usage_error("-j needs a number of jobs from 1 to 1024");
    } else if (a == "--retry-failed") {
      s.retry_failed = true;
    } else if (a == "--gather") {
      gather = true;
    } else if (a == "--quiet") {
      s.quiet = true;
    } else if (!a.empty() && a[0] == '-') {
      return usage_error("unknown option '" + std::string(a) + "'");
    } else if (plan_path.empty()) {
      plan_path = a;
    } else {
      return usage_error("one plan only; '" + std::string(a) + "' is a second");
    }
  }
  if (plan_path.empty()) return usage_error("no plan given");

  std::error_code ec;
  std::string plan_text, why;
  // A plan of a million jobs is a few tens of MiB; anything larger is not a plan.
  const spectools::ReadFault fault = spectools::read_bounded(plan_path, 256u << 20, plan_text, why);
  if (fault == spectools::ReadFault::kCannotOpen)
    return usage_error("the plan '" + plan_path + "' is not a readable file (" + why + ")");
  if (fault != spectools::ReadFault::kNone)
    return usage_error("the plan '" + plan_path + "' " + spectools::failure_text(fault, why, "a plan"));
  std::vector<specbatch::Job> jobs;
  specbatch::PlanError perr;
  // parse_plan stops at the first bad line, so a single error is shown, with its line number in
  // the file, blank and comment lines counted.
  if (!specbatch::parse_plan(plan_text, jobs, perr)) {
    std::fprintf(stderr, "specbatch: %s, line %zu: %s\n", plan_path.c_str(), perr.line,
                 perr.message.c_str());
    return 2;
  }
  // "runs/plan.txt" gives "runs/plan.batch" and "plan.csv" gives "plan.batch" in the current
  // folder; stem drops only the last extension, so "a.b.csv" gives "a.b.batch".
  if (s.out_dir.empty()) {
    const fs::path p(plan_path);
    s.out_dir = (p.parent_path() / (p.stem().string() + ".batch")).string();
  }
  // The error code is ignored here and is_directory decides instead, so an existing folder is
  // accepted and a plain file of that name is refused.
  fs::create_directories(s.out_dir, ec);
  if (!fs::is_directory(s.out_dir))
    return usage_error("cannot make the output folder '" + s.out_dir + "'");
  // Made absolute once it exists, because each job runs inside its own folder and the job folders
  // and the table's folder column are built from this path.
  s.out_dir = fs::absolute(s.out_dir).string();
  // If the link cannot be read, ec is set and the path is empty, so program_dir is empty and
  // resolve looks the program up in PATH alone.
  s.program_dir = fs::read_symlink("/proc/self/exe", ec).parent_path().string();
  // While the bar is drawn, report_line prints no per-job lines; the bar appears only when
  // standard error is a terminal and --quiet is not given.
  s.progress_bar = !s.quiet && isatty(2);

  // Holds one entry per job of the whole plan, indexed like jobs; entries outside this shard keep
  // their defaults and are never counted below.
  std::vector<specbatch::Outcome> outcomes(jobs.size());
  bool complete = true;
  // With --gather nothing runs and complete stays true, so the exit status then rests only on the
  // table and the counts.
  if (!gather) complete = specbatch::run_jobs(jobs, s, outcomes);
  // The table is of the whole plan, as the results file has it now (other shards included);
  // the summary is of this shard.
  std::vector<specbatch::Outcome> all;
  // Rebuilds every job's state from results.jsonl and the lock file. A job with no result matching
  // its digest but with its lock held shows as running.
  specbatch::read_results(jobs, s, all);
  // In gather mode the summary uses these file-based states, since no run of ours filled outcomes.
  if (gather) outcomes = all;

  std::string werr;
  const bool table = specbatch::write_table(jobs, s, all, werr);
  // skipped jobs are also counted under their state, and running jobs are also in pending, so ok +
  // warned + failed + pending always equals n.
  std::size_t n = 0, ok = 0, warned = 0, failed = 0, pending = 0, running = 0, skipped = 0;
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    if (!specbatch::in_shard(k, s.shard, s.shards)) continue;
    ++n;
    const auto& o = outcomes[k];
    if (o.skipped) ++skipped;
    switch (o.state) {
      case specbatch::State::Ok: ++ok; break;
      case specbatch::State::Warned: ++warned; break;
      case specbatch::State::Failed: ++failed; break;
      case specbatch::State::Running: ++running, ++pending; break;
      default: ++pending;
    }
  }
  std::printf("%zu jobs in shard %zu/%zu: %zu ok, %zu warned, %zu failed, %zu not run", n,
              s.shard, s.shards, ok, warned, failed, pending);
  if (running) std::printf(" (%zu running in another run)", running);
  if (skipped) std::printf(" (%zu complete from an earlier run)", skipped);
  std::printf("\n");
  if (table) std::printf("table: %s/%s\n", s.out_dir.c_str(), specbatch::kResultsTable);
  else
    std::fprintf(stderr, "specbatch: cannot write %s/%s: %s\n", s.out_dir.c_str(),
                 specbatch::kResultsTable, werr.c_str());
  // A summary lost to a full disk or a closed pipe gives status 2, even when every job ended ok.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "specbatch: cannot write the summary to standard output\n");
    return 2;
  }
  // run_jobs returns false after a stop signal, after a job ended by a signal from outside, or
  // when the lock file or the results file could not be opened. Rerunning skips the jobs already
  // complete.
  if (!complete) {
    std::fprintf(stderr,
                 "specbatch: interrupted; run the same command again to finish the shard\n");
    return 2;
  }
  // In gather mode a shard job with no result yet, or one still running elsewhere, makes the
  // status 2; otherwise any warned job gives 1.
  if (!table || failed || (gather && pending)) return 2;
  return warned ? 1 : 0;
}
