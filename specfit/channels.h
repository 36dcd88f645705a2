// Loops over the channels of the window. The counter is 64-bit: a window may end at the
// last channel a 32-bit number holds, after which a 32-bit counter would never pass the
// end. The channels are visited in increasing order, so sums formed in the body keep
// their order.
#pragma once

#include <cstdint>

#include "specfit/routines.h"

namespace specfit {

// Calls f(ch) for ch = lo..hi.
template <class F>
inline void for_channels(int32_t lo, int32_t hi, F&& f) {
  for (int64_t ch = lo; ch <= hi; ++ch) f(static_cast<int32_t>(ch));
}

// Calls f(ch) for the channels of lo..hi that lie in a background region (ibgdef).
template <class F>
inline void for_background_channels(int32_t lo, int32_t hi, F&& f) {
  for_channels(lo, hi, [&](int32_t ch) {
    if (ibgdef(ch) != 0) f(ch);
  });
}

}  // namespace specfit
