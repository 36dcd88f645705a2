// The analysis of one spectrum of the store, from its counts to its report: peak search,
// fit of every region, energies, identification, amounts and limits.
#pragma once

#include <string>
#include <vector>

#include "analysis/chains.h"
#include "analysis/efficiency.h"
#include "analysis/identify.h"
#include "analysis/nuclides.h"
#include "analysis/regionfit.h"
#include "analysis/report.h"
#include "analysis/search.h"

namespace specanalyze {

// What every spectrum of a run shares.
struct Context {
  const analysis::NuclideLibrary* library = nullptr;
  std::vector<analysis::Nuclide> nuclides;            // the nuclides looked for
  std::vector<analysis::CarriedDaughter> carried;     // daughters their parents carry
  std::vector<analysis::identify::ShieldXRay> xrays;  // the surroundings' fluorescence X-rays
  // --fwhm: the expected width in channels or keV (source kEstimate: not given).
  analysis::search::WidthSpec width;
  analysis::identify::Settings identify;
  analysis::Objective engine = analysis::Objective::kChisq;
  double search_significance = 0.0;
  bool limits_for_all = false;  // --nuclides given: a limit for each one not identified
  // The efficiency curve (--efficiency), read by each worker from the store.
  bool has_curve = false;
  analysis::EfficiencyCurve curve;
};

// The context of a run over `library` with every setting at its default: the nuclides
// named (all of the library when none; names as the library writes them, e.g. Cs-137),
// each short-lived daughter carried by its parent, the fluorescence X-rays of the materials
// `shield` (e.g. {"Pb"}). False with `error` naming the option at fault.
bool make_context(const analysis::NuclideLibrary& library, const std::vector<std::string>& nuclides,
                  const std::vector<std::string>& shield, Context& ctx, std::string& error);

// Analyses the spectrum `name` of the store the process is connected to (sexpt done).
// Never fails silently: a spectrum that cannot be analysed gives a report with failed set
// and an error that says what to do.
analysis::report::SpectrumReport analyze_spectrum(const std::string& name, const Context& ctx);

}  // namespace specanalyze
