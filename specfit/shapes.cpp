// Shapes: placeholder bodies until the peak fit lands.
#include "specfit/routines.h"
namespace specfit {
void setprm(float& w0, float& s0, float& t0) { w0 = 10.0f; s0 = t0 = 0.0f; }
void putprm(int32_t) {}
}  // namespace specfit
