// The command line of specanalyze, read strictly: an unknown option, a missing or
// unreadable value is an error naming it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace specanalyze {

struct Options {
  std::vector<std::string> names;     // spectra, in command-line order
  std::string efficiency;             // curve name, empty for none
  std::vector<std::string> nuclides;  // empty: the whole library
  std::string engine = "chisq";       // chisq | poisson
  std::string json, csv_dir, html;    // outputs, empty when not asked
  std::string library;                // nuclide library folder or user file, empty: default
  double match = 3.0;                 // energy match window, standard deviations
  int jobs = 0;                       // worker processes, 0: the number of cores
  std::size_t shard = 1, shards = 1;  // --shard I/N: only the names I, I+N, ... of the list
  std::string resume;                 // --resume DIR: each spectrum's results kept there
  double fwhm = 0.0;                  // --fwhm: expected FWHM (0: not given)
  bool fwhm_kev = false;              // in keV (else channels)
  std::vector<std::string> shield{"Pb"};  // --shield: materials whose X-rays label peaks
  bool help = false;
};

// Reads argv[1..argc-1]. On failure returns false with `error` saying what is wrong.
bool parse_options(int argc, char** argv, Options& out, std::string& error);

extern const char* const kUsage;

}  // namespace specanalyze
