#!/usr/bin/env bash
# The Windows programs under Wine, both widths, checked against the Linux
# build: the usage text, the run without drives, the demo update through
# zentrafw-sim.exe, the package tool, and one update on each transport whose
# request blocks carry a pointer (USB bridge: SCSI_PASS_THROUGH_DIRECT;
# native ATA: ATA_PASS_THROUGH_DIRECT and ATA_PASS_THROUGH with its data
# offset). The wire traces of the three programs are compared request by
# request (tests/wine/trace_compare) and the drives must end in the same
# state. Expects the host, win32 and win64 builds (.ci/run makes them).
set -euo pipefail
cd "$(dirname "$0")/.."
work=build/wine/runs
rm -rf "$work"
mkdir -p "$work"
cmake --build --preset host --target zentrafw zentrafw-sim zentrapkg zf_make_rehearsal zf_trace_compare >/dev/null
failures=0
report() { # ok|FAIL, what
  echo "wine: $1 $2"
  [ "$1" = ok ] || failures=$((failures + 1))
}
# run <output file> <program> [arguments]: "pause" answered, line ends as on
# Linux, the exit code in <output file>.rc.
run() {
  local output=$1
  shift
  local rc=0
  case $1 in
    *.exe) echo | scripts/wine-run "$@" >"$output.raw" 2>"$output.err" || rc=$? ;;
    *) echo | "$@" >"$output.raw" 2>"$output.err" || rc=$? ;;
  esac
  tr -d '\r' <"$output.raw" >"$output"
  tr -d '\r' <"$output.err" >"$output.stderr"
  rm -f "$output.raw" "$output.err"
  echo "$rc" >"$output.rc"
}
rc_of() { cat "$1.rc"; }
# The final state of the simulated drives (--summary), without the line ends.
summary() { grep '^PHYSICALDRIVE' "$1.stderr" || true; }

# Rehearsal packages of two SATA families, and the drives they run on.
build/host/tests/wine/make_rehearsal DM1120 "$work" && mv "$work/running.bin" "$work/dm1120-running.bin"
build/host/tests/wine/make_rehearsal DI9343 "$work" && mv "$work/running.bin" "$work/di9343-running.bin"
declare -A drive package
drive[bridge]="model=QRN4T256B,family=TK1202,bus=nvme,transports=bridge,number=1"
package[bridge]=""
drive[ata-direct]="model=QRN4T256B,family=DM1120,bus=ata,transports=ata,number=1,fw=OLDREV01,image=$work/dm1120-running.bin"
package[ata-direct]="--package $work/DM1120.pkg"
drive[ata-buffered]="model=QRN4T256B,family=DI9343,bus=ata,transports=ata,number=1,fw=SV010000,image=$work/di9343-running.bin"
package[ata-buffered]="--package $work/DI9343.pkg"
transports="bridge ata-direct ata-buffered"

# The Linux runs every Windows run is held against.
build/host/zentrafw -h >"$work/usage.linux"
build/host/zentrapkg list build/host/demo/demo.pkg >"$work/list.linux"
run "$work/demo.linux" build/host/zentrafw-sim --summary
for t in $transports; do
  # shellcheck disable=SC2086  # the package option is two words or none
  run "$work/$t.linux" build/host/zentrafw-sim --drive "${drive[$t]}" ${package[$t]} \
    --trace "$work/$t.linux.jsonl" --summary -- 1 x.pkg
  grep -q "update fw to 1 success" "$work/$t.linux" || report FAIL "linux $t: no successful update"
done

