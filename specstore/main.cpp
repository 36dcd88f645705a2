// specstore: creates experiment stores and moves spectra in and out of them.
#include <string>
#include <vector>

#include "specstore/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return specstore::run(args);
}
