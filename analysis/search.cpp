#include "analysis/search.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <numeric>

#include "analysis/peakwidth.h"

namespace analysis::search {
namespace {

// FWHM = kFwhmPerSigma x standard deviation of a Gaussian.
constexpr double kFwhmPerSigma = 2.3548200450309493;
// Energy of the annihilation line, keV.
constexpr double kAnnihilationKeV = 510.9989;
// Widest clipping half-window of the continuum, in expected FWHM: a Gaussian's base spans
// about 2.5 FWHM, and three FWHM also clip a doublet whose members are a FWHM or two apart.
constexpr double kSnipWindowFwhm = 3.0;
// Half-width of the moving average that smooths the counts before clipping, in expected
// FWHM: enough to take the low bias of clipping noisy counts below a tenth of the area's
// uncertainty (area pulls over seeds), while a peak stays a peak.
constexpr double kSmoothFwhm = 1.0;
// Half-width of the filter in standard deviations of the peak: its negative lobes end
// there.
constexpr double kFilterHalfWidthSigma = 3.0;
// Half-width of the window a peak's area and moments are taken over, in expected FWHM
// (+-2.9 standard deviations: 99.6 % of a Gaussian).
constexpr double kAreaHalfWidthFwhm = 1.25;
// Members closer than this many expected FWHM are a multiplet.
constexpr double kMultipletFwhm = 2.0;
// A measured FWHM beyond these factors of the expected one (and by more than
// kWidthSigmas of its uncertainty) is "much wider" (an unresolved multiplet) or "too
// narrow" (a pulser, or a spike).
constexpr double kWideFactor = 1.15;
constexpr double kNarrowFactor = 0.75;
constexpr double kWidthSigmas = 3.0;
// Peak regions reach this many expected FWHM beyond the outer members; members closer
// than twice that share one region.
constexpr double kRegionFwhm = 2.0;
// Background regions are this many expected FWHM wide (at least kMinBackground channels).
constexpr double kBackgroundFwhm = 2.0;
constexpr int kMinBackground = 3;
// specfit fits at most 20 peaks in one region.
constexpr int kMaxRegionMembers = 20;
// Width estimate: trial widths (channels) from kTrialFirst by factors of kTrialStep, up to
// a sixteenth of the spectrum and kTrialLast; of the kEstimateCandidates most significant
// candidates above kEstimateSignificance, up to kEstimatePeaks isolated ones are measured
// (isolated: no other candidate within kIsolationFwhm of the narrower of their widths, so
// that the top and a standard deviation or two either side belong to the peak alone, while
// a broad hump under a narrow peak does not count); a peak whose width is
// more than kEstimateOutlier (relative) off the fitted curve is left out.
constexpr double kTrialFirst = 1.5;
constexpr double kTrialStep = 1.5;
constexpr double kTrialLast = 128.0;
constexpr int kEstimatePeaks = 20;
constexpr int kEstimateCandidates = 60;
// The self-consistent width measurement stops when a step changes it by less than
// kWidthSettled (relative), or after kWidthIterations steps.
constexpr int kWidthIterations = 8;
constexpr double kWidthSettled = 0.01;
constexpr double kGaussianShape = 0.4;
constexpr double kEstimateSignificance = 10.0;
constexpr double kIsolationFwhm = 1.5;
constexpr double kEstimateOutlier = 0.2;
// An estimate from fewer peaks than this cannot tell a pulser or a doublet from the
// detector's width: no peak is then judged by its width.
constexpr int kMinWidthPeaks = 4;
// Channels either side of a peak whose continuum the width estimate clips, in trial widths.
constexpr long kEstimateReach = 8;
// Confirmation: a member is kept when its fitted area is at least kConfirmSigmas standard
// uncertainties; a region is refitted at most kConfirmRounds times as members are dropped;
// a hidden member must lie at least kHiddenFwhm expected FWHM from every member (a member
// of a pair half a FWHM apart is still found, as the doublet benchmark shows).
constexpr double kConfirmSigmas = 3.0;
constexpr int kConfirmRounds = 4;
constexpr double kHiddenFwhm = 0.5;
// Widest expected FWHM accepted, as a fraction of the spectrum's channels.
constexpr double kMaxFwhmFraction = 0.25;
// Narrowest expected FWHM used, channels.
constexpr double kMinFwhm = 0.5;
// The window correction of the second moment: repeated this often, and never taken below
// kMinTruncation (a window of about one standard deviation, where the moment says little).
constexpr int kTruncationIterations = 5;
constexpr double kMinTruncation = 0.3;

double sq(double x) { return x * x; }

// Log-log-square-root transform of a count and its inverse: the clipping works on values
// where peaks of very different heights look alike.
double lls(double y) { return std::log(std::log(std::sqrt(y + 1.0) + 1.0) + 1.0); }
double lls_inverse(double v) { return sq(std::exp(std::exp(v) - 1.0) - 1.0) - 1.0; }

// One clipping pass of SNIP at half-window up: w[i] = min(v[i], (v[i - up] + v[i + up]) / 2)
// where up is within the element's window (every element's when window is null), else
// v[i], for the elements that have both neighbours (the others are left as they are).
[[gnu::target_clones("avx2", "default")]] void clip_pass(const double* v, double* w, size_t n,
                                                        size_t up, const int* window) {
  const int p = static_cast<int>(up);
  if (window == nullptr)
    for (size_t i = up; i + up < n; ++i) w[i] = std::min(v[i], 0.5 * (v[i - up] + v[i + up]));
  else
    for (size_t i = up; i + up < n; ++i) {
      const double clipped = std::min(v[i], 0.5 * (v[i - up] + v[i + up]));
      w[i] = p <= window[i] ? clipped : v[i];
    }
}

// The zero-area filter for a FWHM (channels): the negative second derivative of a Gaussian
// of that width, sampled at whole channels over +-kFilterHalfWidthSigma standard
// deviations (at least +-2), minus its mean so that a straight continuum gives 0.
std::vector<double> make_filter(double fwhm) {
  const double sigma = fwhm / kFwhmPerSigma;
  const int half = std::max(2, static_cast<int>(std::ceil(kFilterHalfWidthSigma * sigma)));
  std::vector<double> f(static_cast<size_t>(2 * half + 1));
  for (int j = -half; j <= half; ++j) {
    const double u = sq(j / sigma);
    f[static_cast<size_t>(j + half)] = (1.0 - u) * std::exp(-0.5 * u);
  }
  const double mean = std::accumulate(f.begin(), f.end(), 0.0) / static_cast<double>(f.size());
  for (double& v : f) v -= mean;
  return f;
}

// A zero-area filter and the squares of its taps.
struct Filter {
  std::vector<double> taps, squares;
};

// Filters by width, made once per width rounded to kFilterStep channels.
class FilterBank {
 public:
  static long key(double fwhm) { return std::lround(fwhm / kFilterStep); }
  const Filter& get(long key) {
    auto it = bank_.find(key);
    if (it == bank_.end()) {
      Filter f;
      f.taps = make_filter(std::max(kMinFwhm, static_cast<double>(key) * kFilterStep));
      f.squares.resize(f.taps.size());
      for (size_t j = 0; j < f.taps.size(); ++j) f.squares[j] = f.taps[j] * f.taps[j];
      it = bank_.emplace(key, std::move(f)).first;
    }
    return it->second;
  }

