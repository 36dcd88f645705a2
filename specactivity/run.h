// specactivity: the activities of named nuclides in a spectrum, or their characteristic
// limits when they are not there. The whole run: options, store, search, per nuclide the
// lines and limits, the combination, the report and the records.
#pragma once

#include <string>
#include <vector>

namespace specactivity {

// Runs with the words after the program name; returns the exit status (0 success, 1
// finished with warnings, 2 failure).
int run(const std::vector<std::string>& words);

}  // namespace specactivity
