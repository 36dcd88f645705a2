/*
 * Reads the current peak options into a layout, then maps a peak to its positions in par and maps
 * a parameter back to the peaks it moves.
 */
#include "specfit/layout.h"

#include "specfit/state.h"

namespace specfit {

ParamLayout ParamLayout::current() {
  ParamLayout l{};
  l.npeaks = bgcom1.npeaks;
  l.skewed = bgcom1.pktype == pk::kSkewgaus;
  l.sets = bgcom1.shapeopt == shape::kDifferen ? l.npeaks : bgcom1.shapeopt == shape::kSame ? 1 : 0;
  return l;
}

PeakSlots ParamLayout::peak(int32_t k) const {
  PeakSlots p{block() + 2 * k - 1, block() + 2 * k, 0, 0, 0};
  if (sets == 0) return p;
  const int32_t set = sets == 1 ? 1 : k;  // the shared set, or the peak's own
  p.w = per_set() * (set - 1) + 1;
  if (skewed) {
    p.s = p.w + 1;
    p.t = p.w + 2;
  }
  return p;
}

void ParamLayout::peaks_of(int32_t j, int32_t& first, int32_t& last) const {
  if (j > block()) {
    // Past the shape block, heights and centroids come in pairs. With a block of 3, j=6 gives
    // (6-3+1)/2 = 2, which is peak 2's height.
    first = last = (j - block() + 1) / 2;
  } else if (sets == 1) {
    first = 1;
    last = npeaks;
  } else {
    first = last = (j - 1) / per_set() + 1;
  }
}

}  // namespace specfit
