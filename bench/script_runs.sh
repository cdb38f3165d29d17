#!/usr/bin/env bash
# Split -> script -> collect over 10,000 items (engine_bench), side by side with
# its floor, three ways in one sitting: on one core, on all cores, and on all
# cores with a busy loop on every core beside it; then the resident memory of a
# headless driver before and after it has evaluated one script, and after one
# script of 512 MiB, each time idle again. Prints the load before and after.
#
#   bash bench/script_runs.sh [bench build, default build-bench] [driver, default build/tools/fenmarlo-driver]
#
# (The driver is built with the tests, so it comes from the other build.)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
bench=$build/bench/engine_bench
driver=${2:-build/tools/fenmarlo-driver}
filter='SplitEval|SplitPass|SplitScripts'
runs=(--benchmark_filter="$filter" --benchmark_min_warmup_time=1 --benchmark_repetitions=3)

echo "load before: $(uptime)"
echo "== one core (taskset -c 0)"
taskset -c 0 "$bench" "${runs[@]}"
echo "== all cores"
"$bench" "${runs[@]}"

echo "== all cores, a busy loop on each of $(nproc) cores beside it"
hogs=()
stop_hogs() { for pid in "${hogs[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap stop_hogs EXIT
for _ in $(seq "$(nproc)"); do
  bash -c 'while :; do :; done' &
  hogs+=($!)
done
"$bench" "${runs[@]}"
stop_hogs
hogs=()
echo "load after: $(uptime)"

echo "== a driver's resident memory, idle"
dir=$(mktemp -d)
trap 'stop_hogs; rm -rf "$dir"' EXIT
mkfifo "$dir/in"
"$driver" --data-dir "$dir" --replies "$dir/replies.jsonl" < "$dir/in" > /dev/null 2>&1 &
pid=$!
exec 3> "$dir/in"

flow() { # trigger $1T -> evalNode (expression $2) -> display
  printf '{"name":"m","nodes":[{"id":"%sT","position":{"x":0,"y":0},"type":"manualTriggerNode","data":{}},' "$1"
  printf '{"id":"%sE","position":{"x":0,"y":0},"type":"evalNode","data":{"expression":"%s","inputs":[]}},' "$1" "$2"
  printf '{"id":"%sD","position":{"x":0,"y":0},"type":"displayNode","data":{}}],' "$1"
  printf '"edges":[{"id":"%sa","source":"%sT","source_handle":"output","target":"%sE","target_handle":"input"},' "$1" "$1" "$1"
  printf '{"id":"%sb","source":"%sE","source_handle":"output","target":"%sD","target_handle":"input"}]}' "$1" "$1" "$1"
}
answered() { # waits for the answer to call $1
  until grep -q "\"id\":\"$1\"" "$dir/replies.jsonl" 2>/dev/null; do sleep 0.1; done
}
resident() { sleep 2; echo "$1: $(grep VmRSS /proc/$pid/status)"; }
call() { # id, command, args
  echo "{\"id\":\"$1\",\"cmd\":\"$2\",\"args\":$3}" >&3
  echo '{"sync":true}' >&3
  echo "{\"id\":\"$1-done\",\"cmd\":\"get_latest_run\",\"args\":{\"flowId\":\"x\"}}" >&3
  answered "$1-done"
}
call small update_flow "{\"flowId\":\"s\",\"flow\":$(flow s '1 + 1')}"
call large update_flow "{\"flowId\":\"l\",\"flow\":$(flow l 'new Uint8Array(512 * 2 ** 20).fill(1).length')}"
resident "before any script"
call run-small create_run_from_node '{"nodeId":"sT"}'
resident "after one script"
call run-large create_run_from_node '{"nodeId":"lT"}'
resident "after a script of 512 MiB"
grep -c '"event"' "$dir/replies.jsonl" | sed 's/^/events: /'
exec 3>&-
wait "$pid"
