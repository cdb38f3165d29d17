#!/usr/bin/env bash
# Runs the window and canvas tests (the ctest label "window") several times in a
# row on two CPUs with a busy loop on each of them beside the tests, as a CI
# machine with two loaded cores runs them, and lists every test that failed in
# any round. A test that passes here only most of the time fails CI some day.
#
#   bash tests/window_stress.sh [-n rounds] [-c cpu,cpu] [-t minutes] [-b build-dir] [-- ctest arguments]
#
# Defaults: 5 rounds on CPUs 0,1, at most 240 minutes in all, build/ (built
# already, for example by scripts/test). Each round's output goes to
# <build-dir>/window-stress/round-<n>.log. The busy loops are the script's own:
# they end with it (also on Ctrl-C or a failure) and, should it be killed
# outright, at the time bound by themselves; so does a round still running then.
# Ends with status 0 when every round passed.
set -Eeuo pipefail
cd "$(dirname "$0")/.."

rounds=5
cpus=0,1
minutes=240
build=build
usage() {
  sed -n '7p' "$0" | sed 's/^# *//' >&2
  exit 2
}
while getopts "n:c:t:b:h" option; do
  case $option in
    n) rounds=$OPTARG ;;
    c) cpus=$OPTARG ;;
    t) minutes=$OPTARG ;;
    b) build=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[[ ${1:-} == -- ]] && shift
[[ $rounds =~ ^[1-9][0-9]*$ && $minutes =~ ^[1-9][0-9]*$ ]] || usage
[[ $cpus =~ ^[0-9]+,[0-9]+$ ]] || { echo "window_stress.sh: -c takes two CPUs, as 0,1" >&2; exit 2; }
[[ -f $build/CTestTestfile.cmake ]] || { echo "window_stress.sh: no build in $build/ (run scripts/test first)" >&2; exit 2; }
for cpu in ${cpus//,/ }; do
  taskset -c "$cpu" true 2>/dev/null || { echo "window_stress.sh: CPU $cpu is not to be had here" >&2; exit 2; }
done

deadline=$((SECONDS + minutes * 60))
logs=$build/window-stress
mkdir -p "$logs"

# What this script started: the busy loops and the round that runs. Each is the
# leader of a process group of its own (timeout makes one), so ending the group
# ends everything under it: ctest, the test processes, their X servers.
groups=()
stop_all() {
  local group
  for group in "${groups[@]}"; do kill -TERM -- "-$group" 2>/dev/null || true; done
  for group in "${groups[@]}"; do
    for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 -- "-$group" 2>/dev/null || break; sleep 0.5; done
    kill -KILL -- "-$group" 2>/dev/null || true
  done
  groups=()
}
trap 'status=$?; trap - EXIT; stop_all; exit "$status"' EXIT
trap 'echo "window_stress.sh: interrupted" >&2; exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

for cpu in ${cpus//,/ }; do
  timeout --kill-after=10 "$minutes"m taskset -c "$cpu" sh -c 'while :; do :; done' &
  groups+=("$!")
done

# Window tests need no display of their own (each test process starts an X
# server); the program tests' helpers may.
display=()
[[ -n ${DISPLAY:-} ]] || display=(xvfb-run -a -s "-screen 0 1280x1024x24")

declare -A failures=()
failed_rounds=0
for ((round = 1; round <= rounds; round++)); do
  left=$((deadline - SECONDS))
  if ((left <= 0)); then
    echo "== round $round not started: the $minutes minutes are up" >&2
    failed_rounds=$((failed_rounds + rounds - round + 1))
    break
  fi
  log=$logs/round-$round.log
  echo "== round $round of $rounds on CPUs $cpus beside two busy loops ($(uptime | sed 's/.*load/load/'))"
  started=$SECONDS
  # In the background, so that a signal reaches this script's traps at once.
  timeout --kill-after=30 "$left"s "${display[@]}" taskset -c "$cpus" \
    ctest --test-dir "$build" -L window -j 2 --output-on-failure "$@" >"$log" 2>&1 &
  groups+=("$!")
  status=0
  wait "$!" || status=$?
  unset 'groups[-1]'
  took=$((SECONDS - started))
  mapfile -t failed < <(sed -n '/^The following tests FAILED:/,$ s/^[[:space:]]*[0-9]* - \(.*\)$/\1/p' "$log")
  summary=$(grep -E '^[0-9]+% tests passed' "$log" || true)
  if ((status == 0)); then
    echo "   passed in ${took} s: ${summary}"
    continue
  fi
  failed_rounds=$((failed_rounds + 1))
  ((status == 124 || status == 137)) && echo "   stopped at the time bound after ${took} s"
  echo "   FAILED (status $status) in ${took} s: ${summary:-no summary}; output in $log"
  for test in "${failed[@]}"; do
    echo "     $test"
    failures[$test]=$((${failures[$test]:-0} + 1))
  done
done

echo
if ((failed_rounds == 0)); then
  echo "All $rounds rounds passed."
  exit 0
fi
echo "$failed_rounds of $rounds rounds failed. Failures, with the rounds each was seen in:"
for test in "${!failures[@]}"; do echo "  ${failures[$test]}x $test"; done | sort -r
exit 1
