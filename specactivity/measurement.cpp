/*
 * Reads one spectrum from the store into a Measurement, runs the peak search over it, and measures
 * a nuclide line in it. The usual order is load_measurement, then search_measurement on the
 * result, then measure_line with both. The peak and neighbour pointers in a LineMeasurement point
 * into the SearchResult's own peaks, so that result must outlive every LineMeasurement made from
 * it. The command-line helpers at the end are shared by the programs that use these files.
 */
#include "specactivity/measurement.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "analysis/decay.h"
#include "analysis/energycal.h"
#include "analysis/widthcal.h"
#include "store/client.h"
#include "store/records.h"

namespace specmeasure {
namespace {

// Longest spectrum the programs read (channels): far above any real detector's 65536
// channels, and small enough that the counts fit in memory many times over.
constexpr int32_t kMaxChannels = 1 << 24;

// The store writes its last error into a fixed buffer. Trailing blanks are dropped so the text
// fits inside the sentences built around it.
std::string store_error() {
  char text[store::kErrorTextLength];
  int32_t len = 0;
  store::serror(text, len);
  while (len > 0 && text[len - 1] == ' ') --len;
  return std::string(text, static_cast<std::size_t>(len));
}

// An all-blank field gives an empty string, which load_measurement accepts as the unit keV.
std::string trimmed(const char* s, std::size_t n) {
  std::string t(s, n);
  const auto e = t.find_last_not_of(' ');
  return e == std::string::npos ? std::string() : t.substr(0, e + 1);
}

}  // namespace

// Worked examples: for unc 34, log10 is 1.53, so digits is 0 and there are 0 decimals, giving
// "3306 +- 34". For unc 0.0013, log10 is -2.89, so digits is -4 and there are 4 decimals, giving
// "0.0512 +- 0.0013". Decimals are never negative, so an uncertainty of 100 or more prints as an
// integer. A non-positive, non-finite or extreme uncertainty falls back to %g.
std::string value_text(double value, double unc) {
  char buf[96];
  if (!(unc > 0) || !std::isfinite(unc) || !std::isfinite(value)) {
    std::snprintf(buf, sizeof buf, "%.6g +- %.2g", value, unc);
    return buf;
  }
  const int digits = static_cast<int>(std::floor(std::log10(unc))) - 1;
  if (digits > 12 || digits < -12) {
    std::snprintf(buf, sizeof buf, "%.6g +- %.2g", value, unc);
    return buf;
  }
  const int decimals = digits < 0 ? -digits : 0;
  std::snprintf(buf, sizeof buf, "%.*f +- %.*f", decimals, value, decimals, unc);
  return buf;
}

std::string printable(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return text;
}

std::string seconds_text(double s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10g s", s);
  return buf;
}

bool load_measurement(const std::string& name, const AcquisitionOptions& acq, Measurement& m,
                      std::string& error) {
  // Resetting first means a failed load never leaves a previous spectrum's fields behind.
  m = Measurement{};
  m.name = name;
  int32_t status = 0;
  store::sexpt(status);
  if (status != 0) {
    error =
        "cannot open the store: " + store_error() + " (set SPECSTORE to the experiment's store)";
    return false;
  }
  if (name.empty() || name.size() > static_cast<std::size_t>(store::kMaxName)) {
    error = "spectrum name must have 1 to " + std::to_string(store::kMaxName) + " bytes";
    return false;
  }
  store::Ident id;
  store::sname(id, name, static_cast<int32_t>(name.size()), status);
  if (status != 0) {
    error = "no spectrum '" + name + "' in the store: " + store_error() +
            " (specstore list shows them)";
    return false;
  }
  int32_t first = 0, count = 0, first2 = 0, count2 = 0, extra = 0;
  store::sinq(id, first, count, first2, count2, extra, status);
  if (status != 0) {
    error = "cannot read spectrum '" + name + "': " + store_error();
    return false;
  }
  // A second dimension of 0 or 1 channels counts as one-dimensional.
  if (count2 > 1) {
    error = "spectrum '" + name + "' is two-dimensional; give a one-dimensional spectrum";
    return false;
  }
  if (count <= 0 || count > kMaxChannels) {
    error = "spectrum '" + name + "' has " + std::to_string(count) + " channels; it needs 1 to " +
            std::to_string(kMaxChannels);
    return false;
  }
  std::vector<int32_t> raw(static_cast<std::size_t>(count));
  store::sread(id, first, count, 0, 0, raw.data(), 4, status);
  if (status != 0) {
    error = "cannot read the counts of '" + name + "': " + store_error();
    return false;
  }
  m.first = first;
  m.counts.assign(raw.begin(), raw.end());
  // Counts are checked only after the copy to doubles.
  for (double c : m.counts)
    if (c < 0) {
      error = "spectrum '" + name + "' has negative counts; it is not a measured spectrum";
      return false;
    }

  // Energy calibration: c0..c3, errors s0..s3 and correlations r01 r02 r03 r12 r13 r23.
  char field[store::kCalTextLength];
  char text[store::kCalTextLength], units[store::kCalTextLength];
  // The layout is c0..c3 at 0..3, their errors at 4..7, and the six correlations at 8..13.
  float cal[14] = {};
  int32_t ncal = 0;
  store::srcal(id, field, store::kCalTextLength, status);
  if (status == 0)
    store::sdcal({field, sizeof field}, store::kCalTextLength, text, units, ncal, cal, status);
  if (status != 0) {
    error = "cannot read the energy calibration of '" + name + "': " + store_error();
    return false;
  }
  const std::string unit = trimmed(units, sizeof units);
  // A missing or zero linear term (NaN included) means there is no usable calibration, because
  // channels could not be turned into energies.
  if (ncal < 2 || !(cal[1] != 0.0f)) {
    error = "spectrum '" + name +
            "' has no energy calibration; fit one (speccal energy) or set "
            "one (specstore calibrate)";
    return false;
  }
  if (!unit.empty() && unit != "keV" && unit != "KEV" && unit != "kev") {
    error = "the energy calibration of '" + name + "' is in '" + unit + "'; the analysis needs keV";
    return false;
  }
  m.calibration.present = true;
  // At most a cubic is used, even if the store holds more terms.
  const int n = std::min<int32_t>(ncal, 4);
  for (int i = 0; i < n; ++i) {
    m.calibration.c[static_cast<std::size_t>(i)] = cal[i];
    m.coef.push_back(cal[i]);
  }
  // kPair gives the index in cal of the correlation of coefficients i and j. For example, (1,2)
  // gives cal[11], which is r12. The diagonal uses 1, so the variance of ci is si squared. The
  // covariance is 4x4 row-major, and entries beyond n keep their defaults.
  static constexpr int kPair[4][4] = {
      {-1, 8, 9, 10}, {8, -1, 11, 12}, {9, 11, -1, 13}, {10, 12, 13, -1}};
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const double si = cal[4 + i], sj = cal[4 + j];
      const double r = i == j ? 1.0 : static_cast<double>(cal[kPair[i][j]]);
      m.calibration.covariance[static_cast<std::size_t>(4 * i + j)] = r * si * sj;
    }

