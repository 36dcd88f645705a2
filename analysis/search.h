// Peak search: every peak of a spectrum found, measured and made ready to fit.
//
// The steps, each a plain function over plain values (no store, no printing, no globals):
//  1. expected width: the FWHM in channels at every channel of the range, from a value
//     given in channels or keV, from a width calibration FWHM^2 = a + b E + c E^2 (keV), or
//     estimated from the strongest isolated peaks of the spectrum itself;
//  2. continuum: SNIP clipping on log-log-square-root transformed counts, first smoothed by
//     a moving average of about one expected FWHM (clipping takes minima and would follow
//     the noise down), with windows decreasing from three expected FWHM at each channel;
//  3. candidates: a zero-area filter matched to the expected width (the negative second
//     derivative of a Gaussian of that width, made zero-area), applied to the counts; each
//     filtered value's standard deviation follows from Poisson statistics of the counts it
//     weighs, and a local maximum of the ratio (the significance) at or above the
//     threshold is a candidate;
//  4. measurement of each candidate over the continuum: centroid, FWHM, net area, each
//     with its standard uncertainty, energy through the calibration (its covariance
//     propagated), and flags;
//  5. ready regions: peaks closer than a few FWHM grouped, each group with a peak region
//     and background regions that keep clear of the neighbouring peaks;
//  6. optionally (confirm) every region fitted by the region fit of regionfit.h, members
//     of a group together, insignificant members dropped, the residuals searched once
//     more for hidden members, and the values then taken from the fit.
//
// Channels are channel numbers of the spectrum (not indices); widths are in channels
// unless a name says keV; areas are counts.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "analysis/regionfit.h"

