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
void bginit();

// --- background.cpp: the background model ----------------------------------------------
void cpnorm();
float xval(int32_t ch);
float errval(int32_t ch);
int32_t ibgdef(int32_t ch);
float bgfunc(int32_t ch);
int32_t ibgfun(int32_t ch);

// --- bgfit.cpp: the background least-squares fit ---------------------------------------
void bgprms();
void cpwgst(int32_t w, int32_t e);
float cpwght(int32_t w, int32_t ch, int32_t e);

// --- centroid.cpp ----------------------------------------------------------------------
void cpcalc(float& cent, float& centerr, float& area, float& areaerr);
void bgeror(float area, float c, float& bae, float& bce);

// --- choleq.cpp: symmetric positive definite solver (column-major, leading dim ndim) ---
// The modes of choleq: decompose and solve A x = b; solve and invert; invert only.
namespace cholmode {
inline constexpr int32_t kSolve = 3;
inline constexpr int32_t kSolveInvert = 4;
inline constexpr int32_t kInvert = 5;
}  // namespace cholmode
void choleq(int32_t n, int32_t ndim, float* a, float* b, float* x, float* d, int32_t mode,
            int32_t& ierr);

// --- overlay.cpp -----------------------------------------------------------------------
using ValueRoutine = int32_t (*)(int32_t);
void bgdraw(int32_t first, int32_t last, int32_t code, ValueRoutine value);
int32_t ipkfun(int32_t ch);
void disfit();

// --- report.cpp, conv.cpp, enchan.cpp --------------------------------------------------
void bgprnt();
// Compact texts: fill field[0..len) from its start, blank the rest, return the length.
int32_t conv(float v, int32_t d, char* field, int32_t len);
int32_t conv2(float x, int32_t dx, float y, int32_t dy, char* field, int32_t len);
int32_t iconv(int32_t k, char* field, int32_t len);
int32_t convpair(int32_t i, int32_t j, char* field, int32_t len);
// units: 20-character field.
void enchan(int32_t id1, int32_t id2, float ch, float cherr, float& e, float& eerr,
            int32_t& calibrated, int32_t& calerrors, char* units);

// --- peaks.cpp: peak model -------------------------------------------------------------
void getprm(const float* par, int32_t k, float& h, float& c, float& w, float& s, float& t);
void excalc(float x, int32_t k, const float* par, float& value);
void functn(int32_t count, const float* x, float* values, int32_t npar, const float* par);
// [lo, hi): the indices of the sorted abscissa x(0..count-1) outside which peak k is
// exactly 0 for the parameters par (conservative: never leaves out a nonzero value).
void pksupp(int32_t k, const float* par, const float* x, int32_t count, int32_t& lo, int32_t& hi);

// --- fitnls.cpp: nonlinear least-squares engine ----------------------------------------
void fitnls(int32_t npts, const float* x, const float* y, float* sigma, float* yfit,
            int32_t npar, float* par, float* parerr, float* cov, int32_t ndim, float* grad,
            float* trial, float termpc, float& chisq, int32_t& ierr);
float fitchi(int32_t npts, const float* x, const float* y, const float* w, float* yfit,
             int32_t npar, const float* p);
void fitdrv(float* deriv, float xi, float yi, int32_t npar, float* p, int32_t iter);

// --- shapes.cpp ------------------------------------------------------------------------
void setprm(float& w0, float& s0, float& t0);
void putprm(int32_t first);

// --- gpkfit.cpp: peak-fit driver -------------------------------------------------------
void gpkfit(const int32_t* specid, const int32_t* region, float& chisq);
void gparms(int32_t k, float* par, const float* cov, const float* parerr, int32_t lo,
            int32_t hi, float& area, float& cent, float& areaerr, float& centerr, float chisq);
void greprt(int32_t ierr);

}  // namespace specfit