  store::WidthCalibration w;
  // The width calibration is optional, so a failed read simply leaves has_width false.
  if (store::read_width_calibration(id, w) == 0 && w.present) {
    m.has_width = true;
    m.width_a = w.a;
    m.width_b = w.b;
    m.width_c = w.c;
  }

  store::Acquisition a;
  if (store::read_acquisition(id, a) != 0) {
    error = "cannot read the acquisition of '" + name + "': " + store_error();
    return false;
  }
  // Each value given on the command line replaces the store's value.
  m.live_s = acq.live_s ? *acq.live_s : a.live_time;
  m.real_s = acq.real_s ? *acq.real_s : a.real_time;
  m.start_text = acq.start ? *acq.start : a.start;
  if (!(m.live_s > 0) || !std::isfinite(m.live_s)) {
    error = "no live time for '" + name + "' (the store has none): give --live-time SECONDS";
    return false;
  }
  if (!(m.real_s > 0) || !std::isfinite(m.real_s)) {
    error = "no real time for '" + name + "' (the store has none): give --real-time SECONDS";
    return false;
  }
  // Live time cannot exceed real time, because dead time is never negative.
  if (m.real_s < m.live_s) {
    error = "real time " + seconds_text(m.real_s) + " is shorter than live time " +
            seconds_text(m.live_s) + " for '" + name + "'";
    return false;
  }
  if (m.start_text.empty()) {
    error = "no start of acquisition for '" + name +
            "' (the store has none): give --start YYYY-MM-DDThh:mm:ssZ";
    return false;
  }
  bool had_zone = false;
  std::string why;
  // The --timezone offset applies only to a start text without its own zone. With neither, UTC is
  // assumed and a warning is kept for the report.
  if (!analysis::parse_time(m.start_text, acq.zone_given ? acq.zone_offset_s : 0.0, m.start,
                            had_zone, why)) {
    error = "start of acquisition of '" + name + "': " + why;
    return false;
  }
  if (!had_zone && !acq.zone_given)
    m.warnings.push_back("start of acquisition '" + m.start_text +
                         "' has no zone; taken as UTC (give --timezone to say otherwise)");
  return true;
}

