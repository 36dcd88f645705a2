/*
 * Inverts a symmetric positive definite matrix: factors it as L L^T, then solves L L^T x = e_c for
 * each unit column c, filling the inverse column by column. Only the lower triangle of a is read.
 */
#include "analysis/numeric.h"

#include <cmath>

namespace analysis {

bool invert_spd(const Matrix& a, Matrix& out) {
  const std::size_t n = a.n;
  Matrix l(n);
  for (std::size_t j = 0; j < n; ++j) {
    double s = a(j, j);
    for (std::size_t k = 0; k < j; ++k) s -= l(j, k) * l(j, k);
    // A pivot that is not positive and finite means a is not positive definite; returning here
    // leaves out unchanged.
    if (!(s > 0.0) || !std::isfinite(s)) return false;
    l(j, j) = std::sqrt(s);
    for (std::size_t i = j + 1; i < n; ++i) {
      double t = a(i, j);
      for (std::size_t k = 0; k < j; ++k) t -= l(i, k) * l(j, k);
      l(i, j) = t / l(j, j);
    }
  }
  Matrix inv(n);
  std::vector<double> col(n);
  for (std::size_t c = 0; c < n; ++c) {
    // Solve L y = e_c, then L^T x = y.
    for (std::size_t i = 0; i < n; ++i) {
      double s = i == c ? 1.0 : 0.0;
      for (std::size_t k = 0; k < i; ++k) s -= l(i, k) * col[k];
      col[i] = s / l(i, i);
    }
    for (std::size_t i = n; i-- > 0;) {
      double s = col[i];
      for (std::size_t k = i + 1; k < n; ++k) s -= l(k, i) * col[k];
      col[i] = s / l(i, i);
    }
    for (std::size_t i = 0; i < n; ++i) inv(i, c) = col[i];
  }
  // out is written only after every column has been solved.
  out = inv;
  return true;
}

}  // namespace analysis
