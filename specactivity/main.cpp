// specactivity: activities of nuclides in a spectrum, with uncertainty budgets and
// characteristic limits.
#include "specactivity/run.h"

int main(int argc, char** argv) {
  return specactivity::run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
