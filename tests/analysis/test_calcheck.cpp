/*
 * Tests that check_calibration flags peaks sitting 0.6 to 1.1 keV above Eu-152 line energies as a
 * calibration that is off, and stays silent when the same peaks sit on the lines.
 */
#include "analysis/calcheck.h"

#include <gtest/gtest.h>

namespace {

using namespace analysis;

// Every peak gets the same energy variance of 0.0004 keV^2 (0.02 keV standard deviation) and a
// width growing with energy, e.g. 1.122 keV at 122 keV.
identify::Peak at(double e, double area) {
  identify::Peak p;
  p.energy_keV = e;
  p.energy_var_keV2 = 0.0004;
  p.area = area;
  p.area_unc = 100;
  p.fwhm_keV = 1.0 + 0.001 * e;
  return p;
}

Nuclide eu152() {
  Nuclide n;
  n.name = "Eu-152";
  for (auto [e, i] : {std::pair{121.7817, 0.2853}, {344.2785, 0.2659}, {778.9045, 0.1293},
                      {964.057, 0.1451}, {1408.013, 0.2087}}) {
    NuclideLine l;
    l.energy_keV = e;
    l.intensity = i;
    n.lines.push_back(l);
  }
  return n;
}

TEST(CalibrationCheck, AStaleCalibrationIsSaidASoundOneIsNot) {
  const std::vector<Nuclide> lib = {eu152()};
  // A stale calibration: the lines 0.6 to 1.1 keV high.
  CalibrationCheck c = check_calibration({at(122.40, 5e5), at(344.95, 2e5), at(779.7, 4e4),
                                          at(964.9, 4e4), at(1409.1, 4e4)},
                                         lib, {});
  // All five shifted peaks are still paired with their lines.
  EXPECT_TRUE(c.off);
  EXPECT_EQ(c.compared, 5u);
  EXPECT_NE(c.warning.find("recalibrate with speccal energy --auto"), std::string::npos);
  // The same peaks where the lines are.
  c = check_calibration({at(121.79, 5e5), at(344.27, 2e5), at(778.91, 4e4), at(964.05, 4e4),
                         at(1408.02, 4e4)},
                        lib, {});
  // These peaks differ from the lines by under 0.01 keV, inside each peak's 0.02 keV standard
  // deviation.
  EXPECT_FALSE(c.off);
  EXPECT_TRUE(c.warning.empty());
}

}  // namespace
