// Peak model: placeholder bodies until the peak fit lands.
#include "specfit/routines.h"
namespace specfit {
void getprm(const float*, int32_t, float& h, float& c, float& w, float& s, float& t) { h = c = w = s = t = 0.0f; }
void excalc(float, int32_t, const float*, float& value) { value = 0.0f; }
void functn(int32_t, const float*, float*, int32_t, const float*) {}
}  // namespace specfit
