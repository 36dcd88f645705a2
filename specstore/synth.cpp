// Synthetic spectra (see synth.h).
#include "specstore/synth.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace specstore::synth {

namespace {

// ln 2 split so that k * kLn2Hi is exact for the k of any finite exponential.
constexpr double kLn2Hi = 6.93147180369123816490e-01;
constexpr double kLn2Lo = 1.90821492927058770002e-10;
constexpr double kLn2 = 0.693147180559945309417;
constexpr double kInvLn2 = 1.44269504088896340736;
constexpr double kTwoOverSqrtPi = 1.12837916709551257390;
constexpr double kSqrtHalf = 0.70710678118654752440;
constexpr double kLogTwoPi = 1.83787706640934548356;
// Beyond these the exponential overflows or vanishes in double.
constexpr double kExpMax = 709.0;
constexpr double kExpMin = -745.0;
// |x| beyond which erf(x) is +-1 to double precision (erfc(6) < 2.2e-17).
constexpr double kErfSaturate = 6.0;
// Below this mean the Poisson sampler multiplies uniforms; above, transformed rejection.
constexpr double kSmallMean = 10.0;
// sigma = FWHM / (2 sqrt(2 ln 2)).
constexpr double kFwhmToSigma = 0.42466090014400952136;

std::string num(double v) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// log k! for k >= 0.
double log_factorial(int64_t k) {
  if (k < 10) {
    double f = 1;
    for (int64_t i = 2; i <= k; ++i) f *= static_cast<double>(i);
    return log_d(f);
  }
  const double x = static_cast<double>(k);
  const double ix = 1 / x, ix2 = ix * ix;
  // Stirling's series: ample at k >= 10 for an acceptance test.
  return x * log_d(x) - x + 0.5 * (kLogTwoPi + log_d(x)) +
         ix * (1.0 / 12 - ix2 * (1.0 / 360 - ix2 / 1260));
}

// Fraction of a unit Gaussian (centre mu, width sigma) inside [a, b].
double gauss_in(double a, double b, double mu, double sigma) {
  const double k = 1 / (sigma * 1.41421356237309504880);
  return 0.5 * (erf_d((b - mu) * k) - erf_d((a - mu) * k));
}

// Fraction of the low-side exponential tail (decay length lambda, ending at mu) in [a, b].
double tail_in(double a, double b, double mu, double lambda) {
  auto cdf = [&](double x) { return x >= mu ? 1.0 : exp_d((x - mu) / lambda); };
  return cdf(b) - cdf(a);
}

}  // namespace

double exp_d(double x) {
  if (x != x) return x;
  if (x > kExpMax) return HUGE_VAL;
  if (x < kExpMin) return 0;
  const double k = std::floor(x * kInvLn2 + 0.5);
  const double r = (x - k * kLn2Hi) - k * kLn2Lo;  // |r| <= 0.35
  // Taylor series to the 20th power, in Horner form: error far below one ulp.
  double sum = 1;
  for (int n = 20; n >= 1; --n) sum = 1 + sum * r / n;
  return std::ldexp(sum, static_cast<int>(k));  // scaling by 2^k is exact
}

double log_d(double x) {
  if (x != x || x < 0) return NAN;
  if (x == 0) return -HUGE_VAL;
  if (x == HUGE_VAL) return x;
  int e = 0;
  double m = std::frexp(x, &e);  // exact: m in [0.5, 1)
  if (m < kSqrtHalf) {
    m *= 2;
    --e;
  }
  // log m = 2 atanh(s), s = (m - 1) / (m + 1), |s| < 0.172.
  const double s = (m - 1) / (m + 1), s2 = s * s;
  double sum = 0;
  for (int n = 41; n >= 3; n -= 2) sum = (sum + 1.0 / n) * s2;
  return e * kLn2 + 2 * s * (1 + sum);
}

double erf_d(double x) {
  if (x != x) return x;
  if (x > kErfSaturate) return 1;
  if (x < -kErfSaturate) return -1;
  // erf x = 2/sqrt(pi) exp(-x^2) sum_n (2x^2)^n x / (1 3 5 ... (2n+1)): all terms of one
  // sign, so no cancellation.
  const double t = 2 * x * x;
  double term = x, sum = x;
  for (int n = 1; n < 400; ++n) {
    term *= t / (2 * n + 1);
    sum += term;
    if (std::fabs(term) <= 1e-17 * std::fabs(sum)) break;
  }
  return kTwoOverSqrtPi * exp_d(-x * x) * sum;
}

Random::Random(uint64_t seed) {
  uint64_t z = seed;
  for (auto& s : s_) {  // splitmix64
    z += 0x9e3779b97f4a7c15ULL;
    uint64_t v = z;
    v = (v ^ (v >> 30)) * 0xbf58476d1ce4e5b9ULL;
    v = (v ^ (v >> 27)) * 0x94d049bb133111ebULL;
    s = v ^ (v >> 31);
  }
}

