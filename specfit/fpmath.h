// Every exponential, logarithm and power of the fit program goes through this header, so
// that the precision of each is stated once and results are reproducible bit for bit.
// "double, rounded" means: widen the single-precision argument, call the C library's
// double-precision function, round the result once to single precision.
#pragma once

#include <cmath>
#include <cstdint>

namespace specfit {

// e^x computed in double from the single argument, rounded to single.
inline float exp_dr(float x) { return static_cast<float>(std::exp(static_cast<double>(x))); }

// ln x computed in double, rounded to single.
inline float log_dr(float x) { return static_cast<float>(std::log(static_cast<double>(x))); }

// log10 x computed in double, rounded to single.
inline float log10_dr(float x) { return static_cast<float>(std::log10(static_cast<double>(x))); }

// 10^x computed in double, rounded to single.
inline float pow10_dr(float x) {
  return static_cast<float>(std::pow(10.0, static_cast<double>(x)));
}

// h x e^e with the product formed in double (h widened, the exponential of the widened e)
// and rounded once to single: the value of one peak.
inline float scaled_exp_dr(float h, float e) {
  return static_cast<float>(static_cast<double>(h) * std::exp(static_cast<double>(e)));
}

// x^n for n >= 0 by square-and-multiply in single precision, as a run-time integer power
// does it: the result starts from the lowest set bit's power, then x is squared and
// multiplied in for each further set bit. x^0 is 1, also for x = 0.
inline float ipow(float x, int32_t n) {
  float y = 1.0f;
  if (n <= 0) return y;
  uint32_t u = static_cast<uint32_t>(n);
  bool first = true;
  for (;;) {
    if (u & 1u) {
      y = first ? x : y * x;
      first = false;
    }
    u >>= 1;
    if (u == 0) break;
    x = x * x;
  }
  return y;
}

// Square root in single precision (exactly rounded by IEEE).
inline float sqrt_f(float x) { return std::sqrt(x); }

// A single value converted to a 32-bit integer by truncation toward zero; NaN, infinite
// or out-of-range values give -2147483648.
inline int32_t trunc_i(float v) {
  if (!(v > -2147483904.0f && v < 2147483648.0f)) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Nearest integer, halves away from zero, as the system states it: one half added (or
// subtracted) in single precision, then truncation toward zero. Not std::lround: they
// differ at 0.49999997.
inline int32_t round_half_away(float b) {
  if (b >= 0.0f) return trunc_i(b + 0.5f);
  return trunc_i(b - 0.5f);
}

}  // namespace specfit
