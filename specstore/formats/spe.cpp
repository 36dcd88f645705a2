// The IAEA/Maestro ASCII spectrum: sections that begin with a "$NAME:" line.
//
// Read: $SPEC_ID: (title), $DATA: (first and last channel, then the counts, any number a
// line), $MCA_CAL: (coefficient count, then the coefficients and an optional unit word) and
// $ENER_FIT: (offset and gain). $MCA_CAL: is the calibration when present and not all
// zero, else $ENER_FIT:; the other one, when present and not all zero, is kept as numbered
// calibration 1. $MEAS_TIM: (live and real time, seconds) and $DATE_MEA: (start,
// mm/dd/yyyy hh:mm:ss, local time) give the acquisition. Every other section is skipped. Counts are
// 32-bit integers (negative ones are accepted so that whatever the store holds survives an export
// and a new import). Units are those the file names after the coefficients, else empty.
#include <cmath>
#include <limits>

#include "specstore/formats/reading.h"

namespace specstore {

using namespace formats;

namespace {

// Highest polynomial degree the store keeps: four coefficients c0..c3.
constexpr int kMaxCoefficients = 4;
// Sections accepted in one file; real files hold about ten, and a limit keeps a file of
// nothing but "$X:" lines from building a huge list.
constexpr size_t kMaxSections = 10000;

// A section: its "$...:" line and the text of its content lines. Only the boundaries are
// kept (no list of lines), so that a file of a billion empty lines costs no memory.
struct Section {
  std::string_view name;    // e.g. "$DATA:"
  int64_t header_line = 0;  // line number of the "$...:" line
  std::string_view body;    // content: every line up to the next section, with newlines
};

// The content lines of a section with their line numbers in the file.
class SectionLines {
 public:
  explicit SectionLines(const Section& sec)
      : scan_(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sec.body.data()),
                                       sec.body.size())),
        base_(sec.header_line) {}
  std::optional<std::string_view> next() { return scan_.next(); }
  int64_t line_number() const { return base_ + scan_.line_number(); }

 private:
  LineScanner scan_;
  int64_t base_;
};

// A section header: a line that begins with '$' and ends with ':' (blanks around allowed).
bool is_section(std::string_view line) {
  std::string_view t = trim(line);
  return t.size() >= 2 && t.front() == '$' && t.back() == ':';
}

// Reads up to four coefficients from `tok` (all numbers). Throws on a bad number.
void read_coefficients(std::string_view filename, int64_t line,
                       const std::vector<std::string_view>& tok, size_t count, Calibration& cal) {
  if (count < 1 || count > static_cast<size_t>(kMaxCoefficients))
    fail_line(filename, line,
              std::to_string(count) + " calibration coefficients; 1 to 4 are supported");
  for (size_t i = 0; i < count; ++i) {
    if (parse_float(tok[i], cal.c[i]) != NumberStatus::Ok)
      fail_line(filename, line,
                "calibration coefficient " + quoted(tok[i]) + " is not a finite number");
  }
  cal.ncoef = static_cast<int>(count);
}

// $MCA_CAL:: line 1 the coefficient count (written "%2" by some programs: non-digits are
// ignored, and an empty count is taken from the next line), line 2 the coefficients and
// an optional unit word.
std::optional<Calibration> read_mca_cal(std::string_view filename, const Section& sec) {
  SectionLines lines(sec);
  auto count_line = lines.next();
  int64_t count_number = lines.line_number();
  auto coef_line = lines.next();
  if (!count_line || !coef_line)
    fail_line(filename, sec.header_line, "$MCA_CAL: needs a count line and a coefficient line");
  std::string digits;
  for (char c : trim(count_line->substr(0, kMaxQuoted)))
    if (c >= '0' && c <= '9') digits += c;
  int64_t line = lines.line_number();
  auto tok = first_tokens(*coef_line, kMaxCoefficients + 2);
  Calibration cal;
  float probe = 0;
  if (!tok.empty() && parse_float(tok.back(), probe) == NumberStatus::NotNumber) {
    cal.units = std::string(tok.back());
    tok.pop_back();
  }
  size_t count = tok.size();
  if (!digits.empty()) {
    int32_t n = 0;
    if (parse_int32(digits, n) != NumberStatus::Ok || n < 1 || n > kMaxCoefficients)
      fail_line(filename, count_number,
                "calibration coefficient count " + quoted(*count_line) + "; 1 to 4 are supported");
    if (static_cast<size_t>(n) != tok.size())
      fail_line(
          filename, line,
          std::to_string(tok.size()) + " coefficients where the count says " + std::to_string(n));
    count = static_cast<size_t>(n);
  }
  read_coefficients(filename, line, tok, count, cal);
  if (all_zero(cal.c, cal.ncoef)) return std::nullopt;
  cal.origin = "$MCA_CAL:";
  return cal;
}

