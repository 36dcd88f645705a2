// Option handling of the fit program: options into the codes of bgcom1, markers into the
// window and peak region, the counts of the window from the store into spdata. Any
// unusable input ends the run here with one message, before any fitting starts.
#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "specfit/background.h"
#include "specfit/channels.h"
#include "specfit/engines.h"
#include "specfit/json.h"
#include "specfit/layout.h"
#include "specfit/routines.h"
#include "specfit/state.h"
#include "spectools/access.h"
#include "spectools/args.h"
#include "spectools/format.h"

namespace specfit {

namespace {

// Keyword values count by their first 8 characters, the width of a table entry.
constexpr int kKeyWidth = 8;
// Messages are held in a field of this length; its significant part is written.
constexpr int kMessageLength = 80;
// The access-layer unit on which the spectrum is read.
constexpr int32_t kUnit = 1;
// Polynomial order range and peak count range.
constexpr int32_t kMaxOrder = 3;

// Writes the message (held in its 80-character field) and ends the run with code 2.
[[noreturn]] void fail(std::string_view text, std::string_view value = {}) {
  char field[kMessageLength];
  std::memset(field, ' ', sizeof field);
  std::string whole(text);
  whole += value;
  std::memcpy(field, whole.data(), std::min<size_t>(whole.size(), kMessageLength));
  const int32_t n = spectools::siglen(std::string_view(field, kMessageLength), kMessageLength);
  spectools::lstout(spectools::kStdErr, {std::string_view(field, static_cast<size_t>(n))});
  endfail();
}

// Looks a keyword option up in an 8-character table: the value, blank-padded or cut to 8
// characters, is searched as a substring of the whole table text; the code is the whole
// part of p / 8 plus 1 for its first occurrence at position p (from 1). An absent option
// takes its default. Fails with `message` (followed by the value when `show` is set).
int32_t keyword(std::string_view key, std::string_view table, std::string_view fallback,
                const char* message, bool show = false) {
  char value[kKeyWidth];
  int32_t len = kKeyWidth;
  if (spectools::txtin(key, static_cast<int32_t>(key.size()), std::span<char>(value, kKeyWidth),
                       len) != 0) {
    std::memset(value, ' ', sizeof value);
    std::memcpy(value, fallback.data(), fallback.size());
    len = static_cast<int32_t>(fallback.size());
  }
  const size_t at = table.find(std::string_view(value, kKeyWidth));
  if (at == std::string_view::npos) {
    const size_t shown = static_cast<size_t>(std::clamp(len, 0, kKeyWidth));
    if (show) fail(message, std::string_view(value, shown));
    fail(message);
  }
  const int32_t p = static_cast<int32_t>(at) + 1;
  return p / kKeyWidth + 1;
}

// The spectrum: its name (at most a name field long) and its identifier in the store.
void read_spectrum() {
  chnmk1.specid(1) = 0;
  chnmk1.specid(2) = 0;
  spec.spnamelen = kNameLength;
  std::memset(spec.spname, ' ', sizeof spec.spname);
  std::span<char> spname(spec.spname, kNameLength);
  if (spectools::txtin("spectrum", 8, spname, spec.spnamelen) != 0)
    fail("bad SPECTRUM argument:",
         std::string_view(spec.spname, static_cast<size_t>(spec.spnamelen)));
  const std::string_view given(spec.spname, static_cast<size_t>(spec.spnamelen));
  // The field holds the first 80 bytes of the value; a longer name is refused rather than
  // cut into the name of another spectrum. The whole argument is measured, not the
  // lookup's window of it.
  if (argument_length(spectools::fsargs.lastval) > kNameLength)
    fail("bad SPECTRUM argument:", given);
  // A name the store does not hold is reported here rather than reading whatever the
  // preset identifier would open. An empty or blank name is no look-up at all for the
  // store (a length of 0 releases the spectrum) and leaves the identifier 0, 0, which
  // names nothing: it is refused the same way.
  if (spectools::getid(chnmk1.specid(1), chnmk1.specid(2),
                       std::string_view(spec.spname, kNameLength), spec.spnamelen) != 0)
    fail("bad SPECTRUM argument:", given);
  if (chnmk1.specid(1) == 0 && chnmk1.specid(2) == 0) fail("bad SPECTRUM argument:", given);
}

// The keyword and number options into their codes, the shapes file name and the guesses.
void read_options() {
  const std::string_view bgnames(outxt1.bgnames, sizeof outxt1.bgnames);
  const std::string_view wgtnames(outxt1.wgtnames, sizeof outxt1.wgtnames);
  const std::string_view pknames(outxt1.pknames, sizeof outxt1.pknames);
  const std::string_view cennames(outxt1.cennames, sizeof outxt1.cennames);
  const std::string_view shpnames(outxt2.shpnames, sizeof outxt2.shpnames);

  bgcom1.bgtype = keyword("bgtype", bgnames, "none", "invalid background type", true);
  bgcom1.wgttype = keyword("weighting", wgtnames, "none", "Invalid Weighting Type");
  if (spectools::intin("order", 5, bgcom1.ncoef) != 0) bgcom1.ncoef = 0;
  if (bgcom1.ncoef < 0 || bgcom1.ncoef > kMaxOrder) fail("Invalid Polynomial Order");
  bgcom1.ncoef += 1;
  bgcom1.pktype = keyword("peaktype", pknames, "none", "Invalid Peak Fit Option");
  if (spectools::intin("peaks", 5, bgcom1.npeaks) != 0) bgcom1.npeaks = 1;
  if (bgcom1.npeaks < 1 || bgcom1.npeaks > kMaxPeaks) fail("Invalid Number of Peaks");
  bgcom1.cenmode = keyword("centroid", cennames, "compute", "Invalid Centroid Guess");
  bgcom1.shapeopt = keyword("shape", shpnames, "differen", "Invalid Shape Parameter");
  engcom.engine = keyword("engine", kEngineNames, "classic", "Invalid Fit Engine");

  sfile.sfnamelen = kNameLength;
  if (spectools::txtin("shapesfile", 10, std::span<char>(sfile.sfname, kNameLength),
                       sfile.sfnamelen) != 0)
    sfile.sfnamelen = 0;

  if (bgcom1.pktype != pk::kNone && bgcom1.cenmode != cen::kCompute) {
    for (int32_t i = 1; i <= bgcom1.npeaks; ++i)
      if (spectools::intin("guess", 5, guest.guess(i)) != 0) fail("not enough guesses");
  }
  // The peak fit holds at most 40 parameters; refuse a larger layout before any work.
  if (bgcom1.pktype != pk::kNone && ParamLayout::current().count() > kMaxParams)
    fail("Too many Fit Parameters (more than 40)");
}

// The markers: each pair ordered low, high; the window and the peak region from them.
void read_markers() {
  chnmk1.nmarks = 0;
  int32_t mark = 0;
  while (spectools::intin("limit", 5, mark) == 0) {
    if (chnmk1.nmarks == kMaxMarks) fail("Too many Background Markers");
    chnmk1.nmarks += 1;
    chnmk1.marks(chnmk1.nmarks) = mark;
  }
  jsonargs();  // every option has been looked up now
  if (bgrow().curve == Curve::kNone && chnmk1.nmarks <= 1) fail("not enough background markers");

  // Order each pair low, high; no pair may hold a marker of another (touching overlaps).
  Vec<int32_t, kMaxMarks>& m = chnmk1.marks;
  const int32_t npairs = (chnmk1.nmarks + 1) / 2;
  chnmk2.winlo = m(1);
  chnmk2.winhi = m(2);
  for (int32_t k = 1; k <= 2 * npairs - 1; k += 2) {
    const int32_t lo = std::min(m(k), m(k + 1));
    const int32_t hi = std::max(m(k), m(k + 1));
    m(k) = lo;
    m(k + 1) = hi;
    chnmk2.winlo = std::min(chnmk2.winlo, lo);
    chnmk2.winhi = std::max(chnmk2.winhi, hi);
    for (int32_t j = 1; j <= 2 * npairs - 1; j += 2) {
      if (j == k) continue;
      if ((m(j) >= lo && m(j) <= hi) || (m(j + 1) >= lo && m(j + 1) <= hi))
        fail("Marker Order/Position Error");
    }
  }
  chnmk2.pklo = std::min(m(1), m(2));
  chnmk2.pkhi = std::max(m(1), m(2));
}

// The counts of the window from the store, the marker check of the two-sided background
// types, and the total of the peak region.
void load_window() {
  spectools::opnspr(kUnit, chnmk1.specid(1), chnmk1.specid(2));
  int32_t first = 0, count = 0, smin = 0, smax = 0, first2 = 0, count2 = 0;
  spectools::infsp(kUnit, first, count, smin, smax, first2, count2);
  const int64_t last = static_cast<int64_t>(first) + count - 1;
  if (chnmk2.winlo < first || chnmk2.winhi > last) fail("Some Markers Outside Limits of Spectrum");
  if (static_cast<int64_t>(chnmk2.winhi) - chnmk2.winlo > kMaxWindow - 1)
    fail("Spectrum Data will not fit into Internal Array");

  spdata.choff = -chnmk2.winlo;
  for_channels(chnmk2.winlo, chnmk2.winhi, [](int32_t ch) {
    int32_t value = 0;
    spectools::igtchn(kUnit, ch, value);
    spdata.counts(ch + spdata.choff + 1) = static_cast<float>(value);
  });
  spectools::clsspr(kUnit);

  if (two_sided(bgrow()) && !(chnmk2.winlo < chnmk2.pklo && chnmk2.pkhi < chnmk2.winhi))
    fail("Marker Order/Position Error for this Background Type");

  float total = 0.0f;
  for_channels(chnmk2.pklo, chnmk2.pkhi,
               [&](int32_t ch) { total += spdata.counts(ch + spdata.choff + 1); });
  bgcom2.pktotal = total;
}

}  // namespace

// Reads and checks every option and the markers and loads the window; returns only when
// everything is usable.
void bginit() {
  read_spectrum();
  read_options();
  read_markers();
  load_window();
}

}  // namespace specfit
