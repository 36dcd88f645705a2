#!/usr/bin/env bash
# Whole-process timing: a program that opens the store and reads one 65536-channel
# spectrum (specstore export to /dev/null; chansum too when it is built).
# Usage: bench/store/open_read.sh [BUILD_DIR]   (default: build next to the sources)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-${BUILD_DIR:-$root/build}}/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SPECSTORE=$work/bench.db
channels=65536
runs=20

"$bin/specstore" create >/dev/null
"$bin/specstore" synth s --channels $channels --peak 30000:1000000:8 --background 100 >/dev/null

# best_ms COMMAND...: the shortest wall time of $runs runs, in milliseconds (3 decimals).
best_ms() {
  local best= t0 t1 us
  for _ in $(seq 1 $runs); do
    t0=$(date +%s%N)
    "$@" >/dev/null
    t1=$(date +%s%N)
    us=$(( (t1 - t0) / 1000 ))
    if [ -z "$best" ] || [ "$us" -lt "$best" ]; then best=$us; fi
  done
  printf '%d.%03d' $((best / 1000)) $((best % 1000))
}

# Process start alone, to read the figures against.
echo "baseline /bin/true, best of $runs: $(best_ms /bin/true) ms"
echo "specstore export, $channels channels, best of $runs: $(best_ms "$bin/specstore" export s -o /dev/null) ms"
if [ -x "$bin/chansum" ]; then
  echo "chansum, $channels channels, best of $runs: $(best_ms "$bin/chansum" -spectrum s) ms"
fi
