#include "specanalyze/amounts.h"

#include <cmath>

#include "specactivity/amounts.h"
#include "specactivity/measurement.h"

namespace specanalyze {

namespace {

using analysis::report::NuclideRow;

// The characteristic limits of a nuclide, or why there are none.
void set_limits(const specmeasure::NuclideResult& nr, NuclideRow& row) {
  if (nr.limit_line != nullptr) {
    row.decision_threshold = nr.limit_line->limits.threshold;
    row.detection_limit = nr.limit_line->limits.detection_limit;
    row.key_energy_keV = nr.limit_line->line->energy_keV;
  } else {
    row.decision_threshold = analysis::report::kNaN;
    row.detection_limit = analysis::report::kNaN;
  }
}

}  // namespace

bool measure_amounts(const std::string& name, const Context& ctx,
                     analysis::report::SpectrumReport& rep, std::string& why) {
  specmeasure::Measurement m;
  if (!specmeasure::load_measurement(name, specmeasure::AcquisitionOptions{}, m, why))
    return false;
  // The nuclides measured: those identified, and with --nuclides every one looked for.
  std::vector<const analysis::Nuclide*> list;
  for (const analysis::Nuclide& n : ctx.nuclides) {
    bool identified = false, listed = false;
    for (const NuclideRow& r : rep.nuclides)
      if (r.name == n.name) {
        listed = true;
        identified = r.identified;
      }
    if (identified || (ctx.limits_for_all) || (listed && !identified)) list.push_back(&n);
  }
  const analysis::search::SearchResult found = specmeasure::search_measurement(m);
  if (!found.ok) {
    why = "the peak search for the activities failed: " + found.error;
    return false;
  }
  std::vector<specmeasure::Correction> none;
  specmeasure::AmountSettings as;
  as.reference = m.start;
  std::vector<specmeasure::NuclideResult> results;
  std::vector<std::string> warnings;
  if (!specmeasure::compute_amounts(m, found, list, ctx.curve, none, as, results, warnings, why))
    return false;
  for (const std::string& w : warnings) rep.warnings.push_back(w);
  std::vector<double> variances;
  for (const specmeasure::NuclideResult& nr : results) {
    NuclideRow* row = nullptr;
    for (NuclideRow& r : rep.nuclides)
      if (r.name == nr.nuclide->name) row = &r;
    if (row == nullptr) {
      NuclideRow added;
      added.name = nr.nuclide->name;
      added.series = analysis::identify::series_of(*nr.nuclide);
      added.reason = "key line not found";
      rep.nuclides.push_back(added);
      row = &rep.nuclides.back();
    }
    row->quantity = "activity";
    row->unit = "Bq";
    row->scale = nr.detected && nr.activity.scale > 1.0 ? nr.activity.scale : 1.0;
    if (row->identified && nr.detected) {
      row->value = {nr.activity.activity, nr.activity.unc};
      variances.push_back(nr.activity.unc * nr.activity.unc);
      continue;
    }
    if (row->identified) {
      // Its lines named it, but the measurement of its lines does not bear it out.
      row->identified = false;
      row->value = {};
      row->reason = "its lines match peaks, but " +
                    (nr.note.empty() ? std::string("no line of it stands above its decision "
                                                   "threshold")
                                     : nr.note);
    } else if (nr.undetermined) {
      row->reason += "; " + nr.note;
    }
    set_limits(nr, *row);
  }
  // One activity a nuclide, each from its own lines: no covariance between them beyond
  // what the curve shares, which their combined uncertainties hold each for itself.
  rep.covariance.assign(variances.size(), std::vector<double>(variances.size(), 0.0));
  for (std::size_t i = 0; i < variances.size(); ++i) rep.covariance[i][i] = variances[i];
  return true;
}

}  // namespace specanalyze
