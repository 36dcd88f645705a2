// specstore: creates experiment stores and moves spectra in and out of them.
#include <csignal>
#include <string>
#include <vector>

#include "specstore/cli.h"

int main(int argc, char** argv) {
  // A write past the file size limit then fails with its cause and is reported, instead of
  // ending the program before it can say anything.
  std::signal(SIGXFSZ, SIG_IGN);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return specstore::run(args);
}
