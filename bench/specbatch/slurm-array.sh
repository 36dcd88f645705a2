#!/usr/bin/env bash
# 1000 small fits as a Slurm job array of 4 tasks (the README's recipe, -j 2 each) on a
# one-node cluster of this host, against specbatch -j 8 alone, on one store file; rounds in
# turns, the ratio array / alone per round (the array's time from submission to the end of
# its last task, as a user waits for it), the load printed. Needs root, slurm-wlm and munge
# (scripts/setup-test).
# Usage: bench/specbatch/slurm-array.sh [BUILD_DIR] [JOBS] [ROUNDS]
source "$(dirname "$0")/common.sh"
jobs=${2:-1000}
rounds=${3:-3}
[ "$(id -u)" -eq 0 ] || { echo "needs root (slurmd)"; exit 1; }
# shellcheck source=../../tests/specbatch/slurm-cluster.sh
source "$root/tests/specbatch/slurm-cluster.sh"
trap 'cluster_stop; rm -rf "$work"' EXIT
cluster_start "$work/cluster" || { echo "no cluster: $cluster_error"; exit 1; }
fill_store
awk '/^    #!\/bin\/bash$/ {on = 1} on && /^$/ {exit} on {print substr($0, 5)}' \
  "$root/README.md" > fits.sbatch
export PATH="$bin:$PATH" BATCH_DIR=$work
write_plan "$jobs" fits.csv
array_done() { [ -z "$(squeue -h -j "$1" 2>/dev/null)" ]; }
echo "$jobs small fits, store file, $(nproc) processors"
printf '%-6s %-16s %12s %12s %8s\n' round load "array s" "-j 8 s" ratio
ratios=()
for r in $(seq 1 "$rounds"); do
  l=$(load)
  rm -rf fits.batch
  t0=$(now)
  id=$(sbatch --parsable --array=1-4 --cpus-per-task=2 -o /dev/null fits.sbatch)
  until array_done "$id"; do sleep 0.05; done
  t1=$(now)
  ok=$(specbatch fits.csv --gather --quiet | head -1)
  case "$ok" in "$jobs jobs in shard 1/1: $jobs ok,"*) ;; *) echo "array: $ok" >&2; exit 1 ;; esac
  rm -rf fits.batch
  t2=$(now); specbatch fits.csv -j 8 --quiet >/dev/null; t3=$(now)
  a=$(secs "$t0" "$t1") b=$(secs "$t2" "$t3")
  ratios+=("$(echo "scale=3; $a / $b" | bc -l)")
  printf '%-6s %-16s %12s %12s %8s\n' "$r" "$l" "$a" "$b" "${ratios[-1]}"
done
echo "median array of 4 tasks / specbatch -j 8 alone: $(printf '%s\n' "${ratios[@]}" | median)"
