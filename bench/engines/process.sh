#!/usr/bin/env bash
# Whole-process timing of the peak fit on the small benchmark window: the window imported
# into a fresh store once, then, round after round, one run of each command in turn (so
# that a change in the machine's speed falls on all of them alike): /bin/true (the cost
# of starting any process on this machine), specfit with each engine, and the same fit
# written with the GNU Scientific Library (gsl_fit, when it was built: libgsl-dev). Prints
# the median and the shortest wall time of a run (milliseconds), then gsl_fit's time for
# the fit alone, to set beside the fit times of run.sh.
# The shapes file is rewritten before every specfit run (the fit rewrites it with its own
# widths), outside the timed part, so that every run starts from the guesses.
# With gsl_fit, also the median over the rounds of each round's ratio specfit / gsl_fit
# (a ratio paired in one round is what holds on a loaded machine); the load average is
# printed before and after.
# Usage: bench/engines/process.sh [BUILD_DIR] [RUNS]
#   (default build folder: build next to the sources; SPECTOOLS_BENCH_WINDOWS may name
#   another folder of windows)
set -euo pipefail
# EPOCHREALTIME (bash 5): microsecond clock read without starting a process.
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${BUILD_DIR:-$root/build}}
bin=$build/bin
gsl=$build/bench/engines/gsl_fit
runs=${2:-200}
windows=${SPECTOOLS_BENCH_WINDOWS:-$root/bench/windows}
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
gsl_args=("$windows/small.counts" 975 1030 942 969 1036 1061 1 4.5 999 1007)

commands=(none classic chisq poisson)
[ -x "$gsl" ] && commands+=(gsl)

# one NAME: runs the command once and appends its wall time (microseconds) to NAME.times.
one() {
  local t0 t1
  case $1 in
    none) t0=${EPOCHREALTIME/./}; /bin/true; t1=${EPOCHREALTIME/./} ;;
    gsl) t0=${EPOCHREALTIME/./}; "$gsl" "${gsl_args[@]}" >/dev/null; t1=${EPOCHREALTIME/./} ;;
    *)
      printf '%s\n' "$shapes_text" >shapes
      t0=${EPOCHREALTIME/./}
      "$bin/specfit" "${args[@]}" -engine "$1" >/dev/null
      t1=${EPOCHREALTIME/./}
      ;;
  esac
  echo $((t1 - t0)) >>"$1.times"
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for name in "${commands[@]}"; do one "$name"; rm -f "$name.times"; done  # warm-up
for _ in $(seq 1 "$runs"); do
  for name in "${commands[@]}"; do one "$name"; done
done

printf '%-8s %10s %10s   (%d runs each, in turn, small window, whole process)\n' \
  command "median ms" "best ms" "$runs"
for name in "${commands[@]}"; do
  sort -n "$name.times" | awk -v e="$name" '
    { t[NR] = $1 }
    END {
      m = NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
      printf "%-8s %10.3f %10.3f\n", e, m / 1000, t[1] / 1000
    }'
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -x "$gsl" ]; then
  for e in classic chisq poisson; do
    paste "$e.times" gsl.times | awk '{ printf "%.6f\n", $1 / $2 }' | sort -n | awk -v e="$e" '
      { r[NR] = $1 }
      END {
        m = NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
        printf "%-8s / gsl, median of the rounds: %.3f\n", e, m
      }'
  done
fi
if [ -x "$gsl" ]; then
  printf 'gsl_fit, the fit alone: '
  "$gsl" -repeat 200 "${gsl_args[@]}" | head -1
else
  echo "(gsl_fit not built: install libgsl-dev and rebuild to time the GSL fit beside specfit)"
fi
