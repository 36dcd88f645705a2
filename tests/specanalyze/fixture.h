// End-to-end fixture for specanalyze: a temporary folder with its own store, spectra made
// by specstore (synthetic mixtures rendered from the nuclide library, or real detector
// files), an energy calibration fitted from known lines, and runs of specanalyze.
#pragma once

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "analysis/nuclides.h"
#include "analysis/numeric.h"
#include "run.h"

namespace specanalyze_test {

using nlohmann::json;
using testsupport::program;
using testsupport::RunResult;

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testsupport::store_env(dir_);
    ASSERT_EQ(specstore({"create"}).status, 0);
  }

  RunResult specstore(std::vector<std::string> args) {
    args.insert(args.begin(), program("specstore"));
    return testsupport::run(args, env_);
  }
  RunResult specanalyze(std::vector<std::string> args) {
    args.insert(args.begin(), program("specanalyze"));
    return testsupport::run(args, env_);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // The JSON record of one run of specanalyze over the spectra named.
  json record(std::vector<std::string> names, std::vector<std::string> extra = {}) {
    names.insert(names.end(), {"--json", path("record.json"), "-j", "2"});
    names.insert(names.end(), extra.begin(), extra.end());
    const RunResult r = specanalyze(names);
    EXPECT_LE(r.status, 1) << r.err;
    return json::parse(testsupport::read_file(dir_ / "record.json"));
  }

  static std::set<std::string> identified(const json& spectrum) {
    std::set<std::string> out;
    for (const auto& n : spectrum["nuclides"])
      if (n["identified"].get<bool>()) out.insert(n["name"].get<std::string>());
    return out;
  }

  // Fits E = c0 + c1 ch + c2 ch^2 to the peaks nearest the given line energies (searched
  // at energy x gain in the spectrum's present calibration) and stores it with its
  // covariance, as a spectroscopist calibrates from known lines.
  void calibrate_from_lines(const std::string& name, const std::vector<double>& lines,
                            double gain) {
    const json spec = record({name})["spectra"][0];
    std::vector<std::array<double, 2>> pairs;  // channel, energy
    for (double e : lines) {
      const json* best = nullptr;
      for (const auto& p : spec["peaks"])
        if (!best || std::fabs(p["energy"]["value"].get<double>() - e * gain) <
                         std::fabs((*best)["energy"]["value"].get<double>() - e * gain))
          best = &p;
      ASSERT_NE(best, nullptr);
      pairs.push_back({(*best)["channel"]["value"].get<double>(), e});
    }
    const std::size_t n = pairs.size() >= 5 ? 3 : 2;
    analysis::Matrix ata(n), inv;
    std::vector<double> aty(n, 0.0);
    for (const auto& [ch, e] : pairs)
      for (std::size_t i = 0; i < n; ++i) {
        aty[i] += std::pow(ch, static_cast<double>(i)) * e;
        for (std::size_t j = 0; j < n; ++j) ata(i, j) += std::pow(ch, static_cast<double>(i + j));
      }
    ASSERT_TRUE(analysis::invert_spd(ata, inv));
    std::vector<double> c(n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) c[i] += inv(i, j) * aty[j];
    double ss = 0.0;
    for (const auto& [ch, e] : pairs) {
      double f = 0.0;
      for (std::size_t i = 0; i < n; ++i) f += c[i] * std::pow(ch, static_cast<double>(i));
      ss += (e - f) * (e - f);
    }
    // Residual variance per line, at least (0.01 keV)^2: the calibration's own scatter.
    const double s2 = std::max(ss / static_cast<double>(pairs.size() - n), 1e-4);
    auto sd = [&](std::size_t i) { return i < n ? std::sqrt(inv(i, i) * s2) : 0.0; };
    auto corr = [&](std::size_t i, std::size_t j) {
      return i < n && j < n ? inv(i, j) / std::sqrt(inv(i, i) * inv(j, j)) : 0.0;
    };
    std::vector<std::string> args = {"calibrate", name};
    for (double v : c) args.push_back(num(v));
    args.push_back("--errors");
    for (std::size_t i = 0; i < 4; ++i) args.push_back(num(sd(i)));
    args.insert(args.end(), {"--correlations", num(corr(0, 1)), num(corr(0, 2)), "0",
                             num(corr(1, 2)), "0", "0", "--units", "keV"});
    const RunResult r = specstore(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  static std::string num(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
  }

  testsupport::TempDir dir_;
  testsupport::RunOptions env_;
};

}  // namespace specanalyze_test
