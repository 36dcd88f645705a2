#include <cstdio>

#include "speccal/commands.h"

namespace speccal {

int run_efficiency(std::span<const std::string_view>) {
  std::fputs("speccal efficiency: not built yet\n", stderr);
  return 2;
}

}  // namespace speccal
