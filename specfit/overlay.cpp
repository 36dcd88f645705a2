// Overlay records of the fitted curves on standard output, for a display to draw over the
// spectrum: " {{ first n} { v1 v2 ...}} " as one list write.
#include <vector>

#include "specfit/channels.h"
#include "specfit/fpmath.h"
#include "specfit/hooks.h"
#include "specfit/routines.h"
#include "specfit/state.h"
#include "spectools/args.h"
#include "spectools/format.h"

namespace specfit {

PeakHook peak_hook = spectools::intout;

namespace {

// Items around the values of a record: "{{", first, n, "} {" and "}} ".
constexpr int kFrameItems = 5;
// Names handed to the result hook with each fitted centroid channel.
constexpr const char* kPeakNames[kMaxPeaks] = {"PEAK1",  "PEAK2",  "PEAK3",  "PEAK4",  "PEAK5",
                                               "PEAK6",  "PEAK7",  "PEAK8",  "PEAK9",  "PEAK10",
                                               "PEAK11", "PEAK12", "PEAK13", "PEAK14", "PEAK15",
                                               "PEAK16", "PEAK17", "PEAK18", "PEAK19", "PEAK20"};

}  // namespace

// Writes the overlay record of value(first..last). The drawing code (2 background, 3 fit)
// does not change the record. The item list is kept between calls and grows only to the
// largest record written, so that a small window never pays for a large one.
void bgdraw(int32_t first, int32_t last, int32_t code, ValueRoutine value) {
  (void)code;
  static std::vector<spectools::Item> items;
  items.clear();
  const int32_t n = last - first + 1;
  if (n > 0) items.reserve(static_cast<size_t>(n) + kFrameItems);
  items.emplace_back("{{");
  items.emplace_back(first);
  items.emplace_back(n);
  items.emplace_back("} {");
  for_channels(first, last, [&](int32_t ch) { items.emplace_back(value(ch)); });
  items.emplace_back("}} ");
  spectools::lstout(spectools::kStdOut, spectools::Items(items.data(), items.size()));
}

// Background plus fitted peak sum at channel ch of the peak region, rounded.
int32_t ipkfun(int32_t ch) {
  const float b = bgfunc(ch) + fit2.yfit(ch - chnmk2.pklo + 1);
  return round_half_away(b);
}

// Draws the fit over the peak region and offers each peak's rounded centroid channel to
// the result hook under its name.
void disfit() {
  bgdraw(chnmk2.pklo, chnmk2.pkhi, 3, ipkfun);
  for (int32_t k = 1; k <= bgcom1.npeaks; ++k) {
    const std::string_view name = kPeakNames[k - 1];
    peak_hook(name, static_cast<int32_t>(name.size()), round_half_away(rsult2.cent(k)));
  }
}

}  // namespace specfit