// $ENER_FIT:: one line of coefficients (offset and gain), energy in the file's usual unit.
std::optional<Calibration> read_ener_fit(std::string_view filename, const Section& sec) {
  SectionLines lines(sec);
  auto first = lines.next();
  if (!first) fail_line(filename, sec.header_line, "$ENER_FIT: has no coefficient line");
  auto tok = first_tokens(*first, kMaxCoefficients + 1);
  Calibration cal;
  read_coefficients(filename, lines.line_number(), tok, tok.size(), cal);
  if (all_zero(cal.c, cal.ncoef)) return std::nullopt;
  cal.origin = "$ENER_FIT:";
  return cal;
}

// $DATA:: "first last", then last - first + 1 counts.
void read_data(std::string_view filename, const Section& sec, Spectrum& s,
               const ImportOptions& options) {
  SectionLines lines(sec);
  auto range = lines.next();
  if (!range) fail_line(filename, sec.header_line, "$DATA: has no channel range line");
  int64_t line = lines.line_number();
  auto tok = first_tokens(*range, 3);
  int32_t first = 0, last = 0;
  if (tok.size() != 2 || parse_int32(tok[0], first) != NumberStatus::Ok ||
      parse_int32(tok[1], last) != NumberStatus::Ok)
    fail_line(filename, line, "expected the first and last channel, found " + quoted(*range));
  if (last < first)
    fail_line(
        filename, line,
        "last channel " + std::to_string(last) + " before first channel " + std::to_string(first));
  int64_t count = static_cast<int64_t>(last) - first + 1;
  if (count > kMaxChannels)
    fail_line(
        filename, line,
        std::to_string(count) + " channels exceed the limit of " + std::to_string(kMaxChannels));
  check_budget(filename, count, options);
  s.first = first;
  s.count = static_cast<int32_t>(count);
  // Reserve from the checked header only up to what the file can hold (a count needs at
  // least two bytes), so that a short hostile file cannot make a large allocation.
  s.counts.reserve(
      static_cast<size_t>(std::min<int64_t>(count, static_cast<int64_t>(sec.body.size() / 2 + 1))));
  while (auto text = lines.next()) {
    TokenScanner scan(*text);
    while (auto t = scan.next()) {
      if (static_cast<int64_t>(s.counts.size()) == count)
        fail_line(
            filename, lines.line_number(),
            "more counts than channels " + std::to_string(first) + " to " + std::to_string(last));
      s.counts.push_back(count_at_line(filename, lines.line_number(), *t));
    }
  }
  if (static_cast<int64_t>(s.counts.size()) != count)
    fail_line(filename, sec.header_line,
              std::to_string(s.counts.size()) + " counts for channels " + std::to_string(first) +
                  " to " + std::to_string(last));
}

// $MEAS_TIM:: "live real" in seconds.
void read_meas_tim(std::string_view filename, const Section& sec, store::Acquisition& a) {
  SectionLines lines(sec);
  auto line = lines.next();
  if (!line || is_blank(*line)) return;
  auto tok = first_tokens(*line, 3);
  double live = 0.0, real = 0.0;
  if (tok.size() != 2 || parse_double(tok[0], live) != NumberStatus::Ok ||
      parse_double(tok[1], real) != NumberStatus::Ok || live < 0.0 || real < 0.0)
    fail_line(filename, lines.line_number(),
              "expected the live and real time in seconds, found " + quoted(*line));
  a.live_time = live;
  a.real_time = real;
}

