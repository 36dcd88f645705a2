// specanalyze --shard: runs that together analyse every spectrum of the list exactly once.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>

#include "fixture.h"

namespace specanalyze_test {
namespace {

// Fixture that adds nothing to Store; the tests use its specstore, specanalyze and path helpers.
class Shard : public Store {};

TEST_F(Shard, SharesTakeEveryNameOnce) {
  std::vector<std::string> names;
  // Five spectra with the same peak but seeds 1 to 5, so their counts differ.
  for (int k = 1; k <= 5; ++k) {
    names.push_back("s" + std::to_string(k));
    ASSERT_EQ(specstore({"synth", names.back(), "--channels", "1024", "--peak", "500:5000:3",
                         "--background", "10", "--seed", std::to_string(k)})
                  .status,
              0);
  }
  std::map<std::string, int> seen;
  // shard[0] is the index digit, so the records are r1.json, r2.json and r3.json.
  for (const char* shard : {"1/3", "2/3", "3/3"}) {
    std::vector<std::string> args = names;
    const std::string record = path(std::string("r") + shard[0] + ".json");
    args.insert(args.end(), {"--shard", shard, "-j", "1", "--json", record});
    const RunResult r = specanalyze(args);
    // Status 0 or 1 is accepted; 2 or more stops the test.
    ASSERT_LE(r.status, 1) << r.err;
    const nlohmann::json j = nlohmann::json::parse(testsupport::read_file(record));
    for (const auto& s : j["spectra"]) ++seen[s["name"].get<std::string>()];
  }
  // With every listed name counted here, equal sizes mean no name was skipped; the loop below then
  // rules out duplicates.
  ASSERT_EQ(seen.size(), names.size());
  for (const auto& [name, n] : seen) EXPECT_EQ(n, 1) << name;

  // Index 4 is greater than N = 3, so this is refused as a usage error with status 2.
  const RunResult bad = specanalyze({"s1", "--shard", "4/3"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(
      bad.err,
      "specanalyze: --shard: '4/3' is not I/N with 1 <= I <= N <= 100000 (e.g. --shard 3/8)\n");
}

TEST_F(Shard, AResumedRunTakesTheResultsKeptAndGivesTheSameRecord) {
  for (int k = 1; k <= 3; ++k)
    ASSERT_EQ(specstore({"synth", "r" + std::to_string(k), "--channels", "1024", "--peak", "500:5000:3",
                         "--background", "10", "--seed", std::to_string(k)})
                  .status,
              0);
  const std::vector<std::string> names = {"r1", "r2", "r3"};
  auto run = [&](const std::string& record) {
    std::vector<std::string> args = names;
    // Both runs share the "kept" folder, so the second resumes from what the first stored.
    args.insert(args.end(), {"-j", "2", "--resume", path("kept"), "--json", path(record)});
    const RunResult r = specanalyze(args);
    EXPECT_LE(r.status, 1) << r.err;
    return testsupport::read_file(path(record));
  };
  const std::string first = run("a.json");
  std::vector<std::filesystem::path> kept;
  for (const auto& e : std::filesystem::directory_iterator(path("kept"))) kept.push_back(e.path());
  // One kept file per spectrum; the directory order is unspecified, so which spectrum each entry
  // holds is arbitrary.
  ASSERT_EQ(kept.size(), 3u);
  // One spectrum's results lost (as by a run killed before it finished it), one damaged.
  std::filesystem::remove(kept[0]);
  testsupport::write_file(kept[1], "not a result");
  // Its timestamp later shows whether this result was reused or rewritten.
  const auto untouched = std::filesystem::last_write_time(kept[2]);
  // One result is missing and one is damaged, yet the rerun must produce a byte-identical record.
  EXPECT_EQ(run("b.json"), first);
  EXPECT_EQ(std::filesystem::last_write_time(kept[2]), untouched);  // taken, not made again
  EXPECT_TRUE(std::filesystem::exists(kept[0]));
}

}  // namespace
}  // namespace specanalyze_test
