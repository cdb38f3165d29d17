#!/usr/bin/env bash
# Runs `bash .ci/run` on a fresh clone of the given commit, on the given CPUs, and
# prints the minutes of each phase: set-up, build, tests, sanitizer build,
# sanitizer tests. Usage: bench/ci_phases.sh [CPU list for taskset] [commit]
set -euo pipefail
cpus=${1:-0,1}
commit=${2:-HEAD}
repo=${CI_REPO:-$(cd "$(dirname "$0")/.." && pwd)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git clone -q "$repo" "$work/clone"
git -C "$work/clone" checkout -q "$commit"

log=$work/ci.log
start=$(date +%s.%N)
status=0
taskset -c "$cpus" bash "$work/clone/.ci/run" </dev/null 2>&1 |
  while IFS= read -r line; do printf '%s %s\n' "$(date +%s.%N)" "$line"; done >"$log" || status=$?
end=$(date +%s.%N)

# Each phase ends where the next one's first line is printed.
first() { grep -m1 -n -- "$1" "$log" | head -1 | cut -d' ' -f1 | cut -d: -f2; }
build_from=$(first " -- The C\| -- Configuring")
tests_from=$(first "Test project $work/clone/build\$")
san_build_from=$(first "Total Test time")
san_tests_from=$(first "Test project $work/clone/build-sanitize\$")
awk -v s="$start" -v b="$build_from" -v t="$tests_from" -v sb="$san_build_from" -v st="$san_tests_from" -v e="$end" \
  -v cpus="$cpus" -v rc="$status" 'BEGIN {
    printf "cpus %s, exit status %s\n", cpus, rc
    printf "set-up          %5.1f min\n", (b - s) / 60
    printf "build           %5.1f min\n", (t - b) / 60
    printf "tests           %5.1f min\n", (sb - t) / 60
    printf "sanitizer build %5.1f min\n", (st - sb) / 60
    printf "sanitizer tests %5.1f min\n", (e - st) / 60
    printf "total           %5.1f min\n", (e - s) / 60
  }'
grep -E "tests passed|All tests passed|FAILED|Failed  |\*\*\*Timeout" "$log" | cut -d' ' -f2- | tail -20
cp "$log" "${CI_PHASES_LOG:-/tmp/ci_phases.log}"
exit "$status"
