#!/bin/sh
# Compares two recordings of the fault matrix (zentrafw-faultmatrix --record
# DIR), typically of the builds before and after a change that must not move
# a byte: every clean run's wire trace request by request
# (tests/wine/trace_compare), and every run's outcome (exit code, console,
# request count, virtual time, the drive's images) to the letter.
#
#   scripts/trace-diff.sh BEFORE AFTER
#
# Prints one line per rehearsal that differs and a total; exit code 1 when
# anything differs or a rehearsal is missing from either side.
set -eu
cd "$(dirname "$0")/.."
[ $# -eq 2 ] || { echo "usage: scripts/trace-diff.sh BEFORE AFTER" >&2; exit 2; }
before=$1 after=$2
compare=build/host/tests/wine/trace_compare
[ -x "$compare" ] || cmake --build --preset host --target zf_trace_compare >/dev/null
cases=0 runs=0 differing=0
for f in "$before"/*.runs "$after"/*.runs; do
  name=$(basename "$f" .runs)
  printf '%s\n' "$name"
done | sort -u >"${TMPDIR:-/tmp}/trace-diff.$$"
while read -r name; do
  cases=$((cases + 1))
  if [ ! -f "$before/$name.runs" ] || [ ! -f "$after/$name.runs" ]; then
    echo "$name: recorded on one side only"
    differing=$((differing + 1))
    continue
  fi
  runs=$((runs + $(grep -c '^== ' "$after/$name.runs")))
  problem=""
  if ! cmp -s "$before/$name.runs" "$after/$name.runs"; then
    first=$(diff "$before/$name.runs" "$after/$name.runs" | head -n 1)
    problem="outcomes differ (first: $first)"
  fi
  if ! "$compare" "$before/$name.jsonl" "$after/$name.jsonl" >/dev/null 2>&1; then
    problem="${problem:+$problem; }clean trace differs"
  fi
  if [ -n "$problem" ]; then
    echo "$name: $problem"
    differing=$((differing + 1))
  fi
done <"${TMPDIR:-/tmp}/trace-diff.$$"
rm -f "${TMPDIR:-/tmp}/trace-diff.$$"
echo "trace-diff: $cases rehearsals, $runs runs, $differing differing"
[ "$differing" -eq 0 ]
