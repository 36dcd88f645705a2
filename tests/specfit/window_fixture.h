// A hand-made data window in the fit records, as the option step leaves it, for the tests
// of the background model, the background fit and the centroid calculation.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "specfit/routines.h"
#include "specfit/state.h"

namespace specfit::fixture {

inline float kNaN() { return std::numeric_limits<float>::quiet_NaN(); }

// Loads a window starting at channel lo with the given counts, the markers (peak pair
// first) and the background type and weighting, sums the peak region into pktotal and
// sets the normalised abscissa.
inline void window(int32_t lo, const std::vector<float>& counts, const std::vector<int32_t>& marks,
                   int32_t bgtype, int32_t wgttype = 2) {
  reset_state();
  bgcom1.bgtype = bgtype;
  bgcom1.wgttype = wgttype;
  bgcom1.ncoef = 1;
  chnmk2.winlo = lo;
  // In 64 bits: a window that ends at channel 2147483647 would overflow lo + size on the way.
  chnmk2.winhi = static_cast<int32_t>(int64_t{lo} + static_cast<int64_t>(counts.size()) - 1);
  spdata.choff = -lo;
  for (size_t i = 0; i < counts.size(); ++i) spdata.counts(static_cast<int>(i) + 1) = counts[i];
  chnmk1.nmarks = static_cast<int32_t>(marks.size());
  for (size_t i = 0; i < marks.size(); ++i) chnmk1.marks(static_cast<int>(i) + 1) = marks[i];
  chnmk2.pklo = marks[0];
  chnmk2.pkhi = marks[1];
  float total = 0.0f;
  // A 64-bit channel: the loop must step past a peak region that ends at 2147483647.
  for (int64_t c = chnmk2.pklo; c <= chnmk2.pkhi; ++c)
    total += spdata.counts(static_cast<int>(c - lo + 1));
  bgcom2.pktotal = total;
  cpnorm();
}

}  // namespace specfit::fixture
