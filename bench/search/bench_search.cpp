// Time of the peak search on busy spectra of 4096, 16384 and 65536 channels: the search
// alone (width estimated from the spectrum, as specsearch does without --fwhm), and the
// search followed by the confirmation of every region by fitting (specsearch --fit).
// Counters: peaks reported.
#include <benchmark/benchmark.h>

#include "analysis/search.h"
#include "spectra.h"

namespace {

void run(benchmark::State& state, bool fit) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  const std::vector<double> y = searchbench::counts(searchbench::busy(n, 1));
  analysis::search::SearchInput in;
  in.counts = y;
  std::size_t peaks = 0;
  for (auto _ : state) {
    analysis::search::SearchResult r = analysis::search::find_peaks(in);
    if (fit) r = analysis::search::confirm(in, r);
    peaks = r.peaks.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["peaks"] = static_cast<double>(peaks);
}

void BM_Search(benchmark::State& state) { run(state, false); }
void BM_SearchFit(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_Search)->RangeMultiplier(2)->Range(4096, 65536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchFit)->Arg(4096)->Arg(16384)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
