#!/usr/bin/env bash
# The libFuzzer targets of fuzz/ (preset host-fuzz, clang).
#
#   scripts/fuzz.sh --short          build the targets, replay the committed corpus,
#                                    then fuzz each target a few seconds (CI)
#   scripts/fuzz.sh --long [TARGET]  the long runs, one target at a time, to
#                                    the run counts below, on one job at low
#                                    priority; statistics in
#                                    build/fuzz-work/logs/TARGET.log
#   scripts/fuzz.sh --merge [TARGET] minimise the long runs' corpora into the
#                                    committed seeds (fuzz/corpus/TARGET/)
#
# Seeds: fuzz/corpus/TARGET/ (committed, small). Dictionaries:
# fuzz/dict/TARGET.dict. A finding is written as build/fuzz-work/TARGET/
# crash-*; turn it into a test in tests/ and add it to the seeds.
set -euo pipefail
cd "$(dirname "$0")/.."

# target:runs of the long run
long_runs=(
  fuzz_image_bin:10000000
  fuzz_package_layout:10000000
  fuzz_package_loader:1000000
  fuzz_drive_answers:1000000
  fuzz_manifest:1000000
  fuzz_harness_files:1000000
  fuzz_nvme_tcp:1000000
  fuzz_scsi_target:1000000
  fuzz_linux_translate:10000000
  fuzz_linux_sysfs:10000000
)
targets() { for t in "${long_runs[@]}"; do echo "${t%%:*}"; done; }
short_seconds=${ZF_FUZZ_SHORT_SECONDS:-10}
bin=build/host-fuzz/fuzz
work=build/fuzz-work

build() {
  cmake --preset host-fuzz >/dev/null
  cmake --build --preset host-fuzz -j2 --target zf_fuzz_targets >build/host-fuzz-build.log 2>&1 ||
    { cat build/host-fuzz-build.log; return 1; }
}

seeds() { # target: its committed corpus folder, if there is one
  [ -d "fuzz/corpus/$1" ] && echo "fuzz/corpus/$1"
  return 0
}

options() { # target: the options every run of it takes
  local t=$1
  local opts=(-max_len=4096 -timeout=20 -rss_limit_mb=4096 -close_fd_mask=1 -print_final_stats=1)
  [ -f "fuzz/dict/$t.dict" ] && opts+=("-dict=fuzz/dict/$t.dict")
  echo "${opts[@]}"
}

short() {
  build
  local t failed=0
  for t in $(targets); do
    local scratch
    scratch=$(mktemp -d)
    # The seeds are read, never written: new inputs go to the scratch folder.
    # shellcheck disable=SC2046
    if ! "$bin/$t" $(options "$t") -max_total_time="$short_seconds" -artifact_prefix="$scratch/" \
      "$scratch" $(seeds "$t") >"$scratch/log" 2>&1; then
      echo "fuzz: $t: FINDING" >&2
      tail -40 "$scratch/log" >&2
      ls "$scratch"/crash-* "$scratch"/timeout-* "$scratch"/leak-* 2>/dev/null >&2 || true
      failed=1
    else
      echo "fuzz: $t: $(grep -E '^stat::number_of_executed_units' "$scratch/log" | awk '{print $2}') runs," \
        "$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$scratch/log" | tail -1)"
    fi
    rm -rf "$scratch"
  done
  return $failed
}

long() {
  build
  mkdir -p "$work/logs"
  local entry
  for entry in "${long_runs[@]}"; do
    local t=${entry%%:*} runs=${entry##*:}
    [ -n "${1:-}" ] && [ "$1" != "$t" ] && continue
    mkdir -p "$work/$t"
    echo "fuzz: $t: $runs runs (log $work/logs/$t.log)"
    # shellcheck disable=SC2046
    nice -n 10 "$bin/$t" $(options "$t") -runs="$runs" -artifact_prefix="$work/$t/" \
      "$work/$t" $(seeds "$t") >"$work/logs/$t.log" 2>&1 || { echo "fuzz: $t: FINDING" >&2; tail -40 "$work/logs/$t.log" >&2; exit 1; }
    grep -E '^stat::number_of_executed_units|cov: [0-9]+ ft: [0-9]+' "$work/logs/$t.log" | tail -2
  done
}

merge() {
  local t
  for t in $(targets); do
    [ -n "${1:-}" ] && [ "$1" != "$t" ] && continue
    [ -d "$work/$t" ] || continue
    mkdir -p "fuzz/corpus/$t"
    # shellcheck disable=SC2046
    "$bin/$t" $(options "$t") -merge=1 "fuzz/corpus/$t" "$work/$t" >"$work/logs/$t-merge.log" 2>&1
    echo "fuzz: $t: $(ls "fuzz/corpus/$t" | wc -l) seeds"
  done
}

case "${1:-}" in
  --short) short ;;
  --long) long "${2:-}" ;;
  --merge) merge "${2:-}" ;;
  *)
    echo "usage: scripts/fuzz.sh --short | --long [TARGET] | --merge [TARGET]" >&2
    exit 2
    ;;
esac
