// The three peak-fit engines ("classic", "chisq", "poisson") on the three benchmark
// windows. Each benchmark times the in-process fit (background fit, sums and peak fit,
// shapes file read and rewritten included) and reports as counters the engine's
// iterations, the reduced chi-squared, the largest centroid deviation from the truth
// (channels) and the largest relative area deviation, plus 1 when the fit set a warning.
// The region/ benchmarks time the region fit of the analysis library on the same windows.
//
// The windows are read from the folder in SPECTOOLS_BENCH_WINDOWS, else from the shared
// folder named at build time: NAME.counts (counts one per line from channel 0) and
// NAME.truth.json (window, regions, guesses, fwhm_guess and the true peaks).
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "analysis/regionfit.h"
#include "bench/engines/window.h"

namespace {

using enginebench::Window;

std::string windows_dir() {
  const char* env = std::getenv("SPECTOOLS_BENCH_WINDOWS");
  return env != nullptr && *env != '\0' ? env : SPECTOOLS_SHARED_BENCH_DIR;
}

// Loads window name: small, medium or huge, with the background order that the windows'
// notes give (a line for small, a quadratic for the others), or medium_lin or huge_lin,
// the same with a straight line. A quadratic fitted on two short regions at the ends of a
// long window has an ill-determined curvature: in the middle of huge it is off by more
// than 100 counts per channel (below 0), in medium by up to 120; the _lin variants show
// the engines on a sound background. small and medium fit one width per peak started
// from fwhm_guess; huge keeps every width at its true W. Throws when the files are
// missing or damaged.
Window load_window(const std::string& variant) {
  const bool linear = variant.size() > 4 && variant.compare(variant.size() - 4, 4, "_lin") == 0;
  const std::string name = linear ? variant.substr(0, variant.size() - 4) : variant;
  const std::filesystem::path dir = windows_dir();
  std::ifstream tf(dir / (name + ".truth.json"));
  if (!tf) throw std::runtime_error("no " + (dir / (name + ".truth.json")).string());
  const nlohmann::json t = nlohmann::json::parse(tf);
  Window w;
  w.name = variant;
  std::ifstream cf(dir / (name + ".counts"));
  double v;
  while (cf >> v) w.counts.push_back(static_cast<float>(v));
  if (w.counts.size() != t.at("nchan").get<size_t>())
    throw std::runtime_error("bad counts of " + name);
  w.winlo = t.at("window")[0];
  w.winhi = t.at("window")[1];
  w.pklo = t.at("peak_region")[0];
  w.pkhi = t.at("peak_region")[1];
  for (const auto& r : t.at("bg_regions"))
    w.bg_regions.push_back({r[0].get<int32_t>(), r[1].get<int32_t>()});
  w.guesses = t.at("guesses").get<std::vector<int32_t>>();
  w.shapeopt = name == "huge" ? specfit::shape::kKeep : specfit::shape::kDifferen;
  w.ncoef = linear || name == "small" ? 2 : 3;
  const auto fwhm = t.at("fwhm_guess").get<std::vector<double>>();
  for (const auto& p : t.at("peaks")) {
    w.truth.push_back(
        {p.at("centroid").get<double>(), p.at("area").get<double>(), p.at("W").get<double>()});
  }
  for (size_t k = 0; k < w.guesses.size(); ++k) {
    w.start_w.push_back(w.shapeopt == specfit::shape::kKeep
                            ? w.truth.at(k).w
                            : fwhm.at(k) * fwhm.at(k) / enginebench::kFourLn2);
  }
  return w;
}

const Window& window(const std::string& name) {
  static std::map<std::string, Window> cache;
  auto it = cache.find(name);
  if (it == cache.end()) it = cache.emplace(name, load_window(name)).first;
  return it->second;
}

std::string shapes_path() {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/bench_engines." +
           std::to_string(getpid()) + ".shp";
  }();
  return path;
}

