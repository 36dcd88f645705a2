// Nonlinear engine: placeholder bodies until the peak fit lands.
#include "specfit/routines.h"
namespace specfit {
void fitnls(int32_t, const float*, const float*, float*, float*, int32_t, float*, float*, float*,
            int32_t, float*, float*, float, float&, int32_t& ierr) { ierr = 0; }
float fitchi(int32_t, const float*, const float*, const float*, float*, int32_t, const float*) { return 0.0f; }
void fitdrv(float*, float, float, int32_t, float*, int32_t) {}
}  // namespace specfit
