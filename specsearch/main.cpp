// specsearch: every peak of a spectrum found, measured and made ready to fit.
#include <string>
#include <vector>

#include "specsearch/run.h"

int main(int argc, char** argv) {
  return specsearch::run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