// $DATE_MEA:: "mm/dd/yyyy hh:mm:ss", the local time of the instrument.
void read_date_mea(std::string_view filename, const Section& sec, store::Acquisition& a) {
  SectionLines lines(sec);
  auto line = lines.next();
  if (!line || is_blank(*line)) return;
  const std::string_view t = trim(*line);
  int v[6] = {0, 0, 0, 0, 0, 0};
  const char seps[6] = {'/', '/', ' ', ':', ':', '\0'};
  const size_t widths[6] = {2, 2, 4, 2, 2, 2};
  size_t p = 0;
  bool ok = true;
  for (int i = 0; i < 6 && ok; ++i) {
    size_t n = 0;
    while (p + n < t.size() && t[p + n] >= '0' && t[p + n] <= '9') ++n;
    ok = n == widths[i] && parse_int32(t.substr(p, n), v[i]) == NumberStatus::Ok;
    p += n;
    if (ok && seps[i]) ok = p < t.size() && t[p] == seps[i];
    ++p;
  }
  ok = ok && p - 1 == t.size() && valid_time(v[2], v[0], v[1], v[3], v[4], v[5]);
  if (!ok)
    fail_line(filename, lines.line_number(),
              "expected the start as mm/dd/yyyy hh:mm:ss, found " + quoted(*line));
  a.start = start_text(v[2], v[0], v[1], v[3], v[4], v[5], "", false);
  a.start_is_local = true;
}

}  // namespace

// Reads the one spectrum of an spe file. Lines before the first section must be blank;
// each of $DATA:, $MCA_CAL:, $ENER_FIT:, $SPEC_ID:, $MEAS_TIM: and $DATE_MEA: may
// appear once.
std::vector<Spectrum> read_spe(std::string_view filename, std::span<const uint8_t> bytes,
                               const ImportOptions& options) {
  LineScanner scanner(bytes);
  const char* text = reinterpret_cast<const char*>(bytes.data());
  std::vector<Section> sections;
  while (auto line = scanner.next()) {
    int64_t n = scanner.line_number();
    if (is_section(*line)) {
      if (sections.size() >= kMaxSections)
        fail_line(filename, n, "more than " + std::to_string(kMaxSections) + " sections");
      // The body starts after this line's newline (or at the end of the file).
      const char* after = line->data() + line->size();
      const char* end = text + bytes.size();
      while (after < end && *after != '\n') ++after;
      if (after < end) ++after;
      sections.push_back(Section{trim(*line), n, std::string_view(after, 0)});
    } else if (sections.empty()) {
      if (!is_blank(*line))
        fail_line(filename, n,
                  "expected a section such as $SPEC_ID: or $DATA:, found " + quoted(*line));
    } else {
      // Extend the body to the end of this line (its newline included).
      Section& sec = sections.back();
      const char* end = text + bytes.size();
      const char* stop = line->data() + line->size();
      while (stop < end && *stop != '\n') ++stop;
      if (stop < end) ++stop;
      sec.body = std::string_view(sec.body.data(), static_cast<size_t>(stop - sec.body.data()));
    }
  }
  Spectrum s;
  const Section* data = nullptr;
  const Section* mca = nullptr;
  const Section* ener = nullptr;
  const Section* id = nullptr;
  const Section* times = nullptr;
  const Section* date = nullptr;
  for (const Section& sec : sections) {
    const Section** slot = sec.name == "$DATA:"       ? &data
                           : sec.name == "$MCA_CAL:"  ? &mca
                           : sec.name == "$ENER_FIT:" ? &ener
                           : sec.name == "$SPEC_ID:"  ? &id
                           : sec.name == "$MEAS_TIM:" ? &times
                           : sec.name == "$DATE_MEA:" ? &date
                                                      : nullptr;
    if (!slot) continue;
    if (*slot) fail_line(filename, sec.header_line, "second " + std::string(sec.name) + " section");
    *slot = &sec;
  }
  if (!data) fail(filename, "no $DATA: section");
  read_data(filename, *data, s, options);
  if (id) {
    SectionLines lines(*id);
    if (auto t = lines.next()) s.title = std::string(trim(*t));
  }
  if (times) read_meas_tim(filename, *times, s.acquisition);
  if (date) read_date_mea(filename, *date, s.acquisition);
  std::optional<Calibration> mca_cal = mca ? read_mca_cal(filename, *mca) : std::nullopt;
  std::optional<Calibration> ener_cal = ener ? read_ener_fit(filename, *ener) : std::nullopt;
  if (mca_cal) {
    s.calibration = mca_cal;
    if (ener_cal) s.extra_calibrations.push_back(*ener_cal);
  } else if (ener_cal) {
    s.calibration = ener_cal;
  }
  std::vector<Spectrum> out;
  out.push_back(std::move(s));
  return out;
}

