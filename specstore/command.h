// What the specstore commands share: their errors, the walk over their arguments, the
// checks of spectrum names, the store calibration text and output. One command lives in
// one file (cmd_NAME.cpp) with its help text; cli.cpp holds the table that dispatches them.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "specstore/cli.h"
#include "specstore/formats/importer.h"
#include "store/admin.h"
#include "store/engines.h"  // store_path
#include "store/sqlite_store.h"  // kMaxCounts

namespace specstore {

// ---- the commands: each takes its arguments (without the command name) and returns the
// exit status; each one's help text is printed by --help ---------------------------------

int cmd_create(const std::vector<std::string>& a);
int cmd_import(const std::vector<std::string>& a);
int cmd_export(const std::vector<std::string>& a);
int cmd_list(const std::vector<std::string>& a);
int cmd_show(const std::vector<std::string>& a);
int cmd_acquisition(const std::vector<std::string>& a);
int cmd_calibrate(const std::vector<std::string>& a);
int cmd_title(const std::vector<std::string>& a);
int cmd_remove(const std::vector<std::string>& a);
int cmd_synth(const std::vector<std::string>& a);
int cmd_check(const std::vector<std::string>& a);
int cmd_archive(const std::vector<std::string>& a);
int cmd_upgrade(const std::vector<std::string>& a);

extern const char* const kCreateHelp;
extern const char* const kImportHelp;
extern const char* const kExportHelp;
extern const char* const kListHelp;
extern const char* const kShowHelp;
extern const char* const kAcquisitionHelp;
extern const char* const kCalibrateHelp;
extern const char* const kTitleHelp;
extern const char* const kRemoveHelp;
extern const char* const kSynthHelp;
extern const char* const kCheckHelp;
extern const char* const kArchiveHelp;
extern const char* const kUpgradeHelp;

// ---- errors -------------------------------------------------------------------------------

// A failure of the command: one line on stderr, exit status 1.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A wrong command line: one line on stderr, exit status 2.
struct Usage : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// --help (or -h) where a command expects an option: the command's help, exit status 0.
struct HelpWanted {};

// ---- the command line ---------------------------------------------------------------------

bool is_help(const std::string& s);
bool is_option(const std::string& s);
// Help is asked for by --help or -h as the first argument of a command; further on, only
// where the command expects an option (ArgWalk::unknown), never as the value of an option
// or as a text such as a title, which may be any word.
bool wants_help(const std::vector<std::string>& a);

inline std::string squote(std::string_view s) { return "'" + std::string(s) + "'"; }

template <class T>
T number(std::string_view what, std::string_view text) {
  T v{};
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size())
    throw Usage(std::string(what) + ": " + squote(text) + " is not a valid number");
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(v)) throw Usage(std::string(what) + ": " + squote(text) + " is not finite");
  }
  return v;
}

// Walks the arguments of a command: positionals and options with their values.
class ArgWalk {
 public:
  ArgWalk(const std::vector<std::string>& a, const char* command) : a_(a), cmd_(command) {}
  bool done() const { return i_ >= a_.size(); }
  const std::string& peek() const { return a_[i_]; }
  const std::string& take() { return a_[i_++]; }
  const std::string& value(const std::string& option) {
    if (done()) throw Usage(std::string(cmd_) + ": " + option + " needs a value");
    return take();
  }
  [[noreturn]] void unknown(const std::string& arg) {
    if (is_help(arg)) throw HelpWanted{};
    throw Usage(std::string(cmd_) + ": unknown option " + squote(arg));
  }

 private:
  const std::vector<std::string>& a_;
  const char* cmd_;
  size_t i_ = 0;
};

// ---- spectrum names -----------------------------------------------------------------------

void check_name(std::string_view name);
// A name for a new spectrum: besides its length, no control character (it would split a
// line of list), no trailing blank (invisible, and lost by every fixed-length name field
// of the programs) and no leading '-' (it would read as an option).
void check_new_name(std::string_view name);

// ---- the store ----------------------------------------------------------------------------

void open_store(store::AdminStore& db);
store::Ident lookup(store::AdminStore& db, std::string_view name);
// Throws the store's last error as a Failure unless status is kOk.
void check(int32_t status);

// Calibration <-> the store's calibration text; where names it in an error.
std::string encode(const Calibration& c, const std::string& where);
std::optional<Calibration> decode(const std::string& text, const std::string& where);

// Sets the record's minimum and maximum from its counts.
void set_extremes(store::Record& r);

// ---- output -------------------------------------------------------------------------------

// An error line, or a text field of list and show, as printed: control characters (a
// newline in a name, a tab in a title) become '?', so that every error stays one line and
// every spectrum one line of tab-separated fields.
std::string one_line(std::string_view s);
// The lines of a text that ends each line with a newline.
std::vector<std::string> split_lines(const std::string& s);
// first..last channel (and x first..last row of a two-dimensional spectrum).
std::string extent_text(const store::Extent& e);
// Writes to standard output (run() checks that it all went out).
void out(const std::string& s);
// The cause of a failed write in words: a full disk and the file size limit are named.
std::string write_error(int err);
// Reals in their shortest round-trip text, separated by blanks.
std::string reals(const float* v, int n);
// A time in seconds ("12.5 s"), or "unknown" when not known.
std::string seconds(double v);

}  // namespace specstore