uint64_t Random::next() {
  auto rotl = [](uint64_t v, int k) { return (v << k) | (v >> (64 - k)); };
  const uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

double Random::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

int64_t poisson(Random& r, double mean) {
  if (!(mean > 0)) return 0;
  if (mean < kSmallMean) {
    // Multiply uniforms until the product falls below exp(-mean).
    const double limit = exp_d(-mean);
    int64_t k = 0;
    double p = r.uniform();
    while (p > limit) {
      ++k;
      p *= r.uniform();
    }
    return k;
  }
  // Transformed rejection with squeeze (Hormann 1993).
  const double slam = std::sqrt(mean), loglam = log_d(mean);
  const double b = 0.931 + 2.53 * slam, a = -0.059 + 0.02483 * b;
  const double invalpha = 1.1239 + 1.1328 / (b - 3.4), vr = 0.9277 - 3.6224 / (b - 2);
  for (;;) {
    const double u = r.uniform() - 0.5, v = r.uniform();
    const double us = 0.5 - std::fabs(u);
    const double k = std::floor((2 * a / us + b) * u + mean + 0.43);
    if (us >= 0.07 && v <= vr) return static_cast<int64_t>(k);
    if (k < 0 || (us < 0.013 && v > us)) continue;
    if (log_d(v) + log_d(invalpha) - log_d(a / (us * us) + b) <=
        -mean + k * loglam - log_factorial(static_cast<int64_t>(k)))
      return static_cast<int64_t>(k);
  }
}

std::vector<double> expected(const Params& p) {
  std::vector<double> e(static_cast<size_t>(p.channels), 0.0);
  for (int32_t i = 0; i < p.channels; ++i) {
    const double c = static_cast<double>(p.first) + i;
    double v = 0;
    if (p.background.kind == Background::Linear) v = p.background.flat + p.background.slope * c;
    else v = p.background.amp * exp_d(-c / p.background.decay);
    if (v < 0) v = 0;
    for (const Peak& pk : p.peaks) {
      const double sigma = pk.fwhm * kFwhmToSigma;
      v += pk.area * (1 - pk.tail) * gauss_in(c - 0.5, c + 0.5, pk.centroid, sigma);
      if (pk.tail > 0) v += pk.area * pk.tail * tail_in(c - 0.5, c + 0.5, pk.centroid, pk.fwhm);
    }
    e[static_cast<size_t>(i)] = v;
  }
  return e;
}

std::vector<int32_t> counts(const Params& p) {
  const std::vector<double> e = expected(p);
  std::vector<int32_t> out(e.size());
  Random r(p.seed);
  for (size_t i = 0; i < e.size(); ++i) {
    if (!(e[i] <= 2147483647.0))
      throw std::runtime_error("expected count at channel " +
                               std::to_string(p.first + static_cast<int64_t>(i)) +
                               " exceeds 32 bits");
    const int64_t n = p.noiseless ? static_cast<int64_t>(e[i] + 0.5) : poisson(r, e[i]);
    if (n > 2147483647)
      throw std::runtime_error("count at channel " +
                               std::to_string(p.first + static_cast<int64_t>(i)) +
                               " exceeds 32 bits");
    out[i] = static_cast<int32_t>(n);
  }
  return out;
}

std::string truth(const Params& p, const std::vector<int32_t>& c) {
  std::string s = "channels " + std::to_string(p.channels) + " first " + std::to_string(p.first) +
                  " seed " + std::to_string(p.seed) + " noise " +
                  (p.noiseless ? "none" : "poisson") + "\n";
  const double lo = static_cast<double>(p.first) - 0.5, hi = lo + p.channels;
  int n = 0;
  for (const Peak& pk : p.peaks) {
    const double sigma = pk.fwhm * kFwhmToSigma;
    const double inside =
        pk.area * ((1 - pk.tail) * gauss_in(lo, hi, pk.centroid, sigma) +
                   (pk.tail > 0 ? pk.tail * tail_in(lo, hi, pk.centroid, pk.fwhm) : 0));
    s += "peak " + std::to_string(++n) + " centroid " + num(pk.centroid) + " area " + num(pk.area) +
         " fwhm " + num(pk.fwhm) + " sigma " + num(sigma) + " tail " + num(pk.tail) + " expected " +
         num(inside) + "\n";
  }
  if (p.background.kind == Background::Linear)
    s += "background linear flat " + num(p.background.flat) + " slope " + num(p.background.slope) +
         "\n";
  else
    s += "background exp amp " + num(p.background.amp) + " decay " + num(p.background.decay) + "\n";
  double total_expected = 0;
  for (double v : expected(p)) total_expected += v;
  int64_t total = 0;
  for (int32_t v : c) total += v;
  s += "total expected " + num(total_expected) + " counts " + std::to_string(total) + "\n";
  return s;
}

}  // namespace specstore::synth
