// The arithmetic of one integration: total and background areas, the centroid of the
// counts above a straight background, the peak width from the second moment, and their
// errors. A pure function of the counts, kept apart from the store and the printing.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <span>

static_assert(FLT_EVAL_METHOD == 0, "single-precision sums must be rounded at every step");

namespace specint {

// Most channels one integration holds: the count buffer is a fixed array.
inline constexpr int32_t kMaxChannels = 65536;
// FWHM over standard deviation of a Gaussian, as the single-precision constant 2.35
// (2.3499999) widened: the widths printed were always computed with that value.
inline constexpr double kFwhmPerSigma = static_cast<double>(2.35f);
// Below this magnitude a net area counts as zero (single-precision 1.0E-6, widened).
inline constexpr double kTiny = static_cast<double>(1.0e-6f);

// Results of one integration. Areas and moments in counts, positions in channels.
struct IntSums {
  double total = 0.0;       // T, gross counts of the range
  double background = 0.0;  // B, counts under the straight line between the end channels
  double net = 0.0;         // P, net area (the total when the net area is not positive)
  double centroid = 0.0;    // channel
  float cenerr = 0.0f;      // centroid error, channels
  float areaerr = 0.0f;     // error of the net area, counts (set only with the width)
  double width = 0.0;       // FWHM, channels (0 when it cannot be computed)
  float widtherr = 0.0f;    // error of the width, channels
  bool widthok = true;      // width, width error and area error are meaningful
  bool incompat = false;    // net area not positive: the centroid is that of the total
};

// Integrates the counts c[0..N] of channels l1..l2 (N = l2 - l1 >= 1, c.size() == N + 1).
// Precisions: sums in double; the background b(i) = (c0 (N - i) + cN i) / N in double, so
// that neither an integer product overflows nor a division truncates; V and W2 are
// single-precision running sums to which each term is added after being formed in
// double; the errors are single precision.
inline IntSums intsum(std::span<const int32_t> c, int32_t l1, int32_t l2) {
  IntSums s;
  const int32_t n = l2 - l1;
  const double dn = static_cast<double>(n);
  const double c0 = static_cast<double>(c[0]);
  const double cn = static_cast<double>(c[static_cast<size_t>(n)]);
  auto count = [&](int32_t i) { return static_cast<double>(c[static_cast<size_t>(i)]); };
  auto bg = [&](int32_t i) {
    return (c0 * static_cast<double>(n - i) + cn * static_cast<double>(i)) / dn;
  };

  double moment = 0.0;
  for (int32_t i = 0; i <= n; ++i) {
    const double b = bg(i);
    s.total += count(i);
    s.background += b;
    moment += (count(i) - b) * static_cast<double>(i);
  }
  s.net = s.total - s.background;
  if (s.net <= 0.0) {
    s.widthok = false;
    s.incompat = true;
    s.net = s.total;
    moment = 0.0;
    for (int32_t i = 0; i <= n; ++i) moment += count(i) * static_cast<double>(i);
  }

  if (std::fabs(s.net) > kTiny) {
    s.centroid = static_cast<double>(l1) + moment / s.net;
  } else {
    // Halfway between the limits in integer division (toward zero); summed in 64 bits
    // because two channel numbers may not fit 32 bits together.
    s.centroid = static_cast<double>((static_cast<int64_t>(l1) + l2) / 2);
  }

  if (s.total + s.background <= 0.0) s.widthok = false;
  if (s.widthok) s.areaerr = static_cast<float>(std::sqrt(s.total + s.background));

  const double xc = s.centroid - static_cast<double>(l1);
  float v = 0.0f;
  double q = 0.0;
  for (int32_t i = 0; i <= n; ++i) {
    const double d = static_cast<double>(i) - xc;
    const double b = bg(i);
    v = static_cast<float>(static_cast<double>(v) + (count(i) + b) * (d * d));
    q += (count(i) - b) * (d * d);
  }
  if (v <= 0.0f || q <= 0.0) s.widthok = false;
  if (s.widthok) {
    const float root = static_cast<float>(std::sqrt(static_cast<double>(v)));
    s.cenerr = static_cast<float>(static_cast<double>(root) / s.net);
    s.width = kFwhmPerSigma * std::sqrt(q / s.net);
  }

  const double w = s.width;
  float w2 = 0.0f;
  for (int32_t i = 0; i <= n; ++i) {
    const double d = static_cast<double>(i) - xc;
    const float u = static_cast<float>(kFwhmPerSigma * kFwhmPerSigma * (d * d) - w * w);
    const double du = static_cast<double>(u);
    w2 = static_cast<float>(static_cast<double>(w2) + du * du * (count(i) + bg(i)));
  }
  if (w2 <= 0.0f || w <= kTiny) s.widthok = false;
  if (s.widthok) {
    const float root = static_cast<float>(std::sqrt(static_cast<double>(w2)));
    s.widtherr = static_cast<float>(static_cast<double>(root) / (2.0 * w * s.net));
  }
  return s;
}

}  // namespace specint
