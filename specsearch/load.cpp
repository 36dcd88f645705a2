/*
 * Reads one spectrum from the store client into a Spectrum. load_spectrum opens the store, looks
 * the spectrum up by name, checks that it is one-dimensional and has channels, and reads its
 * counts as doubles. It then reads the title, energy calibration and width calibration, and
 * releases the name. Any failure up to and including the read of the counts returns a message. The
 * title and both calibrations are optional: one that cannot be read leaves its fields at their
 * defaults, and calibration_note says why when a stored energy calibration is unusable.
 * read_calibration scales the coefficients and their errors to keV and builds the full covariance
 * from the errors and correlations.
 */
#include "specsearch/load.h"

#include <algorithm>
#include <cctype>
#include <span>

#include "chain/cli.h"
#include "store/client.h"
#include "store/records.h"

namespace specsearch {
namespace {

// Length of the calibration's free text and units fields as the client fills them.
constexpr int kCalFieldLength = 20;
// Longest title read, bytes.
constexpr int kTitleLength = 80;

// Drops trailing bytes with codes up to 32 (blanks, control bytes and NULs), so a fixed-length
// field padded by the client becomes just its text; an all-padding field gives an empty string.
std::string trimmed(const char* field, size_t n) {
  while (n > 0 && static_cast<unsigned char>(field[n - 1]) <= 32) --n;
  return std::string(field, n);
}

// keV per unit of the calibration's units text; 0 for units the search does not know.
double kev_per_unit(std::string units) {
  // The units arrive by value and are lower-cased, so "MeV", "mev" and "MEV" all match; for
  // example c1 = 0.0005 MeV/ch becomes 0.5 keV/ch.
  for (char& c : units) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Empty units text counts as keV.
  if (units.empty() || units == "kev") return 1.0;
  if (units == "mev") return 1000.0;
  if (units == "ev") return 0.001;
  return 0.0;
}

// Fills s.calibration only when the stored calibration reads, decodes, has coefficients and has
// known units. Otherwise present stays false.
void read_calibration(const store::Ident& id, Spectrum& s) {
  char text[store::kCalTextLength];
  int32_t status = 0;
  store::srcal(id, std::span<char>(text, sizeof text), store::kCalTextLength, status);
  // No readable calibration record: the spectrum is simply uncalibrated, and no note is set.
  if (status != 0) return;
  char comment[kCalFieldLength], units[kCalFieldLength];
  int32_t ncal = 0;
  // Layout as used below: c[0..3] coefficients, c[4..7] their standard errors, c[8..13] the six
  // correlations.
  float c[14] = {};
  store::sdcal(std::string_view(text, sizeof text), store::kCalTextLength,
               std::span<char>(comment, sizeof comment), std::span<char>(units, sizeof units), ncal,
               c, status);
  if (status != 0) {
    s.calibration_note = "the stored energy calibration cannot be decoded: " + chain::store_error(status) +
                         "; energies not given";
    return;
  }
  // A decoded calibration without coefficients is treated as none, with no note.
  if (ncal == 0) return;
  const std::string u = trimmed(units, sizeof units);
  // A zero factor marks units that cannot be converted, which is why they are refused rather than
  // scaled.
  const double k = kev_per_unit(u);
  if (k == 0.0) {
    s.calibration_note =
        "the energy calibration is in units '" + u + "', not keV, MeV or eV; energies not given";
    return;
  }
  analysis::search::Calibration& cal = s.calibration;
  cal.present = true;
  double sd[4];
  for (int i = 0; i < 4; ++i) {
    // Coefficients and errors scale by the same factor; the correlations read below are
    // dimensionless and stay unscaled.
    cal.c[static_cast<size_t>(i)] = k * static_cast<double>(c[i]);
    sd[i] = k * static_cast<double>(c[4 + i]);
  }
  // Correlations r01 r02 r03 r12 r13 r23 follow the errors.
  const int pairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  // Covariance is a row-major 4x4 matrix, so index 5*i is the diagonal element (i, i), the
  // variance sd_i^2.
  for (int i = 0; i < 4; ++i) cal.covariance[static_cast<size_t>(5 * i)] = sd[i] * sd[i];
  for (int p = 0; p < 6; ++p) {
    const int i = pairs[p][0], j = pairs[p][1];
    // cov(i, j) = r_ij * sd_i * sd_j, written to both (i, j) and (j, i) to keep the matrix
    // symmetric. For example, sd0 = 0.1, sd1 = 0.002 and r01 = -0.5 give -0.0001.
    const double v = static_cast<double>(c[8 + p]) * sd[i] * sd[j];
    cal.covariance[static_cast<size_t>(4 * i + j)] = v;
    cal.covariance[static_cast<size_t>(4 * j + i)] = v;
  }
}

}  // namespace

LoadResult load_spectrum(const std::string& name) {
  LoadResult r;
  Spectrum& s = r.spectrum;
  s.name = name;
  // Checked before any store call, so an over-long name never reaches the client.
  if (name.size() > static_cast<size_t>(store::kMaxName)) {
    r.error = "the spectrum name is longer than " + std::to_string(store::kMaxName) + " bytes";
    return r;
  }
  int32_t status = 0;
  store::sexpt(status);
  if (status != 0) {
    r.error = "cannot open the spectrum store: " + chain::store_error(status) +
              "; set SPECSTORE to the store's file";
    return r;
  }
  store::Ident id;
  // Looks the spectrum up by name and fills id for the later calls. The same call with length 0 at
  // the end releases it.
  store::sname(id, name, static_cast<int32_t>(name.size()), status);
  if (status != 0) {
    r.error =
        "spectrum " + name + ": " + chain::store_error(status) + "; 'specstore list' shows the spectra";
    return r;
  }
  int32_t first = 0, count = 0, first2 = 0, count2 = 0, extra = 0;
  store::sinq(id, first, count, first2, count2, extra, status);
  if (status != 0) {
    r.error = "spectrum " + name + ": " + chain::store_error(status);
    return r;
  }
  // A non-zero second-axis channel count marks a two-dimensional spectrum.
  if (count2 != 0) {
    r.error =
        "spectrum " + name + " is two-dimensional; the search works on one-dimensional spectra";
    return r;
  }
  if (count < 1) {
    r.error = "spectrum " + name + " has no channels";
    return r;
  }
  // The counts are read as int32 into raw, then widened to the doubles of Spectrum::counts at the
  // assignment below.
  std::vector<int32_t> raw(static_cast<size_t>(count));
  store::sread(id, first, count, 0, 0, raw.data(), 4, status);
  if (status != 0) {
    r.error = "spectrum " + name + ": cannot read its channels: " + chain::store_error(status);
    return r;
  }
  s.first = first;
  s.counts.assign(raw.begin(), raw.end());
  char title[kTitleLength];
  // tlen goes in as the buffer size and comes back as the title's length. It is clamped to
  // 0..kTitleLength before use so it cannot index past the buffer. A failed title read leaves the
  // title empty without failing the load.
  int32_t tlen = kTitleLength;
  store::srtit(id, std::span<char>(title, sizeof title), tlen, status);
  if (status == 0)
    s.title = trimmed(title, static_cast<size_t>(std::clamp<int32_t>(tlen, 0, kTitleLength)));
  read_calibration(id, s);
  store::WidthCalibration w;
  // A width calibration that cannot be read, or is not present, is ignored. has_width_calibration
  // then stays false and run falls back to another width source.
  if (store::read_width_calibration(id, w) == 0 && w.present) {
    s.has_width_calibration = true;
    s.width_a = w.a;
    s.width_b = w.b;
    s.width_c = w.c;
  }
  store::sname(id, name, 0, status);  // done with the spectrum
  r.ok = true;
  return r;
}

}  // namespace specsearch
