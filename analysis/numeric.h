// Small numeric helpers shared by the analysis library: a dense symmetric matrix in
// row-major storage and the few operations that generalised least squares needs.
#pragma once

#include <cstddef>
#include <vector>

namespace analysis {

// A dense n x n matrix, row-major.
struct Matrix {
  std::size_t n = 0;
  std::vector<double> v;
  Matrix() = default;
  explicit Matrix(std::size_t size) : n(size), v(size * size, 0.0) {}
  double& operator()(std::size_t i, std::size_t j) { return v[i * n + j]; }
  double operator()(std::size_t i, std::size_t j) const { return v[i * n + j]; }
};

// Inverse of a symmetric positive definite matrix by Cholesky factorisation. Returns false
// (and leaves out unchanged) when a is not positive definite.
bool invert_spd(const Matrix& a, Matrix& out);

}  // namespace analysis