// Writes $SPEC_ID:, $DATA: (one count per line) and, for a calibration that is not all
// zero, $MCA_CAL: with the coefficients in shortest round-trip form and the unit word.
// Lines end in CR LF as the programs that made the format write them.
std::string write_spe(const Spectrum& spectrum) {
  if (spectrum.count2 > 0) throw ImportError("the spe format holds one-dimensional spectra only");
  if (spectrum.count <= 0 || spectrum.counts.size() != static_cast<size_t>(spectrum.count))
    throw ImportError("spectrum without counts");
  std::string out;
  out.reserve(spectrum.counts.size() * 10 + 256);
  // The title is one line; a leading '$' would turn it into a section header.
  std::string title;
  for (char c : spectrum.title)
    title += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
  if (!title.empty() && title.front() == '$') title.insert(title.begin(), ' ');
  out += "$SPEC_ID:\r\n" + title + "\r\n";
  const store::Acquisition& a = spectrum.acquisition;
  if (a.start.size() >= 19) {
    // "YYYY-MM-DDThh:mm:ss..." -> "MM/DD/YYYY hh:mm:ss"
    const std::string_view t = a.start;
    out += "$DATE_MEA:\r\n" + std::string(t.substr(5, 2)) + "/" + std::string(t.substr(8, 2)) +
           "/" + std::string(t.substr(0, 4)) + " " + std::string(t.substr(11, 8)) + "\r\n";
  }
  if (!std::isnan(a.live_time) && !std::isnan(a.real_time))
    out += "$MEAS_TIM:\r\n" + seconds_text(a.live_time) + " " + seconds_text(a.real_time) + "\r\n";
  int64_t last = static_cast<int64_t>(spectrum.first) + spectrum.count - 1;
  out += "$DATA:\r\n" + std::to_string(spectrum.first) + " " + std::to_string(last) + "\r\n";
  for (int32_t c : spectrum.counts) {
    out += std::to_string(c);
    out += "\r\n";
  }
  const auto& cal = spectrum.calibration;
  if (cal && cal->ncoef >= 1 && cal->ncoef <= kMaxCoefficients && !all_zero(cal->c, cal->ncoef)) {
    // The unit is one word after the numbers: a blank inside it or a unit that reads as a
    // number would come back as something else.
    float probe = 0;
    if (!cal->units.empty() &&
        (tokens(cal->units).size() != 1 || tokens(cal->units)[0] != cal->units ||
         parse_float(cal->units, probe) != NumberStatus::NotNumber))
      throw ImportError("calibration units " + quoted(cal->units) +
                        " cannot be written to spe: one word, not a number");
    out += "$MCA_CAL:\r\n" + std::to_string(cal->ncoef) + "\r\n";
    for (int i = 0; i < cal->ncoef; ++i) {
      if (i > 0) out += ' ';
      out += float_text(cal->c[i]);
    }
    if (!cal->units.empty()) out += " " + cal->units;
    out += "\r\n";
  }
  return out;
}

std::string write_spe_losses(const Spectrum& spectrum) {
  const store::Acquisition& a = spectrum.acquisition;
  std::vector<std::string> lost;
  if (std::isnan(a.live_time) != std::isnan(a.real_time))
    lost.push_back(std::isnan(a.live_time) ? "the real time without a live time"
                                           : "the live time without a real time");
  if (a.start.size() > 19 && a.start[19] == '.')
    lost.push_back("the fraction of a second of the start");
  if (!a.start.empty() && !a.start_is_local)
    lost.push_back("the zone of the start (UTC, written as it is)");
  if (!a.detector.empty()) lost.push_back("the detector text");
  if (!a.geometry.empty()) lost.push_back("the geometry text");
  std::string out;
  for (size_t i = 0; i < lost.size(); ++i) out += (i ? ", " : "") + lost[i];
  return out;
}

}  // namespace specstore
