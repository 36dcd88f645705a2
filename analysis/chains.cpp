/*
 * Turns a candidate list into one where each short-lived daughter that a parent carries is removed
 * and, unless the library already lists its lines under the parent, its lines are copied into the
 * parent scaled to equilibrium; `carried` reports each fold, whether or not lines were copied.
 */
#include "analysis/chains.h"

#include <algorithm>

#include "analysis/identify.h"

namespace analysis {

std::vector<Nuclide> carry_daughters(const std::vector<Nuclide>& candidates,
                                     const NuclideLibrary& library,
                                     std::vector<CarriedDaughter>& carried) {
  carried.clear();
  std::vector<Nuclide> out = candidates;
  std::vector<std::string> folded;
  for (Nuclide& parent : out) {
    if (!identify::series_of(parent).empty()) continue;
    for (const DecayBranch* b : library.branches_of(parent.name)) {
      if (!b->daughter_in_library || b->daughter_stable || !(b->branching > 0.0)) continue;
      const double td = b->daughter_half_life_s;
      // The negated tests also reject NaN half-lives; a daughter living over a tenth of its
      // parent's half-life stays a rival candidate.
      if (!(td > 0.0) || td > kCarriedHalfLifeS ||
          !(td <= kCarriedHalfLifeShare * parent.half_life_s))
        continue;
      auto d = std::find_if(out.begin(), out.end(),
                            [&](const Nuclide& n) { return nuclide_key(n.name) == nuclide_key(b->daughter); });
      if (d == out.end() || !identify::series_of(*d).empty()) continue;
      // In transient equilibrium the daughter's activity is its parent's times
      // branching x T_p / (T_p - T_d).
      const double ratio = b->branching * parent.half_life_s / (parent.half_life_s - td);
      if (!b->parent_lines_include_daughter) {
        for (NuclideLine l : d->lines) {
          l.intensity *= ratio;
          l.intensity_unc *= ratio;
          parent.lines.push_back(l);
        }
        std::stable_sort(parent.lines.begin(), parent.lines.end(),
                         [](const NuclideLine& x, const NuclideLine& y) {
                           return x.energy_keV < y.energy_keV;
                         });
      }
      carried.push_back({d->name, parent.name, b->branching});
      folded.push_back(d->name);
    }
  }
  // Erasing only after the loop keeps `parent` and `d`, which point into `out`, valid while it
  // runs.
  std::erase_if(out, [&](const Nuclide& n) {
    return std::find(folded.begin(), folded.end(), n.name) != folded.end();
  });
  return out;
}

}  // namespace analysis
