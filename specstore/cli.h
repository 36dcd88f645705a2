// specstore, the admin tool of the experiment store: the command dispatch and the
// commands. main() only hands its arguments to run().
#pragma once

#include <string>
#include <vector>

namespace specstore {

// Exit statuses of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // the command failed; the store is unchanged
inline constexpr int kExitUsage = 2;    // the command line is wrong

// Runs one command (args without the program name); output to stdout, errors as one line
// on stderr. Returns the exit status.
int run(const std::vector<std::string>& args);

}  // namespace specstore
