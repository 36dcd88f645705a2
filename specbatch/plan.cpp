/*
 * Turns plan text into jobs. parse_plan splits the text into lines, skips blank and '#' lines, and
 * hands each other line to the JSON or CSV reader by its first non-blank character. It then
 * numbers the job, gives it an id or checks its own, refuses a repeated id and stores a digest of
 * its arguments. Any error ends the parse at once with its line number, so a plan is taken whole
 * or not at all. Ids become folder names in the output folder, which is why they are checked
 * against its characters and the run's own file names.
 */
#include "specbatch/plan.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <unordered_map>

namespace specbatch {

namespace {

// FNV-1a over the arguments, each followed by a 0 byte: enough to tell a changed job line
// from the one that made an old result; not a security measure.
std::string digest_of(const std::vector<std::string>& argv) {
  uint64_t h = 1469598103934665603ull;
  for (const std::string& a : argv) {
    for (unsigned char c : a) {
      h ^= c;
      h *= 1099511628211ull;
    }
    h ^= 0;
    h *= 1099511628211ull;
  }
  // The 64-bit hash needs 16 hex digits plus the terminating NUL; zero padding keeps every digest
  // exactly 16 characters, so h = 0xab gives "00000000000000ab".
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// A job id becomes a folder name: letters, digits, '.', '_' and '-', not starting with '.'
// or '-', at most 100 bytes, and none of the run's own files beside the job folders.
bool valid_id(const std::string& id) {
  if (reserved_name(id)) return false;
  // A leading '.' rules out "." and ".." (this folder and its parent) and hidden names; a leading
  // '-' rules out names that read as options.
  if (id.empty() || id.size() > 100 || id[0] == '.' || id[0] == '-') return false;
  // Letters are tested by explicit ASCII ranges, so no locale decides, and every byte of 0x80 or
  // above is refused.
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
          c == '_' || c == '-'))
      return false;
  return true;
}

bool parse_json_line(std::string_view line, Job& job, std::string& error) {
  // With exceptions off, bad JSON gives a discarded value instead of throwing; text after the JSON
  // value also counts as invalid.
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded()) {
    error = "not valid JSON";
    return false;
  }
  // For the array form args is the whole value. For an object without "args", kNone, an empty
  // array, stands in, so the job is the program alone.
  const nlohmann::json* args = &j;
  if (j.is_object()) {
    // Unknown keys are refused, so a misspelt "arg" cannot silently drop the arguments.
    for (auto it = j.begin(); it != j.end(); ++it)
      if (it.key() != "program" && it.key() != "args" && it.key() != "id") {
        error = "unknown key \"" + it.key() + "\" (known: program, args, id)";
        return false;
      }
    if (!j.contains("program") || !j["program"].is_string()) {
      error = "\"program\" must be a string";
      return false;
    }
    // An empty program string passes here and is refused later by parse_plan as naming no program.
    job.argv.push_back(j["program"].get<std::string>());
    if (job.argv.back().find('\0') != std::string::npos) {
      error = "the program name holds a NUL character (\\u0000), which no command line can carry";
      return false;
    }
    // An "id" of "" counts as none, since parse_plan then makes the job-NNNNNN name.
    if (j.contains("id")) {
      if (!j["id"].is_string()) {
        error = "\"id\" must be a string";
        return false;
      }
      job.id = j["id"].get<std::string>();
      if (job.id.find('\0') != std::string::npos) {
        error = "the job id holds a NUL character (\\u0000), which no folder name can carry";
        return false;
      }
    }
    static const nlohmann::json kNone = nlohmann::json::array();
    args = j.contains("args") ? &j["args"] : &kNone;
  }
  if (!args->is_array()) {
    error = "a JSON job is an array of strings or an object with \"program\" and \"args\"";
    return false;
  }
  // ["specfit","-spectrum","ge1"] gives three argv entries; [] gives none, and parse_plan refuses
  // that as naming no program.
  for (const auto& a : *args) {
    if (!a.is_string()) {
      error = "every argument must be a string";
      return false;
    }
    job.argv.push_back(a.get<std::string>());
    // A NUL would end the argument where the program reads it, so the job would run with
    // a shorter argument than the plan says: refused instead.
    if (job.argv.back().find('\0') != std::string::npos) {
      error = "argument " + std::to_string(job.argv.size() - 1) +
              " holds a NUL character (\\u0000), which no command line can carry";
      return false;
    }
  }
  return true;
}

}  // namespace

bool reserved_name(std::string_view id) {
  for (const char* r : kRunFiles)
    if (id == r) return true;
  return false;
}

