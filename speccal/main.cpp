// speccal: calibrations of a spectrum fitted from its lines (energy, width, efficiency).
#include <cstdio>
#include <string_view>
#include <vector>

#include "speccal/commands.h"

namespace {

// One subcommand: the word that selects it, the function that runs it with the words that follow,
// and its line in the usage list.
struct Command {
  std::string_view name;
  int (*run)(std::span<const std::string_view>);
  std::string_view summary;
};

constexpr Command kCommands[] = {
    {"energy", speccal::run_energy, "fit the energy calibration from lines"},
    {"fwhm", speccal::run_fwhm, "fit the width calibration FWHM^2 = a + b E + c E^2"},
    {"efficiency", speccal::run_efficiency, "fit the efficiency curve from a certified source"},
    {"show", speccal::run_show, "list the efficiency curves of the store"},
};

// Prints the usage line and then one row per command. The name is padded to 11 columns. The
// precision form %.*s passes each string_view's length because a string_view need not end in a
// nul.
void usage(std::FILE* out) {
  std::fputs("usage: speccal COMMAND [OPTIONS]   (speccal COMMAND --help for its options)\n", out);
  for (const Command& c : kCommands)
    std::fprintf(out, "  %-11.*s %.*s\n", static_cast<int>(c.name.size()), c.name.data(),
                 static_cast<int>(c.summary.size()), c.summary.data());
}

}  // namespace

// Exits with 2 when no command word is given or the word matches no entry, and with 0 for --help
// or -h. Otherwise it returns the chosen command's own status.
int main(int argc, char** argv) {
  if (argc < 2) {
    usage(stderr);
    return 2;
  }
  const std::string_view word = argv[1];
  if (word == "--help" || word == "-h") {
    usage(stdout);
    return 0;
  }
  // The command receives only the words after its name, so argv[0] and the command word are never
  // passed on.
  std::vector<std::string_view> args(argv + 2, argv + argc);
  for (const Command& c : kCommands)
    if (c.name == word) return c.run(args);
  std::fprintf(stderr, "speccal: unknown command '%s'; run 'speccal --help' for the list\n",
               argv[1]);
  return 2;
}
