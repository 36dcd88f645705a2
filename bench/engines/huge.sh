#!/usr/bin/env bash
# The huge benchmark window (65536 channels, 20 Gaussian peaks at their true widths, a
# quadratic background on the two end regions: 40 + 3 parameters) fitted by specfit -engine
# chisq as a whole process, set beside its fit alone: per round, one in-process fit time
# from bench_engines (huge/chisq: background fit, sums and peak fit) and one wall time of
# the whole specfit process (store read, fit, listing), the ratio of the round; the medians
# and the median of the ratios, the load average before and after. Where valgrind is
# installed, also the instructions of the whole process and of its fit (fit_engine), which
# the machine's load does not move.
# Usage: bench/engines/huge.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-${BUILD_DIR:-$root/build}}" && pwd)
rounds=${2:-11}
bin=$build/bin
windows=${SPECTOOLS_BENCH_WINDOWS:-$root/bench/windows}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SPECSTORE=$work/bench.db
cd "$work"
cmake --build "$build" --target bench_engines specfit specstore -j4 >/dev/null

"$bin/specstore" create >/dev/null
"$bin/specstore" import "$windows/huge.counts" --format text --name huge >/dev/null
mapfile -t guesses < <(grep -o '"guess": [0-9]*' "$windows/huge.truth.json" | cut -d' ' -f2)
mapfile -t widths < <(grep -o '"W": [0-9.e-]*' "$windows/huge.truth.json" | cut -d' ' -f2)
shapes() { for k in "${!guesses[@]}"; do echo "${guesses[$k]} ${widths[$k]} 0 0 0 0 0"; done >shapes; }
args=(-spectrum huge -bgtype polynomi -order 2 -weighting count -peaktype gauss
      -peaks "${#guesses[@]}" -shape keep -centroid lightpen -guess "${guesses[@]}"
      -shapesfile shapes -limit 200 65335 0 199 65336 65535 -engine chisq)

fit_ms() {  # one in-process fit of huge/chisq, real time in ms
  "$build/bench/engines/bench_engines" --benchmark_filter='^huge/chisq/' --benchmark_repetitions=1 \
    --benchmark_format=csv 2>/dev/null | awk -F, 'NR == 2 { printf "%.3f", $3 }'
}
process_ms() {  # one whole specfit process, wall ms
  local t0 t1
  shapes
  t0=${EPOCHREALTIME/./}
  "$bin/specfit" "${args[@]}" >/dev/null
  t1=${EPOCHREALTIME/./}
  awk -v d=$((t1 - t0)) 'BEGIN { printf "%.3f", d / 1000 }'
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
process_ms >/dev/null  # warm-up
: >rounds
for _ in $(seq 1 "$rounds"); do
  f=$(fit_ms)
  p=$(process_ms)
  echo "$f $p" >>rounds
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
median() { sort -n | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "huge window, $rounds rounds: fit alone median $(cut -d' ' -f1 rounds | median) ms," \
  "whole process median $(cut -d' ' -f2 rounds | median) ms," \
  "process / fit, median of the rounds $(awk '{ printf "%.3f\n", $2 / $1 }' rounds | median)"

if command -v valgrind >/dev/null; then
  shapes
  valgrind --tool=callgrind --callgrind-out-file="$work/cg" "$bin/specfit" "${args[@]}" >/dev/null 2>"$work/cg.log"
  total=$(awk '/Collected :/ { print $NF }' "$work/cg.log")
  fit=$(callgrind_annotate --inclusive=yes "$work/cg" 2>/dev/null |
        awk '/analysis::fit_engine/ { gsub(",", "", $1); print $1; exit }')
  awk -v t="$total" -v f="$fit" 'BEGIN { printf "instructions: whole process %.1f M, fit (fit_engine) %.1f M, process / fit %.3f\n", t / 1e6, f / 1e6, t / f }'
fi