 private:
  static constexpr double kFilterStep = 0.02;  // channels
  std::map<long, Filter> bank_;
};

// s[i] = sum_j f[j] y[i - half + j] / sqrt(sum_j f[j]^2 max(y[i - half + j], 1)) for i in
// [from, to); y holds the terms of every output below limit (>= to), so that a last block
// may be worked whole and only its outputs below to kept. Each output adds its terms in the order of the taps,
// one after another; a block of kBlock outputs is worked at once so that their sums run
// side by side (the sums, and so the significances, are the same to the bit as one output
// at a time).
[[gnu::target_clones("avx2", "default")]] void filter_range(const double* y, const Filter& f,
                                                           size_t from, size_t to, size_t limit,
                                                           double* s) {
  // Four doubles a vector, four vectors a block: sixteen outputs' sums and variances
  // advance side by side.
  using V4 = double __attribute__((vector_size(32)));
  constexpr size_t kLanes = 4, kBlock = 4 * kLanes;
  const V4 one = {1.0, 1.0, 1.0, 1.0};
  const size_t len = f.taps.size(), half = len / 2;
  const double* taps = f.taps.data();
  const double* squares = f.squares.data();
  size_t i = from;
  for (; i < to && i + kBlock <= limit; i += kBlock) {
    V4 s0 = {}, s1 = {}, s2 = {}, s3 = {}, v0 = {}, v1 = {}, v2 = {}, v3 = {};
    const double* a = y + (i - half);
    for (size_t j = 0; j < len; ++j) {
      const V4 fj = {taps[j], taps[j], taps[j], taps[j]};
      const V4 qj = {squares[j], squares[j], squares[j], squares[j]};
      V4 a0, a1, a2, a3;
      std::memcpy(&a0, a + j, sizeof a0);
      std::memcpy(&a1, a + j + 4, sizeof a1);
      std::memcpy(&a2, a + j + 8, sizeof a2);
      std::memcpy(&a3, a + j + 12, sizeof a3);
      s0 += fj * a0;
      s1 += fj * a1;
      s2 += fj * a2;
      s3 += fj * a3;
      // std::max(a, 1.0), lane by lane
      v0 += qj * (a0 < one ? one : a0);
      v1 += qj * (a1 < one ? one : a1);
      v2 += qj * (a2 < one ? one : a2);
      v3 += qj * (a3 < one ? one : a3);
    }
    const V4 sums[4] = {s0, s1, s2, s3}, vars[4] = {v0, v1, v2, v3};
    for (size_t b = 0; b < 4; ++b)
      for (size_t k = 0; k < kLanes; ++k)
        if (i + kLanes * b + k < to) s[i + kLanes * b + k] = sums[b][k] / std::sqrt(vars[b][k]);
  }
  for (; i < to; ++i) {
    double sum = 0.0, var = 0.0;
    const double* a = y + (i - half);
    for (size_t j = 0; j < len; ++j) {
      sum += taps[j] * a[j];
      var += squares[j] * std::max(a[j], 1.0);
    }
    s[i] = sum / std::sqrt(var);
  }
}

// The significance of the filter of one width (channels) at every element: the width
// estimate's trial widths.
void significance_at(std::span<const double> counts, FilterBank& bank, double fwhm,
                     std::vector<double>& s) {
  const size_t n = counts.size();
  const Filter& f = bank.get(FilterBank::key(fwhm));
  const size_t half = f.taps.size() / 2;
  s.assign(n, 0.0);
  if (n > 2 * half) filter_range(counts.data(), f, half, n - half, n - half, s.data());
}

double channel_at(const SearchInput& in, size_t i) {
  return static_cast<double>(in.first_channel) + static_cast<double>(i);
}

// Local maxima of s at or above threshold, indices in [from, to].
std::vector<size_t> local_maxima(const std::vector<double>& s, size_t from, size_t to,
                                 double threshold) {
  std::vector<size_t> out;
  for (size_t i = std::max<size_t>(from, 1); i <= to && i + 1 < s.size(); ++i)
    if (s[i] >= threshold && s[i] > s[i - 1] && s[i] >= s[i + 1]) out.push_back(i);
  return out;
}

// SNIP clipping, in place, of values already in the clipping's scale (lls): passes at
// half-windows from the widest down to 1, each element clipped while the pass is within
// its window (window[i]; every element's is `uniform` when window is empty).
void snip_lls(std::vector<double>& v, std::span<const int> window, int uniform) {
  const size_t n = v.size();
  const int m = window.empty() ? uniform : *std::max_element(window.begin(), window.end());
  const bool all = window.empty() ||
                   std::all_of(window.begin(), window.end(), [&](int x) { return x == m; });
  // An element beyond a pass's reach keeps its value, so both buffers start alike and a
  // pass writes only the elements it reaches.
  std::vector<double> w(v);
  for (int p = m; p >= 1; --p) {
    const size_t up = static_cast<size_t>(p);
    if (2 * up >= n) continue;  // no element has both neighbours: nothing changes
    clip_pass(v.data(), w.data(), n, up, all ? nullptr : window.data());
    v.swap(w);
  }
}

// The continuum in the clipping's scale: SNIP over counts first smoothed by a moving
// average of about one expected FWHM (clipping takes minima, so it would follow the
// downward fluctuations of raw counts and put the continuum too low by a good part of
// their spread). half(i) is the average's half-width at element i (channels).
template <class Half>
std::vector<double> continuum_lls(std::span<const double> y, Half half, std::span<const int> window,
                                  int uniform) {
  const size_t n = y.size();
  std::vector<double> prefix(n + 1, 0.0), v(n);
  for (size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + y[i];
  for (size_t i = 0; i < n; ++i) {
    const long h = half(i);
    const size_t a = static_cast<size_t>(std::max(0L, static_cast<long>(i) - h));
    const size_t b =
        static_cast<size_t>(std::min(static_cast<long>(n) - 1, static_cast<long>(i) + h));
    v[i] = lls((prefix[b + 1] - prefix[a]) / static_cast<double>(b - a + 1));
  }
  snip_lls(v, window, uniform);
  return v;
}

double continuum_count(double v) { return std::max(0.0, lls_inverse(v)); }

// The continuum in counts, with the expected FWHM and clipping half-window per element.
std::vector<double> continuum(std::span<const double> y, const std::vector<double>& fwhm,
                              const std::vector<int>& window) {
  std::vector<double> v = continuum_lls(
      y, [&](size_t i) { return std::lround(kSmoothFwhm * fwhm[i]); }, window, 0);
  for (double& x : v) x = continuum_count(x);
  return v;
}

// Gaussian standard deviation (channels) of the peak near index p, from the net counts at
// its top and about reach_sigmas standard deviations either side (a parabola through
// their logarithms); 0 when the three values do not make a peak.
// The continuum the width estimate clipped last, by (first index, last index, width), in
// the clipping's scale: the steps of the self-consistent width mostly come back to the
// same channels at the same width, and so does the second reading twice as far out.
struct ClipCache {
  std::array<long, 3> key{-1, -1, -1};
  std::vector<double> lls;
};

double log_parabola_sigma(std::span<const double> y, size_t p, double trial_fwhm,
                          ClipCache& cache, long reach_sigmas = 1) {
  const long n = static_cast<long>(y.size());
  const long w = std::max(2L, std::lround(trial_fwhm));
  // Move to the highest channel within half the trial width.
  long c = static_cast<long>(p);
  for (long j = static_cast<long>(p) - w / 2; j <= static_cast<long>(p) + w / 2; ++j)
    if (j >= 0 && j < n && y[static_cast<size_t>(j)] > y[static_cast<size_t>(c)]) c = j;
  // The continuum of the channels around it, clipped as the search clips it (smoothed,
  // windows of kSnipWindowFwhm trial widths), so that a close neighbour is clipped too.
  const long lo = std::max(0L, c - kEstimateReach * w),
             hi = std::min(n - 1, c + kEstimateReach * w);
  const long k = reach_sigmas * std::max(1L, std::lround(trial_fwhm / kFwhmPerSigma));
  if (c - k < lo || c + k > hi) return 0.0;
  const size_t m = static_cast<size_t>(hi - lo + 1);
  if (cache.key != std::array<long, 3>{lo, hi, w}) {
    const long h = std::lround(kSmoothFwhm * static_cast<double>(w));
    cache.lls = continuum_lls(
        y.subspan(static_cast<size_t>(lo), m), [h](size_t) { return h; }, {},
        static_cast<int>(std::ceil(kSnipWindowFwhm * static_cast<double>(w))));
    cache.key = {lo, hi, w};
  }
  auto net = [&](long j) {
    return y[static_cast<size_t>(j)] - continuum_count(cache.lls[static_cast<size_t>(j - lo)]);
  };
  const double ym = net(c - k), y0 = net(c), yp = net(c + k);
  if (!(ym > 0.0 && y0 > 0.0 && yp > 0.0)) return 0.0;
  const double curv = std::log(ym) - 2.0 * std::log(y0) + std::log(yp);
  if (!(curv < 0.0)) return 0.0;
  const double var = -sq(static_cast<double>(k)) / curv;
  return var > 0.0 ? std::sqrt(var) : 0.0;
}

struct Estimate {
  bool ok = false;
  double a = 0.0, b = 0.0;  // FWHM^2 = a + b ch
  std::vector<double> channels;
  std::string error;
};

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// FWHM^2 = a + b ch through (channel, fwhm) pairs, robustly: the slope is the median of
// the slopes between pairs of peaks (Theil-Sen: a pulser, a doublet or a stray peak among
// them moves it little), a the median of what it leaves; peaks more than kEstimateOutlier
// (relative) off that curve are left out, and the rest fitted by least squares of the
// relative deviations. Peaks
// never narrow with energy, so b is at least 0, and the width is positive at channel 0, so
// a is too. A constant (the median) when fewer than three peaks, or peaks over less than a
// quarter of the spectrum, are left to fit a slope.
Estimate fit_width_estimate(const std::vector<std::array<double, 2>>& pts, double span) {
  auto spread = [&](const std::vector<std::array<double, 2>>& v) {
    double lo = v.front()[0], hi = v.front()[0];
    for (const auto& p : v) lo = std::min(lo, p[0]), hi = std::max(hi, p[0]);
    return hi - lo;
  };
  auto constrained_fit = [&](const std::vector<std::array<double, 2>>& v, double& a, double& b) {
    std::vector<double> f2;
    for (const auto& p : v) f2.push_back(sq(p[1]));
    a = median_of(f2);
    b = 0.0;
    if (v.size() < 3 || spread(v) <= 0.25 * span) return;
    // Weighted by 1 / FWHM^4: every peak's relative deviation counts alike.
    double sw = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      const double w = 1.0 / sq(f2[i]);
      sw += w, sx += w * v[i][0], sy += w * f2[i], sxx += w * sq(v[i][0]),
          sxy += w * v[i][0] * f2[i];
    }
    const double d = sw * sxx - sx * sx;
    double bb = (sw * sxy - sx * sy) / d, aa = (sy - bb * sx) / sw;
    if (bb < 0.0) return;                    // the median constant
    if (aa < 0.0) aa = 0.0, bb = sxy / sxx;  // through the origin
    a = aa;
    b = bb;
  };
  Estimate e;
  double a = 0.0, b = 0.0;
  std::vector<std::array<double, 2>> kept = pts;
  if (pts.size() >= 3 && spread(pts) > 0.25 * span) {
    std::vector<double> slopes, rest;
    for (size_t i = 0; i < pts.size(); ++i)
      for (size_t j = i + 1; j < pts.size(); ++j)
        if (pts[j][0] != pts[i][0])
          slopes.push_back((sq(pts[j][1]) - sq(pts[i][1])) / (pts[j][0] - pts[i][0]));
    b = std::max(0.0, median_of(slopes));
    for (const auto& p : pts) rest.push_back(sq(p[1]) - b * p[0]);
    a = std::max(0.0, median_of(rest));
  } else {
    std::vector<double> f2;
    for (const auto& p : pts) f2.push_back(sq(p[1]));
    a = median_of(f2);
  }
  kept.clear();
  for (const auto& p : pts) {
    const double model = std::sqrt(std::max(a + b * p[0], sq(kMinFwhm)));
    if (std::fabs(p[1] - model) <= kEstimateOutlier * model) kept.push_back(p);
  }
  if (kept.empty()) kept = pts;
  constrained_fit(kept, a, b);
  e.ok = true;
  e.a = a;
  e.b = b;
  for (const auto& p : kept) e.channels.push_back(p[0]);
  return e;
}

// Gaussian FWHM (channels) of the peak near index p, measured at a width that agrees with
// itself: the log-parabola read at about one standard deviation from the top, over the
// continuum clipped around it, repeated until the width settles; 0 when it does not make
// a peak, or the width read at two standard deviations differs by more than
// kGaussianShape (relative): then it is not a lone Gaussian.
double self_consistent_fwhm(std::span<const double> y, size_t p, double start, ClipCache& cache,
                            bool& gaussian) {
  gaussian = false;
  double f = start;
  for (int it = 0; it < kWidthIterations; ++it) {
    const double sigma = log_parabola_sigma(y, p, f, cache);
    if (!(sigma > 0.0)) return 0.0;
    const double next = kFwhmPerSigma * sigma;
    const bool settled = std::fabs(next - f) <= kWidthSettled * f;
    f = next;
    if (settled) break;
  }
  // A Gaussian gives the same width read twice as far out; a Compton edge, a backscatter
  // hump or a peak on the shoulder of another does not.
  const double outer = kFwhmPerSigma * log_parabola_sigma(y, p, f, cache, 2);
  gaussian = outer > 0.0 && std::fabs(outer - f) <= kGaussianShape * f;
  return f;
}

// Estimates the width from the strongest isolated peaks: the filter at a ladder of trial
// widths finds them (each at the narrowest trial width that sees it), and each one's
// width is then measured on its own.
Estimate estimate_width(const SearchInput& in) {
  const std::span<const double> y = in.counts;
  const size_t n = y.size();
  struct Cand {
    size_t index;
    double sig, trial, fwhm;
    bool gaussian;
  };
  std::vector<Cand> cands;
  const double last = std::min(kTrialLast, static_cast<double>(n) / 16.0);
  FilterBank bank;
  std::vector<double> s;
  for (double trial = kTrialFirst; trial <= last; trial *= kTrialStep) {
    significance_at(y, bank, trial, s);
    for (size_t i : local_maxima(s, 0, n - 1, kEstimateSignificance)) {
      bool seen = false;
      for (Cand& c : cands) {
        if (std::fabs(static_cast<double>(c.index) - static_cast<double>(i)) <= 0.5 * trial) {
          c.sig = std::max(c.sig, s[i]);
          seen = true;
          break;
        }
      }
      if (!seen) cands.push_back(Cand{i, s[i], trial, 0.0, false});
    }
  }
  std::sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) { return a.sig > b.sig; });
  if (cands.size() > static_cast<size_t>(kEstimateCandidates))
    cands.resize(static_cast<size_t>(kEstimateCandidates));
  ClipCache clipped;
  for (Cand& c : cands) c.fwhm = self_consistent_fwhm(y, c.index, c.trial, clipped, c.gaussian);
  // The peaks of Gaussian shape; where there are none (a scintillator's broad, skewed
  // peaks), every peak that gave a width.
  const bool any_gaussian = std::any_of(cands.begin(), cands.end(),
                                        [](const Cand& c) { return c.fwhm > 0.0 && c.gaussian; });
  std::vector<std::array<double, 2>> pts;
  for (const Cand& c : cands) {
    if (pts.size() >= static_cast<size_t>(kEstimatePeaks)) break;
    if (!(c.fwhm > 0.0) || (any_gaussian && !c.gaussian)) continue;
    bool isolated = true;
    for (const Cand& o : cands)
      if (&o != &c && o.fwhm > 0.0 &&
          std::fabs(static_cast<double>(o.index) - static_cast<double>(c.index)) <
              kIsolationFwhm * std::min(c.fwhm, o.fwhm))
        isolated = false;
    if (isolated) pts.push_back({channel_at(in, c.index), c.fwhm});
  }
  if (pts.empty()) {
    Estimate e;
    e.error = "no isolated peak stands out enough to estimate the peak width from";
    return e;
  }
  return fit_width_estimate(pts, static_cast<double>(n));
}

