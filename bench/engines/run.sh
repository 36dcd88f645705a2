#!/usr/bin/env bash
# Builds the engine benchmark and prints a table: every engine on every benchmark window,
# the median fit time of a few repetitions (milliseconds, wall and processor time,
# in-process: background fit, sums and peak fit), the engine's iterations, the reduced chi-squared, the largest
# centroid deviation from the truth (channels), the largest relative area deviation, and
# whether the fit set a warning. Rows rf-ENGINExN are the region fit of the analysis library
# (the window's counts, background fitted with the peaks) from N threads at once: the time
# is that of one fit with N fits running.
# Usage: bench/engines/run.sh [BUILD_DIR] [extra benchmark arguments...]
#   (default build folder: build next to the sources; SPECTOOLS_BENCH_WINDOWS may name
#   another folder of windows)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${BUILD_DIR:-$root/build}}
shift || true
repetitions=5

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target bench_engines -j4 >/dev/null

"$build/bench/engines/bench_engines" --benchmark_repetitions=$repetitions \
  --benchmark_report_aggregates_only=true --benchmark_format=csv "$@" 2>/dev/null |
  awk -F, '
    NR == 1 { next }
    {
      name = $1; gsub(/"/, "", name)
      if (name !~ /_median$/ && $9 == "") next
      sub(/_median$/, "", name); sub(/\/iterations:[0-9]+/, "", name)
      split(name, part, "/")
      # region/WINDOW/ENGINE/real_time/threads:N: the region fit of the analysis library
      if (part[1] == "region") { t = part[5]; sub(/threads:/, "", t); part[1] = part[2]; part[2] = "rf-" part[3] "x" t }
      if ($9 != "") { printf "%-11s %-12s  %s\n", part[1], part[2], $10; next }
      printf "%-11s %-12s %9.3f %9.3f %5d %9.3f %7.3f %7.1f%% %5s\n", part[1], part[2], $3, $4, $14, $11, $13, 100 * $12, ($15 > 0 ? "yes" : "no")
    }
    BEGIN { printf "%-11s %-12s %9s %9s %5s %9s %7s %8s %5s\n", "window", "engine", "real ms", "cpu ms", "iter", "chi2/dof", "dcent", "darea", "warn" }'
