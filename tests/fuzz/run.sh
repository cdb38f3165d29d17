#!/usr/bin/env bash
# Builds the JSON/records fuzz target with clang and runs it for a bounded time.
#   tests/fuzz/run.sh [build dir] [seconds] [extra libFuzzer options...]
# New inputs that reach new code are kept in <build dir>/corpus between runs; the
# seeds in tests/fuzz/seeds are read but never written.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build-fuzz}
seconds=${2:-30}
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
mkdir -p "$build/corpus"
cd "$build"
exec ./json_records_fuzz -max_total_time="$seconds" -dict="$here/json_records.dict" \
  -print_final_stats=1 "$@" corpus "$here/seeds"
