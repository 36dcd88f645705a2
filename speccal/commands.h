// The commands of speccal, one file each: energy.cpp, fwhm.cpp, efficiency.cpp, show.cpp.
// Each takes the arguments after its command word and returns the exit status
// (0 success, 1 finished with warnings, 2 failure).
#pragma once

#include <span>
#include <string_view>

namespace speccal {

int run_energy(std::span<const std::string_view> args);
int run_fwhm(std::span<const std::string_view> args);
int run_efficiency(std::span<const std::string_view> args);
int run_show(std::span<const std::string_view> args);

}  // namespace speccal
