#!/usr/bin/env bash
# The include check itself: on a small tree with one breach of each kind it fails
# and names every one, file and line.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
output=$(bash check_includes.sh fixture fixture/README.md)
status=$?
if ((status == 0)); then
  echo "the check passed a tree with breaches:"
  echo "$output"
  exit 1
fi
diff -u expected.txt <(echo "$output") || { echo "the check's report differs from expected.txt"; exit 1; }
