// Symmetric positive definite solver: Cholesky decomposition written row by row into the
// strictly lower triangle, forward and backward substitution, and an in-place
// Gauss-Jordan inversion of the upper triangle. All stored values are single precision;
// every inner product is summed in single precision from 0 in increasing k and then
// subtracted once, so that results are reproducible bit for bit.
#include "specfit/arrays.h"
#include "specfit/fpmath.h"
#include "specfit/routines.h"
#include "specfit/state.h"

namespace specfit {

namespace {

// Modes that decompose and solve, and modes that invert.
bool decomposes(int32_t mode) { return mode == cholmode::kSolve || mode == cholmode::kSolveInvert; }
bool inverts(int32_t mode) { return mode == cholmode::kSolveInvert || mode == cholmode::kInvert; }

// Gauss-Jordan exchange inversion of the upper triangle of a (order n), b as scratch;
// then the standard errors into d and the correlations into the strictly lower triangle.
void invert(int32_t n, MatView a, VecView b, VecView d) {
  for (int g = 1; g <= n; ++g) {
    const float h = 1.0f / a(1, 1);
    for (int i = 2; i <= n; ++i) {
      const float l = a(1, i);
      if (i > n - g + 1) {
        b(i) = l * h;
      } else {
        b(i) = -l * h;
      }
      for (int j = 2; j <= i; ++j) a(j - 1, i - 1) = a(j, i) + l * b(j);
    }
    a(n, n) = h;
    for (int j = 2; j <= n; ++j) a(j - 1, n) = b(j);
  }
  for (int i = 1; i <= n; ++i) d(i) = sqrt_f(a(i, i));
  for (int j = 2; j <= n; ++j)
    for (int k = 1; k <= j - 1; ++k) a(j, k) = a(k, j) / (d(j) * d(k));
}

}  // namespace

// Solves A x = b (modes 3, 4) and inverts A in place (modes 4, 5); see routines.h for the
// layout. ierr is the index of the first pivot that was not positive, else 0. cfac(1)
// collects the product of the pivots (the determinant), cfac(2) the rejected pivot; in
// mode 4 cfac(3) receives the sum of squares of the solution as a diagnostic.
// Other mode values do nothing beyond the order-1 path and the cfac preset.
void choleq(int32_t n, int32_t ndim, float* ap, float* bp, float* xp, float* dp, int32_t mode,
            int32_t& ierr) {
  MatView a{ap, ndim};
  VecView b{bp}, x{xp}, d{dp};
  Vec<float, 3>& cfac = chol.cfac;
  cfac(1) = 1.0f;
  cfac(2) = 1.0f;
  cfac(3) = 0.0f;
  ierr = 0;

  if (n == 1) {
    a(1, 1) = 1.0f / a(1, 1);
    x(1) = b(1) * a(1, 1);
    cfac(1) = a(1, 1);
    d(1) = sqrt_f(a(1, 1));
    return;
  }

  if (decomposes(mode)) {
    for (int i = 1; i <= n; ++i) {
      for (int j = i; j <= n; ++j) {
        float sum = 0.0f;
        for (int k = 1; k <= i - 1; ++k) sum += a(i, k) * a(j, k);
        const float s = a(i, j) - sum;
        if (j == i) {
          if (s <= 0.0f) {
            ierr = i;
            cfac(2) = s;
            return;
          }
          cfac(1) *= s;
          const float r = sqrt_f(s);
          d(i) = 1.0f / r;
        } else {
          a(j, i) = s * d(i);
        }
      }
    }
    x(1) = b(1) * d(1);
    for (int i = 2; i <= n; ++i) {
      float sum = 0.0f;
      for (int k = 1; k <= i - 1; ++k) sum += a(i, k) * x(k);
      x(i) = (b(i) - sum) * d(i);
    }
    x(n) = x(n) * d(n);
    for (int i = n - 1; i >= 1; --i) {
      float sum = 0.0f;
      for (int k = i + 1; k <= n; ++k) sum += a(k, i) * x(k);
      x(i) = (x(i) - sum) * d(i);
    }
    if (mode == cholmode::kSolveInvert) {
      float ss = 0.0f;
      for (int i = 1; i <= n; ++i) ss += x(i) * x(i);
      cfac(3) = ss;
    }
  }

  if (inverts(mode)) invert(n, a, b, d);
}

}  // namespace specfit
