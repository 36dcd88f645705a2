# Shared by the specbatch benchmarks (sourced): a store file of four synthetic spectra, a
# plan of small fits (a two-peak window, the demo's kind of job), the machine's load.
# Sets root, bin, work (removed at exit), SPECSTORE; needs BUILD_DIR or $1.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bin=$(cd "${1:-${BUILD_DIR:-$root/build}}" && pwd)/bin
work=$(mktemp -d)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
cd "$work"
export SPECSTORE=$work/experiment.db

# The arguments of fit number $1 (after the program's name).
fit_args() {
  echo "-spectrum ge$(( $1 % 4 + 1 )) -bgtype slopelin -weighting count -peaktype gauss -peaks 2" \
       "-centroid lightpen -guess 1000 1012 -engine chisq -limit 985 1025 950 975 1035 1060"
}
fill_store() {
  "$bin/specstore" create >/dev/null
  for s in 1 2 3 4; do
    "$bin/specstore" synth "ge$s" --channels 4096 --peak 1000.4:20000:4.5 --peak 1012:8000:4.5 \
      --background 200:-0.03 --seed "$s" >/dev/null
  done
}
write_plan() {  # jobs, file
  for i in $(seq 1 "$1"); do echo "specfit,$(fit_args "$i" | tr -s ' ' ',')"; done > "$2"
}
# The fits' argument lines, one a line (args.txt), read by the shell loops before they are
# timed, so that a loop spends nothing on making them.
write_args() {  # jobs
  for i in $(seq 1 "$1"); do fit_args "$i"; done > args.txt
}
load() { cut -d' ' -f1-3 /proc/loadavg; }
now() { date +%s%N; }
# Seconds between two now() values.
secs() { echo "scale=3; ($2 - $1) / 1000000000" | bc -l; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
