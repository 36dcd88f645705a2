// specanalyze's activities and limits with an efficiency curve: the same computation as
// specactivity's (specactivity/amounts.h) over the spectrum as the store holds it, at the
// start of the acquisition, so that both programs give one answer.
#pragma once

#include <string>

#include "analysis/report.h"
#include "specanalyze/analyze.h"

namespace specanalyze {

// Replaces the values of the identified nuclides of `rep` by their activities and gives
// every nuclide row looked for its decision threshold and detection limit (or says why
// they cannot be determined); adds the rows of --nuclides not yet in it. False with `why`
// when the spectrum lacks what an activity needs (a start time, a live time): `rep` is
// then unchanged.
bool measure_amounts(const std::string& name, const Context& ctx,
                     analysis::report::SpectrumReport& rep, std::string& why);

}  // namespace specanalyze
