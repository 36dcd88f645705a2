#include <cstdio>

#include "speccal/commands.h"

namespace speccal {

int run_show(std::span<const std::string_view>) {
  std::fputs("speccal show: not built yet\n", stderr);
  return 2;
}

}  // namespace speccal
