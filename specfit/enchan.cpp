// Channel to energy through the spectrum's stored calibration, with the energy error
// propagated from the coefficient errors and correlations and from the position error.
#include <cstring>

#include "specfit/calibration.h"
#include "specfit/fpmath.h"
#include "specfit/routines.h"
#include "spectools/access.h"

namespace specfit {

namespace {

// Length of the calibration comment and units texts handed to getcal.
constexpr int kCalText = 20;

}  // namespace

// The energy error of position ch with error cherr under calibration k (with error terms).
float energy_error(const Calibration& k, float ch, float cherr) {
  const auto [c0, c1, c2, c3, s0, s1, s2, s3, r01, r02, r03, r12, r13, r23] = k;
  const float x2 = ch * ch;
  const float variance = ((s3 * s3 * x2 + s2 * s2) * x2 + s1 * s1) * x2 + s0 * s0;
  const float t01 = 2.0f * r01 * s0 * s1;
  const float t02 = 2.0f * r02 * s0 * s2;
  const float t03 = 2.0f * r03 * s0 * s3;
  const float t12 = 2.0f * r12 * s1 * s2;
  const float t13 = 2.0f * r13 * s1 * s3;
  const float t23 = 2.0f * r23 * s2 * s3;
  const float covariance = ch * (t01 + ch * (t02 + ch * (t03 + t12 + ch * (t13 + ch * t23))));
  const float slope = c1 + 2.0f * c2 * ch + 3.0f * c3 * (ch * ch);
  const float g = slope * cherr;
  return sqrt_f(variance + covariance + g * g);
}

// Energy e of position ch (channels) and its error eerr from the position error cherr,
// and eerru from a second position error cherru (the unscaled one), with one reading of
// the calibration. e is written only when the spectrum is calibrated, the errors only when
// the calibration has error terms (s1 not 0); units (20 characters) receives the units
// text, blank otherwise.
void enchan2(int32_t id1, int32_t id2, float ch, float cherr, float cherru, float& e, float& eerr,
             float& eerru, int32_t& calibrated, int32_t& calerrors, char* units) {
  std::memset(units, ' ', kCalText);
  calibrated = 0;
  calerrors = 0;
  char text[kCalText];
  char utext[kCalText];
  int32_t ncal = 0;
  float cal[Calibration::kReals] = {};
  const int32_t status = spectools::getcal(id1, id2, std::span<char>(text, kCalText),
                                           std::span<char>(utext, kCalText), ncal, cal);
  if (status != 0 || ncal == 0) return;
  std::memcpy(units, utext, kCalText);
  const Calibration k = Calibration::unpack(cal);
  calibrated = 1;
  e = k.c0 + ch * (k.c1 + ch * (k.c2 + ch * k.c3));
  if (!k.has_errors()) return;
  calerrors = 1;
  eerr = energy_error(k, ch, cherr);
  eerru = energy_error(k, ch, cherru);
}

// Energy e of position ch (channels) and its error eerr from the position error cherr.
// e is written only when the spectrum is calibrated, eerr only when the calibration has
// error terms (s1 not 0); units (20 characters) receives the units text, blank otherwise.
void enchan(int32_t id1, int32_t id2, float ch, float cherr, float& e, float& eerr,
            int32_t& calibrated, int32_t& calerrors, char* units) {
  float unused = 0.0f;
  enchan2(id1, id2, ch, cherr, cherr, e, eerr, unused, calibrated, calerrors, units);
}

}  // namespace specfit
