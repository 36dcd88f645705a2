/*
 * Reads a folder's fluorescence table, checks every row, and returns the X-rays of the requested
 * elements. All rows are checked before any selection, so one bad row fails the call whatever is
 * requested; the output follows the order of `elements`, each element's lines in table order.
 */
#include "analysis/fluorescence.h"

#include <algorithm>
#include <cstdint>

#include "analysis/csv.h"

namespace analysis {

bool load_fluorescence(const std::string& dir, const std::vector<std::string>& elements,
                       std::vector<identify::ShieldXRay>& out, std::string& error) {
  // Cleared first, but a later failure leaves the lines of elements already copied.
  out.clear();
  csv::Table t;
  std::uint64_t hash = csv::kFnvOffset;
  if (!csv::read_table(dir + "/fluorescence.csv", t, hash, error)) return false;
  if (!csv::require_columns(t, {"element", "line", "energy_keV"}, error)) return false;
  std::vector<std::string> known;
  std::vector<identify::ShieldXRay> all;
  std::vector<std::string> element_of;
  for (std::size_t i = 0; i < t.rows.size(); ++i) {
    csv::RowReader r(t, i, error);
    const std::string element = r.text("element");
    const std::string line = r.text("line");
    const double e = r.number("energy_keV", true);
    const double intensity = r.number("relative_intensity", false);
    if (r.ok() && !(e > 0.0)) r.fail("energy_keV", "must be positive");
    if (r.ok() && !(intensity >= 0.0)) r.fail("relative_intensity", "must not be negative");
    if (!r.ok()) return false;
    if (std::find(known.begin(), known.end(), element) == known.end()) known.push_back(element);
    // A line "Ka1" of "Pb" gets label "Pb Ka1" and group "Pb K": the first letter joins all K
    // lines of one element, which mark_xray_peaks uses to find a group's strongest line.
    all.push_back({element + " " + line, e, element + " " + line.substr(0, 1), intensity});
    element_of.push_back(element);
  }
  // A requested element listed twice is copied twice.
  for (const std::string& want : elements) {
    if (std::find(known.begin(), known.end(), want) == known.end()) {
      std::string list;
      for (const std::string& k : known) list += (list.empty() ? "" : ", ") + k;
      error = "no fluorescence lines of '" + want + "' in " + t.path + " (it holds " + list + ")";
      return false;
    }
    for (std::size_t i = 0; i < all.size(); ++i)
      if (element_of[i] == want) out.push_back(all[i]);
  }
  return true;
}

}  // namespace analysis
