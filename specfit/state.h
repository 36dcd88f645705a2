// The fit state: the shared records through which every routine of the fit program
// exchanges its data. One process-wide instance of each, zeroed at start and reset once
// by reset_state() at the beginning of the run. Field names are the system's own.
#pragma once

#include <cstdint>

#include "specfit/arrays.h"
#include "specfit/limits.h"

namespace specfit {

// Option codes: the ordinals of their keywords.

// Background type codes (bgtype).
namespace bg {
inline constexpr int32_t kNone = 1;
inline constexpr int32_t kFlatline = 2;
inline constexpr int32_t kSlopelin = 3;
inline constexpr int32_t kFlatsmoo = 4;
inline constexpr int32_t kSlopesmo = 5;
inline constexpr int32_t kPolynomi = 6;
inline constexpr int32_t kExponent = 7;
}  // namespace bg

// Centroid mode codes (cenmode).
namespace cen {
inline constexpr int32_t kCompute = 1;
inline constexpr int32_t kLightpen = 2;
}  // namespace cen

// Peak type codes (pktype).
namespace pk {
inline constexpr int32_t kNone = 1;
inline constexpr int32_t kGauss = 2;
inline constexpr int32_t kSkewgaus = 3;
}  // namespace pk

// Shape option codes (shapeopt).
namespace shape {
inline constexpr int32_t kDifferen = 1;
inline constexpr int32_t kSame = 2;
inline constexpr int32_t kKeep = 3;
inline constexpr int32_t kType = 4;
}  // namespace shape

// Weighting codes (wgttype).
namespace wgt {
inline constexpr int32_t kNone = 1;
inline constexpr int32_t kCount = 2;
inline constexpr int32_t kEqual = 3;
inline constexpr int32_t kEqualcon = 4;
}  // namespace wgt

// Options and limits.
struct Bgcom1 {
  int32_t bgtype;  // 1 none, 2 flatline, 3 slopelin, 4 flatsmoo, 5 slopesmo, 6 polynomi, 7 exponent
  int32_t cenmode;   // 1 compute, 2 lightpen
  int32_t ncoef;     // polynomial coefficients, order + 1 (1..4)
  int32_t pktype;    // 1 none, 2 gauss, 3 skewgaus
  int32_t shapeopt;  // 1 differen, 2 same, 3 keep, 4 type
  int32_t wgttype;   // 1 none, 2 count, 3 equal, 4 equalcon
  int32_t npeaks;    // 1..20
};
static_assert(sizeof(Bgcom1) == 7 * 4);

// Background results.
struct Bgcom2 {
  Vec<float, 14> bgpar;  // coefficients and error terms, by background type
  float bgchi2;          // reduced chi-squared of the left line or of the single fit
  float pkchi2;          // reduced chi-squared of the peak fit
  float bgchi2u;         // reduced chi-squared of the right line
  float pktotal;         // sum of the counts over the peak region
};
static_assert(sizeof(Bgcom2) == 18 * 4);

// Markers.
struct Chnmk1 {
  Vec<int32_t, 2> specid;         // store identifier, each half a widened 16-bit value
  Vec<int32_t, kMaxMarks> marks;  // markers; after option checking each pair is low, high
  int32_t nmarks;                 // 0..18
};
static_assert(sizeof(Chnmk1) == 21 * 4);

// Derived limits.
struct Chnmk2 {
  int32_t winlo;  // first channel of the data window
  int32_t pklo;   // low end of the peak region
  int32_t pkhi;   // high end of the peak region
  int32_t winhi;  // last channel of the data window
  float ybglo;    // left background line at pklo ("Y1")
  float ybghi;    // right background line at pkhi ("Y2")
};
static_assert(sizeof(Chnmk2) == 6 * 4);

// The window: channel c at counts(c + choff + 1); the last element is never filled.
struct Spdata {
  Vec<float, kMaxWindow + 1> counts;
  int32_t choff;  // -winlo
};
static_assert(sizeof(Spdata) == (kMaxWindow + 2) * 4);

// Normalised abscissa x = (channel - xorig) * xscale.
struct Nrmfac {
  float xscale;
  float xorig;
};
static_assert(sizeof(Nrmfac) == 2 * 4);

// Weighting constants of the background fit.
struct Wgtcom {
  float wgtavg;          // mean variance estimate over the background channels
  Vec<float, 9> wgtreg;  // (1) mean of the region totals, (2..9) total weight of region 1..8
};
static_assert(sizeof(Wgtcom) == 10 * 4);

// Background normal equations; scratch for the centroid errors and the peak driver.
struct Work {
  Mat<float, kBgDim, kBgDim> amat;
  Vec<float, kBgDim> bvec;
  Vec<float, kBgDim> xsol;
  Vec<float, kBgDim> wvec;
};
static_assert(sizeof(Work) == 40 * 4);

// Diagnostics of the symmetric solver (read by no routine).
struct Chol {
  Vec<float, 3> cfac;
};
static_assert(sizeof(Chol) == 3 * 4);

struct Fit1 {
  int32_t npts;  // points of the peak fit
};
static_assert(sizeof(Fit1) == 4);

struct Fit2 {
  Vec<float, kMaxPoints> sigma;  // error of each point
  Vec<float, kMaxPoints> xpt;    // abscissa: the point number
  Vec<float, kMaxPoints> ypt;    // counts minus background
  Vec<float, kMaxPoints> yfit;   // fitted peak sum
};
static_assert(sizeof(Fit2) == 4 * kMaxPoints * 4);

struct Parms {
  Vec<float, kMaxParams> par;              // parameter vector of the peak fit
  Mat<float, kMaxParams, kMaxParams> cov;  // curvature, then covariance / correlations
  Vec<float, kMaxParams> parerr;           // parameter errors after the fit
  Vec<float, kMaxParams> pwrk1;            // work vectors of the fit
  Vec<float, kMaxParams> pwrk2;
};
static_assert(sizeof(Parms) == 1760 * 4);

// Positions in par of the peak in hand.
struct Index {
  int32_t ixcen;
  int32_t ixhgt;
  int32_t ixsk1;
  int32_t ixsk2;
  int32_t ixwid;
};
static_assert(sizeof(Index) == 5 * 4);

// Stored shape parameters per peak.
struct Shapes {
  Vec<float, kMaxPeaks> shsk1;  // skew
  Vec<float, kMaxPeaks> shsk2;  // tail
  Vec<float, kMaxPeaks> shwid;  // width
};
static_assert(sizeof(Shapes) == 60 * 4);

// Starting centroid channels (element 0 unused).
struct Guest {
  Vec0<int32_t, kMaxPeaks> guess;
};
static_assert(sizeof(Guest) == 21 * 4);

struct Rsult1 {
  Vec<float, kMaxPeaks> area;
  Vec<float, kMaxPeaks> areaerr;
};
struct Rsult2 {
  Vec<float, kMaxPeaks> cent;  // channels
  Vec<float, kMaxPeaks> centerr;
};
struct Rsult3 {
  Vec<float, kMaxPeaks> energy;
  Vec<float, kMaxPeaks> energyerr;
};
struct Rsult4 {
  Vec<float, kMaxPeaks> fwhm;  // channels
  Vec<float, kMaxPeaks> skew;
};
static_assert(sizeof(Rsult1) == 40 * 4 && sizeof(Rsult2) == 40 * 4);
static_assert(sizeof(Rsult3) == 40 * 4 && sizeof(Rsult4) == 40 * 4);

// The results as the fit record gives them besides the report: the errors before the
// chi-squared scaling (the report prints the scaled ones), and how the energies were made.
struct Rsult5 {
  Vec<float, kMaxPeaks> centerru;    // centroid error, channels
  Vec<float, kMaxPeaks> areaerru;    // area error
  Vec<float, kMaxPeaks> energyerru;  // energy error, from centerru
  int32_t calibrated;                // 1: energies from the spectrum's calibration
  int32_t calerrors;                 // 1: the calibration carries error terms
};
static_assert(sizeof(Rsult5) == 62 * 4);

// Keyword tables and the peak-fit warning text.
struct Outxt1 {
  char bgnames[7 * 8];
  char cennames[2 * 8];
  char pknames[3 * 8];
  char wgtnames[4 * 8];
  char warntext[kWarnLength];
};
static_assert(sizeof(Outxt1) == 215);

struct Outxt2 {
  char flagnames[4 * 8];
  char shpnames[4 * 8];
};
static_assert(sizeof(Outxt2) == 64);

struct Spec {
  char spname[kNameLength];
  int32_t spnamelen;
};
struct Sfile {
  char sfname[kNameLength];
  int32_t sfnamelen;  // 0: no shapes file
};
static_assert(sizeof(Spec) == 84 && sizeof(Sfile) == 84);

// The peak-fit engine chosen by the option "engine" (1 classic, 2 chisq, 3 poisson) and
// the outcome of its fit: error code and iterations (0, 0 until a fit has run).
struct Engcom {
  int32_t engine;
  int32_t fitierr;
  int32_t fititer;
};
static_assert(sizeof(Engcom) == 3 * 4);

extern Bgcom1 bgcom1;
extern Bgcom2 bgcom2;
extern Chnmk1 chnmk1;
extern Chnmk2 chnmk2;
extern Spdata spdata;
extern Nrmfac nrmfac;
extern Wgtcom wgtcom;
extern Work work;
extern Chol chol;
extern Fit1 fit1;
extern Fit2 fit2;
extern Parms parms;
extern Index index;
extern Shapes shapes;
extern Guest guest;
extern Rsult1 rsult1;
extern Rsult2 rsult2;
extern Rsult3 rsult3;
extern Rsult4 rsult4;
extern Rsult5 rsult5;
extern Outxt1 outxt1;
extern Outxt2 outxt2;
extern Spec spec;
extern Sfile sfile;
extern Engcom engcom;

// The count of channel ch of the window (winlo <= ch <= winhi).
inline float count(int32_t ch) { return spdata.counts(ch + spdata.choff + 1); }

// Zeroes every numeric record and loads the keyword tables (warntext blank); the engine
// is the historical one until the options say otherwise. spec, sfile and chol are left to
// their owners.
void reset_state();

// The reset at the start of a run: the records are static and so already zero when the
// program starts, and only the tables are loaded. Writing 1.3 MB of zeros there would make
// the system hand the process every page of the peak-fit arrays whether a fit uses them or
// not, which dominates the time of a small run.
void start_state();

}  // namespace specfit
