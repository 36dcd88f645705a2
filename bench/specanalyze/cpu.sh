#!/usr/bin/env bash
# specanalyze of the 16384-channel Eu-152 HPGe file as one process, against another build of
# the programs (a baseline) in the same run: rounds in turn, this build then the baseline,
# each run's processor time (user + system, the worker it forks included) and wall time;
# the medians and the median of the rounds' ratios, with the load average before and
# after. Then, where valgrind is installed, the instructions each executes (every process
# of the run), a figure the machine's load does not move. Both builds must give the same
# report, which is checked first.
# Usage: bench/specanalyze/cpu.sh BASELINE_BIN_DIR [BUILD_DIR] [RUNS]
#   e.g. git worktree add /tmp/base <commit>; build it; bench/specanalyze/cpu.sh /tmp/base/build/bin
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
base=$(cd "${1:?give the bin folder of the baseline build}" && pwd)
build=$(cd "${2:-${BUILD_DIR:-$root/build}}" && pwd)
runs=${3:-11}
bin=$build/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SPECSTORE=$work/bench.db

cmake --build "$build" --target bench_pair specanalyze specstore -j4 >/dev/null
"$bin/specstore" create >/dev/null
"$bin/specstore" import "$root/data/spectra/curie-eu152-hpge/eu_calib_7cm.Spe" --name eu152 >/dev/null 2>&1

# specanalyze exits 1 when a peak is left unidentified; the reports must match.
"$bin/specanalyze" eu152 -j 1 >"$work/new.txt" 2>&1 || [ $? -eq 1 ]
"$base/specanalyze" eu152 -j 1 >"$work/base.txt" 2>&1 || [ $? -eq 1 ]
if cmp -s "$work/new.txt" "$work/base.txt"; then echo "reports: identical"; else echo "reports: DIFFER"; fi

echo "specanalyze, Eu-152 file (16384 channels), one process; A = this build, B = baseline:"
"$build/bench/tools/bench_pair" "$runs" "$bin/specanalyze eu152 -j 1" "$base/specanalyze eu152 -j 1"

if command -v valgrind >/dev/null; then
  instructions() {  # the instructions of every process of one run, in millions
    rm -f "$work"/cg.*
    valgrind --tool=callgrind --trace-children=yes --callgrind-out-file="$work/cg.%p" \
      "$1" eu152 -j 1 >/dev/null 2>"$work/cg.log" || true
    awk '/Collected :/ { s += $NF } END { printf "%.1f", s / 1e6 }' "$work/cg.log"
  }
  a=$(instructions "$bin/specanalyze")
  b=$(instructions "$base/specanalyze")
  ratio=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", a / b }')
  echo "instructions, millions: A $a, B $b, A/B $ratio"
fi
