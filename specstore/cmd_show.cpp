// specstore show: everything the store holds about one spectrum, as text or JSON.
#include "specstore/command.h"

#include <charconv>
#include <cmath>
#include <utility>

#include "specstore/open.h"

namespace specstore {

namespace {

// The counts of printed values are fixed: 4 coefficients, 4 errors and 6 correlations, whatever
// ncoef is. For example, "calibration: 2 coefficients, units 'keV'" is followed by three indented
// lines.
std::string calibration_lines(const std::string& label, const std::optional<Calibration>& c) {
  if (!c) return label + ": none\n";
  return label + ": " + std::to_string(c->ncoef) + " coefficients, units " + squote(c->units) +
         "\n" + "  coefficients: " + reals(c->c, 4) + "\n" + "  errors: " + reals(c->s, 4) + "\n" +
         "  correlations: " + reals(c->r, 6) + "\n";
}

// to_chars without a format gives the shortest text that reads back as the same double, such as
// "0.1" for 0.1. 32 bytes hold the longest such text.
std::string real_text(double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string acquisition_lines(const store::Acquisition& a) {
  // An acquisition that known() rejects prints a single "none" line instead of its fields.
  if (!store::known(a)) return "acquisition: none\n";
  std::string s = "acquisition:\n";
  s += "  live time: " + seconds(a.live_time) + "\n";
  s += "  real time: " + seconds(a.real_time) + "\n";
  // An empty start prints "unknown". A start marked local gets " (local time)" after it.
  s += "  start: " +
       (a.start.empty() ? std::string("unknown")
                        : a.start + (a.start_is_local ? " (local time)" : "")) +
       "\n";
  s += "  detector: " + one_line(a.detector) + "\n";
  s += "  geometry: " + one_line(a.geometry) + "\n";
  if (!a.detector_kind.empty()) s += "  detector kind: " + a.detector_kind + "\n";
  return s;
}

std::string width_lines(const store::WidthCalibration& w) {
  // With no width calibration the text output gets no section at all, while the JSON output writes
  // null.
  if (!w.present) return "";
  std::string s = "width calibration: FWHM^2 = a + b E + c E^2 (keV)\n";
  s += "  coefficients: " + real_text(w.a) + " " + real_text(w.b) + " " + real_text(w.c) + "\n";
  s += "  covariance:";
  // The 9 covariance values are printed flat here. The JSON output writes the same values as three
  // rows of three, reading index 3*i+j.
  for (size_t i = 0; i < 9; ++i) s += " " + real_text(w.covariance[i]);
  s += "\n";
  if (!w.note.empty()) s += "  note: " + one_line(w.note) + "\n";
  return s;
}

// ---- JSON of show --json -------------------------------------------------------------------

// A JSON string: quotes, backslashes and control characters escaped; a byte that is not
// part of valid UTF-8 becomes U+FFFD, so that the output is always valid JSON.
std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      // Length of a well-formed UTF-8 sequence starting here, 0 if none.
      size_t n = c >= 0xC2 && c <= 0xDF   ? 2
                 : c >= 0xE0 && c <= 0xEF ? 3
                 : c >= 0xF0 && c <= 0xF4 ? 4
                                          : 0;
      // The sequence must fit inside the string, and every byte after the lead must have the form
      // 10xxxxxx. For example, C3 A9 passes with n=2 and is copied as it is.
      if (n && i + n <= s.size()) {
        for (size_t k = 1; k < n; ++k)
          if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) n = 0;
        // The limits on the second byte reject overlong forms (E0 80..9F, F0 80..8F), surrogates
        // (ED A0..BF) and code points above U+10FFFF (F4 90..).
        if (n == 3) {
          const unsigned char d = static_cast<unsigned char>(s[i + 1]);
          if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0)) n = 0;  // overlong, surrogate
        } else if (n == 4) {
          const unsigned char d = static_cast<unsigned char>(s[i + 1]);
          if ((c == 0xF0 && d < 0x90) || (c == 0xF4 && d >= 0x90))
            n = 0;  // overlong, above U+10FFFF
        }
      } else {
        n = 0;
      }
      if (n) {
        out.append(s.substr(i, n));
        i += n;
      } else {
        out += "\\ufffd";
        ++i;
      }
    }
  }
  return out + "\"";
}

