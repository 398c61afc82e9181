#!/usr/bin/env bash
# The main job: builds the host programs and runs zentrafw against a
# simulated "QRN4T256B" drive (and a second, non-matching system drive),
# updating it from the embedded demo package. Extra arguments go to
# zentrafw-sim (for example --trace trace.jsonl).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset host >/dev/null
cmake --build --preset host --target zentrafw-sim >/dev/null
# "pause" at the end reads one key: answer it.
echo | build/host/zentrafw-sim "$@"
