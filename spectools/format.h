// The field formatter: every line the analysis programs write goes through here.
//
// Three writes:
//  - fmtout: a layout such as "('Limits = ',I6,' and ',I6)" plus items -> one line;
//  - lstout: items without a layout, in the fixed free form -> one or more lines;
//  - fmttxt: a layout plus items -> a fixed-length text field in memory.
//
// Destinations are channel numbers: 0 standard error, 6 standard output (5 is standard
// input and is never written), any other number 1..99 a report channel bound on first
// use to the file "fort.N" in the working directory, or to a file named with chopen().
// Every channel file that was written is cut at the end of the run after the last line
// written (fmtfinish, run automatically at exit).
//
// Failures (a layout that cannot be parsed, a channel number outside 0..99, a file that
// cannot be created or written) end the run with a diagnostic on standard error and a
// nonzero exit status.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace spectools {

inline constexpr int kStdErr = 0;
inline constexpr int kStdIn = 5;
inline constexpr int kStdOut = 6;

// One item of a write. Text items are fixed-length fields: trailing blanks count.
struct Item {
  enum class Kind { Integer, Single, Double, Text };
  Kind kind;
  int32_t i = 0;
  float f = 0.0f;
  double d = 0.0;
  std::string_view t;

  Item(int32_t v) : kind(Kind::Integer), i(v) {}
  Item(float v) : kind(Kind::Single), f(v) {}
  Item(double v) : kind(Kind::Double), d(v) {}
  Item(std::string_view v) : kind(Kind::Text), t(v) {}
  Item(const char* v) : kind(Kind::Text), t(v) {}
};

using Items = std::span<const Item>;

void fmtout(int dest, std::string_view layout, Items items);
inline void fmtout(int dest, std::string_view layout, std::initializer_list<Item> items = {}) {
  fmtout(dest, layout, Items(items.begin(), items.size()));
}

void lstout(int dest, Items items);
inline void lstout(int dest, std::initializer_list<Item> items) {
  lstout(dest, Items(items.begin(), items.size()));
}

// Replaces the whole field: characters past its end are dropped, the rest is blanked.
void fmttxt(std::span<char> field, std::string_view layout, Items items);
inline void fmttxt(std::span<char> field, std::string_view layout,
                   std::initializer_list<Item> items) {
  fmttxt(field, layout, Items(items.begin(), items.size()));
}

// Binds channel n (1..99, not 5 or 6) to the named file for writing from its start,
// creating it when absent; the file is cut after the last line at the end of the run.
// A file that cannot be opened ends the run as a failed write does.
void chopen(int channel, std::string_view path);

// Cuts every written channel file after its last line and flushes the standard streams.
// Registered with atexit on the first line written anywhere; safe to call more than once
// (files stay bound, and later lines go on after the cut).
void fmtfinish();

// Pure renderers of single fields, shared by the walker and by callers that need one
// field without a layout. Each returns exactly w characters.
std::string render_i(int32_t v, int w);
std::string render_f(double v, int w, int d);  // exact value of a float widens losslessly
// The text of one real item of a list write (blank, sign or blank, 9 significant digits).
std::string list_real(double v);

// Exit status of a run that the formatter ends (bad layout, bad channel, failed file or
// standard output, a full disk, the file size limit), unless the program sets its own
// failure status with fmtfailstatus. Such a run also leaves completion code 2.
inline constexpr int kFormatFailureStatus = 1;
void fmtfailstatus(int status);

// The lower layer shared by the walker, the list write and the channel table; callers
// outside the formatter should not need it.
//
// Hands one finished line (without its newline) to a destination. op names the write
// ("fmtout", "lstout") for diagnostics.
void fmtdeliver(int dest, std::string_view line, std::string_view op);
// The renderers above, appending their characters to a line instead of returning them.
void append_i(std::string& out, int32_t v, int w);
void append_f(std::string& out, double v, int w, int d);
void append_list_real(std::string& out, double v);
// Ends the run: "op: what" on standard error, after every line already written has been
// delivered, then exit status kFormatFailureStatus.
[[noreturn]] void fmtfatal(std::string_view op, std::string_view what);

}  // namespace spectools
