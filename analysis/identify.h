// Nuclide identification: found peaks (energies with their variances, net areas) are
// matched to the photon lines of a nuclide library; a nuclide is accepted when its key line
// is found and its other lines that should stand above the detection limit are found too;
// the accepted nuclides are then resolved together by weighted least squares over every
// peak their lines explain (one amount per nuclide, so that a peak shared by two nuclides,
// such as 186 keV of U-235 and Ra-226, is split between them; X-ray lines and the
// annihilation peak take no part). Peaks that no accepted
// nuclide explains are tested for what the detector itself makes of strong lines:
// annihilation radiation, single and double escapes, cascade sums, and lead and bismuth
// K X-rays from the shielding. Every peak ends up labelled, or listed as unidentified.
//
// Plain values in, plain values out: no store, no printing, no globals.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "analysis/nuclides.h"
#include "analysis/numeric.h"

namespace analysis::identify {

// A fluorescence X-ray that the detector's surroundings emit (lead shielding, bismuth).
struct ShieldXRay {
  std::string label;  // e.g. "Pb Ka1"
  double energy_keV = 0.0;
  // Its group (element and shell, e.g. "Pb K") and its intensity relative to the group's
  // other lines (0: not known, then any peak at its energy counts as explained by it).
  std::string group;
  double intensity = 0.0;
};

// A found and fitted peak.
struct Peak {
  double energy_keV = 0.0;
  // Variance of the energy, keV^2: the centroid's own and the calibration's (its
  // covariance propagated at this channel) combined.
  double energy_var_keV2 = 0.0;
  double area = 0.0;      // net counts
  double area_unc = 0.0;  // standard uncertainty, counts
  double fwhm_keV = 0.0;  // width, keV (0: unknown)
  // Why the peak is not fit to identify anything (it sits on the spectrum's threshold rise
  // or in its last channels, or its energy is known no better than a share of its width);
  // empty when it is. Such a peak stays in the table with this reason but claims no line.
  std::string unfit;
};

struct Settings {
  // Matching window: |E_peak - E_line| <= k * sqrt(var_peak + var_line + (f FWHM)^2),
  // with f = width_fraction: an unresolved neighbour or a skewed line shape moves a
  // centroid by a fraction of the width that the fit's uncertainty does not show (186 keV
  // of U-235 and Ra-226 together sits 0.2 keV from either line at a FWHM of 1.3 keV).
  double k = 3.0;
  double width_fraction = 0.1;
  // A further share of the FWHM for the error of an energy calibration that carries no
  // uncertainty of its own (a file's calibration is often off by a few tenths of a keV);
  // 0 when the calibration's covariance is known and already in the peaks' variances.
  double calibration_fraction = 0.0;
  // The share the caller gives calibration_fraction for such a calibration.
  double calibration_allowance = 0.15;
  // Lines outside [emin, emax] keV (the spectrum's calibrated range) are never expected.
  double emin_keV = 0.0;
  double emax_keV = 1e9;
  // A line is required (its absence rejects the nuclide) when its expected area exceeds
  // this many detection limits. Without an efficiency curve the expected areas come from
  // relative intensities only, which can be off by the detector's efficiency ratio between
  // two energies (up to ten across an HPGe range): then the expectation is divided by
  // no_efficiency_margin before the comparison.
  double required_factor = 3.0;
  double no_efficiency_margin = 10.0;
  // Without a curve, lines below this energy (keV) are never required either: there the
  // efficiency falls steeply with the detector's window and dead layer.
  double min_required_keV = 40.0;
  // Extra energy width of X-ray lines, keV: a K X-ray peak is an unresolved group of lines
  // with natural widths of tens of eV, its centroid between them.
  double xray_width_keV = 0.2;
  // A nuclide is kept after the joint fit when its amount is at least this many standard
  // uncertainties above zero (the false-identification rate is set here: 3 gives about
  // one in a thousand for a single test).
  double significance = 3.0;
  // A nuclide with a single line is accepted only when that line's peak area is at least
  // this many standard uncertainties above zero: one line is a coincidence more often.
  double single_line_significance = 5.0;
  // Lines of identified nuclides at least this strong (photons per decay) and above
  // 1022 keV have their escape peaks labelled even when the line itself lies beyond the
  // spectrum's range (2614.5 keV of Tl-208 in a spectrum that ends at 1800 keV).
  double strong_line = 0.05;
  // Extra energy width of the annihilation line, keV (Doppler broadening of 511 keV
  // makes it wider than a nuclear line).
  double annihilation_width_keV = 1.5;
};

// Full-energy-peak efficiency at an energy in keV and its variance; returns false outside
// the curve's range. Empty: no curve (amounts are then in detected decays).
using Efficiency = std::function<bool(double energy_keV, double& eff, double& eff_var)>;
// Detection limit (net counts) of a peak at an energy in keV, in the spectrum analysed.
using DetectionLimit = std::function<double(double energy_keV)>;
// Decision threshold (net counts) of a peak at an energy in keV: a line whose expected
// counts stay below it could not be seen, and is evidence neither for nor against.
using DecisionThreshold = std::function<double(double energy_keV)>;

enum class Explanation {
  kNuclideLine,   // a line of an accepted nuclide
  kAnnihilation,  // 511 keV
  kSingleEscape,  // one annihilation photon escaped from a line above 1022 keV
  kDoubleEscape,  // both escaped
  kSumPeak,       // two photons of one cascade detected together
  kXRay,          // lead or bismuth K X-ray from the surroundings
  kPulser,        // much narrower than a photon peak: an electronic pulser, most likely
  kUnfit,         // not fit to identify (Peak::unfit says why): claims no line
};

struct Label {
  Explanation kind = Explanation::kNuclideLine;
  std::string nuclide;           // the nuclide (for escapes and sums: that of the parent peaks)
  double line_energy_keV = 0.0;  // library line, or energy the artefact is expected at
  std::string text;              // short human description, e.g. "SE of 2614.5 keV"
  // Peaks whose photons make this artefact (indices into the peak list); else empty.
  std::vector<std::size_t> parents;
  double share = 1.0;  // fraction of the peak's area this nuclide's line gets in the fit
};

struct NuclideResult {
  std::string name;
  std::string series;
  bool accepted = false;
  std::string reason;           // why not accepted, else empty
  double key_energy_keV = 0.0;  // its key line
  int lines_required = 0;       // lines expected above required_factor detection limits
  int lines_found = 0;          // of those, found
  int lines_matched = 0;        // every line of the nuclide with a matching peak
  // Lines left out because their expected counts (from the key line's amount) stay below
  // their decision threshold in this spectrum.
  int lines_too_weak = 0;
  // It has one gamma line in the range (its others below a tenth of it): accepted only
  // on a stronger peak, and only when no nuclide of several lines claims that peak.
  bool single_line = false;
  // Amount: decays during the count that give the matched areas (areas divided by
  // intensity and efficiency, or by intensity alone without a curve). Divide by the live
  // time for an activity or a decay rate.
  double amount = 0.0;
  double amount_unc = 0.0;
  std::size_t fit_index = 0;  // row in Result::covariance (accepted only)
  // The factor its uncertainty (and its rows of the covariance) was multiplied by:
  // sqrt(chi2/dof) of the nuclides linked to it by shared peaks, when above 1 and an
  // efficiency curve was given; else 1.
  double scale = 1.0;
};

struct Result {
  std::vector<std::vector<Label>> labels;  // per peak, in peak order; empty = unidentified
  std::vector<NuclideResult> nuclides;     // candidates (key line found), library order
  Matrix covariance;                       // of the amounts of the accepted nuclides
  // The joint fit of the accepted nuclides' amounts to the areas of the peaks their gamma
  // lines explain: whether one was made, and its chi2/dof over every peak used (NaN when
  // dof is 0). Each nuclide's scale (NuclideResult::scale) comes from its own group.
  bool fitted = false;
  double chisq_per_dof = 0.0;
  int dof = 0;
};

// Identifies the peaks. Deterministic: the same inputs give the same result bit for bit.
// The series a nuclide belongs to (its category when that names a natural series, e.g.
// "U-238 series"), else empty.
std::string series_of(const Nuclide& nuclide);

// `decision_threshold` may be empty: then half of the detection limit less its Poisson
// term stands in for it (Currie: L_D = 2.71 + 2 L_C).
Result identify(const std::vector<Peak>& peaks, const std::vector<Nuclide>& library,
                const std::vector<ShieldXRay>& xrays, const Settings& settings,
                const Efficiency& efficiency, const DetectionLimit& detection_limit,
                const DecisionThreshold& decision_threshold = {});

// Explanation kind as the records name it: "nuclide", "annihilation", "single-escape",
// "double-escape", "sum", "x-ray", "pulser", "unfit".
const char* explanation_name(Explanation kind);

}  // namespace analysis::identify