// The expected FWHM (channels) at every channel of the spectrum: as binned counts show it
// (fwhm), and the detector's (truth).
bool expected_widths(const SearchInput& in, ExpectedWidth& w, std::vector<double>& fwhm,
                     std::vector<double>& truth, std::string& error) {
  const size_t n = in.counts.size();
  fwhm.assign(n, 0.0);
  truth.assign(n, 0.0);
  w.source = in.width.source;
  char text[200];
  switch (in.width.source) {
    case WidthSource::kChannels:
      if (!(in.width.fwhm > 0.0) || !std::isfinite(in.width.fwhm)) {
        error = "the FWHM must be a positive number of channels";
        return false;
      }
      std::fill(fwhm.begin(), fwhm.end(), std::max(kMinFwhm, binned_fwhm(in.width.fwhm)));
      std::fill(truth.begin(), truth.end(), in.width.fwhm);
      std::snprintf(text, sizeof text, "expected FWHM %.4g channels (given)", in.width.fwhm);
      break;
    case WidthSource::kKeV:
    case WidthSource::kCalibration: {
      const bool kev = in.width.source == WidthSource::kKeV;
      if (!in.calibration.present) {
        error =
            kev ? "a FWHM in keV needs an energy calibration; calibrate the spectrum or give the FWHM in channels"
                : "the width calibration needs an energy calibration of the spectrum";
        return false;
      }
      if (kev && (!(in.width.fwhm > 0.0) || !std::isfinite(in.width.fwhm))) {
        error = "the FWHM must be a positive number of keV";
        return false;
      }
      for (size_t i = 0; i < n; ++i) {
        const double ch = channel_at(in, i);
        // A calibration may run either way; a width is its size.
        const double slope = std::fabs(energy_slope_at(in.calibration, ch));
        if (!(slope > 0.0) || !std::isfinite(slope)) {
          error = "the energy calibration is flat at channel " +
                  std::to_string(static_cast<long>(ch)) +
                  "; a width in keV cannot be turned into channels there";
          return false;
        }
        double f_kev = in.width.fwhm;
        if (!kev) {
          const double e = energy_at(in.calibration, ch);
          const double f2 = in.width.a + in.width.b * e + in.width.c * e * e;
          f_kev = f2 > 0.0 ? std::sqrt(f2) : 0.0;
        }
        truth[i] = f_kev / slope;
        fwhm[i] = std::max(kMinFwhm, binned_fwhm(truth[i]));
      }
      if (kev) std::snprintf(text, sizeof text, "expected FWHM %.4g keV (given)", in.width.fwhm);
      else
        std::snprintf(
            text, sizeof text,
            "expected FWHM from the width calibration FWHM^2 = %.6g + %.6g E + %.6g E^2 (keV)",
            in.width.a, in.width.b, in.width.c);
      break;
    }
    case WidthSource::kEstimate: {
      Estimate e = estimate_width(in);
      if (!e.ok) {
        error = e.error;
        w.unknown = true;
        return false;
      }
      // The peaks' widths were measured on binned counts.
      w.a = e.a - kBinningFwhm2;
      w.b = e.b;
      w.from_peaks = e.channels;
      w.weak = e.channels.size() < static_cast<size_t>(kMinWidthPeaks);
      for (size_t i = 0; i < n; ++i) {
        fwhm[i] = std::sqrt(std::max(sq(kMinFwhm), e.a + e.b * channel_at(in, i)));
        truth[i] = unbinned_fwhm(fwhm[i], 0.0).fwhm;
      }
      if (e.b == 0.0)
        std::snprintf(
            text, sizeof text, "expected FWHM %.4g channels, estimated from %zu isolated peaks",
            unbinned_fwhm(std::sqrt(std::max(sq(kMinFwhm), e.a)), 0.0).fwhm, e.channels.size());
      else
        std::snprintf(
            text, sizeof text,
            "expected FWHM^2 = %.4g + %.4g ch (channels), estimated from %zu isolated peaks", w.a,
            e.b, e.channels.size());
      break;
    }
  }
  // A filter and a clipping window wider than the spectrum itself find nothing, and their
  // cost grows with the width.
  const double widest = *std::max_element(fwhm.begin(), fwhm.end());
  if (widest > static_cast<double>(n) * kMaxFwhmFraction) {
    char t[200];
    std::snprintf(
        t, sizeof t,
        "the expected FWHM reaches %.4g channels, more than a quarter of the spectrum's %zu channels",
        widest, n);
    error = t;
    return false;
  }
  w.text = text;
  return true;
}

