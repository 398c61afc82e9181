#!/usr/bin/env bash
# Installs what is missing, builds the host programs and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset host >/dev/null
cmake --build --preset host
scripts/ctest-quiet.sh host