for width in 32 64; do
  dir=build/win$width
  step_start=$SECONDS
  # Usage text: the same lines as on Linux.
  scripts/wine-run "$dir/zentrafw.exe" -h | tr -d '\r' >"$work/usage.win$width"
  if cmp -s "$work/usage.linux" "$work/usage.win$width"; then report ok "win$width: -h as on Linux"; else
    report FAIL "win$width: -h differs from Linux"
    diff "$work/usage.linux" "$work/usage.win$width" || true
  fi
  # No drive: Wine has no storage stack and its PowerShell lists nothing.
  run "$work/nodrive.win$width" "$dir/zentrafw.exe" 1 x.pkg
  if grep -q "ERROR: No disk drive matching 'QRN4T256B' found!" "$work/nodrive.win$width" &&
    [ "$(rc_of "$work/nodrive.win$width")" = 1 ]; then
    report ok "win$width: no drive found, exit code 1"
  else
    report FAIL "win$width: the run without drives"
    cat "$work/nodrive.win$width"
  fi
  # The package tool.
  scripts/wine-run "$dir/zentrapkg.exe" list build/host/demo/demo.pkg | tr -d '\r' >"$work/list.win$width"
  if cmp -s "$work/list.linux" "$work/list.win$width"; then report ok "win$width: zentrapkg list as on Linux"; else
    report FAIL "win$width: zentrapkg list differs from Linux"
  fi
  # The demo update.
  run "$work/demo.win$width" "$dir/zentrafw-sim.exe" --summary
  if grep -q "update fw to 1 success" "$work/demo.win$width" && [ "$(rc_of "$work/demo.win$width")" = 0 ] &&
    [ "$(summary "$work/demo.win$width")" = "$(summary "$work/demo.linux")" ]; then
    report ok "win$width: demo update, the drive as on Linux"
  else
    report FAIL "win$width: demo update"
    cat "$work/demo.win$width"
  fi
  # One update per pointer-carrying transport, traced.
  for t in $transports; do
    # shellcheck disable=SC2086
    run "$work/$t.win$width" "$dir/zentrafw-sim.exe" --drive "${drive[$t]}" ${package[$t]} \
      --trace "$work/$t.win$width.jsonl" --summary -- 1 x.pkg
    if grep -q "update fw to 1 success" "$work/$t.win$width" && [ "$(rc_of "$work/$t.win$width")" = 0 ] &&
      [ "$(summary "$work/$t.win$width")" = "$(summary "$work/$t.linux")" ]; then
      report ok "win$width $t: update, the drive as on Linux"
    else
      report FAIL "win$width $t: update"
      cat "$work/$t.win$width" "$work/$t.win$width.stderr"
    fi
  done
  echo "wine: win$width took $((SECONDS - step_start))s"
done

# A whole remote-mode run (no arguments) of the 32-bit zentrafw-sim.exe
# through a harness component DLL beside it that drives the test itself:
# pre-start, add disk 1, start, the update, "Finished", log collection,
# stop; the process must then end by itself.
cmake --preset win32-tests >/dev/null
cmake --build --preset win32-tests --target zf_remote_component_target >/dev/null
remote=$work/remote
mkdir -p "$remote"
cp build/win32/zentrafw-sim.exe build/win32-tests/tests/harness/remote_target/VOROzerer.dll "$remote/"
rc=0
(cd "$remote" && echo | timeout 120 "$OLDPWD/scripts/wine-run" zentrafw-sim.exe) >"$work/remote.raw" 2>&1 || rc=$?
tr -d '\r' <"$work/remote.raw" >"$work/remote.out"
missing=""
for line in "Remote mode" "CMPAddDisk(1)..." "update fw to 1 success" "TestFinished" "CMPGetLogs" "CMPStopTest"; do
  grep -qF -- "$line" "$work/remote.out" || missing="$missing \"$line\""
done
if [ -z "$missing" ] && [ "$rc" = 0 ]; then
  report ok "win32 remote mode through the harness DLL: update, Finished, logs, stop, exit code 0"
else
  report FAIL "win32 remote mode: exit code $rc (124: did not end by itself), missing:$missing"
  cat "$work/remote.out"
fi

# The same requests byte for byte but where the pointer width moves a field.
for t in $transports; do
  for pair in "linux win64" "win32 win64" "linux win32"; do
    set -- $pair
    if build/host/tests/wine/trace_compare "$work/$t.$1.jsonl" "$work/$t.$2.jsonl" >"$work/$t.$1-$2.cmp"; then
      report ok "$t $1/$2: $(tail -n 1 "$work/$t.$1-$2.cmp" | sed 's/^trace_compare: //')"
    else
      report FAIL "$t $1/$2: traces differ"
    fi
    sed 's/^/    /' "$work/$t.$1-$2.cmp" | grep -v "traces, " || true
  done
done

scripts/wine-run --stop
if [ "$failures" -ne 0 ]; then
  echo "wine: $failures check(s) failed (outputs in $work)"
  exit 1
fi
echo "wine: all checks passed"
