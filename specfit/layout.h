// The layout of the peak-fit parameters in par, asked by every routine that reads or
// writes a peak's values (the peak model, the option check, the driver, the engines, the
// shapes file, the record): a block of shape values at the front (one set per peak for
// "differen", one set for all for "same", none for "keep" and "type", whose shapes stay in
// the shapes record), then H1, C1, ..., Hn, Cn. A set is W, or W, S, T for skewed peaks.
#pragma once

#include <cstdint>

namespace specfit {

// 1-based positions in par of the values of one peak; 0 for a value that is not in par
// (a fixed shape, or the skew and tail of a Gaussian).
struct PeakSlots {
  int32_t h, c, w, s, t;
};

struct ParamLayout {
  int32_t npeaks;  // peaks of the fit
  int32_t sets;    // shape sets in par: npeaks, 1 or 0
  bool skewed;     // a set is W, S, T (else W)
  // The layout of the current options (bgcom1: pktype, shapeopt, npeaks).
  static ParamLayout current();
  int32_t per_set() const { return skewed ? 3 : 1; }
  // Length of the shape block, and the number of fit parameters.
  int32_t block() const { return sets * per_set(); }
  int32_t count() const { return block() + 2 * npeaks; }
  bool shapes_fitted() const { return sets > 0; }
  // The positions of peak k (1..npeaks).
  PeakSlots peak(int32_t k) const;
  // The peaks whose value depends on parameter j (1-based): first..last. A height or a
  // centroid moves its own peak, a shape value its peak, a shared shape every peak.
  void peaks_of(int32_t j, int32_t& first, int32_t& last) const;
};

}  // namespace specfit
