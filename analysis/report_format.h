// Line formatting for the report renderers: printf-style text appended to a string of any
// length (nothing is cut).
#pragma once

#include <string>

namespace analysis::report {

void append_format(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace analysis::report
