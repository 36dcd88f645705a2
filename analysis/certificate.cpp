/*
 * Reads a source certificate table into certified emission rates per line, each with its relative
 * uncertainty split into parts. A table of gamma emission rates gives one entry per row, matched
 * to the nearest library line of its nuclide. A table of activities gives one entry per library
 * gamma line of the nuclide that is strong enough. Each row's reference time is parsed with the
 * zone option, and one warning is recorded when times carry no zone. A bad row stops the reading,
 * with error naming the row and column.
 */
#include "analysis/certificate.h"

#include <cmath>
#include <cstdio>

#include "analysis/csv.h"
#include "analysis/decay.h"

namespace analysis {
namespace {

// The first column whose name begins with "reference_time" ("" when none).
std::string time_column(const csv::Table& t) {
  // The prefix match accepts a reference time header with any suffix.
  for (const auto& [name, index] : t.columns)
    if (name.rfind("reference_time", 0) == 0) return name;
  return std::string();
}

// The first of `names` the table has ("" when none).
std::string first_of(const csv::Table& t, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names)
    if (t.has(n)) return std::string(n);
  return std::string();
}

// Splits the relative standard uncertainty `total` into its parts: `correlated` (at most
// total) shared by the nuclide's lines, of which `common` (at most correlated) is shared by
// the whole source; the rest independent.
void split(double total, double correlated, double common, CertificateLine& l) {
  // The parts add in quadrature to the total. For example, total 0.02, correlated 0.015 and common
  // 0.01 give a nuclide part of sqrt(2.25e-4 - 1e-4) ≈ 0.0112 and an independent part of sqrt(4e-4
  // - 2.25e-4) ≈ 0.0132.
  l.rel_total = total;
  const double corr = std::fmin(correlated, total);
  const double comm = std::fmin(common, corr);
  l.rel_common = comm;
  // The fmin calls above keep common ≤ correlated ≤ total; fmax keeps the square roots from seeing
  // a negative argument.
  l.rel_nuclide = std::sqrt(std::fmax(0.0, corr * corr - comm * comm));
  l.rel_independent = std::sqrt(std::fmax(0.0, total * total - corr * corr));
}

}  // namespace

