// Running the jobs of a plan: each in its own working folder (so that report files, shapes
// files and default stores of two jobs never meet), several at once, the share of one shard
// only, skipping jobs whose results are complete from an earlier run.
//
// The output folder OUT holds one folder per job, OUT/ID, which is the job's working folder
// and holds what the job wrote: its completion code (cc.txt, named to the job by
// SPECSTORE_CC), its standard output and error (stdout.txt, stderr.txt, made only when the
// job wrote something there) and its own files. Beside the job folders:
//  - results.jsonl: one line per ended job, appended by the run when the job has ended by
//    itself (a job killed with its run has no line and runs again; a line whose command
//    line is not the job's, because the plan changed, is not taken as its result; the last
//    line of a job wins, so a job run again with --retry-failed replaces its result);
//  - jobs.lock: one byte per job of the plan (byte k for the job at 0-based position k),
//    locked while the job runs by the job's process and by the run that waits for it; so a
//    second run of the same plan (another shard's, or the same one started again) tells a
//    job still running and waits for it instead of starting it a second time;
//  - results.csv: the table of every job of the plan.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "specbatch/plan.h"

namespace specbatch {

struct Settings {
  std::string out_dir;  // folder of the job folders and the results table
  std::size_t shard = 1, shards = 1;
  int parallel = 1;           // jobs at once
  bool retry_failed = false;  // run again jobs whose result says they failed
  bool progress_bar = false;  // a bar on standard error (a terminal) ...
  bool quiet = false;         // ... else one line per job unless quiet
  std::string program_dir;    // where the suite's programs are (bare names look here first)
};

// Running: only in the table, for a job another run is running now.
enum class State { Pending, Running, Ok, Warned, Failed };

struct Outcome {
  State state = State::Pending;
  int exit_status = -1;  // -1: killed by a signal or not run
  int signal = 0;
  int completion_code = -1;  // -1: the job left none
  double seconds = 0.0;
  bool skipped = false;  // complete from an earlier run
  std::string error;     // why it could not be started
  std::string reason;    // why it is warned or failed, in a few words
};

// How each program tells how a run went, by the program's file name:
//  - Chain: the analysis chain's programs (specsearch, speccal, specactivity, specanalyze):
//    exit status 0 clean, 1 finished with warnings, 2 failed;
//  - StoreTool: specint and chansum: exit status 8 failed; else the completion code, 0
//    clean, 1 warnings, 2 failed;
//  - Fit: specfit: always exit status 0 when it ends by itself; its completion code (2
//    failed, 1 warnings) and then its fit record, whose "ok" is false for a fit that ended
//    with a warning that leaves the code 0;
//  - Plain: any other program: exit status 0 clean, anything else failed; a completion code
//    it leaves counts as for StoreTool.
enum class Convention { Chain, StoreTool, Fit, Plain };
Convention convention_of(const std::string& program);

// The name of the fit record specbatch asks of a specfit job whose line names none.
inline constexpr const char* kFitRecord = "fit.json";

// The command a job runs: the plan's arguments, and for a specfit job without "-json" the
// option "-json fit.json" first (its record tells a fit that ended with a warning).
std::vector<std::string> command_of(const Job& job);

// The state of an ended job from its exit, its completion code and, for a fit, whether its
// record says ok (-1 when there is no readable record); o.state and o.reason are set.
void classify(Convention c, int record_ok, Outcome& o);

// Runs the shard's jobs; outcomes[k] is filled for every job of the shard (others stay
// Pending). Returns false when the run was interrupted (a signal) before all ended.
bool run_jobs(const std::vector<Job>& jobs, const Settings& s, std::vector<Outcome>& outcomes);

// The latest complete result of every job (it belongs to the job's current command line),
// read from OUT/results.jsonl; a job without one stays Pending, or Running when another run
// holds its lock now.
void read_results(const std::vector<Job>& jobs, const Settings& s, std::vector<Outcome>& out);

// Writes OUT/results.csv: one row a job of the whole plan, from outcomes (read_results).
// Returns false with error set when it cannot be written.
bool write_table(const std::vector<Job>& jobs, const Settings& s,
                 const std::vector<Outcome>& outcomes, std::string& error);

const char* state_name(State st);

}  // namespace specbatch
