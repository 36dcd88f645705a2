// Command line of specplot and the run that ties the readers, the store and the writers
// together:
//   specplot -spectrum NAME [-limit LO HI | -energy E1 E2] [-overlay FILE|-] [-json FILE]
//            [-peaks FILE] [-log] -o OUT.svg|OUT.png
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace specplot {

struct Options {
  std::string spectrum;
  std::optional<std::pair<int32_t, int32_t>> limits;
  std::optional<std::pair<double, double>> energies;  // -energy E1 E2
  std::optional<std::string> peaks;                   // a specsearch or specanalyze record
  std::optional<std::string> overlay;  // "-" = standard input
  std::optional<std::string> json;
  bool log = false;
  std::string output;
  bool png = false;  // from the extension of output
};

struct OptionsResult {
  bool ok = false;
  Options options;
  std::string error;
};

// Parses the arguments after the program name. Keywords are exact; each may be given once.
OptionsResult parse_options(const std::vector<std::string>& args);

// Reads a whole file ("-" = standard input) of at most `limit` bytes; false with a message
// when it cannot be read or is longer.
bool read_bounded(const std::string& path, size_t limit, std::string& text, std::string& error);

// The whole run; returns the exit status (0 done, 1 failed with one line on stderr, 2 usage).
int run(const std::vector<std::string>& args);

}  // namespace specplot
