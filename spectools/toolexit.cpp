// Exits of the small tools and the calibrated energy of a channel position.
#include "spectools/toolexit.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "spectools/format.h"
#include "store/ccfile.h"
#include "store/client.h"

static_assert(FLT_EVAL_METHOD == 0, "single-precision sums must be rounded at every step");

namespace spectools {

namespace {

// The registered usage line; process-wide, set once at start.
char usage_text[kUsageLineMax];
int usage_length = 0;

// The first len characters of text, len clamped to the text.
std::string_view head(std::string_view text, int32_t len) {
  if (len <= 0) return {};
  return text.substr(0, std::min<size_t>(static_cast<size_t>(len), text.size()));
}

void append(std::string_view part) {
  const size_t room = static_cast<size_t>(kUsageLineMax - usage_length);
  const size_t n = std::min(room, part.size());
  std::memcpy(usage_text + usage_length, part.data(), n);
  usage_length += static_cast<int>(n);
}

// Ends the process with its lines delivered (the formatter's channels are cut and the
// standard streams flushed by the exit handlers). Every exit here is a failure, and leaves
// its completion code.
[[noreturn]] void leave(int status) {
  store::setcc(store::kFailedRunCode);
  std::exit(status);
}

}  // namespace

void setusage(std::string_view line, std::string_view invoked) {
  usage_length = 0;
  const size_t mark = line.find("%s");
  if (mark == std::string_view::npos) {
    append(line);
    return;
  }
  append(line.substr(0, mark));
  append(invoked);
  append(line.substr(mark + 2));
}

std::string_view usageline() { return {usage_text, static_cast<size_t>(usage_length)}; }

void crash(std::string_view text, int32_t len) {
  fmtout(kStdOut, "(a)", {head(text, len)});
  leave(kToolFailure);
}

void cusage(std::string_view text, int32_t len) {
  fmtout(kStdOut, "(a)", {head(text, len)});
  fmtout(kStdOut, "(a)", {usageline()});
  leave(kToolFailure);
}

void usage(std::string_view text, int32_t len) { cusage(text, len); }

void usage(const char* text) {
  const std::string_view t = text ? std::string_view(text) : std::string_view();
  cusage(t, static_cast<int32_t>(t.size()));
}

void sabend(int32_t status) {
  char text[store::kErrorTextLength];
  int32_t len = 0;
  store::serror(text, len);
  fmtout(kStdOut, "(a)", {head(std::string_view(text, sizeof text), len)});
  leave(status);
}

void ctoe(const float* cal, double x, float dx, float& e, float& de) {
  const float c0 = cal[0], c1 = cal[1], c2 = cal[2], c3 = cal[3];
  const float s0 = cal[4], s1 = cal[5], s2 = cal[6], s3 = cal[7];
  const float r01 = cal[8], r02 = cal[9], r03 = cal[10];
  const float r12 = cal[11], r13 = cal[12], r23 = cal[13];
  auto wide = [](float v) { return static_cast<double>(v); };

  // Energy, in double because the position is.
  const double energy = ((wide(c3) * x + wide(c2)) * x + wide(c1)) * x + wide(c0);

  // Variance from the coefficient errors, in single.
  const float x2 = static_cast<float>(x * x);
  const float p = ((s3 * s3 * x2 + s2 * s2) * x2 + s1 * s1) * x2 + s0 * s0;

  // Covariance terms tjk = 2 rjk sj sk (single), summed against powers of x in double.
  const float t01 = 2.0f * r01 * s0 * s1;
  const float t02 = 2.0f * r02 * s0 * s2;
  const float t03 = 2.0f * r03 * s0 * s3;
  const float t12 = 2.0f * r12 * s1 * s2;
  const float t13 = 2.0f * r13 * s1 * s3;
  const float t23 = 2.0f * r23 * s2 * s3;
  const double q =
      x * (wide(t01) + x * (wide(t02) + x * (wide(t03 + t12) + x * (wide(t13) + x * wide(t23)))));

  // Channel error through the slope; 2 c2 and 3 c3 are formed in single.
  const double slope = wide(c1) + wide(2.0f * c2) * x + wide(3.0f * c3) * (x * x);
  const float g = static_cast<float>(slope * wide(dx));
  const float r = g * g;

  e = static_cast<float>(energy);
  de = static_cast<float>(std::sqrt(wide(p) + q + wide(r)));
}

}  // namespace spectools
