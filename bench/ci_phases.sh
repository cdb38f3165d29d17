#!/usr/bin/env bash
# Runs `bash .ci/run` on a fresh clone of the given commit, on the given CPUs, and
# prints the minutes of each phase: the fresh Debian root (.ci/fresh_debian), set-up,
# build, tests, sanitizer build, sanitizer tests. Usage: bench/ci_phases.sh [CPU
# list for taskset] [commit]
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

# Each phase ends where the next one's first line is printed; the fresh root's
# own set-up and build come before the line that ends it.
fresh_line=$(grep -m1 -n -- "fresh Debian 12: done in" "$log" | cut -d: -f1)
first() { tail -n +"$((${fresh_line:-0} + 1))" "$log" | grep -m1 -- "$1" | cut -d' ' -f1; }
set_up_from=$(if [[ -n $fresh_line ]]; then sed -n "${fresh_line}p" "$log" | cut -d' ' -f1; else echo "$start"; fi)
build_from=$(first " -- The C\| -- Configuring")
tests_from=$(first "Test project $work/clone/build\$")
san_build_from=$(first "Total Test time")
san_tests_from=$(first "Test project $work/clone/build-sanitize\$")
awk -v s="$start" -v u="$set_up_from" -v b="$build_from" -v t="$tests_from" -v sb="$san_build_from" -v st="$san_tests_from" -v e="$end" \
  -v cpus="$cpus" -v rc="$status" 'BEGIN {
    printf "cpus %s, exit status %s\n", cpus, rc
    printf "fresh root      %5.1f min\n", (u - s) / 60
    printf "set-up          %5.1f min\n", (b - u) / 60
    printf "build           %5.1f min\n", (t - b) / 60
    printf "tests           %5.1f min\n", (sb - t) / 60
    printf "sanitizer build %5.1f min\n", (st - sb) / 60
    printf "sanitizer tests %5.1f min\n", (e - st) / 60
    printf "total           %5.1f min\n", (e - s) / 60
  }'
grep -E "fresh Debian 12|tests passed|All tests passed|FAILED|Failed  |\*\*\*Timeout|stopped with status" "$log" | cut -d' ' -f2- | tail -20
cp "$log" "${CI_PHASES_LOG:-/tmp/ci_phases.log}"
exit "$status"