bool read_certificate(const std::string& path, const NuclideLibrary& library,
                      const CertificateOptions& options, Certificate& out, std::string& error) {
  // out is reset first, so lines from an earlier call never mix in; a later failure leaves the
  // lines read so far.
  out = Certificate{};
  csv::Table t;
  std::uint64_t hash = csv::kFnvOffset;
  if (!csv::read_table(path, t, hash, error)) return false;
  const std::string tcol = time_column(t);
  if (tcol.empty()) {
    error = path + ": no reference time column (a column named reference_time...)";
    return false;
  }
  // The rate form takes precedence when the table has both rate and activity columns.
  const bool rates = t.has("gamma_per_s");
  const std::string activity_col = first_of(t, {"activity_bq", "becquerel"});
  if (!rates && activity_col.empty()) {
    error = path +
            ": neither emission rates (column gamma_per_s) nor activities (column "
            "activity_Bq) in the header";
    return false;
  }
  if (rates && !csv::require_columns(t, {"nuclide", "energy_keV"}, error)) return false;
  if (rates && !t.has("expanded_percent_k2") &&
      !(t.has("type_a_percent") && t.has("type_b_percent"))) {
    error = path +
            ": no uncertainty columns (expanded_percent_k2, or type_a_percent and type_b_percent)";
    return false;
  }
  const std::string unc_bq =
      first_of(t, {"uncertainty_bq", "standard_uncertainty_bq", "standard_uncertainty"});
  if (!rates && unc_bq.empty() && !t.has("uncertainty_percent")) {
    error = path + ": no uncertainty column (uncertainty_Bq or uncertainty_percent)";
    return false;
  }
  out.form = rates ? Certificate::kRates : Certificate::kActivities;
  // common_percent becomes a fraction so that it compares with the other relative uncertainties.
  const double common = options.common_percent / 100.0;
  bool warned_zone = false;
  for (std::size_t i = 0; i < t.rows.size(); ++i) {
    csv::RowReader r(t, i, error);
    const std::string name = r.text("nuclide");
    if (!r.ok()) return false;
    const Nuclide* n = library.find(name);
    if (n == nullptr) {
      r.fail("nuclide", "'" + name + "' is not in the nuclide library");
      return false;
    }
    const std::string when = r.text(tcol);
    if (!r.ok()) return false;
    double ref = 0;
    bool had_zone = false;
    std::string why;
    // Without a zone option, an offset of 0 is passed, so times without a zone are read as UTC.
    if (!parse_time(when, options.zone_given ? options.zone_offset_s : 0.0, ref, had_zone, why)) {
      r.fail(tcol, why);
      return false;
    }
    // warned_zone limits the warning to the first row without a zone.
    if (!had_zone && !options.zone_given && !warned_zone) {
      out.warnings.push_back(path + ":" + std::to_string(r.line()) + ": reference time '" + when +
                             "' has no zone; taken as UTC (give --timezone to say otherwise)");
      warned_zone = true;
    }
    CertificateLine base;
    base.nuclide = n->name;
    base.row = static_cast<int>(r.line());
    base.reference_time = ref;
    base.half_life_s = n->half_life_s;
    base.half_life_unc_s = n->half_life_unc_s;
    if (rates) {
      CertificateLine l = base;
      l.certified_keV = r.number("energy_keV", true);
      l.rate = r.number("gamma_per_s", true);
      const double a = r.number("type_a_percent", false) / 100.0;
      bool have_b = false, have_exp = false;
      // have_b and have_exp record whether the optional cells were filled; the check below needs
      // at least one of them.
      const double b = r.number("type_b_percent", false, 0, &have_b) / 100.0;
      const double expanded = r.number("expanded_percent_k2", false, 0, &have_exp) / 100.0;
      if (!r.ok()) return false;
      if (!(l.certified_keV > 0)) r.fail("energy_keV", "must be positive");
      else if (!(l.rate > 0)) r.fail("gamma_per_s", "must be positive");
      else if (a < 0) r.fail("type_a_percent", "must not be negative");
      else if (b < 0) r.fail("type_b_percent", "must not be negative");
      else if (expanded < 0) r.fail("expanded_percent_k2", "must not be negative");
      else if (!have_exp && !have_b)
        r.fail("expanded_percent_k2", "is empty and so is type_b_percent");
      if (!r.ok()) return false;
      // An expanded k=2 uncertainty is halved to a standard one and wins when present; otherwise A
      // and B combine in quadrature, so 1 % and 1.5 % give 1.80 %.
      const double total = have_exp ? expanded / 2.0 : std::sqrt(a * a + b * b);
      // Type B is taken as the part correlated across the nuclide's lines, and type A as the
      // independent part.
      split(total, b, common, l);
      // The library line of that nuclide closest to the certified energy.
      const NuclideLine* best = nullptr;
      // Only lines within match_keV count; the strict < keeps the first of equally close lines.
      for (const NuclideLine& nl : n->lines)
        if (std::fabs(nl.energy_keV - l.certified_keV) <= options.match_keV &&
            (best == nullptr || std::fabs(nl.energy_keV - l.certified_keV) <
                                    std::fabs(best->energy_keV - l.certified_keV)))
          best = &nl;
      l.matched = best != nullptr;
      // A row with no library line within reach is kept with its certified energy and matched
      // false, rather than failing.
      l.energy_keV = best ? best->energy_keV : l.certified_keV;
      out.lines.push_back(l);
    } else {
      const double activity = r.number(activity_col, true);
      double unc = 0;
      // The absolute uncertainty is used when its column has a value in this row; otherwise the
      // percent column is required.
      if (!unc_bq.empty() && !r.text(unc_bq, false).empty()) unc = r.number(unc_bq, true);
      else unc = r.number("uncertainty_percent", true) / 100.0 * activity;
      if (!r.ok()) return false;
      if (!(activity > 0)) r.fail(activity_col, "must be positive");
      else if (!(unc >= 0))
        r.fail(unc_bq.empty() ? "uncertainty_percent" : unc_bq, "must not be negative");
      if (!r.ok()) return false;
      bool any = false;
      for (const NuclideLine& nl : n->lines) {
        if (nl.kind != LineKind::gamma || nl.intensity < options.min_intensity) continue;
        CertificateLine l = base;
        l.certified_keV = l.energy_keV = nl.energy_keV;
        l.matched = true;
        // The rate per line is the activity times the emission probability; for example, 1000 Bq
        // at 0.85 per decay gives 850 per second.
        l.rate = activity * nl.intensity;
        // The activity's uncertainty is shared by all the nuclide's lines. The emission
        // probability's relative uncertainty is then added in quadrature to the total only, not to
        // any part.
        split(unc / activity, unc / activity, common, l);
        l.rel_emission = nl.intensity_unc / nl.intensity;
        l.rel_total = std::sqrt(l.rel_total * l.rel_total + l.rel_emission * l.rel_emission);
        out.lines.push_back(l);
        any = true;
      }
      if (!any) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%g", options.min_intensity);
        r.fail("nuclide",
               n->name + " has no gamma line of at least " + buf + " per decay in the library");
        return false;
      }
    }
  }
  // Reached when the table has no data rows.
  if (out.lines.empty()) {
    error = path + ": no certified line";
    return false;
  }
  return true;
}

}  // namespace analysis
