#!/usr/bin/env bash
# Runs every suite under every interpreter it serves, in the normal and the sanitizer
# configuration; exits non-zero when any test fails.
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
status=0
for dir in build build-asan; do
  echo "=== $dir"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" || status=1
done
exit $status
