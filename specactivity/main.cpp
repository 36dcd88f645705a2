// specactivity: activities of nuclides in a spectrum, with uncertainty budgets and
// characteristic limits.
#include <cstdio>
#include <exception>

#include "specactivity/run.h"

int main(int argc, char** argv) {
  try {
    return specactivity::run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  } catch (const std::exception& e) {
    // No input should get here; if one does, it fails with a message, not a crash.
    std::fprintf(stderr, "specactivity: internal error: %s\n", e.what());
    return 2;
  }
}
