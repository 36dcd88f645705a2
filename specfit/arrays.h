// 1-based vectors and column-major matrices, so that the fit code reads like its formulas:
// v(i) is element i (from 1), a(i, j) row i, column j. Bounds are asserted in debug builds.
#pragma once

#include <cassert>

namespace specfit {

template <class T, int N>
struct Vec {
  T v[N];
  T& operator()(int i) {
    assert(i >= 1 && i <= N);
    return v[i - 1];
  }
  const T& operator()(int i) const {
    assert(i >= 1 && i <= N);
    return v[i - 1];
  }
  T* data() { return v; }
  const T* data() const { return v; }
  static constexpr int size() { return N; }
};

// Vector whose first index is 0 (the guess record).
template <class T, int N>
struct Vec0 {
  T v[N + 1];
  T& operator()(int i) {
    assert(i >= 0 && i <= N);
    return v[i];
  }
  const T& operator()(int i) const {
    assert(i >= 0 && i <= N);
    return v[i];
  }
};

template <class T, int R, int C>
struct Mat {
  T v[R * C];
  T& operator()(int i, int j) {
    assert(i >= 1 && i <= R && j >= 1 && j <= C);
    return v[(i - 1) + (j - 1) * R];
  }
  const T& operator()(int i, int j) const {
    assert(i >= 1 && i <= R && j >= 1 && j <= C);
    return v[(i - 1) + (j - 1) * R];
  }
  T* data() { return v; }
  static constexpr int rows() { return R; }
};

// A caller's column-major matrix with leading dimension ndim (element (i, j) at
// i + (j - 1) ndim, 1-based), as the solver and the engine receive it.
struct MatView {
  float* p;
  int ndim;
  float& operator()(int i, int j) const {
    assert(i >= 1 && j >= 1 && i <= ndim);
    return p[(i - 1) + (j - 1) * ndim];
  }
};

// A caller's vector seen 1-based.
struct VecView {
  float* p;
  float& operator()(int i) const {
    assert(i >= 1);
    return p[i - 1];
  }
};

}  // namespace specfit