namespace analysis::search {

// Threshold on the significance of the filtered value. At this value a pure continuum of
// 4096 channels gives on average fewer than one false peak in ten spectra: at most 0.055 a
// spectrum at widths from 2 to 8 channels and continua from 10 to 10000 counts per
// channel, 200 spectra each (bench/search/search_stats). The filter's many positions make
// a per-position 3-sigma cut report up to five false peaks a spectrum.
inline constexpr double kDefaultSignificance = 4.3;

// Energy calibration E(ch) = c0 + c1 ch + c2 ch^2 + c3 ch^3 in keV, with the covariance of
// the coefficients (row-major 4 x 4, keV^2 / ch^(i+j)); absent when present is false.
struct Calibration {
  bool present = false;
  std::array<double, 4> c{};
  std::array<double, 16> covariance{};
};

double energy_at(const Calibration& cal, double channel);        // keV
double energy_slope_at(const Calibration& cal, double channel);  // keV per channel
// Variance of E(ch) from the coefficient covariance and from the channel's own variance
// (keV^2).
double energy_variance_at(const Calibration& cal, double channel, double channel_variance);

// Where the expected width comes from.
enum class WidthSource {
  kChannels,     // a FWHM in channels, the same at every channel
  kKeV,          // a FWHM in keV, the same at every energy (needs the energy calibration)
  kCalibration,  // the width calibration FWHM^2 = a + b E + c E^2 (needs the calibration)
  kEstimate,     // estimated from the strongest isolated peaks of the spectrum
};

struct WidthSpec {
  WidthSource source = WidthSource::kEstimate;
  double fwhm = 0.0;                 // kChannels: channels; kKeV: keV
  double a = 0.0, b = 0.0, c = 0.0;  // kCalibration, keV^2, keV, 1
};

struct SearchInput {
  int32_t first_channel = 0;       // channel number of counts[0]
  std::span<const double> counts;  // the spectrum's counts (finite, >= 0)
  // Channels searched, inclusive; the whole spectrum when lo > hi. The continuum and
  // filter also use the channels around the range where the spectrum has them.
  int32_t lo = 0, hi = -1;
  Calibration calibration;
  WidthSpec width;
  double significance = kDefaultSignificance;
};

// The expected width as used, per channel of the range.
struct ExpectedWidth {
  WidthSource source = WidthSource::kEstimate;
  std::vector<double> fwhm;  // the detector's FWHM, channels, one per channel lo..hi
  // The same as a fit of binned counts sees it, sqrt(fwhm^2 + 8 ln 2 / 12) (peakwidth.h):
  // the width the filter, the regions and the fits use.
  std::vector<double> binned;
  // For an estimate: the detector's FWHM^2 = a + b ch (channels^2, channels) from the
  // peaks below (their binned widths less 8 ln 2 / 12), and the channels of the peaks.
  double a = 0.0, b = 0.0;
  std::vector<double> from_peaks;
  std::string text;      // one line saying where the width came from, for the report
  bool unknown = false;  // the estimate failed: the caller must give the width
  bool weak = false;     // an estimate from so few peaks that widths are not judged
};

struct Peak {
  double channel = 0.0, channel_unc = 0.0;  // centroid (channel number)
  bool has_energy = false;
  double energy = 0.0, energy_unc = 0.0;  // keV, when calibrated
  // The detector's FWHM (the binned counts' width less a channel's share, peakwidth.h),
  // channels; fwhm_unc is 0 when the fit held the width at the expected one.
  double fwhm = 0.0, fwhm_unc = 0.0;
  bool fwhm_fixed = false;            // the fit held the width at the expected one
  double fwhm_expected = 0.0;         // expected FWHM at the centroid, channels
  double area = 0.0, area_unc = 0.0;  // net counts over the continuum
  double continuum = 0.0;             // continuum counts under the area's channels
  double significance = 0.0;          // of the filtered value at the peak
  bool multiplet = false;     // a member closer than 2 expected FWHM, or much wider than expected
  bool too_narrow = false;    // much narrower than the expected width (e.g. a pulser)
  bool annihilation = false;  // at 511 keV
  bool fitted = false;        // values come from the region fit (confirm)
  bool hidden = false;        // found in the residuals of a fit (confirm)
  int region = -1;            // index of its ready region
};

// A region ready for specfit: the peak region and up to two background regions, channel
// numbers inclusive; members are indices into the peak list.
struct Region {
  int32_t peak_lo = 0, peak_hi = 0;
  std::vector<std::array<int32_t, 2>> background;
  std::vector<int> members;
  // The fit of the region (confirm only): code and reduced chi-squared.
  bool fitted = false;
  FitCode fit_code = FitCode::kBadInput;
  double chisq_per_dof = 0.0;
};

struct SearchResult {
  bool ok = false;
  std::string error;        // when !ok: what is wrong and what to do
  int32_t lo = 0, hi = -1;  // the range searched
  ExpectedWidth width;
  std::vector<double> continuum;      // counts per channel lo..hi
  std::vector<Peak> peaks;            // by channel
  std::vector<Region> regions;        // by channel
  std::vector<std::string> warnings;  // the run finished, but these need a look
  int dropped = 0;  // confirm: candidates dropped as not significant after the fit
  int added = 0;    // confirm: hidden members found in the residuals and added
};

// Searches the range. Fails (ok false, with an error) for an empty or all-zero range, a
// range outside the spectrum, counts that are not finite or negative, a width that is not
// positive or needs a calibration the input lacks, or no peak to estimate the width from.
SearchResult find_peaks(const SearchInput& input);

// Fits every region of a search with fit_region (chisq engine, straight background,
// Gaussians; one shared width for several members; at the expected width when a free
// width leaves the normal matrix singular), drops members whose fitted area is below 3
// uncertainties (scaled up by the reduced chi-squared when above 1) and refits, then looks
// once in each region's residuals for the strongest hidden member (at the expected width
// when a member came out much wider than expected) and refits with it, keeping it only when
// the refit is significantly better (an F test at the search threshold), its own area
// reaches the threshold and it does not merely share one peak out in two. Peaks and regions
// of the result then carry the fitted values; a region whose fit fails keeps the search's
// values, with a warning.
SearchResult confirm(const SearchInput& input, const SearchResult& found);

// Pieces of the search, exposed for tests and benchmarks.

// SNIP continuum of counts with a clipping half-window per element (elements, >= 0).
std::vector<double> snip_continuum(std::span<const double> counts, std::span<const int> window);

// The matched filter's significance at each element: sum f y / sqrt(sum f^2 max(y, 1)),
// with f the zero-area filter of the FWHM given for that element (channels).
std::vector<double> filter_significance(std::span<const double> counts,
                                        std::span<const double> fwhm);

// Currie's detection limit in counts for a peak on a continuum of b counts (under 2.5
// FWHM): 2.71 + 4.65 sqrt(b). A yardstick for the search's benchmarks.
double currie_limit(double b);

}  // namespace analysis::search
