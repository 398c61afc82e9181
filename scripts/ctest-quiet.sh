#!/usr/bin/env bash
# Runs a CTest preset and prints only what a reader of a CI log needs: one
# line per test that did not pass, and the totals. The whole output stays in
# build/<preset>-ctest.log.
set -uo pipefail
cd "$(dirname "$0")/.."
preset=$1
log=build/$preset-ctest.log
mkdir -p build
ctest --preset "$preset" >"$log" 2>&1
rc=$?
grep -E '^[[:space:]]+[0-9]+ - .*\((Failed|Timeout|Not Run|SEGFAULT|Subprocess aborted|Exception|Child aborted|Bus error|ILLEGAL)' "$log" |
  sed 's/^[[:space:]]*/  failed: /'
grep -E 'tests passed|Total Test time' "$log" | sed "s/^/$preset: /"
[ $rc -eq 0 ] || echo "$preset: see $log"
exit $rc
