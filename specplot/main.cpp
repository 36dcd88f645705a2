// specplot: draws a window of a spectrum with the curves and peaks of a fit.
#include <string>
#include <vector>

#include "specplot/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return specplot::run(args);
}
