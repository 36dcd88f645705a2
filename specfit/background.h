// The background types of the fit program, one row each: what every routine that treats
// the types differently asks, instead of a range of type codes. A new type is one row here
// plus its arithmetic (its curve in bgfunc, its fit in bgprms, its error in bgeror).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace specfit {

// The curve that stands under the peak region.
enum class Curve {
  kNone,         // no background
  kTwoLines,     // a line fitted on each side, joined inside the peak region
  kPolynomial,   // one polynomial over both sides (order from the "order" option)
  kExponential,  // A exp(k x), from a line fitted to ln y over both sides
};

// How the two lines of kTwoLines are joined between pklo and pkhi.
enum class Join {
  kNone,      // not a two-line type
  kStraight,  // the straight line from the left line at pklo to the right line at pkhi
  kStep,      // a step that follows the share of the peak's counts right of the channel
};

// The normalisation of the abscissa x = (channel - xorig) xscale (cpnorm), for a window
// of N channels from winlo.
enum class Abscissa {
  kFromStart,  // 0..10 from the window's first channel
  kCentred10,  // -5..5 about the window's centre
  kCentred2,   // -1..1 about the window's centre
};

struct BackgroundType {
  int32_t code;              // the ordinal of the keyword (bgtype)
  std::string_view keyword;  // 8 characters, as in the keyword table
  Curve curve;
  Join join;
  // Coefficients of each fit: 1 a flat line, 2 a sloped line or the exponential's A and k,
  // kFromOrder from the order option (bgcom1.ncoef); 0 for no fit.
  int32_t ncoef;
  Abscissa abscissa;
};

// Width of an entry of the keyword table.
inline constexpr int kKeywordWidth = 8;
// ncoef of a type whose coefficient count is the order option's.
inline constexpr int32_t kFromOrder = -1;

inline constexpr BackgroundType kBackgroundTypes[] = {
    {1, "none    ", Curve::kNone, Join::kNone, 0, Abscissa::kFromStart},
    {2, "flatline", Curve::kTwoLines, Join::kStraight, 1, Abscissa::kFromStart},
    {3, "slopelin", Curve::kTwoLines, Join::kStraight, 2, Abscissa::kCentred10},
    {4, "flatsmoo", Curve::kTwoLines, Join::kStep, 1, Abscissa::kFromStart},
    {5, "slopesmo", Curve::kTwoLines, Join::kStep, 2, Abscissa::kCentred10},
    {6, "polynomi", Curve::kPolynomial, Join::kNone, kFromOrder, Abscissa::kCentred2},
    {7, "exponent", Curve::kExponential, Join::kNone, 2, Abscissa::kFromStart},
};
inline constexpr int32_t kBackgroundTypeCount =
    static_cast<int32_t>(sizeof kBackgroundTypes / sizeof kBackgroundTypes[0]);

// The keyword table of the "bgtype" option: the rows' keywords in code order.
inline constexpr auto kBackgroundNames = [] {
  std::array<char, kKeywordWidth * kBackgroundTypeCount> names{};
  for (int32_t i = 0; i < kBackgroundTypeCount; ++i)
    for (int j = 0; j < kKeywordWidth; ++j)
      names[i * kKeywordWidth + j] = kBackgroundTypes[i].keyword[j];
  return names;
}();

constexpr bool codes_are_ordinals() {
  for (int32_t i = 0; i < kBackgroundTypeCount; ++i)
    if (kBackgroundTypes[i].code != i + 1 ||
        kBackgroundTypes[i].keyword.size() != static_cast<size_t>(kKeywordWidth))
      return false;
  return true;
}
static_assert(codes_are_ordinals(), "a row's code is its ordinal in the keyword table");

// The row of a type code; the row of "none" for a code outside the table (the records
// before the options are read).
constexpr const BackgroundType& background_type(int32_t code) {
  return code >= 1 && code <= kBackgroundTypeCount ? kBackgroundTypes[code - 1]
                                                   : kBackgroundTypes[0];
}

// The row of the type the options chose.
const BackgroundType& bgrow();

// Coefficients of each fit of the chosen type.
int32_t bgcoefs();

// True for a type fitted on each side of the peak region separately (two fits, two
// chi-squared values); such a type needs background channels on both sides.
constexpr bool two_sided(const BackgroundType& t) { return t.curve == Curve::kTwoLines; }
// True for a type fitted once over both sides.
constexpr bool single_fit(const BackgroundType& t) {
  return t.curve == Curve::kPolynomial || t.curve == Curve::kExponential;
}

// The named slots of bgpar (1-based).
namespace bgslot {
// Two-line types: each line b0 + b1 x with the errors of b0 and b1 and their correlation;
// the left line from 1, the right line from 8.
inline constexpr int kLeft = 1;
inline constexpr int kRight = 8;
inline constexpr int kB0 = 0, kB1 = 1, kErrB0 = 2, kErrB1 = 3, kCorr = 4;  // offsets
// Single-fit types: coefficients c1..c4 from 1 (the exponential's A and k in 1 and 2), their
// errors from 5, and the correlations r12 r13 r14 r23 r24 r34 in 9..14.
inline constexpr int kCoef = 1;
inline constexpr int kErr = 5;
inline constexpr int kCorr12 = 9, kCorr13 = 10, kCorr14 = 11, kCorr23 = 12, kCorr24 = 13,
                     kCorr34 = 14;
// Slot of the correlation of coefficients j < k (1..4) of a single fit.
constexpr int corr(int j, int k) {
  constexpr int table[5][5] = {
      {0, 0, 0, 0, 0}, {0, 0, 9, 10, 11}, {0, 0, 0, 12, 13}, {0, 0, 0, 0, 14}, {0, 0, 0, 0, 0}};
  return table[j][k];
}
}  // namespace bgslot

}  // namespace specfit
