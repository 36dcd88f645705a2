// Confusion table of specanalyze's identification over seeds: random mixtures of one to
// three nuclides rendered by mixture.h, half of them with the lead K X-rays of a shield and
// half with a rise of counts at the low-energy threshold, analysed in one run against the
// whole library. The first half of the spectra holds random amounts over two decades; the
// second half holds each nuclide at twice the detection limit of its key line. For each
// nuclide: how often it was put in and found, put in and missed, or found without being
// put in; and the false identifications against what the decision rule's alpha allows over
// every candidate tested.
//
// Usage: bench_specanalyze_confusion BIN_DIR [SPECTRA (default 200)] [-j N]
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "bench/specanalyze/mixture.h"

namespace {

// Runs argv with SPECSTORE set, standard output to out_path ("" = /dev/null); exit status.
int run(const std::vector<std::string>& argv, const std::string& store,
        const std::string& out_path = "") {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("SPECSTORE", store.c_str(), 1);
    const std::string out = out_path.empty() ? "/dev/null" : out_path;
    if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen("/dev/null", "w", stderr))
      ::_exit(127);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A small deterministic generator (64-bit LCG, top bits), the same on every machine.
struct Lcg {
  std::uint64_t s;
  double next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s BIN_DIR [SPECTRA] [-j N]\n", argv[0]);
    return 2;
  }
  const std::string bin = argv[1];
  const int spectra = argc > 2 ? std::atoi(argv[2]) : 200;
  const std::string jobs = argc > 4 ? argv[4] : std::to_string(::sysconf(_SC_NPROCESSORS_ONLN));
  analysis::NuclideLibrary lib;
  std::string error;
  if (!analysis::load_library("", lib, error)) {
    std::fprintf(stderr, "nuclide library: %s\n", error.c_str());
    return 2;
  }
  // Calibration sources and the common background nuclides.
  const std::vector<std::string> candidates = {
      "Am-241", "Ba-133", "Cd-109", "Ce-139", "Co-57", "Co-60",  "Cs-134", "Cs-137",
      "Eu-152", "Mn-54",  "Na-22",  "Y-88",   "K-40",  "Sn-113", "Hg-203", "Zn-65"};
  const auto work = std::filesystem::temp_directory_path() /
                    ("specanalyze-confusion-" + std::to_string(::getpid()));
  std::filesystem::create_directories(work);
  const std::string store = (work / "bench.db").string();
  run({bin + "/specstore", "create"}, store);
  Lcg rng{12345};
  std::vector<std::set<std::string>> truth;
  std::vector<std::string> names;
  for (int s = 0; s < spectra; ++s) {
    mixture::Mixture mix;
    std::set<std::string> in;
    const int count = 1 + static_cast<int>(rng.next() * 3);
    const bool at_limit = s >= spectra / 2;
    while (static_cast<int>(in.size()) < count) {
      const std::string n =
          candidates[static_cast<std::size_t>(rng.next() * static_cast<double>(candidates.size()))];
      const double random = 2e4 * std::pow(100.0, rng.next());
      if (in.insert(n).second)
        mix.push_back({n, at_limit ? 2.0 * mixture::limit_decays(*lib.find(n)) : random});
    }
    const std::string name = "m" + std::to_string(s);
    std::vector<std::string> args;
    mixture::synth_args(name, mix, lib, s + 1, args);
    // The shield's lead K X-rays in every other spectrum, a threshold rise in every other
    // pair.
    if (s % 2 == 0) mixture::lead_xrays(1e3 * std::pow(100.0, rng.next()), args);
    if (s % 4 < 2) mixture::threshold_rise(1e5 * std::pow(10.0, rng.next()), args);
    args.insert(args.begin(), bin + "/specstore");
    if (run(args, store) != 0 ||
        run({bin + "/specstore", "calibrate", name, "0", "0.5", "--units", "keV"}, store) != 0) {
      std::fprintf(stderr, "cannot make spectrum %s\n", name.c_str());
      return 2;
    }
    truth.push_back(in);
    names.push_back(name);
  }
  std::vector<std::string> args = {bin + "/specanalyze"};
  args.insert(args.end(), names.begin(), names.end());
  const std::string record = (work / "record.json").string();
  args.insert(args.end(), {"--json", record, "-j", jobs});
  if (run(args, store) > 1) {
    std::fprintf(stderr, "specanalyze failed\n");
    return 2;
  }
  std::ifstream in(record);
  const nlohmann::json rec = nlohmann::json::parse(in);
  struct Row {
    int found = 0, missed = 0, false_found = 0;
  };
  std::map<std::string, Row> table, limit_table;
  const std::size_t library_size = lib.nuclides().size();
  std::size_t tested = 0;  // candidates looked for and not put in
  int false_total = 0, limit_in = 0, limit_missed = 0;
  int spectra_with_false = 0;
  std::vector<std::string> examples;  // the first few spectra with a false identification
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::set<std::string> got;
    for (const auto& n : rec["spectra"][i]["nuclides"])
      if (n["identified"].get<bool>()) got.insert(n["name"].get<std::string>());
    const bool at_limit = static_cast<int>(i) >= spectra / 2;
    auto& t_of = at_limit ? limit_table : table;
    for (const auto& t : truth[i]) (got.count(t) ? t_of[t].found : t_of[t].missed)++;
    if (at_limit) {
      limit_in += static_cast<int>(truth[i].size());
      for (const auto& t : truth[i]) limit_missed += !got.count(t);
    }
    tested += library_size - truth[i].size();
    bool any_false = false;
    for (const auto& g : got)
      if (!truth[i].count(g)) {
        t_of[g].false_found++;
        any_false = true;
        ++false_total;
      }
    spectra_with_false += any_false;
    if (any_false && examples.size() < 5) {
      std::string e = names[i] + ": put in";
      for (const auto& t : truth[i]) e += " " + t;
      e += "; found";
      for (const auto& g : got) e += " " + g;
      examples.push_back(e);
    }
  }
  std::printf(
      "specanalyze confusion: %d synthetic mixtures of 1 to 3 nuclides, lead X-rays in half, "
      "a threshold rise in half\n",
      spectra);
  std::printf("first half, 2e4 to 2e6 decays each:\n");
  std::printf("%-10s %8s %8s %12s\n", "nuclide", "found", "missed", "false found");
  for (const auto& [name, row] : table)
    std::printf("%-10s %8d %8d %12d\n", name.c_str(), row.found, row.missed, row.false_found);
  std::printf("second half, each at twice the detection limit of its key line:\n");
  std::printf("%-10s %8s %8s %12s\n", "nuclide", "found", "missed", "false found");
  for (const auto& [name, row] : limit_table)
    std::printf("%-10s %8d %8d %12d\n", name.c_str(), row.found, row.missed, row.false_found);
  std::printf("missed at twice the detection limit: %d of %d (%.2f %%)\n", limit_missed, limit_in,
              limit_in > 0 ? 100.0 * limit_missed / limit_in : 0.0);
  // The joint fit keeps a nuclide at 3 standard uncertainties: alpha = 0.00135 a test.
  std::printf("false identifications: %d over %zu candidates tested (alpha 0.00135 allows %.1f)\n",
              false_total, tested, 0.00135 * static_cast<double>(tested));
  std::printf("spectra with a false identification: %d of %d\n", spectra_with_false, spectra);
  for (const auto& e : examples) std::printf("  %s\n", e.c_str());
  std::filesystem::remove_all(work);
  return 0;
}
