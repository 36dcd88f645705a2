// An energy calibration as the store hands it over: 14 reals unpacked once into named
// values. E(x) = c0 + c1 x + c2 x^2 + c3 x^3; s0..s3 are the standard errors of the
// coefficients and rjk the correlation of cj and ck.
#pragma once

namespace specfit {

struct Calibration {
  static constexpr int kReals = 14;  // c0..c3, s0..s3, r01 r02 r03 r12 r13 r23
  float c0, c1, c2, c3;
  float s0, s1, s2, s3;
  float r01, r02, r03, r12, r13, r23;

  static Calibration unpack(const float (&v)[kReals]) {
    return {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13]};
  }
  // A calibration carries error terms when s1 is not 0.
  bool has_errors() const { return s1 != 0.0f; }
};

}  // namespace specfit
