// The store client operations (client.h) over the engine of backend.h.
//
// The client checks arguments, converts the programs' fixed-length text fields and keeps
// the text of the latest failure together with the operation that failed. The connection
// is process-wide: sexpt opens it, sweep and the end of the program close it.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "store/backend.h"
#include "store/ccfile.h"
#include "store/engines.h"
#include "store/errout.h"
#include "store/sqlite_store.h"  // kMaxCounts

namespace store {

namespace {

// Longest title the store keeps (bytes); the programs' title fields are at most 132.
constexpr size_t kMaxTitle = 1024;
// Length of the header text (srlab).
constexpr size_t kLabelLength = 80;
// Element size of sread and swrite: 32-bit counts only.
constexpr int32_t kElementSize = 4;

// The single process-wide state behind every operation; state() creates it on first use.
struct ClientState {
  std::unique_ptr<Backend> engine;
  bool connected = false;
  bool exit_hook = false;
  // Set by begin (or by sexpt directly); fail copies it into last_op, so a failure text names the
  // operation that was running.
  const char* op = "";      // operation in progress
  int32_t last_code = kOk;  // latest failure
  std::string last_op;
  std::string last_text = "no failure";
  // Only leave_cc changes it; getcc returns -1 until sexpt, setcc or exstop has run.
  int32_t cc = -1;              // completion code set by this run, -1 none yet
  bool code_file_kept = false;  // keep_completion_code: the code file is another run's
};

ClientState& state() {
  static ClientState s;
  return s;
}

// Registered with atexit by the first successful sexpt, and also called by sweep; the engine is
// kept, so a later sexpt reconnects the same engine.
void close_at_exit() {
  ClientState& s = state();
  if (s.engine) s.engine->disconnect();
  s.connected = false;
}

// Sets the run's completion code: kept for getcc and left in the code file (unless the
// program leaves the file to another run).
void leave_cc(int32_t code) {
  // Kept even when the file is left alone, so getcc still reports this run's code.
  state().cc = code;
  if (!state().code_file_kept) write_ccfile(code);
}

// Copies text into the field and pads it with blanks; text longer than the field is cut at the
// field's end.
void fill(std::span<char> field, std::string_view text) {
  for (size_t i = 0; i < field.size(); ++i) field[i] = i < text.size() ? text[i] : ' ';
}

std::string_view trim_blanks(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return s.substr(0, n);
}

// Starts an operation: remembers its name and checks the connection.
bool begin(const char* op, int32_t& status) {
  // op is recorded before the connection check, so a kNotConnected failure still names the
  // operation that was attempted.
  ClientState& s = state();
  s.op = op;
  if (!s.connected) {
    status = fail(kNotConnected, "not connected to a store (no sexpt)");
    return false;
  }
  return true;
}

// The first len bytes of text as a name; fails on a bad length or a name above kMaxName.
bool take_name(std::string_view text, int32_t len, std::string_view& name, int32_t& status) {
  // Checked in this order: length against the field, then against kMaxName, then for zero. Unlike
  // take_text, trailing blanks stay part of the name.
  if (len < 0 || static_cast<size_t>(len) > text.size()) {
    status = fail(kBadArgument, "name length " + std::to_string(len) + " outside the name field");
    return false;
  }
  if (len > kMaxName) {
    status = fail(kBadArgument, "name longer than " + std::to_string(kMaxName) + " bytes (" +
                                    std::to_string(len) + ")");
    return false;
  }
  if (len == 0) {
    status = fail(kBadArgument, "empty name");
    return false;
  }
  name = text.substr(0, static_cast<size_t>(len));
  return true;
}

bool take_text(std::string_view text, int32_t len, size_t limit, std::string_view& out,
               int32_t& status) {
  if (len < 0 || static_cast<size_t>(len) > text.size()) {
    status = fail(kBadArgument, "length " + std::to_string(len) + " outside the text field");
    return false;
  }
  // Blanks are trimmed before the limit is checked: a 2000-byte title field holding 40 characters
  // and then blanks passes the 1024-byte limit.
  out = trim_blanks(text.substr(0, static_cast<size_t>(len)));
  if (out.size() > limit) {
    status = fail(kBadArgument, "text longer than " + std::to_string(limit) + " bytes");
    return false;
  }
  return true;
}

int32_t transfer_check(const Ident& id, int32_t first, int32_t count, int32_t first2,
                       int32_t count2, int32_t elsize) {
  if (elsize != kElementSize)
    return fail(kBadArgument, "element size " + std::to_string(elsize) + ", only 4 is supported");
  // The range is checked against the stored extent before any transfer, so the backend never
  // receives a range outside the spectrum.
  Extent e;
  const int32_t s = backend().extent(id, e);
  if (s != kOk) return s;
  return check_range(e, first, count, first2, count2);
}

}  // namespace

// The text of a failure is one line wherever it is shown (exstop, serror, specstore): a
// control character, such as a newline inside a spectrum name, becomes '?'.
static std::string one_line(std::string_view text) {
  // Bytes below 0x20 and 0x7f become '?'; bytes from 0x80 upward pass unchanged.
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

// Returns the code it is given, so a caller can write status = fail(...) or return fail(...).
int32_t fail(int32_t code, std::string text) {
  ClientState& s = state();
  s.last_code = code;
  s.last_op = s.op;
  s.last_text = one_line(text);
  return code;
}

const std::string& last_error() { return state().last_text; }

// Returns kNotConnected, with the failure recorded, when there is no connection; otherwise kOk.
int32_t start_operation(const char* op) {
  int32_t status = kOk;
  begin(op, status);
  return status;
}

void note_failure(std::string_view operation, int32_t status, std::string_view text) {
  ClientState& s = state();
  s.last_code = status;
  s.last_op = one_line(operation);
  s.last_text = one_line(text);
}

// Created lazily from store_path and engine_for, so a use_backend call before the first operation
// decides the engine.
Backend& backend() {
  ClientState& s = state();
  if (!s.engine) {
    const std::string where = store_path();
    s.engine = engine_for(where).client(where);
  }
  return *s.engine;
}

// Disconnects the engine being replaced and clears connected, so the next operation needs a new
// sexpt.
void use_backend(std::unique_ptr<Backend> engine) {
  ClientState& s = state();
  if (s.engine) s.engine->disconnect();
  s.engine = std::move(engine);
  s.connected = false;
}

int32_t check_range(const Extent& e, int32_t first, int32_t count, int32_t first2, int32_t count2) {
  // Bounds are computed in 64 bits so that first + count cannot overflow. With extent first 1,
  // count 4096, a request for first 4000, count 200 gives x1 4200 > 4097 and fails as channels
  // 4000 to 4199 asked, the spectrum has channels 1 to 4096.
  const int64_t x0 = first, x1 = static_cast<int64_t>(first) + count;
  bool ok =
      count >= 0 && count2 >= 0 && x0 >= e.first && x1 <= static_cast<int64_t>(e.first) + e.count;
  // The second dimension is checked only when rows are asked for; count2 of 0 reads a
  // one-dimensional range.
  if (ok && count2 > 0) {
    ok = e.count2 > 0 && first2 >= e.first2 &&
         static_cast<int64_t>(first2) + count2 <= static_cast<int64_t>(e.first2) + e.count2;
  }
  if (ok) return kOk;
  std::string what = "channels " + std::to_string(x0) + " to " + std::to_string(x1 - 1);
  if (count2 > 0)
    what += ", rows " + std::to_string(first2) + " to " +
            std::to_string(static_cast<int64_t>(first2) + count2 - 1);
  std::string has = "channels " + std::to_string(e.first) + " to " +
                    std::to_string(static_cast<int64_t>(e.first) + e.count - 1);
  if (e.count2 > 0)
    has += ", rows " + std::to_string(e.first2) + " to " +
           std::to_string(static_cast<int64_t>(e.first2) + e.count2 - 1);
  return fail(kOutOfRange,
              "range outside the spectrum: " + what + " asked, the spectrum has " + has);
}

void sexpt(int32_t& status) {
  ClientState& s = state();
  s.op = "sexpt";
  // No earlier run's code stays behind this one's; a failed connection leaves 2.
  if (!s.code_file_kept) clear_ccfile();
  status = backend().connect();
  if (status != kOk) {
    leave_cc(kFailedRunCode);
    return;
  }
  s.connected = true;
  // exit_hook keeps repeated sexpt calls from registering close_at_exit more than once.
  if (!s.exit_hook) {
    std::atexit(close_at_exit);
    s.exit_hook = true;
  }
  leave_cc(0);
}

void exstop(int32_t status) {
  ClientState& s = state();
  std::string line;
  // The recorded text is used only when status matches the last recorded failure; a status from
  // elsewhere gets the generic line.
  if (status == s.last_code && status != kOk) {
    line = s.last_op.empty() ? s.last_text : s.last_op + ": " + s.last_text;
  } else {
    line = "store operation failed with status " + std::to_string(status);
  }
  leave_cc(kFailedRunCode);
  // Standard output is flushed first so the program's own output appears before the error line;
  // exit then runs close_at_exit.
  std::fflush(stdout);
  error_line(line);
  std::exit(1);
}

void setcc(int32_t code) { leave_cc(code); }

int32_t getcc() { return state().cc; }

void keep_completion_code() { state().code_file_kept = true; }

void sweep() { close_at_exit(); }

void sname(Ident& id, std::string_view name, int32_t len, int32_t& status) {
  if (!begin("sname", status)) return;
  if (len == 0) {
    // Done with the spectrum: its read snapshot ends here.
    backend().release();
    status = kOk;
    return;
  }
  std::string_view n;
  if (!take_name(name, len, n, status)) return;
  Ident found;
  status = backend().find(n, found);
  // id is left unchanged when the lookup fails.
  if (status == kOk) id = found;
}

void siden(const Ident& id, std::string_view name, int32_t len, int32_t& status) {
  if (!begin("siden", status)) return;
  std::string_view n;
  if (!take_name(name, len, n, status)) return;
  status = backend().rename(id, n);
}

void srtit(const Ident& id, std::span<char> title, int32_t& len, int32_t& status) {
  if (!begin("srtit", status)) return;
  if (len < 0) {
    status = fail(kBadArgument, "title length " + std::to_string(len));
    return;
  }
  std::string t;
  status = backend().get_text(id, TextField::Title, 0, t);
  if (status != kOk) return;
  // The field used is the shorter of the span and len. On return len is the title's length without
  // trailing blanks, capped at that field: a 132-byte field with the title "Ge 1 singles" gives
  // 12.
  const size_t use = std::min(title.size(), static_cast<size_t>(len));
  fill(title.subspan(0, use), t);
  len = static_cast<int32_t>(std::min(use, trim_blanks(t).size()));
}

void swtit(const Ident& id, std::string_view title, int32_t len, int32_t& status) {
  if (!begin("swtit", status)) return;
  std::string_view t;
  if (!take_text(title, len, kMaxTitle, t, status)) return;
  status = backend().set_text(id, TextField::Title, 0, t);
}

void srlab(const Ident& id, std::span<char> text, int32_t len, int32_t& status) {
  if (!begin("srlab", status)) return;
  if (len < 0) {
    status = fail(kBadArgument, "header text length " + std::to_string(len));
    return;
  }
  std::string t;
  status = backend().get_text(id, TextField::Label, 0, t);
  if (status != kOk) return;
  // Unlike srtit, len is not updated; the field is simply filled and blank-padded.
  fill(text.subspan(0, std::min(text.size(), static_cast<size_t>(len))), t);
}

void sinq(const Ident& id, int32_t& first, int32_t& count, int32_t& first2, int32_t& count2,
          int32_t& extra, int32_t& status) {
  if (!begin("sinq", status)) return;
  Extent e;
  status = backend().extent(id, e);
  if (status != kOk) return;
  first = e.first;
  count = e.count;
  first2 = e.first2;
  count2 = e.count2;
  extra = e.extra;
}

void srmax(const Ident& id, int32_t& min, int32_t& max, int32_t& status) {
  if (!begin("srmax", status)) return;
  status = backend().extremes(id, min, max);
}

void swmax(const Ident& id, int32_t min, int32_t max, int32_t& status) {
  if (!begin("swmax", status)) return;
  status = backend().set_extremes(id, min, max);
}

void sread(const Ident& id, int32_t first, int32_t count, int32_t first2, int32_t count2,
           int32_t* buffer, int32_t elsize, int32_t& status) {
  if (!begin("sread", status)) return;
  status = transfer_check(id, first, count, first2, count2, elsize);
  if (status == kOk) status = backend().read(id, first, count, first2, count2, buffer);
}

void swrite(const Ident& id, int32_t first, int32_t count, int32_t first2, int32_t count2,
            const int32_t* buffer, int32_t elsize, int32_t& status) {
  if (!begin("swrite", status)) return;
  status = transfer_check(id, first, count, first2, count2, elsize);
  if (status == kOk) status = backend().write(id, first, count, first2, count2, buffer);
}

void sdef(Ident& id, int32_t first, int32_t count, int32_t first2, int32_t count2, int32_t value,
          std::string_view name, int32_t namelen, int32_t& status) {
  if (!begin("sdef", status)) return;
  std::string_view n;
  if (!take_name(name, namelen, n, status)) return;
  // A one-dimensional spectrum (count2 0) counts as one row. The product is taken in 64 bits, so
  // 65536 x 65536 is compared with kMaxCounts without wrapping.
  const int64_t cells = static_cast<int64_t>(count) * (count2 > 0 ? count2 : 1);
  if (count < 0 || count2 < 0 || cells > kMaxCounts) {
    status = fail(kBadArgument, "spectrum extent " + std::to_string(count) + " x " +
                                    std::to_string(count2) + " outside 0 to " +
                                    std::to_string(kMaxCounts) + " channels");
    return;
  }
  Ident made;
  // Every count starts at value; id changes only when the definition succeeds.
  status = backend().define(Extent{first, count, first2, count2, value}, n, made);
  if (status == kOk) id = made;
}

void srcal(const Ident& id, std::span<char> text, int32_t len, int32_t& status) {
  if (!begin("srcal", status)) return;
  std::string t;
  status = backend().get_text(id, TextField::Calibration, 0, t);
  // A negative len fills no characters instead of failing.
  if (status == kOk)
    fill(text.subspan(0, std::min(text.size(), static_cast<size_t>(std::max(len, 0)))), t);
}

void srcaln(const Ident& id, int32_t number, std::span<char> text, int32_t len, int32_t& status) {
  if (!begin("srcaln", status)) return;
  if (number < 1) {
    status = fail(kBadArgument, "calibration number " + std::to_string(number) + " below 1");
    return;
  }
  std::string t;
  status = backend().get_text(id, TextField::NumberedCalibration, number, t);
  if (status == kOk)
    fill(text.subspan(0, std::min(text.size(), static_cast<size_t>(std::max(len, 0)))), t);
}

namespace {
// A calibration text is stored only when it decodes (or is blank: uncalibrated).
bool valid_calibration(std::string_view text, int32_t len, std::string_view& out, int32_t& status) {
  // The trimmed text must pass sdcal before it is stored; sdcal's status, which may be
  // kBadCalibration, becomes the caller's status.
  if (!take_text(text, len, kCalTextLength, out, status)) return false;
  char t[kCalTextLength], u[kCalTextLength];
  float cal[14];
  int32_t ncal = 0;
  sdcal(out, static_cast<int32_t>(out.size()), t, u, ncal, cal, status);
  return status == kOk;
}
}  // namespace

void swcal(const Ident& id, std::string_view text, int32_t len, int32_t& status) {
  if (!begin("swcal", status)) return;
  std::string_view t;
  if (!valid_calibration(text, len, t, status)) return;
  status = backend().set_text(id, TextField::Calibration, 0, t);
}

void swcaln(const Ident& id, int32_t number, std::string_view text, int32_t len, int32_t& status) {
  if (!begin("swcaln", status)) return;
  if (number < 1) {
    status = fail(kBadArgument, "calibration number " + std::to_string(number) + " below 1");
    return;
  }
  std::string_view t;
  if (!valid_calibration(text, len, t, status)) return;
  status = backend().set_text(id, TextField::NumberedCalibration, number, t);
}

// Works without a connection. len is the recorded text's length capped at the field size; trailing
// blanks are not removed.
void serror(std::span<char> text, int32_t& len) {
  const std::string& t = state().last_text;
  fill(text, t);
  len = static_cast<int32_t>(std::min(text.size(), t.size()));
}

}  // namespace store
