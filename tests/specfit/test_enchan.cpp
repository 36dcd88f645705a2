// Channel to energy through a calibration held by an in-memory store.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spectools/access.h"
#include "specfit/routines.h"
#include "specfit/state.h"
#include "store/client.h"
#include "store/memory_backend.h"

namespace specfit {
namespace {

// Connects to a fresh in-memory store holding spectrum `name` (channels 0..4095), with
// the calibration `cal` (nullptr: none) in units "keV", and sets specid.
void store_with(const std::string& name, const float* cal) {
  auto mem = std::make_unique<store::MemoryBackend>();
  store::MemoryBackend* m = mem.get();
  store::use_backend(std::move(mem));
  int32_t status = -1;
  store::sexpt(status);
  ASSERT_EQ(status, 0);
  store::Extent e;
  e.count = 4096;
  const store::Ident id = m->add(name, e, std::vector<int32_t>(4096, 0));
  chnmk1.specid(1) = id.n1;
  chnmk1.specid(2) = id.n2;
  if (cal != nullptr) {
    ASSERT_EQ(spectools::putcal(id.n1, id.n2, "", "keV", 4, cal), 0);
  }
}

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

}  // namespace
}  // namespace specfit
