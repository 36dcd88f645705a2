// The plan of a batch run: one job a line, each the program to run and its arguments.
//
// A line is either JSON (an array of strings, ["specfit", "-spectrum", "ge1", ...], or an
// object {"program": "specfit", "args": [...], "id": "optional name"}) or CSV (the program
// and its arguments as fields, RFC 4180 quoting: "a, b" and "say ""hi"""). Blank lines and
// lines whose first non-blank character is '#' are not jobs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "spectools/shard.h"

namespace specbatch {

// Longest plan line read (bytes): a job line is a command line, and a larger one is a
// damaged file, not a job.
inline constexpr std::size_t kMaxPlanLine = 1 << 20;
// Most jobs in one plan.
inline constexpr std::size_t kMaxJobs = 10'000'000;

// The run's own files in the output folder, beside the job folders: a job id may not be
// one of them (its folder would block the file, or the file its folder).
inline constexpr const char* kResultsTable = "results.csv";  // the table of every job
inline constexpr const char* kResultsLog = "results.jsonl";  // one line per ended job
inline constexpr const char* kLockFile = "jobs.lock";        // one locked byte per running job
inline constexpr const char* kRunFiles[] = {kResultsTable, kResultsLog, kLockFile};

// True when id names one of kRunFiles; reserved_list() lists them for a message.
bool reserved_name(std::string_view id);
std::string reserved_list();

struct Job {
  std::size_t number = 0;         // 1-based position among the plan's jobs
  std::size_t line = 0;           // line of the plan file
  std::string id;                 // the name its folder takes: "id" or the zero-padded number
  std::vector<std::string> argv;  // program, then arguments
  std::string digest;             // hex digest of argv: a changed job is not taken as done
};

struct PlanError {
  std::size_t line = 0;
  std::string message;
};

// Parses a whole plan. Returns false with error set at the first bad line.
bool parse_plan(std::string_view text, std::vector<Job>& jobs, PlanError& error);

// Parses one CSV record into fields; false with a message when the quoting is broken.
bool parse_csv_line(std::string_view line, std::vector<std::string>& fields, std::string& error);

// Jobs are dealt to shards round-robin (spectools/shard.h).
using spectools::in_shard;
using spectools::parse_shard;

}  // namespace specbatch
