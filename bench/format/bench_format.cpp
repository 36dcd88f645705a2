// Cost of the formatter's writes: the integration program's result lines, a list write of
// 1000 integers and the single F renderer. Lines go to /dev/null through a channel, so
// that the figures include delivery but no disk.
#include <benchmark/benchmark.h>

#include <vector>

#include "spectools/format.h"

namespace {

using spectools::Item;

constexpr int kNullChannel = 20;

const char* const kCentroid = "('Centroid =',F9.2,'+/-',F6.4,:,', Energy =',F9.2,'+/-',F6.4,' ',A)";
const char* const kLimits =
    "('Limits = ',I6,' and ',I6,', Total area =',F13.2,', Background area =',F12.2)";

void bind_null() {
  static bool bound = false;
  if (!bound) spectools::chopen(kNullChannel, "/dev/null");
  bound = true;
}

void BM_CentroidCalibrated(benchmark::State& state) {
  bind_null();
  const Item items[] = {1201.3712, 0.0512f, 1173.228f, 0.036f, "keV"};
  for (auto _ : state) spectools::fmtout(kNullChannel, kCentroid, items);
}
BENCHMARK(BM_CentroidCalibrated);

void BM_CentroidUncalibrated(benchmark::State& state) {
  bind_null();
  const Item items[] = {102.0, 0.2472f};
  for (auto _ : state) spectools::fmtout(kNullChannel, kCentroid, items);
}
BENCHMARK(BM_CentroidUncalibrated);

void BM_LimitsLine(benchmark::State& state) {
  bind_null();
  const Item items[] = {1200, 1260, 1234567.0, 45678.25};
  for (auto _ : state) spectools::fmtout(kNullChannel, kLimits, items);
}
BENCHMARK(BM_LimitsLine);

// The same line into a text field: the walk and rendering without delivery.
void BM_CentroidIntoField(benchmark::State& state) {
  const Item items[] = {1201.3712, 0.0512f, 1173.228f, 0.036f, "keV"};
  char field[80];
  for (auto _ : state) {
    spectools::fmttxt(field, kCentroid, items);
    benchmark::DoNotOptimize(field);
  }
}
BENCHMARK(BM_CentroidIntoField);

void BM_ListWrite1000Integers(benchmark::State& state) {
  bind_null();
  std::vector<Item> items;
  for (int k = 0; k < 1000; ++k) items.emplace_back(static_cast<int32_t>(k * 37 - 5000));
  for (auto _ : state) spectools::lstout(kNullChannel, items);
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ListWrite1000Integers);

void BM_RenderF(benchmark::State& state) {
  double v = 1201.37;
  for (auto _ : state) {
    benchmark::DoNotOptimize(spectools::render_f(v, 13, 2));
    v += 0.01;
  }
}
BENCHMARK(BM_RenderF);

}  // namespace

BENCHMARK_MAIN();
