#!/usr/bin/env bash
# Whole-process timing of the peak fit on the small benchmark window: the window imported
# into a fresh store once, then specfit run with each engine many times; prints the median
# and the shortest wall time of a run (milliseconds). The shapes file is rewritten before
# every run (the fit rewrites it with its own widths), outside the timed part.
# Usage: bench/engines/process.sh [BUILD_DIR] [RUNS]
#   (default build folder: build next to the sources; SPECTOOLS_BENCH_WINDOWS may name
#   another folder of windows)
set -euo pipefail
# EPOCHREALTIME (bash 5): microsecond clock read without starting a process.
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-${BUILD_DIR:-$root/build}}/bin
runs=${2:-200}
windows=${SPECTOOLS_BENCH_WINDOWS:-$root/../shared/bench}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SPECSTORE=$work/bench.db
cd "$work"

"$bin/specstore" create >/dev/null
"$bin/specstore" import "$windows/small.counts" --format text --name small >/dev/null

# The small window as the alternatives were timed on it: a straight background on the two
# background regions with counting weights, two Gaussians started at the guesses with one
# width each, W = FWHM^2 / (4 ln 2) from the FWHM guess of 4.5 channels.
shapes_text='999 7.30361 0 0 0 0 0
1007 7.30361 0 0 0 0 0'
args=(-spectrum small -bgtype polynomi -order 1 -weighting count -peaktype gauss -peaks 2
      -shape differen -centroid lightpen -guess 999 1007 -shapesfile shapes
      -limit 975 1030 942 969 1036 1061)

# times ENGINE: one wall time per run, microseconds, one a line. ENGINE "none" times
# /bin/true instead: the cost of starting any process on this machine, to set beside.
times() {
  local t0 t1
  for _ in $(seq 1 "$runs"); do
    printf '%s\n' "$shapes_text" >shapes
    t0=${EPOCHREALTIME/./}
    if [ "$1" = none ]; then /bin/true; else "$bin/specfit" "${args[@]}" -engine "$1" >/dev/null; fi
    t1=${EPOCHREALTIME/./}
    echo $((t1 - t0))
  done
}

printf '%-8s %10s %10s   (%d runs, small window, whole process)\n' engine "median ms" "best ms" "$runs"
for engine in none classic chisq poisson; do
  times "$engine" | sort -n | awk -v e="$engine" '
    { t[NR] = $1 }
    END {
      m = NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
      printf "%-8s %10.3f %10.3f\n", e, m / 1000, t[1] / 1000
    }'
done
