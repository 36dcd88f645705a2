// Exits of the small tools (specint, chansum) and the energy of a channel position through
// a cubic calibration.
//
// Every exit writes its lines to standard output through the formatter, in order with the
// program's other lines, and ends the process; none of them returns. A program registers
// its usage line once at start (setusage) so that usage() can print it.
#pragma once

#include <cstdint>
#include <string_view>

namespace spectools {

// Exit status of crash and usage, and the status specint passes to sabend.
inline constexpr int kToolFailure = 8;
// Longest usage line kept: the invocation name is part of it and is printed exactly as
// typed, so the line has room for the longest single argument Linux passes to a program
// (131072 bytes with its terminating zero) and the rest of the longest usage line.
inline constexpr int kUsageLineMax = 131072 + 256;

// Registers the program's usage line. The first "%s" in `line` is replaced by `invoked`,
// the name under which the program was started (specint); a line without "%s" (chansum)
// is printed as it stands.
void setusage(std::string_view line, std::string_view invoked = {});

// The registered usage line, as usage() prints it.
std::string_view usageline();

// Writes the first len characters of text as one line "(a)" and exits with status 8.
[[noreturn]] void crash(std::string_view text, int32_t len);

// Writes the first len characters of text as one line, then the usage line, and exits with
// status 8. usage forwards to cusage, which does the work.
[[noreturn]] void usage(std::string_view text, int32_t len);
[[noreturn]] void cusage(std::string_view text, int32_t len);
// The same for a zero-terminated text, whose length is measured here.
[[noreturn]] void usage(const char* text);

// Writes the store client's text of its latest failure (serror) as one line "(a)" and
// exits with the given status.
[[noreturn]] void sabend(int32_t status);

// Energy e of channel position x with error de, from the calibration record cal
// (cal[0..3] = c0..c3, cal[4..7] = their errors s0..s3, cal[8..13] = the correlations r01
// r02 r03 r12 r13 r23) and the channel error dx. The polynomial and the covariance sum are
// taken in double (x is double), the coefficient-error variance in single with x squared
// rounded to single, the slope term in double rounded to single, and the square root in
// double rounded to single. Inconsistent correlations give a not-a-number error.
void ctoe(const float* cal, double x, float dx, float& e, float& de);

}  // namespace spectools
