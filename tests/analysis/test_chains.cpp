/*
 * Tests carry_daughters on library nuclides. Short-lived daughters listed with their parent,
 * Ba-137m with Cs-137 and Pr-144 with Ce-144, are expected to leave the output list and be
 * reported as CarriedDaughter records. Series members such as Rn-222 beside Ra-226 are expected to
 * stay.
 */
#include "analysis/chains.h"

#include <gtest/gtest.h>

namespace {

using namespace analysis;

TEST(Chains, ShortLivedDaughtersRideWithTheirParentsSeriesStaySeparate) {
  NuclideLibrary lib;
  std::string error;
  ASSERT_TRUE(load_library("", lib, error)) << error;
  std::vector<Nuclide> list;
  for (const char* n : {"Cs-137", "Ba-137m", "Ce-144", "Pr-144", "Ra-226", "Rn-222", "Co-60"})
    list.push_back(*lib.find(n));
  std::vector<CarriedDaughter> carried;
  const std::vector<Nuclide> out = carry_daughters(list, lib, carried);
  std::vector<std::string> names;
  for (const Nuclide& n : out) names.push_back(n.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Cs-137", "Ce-144", "Ra-226", "Rn-222", "Co-60"}));
  ASSERT_EQ(carried.size(), 2u);
  EXPECT_EQ(carried[0].daughter, "Ba-137m");
  EXPECT_EQ(carried[0].parent, "Cs-137");
  EXPECT_EQ(carried[1].daughter, "Pr-144");
  // Ce-144 now carries Pr-144's 696.5 keV line; Cs-137's list already held Ba-137m's.
  bool pr_line = false;
  // Matched within 0.1 keV of 696.51, so the check does not hang on the library's last digits.
  for (const NuclideLine& l : out[1].lines) pr_line = pr_line || std::fabs(l.energy_keV - 696.51) < 0.1;
  EXPECT_TRUE(pr_line);
  // An unchanged count shows that a daughter line the parent already lists is not added a second
  // time.
  EXPECT_EQ(out[0].lines.size(), lib.find("Cs-137")->lines.size());
}

}  // namespace
