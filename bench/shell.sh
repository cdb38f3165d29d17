#!/usr/bin/env bash
# The desktop shell's figures: start-up to the page's first paint and the memory
# of the whole process tree (five starts, median and range), then a fast run of
# 10,000 single values against the real page, then a run of 1,000 recorded
# values shown live on the real canvas, then split -> script -> collect over
# 10,000 items without a window and shown live, then the Run Details of large runs
# beside a small one. Builds what it needs first.
#
#   bash bench/shell.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target shell_startup_bench shell_events_bench canvas_run_bench live_run_bench \
  run_details_bench

run() {
  # One X server for all starts, so its own start is not counted.
  if [[ -z ${DISPLAY:-} ]]; then
    FENMARLO_TEST_DISPLAY=shared xvfb-run -a -s "-screen 0 1280x1024x24" "$@"
  else
    FENMARLO_TEST_DISPLAY=shared "$@"
  fi
}

echo "== start-up (5 starts; each a fresh process with an empty store)"
lines=$(run bash -c "for i in 1 2 3 4 5; do '$build/bench/shell_startup_bench'; done")
echo "$lines"
echo "$lines" | python3 -c '
import sys, statistics
rows = [dict(f.split("=") for f in line.split() if "=" in f) for line in sys.stdin if line.strip()]
for key in ("start_to_window_ms", "start_to_first_paint_ms", "peak_tree_pss_mb", "sum_peak_rss_mb"):
    values = sorted(float(r[key]) for r in rows)
    print(f"{key:26} median {statistics.median(values):7.0f}   range {values[0]:.0f} to {values[-1]:.0f}")
'

echo
echo "== a fast run: 10,000 single values, each event carrying the whole run"
run "$build/bench/shell_events_bench" 10000

echo
echo "== a run of 1,000 recorded values shown live on the canvas (3 runs)"
for i in 1 2 3; do
  run "$build/bench/canvas_run_bench" 499 | grep -v -e '^Processing' -e '^Current' -e '^Node type' -e '^Executing' \
    -e '^Input handles' -e '^No more' -e '^Starting flow' -e '^Flow execution'
  echo
done

echo "== split -> script -> collect over 10,000 items: without a window, then shown live (3 runs; $(nproc) cores)"
for i in 1 2 3; do
  run "$build/bench/live_run_bench" 10000 | grep -v -e '^Processing' -e '^Current' -e '^Node type' -e '^Executing' \
    -e '^Input handles' -e '^No more' -e '^Starting flow' -e '^Flow execution' -e '^Skipping edge'
  echo
done

echo "== Run Details of runs of 10, 20,003 and 100,001 values side by side, and the popup of 10,000 values (3 rounds)"
run "$build/bench/run_details_bench" 3 | grep -v -e '^Processing' -e '^Current' -e '^Node type' -e '^Executing' \
  -e '^Input handles' -e '^No more' -e '^Starting flow' -e '^Flow execution' -e '^Skipping edge'