// A real as JSON: shortest round-trip text, null when not a number (JSON has no NaN).
std::string json_real(double v) { return std::isfinite(v) ? real_text(v) : std::string("null"); }
// The float overload of to_chars gives the shortest text that reads back as the same float, so
// 0.1f prints as "0.1" and not with the digits of its double value.
std::string json_float(float v) {
  if (!std::isfinite(v)) return "null";
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// A calibration: units, coefficients c0.. (as many as it has), their standard errors and
// the correlation matrix of the coefficients (1 on the diagonal).
std::string json_calibration(const std::optional<Calibration>& c) {
  if (!c) return "null";
  // The correlation lookup covers coefficient indices 0 to 3 only, because kIndex is 4 by 4.
  const int n = c->ncoef;
  std::string s = "{\"units\":" + json_string(c->units) + ",\"coefficients\":[";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + json_float(c->c[i]);
  s += "],\"errors\":[";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + json_float(c->s[i]);
  s += "],\"correlations\":[";
  // r01 r02 r03 r12 r13 r23
  const auto r = [&](int i, int j) -> float {
    if (i == j) return 1.0f;
    if (i > j) std::swap(i, j);
    static const int kIndex[4][4] = {{-1, 0, 1, 2}, {0, -1, 3, 4}, {1, 3, -1, 5}, {2, 4, 5, -1}};
    return c->r[kIndex[i][j]];
  };
  // An n by n matrix is written as n arrays of n reals.
  for (int i = 0; i < n; ++i) {
    s += i ? ",[" : "[";
    for (int j = 0; j < n; ++j) s += (j ? "," : "") + json_float(r(i, j));
    s += "]";
  }
  return s + "]}";
}

std::string show_json(const store::Ident& id, const store::Record& r, int64_t total) {
  const store::Acquisition& a = r.acquisition;
  std::string s = "{\"name\":" + json_string(r.name);
  // The identifier is written as a two-number array [n1,n2].
  s += ",\"identifier\":[" + std::to_string(id.n1) + "," + std::to_string(id.n2) + "]";
  s += ",\"title\":" + json_string(r.title) + ",\"header\":" + json_string(r.label);
  s += ",\"channels\":{\"first\":" + std::to_string(r.extent.first) +
       ",\"count\":" + std::to_string(r.extent.count) + "}";
  // rows is null for a one-dimensional spectrum, where count2 is not positive.
  s += ",\"rows\":" + (r.extent.count2 > 0
                           ? "{\"first\":" + std::to_string(r.extent.first2) +
                                 ",\"count\":" + std::to_string(r.extent.count2) + "}"
                           : std::string("null"));
  s += ",\"value\":" + std::to_string(r.extent.extra) + ",\"minimum\":" + std::to_string(r.min) +
       ",\"maximum\":" + std::to_string(r.max) + ",\"total_counts\":" + std::to_string(total);
  // A live or real time that is NaN or infinite becomes null, because json_real writes null for
  // non-finite values.
  s += ",\"acquisition\":{\"live_time_s\":" + json_real(a.live_time) +
       ",\"real_time_s\":" + json_real(a.real_time) +
       ",\"start\":" + (a.start.empty() ? std::string("null") : json_string(a.start)) +
       ",\"start_is_local\":" + (a.start_is_local ? "true" : "false") +
       ",\"detector\":" + json_string(a.detector) + ",\"geometry\":" + json_string(a.geometry) +
       ",\"detector_kind\":" +
       (a.detector_kind.empty() ? std::string("null") : json_string(a.detector_kind)) + "}";
  // decode may throw a Failure for unreadable calibration text. The where text names both the
  // calibration and the spectrum in that error.
  s += ",\"calibration\":" +
       json_calibration(decode(r.calibration, "calibration of " + squote(r.name)));
  s += ",\"numbered_calibrations\":[";
  for (size_t i = 0; i < r.numbered.size(); ++i) {
    const auto& [number, text] = r.numbered[i];
    // Each numbered calibration becomes an object holding its number and its decoded calibration,
    // or null when decode gives none.
    s += (i ? ",{\"number\":" : "{\"number\":") + std::to_string(number) + ",\"calibration\":" +
         json_calibration(
             decode(text, "calibration " + std::to_string(number) + " of " + squote(r.name))) +
         "}";
  }
  s += "],\"width_calibration\":";
  if (r.width.present) {
    const auto& w = r.width;
    s += "{\"a\":" + json_real(w.a) + ",\"b\":" + json_real(w.b) + ",\"c\":" + json_real(w.c) +
         ",\"covariance\":[";
    for (size_t i = 0; i < 3; ++i) {
      s += i ? ",[" : "[";
      for (size_t j = 0; j < 3; ++j) s += (j ? "," : "") + json_real(w.covariance[3 * i + j]);
      s += "]";
    }
    s += "],\"note\":" + json_string(w.note) + "}";
  } else {
    s += "null";
  }
  // The closing newline keeps the whole object on one output line.
  return s + "}\n";
}

}  // namespace

