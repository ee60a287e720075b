#!/usr/bin/env bash
# Runs every suite under every interpreter it serves, in the normal and the sanitizer
# configuration, and ends with one summary of both; exits non-zero when any test fails.
set -uo pipefail
cd "$(dirname "$0")/.."

dirs=(build build-asan)
missing=()
for dir in "${dirs[@]}"; do
  [ -f "$dir/CTestTestfile.cmake" ] || missing+=("$dir/")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "tools/test.sh: ${missing[*]} not built yet: run bash tools/setup.sh first" >&2
  exit 1
fi

jobs=$(nproc)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
summary=()
for dir in "${dirs[@]}"; do
  echo "=== $dir"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  [ "$rc" -eq 0 ] || status=1
  # CTest's own count, then the tests it lists as failed ("  12 - readme-py3.12 (Failed)").
  counts=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1)
  failed=$(sed -n '/^The following tests FAILED:/,$s/^[[:space:]]*[0-9]* - //p' "$log" |
             paste -sd, - | sed 's/,/, /g')
  line="$dir: ${counts:-ctest ended with status $rc}"
  [ -z "$failed" ] || line+=": $failed"
  summary+=("$line")
done
echo "=== summary"
printf '%s\n' "${summary[@]}"
exit $status
