#!/usr/bin/env bash
# Whole-process timing of specanalyze: one 16384-channel HPGe spectrum (the Eu-152 file of
# the shared data, else a synthetic one of that size) as one process, and 100 spectra of
# 4096 channels with -j 1 and with -j the number of cores. Best of 3 runs each.
# Usage: bench/specanalyze/timing.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-${BUILD_DIR:-$root/build}}/bin
data=$root/data/spectra
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SPECSTORE=$work/bench.db
runs=3
"$bin/specstore" create >/dev/null

best_of() {  # best wall time in ms of running "$@" $runs times
  local best= t0 t1 ms
  for _ in $(seq 1 $runs); do
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1 || [ $? -eq 1 ]
    t1=$(date +%s%N)
    ms=$(( (t1 - t0) / 1000000 ))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  echo "$best"
}

if [ -f "$data/curie-eu152-hpge/eu_calib_7cm.Spe" ]; then
  "$bin/specstore" import "$data/curie-eu152-hpge/eu_calib_7cm.Spe" --name big >/dev/null 2>&1
  what="Eu-152 HPGe file"
else
  "$bin/specstore" synth big --channels 16384 --background exp:300:4000 --seed 1 \
    --peak 664:500000:6 --peak 1882:130000:7 --peak 4259:40000:9 --peak 7697:60000:11 >/dev/null
  "$bin/specstore" calibrate big 0.23 0.1827 --units keV >/dev/null
  what="synthetic"
fi
echo "specanalyze, one 16384-channel spectrum ($what), one process: $(best_of "$bin/specanalyze" big -j 1) ms"

names=()
for i in $(seq 1 100); do
  "$bin/specstore" synth "s$i" --channels 4096 --background exp:200:900 --seed "$i" \
    --peak 1323.3:40000:3.2 --peak 2346.5:20000:4 --peak 2665:18000:4.2 --peak 712:9000:2.8 >/dev/null
  "$bin/specstore" calibrate "s$i" 0 0.5 --units keV >/dev/null
  names+=("s$i")
done
cores=$(nproc)
j1=$(best_of "$bin/specanalyze" "${names[@]}" -j 1)
jn=$(best_of "$bin/specanalyze" "${names[@]}" -j "$cores")
echo "specanalyze, 100 spectra of 4096 channels: -j 1 ${j1} ms, -j $cores ${jn} ms"