std::string reserved_list() {
  std::string list;
  for (const char* r : kRunFiles) list += (list.empty() ? "" : ", ") + std::string(r);
  return list;
}

// Example: a,"b, c" ,"say ""hi""" gives a | b, c | say "hi". "a," gives "a" and a final empty
// field, and an empty line gives a single empty field.
bool parse_csv_line(std::string_view line, std::vector<std::string>& fields, std::string& error) {
  fields.clear();
  std::string cur;
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (true) {
    cur.clear();
    // Blanks around a quoted field are not part of it.
    std::size_t j = i;
    while (j < n && (line[j] == ' ' || line[j] == '\t')) ++j;
    // Only a quoted field skips its leading blanks here; an unquoted field keeps them, and
    // parse_plan trims them afterwards.
    if (j < n && line[j] == '"') {
      i = j + 1;
      while (true) {
        if (i >= n) {
          error = "a quoted field is not closed";
          return false;
        }
        if (line[i] == '"') {
          if (i + 1 < n && line[i + 1] == '"') {
            cur += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        cur += line[i++];
      }
      while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
      // After a closing quote only blanks may come before the comma or the end of the line.
      if (i < n && line[i] != ',') {
        error = "text after a closing quote (write a quote inside a field as \"\")";
        return false;
      }
    } else {
      while (i < n && line[i] != ',') {
        if (line[i] == '"') {
          error = "a quote inside an unquoted field (quote the whole field)";
          return false;
        }
        cur += line[i++];
      }
    }
    fields.push_back(cur);
    if (i >= n) return true;
    ++i;  // the comma
  }
}

// A final line without '\n' is still read, and text ending in '\n' yields no extra empty line.
// lineno counts every line, skipped ones too, so messages match the file.
bool parse_plan(std::string_view text, std::vector<Job>& jobs, PlanError& error) {
  jobs.clear();
  std::size_t pos = 0, lineno = 0;
  std::unordered_map<std::string, std::size_t> line_of_id;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineno;
    // Checked before the '\r' is removed, and for comment lines too, so the limit counts every
    // byte of the line.
    if (line.size() > kMaxPlanLine) {
      error = {lineno, "line longer than " + std::to_string(kMaxPlanLine) + " bytes"};
      return false;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;
    if (line.find('\0') != std::string_view::npos) {
      error = {lineno, "a NUL byte in the line"};
      return false;
    }
    Job job;
    job.line = lineno;
    std::string message;
    bool ok;
    // A CSV line whose first field begins with '[' or '{' is read as JSON instead.
    if (line[first] == '[' || line[first] == '{') {
      ok = parse_json_line(line.substr(first), job, message);
    } else {
      ok = parse_csv_line(line, job.argv, message);
      // Blanks around CSV fields are part of nothing: trim them (a program name with a
      // leading blank is never meant).
      for (std::string& f : job.argv) {
        const auto b = f.find_first_not_of(" \t");
        const auto e = f.find_last_not_of(" \t");
        // Trimming also applies to quoted fields: " x " quoted becomes "x", and a field of blanks
        // alone becomes empty.
        f = b == std::string::npos ? std::string() : f.substr(b, e - b + 1);
      }
    }
    if (!ok) {
      error = {lineno, message};
      return false;
    }
    if (job.argv.empty() || job.argv[0].empty()) {
      error = {lineno, "no program named"};
      return false;
    }
    if (jobs.size() >= kMaxJobs) {
      error = {lineno, "more than " + std::to_string(kMaxJobs) + " jobs"};
      return false;
    }
    job.number = jobs.size() + 1;
    if (job.id.empty()) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "job-%06zu", job.number);
      job.id = buf;
    } else if (reserved_name(job.id)) {
      error = {lineno, "job id \"" + job.id + "\" is the name of one of the run's own files (" +
                           reserved_list() + "); choose another"};
      return false;
    } else if (!valid_id(job.id)) {
      error = {lineno, "job id \"" + job.id +
                           "\" is not a folder name (letters, digits, '.', '_', '-'; at most 100)"};
      return false;
    }
    // Generated ids take part too: an explicit "job-000002" on an early line clashes with the
    // second job's generated id, and the error names the later line.
    if (const auto [it, fresh] = line_of_id.emplace(job.id, lineno); !fresh) {
      error = {lineno, "job id \"" + job.id + "\" is used by line " + std::to_string(it->second)};
      return false;
    }
    // The digest covers the arguments as the plan gives them after trimming, not the command
    // command_of runs, which may add -json for specfit.
    job.digest = digest_of(job.argv);
    jobs.push_back(std::move(job));
  }
  return true;
}

}  // namespace specbatch
