#!/usr/bin/env bash
# How the search's cost (width estimated from the spectrum, as specsearch does without
# --fwhm) grows with the channels, on the busy spectra of bench_search (4096 to 65536
# channels; their peaks widen in channels as the channels grow, as one detector's spectrum
# binned finer): the processor time per search (median of 5) and, where valgrind is
# installed, the instructions of one search, each with the growth exponent from the size
# before (1 = linear). The load average is printed first. A second bench_search (a
# baseline build's) may be given to set beside it.
# Usage: bench/search/growth.sh [BUILD_DIR] [BASELINE_BENCH_SEARCH]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${BUILD_DIR:-$root/build}}
cmake --build "$build" --target bench_search -j4 >/dev/null
benches=("$build/bench/search/bench_search")
[ -n "${2:-}" ] && benches+=("$2")
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for b in "${benches[@]}"; do
  echo "$b"
  printf '%8s %12s %9s %16s %9s\n' channels "cpu ms" exponent "instructions M" exponent
  prev_n= prev_t= prev_i=
  for n in 4096 8192 16384 32768 65536; do
    t=$("$b" --benchmark_filter="BM_Search/$n\$" --benchmark_repetitions=5 \
          --benchmark_report_aggregates_only=true 2>/dev/null | awk '/_median/ { print $4 }')
    [ -n "$t" ] || continue  # a size that build does not have
    i=-
    if command -v valgrind >/dev/null; then
      i=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null \
            --toggle-collect='analysis::search::find_peaks*' "$b" --benchmark_filter="BM_Search/$n\$" \
            --benchmark_min_time=0 2>&1 >/dev/null | awk '/Collected :/ { printf "%.2f", $NF / 1e6 }')
    fi
    et=- ei=-
    if [ -n "$prev_n" ]; then
      et=$(awk -v a="$prev_t" -v b="$t" -v m="$prev_n" -v n="$n" 'BEGIN { printf "%.2f", log(b / a) / log(n / m) }')
      [ "$i" != - ] && ei=$(awk -v a="$prev_i" -v b="$i" -v m="$prev_n" -v n="$n" 'BEGIN { printf "%.2f", log(b / a) / log(n / m) }')
    fi
    printf '%8d %12s %9s %16s %9s\n' "$n" "$t" "$et" "$i" "$ei"
    prev_n=$n prev_t=$t prev_i=$i
  done
done
