// Standard error of a program, kept for its records: every diagnostic that the programs
// and their libraries write to standard error passes here, goes out at once (file
// descriptor 2, unbuffered, so it keeps its place among the lines of standard output) and
// is kept, so that a record of the run (specfit -json) lists what was said without
// capturing the stream.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace store {

// Most bytes kept: far more than any run writes; a runaway writer cannot make a record
// grow without bound. Everything is written whatever is kept.
inline constexpr std::size_t kMaxErrorKept = 1u << 20;

// Writes bytes to standard error now and keeps a copy.
void error_write(std::string_view bytes);
// The line and a newline.
void error_line(std::string_view line);
// Everything written through error_write so far (its first kMaxErrorKept bytes).
const std::string& error_written();

}  // namespace store
