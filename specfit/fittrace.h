// What the last call of the peak-fit engine did, for tests and benchmarks: the path of the
// iteration is part of the results, so it is recorded where it can be checked. Written by
// fitnls and the model evaluation only; read by nobody in the program itself.
#pragma once

#include <cstdint>

namespace specfit {

// Iterations recorded in the trace: the engine's own limit, plus the one that stops it.
inline constexpr int kTraceIterations = 33;

struct FitTrace {
  int32_t iterations;               // iterations begun (the engine's count)
  int64_t model_points;             // single-point model evaluations (all peaks)
  int32_t steps[kTraceIterations];  // ladder steps tried in iteration i + 1
  float closing[kTraceIterations];  // damping of its closing step (NaN if none)
};

extern FitTrace fittrace;

}  // namespace specfit
