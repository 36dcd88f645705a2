// specint: integrates spectra of the current experiment between two channel limits and
// prints, for each, the areas, the centroid (and its energy when the spectrum is
// calibrated), and the peak width and net area with their errors.
#pragma once

#include <cstdint>
#include <string_view>

namespace specint {

// Longest spectrum name held; a longer one is refused rather than cut.
inline constexpr int32_t kNameMax = 256;
// Title field read from the store; the heading line is cut to the same width.
inline constexpr int32_t kTitleField = 132;
inline constexpr int32_t kHeadingMax = 132;
// Calibration record room (the decoded calibration fills the first 14).
inline constexpr int32_t kCalRecord = 32;
// Fields of the decoded calibration's comment and energy unit.
inline constexpr int32_t kCalTextField = 16;

// The shared status word of every store call.
struct Misc {
  int32_t status = 0;
};
extern Misc misc;

// Integrates one spectrum between the two limit texts and prints its block. Every failure
// ends the run through the tool exits (status 8); blocks printed before stay printed.
void integrate(std::string_view name, std::string_view lim1, std::string_view lim2);

// The whole program: argument count, connection, one integration per name. Returns the
// exit status of a run that went through (0).
int run(int argc, char** argv);

}  // namespace specint
