// The two ways speccal energy and speccal fwhm get their lines: a lines file, or the
// energies of known lines looked for in the spectrum (analysis/linefind.h). Both commands
// share these options and this search.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "analysis/linefind.h"
#include "speccal/common.h"

namespace speccal {

// One line looked for in the spectrum: its energy (keV) with its uncertainty, and what
// the search found.
struct SearchedLine {
  double energy = 0.0;
  double energy_err = 0.0;
  analysis::FoundLine found;
  // True when another line of the list was found at the same peak (centroids closer than
  // the larger FWHM): then neither can be trusted and neither is used.
  bool shared_peak = false;
  // What the search says of the line beyond its row: a pulser passed over in its window, the
  // neighbours it was fitted with ("" when nothing).
  std::string note;
  bool used() const { return found.code == analysis::LineFindCode::kFound && !shared_peak; }
};

// The options of the search, rows of a command's option table.
inline constexpr OptionSpec kSearchOptions[] = {
    {"--energies", 1, "E1,E2,...",
     "find lines of these energies (keV; E:U gives an uncertainty U) in the spectrum"},
    {"--approx", 2, "OFFSET SLOPE",
     "look for them with E = OFFSET + SLOPE ch instead of the spectrum's calibration"},
    {"--window", 2, "PERCENT KEV",
     "look within +-(PERCENT % of E + KEV keV) of each energy (default 1 2)"},
    {"--fwhm", 1, "F", "the width of the peaks in channels (default: estimated from the data)"},
};

// What the search options asked for.
struct SearchRequest {
  std::vector<double> energies, energy_errs;
  std::vector<double> coef;  // the calibration used to look (from --approx or the store)
  std::string coef_source;   // "--approx" or "the spectrum's calibration"
  analysis::LineFindOptions options;
};

// Reads --energies, --approx, --window and --fwhm against the spectrum's calibration.
// False with error set when a value is unreadable or no calibration places the lines.
bool read_search_options(const ParsedOptions& opts, const Spectrum& spectrum, SearchRequest& out,
                         std::string& error);

// Looks for every line; a line not found, or found at the same peak as another, gets a
// warning naming it and why. A peak taken for a line that is much narrower than the width
// the other lines' widths predict (widthcal.h's test, a pulser) is never used: the line is
// looked for again with that peak's channels excluded, and the note names the pulser.
// pass_over_pulsers false leaves that to the caller (speccal fwhm, whose width fit leaves
// pulsers out with a note of its own).
std::vector<SearchedLine> search_lines(const Spectrum& spectrum, const SearchRequest& request,
                                       std::vector<std::string>& warnings,
                                       bool pass_over_pulsers = true);

// The human table of the search: one row a line.
std::string search_report(const Spectrum& spectrum, const SearchRequest& request,
                          std::span<const SearchedLine> lines);

// The JSON object of one searched line.
std::string search_json(const SearchedLine& line);

// A channel with the given decimals (exponent form when it is far beyond any spectrum).
std::string channel_text(double v, int decimals);

// A calibration as text: "c0 + c1 ch + c2 ch^2 ..." with every coefficient to 9 digits.
std::string polynomial_text(std::span<const double> coef);

}  // namespace speccal
