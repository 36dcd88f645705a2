// The whole run of specanalyze: options, nuclide library, the spectra on worker processes,
// the reports. Returns the exit status.
#pragma once

namespace specanalyze {

int run(int argc, char** argv);

}  // namespace specanalyze
