#!/usr/bin/env bash
# Builds the JSON/records fuzz target with clang and runs it.
#   tests/fuzz/run.sh [build dir] repeat
#     The run of `bash scripts/test`: a fixed seed and a fixed number of inputs
#     over the corpus kept in tests/fuzz/corpus (every case it ever found) and the
#     seeds, so that it gives the same outcome every time, whatever ran before.
#     What it makes goes to a folder that starts empty each time.
#   tests/fuzz/run.sh [build dir] [seconds] [extra libFuzzer options...]
#     A random run for a bounded time; new inputs that reach new code are kept in
#     <build dir>/corpus between runs. tests/fuzz/README.md says what to do with
#     what it finds.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build-fuzz}
mode=${2:-30}
shift $(( $# < 2 ? $# : 2 ))

cxx=$(command -v clang++ || command -v clang++-14 || true)
if [[ -z $cxx ]]; then
  echo "clang++ not found: install clang and libclang-rt-14-dev" >&2
  exit 1
fi
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

cmake -S "$here" -B "$build" "${generator[@]}" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$build"
cd "$build"
if [[ $mode == repeat ]]; then
  rm -rf repeat-corpus
  mkdir repeat-corpus
  # The values that compares see (and the mutations made of them) include
  # addresses, so the same seed gives the same inputs only without address
  # randomisation; -reload=0 keeps the clock out of it.
  fixed_addresses=()
  if setarch "$(uname -m)" -R true 2>/dev/null; then
    fixed_addresses=(setarch "$(uname -m)" -R)
  else
    echo "run.sh: cannot turn address randomisation off (setarch -R); this run may differ from the next" >&2
  fi
  exec "${fixed_addresses[@]}" ./json_records_fuzz -seed=1 -runs=60000 -reload=0 \
    -dict="$here/json_records.dict" -print_final_stats=1 "$@" repeat-corpus "$here/corpus" "$here/seeds"
fi
mkdir -p corpus
exec ./json_records_fuzz -max_total_time="$mode" -dict="$here/json_records.dict" \
  -print_final_stats=1 "$@" corpus "$here/corpus" "$here/seeds"