// Measures the peak at index p (a local maximum of the significance s) over the window
// [wlo, whi] (indices), on counts y over continuum b.
Peak measure(const SearchInput& in, std::span<const double> y, const std::vector<double>& b,
             const std::vector<double>& s, const std::vector<double>& fwhm, size_t p, long wlo,
             long whi) {
  Peak pk;
  pk.significance = s[p];
  pk.fwhm_expected = fwhm[p];
  // Start: the significance's maximum, refined by a parabola through its neighbours.
  double c0 = static_cast<double>(p);
  {
    const double d = s[p - 1] - 2.0 * s[p] + s[p + 1];
    if (d < 0.0) c0 += std::clamp(0.5 * (s[p - 1] - s[p + 1]) / d, -0.5, 0.5);
  }
  double area = 0.0, var_counts = 0.0, bsum = 0.0;
  for (long j = wlo; j <= whi; ++j) {
    const size_t i = static_cast<size_t>(j);
    area += y[i] - b[i];
    var_counts += std::max(y[i], 1.0);
    bsum += b[i];
  }
  const double nch = static_cast<double>(whi - wlo + 1);
  // The continuum under the window is about a mean over the clipping window's 2 x
  // kSnipWindowFwhm FWHM channels: its variance n^2 mean / L.
  const double clip_len = std::max(1.0, 2.0 * kSnipWindowFwhm * fwhm[p]);
  const double var_cont = nch * std::max(bsum, 0.0) / clip_len;
  pk.area = area;
  pk.area_unc = std::sqrt(var_counts + var_cont);
  pk.continuum = bsum;
  // Centroid and second moment of the net counts.
  double cen = c0, cen_var = sq(fwhm[p]);
  double f = fwhm[p], f_unc = fwhm[p];
  if (area > 0.0) {
    double m1 = 0.0;
    for (long j = wlo; j <= whi; ++j)
      m1 += static_cast<double>(j) * (y[static_cast<size_t>(j)] - b[static_cast<size_t>(j)]);
    cen = m1 / area;
    double v = 0.0, m2 = 0.0;
    for (long j = wlo; j <= whi; ++j) {
      const double d = static_cast<double>(j) - cen;
      v += d * d * std::max(y[static_cast<size_t>(j)], 1.0);
      m2 += d * d * (y[static_cast<size_t>(j)] - b[static_cast<size_t>(j)]);
    }
    cen_var = v / sq(area);
    m2 /= area;
    double v2 = 0.0;
    for (long j = wlo; j <= whi; ++j)
      v2 += sq(sq(static_cast<double>(j) - cen) - m2) * std::max(y[static_cast<size_t>(j)], 1.0);
    v2 /= sq(area);
    // The window cuts a Gaussian at +-a standard deviations, which lowers its second
    // moment by the factor t. Widths are those of the peak as the channels sample it, as
    // the region fit and the width calibration measure them.
    // t depends on the width measured, so the correction is repeated a few times.
    const double half = 0.5 * static_cast<double>(whi - wlo + 1);
    double t = 1.0, var_sigma = m2;
    for (int it = 0; it < kTruncationIterations && var_sigma > 0.0; ++it) {
      const double a = half / std::sqrt(var_sigma);
      const double phi = std::exp(-0.5 * a * a) / std::sqrt(2.0 * M_PI);
      t = std::max(kMinTruncation, 1.0 - 2.0 * a * phi / std::erf(a / std::sqrt(2.0)));
      var_sigma = m2 / t;
    }
    if (var_sigma > 0.0) {
      f = kFwhmPerSigma * std::sqrt(var_sigma);
      f_unc = kFwhmPerSigma * std::sqrt(v2) / t / (2.0 * std::sqrt(var_sigma));
    }
  }
  if (cen < static_cast<double>(wlo) || cen > static_cast<double>(whi)) cen = c0;
  pk.channel = static_cast<double>(in.first_channel) + cen;
  pk.channel_unc = std::sqrt(cen_var);
  pk.fwhm = f;
  pk.fwhm_unc = f_unc;
  return pk;
}

