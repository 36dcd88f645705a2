// Peak-fit driver: placeholder bodies until the peak fit lands.
#include "specfit/routines.h"
namespace specfit {
void gpkfit(const int32_t*, const int32_t*, float&) {}
void gparms(int32_t, float*, const float*, const float*, int32_t, int32_t, float&, float&, float&, float&, float) {}
void greprt(int32_t) {}
}  // namespace specfit
