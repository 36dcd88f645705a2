// Axis ticks: values at 1, 2 or 5 times a power of ten for a linear axis, decades (with 2
// and 5 between them when the axis spans few decades) for a logarithmic one, and the text
// of each tick value.
#pragma once

#include <string>
#include <vector>

namespace specplot {

struct Tick {
  double value = 0.0;
  std::string label;  // empty: a minor tick without a label
};

// Step of a linear axis: the smallest of 1, 2, 5 times a power of ten that is at least
// span / target (target = the wanted number of intervals, at least 1). span > 0.
double nice_step(double span, int target);

// Ticks of a linear axis over [lo, hi] (lo < hi): every multiple of nice_step(hi - lo,
// target), or of min_step when that is larger, inside the range, labelled with just
// enough decimals for the step. An axis of whole quantities (channels, counts) passes a
// min_step of 1 so that a short range gets no ticks between them.
std::vector<Tick> linear_ticks(double lo, double hi, int target, double min_step = 0.0);

// Ticks of a logarithmic axis over [lo, hi], 0 < lo < hi: labelled decades; when the range
// spans about three decades or less, also 2 and 5 times each decade, labelled.
std::vector<Tick> log_ticks(double lo, double hi);

// Text of a tick value with the given number of decimals, without a sign on zero;
// values of 1e6 or more in magnitude with decimals 0 are written in exponent form "1e+06".
std::string tick_label(double value, int decimals);

}  // namespace specplot
