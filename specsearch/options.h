// The command line of specsearch, read strictly: an unknown option, a missing or
// unreadable value, an option given twice or a conflicting pair is an error that names it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analysis/search.h"
#include "chain/cli.h"

namespace specsearch {

struct Options {
  std::string spectrum;
  // Range in channels, or in keV (needs the energy calibration); neither: all channels.
  std::optional<int> from, to;
  std::optional<double> from_energy, to_energy;
  double significance = analysis::search::kDefaultSignificance;
  // --fwhm: a width in channels, or in keV when written with the unit ("1.6keV").
  std::optional<double> fwhm;
  bool fwhm_kev = false;
  bool fit = false;
  std::optional<std::string> json, csv;
  bool help = false;
};

struct OptionsResult {
  bool ok = false;
  Options options;
  std::string error;  // what is wrong, naming the option
};

OptionsResult parse_options(const std::vector<std::string>& args);

extern const char kUsage[];
// The option table (chain/cli.h) and the --help text made from it.
std::span<const chain::Option> options_table();
std::string help();

}  // namespace specsearch
