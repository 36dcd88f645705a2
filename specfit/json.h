// The fit record: with "-json FILE" on the command line, the run writes one JSON document
// describing what was asked, what was used, what came out and how the run ended
// (docs/specfit-record.md; schema docs/specfit-record.schema.json). Without the option
// nothing here has any effect on the run or its outputs.
#pragma once

#include <cstdint>

namespace specfit {

// Steps of the run, as a failure record names them.
enum class RunStep { Connect, Options, Background, Centroid, PeakFit, Report, Done };

// Looks up "-json FILE" (leaving the argument lookup state as it found it). When given:
// keeps a copy of every line written to standard error from now on. Called once, right
// after the arguments are registered.
void jsonbegin();

// Notes, once every option has been looked up, the words of the command line that no
// lookup took (the record's ignored_words).
void jsonargs();

// Notes the step the run is entering.
void jsonstep(RunStep step);

// Writes the record, once, if one was asked for: `ended` says whether the run reached its
// normal end. Called explicitly on every end that passes through the run sequence (normal
// end, endfail, a failed connection) after the completion code is set. A record that
// cannot be written is said on standard error and leaves completion code 2; the result is
// then false.
bool jsonend(bool ended);

// True when every per-peak value the report shows (centroid in channels and energy, area,
// FWHM, skew and their errors, of every reported peak) is a finite number. A run whose
// results are not all finite ends with the warning code (run.cpp); its record is not ok.
bool results_finite();

}  // namespace specfit
