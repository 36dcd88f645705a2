#!/usr/bin/env bash
# Whole-process timing of chansum: one run over 1000 spectra of 4096 channels each.
# Usage: bench/tools/chansum.sh [BUILD_DIR]   (default: build next to the sources)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-${BUILD_DIR:-$root/build}}/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SPECSTORE=$work/bench.db
spectra=1000
channels=4096
runs=5

"$bin/specstore" create
names=()
for i in $(seq 1 $spectra); do
  "$bin/specstore" synth "s$i" --channels $channels --peak 2000:50000:3 --background 40 --seed "$i" >/dev/null
  names+=("s$i")
done

best=
for r in $(seq 1 $runs); do
  t0=$(date +%s%N)
  "$bin/chansum" -spectrum "${names[@]}" >"$work/out"
  t1=$(date +%s%N)
  ms=$(( (t1 - t0) / 1000000 ))
  if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
done
lines=$(wc -l <"$work/out")
echo "chansum: $spectra spectra x $channels channels, $lines lines, best of $runs runs: ${best} ms"
