// Decay chains in identification. A parent whose daughter lives minutes to weeks, and far
// shorter than itself, is always in equilibrium with it after a normal delay between
// sampling and counting (Cs-137 and Ba-137m, Ce-144 and Pr-144, Ru-106 and Rh-106): the
// two are one candidate, the parent carrying its daughter's lines, never two rivals for
// the same peaks. Members of the long natural series (Ra-226 and its progeny, Th-228 and
// its progeny) are not carried: a sample is in equilibrium only when sealed long enough,
// so by default each member is measured on its own lines.
//
// Plain values in, plain values out.
#pragma once

#include <string>
#include <vector>

#include "analysis/nuclides.h"

namespace analysis {

// A daughter is carried by its parent when it lives at most this long (seconds: sixty
// days, past Te-125m's 57) and at most this share of its parent's half-life.
inline constexpr double kCarriedHalfLifeS = 60.0 * 86400.0;
inline constexpr double kCarriedHalfLifeShare = 0.1;

struct CarriedDaughter {
  std::string daughter;
  std::string parent;
  double branching = 0;  // daughters per parent decay
};

// The candidates with each daughter that its parent carries folded into the parent: the
// daughter's lines (times the branching and the equilibrium ratio of activities) join the
// parent's unless the library lists them under the parent already, and the daughter is
// no longer a candidate of its own. `carried` lists what was folded.
std::vector<Nuclide> carry_daughters(const std::vector<Nuclide>& candidates,
                                     const NuclideLibrary& library,
                                     std::vector<CarriedDaughter>& carried);

}  // namespace analysis