// Calibrated values and flags of a peak alone; the multiplet flag for close neighbours is
// set by the caller. Without judge_width (an expected width that rests on too few peaks)
// no peak is called too wide or too narrow.
void finish_peak(const SearchInput& in, Peak& pk, bool judge_width) {
  if (in.calibration.present) {
    pk.has_energy = true;
    pk.energy = energy_at(in.calibration, pk.channel);
    pk.energy_unc = std::sqrt(
        std::max(0.0, energy_variance_at(in.calibration, pk.channel, sq(pk.channel_unc))));
    const double fwhm_kev =
        pk.fwhm_expected * std::fabs(energy_slope_at(in.calibration, pk.channel));
    pk.annihilation =
        std::fabs(pk.energy - kAnnihilationKeV) <= std::max(fwhm_kev, 3.0 * pk.energy_unc);
  }
  const double d = pk.fwhm - pk.fwhm_expected;
  pk.multiplet =
      judge_width && pk.fwhm > kWideFactor * pk.fwhm_expected && d > kWidthSigmas * pk.fwhm_unc;
  pk.too_narrow =
      judge_width && pk.fwhm < kNarrowFactor * pk.fwhm_expected && -d > kWidthSigmas * pk.fwhm_unc;
  // Judged as the channels sample them; reported as the detector's widths.
  const Width w = unbinned_fwhm(pk.fwhm, pk.fwhm_unc);
  pk.fwhm = w.fwhm;
  pk.fwhm_unc = w.unc;
  pk.fwhm_expected = unbinned_fwhm(pk.fwhm_expected, 0.0).fwhm;
}

// Expected FWHM at a channel number, from the per-index table.
double fwhm_at(const SearchInput& in, const std::vector<double>& fwhm, double channel) {
  const long i =
      std::clamp(std::lround(channel - in.first_channel), 0L, static_cast<long>(fwhm.size()) - 1);
  return fwhm[static_cast<size_t>(i)];
}

// Groups the peaks (sorted by channel) into ready regions.
std::vector<Region> make_regions(const SearchInput& in, const std::vector<double>& fwhm,
                                 std::vector<Peak>& peaks) {
  std::vector<Region> regions;
  const long first = in.first_channel;
  const long last = first + static_cast<long>(in.counts.size()) - 1;
  auto reach = [&](const Peak& p) { return kRegionFwhm * fwhm_at(in, fwhm, p.channel); };
  size_t i = 0;
  while (i < peaks.size()) {
    size_t j = i;
    while (j + 1 < peaks.size() && j + 1 - i < static_cast<size_t>(kMaxRegionMembers) &&
           peaks[j + 1].channel - reach(peaks[j + 1]) <= peaks[j].channel + reach(peaks[j]))
      ++j;
    Region r;
    r.peak_lo = static_cast<int32_t>(
        std::clamp(static_cast<long>(std::floor(peaks[i].channel - reach(peaks[i]))), first, last));
    r.peak_hi = static_cast<int32_t>(
        std::clamp(static_cast<long>(std::ceil(peaks[j].channel + reach(peaks[j]))), first, last));
    for (size_t k = i; k <= j; ++k) {
      r.members.push_back(static_cast<int>(k));
      peaks[k].region = static_cast<int>(regions.size());
    }
    // Background on each side, clear of the neighbours' own reach.
    const long width_lo = std::max<long>(
        kMinBackground, std::lround(kBackgroundFwhm * fwhm_at(in, fwhm, peaks[i].channel)));
    const long width_hi = std::max<long>(
        kMinBackground, std::lround(kBackgroundFwhm * fwhm_at(in, fwhm, peaks[j].channel)));
    long lhi = r.peak_lo - 1, llo = r.peak_lo - width_lo;
    if (i > 0)
      llo = std::max(llo,
                     static_cast<long>(std::ceil(peaks[i - 1].channel + reach(peaks[i - 1]))) + 1);
    llo = std::max(llo, first);
    long rlo = r.peak_hi + 1, rhi = r.peak_hi + width_hi;
    if (j + 1 < peaks.size())
      rhi = std::min(rhi,
                     static_cast<long>(std::floor(peaks[j + 1].channel - reach(peaks[j + 1]))) - 1);
    rhi = std::min(rhi, last);
    if (lhi - llo + 1 >= 2)
      r.background.push_back({static_cast<int32_t>(llo), static_cast<int32_t>(lhi)});
    if (rhi - rlo + 1 >= 2)
      r.background.push_back({static_cast<int32_t>(rlo), static_cast<int32_t>(rhi)});
    regions.push_back(std::move(r));
    i = j + 1;
  }
  return regions;
}

