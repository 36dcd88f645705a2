// The named-value hooks through which the fit offers its results, seen from outside so
// that a test can watch the names and values. By default they are the hooks of the
// argument library, which do nothing.
#pragma once

#include <cstdint>
#include <string_view>

namespace specfit {

using ResultHook = void (*)(std::string_view name, int32_t len, float value);
using PeakHook = void (*)(std::string_view name, int32_t len, int32_t value);
// Receives ("CENTROIDi", cent(i)) and ("CENTROIDERRORi", centerr(i)) for each reported peak.
extern ResultHook result_hook;
// Receives ("PEAKk", rounded centroid channel of peak k) after the fit is drawn.
extern PeakHook peak_hook;

}  // namespace specfit
