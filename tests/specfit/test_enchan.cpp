// Channel to energy through a calibration held by an in-memory store.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bits.h"
#include "memstore_fixture.h"
#include "specfit/routines.h"
#include "specfit/state.h"
#include "spectools/access.h"
#include "store/client.h"
#include "store/memory_backend.h"

namespace specfit {
namespace {

using fixture::store_with;

TEST(Enchan, LineWithErrorsAndWithout) {
  reset_state();
  float cal[14] = {10.0f, 0.5f, 0, 0, 0.1f, 0.001f, 0, 0, 0, 0, 0, 0, 0, 0};
  store_with("e1", cal);
  float e = -1.0f, eerr = -1.0f;
  int32_t calibrated = -1, calerrors = -1;
  char units[20];
  enchan(chnmk1.specid(1), chnmk1.specid(2), 1000.0f, -0.2f, e, eerr, calibrated, calerrors, units);
  EXPECT_EQ(e, 510.0f);
  const float x2 = 1000.0f * 1000.0f;
  const float variance = 0.001f * 0.001f * x2 + 0.1f * 0.1f;
  const float g = 0.5f * -0.2f;
  EXPECT_EQ(eerr, std::sqrt(variance + 0.0f + g * g));
  EXPECT_EQ(calibrated, 1);
  EXPECT_EQ(calerrors, 1);
  EXPECT_EQ(std::string(units, 20), "keV" + std::string(17, ' '));

  cal[5] = 0.0f;  // s1 = 0: no error terms, even with s0
  store_with("e2", cal);
  eerr = -1.0f;
  enchan(chnmk1.specid(1), chnmk1.specid(2), 1000.0f, 0.2f, e, eerr, calibrated, calerrors, units);
  EXPECT_EQ(e, 510.0f);
  EXPECT_EQ(eerr, -1.0f);
  EXPECT_EQ(calerrors, 0);

  store_with("e3", nullptr);
  e = -1.0f;
  enchan(chnmk1.specid(1), chnmk1.specid(2), 1000.0f, 0.2f, e, eerr, calibrated, calerrors, units);
  EXPECT_EQ(e, -1.0f);
  EXPECT_EQ(calibrated, 0);
  EXPECT_EQ(std::string(units, 20), std::string(20, ' '));
}

// A cubic with every error term and correlation: the error is formed in single precision
// as variance ((s3 s3 x2 + s2 s2) x2 + s1 s1) x2 + s0 s0, covariance
// ch (t01 + ch (t02 + ch (t03 + t12 + ch (t13 + ch t23)))) with tjk = 2 rjk sj sk, and the
// slope term g = (c1 + 2 c2 ch + 3 c3 ch ch) cherr; a negative cherr gives the same bits.
TEST(Enchan, CubicWithCorrelations) {
  reset_state();
  // Values for which another grouping of the sums gives other bits.
  const float cal[14] = {-1.25f,       0.75f,           1.49999996e-05f, -1.99999994e-09f,
                         0.420078158f, 0.000799304864f, 2.09179252e-08f, 1.84062401e-11f,
                         0.159638047f, 0.220699668f,    0.993922353f,    0.893193603f,
                         0.631189585f, -0.253929138f};
  store_with("e4", cal);
  const float ch = 1234.567f;
  const float x2 = ch * ch;
  const float variance =
      ((cal[7] * cal[7] * x2 + cal[6] * cal[6]) * x2 + cal[5] * cal[5]) * x2 + cal[4] * cal[4];
  const float t01 = 2.0f * cal[8] * cal[4] * cal[5];
  const float t02 = 2.0f * cal[9] * cal[4] * cal[6];
  const float t03 = 2.0f * cal[10] * cal[4] * cal[7];
  const float t12 = 2.0f * cal[11] * cal[5] * cal[6];
  const float t13 = 2.0f * cal[12] * cal[5] * cal[7];
  const float t23 = 2.0f * cal[13] * cal[6] * cal[7];
  const float covariance = ch * (t01 + ch * (t02 + ch * (t03 + t12 + ch * (t13 + ch * t23))));
  const float g = (cal[1] + 2.0f * cal[2] * ch + 3.0f * cal[3] * (ch * ch)) * 0.0625f;
  const float want_e = cal[0] + ch * (cal[1] + ch * (cal[2] + ch * cal[3]));
  const float want_err = std::sqrt((variance + covariance) + g * g);
  for (const float cherr : {0.0625f, -0.0625f}) {
    float e = std::nanf(""), eerr = std::nanf("");
    int32_t calibrated = -1, calerrors = -1;
    char units[20];
    enchan(chnmk1.specid(1), chnmk1.specid(2), ch, cherr, e, eerr, calibrated, calerrors, units);
    EXPECT_EQ(e, want_e) << cherr;
    EXPECT_EQ(eerr, want_err) << cherr;
    EXPECT_EQ(calibrated, 1);
    EXPECT_EQ(calerrors, 1);
  }
}

TEST(Enchan, TwoPositionErrorsFromOneReading) {
  // enchan2 gives for each position error what enchan gives for it, bit for bit, and
  // writes neither error without error terms; the store client tells the run's code.
  reset_state();
  const float cal[14] = {-1.25f,   0.75f, 1.5e-05f, -2e-09f, 0.42f, 0.0008f, 2.1e-08f,
                         1.8e-11f, 0.16f, 0.22f,    0.99f,   0.89f, 0.63f,   -0.25f};
  store_with("e5", cal);
  EXPECT_EQ(store::getcc(), 0);  // a connection sets 0
  const float ch = 987.25f;
  float e1 = NAN, s1 = NAN, e2 = NAN, s2 = NAN, u2 = NAN;
  int32_t cal1 = -1, err1 = -1, cal2 = -1, err2 = -1;
  char units[20];
  enchan(chnmk1.specid(1), chnmk1.specid(2), ch, 0.125f, e1, s1, cal1, err1, units);
  enchan2(chnmk1.specid(1), chnmk1.specid(2), ch, 0.5f, 0.125f, e2, s2, u2, cal2, err2, units);
  EXPECT_EQ(testsupport::bits(e2), testsupport::bits(e1));
  EXPECT_EQ(testsupport::bits(u2), testsupport::bits(s1));
  EXPECT_GT(s2, u2);
  EXPECT_EQ(cal2, 1);
  EXPECT_EQ(err2, 1);
  store::setcc(1);
  EXPECT_EQ(store::getcc(), 1);

  const float line[14] = {10.0f, 0.5f};
  store_with("e6", line);
  float e3 = NAN, s3 = NAN, u3 = NAN;
  enchan2(chnmk1.specid(1), chnmk1.specid(2), ch, 0.5f, 0.125f, e3, s3, u3, cal2, err2, units);
  EXPECT_EQ(e3, 10.0f + ch * 0.5f);
  EXPECT_TRUE(std::isnan(s3));
  EXPECT_TRUE(std::isnan(u3));
  EXPECT_EQ(err2, 0);
}

}  // namespace
}  // namespace specfit
