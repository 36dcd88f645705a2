// Running the jobs of a plan: each in its own working folder (so that report files, shapes
// files and default stores of two jobs never meet), several at once, the share of one shard
// only, skipping jobs whose results are complete from an earlier run.
//
// A job's folder OUT/ID holds what the job wrote, its standard output (stdout.txt) and
// error (stderr.txt), its completion code file (cc.txt, named to the job by SPECSTORE_CC)
// and, written last and atomically once the job has ended by itself, result.json. A job
// without result.json (never run, or killed with its shard) is run again; a job whose
// result.json belongs to another command line (the plan changed) is run again too.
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

enum class State { Pending, Ok, Warning, Failed };

struct Outcome {
  State state = State::Pending;
  int exit_status = -1;  // -1: killed by a signal or not run
  int signal = 0;
  int completion_code = -1;  // -1: the job left none
  double seconds = 0.0;
  bool skipped = false;  // complete from an earlier run
  std::string error;     // why it could not be started
};

// Runs the shard's jobs; outcomes[k] is filled for every job of the shard (others stay
// Pending). Returns false when the run was interrupted (a signal) before all ended.
bool run_jobs(const std::vector<Job>& jobs, const Settings& s, std::vector<Outcome>& outcomes);

// Reads a job's complete result, if any (and it belongs to this job's command line).
bool read_result(const Settings& s, const Job& job, Outcome& out);

// Writes OUT/results.csv: one row a job of the whole plan, from the result files.
// Returns false with error set when it cannot be written.
bool write_table(const std::vector<Job>& jobs, const Settings& s, std::string& error);

const char* state_name(State st);

}  // namespace specbatch