const char* const kShowHelp =
    "usage: specstore show NAME [--json]\n"
    "Everything the store holds about one spectrum, one item a line: extent, counts,\n"
    "acquisition (when known), calibrations and width calibration (when present).\n"
    "  --json   the whole record as one JSON object: name, identifier, title, header,\n"
    "           channels, rows, value, minimum, maximum, total_counts, acquisition\n"
    "           (live_time_s, real_time_s, start, start_is_local, detector, geometry,\n"
    "           detector_kind; null where unknown), calibration and numbered_calibrations (units,\n"
    "           coefficients, errors, correlation matrix), width_calibration (a, b, c,\n"
    "           covariance, note; FWHM^2 = a + b E + c E^2 in keV).\n";

int cmd_show(const std::vector<std::string>& a) {
  ArgWalk w(a, "show");
  std::optional<std::string> name;
  bool json = false;
  while (!w.done()) {
    const std::string& arg = w.take();
    // --json is accepted before or after the name.
    if (arg == "--json") json = true;
    else if (is_help(arg) || arg.starts_with("--")) w.unknown(arg);
    else if (name) throw Usage("show takes one spectrum name");
    else name = arg;  // a name of an earlier store may begin with '-'
  }
  if (!name) throw Usage("show takes one spectrum name");
  const auto db_owner = make_store(store::store_path());
  store::AdminStore& db = *db_owner;
  open_store(db);
  const store::Ident id = lookup(db, *name);
  store::Record r;
  // The load must succeed; a failing status, such as damage, ends show with the store's error.
  check(db.load(id, r, true));
  int64_t total = 0;
  // The sum is kept in 64 bits, so two channels of 2000000000 each give 4000000000 without
  // overflowing int32.
  for (int32_t v : r.counts) total += v;
  if (json) {
    out(show_json(id, r, total));
    return kExitOk;
  }
  std::string s = "name: " + one_line(r.name) + "\n";
  s += "identifier: " + std::to_string(id.n1) + "," + std::to_string(id.n2) + "\n";
  s += "title: " + one_line(r.title) + "\n";
  s += "header: " + one_line(r.label) + "\n";
  // The last channel is computed in 64 bits: first 0 and count 1024 print "0 to 1023 (1024)".
  s += "channels: " + std::to_string(r.extent.first) + " to " +
       std::to_string(static_cast<int64_t>(r.extent.first) + r.extent.count - 1) + " (" +
       std::to_string(r.extent.count) + ")\n";
  if (r.extent.count2 > 0)
    s += "rows: " + std::to_string(r.extent.first2) + " to " +
         std::to_string(static_cast<int64_t>(r.extent.first2) + r.extent.count2 - 1) + " (" +
         std::to_string(r.extent.count2) + ")\n";
  s += "value: " + std::to_string(r.extent.extra) + "\n";
  s += "minimum: " + std::to_string(r.min) + "\n";
  s += "maximum: " + std::to_string(r.max) + "\n";
  s += "total counts: " + std::to_string(total) + "\n";
  if (store::known(r.acquisition)) s += acquisition_lines(r.acquisition);
  // A calibration that fails to decode throws and ends show, so no partial text is printed,
  // because the output is written only at the end.
  s += calibration_lines("calibration", decode(r.calibration, "calibration"));
  for (const auto& [number, text] : r.numbered)
    s += calibration_lines("calibration " + std::to_string(number), decode(text, "calibration"));
  s += width_lines(r.width);
  out(s);
  return kExitOk;
}

}  // namespace specstore