analysis::search::SearchResult search_measurement(const Measurement& m) {
  analysis::search::SearchInput in;
  in.first_channel = m.first;
  in.counts = m.counts;
  in.calibration = m.calibration;
  if (m.has_width) {
    in.width.source = analysis::search::WidthSource::kCalibration;
    in.width.a = m.width_a;
    in.width.b = m.width_b;
    in.width.c = m.width_c;
  }
  analysis::search::SearchResult found = analysis::search::find_peaks(in);
  // A failed search is returned as it is. confirm runs only on a successful one.
  if (!found.ok) return found;
  return analysis::search::confirm(in, found);
}

// The calibrated FWHM is in keV and is divided by keV per channel. For example, 1.8 keV at 0.5 keV
// per channel gives 3.6 channels. Without a width calibration, the search's width table is indexed
// from s.lo and clamped to its ends.
double fwhm_channels(const Measurement& m, const analysis::search::SearchResult& s,
                     double channel) {
  const double slope = analysis::energy_slope_at(m.coef, channel);
  if (m.has_width && slope > 0) {
    const double f =
        analysis::fwhm_at({m.width_a, m.width_b, m.width_c}, analysis::energy_at(m.coef, channel));
    if (f > 0) return f / slope;
  }
  if (s.ok && !s.width.fwhm.empty()) {
    long i = std::lround(channel) - s.lo;
    if (i < 0) i = 0;
    if (i >= static_cast<long>(s.width.fwhm.size())) i = static_cast<long>(s.width.fwhm.size()) - 1;
    return s.width.fwhm[static_cast<std::size_t>(i)];
  }
  return 3.0;  // no better knowledge: a typical germanium width in channels
}

double match_sigmas(const analysis::search::Peak& p, double energy_keV, double energy_unc_keV,
                    double fwhm_keV) {
  const double floor = kMatchWidthFraction * fwhm_keV;
  const double sd =
      std::sqrt(p.energy_unc * p.energy_unc + energy_unc_keV * energy_unc_keV + floor * floor);
  return sd > 0 ? std::fabs(p.energy - energy_keV) / sd : HUGE_VAL;
}

