// chansum: prints the total counts of each named spectrum of the current experiment, over
// the whole spectrum or between two channel limits, one line per spectrum. A spectrum that
// cannot be summed gets a line with the reason and the run goes on.
#pragma once

#include <cstdint>
#include <string_view>

namespace chansum {

// Field that receives each spectrum name from the command line.
inline constexpr int32_t kNameField = 132;
// Field that receives each limit value (a longer value is cut to it).
inline constexpr int32_t kLimitField = 8;
// A limit not given.
inline constexpr int32_t kNoLimit = -1;
// Channels summed per store read; a longer range is read in several pieces.
inline constexpr int32_t kBufferChannels = 65536;
// Ranges of more than kBufferChannels channels end at this channel.
inline constexpr int32_t kLastSummable = 65535;

// The channel range that sumone sums for the limits lo <= hi (kNoLimit for one not given)
// on a spectrum of n channels from f: a limit not given or outside the spectrum becomes
// the spectrum's end; a range of more than kBufferChannels channels ends at kLastSummable.
// The range is empty (last < first) when that end lies below the first channel, or when
// the spectrum has no channels.
struct Range {
  int32_t first;
  int32_t last;
};
Range sumrange(int32_t lo, int32_t hi, int32_t f, int32_t n);

// Sums one spectrum and prints its line: "name sum", or "name reason" when it cannot be
// summed. Returns whether it was summed.
bool sumone(std::string_view name, int32_t len, int32_t lo, int32_t hi);

// The whole program. Returns the exit status of a run that went through (0); the completion
// code is left 1 when some named spectra could not be summed and 2 when none could.
int run(int argc, char** argv);

}  // namespace chansum