void BM_Fit(benchmark::State& state, const std::string& name, int32_t engine) {
  const Window* w;
  try {
    w = &window(name);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  enginebench::FitResult r;
  for (auto _ : state) {
    state.PauseTiming();
    enginebench::write_shapes(*w, shapes_path());
    enginebench::load(*w, engine, shapes_path());
    state.ResumeTiming();
    enginebench::fit_loaded();
    state.PauseTiming();
    r = enginebench::collect(static_cast<int32_t>(w->guesses.size()));
    state.ResumeTiming();
  }
  std::remove(shapes_path().c_str());
  if (!r.engine_ran) {
    state.SkipWithError("the driver does not call this engine yet");
    return;
  }
  double dc, da;
  enginebench::deviations(*w, r, dc, da);
  state.counters["iter"] = r.iterations;
  state.counters["chi2"] = r.chisq;
  state.counters["dcent"] = dc;
  state.counters["darea"] = da;
  state.counters["warn"] = r.warned ? 1 : 0;
}

// The region fit of the analysis library on the window: its counts winlo..winhi, the
// background polynomial (order as the window's) fitted together with the peaks, Gaussian
// peaks of free widths started at the guesses with their FWHM guesses. Run from 1 and from
// 4 threads at once, each fitting its own copy: the fit is reentrant, and the time per fit
// shows how it scales. Counters as BM_Fit's.
void BM_Region(benchmark::State& state, const std::string& name, analysis::Objective engine) {
  const Window* w;
  try {
    w = &window(name);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const std::vector<double> counts(w->counts.begin() + w->winlo, w->counts.begin() + w->winhi + 1);
  analysis::RegionFitInput in;
  in.first_channel = w->winlo;
  in.counts = counts;
  for (size_t k = 0; k < w->guesses.size(); ++k) {
    const double fwhm = std::sqrt(w->start_w[k] * enginebench::kFourLn2);
    const std::vector<double> c = {static_cast<double>(w->guesses[k])};
    in.peaks.push_back(analysis::make_starts(w->winlo, counts, c, fwhm).front());
  }
  in.options = {engine, w->ncoef - 1, analysis::WidthMode::kFree, false};
  analysis::RegionFitResult r;
  for (auto _ : state) r = analysis::fit_region(in);
  enginebench::FitResult fr;
  for (const analysis::PeakResult& p : r.peaks) {
    fr.cent.push_back(p.centroid);
    fr.area.push_back(p.area);
  }
  double dc, da;
  enginebench::deviations(*w, fr, dc, da);
  // Every thread fits the same copy: the counters are the value of one fit.
  const auto one = benchmark::Counter::kAvgThreads;
  state.counters["iter"] = benchmark::Counter(r.iterations, one);
  state.counters["chi2"] = benchmark::Counter(r.chisq_per_dof, one);
  state.counters["dcent"] = benchmark::Counter(dc, one);
  state.counters["darea"] = benchmark::Counter(da, one);
  state.counters["warn"] = benchmark::Counter(r.code == analysis::FitCode::kConverged ? 0 : 1, one);
}

void register_all() {
  const char* engines[] = {"classic", "chisq", "poisson"};
  for (const std::string name : {"small", "medium", "medium_lin", "huge", "huge_lin"}) {
    for (int32_t e = specfit::kEngineClassic; e <= specfit::kEnginePoisson; ++e) {
      auto* b =
          benchmark::RegisterBenchmark((name + "/" + engines[e - 1]).c_str(),
                                       [name, e](benchmark::State& s) { BM_Fit(s, name, e); });
      b->Unit(benchmark::kMillisecond);
      if (name.rfind("huge", 0) == 0) b->Iterations(e == specfit::kEngineClassic ? 1 : 5);
    }
  }
  for (const std::string name : {"small", "medium_lin"}) {
    for (const auto& [engine, label] : {std::pair{analysis::Objective::kChisq, "chisq"},
                                        std::pair{analysis::Objective::kPoisson, "poisson"}}) {
      auto* b = benchmark::RegisterBenchmark(
          ("region/" + name + "/" + label).c_str(),
          [name, engine](benchmark::State& s) { BM_Region(s, name, engine); });
      b->Unit(benchmark::kMillisecond)->Threads(1)->Threads(4)->UseRealTime();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
