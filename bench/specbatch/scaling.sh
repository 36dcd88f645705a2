#!/usr/bin/env bash
# How 1000 small fits through specbatch scale with the processors: specbatch -j 1 and -j N
# against N copies of a shell loop run side by side, each doing its share of the fits one
# after another (what the machine gives N independent jobs now, whatever else it runs).
# Rounds in turns; per round the speed-ups and specbatch -j N / N loops; medians at the end;
# the load before each round printed.
# Usage: bench/specbatch/scaling.sh [BUILD_DIR] [JOBS] [ROUNDS] [N]
source "$(dirname "$0")/common.sh"
jobs=${2:-1000}
rounds=${3:-5}
n=${4:-$(nproc)}
fill_store
write_plan "$jobs" plan.csv
write_args "$jobs"
mapfile -t fits < args.txt
loops() {  # n loops side by side, loop k doing fits k, k+n, ...
  for k in $(seq 1 "$n"); do
    mkdir -p "loop$k"
    (cd "loop$k" && export SPECSTORE_CC=cc.txt && for ((i = k - 1; i < jobs; i += n)); do
      # shellcheck disable=SC2086
      "$bin/specfit" -json fit.json ${fits[i]} >out.txt 2>err.txt
    done) &
  done
  wait
}
batch() {  # -j
  rm -rf plan.batch
  "$bin/specbatch" plan.csv -j "$1" --quiet >/dev/null
  [ "$(grep -c ',ok,0,0,' plan.batch/results.csv)" -eq "$jobs" ] || { echo "a job not ok" >&2; exit 1; }
}
echo "$jobs small fits, store file, $(nproc) processors, N = $n"
printf '%-6s %-16s %9s %9s %9s %9s %12s\n' round load "-j 1 s" "-j $n s" "$n loops" speedup "-j $n/loops"
sp=() rel=()
for r in $(seq 1 "$rounds"); do
  l=$(load)
  t0=$(now); batch 1; t1=$(now)
  t2=$(now); batch "$n"; t3=$(now)
  t4=$(now); loops; t5=$(now)
  a=$(secs "$t0" "$t1") b=$(secs "$t2" "$t3") c=$(secs "$t4" "$t5")
  sp+=("$(echo "scale=2; $a / $b" | bc -l)")
  rel+=("$(echo "scale=3; $b / $c" | bc -l)")
  printf '%-6s %-16s %9s %9s %9s %9s %12s\n' "$r" "$l" "$a" "$b" "$c" "${sp[-1]}" "${rel[-1]}"
done
echo "median speed-up of -j $n over -j 1: $(printf '%s\n' "${sp[@]}" | median)"
echo "median specbatch -j $n / $n loops side by side: $(printf '%s\n' "${rel[@]}" | median)"
