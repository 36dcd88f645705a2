#include <cstdio>

#include "speccal/commands.h"

namespace speccal {

int run_fwhm(std::span<const std::string_view>) {
  std::fputs("speccal fwhm: not built yet\n", stderr);
  return 2;
}

}  // namespace speccal