bool check_input(const SearchInput& in, int32_t& lo, int32_t& hi, std::string& error) {
  const size_t n = in.counts.size();
  if (n == 0) {
    error = "the spectrum has no channels";
    return false;
  }
  const long first = in.first_channel;
  const long last = first + static_cast<long>(n) - 1;
  long l = in.lo, h = in.hi;
  if (l > h) l = first, h = last;
  if (l < first || h > last) {
    error = "channels " + std::to_string(l) + " to " + std::to_string(h) +
            " are not all in the spectrum (channels " + std::to_string(first) + " to " +
            std::to_string(last) + ")";
    return false;
  }
  if (h - l + 1 < 5) {
    error = "the range of " + std::to_string(h - l + 1) +
            " channels is too short to search; give at least 5 channels";
    return false;
  }
  for (size_t i = 0; i < n; ++i)
    if (!std::isfinite(in.counts[i]) || in.counts[i] < 0.0) {
      error = "channel " + std::to_string(first + static_cast<long>(i)) +
              " holds a count that is negative or not a number";
      return false;
    }
  bool any = false, flat = true;
  for (long c = l; c <= h; ++c) {
    const double v = in.counts[static_cast<size_t>(c - first)];
    any = any || v != 0.0;
    flat = flat && v == in.counts[static_cast<size_t>(l - first)];
  }
  if (!any) {
    error = "channels " + std::to_string(l) + " to " + std::to_string(h) +
            " hold no counts: there is nothing to search";
    return false;
  }
  if (flat) {
    char t[64];
    std::snprintf(t, sizeof t, "%.17g", in.counts[static_cast<size_t>(l - first)]);
    error = "channels " + std::to_string(l) + " to " + std::to_string(h) + " all hold " + t +
            " counts: a flat spectrum has no peaks";
    return false;
  }
  if (!(in.significance > 0.0) || !std::isfinite(in.significance)) {
    error = "the significance threshold must be a positive number";
    return false;
  }
  lo = static_cast<int32_t>(l);
  hi = static_cast<int32_t>(h);
  return true;
}

}  // namespace

double energy_at(const Calibration& cal, double ch) {
  return cal.c[0] + ch * (cal.c[1] + ch * (cal.c[2] + ch * cal.c[3]));
}

double energy_slope_at(const Calibration& cal, double ch) {
  return cal.c[1] + ch * (2.0 * cal.c[2] + ch * 3.0 * cal.c[3]);
}

double energy_variance_at(const Calibration& cal, double ch, double channel_variance) {
  const double g[4] = {1.0, ch, ch * ch, ch * ch * ch};
  double v = 0.0;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) v += g[i] * cal.covariance[static_cast<size_t>(4 * i + j)] * g[j];
  return v + sq(energy_slope_at(cal, ch)) * channel_variance;
}

double currie_limit(double b) { return 2.71 + 4.65 * std::sqrt(b); }

std::vector<double> snip_continuum(std::span<const double> counts, std::span<const int> window) {
  std::vector<double> v(counts.size());
  for (size_t i = 0; i < v.size(); ++i) v[i] = lls(counts[i]);
  snip_lls(v, window, 0);
  for (double& x : v) x = continuum_count(x);
  return v;
}

std::vector<double> filter_significance(std::span<const double> counts,
                                        std::span<const double> fwhm) {
  const size_t n = counts.size();
  std::vector<double> s(n, 0.0);
  FilterBank bank;
  // Runs of elements that share a filter.
  for (size_t i = 0; i < n;) {
    const long key = FilterBank::key(fwhm[i]);
    size_t j = i + 1;
    while (j < n && (fwhm[j] == fwhm[j - 1] || FilterBank::key(fwhm[j]) == key)) ++j;
    const Filter& f = bank.get(key);
    const size_t half = f.taps.size() / 2;
    const size_t from = std::max(i, half), to = n > half ? std::min(j, n - half) : 0;
    if (from < to) filter_range(counts.data(), f, from, to, n - half, s.data());
    i = j;
  }
  return s;
}

SearchResult find_peaks(const SearchInput& in) {
  SearchResult r;
  if (!check_input(in, r.lo, r.hi, r.error)) return r;
  std::vector<double> fwhm, truth;
  if (!expected_widths(in, r.width, fwhm, truth, r.error)) return r;
  const size_t n = in.counts.size();
  std::vector<int> window(n);
  for (size_t i = 0; i < n; ++i) window[i] = static_cast<int>(std::ceil(kSnipWindowFwhm * fwhm[i]));
  const std::vector<double> b = continuum(in.counts, fwhm, window);
  const std::vector<double> s = filter_significance(in.counts, fwhm);
  const size_t ilo = static_cast<size_t>(r.lo - in.first_channel),
               ihi = static_cast<size_t>(r.hi - in.first_channel);
  const std::vector<size_t> cand = local_maxima(s, ilo, ihi, in.significance);
  // Each candidate's window reaches kAreaHalfWidthFwhm either side, cut half-way to a
  // neighbour that is closer.
  for (size_t k = 0; k < cand.size(); ++k) {
    const size_t p = cand[k];
    const long half = std::max(1L, std::lround(kAreaHalfWidthFwhm * fwhm[p]));
    long wlo = static_cast<long>(p) - half, whi = static_cast<long>(p) + half;
    if (k > 0) wlo = std::max(wlo, static_cast<long>((cand[k - 1] + p) / 2) + 1);
    if (k + 1 < cand.size()) whi = std::min(whi, static_cast<long>((p + cand[k + 1]) / 2));
    wlo = std::max(wlo, 0L);
    whi = std::min(whi, static_cast<long>(n) - 1);
    Peak pk = measure(in, in.counts, b, s, fwhm, p, wlo, whi);
    finish_peak(in, pk, !r.width.weak);
    r.peaks.push_back(pk);
  }
  // Close neighbours make a multiplet.
  for (size_t k = 0; k + 1 < r.peaks.size(); ++k) {
    Peak& a = r.peaks[k];
    Peak& c = r.peaks[k + 1];
    if (c.channel - a.channel < kMultipletFwhm * std::max(a.fwhm_expected, c.fwhm_expected))
      a.multiplet = c.multiplet = true;
  }
  if (r.width.weak)
    r.warnings.push_back(
        "the expected width rests on " + std::to_string(r.width.from_peaks.size()) +
        " peaks only, too few to call a peak too narrow or too wide; give the width");
  r.regions = make_regions(in, fwhm, r.peaks);
  r.continuum.assign(b.begin() + static_cast<long>(ilo), b.begin() + static_cast<long>(ihi) + 1);
  r.width.binned.assign(fwhm.begin() + static_cast<long>(ilo),
                        fwhm.begin() + static_cast<long>(ihi) + 1);
  r.width.fwhm.assign(truth.begin() + static_cast<long>(ilo),
                      truth.begin() + static_cast<long>(ihi) + 1);
  r.ok = true;
  return r;
}

