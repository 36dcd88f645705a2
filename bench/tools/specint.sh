#!/usr/bin/env bash
# Whole-process timing of specint over a range of 65536 channels (the most it integrates).
# Usage: bench/tools/specint.sh [BUILD_DIR]   (default: build next to the sources)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-${BUILD_DIR:-$root/build}}/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SPECSTORE=$work/bench.db
runs=20

"$bin/specstore" create
"$bin/specstore" synth wide --channels 70000 --peak 30000:1000000:4 --background 40 --seed 1 >/dev/null

best=
total=0
for r in $(seq 1 $runs); do
  t0=$(date +%s%N)
  "$bin/specint" wide 0 65535 >"$work/out"
  t1=$(date +%s%N)
  us=$(( (t1 - t0) / 1000 ))
  total=$(( total + us ))
  if [ -z "$best" ] || [ "$us" -lt "$best" ]; then best=$us; fi
done
echo "specint: 65536 channels, best of $runs runs: $(( best / 1000 )).$(printf %03d $(( best % 1000 ))) ms, mean $(( total / runs / 1000 )) ms"