LineMeasurement measure_line(const Measurement& m, const analysis::search::SearchResult& s,
                             double energy_keV, double energy_unc_keV, double k_sigmas,
                             const std::vector<const analysis::search::Peak*>& taken) {
  LineMeasurement lm;
  lm.energy_keV = energy_keV;
  lm.channel = analysis::channel_at(m.coef, energy_keV);
  // A line outside the calibration's range returns with no peak and in_spectrum false.
  if (!std::isfinite(lm.channel)) return lm;
  lm.fwhm = fwhm_channels(m, s, lm.channel);
  const double fwhm_keV = lm.fwhm * std::fabs(analysis::energy_slope_at(m.coef, lm.channel));
  for (const analysis::search::Peak& p : s.peaks) {
    if (!p.has_energy || std::find(taken.begin(), taken.end(), &p) != taken.end()) continue;
    const double z = match_sigmas(p, energy_keV, energy_unc_keV, fwhm_keV);
    // Written as a negation so that a NaN z is also rejected. Among the remaining peaks, the
    // smallest z wins.
    if (!(z <= k_sigmas)) continue;
    if (lm.peak == nullptr || z < lm.match) {
      lm.peak = &p;
      lm.match = z;
    }
  }
  // Neighbours, and the channels of the other peaks, which no side region may take.
  std::vector<char> exclude(m.counts.size(), 0);
  for (const analysis::search::Peak& p : s.peaks) {
    if (&p == lm.peak) continue;
    const double d = std::fabs(p.channel - lm.channel);
    const double w = kRegionHalfWidthFwhm * std::fmax(p.fwhm, p.fwhm_expected);
    // The two regions overlap: the line's counts cannot be told from the neighbour's.
    if (d < kRegionHalfWidthFwhm * lm.fwhm + w &&
        (lm.neighbour == nullptr || d < std::fabs(lm.neighbour->channel - lm.channel)))
      lm.neighbour = &p;
    const double lo = std::ceil(p.channel - w), hi = std::floor(p.channel + w);
    for (double ch = std::fmax(lo, m.first);
         ch <= hi && ch < m.first + static_cast<double>(m.counts.size()); ++ch)
      exclude[static_cast<std::size_t>(ch - m.first)] = 1;
  }
  const double half = kRegionHalfWidthFwhm * lm.fwhm;
  // The side width is rounded up to whole channels, so an FWHM of 3 gives 4.5, which becomes 5.
  const int32_t side = static_cast<int32_t>(std::ceil(kSideWidthFwhm * lm.fwhm));
  lm.in_spectrum =
      analysis::region_sums(m.counts, m.first, lm.channel, half, side, lm.sums, exclude);
  if (lm.in_spectrum) {
    // Gaussian share inside [lo - 0.5, hi + 0.5] around the line's channel.
    const double sigma = lm.fwhm / (2.0 * std::sqrt(2.0 * std::log(2.0)));
    const double a = (lm.sums.lo - 0.5 - lm.channel) / (sigma * std::sqrt(2.0));
    const double b = (lm.sums.hi + 0.5 - lm.channel) / (sigma * std::sqrt(2.0));
    lm.peak_fraction = 0.5 * (std::erf(b) - std::erf(a));
  }
  return lm;
}

}  // namespace specmeasure

namespace specmeasure {

// --help may appear anywhere and parsing continues after it. A lone "-" and words not starting
// with '-' are positional. Any other word starting with '-' must name a spec; if two specs share a
// name, the later one is used. A separate value is taken even if it starts with '-'. Repeated
// options are all kept, in order.
bool parse_args(const std::vector<std::string>& words, const std::vector<OptionSpec>& specs,
                ParsedArgs& out, std::string& error) {
  out = ParsedArgs{};
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--help" || w == "-h") {
      out.help = true;
      continue;
    }
    if (w.size() < 2 || w[0] != '-' || w == "-") {
      out.positional.push_back(w);
      continue;
    }
    const auto eq = w.find('=');
    const std::string name = w.substr(0, eq);
    const OptionSpec* spec = nullptr;
    for (const OptionSpec& s : specs)
      if (name == s.name) spec = &s;
    if (spec == nullptr) {
      error = "unknown option '" + name + "'";
      return false;
    }
    if (!spec->takes_value) {
      if (eq != std::string::npos) {
        error = "option " + name + " takes no value";
        return false;
      }
      out.options.emplace_back(name, "");
      continue;
    }
    if (eq != std::string::npos) {
      out.options.emplace_back(name, w.substr(eq + 1));
    } else if (i + 1 < words.size()) {
      out.options.emplace_back(name, words[++i]);
    } else {
      error = "option " + name + " needs a value";
      return false;
    }
  }
  return true;
}

bool parse_number(const std::string& text, double& out) {
  const char* b = text.data();
  const char* e = text.data() + text.size();
  // A leading '+' is skipped because from_chars refuses it. A lone "+" then leaves nothing and
  // fails.
  if (b != e && *b == '+') ++b;
  const auto r = std::from_chars(b, e, out);
  // The whole text must be consumed, and infinities and NaN are refused.
  return b != e && r.ec == std::errc() && r.ptr == e && std::isfinite(out);
}

// Unlike parse_number, no '+' is accepted. An out-of-range value fails through ec.
bool parse_int(const std::string& text, int& out) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && r.ec == std::errc() && r.ptr == text.data() + text.size();
}

}  // namespace specmeasure