namespace {

// One region's fit: the channels from its first background channel to its last, a
// straight background, the members' Gaussians (one shared width for a multiplet).
struct RegionFit {
  int32_t lo = 0, hi = 0;
  bool fixed = false;  // the width held at the expected one
  RegionFitResult fit;
};

RegionFit fit_members(const SearchInput& in, const Region& g, const std::vector<double>& centroids,
                      double fwhm, bool fixed_width = false) {
  RegionFit rf;
  rf.lo = g.background.empty() ? g.peak_lo : std::min(g.peak_lo, g.background.front()[0]);
  rf.hi = g.background.empty() ? g.peak_hi : std::max(g.peak_hi, g.background.back()[1]);
  const std::span<const double> counts = in.counts.subspan(
      static_cast<size_t>(rf.lo - in.first_channel), static_cast<size_t>(rf.hi - rf.lo + 1));
  RegionFitInput fi;
  fi.first_channel = rf.lo;
  fi.counts = counts;
  fi.peaks = make_starts(rf.lo, counts, centroids, fwhm);
  fi.options.engine = Objective::kChisq;
  fi.options.background_order = 1;
  fi.options.widths = fixed_width            ? WidthMode::kFixed
                      : centroids.size() > 1 ? WidthMode::kShared
                                             : WidthMode::kFree;
  rf.fixed = fixed_width;
  rf.fit = fit_region(fi);
  return rf;
}

bool usable(const RegionFitResult& f) {
  return (f.code == FitCode::kConverged || f.code == FitCode::kIterationLimit) &&
         !f.covariance.empty();
}

// Indices of the members whose fitted area is not significant (its uncertainty scaled up
// by the fit's excess chi-squared, as reported), or whose centroid left the peak region.
std::vector<size_t> insignificant(const RegionFitResult& f, const Region& g) {
  std::vector<size_t> out;
  const double scale = std::sqrt(std::max(1.0, f.chisq_per_dof));
  for (size_t k = 0; k < f.peaks.size(); ++k) {
    const PeakResult& p = f.peaks[k];
    const bool ok = std::isfinite(p.area) && std::isfinite(p.area_err) && p.area_err > 0.0 &&
                    p.area >= kConfirmSigmas * scale * p.area_err && p.centroid >= g.peak_lo &&
                    p.centroid <= g.peak_hi;
    if (!ok) out.push_back(k);
  }
  return out;
}

// Fits with the given centroids, dropping insignificant members and refitting, until all
// that remain are significant (or none remain). Counts the dropped ones.
// origin[k] says where member k came from (a searched peak's index, or -1 for a hidden
// one) and follows the members as they are dropped.
RegionFit fit_and_prune(const SearchInput& in, const Region& g, std::vector<double>& centroids,
                        std::vector<int>& origin, double fwhm, int& dropped) {
  RegionFit rf;
  for (int round = 0; round < kConfirmRounds && !centroids.empty(); ++round) {
    rf = fit_members(in, g, centroids, fwhm);
    // Members the free width cannot tell apart (a singular normal matrix) are fitted at
    // the expected width instead.
    if (!usable(rf.fit)) rf = fit_members(in, g, centroids, fwhm, true);
    if (!usable(rf.fit) && rf.fit.code == FitCode::kSingular) {
      // Even at a fixed width the counts do not determine every member: the one that
      // stands least above the continuum holds no peak the fit can see.
      const std::span<const double> counts = in.counts.subspan(
          static_cast<size_t>(rf.lo - in.first_channel), static_cast<size_t>(rf.hi - rf.lo + 1));
      const std::vector<PeakStart> starts = make_starts(rf.lo, counts, centroids, fwhm);
      size_t weakest = 0;
      for (size_t k = 1; k < starts.size(); ++k)
        if (starts[k].height < starts[weakest].height) weakest = k;
      centroids.erase(centroids.begin() + static_cast<long>(weakest));
      origin.erase(origin.begin() + static_cast<long>(weakest));
      ++dropped;
      continue;
    }
    if (!usable(rf.fit)) return rf;
    const std::vector<size_t> bad = insignificant(rf.fit, g);
    if (bad.empty()) return rf;
    for (size_t k = bad.size(); k-- > 0;) {
      centroids.erase(centroids.begin() + static_cast<long>(bad[k]));
      origin.erase(origin.begin() + static_cast<long>(bad[k]));
    }
    dropped += static_cast<int>(bad.size());
  }
  if (!centroids.empty()) {
    rf = fit_members(in, g, centroids, fwhm);
    if (!usable(rf.fit)) rf = fit_members(in, g, centroids, fwhm, true);
  }
  return rf;
}

// The channel of the peak region where the residuals of the fit hold a further member, if
// any: the strongest of the local
// maxima of the matched filter over the residuals, its significance taken against the
// counts' Poisson variance and scaled down by the excess chi-squared of the region's free
// fit (a shape the Gaussians do not quite follow leaves residuals of its own), at least
// kHiddenFwhm from every member.
std::vector<double> hidden_members(const SearchInput& in, const Region& g, const RegionFit& rf,
                                   double fwhm, double chisq_per_dof) {
  std::vector<double> out;
  const size_t n = rf.fit.residuals.size();
  const std::vector<double> f = make_filter(fwhm);
  const size_t half = f.size() / 2;
  const double scale = std::sqrt(std::max(1.0, chisq_per_dof));
  std::vector<double> s(n, 0.0);
  for (size_t i = half; i + half < n; ++i) {
    double sum = 0.0, var = 0.0;
    for (size_t j = 0; j < f.size(); ++j) {
      const double y = in.counts[static_cast<size_t>(rf.lo - in.first_channel) + i - half + j];
      sum += f[j] * rf.fit.residuals[i - half + j];
      var += f[j] * f[j] * std::max(y, 1.0);
    }
    s[i] = sum / std::sqrt(var) / scale;
  }
  // Only the strongest: one member at a time, since a misplaced member leaves residuals
  // on both sides of it that are not members of their own.
  double best = 0.0;
  for (size_t i : local_maxima(s, 1, n - 2, in.significance)) {
    const double ch = static_cast<double>(rf.lo) + static_cast<double>(i);
    if (ch < g.peak_lo || ch > g.peak_hi) continue;
    bool clear = true;
    for (const PeakResult& p : rf.fit.peaks)
      clear = clear && std::fabs(p.centroid - ch) >= kHiddenFwhm * fwhm;
    if (clear && s[i] > best) {
      best = s[i];
      out.assign(1, ch);
    }
  }
  return out;
}

// Upper tail of the chi-squared distribution with k = 1, 2 or 3 degrees of freedom at x.
double chisq_tail(double x, int k) {
  if (!(x > 0.0)) return 1.0;
  const double c = std::erfc(std::sqrt(0.5 * x));
  if (k == 1) return c;
  if (k == 2) return std::exp(-0.5 * x);
  return c + std::sqrt(2.0 * x / M_PI) * std::exp(-0.5 * x);
}

// Whether the fit with hidden members (with) explains the region better than the fit
// without them (without) by more than chance, so that a clean peak is not split in two:
//  - the drop in chi-squared, over the excess chi-squared per degree of freedom of the
//    fit with them (the large-sample form of the F test), has a chance below the one-sided
//    normal tail at the search's significance threshold;
//  - each hidden member's own area stands at least that threshold above its uncertainty
//    (scaled by the same excess);
//  - the members do not merely share out one peak: a single peak split in two comes back
//    as two members closer than an expected FWHM, each narrower than expected.
bool hidden_member_holds(const SearchInput& in, const RegionFit& without, const RegionFit& with,
                         const std::vector<int>& origin, double fwhm) {
  const int extra = without.fit.dof - with.fit.dof;
  if (extra < 1 || extra > 3) return false;
  const double excess = std::max(1.0, with.fit.chisq_per_dof);
  const double drop = (without.fit.objective - with.fit.objective) / excess;
  if (!(chisq_tail(drop, extra) < 0.5 * std::erfc(in.significance / std::sqrt(2.0)))) return false;
  const double scale = std::sqrt(excess);
  for (size_t k = 0; k < with.fit.peaks.size(); ++k) {
    const PeakResult& p = with.fit.peaks[k];
    if (origin[k] >= 0) continue;
    if (!(p.area >= in.significance * scale * p.area_err)) return false;
    if (with.fixed) continue;
    for (size_t j = 0; j < with.fit.peaks.size(); ++j)
      if (j != k && std::fabs(with.fit.peaks[j].centroid - p.centroid) < fwhm &&
          p.fwhm < kNarrowFactor * fwhm)
        return false;
  }
  return true;
}

// The peak of a member from the fit (uncertainties scaled up by the fit's excess
// chi-squared, so that a shape the Gaussian does not quite follow widens them).
Peak fitted_peak(const SearchInput& in, const RegionFit& rf, size_t k, const Peak& searched,
                 double fwhm_expected, bool judge_width) {
  const RegionFitResult& f = rf.fit;
  const PeakResult& p = f.peaks[k];
  const double scale = std::sqrt(std::max(1.0, f.chisq_per_dof));
  Peak pk = searched;
  pk.fitted = true;
  pk.channel = p.centroid;
  pk.channel_unc = scale * p.centroid_err;
  pk.fwhm = p.fwhm;
  pk.fwhm_unc = rf.fixed ? 0.0 : scale * p.fwhm_err;
  pk.fwhm_fixed = rf.fixed;
  pk.fwhm_expected = fwhm_expected;
  pk.area = p.area;
  pk.area_unc = scale * p.area_err;
  pk.significance = p.area / pk.area_unc;
  const double half = kAreaHalfWidthFwhm * p.fwhm;
  double cont = 0.0;
  for (long c = std::lround(p.centroid - half); c <= std::lround(p.centroid + half); ++c)
    cont += background_at(f, static_cast<double>(c));
  pk.continuum = cont;
  finish_peak(in, pk, judge_width);
  return pk;
}

}  // namespace

