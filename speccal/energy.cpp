#include <cstdio>

#include "speccal/commands.h"

namespace speccal {

int run_energy(std::span<const std::string_view>) {
  std::fputs("speccal energy: not built yet\n", stderr);
  return 2;
}

}  // namespace speccal
