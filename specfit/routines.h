// The routines of the fit program, by group. Each group lives in its own source file
// (named in the comment); all work on the shared records of state.h.
#pragma once

#include <cstdint>
#include <string_view>

namespace specfit {

// --- run.cpp: the run sequence and its ends --------------------------------------------
// Runs the whole program; returns the exit status (0 for every end it brings about).
int run(int argc, char** argv);
// Ends the run after a fatal input or peak-fit error: completion code 2, exit status 0.
// The caller has written its message already.
[[noreturn]] void endfail();
// Length in bytes of command-line argument n (1 = the first after the program name)
// without its trailing blanks and control characters, whole, however long; 0 when absent.
int32_t argument_length(int32_t n);

// --- options.cpp ------------------------------------------------------------------------
// Reads and checks the options and markers, loads the window's counts; fails the run on
// any unusable input.
void bginit();

// --- background.cpp: the background model ----------------------------------------------
// Sets the normalised abscissa (xorig, xscale) for the window and background type.
void cpnorm();
// The normalised abscissa of channel ch.
float xval(int32_t ch);
// Variance estimate of the count of channel ch: its magnitude, 1 for an empty channel.
float errval(int32_t ch);
// 1 when channel ch lies in a background region, else 0.
int32_t ibgdef(int32_t ch);
// The fitted background at channel ch (also records the lines' values Y1 and Y2).
float bgfunc(int32_t ch);
// bgfunc rounded to the nearest integer, halves away from zero (the overlay's values).
int32_t ibgfun(int32_t ch);

// --- bgfit.cpp: the background least-squares fit ---------------------------------------
// Fits the background model: coefficients, errors, correlations, chi-squared into bgcom2.
void bgprms();
// Prepares the weighting constants of weighting index w (e: the exponential's y^2 factor).
void cpwgst(int32_t w, int32_t e);
// The weight of background channel ch under weighting index w.
float cpwght(int32_t w, int32_t ch, int32_t e);

// --- centroid.cpp ----------------------------------------------------------------------
// Net area and centroid of the peak region above the background, with their errors.
void cpcalc(float& cent, float& centerr, float& area, float& areaerr);
// The background's share of the squared area error (bae) and squared centroid error (bce).
void bgeror(float area, float c, float& bae, float& bce);

// --- choleq.cpp: symmetric positive definite solver (column-major, leading dim ndim) ---
// The modes of choleq: decompose and solve A x = b; solve and invert; invert only.
namespace cholmode {
inline constexpr int32_t kSolve = 3;
inline constexpr int32_t kSolveInvert = 4;
inline constexpr int32_t kInvert = 5;
}  // namespace cholmode
// Solves A x = b and/or inverts A by Cholesky decomposition, as mode says (cholmode).
void choleq(int32_t n, int32_t ndim, float* a, float* b, float* x, float* d, int32_t mode,
            int32_t& ierr);

// --- overlay.cpp -----------------------------------------------------------------------
using ValueRoutine = int32_t (*)(int32_t);
// Writes the overlay record of value(first..last) on standard output.
void bgdraw(int32_t first, int32_t last, int32_t code, ValueRoutine value);
// Background plus fitted peak sum at channel ch of the peak region, rounded.
int32_t ipkfun(int32_t ch);
// Draws the fit over the peak region and hands each centroid channel to the result hook.
void disfit();

// --- report.cpp, conv.cpp, enchan.cpp --------------------------------------------------
// Writes the summary on standard output and the detailed and compact reports.
void bgprnt();
// Compact texts: fill field[0..len) from its start, blank the rest, return the length.
// v in fixed point with d decimals.
int32_t conv(float v, int32_t d, char* field, int32_t len);
// "x (y)": x and y each in fixed point.
int32_t conv2(float x, int32_t dx, float y, int32_t dy, char* field, int32_t len);
// k in decimal.
int32_t iconv(int32_t k, char* field, int32_t len);
// "[i,j]".
int32_t convpair(int32_t i, int32_t j, char* field, int32_t len);
// Energy and energy error of channel position ch through the spectrum's calibration;
// units: 20-character field.
void enchan(int32_t id1, int32_t id2, float ch, float cherr, float& e, float& eerr,
            int32_t& calibrated, int32_t& calerrors, char* units);
// enchan with a second position error cherru giving eerru, from one calibration reading.
void enchan2(int32_t id1, int32_t id2, float ch, float cherr, float cherru, float& e, float& eerr,
             float& eerru, int32_t& calibrated, int32_t& calerrors, char* units);

// --- peaks.cpp: peak model -------------------------------------------------------------
// Height, centroid, width, skew and tail of peak k; leaves their positions in index.
void getprm(const float* par, int32_t k, float& h, float& c, float& w, float& s, float& t);
// The value of peak k at abscissa x (points).
void excalc(float x, int32_t k, const float* par, float& value);
// The model (sum of the peaks) at each of count abscissae.
void functn(int32_t count, const float* x, float* values, int32_t npar, const float* par);
// [lo, hi): the indices of the sorted abscissa x(0..count-1) outside which peak k is
// exactly 0 for the parameters par (conservative: never leaves out a nonzero value).
void pksupp(int32_t k, const float* par, const float* x, int32_t count, int32_t& lo, int32_t& hi);

// --- fitnls.cpp: nonlinear least-squares engine ----------------------------------------
// The historical Levenberg-Marquardt fit of the peak model (the "classic" engine).
void fitnls(int32_t npts, const float* x, const float* y, float* sigma, float* yfit, int32_t npar,
            float* par, float* parerr, float* cov, int32_t ndim, float* grad, float* trial,
            float termpc, float& chisq, int32_t& ierr);
// Weighted sum of squared residuals of parameter vector p (fills yfit with the model).
float fitchi(int32_t npts, const float* x, const float* y, const float* w, float* yfit,
             int32_t npar, const float* p);
// Forward-difference derivatives of the model at one point for every parameter.
void fitdrv(float* deriv, float xi, float yi, int32_t npar, float* p, int32_t iter);

// --- shapes.cpp ------------------------------------------------------------------------
// Fills the shapes record (typed, or from the shapes file) and returns the start shape.
void setprm(float& w0, float& s0, float& t0);
// Rewrites the shapes file with each peak's final shape and its errors.
void putprm(int32_t first);

// --- gpkfit.cpp: peak-fit driver -------------------------------------------------------
// Fits the peaks of the region and fills the per-peak results and the shapes file.
void gpkfit(const int32_t* specid, const int32_t* region, float& chisq);
// Area and centroid of peak k summed over lo..hi, with errors from the covariances.
void gparms(int32_t k, float* par, const float* cov, const float* parerr, int32_t lo, int32_t hi,
            float& area, float& cent, float& areaerr, float& centerr, float chisq);
// Copies the warning text of fit code ierr into warntext.
void greprt(int32_t ierr);

}  // namespace specfit
