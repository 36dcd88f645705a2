// What the specstore commands share: names, the store calibration text, output.
#include "specstore/command.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace specstore {

// Number of reals of a calibration: c0..c3, s0..s3, r01 r02 r03 r12 r13 r23.
constexpr int kCalReals = 14;

bool is_help(const std::string& s) { return s == "--help" || s == "-h"; }

// Rejects an empty name and any name longer than store::kMaxName, throwing Usage. The limit counts
// bytes, not characters, so a UTF-8 name reaches it sooner than its visible length suggests.
void check_name(std::string_view name) {
  if (name.empty()) throw Usage("empty spectrum name");
  if (name.size() > static_cast<size_t>(store::kMaxName))
    throw Usage("spectrum name longer than " + std::to_string(store::kMaxName) + " bytes (" +
                std::to_string(name.size()) + "): " + squote(name));
}

void check_new_name(std::string_view name) {
  // Runs first so the name is known to be non-empty, which makes the back() and front() calls
  // below defined.
  check_name(name);
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f)
      throw Usage("spectrum name " + squote(name) + " holds a control character");
  if (name.back() == ' ') throw Usage("spectrum name " + squote(name) + " ends in a blank");
  // A leading '-' would make the name read as an option to is_option.
  if (name.front() == '-') throw Usage("spectrum name " + squote(name) + " begins with '-'");
}

// A lone "-" is not an option, since it needs at least one character after the dash.
bool is_option(const std::string& s) { return s.size() > 1 && s[0] == '-'; }

bool wants_help(const std::vector<std::string>& a) { return !a.empty() && is_help(a[0]); }

std::string one_line(std::string_view s) {
  std::string out;
  // Each control byte becomes one '?', so the length is kept: "a\nb" gives "a?b".
  for (char c : s) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  return out;
}

// A final newline adds no empty last line, and an empty string gives no lines. For example,
// "a\n\nb\n" gives {"a", "", "b"}. A '\r' before each '\n' stays in the line.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  size_t p = 0;
  while (p < s.size()) {
    size_t e = s.find('\n', p);
    if (e == std::string::npos) e = s.size();
    out.push_back(s.substr(p, e - p));
    p = e + 1;
  }
  return out;
}

void open_store(store::AdminStore& db) {
  if (db.connect() != store::kOk) throw Failure(store::last_error());
}

store::Ident lookup(store::AdminStore& db, std::string_view name) {
  // Checked before the query, so an empty or over-long name fails as Usage, not as a store
  // Failure.
  check_name(name);
  store::Ident id;
  if (db.find(name, id) != store::kOk) throw Failure(store::last_error());
  return id;
}

void check(int32_t status) {
  if (status != store::kOk) throw Failure(store::last_error());
}

std::string encode(const Calibration& c, const std::string& where) {
  float v[kCalReals];
  // Packs the 14 reals in the order c, s, r, the same order that decode unpacks them.
  for (int i = 0; i < 4; ++i) v[i] = c.c[i];
  for (int i = 0; i < 4; ++i) v[4 + i] = c.s[i];
  for (int i = 0; i < 6; ++i) v[8 + i] = c.r[i];
  char text[store::kCalTextLength];
  int32_t status = 0;
  store::secal(text, store::kCalTextLength, "", c.units, c.ncoef, v, status);
  if (status != store::kOk)
    throw Failure(where + ": calibration cannot be stored: " + store::last_error());
  // secal fills the whole kCalTextLength buffer, and the blank padding is cut off the end.
  std::string_view t(text, sizeof text);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  return std::string(t);
}

std::optional<Calibration> decode(const std::string& text, const std::string& where) {
  char comment[store::kCalTextLength], units[store::kCalTextLength];
  float v[kCalReals];
  int32_t ncal = 0, status = 0;
  store::sdcal(text, static_cast<int32_t>(text.size()), comment, units, ncal, v, status);
  if (status != store::kOk) throw Failure(where + ": " + store::last_error());
  // ncal 0 means the text holds no calibration, which is not an error.
  if (ncal == 0) return std::nullopt;
  Calibration c;
  std::string_view u(units, sizeof units);
  while (!u.empty() && u.back() == ' ') u.remove_suffix(1);
  c.units = u;
  c.ncoef = ncal;
  for (int i = 0; i < 4; ++i) c.c[i] = v[i];
  for (int i = 0; i < 4; ++i) c.s[i] = v[4 + i];
  for (int i = 0; i < 6; ++i) c.r[i] = v[8 + i];
  return c;
}

void set_extremes(store::Record& r) {
  r.min = r.max = 0;
  // An empty spectrum is left with min = max = 0.
  if (r.counts.empty()) return;
  auto [lo, hi] = std::minmax_element(r.counts.begin(), r.counts.end());
  r.min = *lo;
  r.max = *hi;
}

std::string extent_text(const store::Extent& e) {
  std::string s =
      std::to_string(e.first) + ".." + std::to_string(static_cast<int64_t>(e.first) + e.count - 1);
  if (e.count2 > 0)
    s += " x " + std::to_string(e.first2) + ".." +
         std::to_string(static_cast<int64_t>(e.first2) + e.count2 - 1);
  return s;
}

void out(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

std::string write_error(int err) {
  std::string t = std::strerror(err);
  if (err == ENOSPC) t += " (disk full)";
  if (err == EFBIG) t += " (file size limit)";
  return t;
}

// Each value is written by to_chars in its shortest round-trip form, one blank apart: {1.5f,
// 0.25f} gives "1.5 0.25".
std::string reals(const float* v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v[i]);
    s += (i ? " " : "") + std::string(buf, r.ptr);
  }
  return s;
}

std::string seconds(double v) {
  // A NaN time means the time is unknown. Otherwise 841.42 gives "841.42 s".
  if (std::isnan(v)) return "unknown";
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr) + " s";
}

}  // namespace specstore
