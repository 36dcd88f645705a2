// Synthetic mixtures rendered from the library's own lines through a known efficiency
// curve: the nuclides put in are identified and no other, over a few seeds (the short
// version of bench/specanalyze/confusion).
#include "fixture.h"

#include "../../bench/specanalyze/mixture.h"

namespace specanalyze_test {
namespace {

class Mixtures : public Store {};

TEST_F(Mixtures, NuclidesPutInAreFoundAndNoOther) {
  analysis::NuclideLibrary lib;
  std::string error;
  ASSERT_TRUE(analysis::load_library("", lib, error)) << error;
  const std::vector<std::vector<std::pair<std::string, double>>> mixtures = {
      {{"Cs-137", 2e6}, {"Co-60", 1e6}},
      {{"Ba-133", 2e6}, {"Cs-137", 5e5}},
      {{"Eu-152", 3e6}},
      {{"Am-241", 3e6}, {"Mn-54", 1e6}, {"Y-88", 1e6}},
  };
  for (std::size_t m = 0; m < mixtures.size(); ++m) {
    std::set<std::string> put_in;
    for (const auto& [name, decays] : mixtures[m]) put_in.insert(name);
    for (int seed = 1; seed <= 2; ++seed) {
      std::vector<std::string> args;
      ASSERT_TRUE(mixture::synth_args("mix", mixtures[m], lib, seed, args));
      ASSERT_EQ(specstore(args).status, 0);
      ASSERT_EQ(specstore({"calibrate", "mix", "0", num(mixture::kGain), "--units", "keV"}).status,
                0);
      const json spec = record({"mix"})["spectra"][0];
      EXPECT_EQ(identified(spec), put_in) << "mixture " << m << " seed " << seed;
    }
  }
}

}  // namespace
}  // namespace specanalyze_test