SearchResult confirm(const SearchInput& in, const SearchResult& found) {
  SearchResult r = found;
  if (!found.ok) return r;
  r.peaks.clear();
  r.regions.clear();
  std::vector<double> fwhm_table(in.counts.size(), 0.0);
  // The expected width per channel of the whole spectrum is only kept for lo..hi; outside,
  // the nearest value stands.
  for (size_t i = 0; i < fwhm_table.size(); ++i) {
    const long k = std::clamp(static_cast<long>(i) + in.first_channel - found.lo, 0L,
                              static_cast<long>(found.width.binned.size()) - 1);
    fwhm_table[i] = found.width.binned[static_cast<size_t>(k)];
  }
  for (const Region& g0 : found.regions) {
    Region g = g0;
    g.members.clear();
    const double centre = 0.5 * (g.peak_lo + g.peak_hi);
    const double fwhm = fwhm_at(in, fwhm_table, centre);
    std::vector<double> centroids;
    std::vector<int> origin;
    for (int m : g0.members) {
      centroids.push_back(found.peaks[static_cast<size_t>(m)].channel);
      origin.push_back(m);
    }
    int dropped = 0;
    RegionFit rf = fit_and_prune(in, g, centroids, origin, fwhm, dropped);
    if (usable(rf.fit) && !centroids.empty()) {
      std::vector<double> extra = hidden_members(in, g, rf, fwhm, rf.fit.chisq_per_dof);
      // A member much wider than expected hides its partner in a free width: the residuals
      // of a fit at the expected width show it.
      const bool wide =
          std::any_of(rf.fit.peaks.begin(), rf.fit.peaks.end(), [&](const PeakResult& p) {
            return p.fwhm > kWideFactor * fwhm && p.fwhm - fwhm > kWidthSigmas * p.fwhm_err;
          });
      if (extra.empty() && wide) {
        const RegionFit fixed = fit_members(in, g, centroids, fwhm, true);
        // The excess chi-squared of the free fit is then the partner's doing, not a shape
        // of the detector's: the residuals are taken at their own significance.
        if (usable(fixed.fit)) extra = hidden_members(in, g, fixed, fwhm, 1.0);
      }
      if (!extra.empty() &&
          centroids.size() + extra.size() <= static_cast<size_t>(kMaxRegionMembers)) {
        std::vector<double> more = centroids;
        std::vector<int> more_origin = origin;
        more.insert(more.end(), extra.begin(), extra.end());
        more_origin.insert(more_origin.end(), extra.size(), -1);
        int dropped_more = 0;
        RegionFit rf2 = fit_and_prune(in, g, more, more_origin, fwhm, dropped_more);
        const long hidden_kept = std::count(more_origin.begin(), more_origin.end(), -1);
        if (usable(rf2.fit) && hidden_kept > 0 &&
            hidden_member_holds(in, rf, rf2, more_origin, fwhm)) {
          r.added += static_cast<int>(hidden_kept);
          dropped += static_cast<int>(std::count_if(origin.begin(), origin.end(), [&](int m) {
            return std::find(more_origin.begin(), more_origin.end(), m) == more_origin.end();
          }));
          centroids = std::move(more);
          origin = std::move(more_origin);
          rf = std::move(rf2);
        }
      }
    }
    r.dropped += dropped;
    if (centroids.empty()) continue;  // every member dropped: no region
    if (!usable(rf.fit)) {
      // The fit failed: the search's values stand, and the run says so.
      g.fitted = true;
      g.fit_code = rf.fit.code;
      char t[200];
      std::snprintf(t, sizeof t,
                    "the fit of channels %d to %d failed (%s); the search's values are kept there",
                    static_cast<int>(rf.lo), static_cast<int>(rf.hi),
                    std::string(fit_code_text(rf.fit.code)).c_str());
      r.warnings.push_back(t);
      for (int m : g0.members) {
        g.members.push_back(static_cast<int>(r.peaks.size()));
        r.peaks.push_back(found.peaks[static_cast<size_t>(m)]);
        r.peaks.back().region = static_cast<int>(r.regions.size());
      }
      r.regions.push_back(g);
      continue;
    }
    g.fitted = true;
    g.fit_code = rf.fit.code;
    g.chisq_per_dof = rf.fit.chisq_per_dof;
    std::vector<size_t> order(rf.fit.peaks.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return rf.fit.peaks[a].centroid < rf.fit.peaks[b].centroid;
    });
    for (size_t k : order) {
      const bool hidden = origin[k] < 0;
      Peak pk =
          fitted_peak(in, rf, k, hidden ? Peak{} : found.peaks[static_cast<size_t>(origin[k])],
                      fwhm_at(in, fwhm_table, rf.fit.peaks[k].centroid), !found.width.weak);
      pk.hidden = hidden;
      pk.region = static_cast<int>(r.regions.size());
      g.members.push_back(static_cast<int>(r.peaks.size()));
      r.peaks.push_back(pk);
    }
    if (rf.fit.code != FitCode::kConverged) {
      char t[200];
      std::snprintf(t, sizeof t, "the fit of channels %d to %d: %s", static_cast<int>(rf.lo),
                    static_cast<int>(rf.hi), std::string(fit_code_text(rf.fit.code)).c_str());
      r.warnings.push_back(t);
    }
    r.regions.push_back(g);
  }
  // Members of one region in channel order, and the multiplet flag for close neighbours.
  for (size_t k = 0; k + 1 < r.peaks.size(); ++k) {
    Peak& a = r.peaks[k];
    Peak& c = r.peaks[k + 1];
    if (c.channel - a.channel < kMultipletFwhm * std::max(a.fwhm_expected, c.fwhm_expected))
      a.multiplet = c.multiplet = true;
  }
  return r;
}

}  // namespace analysis::search
