// The report's result hook, seen from outside so that a test can watch the named values
// that the report offers. By default it is the hook of the argument library, which does
// nothing.
#pragma once

#include <cstdint>
#include <string_view>

namespace specfit {

using ResultHook = void (*)(std::string_view name, int32_t len, float value);
// Receives ("CENTROIDi", cent(i)) and ("CENTROIDERRORi", centerr(i)) for each reported peak.
extern ResultHook result_hook;

}  // namespace specfit
