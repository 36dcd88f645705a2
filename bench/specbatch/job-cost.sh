#!/usr/bin/env bash
# What a specbatch job costs against the same program run alone: 1000 small fits on a store
# file, (a) by a shell loop, one after another in one folder, each with the same command
# line, completion-code file and fit record that specbatch gives its jobs, and (b) by
# specbatch -j 1 (each job in its own folder, its output kept, its state told). The two are
# run in turns, round by round, and the ratio b/a is taken per round; the median of the
# rounds and the load before each are printed. (c) is the loop without the fit record, to
# show what the record itself costs.
# Usage: bench/specbatch/job-cost.sh [BUILD_DIR] [JOBS] [ROUNDS]
source "$(dirname "$0")/common.sh"
jobs=${2:-1000}
rounds=${3:-5}
fill_store
write_plan "$jobs" plan.csv
write_args "$jobs"
mapfile -t fits < args.txt
mkdir loop
loop() {  # with or without the record
  (cd loop && export SPECSTORE_CC=cc.txt && for a in "${fits[@]}"; do
    # shellcheck disable=SC2086
    "$bin/specfit" $1 $a >out.txt 2>err.txt
  done)
}
echo "$jobs small fits (two-peak window, 4096-channel spectra, store file), $(nproc) processors"
printf '%-6s %-16s %10s %10s %10s %8s %8s\n' round load "loop s" "batch s" "no rec s" "b/a" "a/c"
ratios=()
for r in $(seq 1 "$rounds"); do
  l=$(load)
  t0=$(now); loop "-json fit.json"; t1=$(now)
  rm -rf plan.batch
  t2=$(now); "$bin/specbatch" plan.csv -j 1 --quiet >/dev/null; t3=$(now)
  ok=$(grep -c ',ok,0,0,' plan.batch/results.csv || true)
  [ "$ok" -eq "$jobs" ] || { echo "only $ok of $jobs jobs ok" >&2; exit 1; }
  t4=$(now); loop ""; t5=$(now)
  a=$(secs "$t0" "$t1") b=$(secs "$t2" "$t3") c=$(secs "$t4" "$t5")
  ratio=$(echo "scale=3; $b / $a" | bc -l)
  ratios+=("$ratio")
  printf '%-6s %-16s %10s %10s %10s %8s %8s\n' "$r" "$l" "$a" "$b" "$c" "$ratio" \
    "$(echo "scale=3; $a / $c" | bc -l)"
done
echo "median specbatch -j 1 / shell loop: $(printf '%s\n' "${ratios[@]}" | median)"
