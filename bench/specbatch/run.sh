#!/usr/bin/env bash
# 1000 small fits through specbatch: with one job at a time, with one per processor, and
# as 4 shards run side by side (as 4 hosts of a cluster would), on a file store and, when a
# private server can be started (loopback only), on a server store.
# Usage: bench/specbatch/run.sh [BUILD_DIR] [JOBS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-${BUILD_DIR:-$root/build}}" && pwd)
bin=$build/bin
jobs=${2:-1000}
work=$(mktemp -d)
chmod 755 "$work"
trap '"$root/tests/pg/pgserver.sh" remove "$work/srv" >/dev/null 2>&1; rm -rf "$work"' EXIT
cd "$work"

fill() {
  "$bin/specstore" create >/dev/null
  for s in 1 2 3 4; do
    "$bin/specstore" synth "ge$s" --channels 4096 --peak 1000.4:20000:4.5 --peak 1012:8000:4.5 \
      --background 200:-0.03 --seed "$s" >/dev/null
  done
}
plan() {
  for i in $(seq 1 "$jobs"); do
    echo "specfit,-spectrum,ge$(( i % 4 + 1 )),-bgtype,slopelin,-weighting,count,-peaktype,gauss,-peaks,2,-centroid,lightpen,-guess,1000,1012,-engine,chisq,-limit,985,1025,950,975,1035,1060"
  done > plan.csv
}
timed() {  # label, command...
  local label=$1; shift
  rm -rf plan.batch
  local t0 t1
  t0=$(date +%s%N)
  "$@" >/dev/null
  t1=$(date +%s%N)
  local ok
  ok=$(grep -c ',ok,0,0,' plan.batch/results.csv || true)
  printf '  %-28s %8.2f s   %5.0f fits/s   %d of %d ok\n' "$label" "$(echo "($t1-$t0)/1000000000" | bc -l)" \
    "$(echo "$jobs/(($t1-$t0)/1000000000)" | bc -l)" "$ok" "$jobs"
}
run_all() {
  timed "-j 1" "$bin/specbatch" plan.csv -j 1 --quiet
  timed "-j $(nproc)" "$bin/specbatch" plan.csv --quiet
  timed "4 shards, -j $(( ($(nproc) + 3) / 4 )) each" sh -c "
    for s in 1 2 3 4; do '$bin/specbatch' plan.csv --shard \$s/4 -j $(( ($(nproc) + 3) / 4 )) --quiet >/dev/null & done; wait"
}

plan
echo "$jobs fits of a two-peak window, $(nproc) processors"
export SPECSTORE=$work/experiment.db
fill
echo "file store:"
run_all
if "$root/tests/pg/pgserver.sh" start "$work/srv" 2>/dev/null && [ -f "$work/srv/conninfo" ]; then
  export SPECSTORE="$(cat "$work/srv/conninfo") dbname=postgres"
  fill
  echo "server store (loopback):"
  run_all
fi
