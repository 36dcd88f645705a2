#!/usr/bin/env bash
# Connecting to a store file and reading one spectrum of 65536 channels (bench_store
# BM_ConnectAndRead: connect, look the name up, read the extent, read every channel with
# its checksums checked, disconnect) set beside SQLite's own open, blob open and one-call
# read of the same 256 KB (BM_SqliteOpenBlobRead), in rounds: per round one figure of
# each, the ratio of their throughputs (ours / SQLite's, 1 = as fast); the medians and the
# median of the rounds' ratios, with the load average before and after.
# Usage: bench/store/run.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${BUILD_DIR:-$root/build}}
rounds=${2:-11}
cmake --build "$build" --target bench_store -j4 >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for _ in $(seq 1 "$rounds"); do
  # processor time per iteration (ns) of each, in one process
  "$build/bench/store/bench_store" --benchmark_filter='ConnectAndRead|SqliteOpenBlobRead' \
    --benchmark_format=csv 2>/dev/null |
    awk -F, '/ConnectAndRead/ { a = $4 } /SqliteOpenBlobRead/ { b = $4 } END { print a, b }' >>"$work/rounds"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
median() { sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "65536 channels, $rounds rounds, processor time: connect and read median" \
  "$(awk '{ printf "%.3f\n", $1 / 1e6 }' "$work/rounds" | median) ms, SQLite open and blob read median" \
  "$(awk '{ printf "%.3f\n", $2 / 1e6 }' "$work/rounds" | median) ms;" \
  "throughput ours / SQLite's, median of the rounds $(awk '{ printf "%.3f\n", $2 / $1 }' "$work/rounds" | median)"
