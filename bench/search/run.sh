#!/usr/bin/env bash
# Builds the search benchmarks and prints their figures: the time of the search alone and
# with confirmation by fitting on busy spectra of 4096, 16384 and 65536 channels (median of
# a few repetitions, milliseconds), then the statistics over seeds of search_stats (false
# peaks on continuum, detection probability against Currie's limit, doublets).
# Usage: bench/search/run.sh [BUILD_DIR] [SEEDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${BUILD_DIR:-$root/build}}
seeds=${2:-200}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target bench_search search_stats -j4 >/dev/null

"$build/bench/search/bench_search" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true 2>/dev/null |
  grep -E '^(Benchmark|-|BM_.*_median)'
echo
"$build/bench/search/search_stats" "$seeds"
