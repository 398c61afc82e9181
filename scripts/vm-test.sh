#!/usr/bin/env bash
# Proof on a real kernel: Debian's kernel boots in QEMU (TCG) from a busybox
# initramfs, with one AHCI SATA disk (model QRN4T256B) and one NVMe
# controller, and zentrafw runs against them. The emulated drives answer
# identification and refuse vendor and firmware commands, so each run must
# end with its family's documented failure line and exit code 1, after the
# kernel (libata's SAT translation, the nvme driver) carried the requests.
# A second guest has no emulated disks: zentrafw-sim --serve --attach serves
# one simulated drive per case to the guest's own kernel (NVMe/TCP over
# loopback, the nvme-tcp host driver), and the production zentrafw updates
# it through the real storage stack; the served drive must end with exactly
# the image the in-process simulator ends with for the same drive and
# package, and the faults (a stalled chunk the kernel times out, a dropped
# connection, a vendor command failed after the drive acted) must fail
# truthfully with the drive still running its old image.
# The guest console is checked between the markers scripts/vm/init prints;
# on any failure the whole console is printed.
set -euo pipefail
cd "$(dirname "$0")/.."

guest_timeout=240  # seconds; the whole step must stay under five minutes
served_timeout=300  # seconds, the served-drive guest
# The kernel's admin command timeout in the served guest (the stalled-chunk
# case waits for it); the default is 60 s.
admin_timeout=8
sata_model=QRN4T256B
sata_rev=ZF1R0001
nvme_model="QEMU NVMe Ctrl"  # fixed by QEMU
work=build/vm
kernel_dir=build/_deps/linux-image
step_start=$SECONDS

[ -f "$kernel_dir/version" ] || scripts/setup.sh
release=$(cat "$kernel_dir/version")
kernel_root=$kernel_dir/root
module_dir=$kernel_root/lib/modules/$release

# --- programs ----------------------------------------------------------------
# host: the product build (demo package embedded, target QRN4T256B), the
# package tool and the harness component. vm-sata: no package embedded, so
# the package next to the program is used. vm-nvme: a build whose target
# model is the emulated NVMe controller's, from a derived settings file.
mkdir -p "$work"
cmake --preset host >/dev/null
cmake --build --preset host --target zentrafw zentrapkg zentrafw-sim zf_remote_component_absent zf_vm_request_probe \
  zf_vm_served_rehearsal >/dev/null
variant() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" --target zentrafw >/dev/null
}
variant build/vm-sata -DZENTRAFW_EMBED_PACKAGE=
sed "s/\"target_model\": *\"[^\"]*\"/\"target_model\": \"$nvme_model\"/" config/settings.json > "$work/settings-nvme.json.new"
grep -q "\"target_model\": \"$nvme_model\"" "$work/settings-nvme.json.new" || { echo "vm: could not derive the NVMe settings" >&2; exit 1; }
# Rewritten only when it changed, so that the variant is not rebuilt for nothing.
cmp -s "$work/settings-nvme.json.new" "$work/settings-nvme.json" 2>/dev/null ||
  mv "$work/settings-nvme.json.new" "$work/settings-nvme.json"
rm -f "$work/settings-nvme.json.new"
variant build/vm-nvme -DZENTRAFW_EMBED_PACKAGE= -DZENTRAFW_SETTINGS="$PWD/$work/settings-nvme.json"

# --- packages ----------------------------------------------------------------
# Two SATA families. Their images never reach the drive (the emulated drive
# refuses the first vendor command), so filler images do; the packages are
# still complete and valid (zentrapkg verify).
make_package() {
  local family=$1 dir=$work/packages/$1
  mkdir -p "$dir"
  head -c 131072 /dev/zero | tr '\0' '\132' > "$dir/image.bin"
  cat > "$dir/manifest.json" <<JSON
{
  "entries": [
    {
      "ctrlName": "$family",
      "flashNames": ["VMFLASH"],
      "flashIdText": "983C98B37672",
      "versionNames": ["V1.0.0.0"],
      "targetVersion": "V1.1.0.0",
      "newFwRever": "VMREV002",
      "chipCount": 4,
      "sections": [{"file": "image.bin"}]
    }
  ]
}
JSON
  build/host/zentrapkg build "$dir/manifest.json" -o "$dir/$family.pkg" >/dev/null
  build/host/zentrapkg verify "$dir/$family.pkg" >/dev/null
}
make_package DM1120
make_package DL1079

# --- served-drive cases ------------------------------------------------------
# name|family|path|fault|after: the rehearsal's drive and package
# (tests/faults/rehearsal.h) on the storage interface, the fault injected
# into the served drive ("-": none), and "reset" for a controller reset
# through sysfs and zentrafw -v afterwards.
served_cases=(
  "served-tk1202|TK1202|vendor|-|-"
  "served-da5220|DA5220|standard|-|reset"
  "served-dm5216|DM5216|standard|-|reset"
  "served-dm1160|DM1160|standard|-|-"
  "served-stall|DA5220|standard|nvme=0x11,nth=2,delay=20000|-"
  "served-drop|DA5220|standard|nvme=0x11,nth=2,drop|-"
  "served-after|TK1202|vendor|nvme=0xC1,sub=0x4,after,nvme_status=0x6|-"
  "served-nvme-cli|DA5220|standard|-|nvme-cli"
  "served-timing|DA5220|standard|-|timing"
)
served=$work/served
rm -rf "$served"
mkdir -p "$served"
: > "$served/cases"
for entry in "${served_cases[@]}"; do
  IFS='|' read -r name family path fault after <<<"$entry"
  mkdir -p "$served/$name"
  # The timing case downloads a larger image (64 chunks of 4 KiB), so that
  # the figure is more than scheduling noise.
  size=()
  [ "$after" = timing ] && size=(262144)
  build/host/tests/vm/served_rehearsal "$family" "$path" "$served/$name" "/zf/served/$name/running.bin" "${size[@]}"
  drive=$(cat "$served/$name/drive")
  echo "$name|$drive|$fault|$after" >> "$served/cases"
  # The same update in-process on the host: the image the drive must end with.
  fail_args=()
  [ "$fault" = - ] || fail_args=(--fail "$fault")
  echo | build/host/zentrafw-sim --no-package --program-dir "$served/$name" \
    --drive "${drive//\/zf\/served/$served}" "${fail_args[@]}" --summary --trace "$served/$name/in-process.trace" \
    -- device file_name.pkg > "$served/$name/in-process.out" 2> "$served/$name/in-process.summary" || true
done

# --- SCSI-served cases -------------------------------------------------------
# name|family|transports|fault|after: the drive served as a SCSI disk of the
# guest kernel's own target (target_core_user, exported by tcm_loop, /dev/sdX
# through sd). ATA families with the rehearsal packages of the Windows runs
# (tests/wine/make_rehearsal), on native ATA pass-through (the program's
# interface 1, ATA PASS-THROUGH (16) through SG_IO) or SAT; the USB-bridge
# drive with the demo package. "sg": sg3-utils read the served identity
# before the update. The fault: the disk answers a firmware download chunk
# with CHECK CONDITION.
scsi_cases=(
  "scsi-dm1120|DM1120|ata|-|sg"
  "scsi-dm1120-sat|DM1120|sat|-|-"
  "scsi-di9343|DI9343|ata|-|-"
  "scsi-dl1079|DL1079|ata|-|-"
  "scsi-zo1102|ZO1102|ata|-|-"
  "scsi-bridge|TK1202|bridge|-|-"
  "scsi-check|DI9343|ata|ata=0x92,nth=3,sense=4/44/0|-"
)
cmake --build --preset host --target zf_make_rehearsal >/dev/null
for entry in "${scsi_cases[@]}"; do
  IFS='|' read -r name family transports fault after <<<"$entry"
  dir=$served/$name
  mkdir -p "$dir"
  if [ "$transports" = bridge ]; then
    cp build/host/demo/demo.pkg "$dir/$family.pkg"
    drive="model=QRN4T256B,serial=ZFBRIDGE00000001,family=$family,bus=nvme,transports=bridge,number=1"
    : > "$dir/running.bin"
  else
    build/host/tests/wine/make_rehearsal "$family" "$dir" >/dev/null
    drive="model=QRN4T256B,serial=ZFSCSI0000000001,family=$family,bus=ata,transports=$transports,number=1"
    drive="$drive,fw=OLDREV01,image=/zf/served/$name/running.bin"
  fi
  echo "$name|$drive|$fault|$after" >> "$served/cases"
  fail_args=()
  [ "$fault" = - ] || fail_args=(--fail "$fault")
  echo | build/host/zentrafw-sim --no-package --program-dir "$dir" \
    --drive "${drive//\/zf\/served/$served}" "${fail_args[@]}" --summary --trace "$dir/in-process.trace" \
    -- device file_name.pkg > "$dir/in-process.out" 2> "$dir/in-process.summary" || true
done

# --- initramfs ---------------------------------------------------------------
root=$work/initramfs
rm -rf "$root"
mkdir -p "$root/bin" "$root/lib/modules" "$root/zf"
cp scripts/vm/init "$root/init"
cp /bin/busybox "$root/bin/busybox"
grep -q "statically linked" <<<"$(file "$root/bin/busybox")" || { echo "vm: /bin/busybox is not busybox-static" >&2; exit 1; }
for applet in $(/bin/busybox --list); do
  [ "$applet" = busybox ] || ln -s busybox "$root/bin/$applet"
done

# Kernel modules with their dependencies, in load order: a module after
# everything its modules.dep line names (resolved depth first).
declare -A queued=()
load_order=()
queue_module() {
  local path=$1 dep
  [ -n "${queued[$path]:-}" ] && return
  queued[$path]=1
  # shellcheck disable=SC2013  # one line of names, split into words
  for dep in $(awk -v m="$path:" '$1 == m { $1 = ""; print; exit }' "$module_dir/modules.dep"); do
    queue_module "$dep"
  done
  load_order+=("$path")
}
for name in nvme ahci libata sd_mod sg nvme-tcp target_core_user tcm_loop; do
  path=$(awk -F: -v n="$name" '{ f = $1; sub(/.*\//, "", f); sub(/\.ko(\.xz|\.zst|\.gz)?$/, "", f) } f == n { print $1; exit }' "$module_dir/modules.dep")
  [ -n "$path" ] || { echo "vm: module $name not in $release" >&2; exit 1; }
  queue_module "$path"
done
for path in "${load_order[@]}"; do
  # Compressed modules are unpacked here: busybox insmod takes plain ones.
  base=$(basename "$path")
  case $path in
    *.ko.xz) xz -dc "$module_dir/$path" > "$root/lib/modules/${base%.xz}" ;;
    *.ko.zst) zstd -qdc "$module_dir/$path" > "$root/lib/modules/${base%.zst}" ;;
    *.ko.gz) gzip -dc "$module_dir/$path" > "$root/lib/modules/${base%.gz}" ;;
    *) cp "$module_dir/$path" "$root/lib/modules/$base" ;;
  esac
  parameters=
  [ "${base%.ko*}" = nvme-core ] && parameters="admin_timeout=$admin_timeout"
  echo "${base%.ko*}.ko $parameters" >> "$root/lib/modules/load-order"
done

# One directory per case: the program, and its package beside it.
install_case() {
  local name=$1 program=$2
  shift 2
  mkdir -p "$root/zf/$name"
  cp "$program" "$root/zf/$name/zentrafw"
  [ $# -eq 0 ] || cp "$@" "$root/zf/$name/"
}
install_case listing build/host/zentrafw
install_case dm1120 build/vm-sata/zentrafw "$work/packages/DM1120/DM1120.pkg"
install_case dl1079 build/vm-sata/zentrafw "$work/packages/DL1079/DL1079.pkg"
install_case tk1202 build/vm-nvme/zentrafw build/host/demo/demo.pkg
install_case absent build/vm-sata/zentrafw "$work/packages/DM1120/DM1120.pkg" build/host/tests/harness/remote_absent/VOROzerer.dll
mkdir -p "$root/zf/probe"
cp build/host/tests/vm/request-probe "$root/zf/probe/"
# Served-drive cases: the production build without a package, the case's
# package and the drive's starting image beside it; the simulator serving.
mkdir -p "$root/zf/bin" "$root/zf/served"
cp build/host/zentrafw-sim /usr/sbin/nvme "$root/zf/bin/"
cp scripts/vm/served-case "$root/zf/served-case"
cp "$served/cases" "$root/zf/served-cases"
for entry in "${served_cases[@]}"; do
  IFS='|' read -r name family _ <<<"$entry"
  mkdir -p "$root/zf/served/$name"
  cp build/vm-sata/zentrafw "$served/$name/$family.pkg" "$served/$name/running.bin" "$served/$name/image.bin" \
    "$root/zf/served/$name/"
done
# SCSI-served cases: the same production build, package and starting image;
# sg3-utils (their library comes with the others below).
for entry in "${scsi_cases[@]}"; do
  IFS='|' read -r name family _ <<<"$entry"
  mkdir -p "$root/zf/served/$name"
  cp build/vm-sata/zentrafw "$served/$name/$family.pkg" "$served/$name/running.bin" "$root/zf/served/$name/"
done
cp /usr/bin/sg_inq /usr/bin/sg_vpd /usr/bin/sg_sat_identify "$root/zf/bin/"
# The program's arguments 1 and 2 are not read (the drive comes from the
# listing, the package from beside the program); any argument keeps the
# program in command-line mode. "absent" runs without: harness mode.
cat > "$root/zf/cases" <<'CASES'
listing device file_name.pkg
dm1120 device file_name.pkg
dl1079 device file_name.pkg
tk1202 device file_name.pkg
absent
CASES

# Shared libraries of the programs and the component, with the loader.
for binary in "$root"/zf/*/zentrafw "$root/zf/absent/VOROzerer.dll" "$root/zf/probe/request-probe" "$root/zf/bin/zentrafw-sim" "$root/zf/bin/nvme" \
  "$root/zf/bin/sg_inq" "$root/zf/bin/sg_vpd" "$root/zf/bin/sg_sat_identify"; do
  ldd "$binary" | awk '/=> \// { print $3 } /^[[:space:]]*\// { print $1 }'
done | sort -u | while read -r library; do
  mkdir -p "$root$(dirname "$library")"
  cp -L "$library" "$root$library"
done

(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) > "$work/initramfs.cpio"

# --- the virtual machine -----------------------------------------------------
truncate -s 64M "$work/sata.img" "$work/nvme.img"
log=$work/console.log
rm -f "$log"
echo "vm: booting $release ($(du -h "$work/initramfs.cpio" | cut -f1) initramfs)"
guest_start=$SECONDS
status=0
# ZF_VM_ONLY=served boots the served-drive guest only (while working on it).
emulated=1
[ "${ZF_VM_ONLY:-}" = served ] && emulated=0
[ "$emulated" -eq 0 ] || timeout -k 10 "$guest_timeout" qemu-system-x86_64 \
  -accel tcg -machine pc -m 1024 -smp 2 \
  -nodefaults -display none -serial "file:$log" -no-reboot \
  -kernel "$kernel_root/boot/vmlinuz-$release" -initrd "$work/initramfs.cpio" \
  -append "console=ttyS0 panic=-1 loglevel=4" \
  -device ahci,id=ahci \
  -drive "file=$work/sata.img,if=none,id=sata,format=raw" \
  -device "ide-hd,bus=ahci.0,drive=sata,model=$sata_model,ver=$sata_rev,serial=ZFSATA0001" \
  -drive "file=$work/nvme.img,if=none,id=nvme,format=raw" \
  -device nvme,serial=ZFNVME0001,drive=nvme || status=$?
guest_seconds=$((SECONDS - guest_start))

# The served-drive guest: no emulated disk, the same kernel and initramfs.
served_log=$work/served-console.log
rm -f "$served_log"
served_start=$SECONDS
served_status=0
timeout -k 10 "$served_timeout" qemu-system-x86_64 \
  -accel tcg -machine pc -m 1024 -smp 2 \
  -nodefaults -display none -serial "file:$served_log" -no-reboot \
  -kernel "$kernel_root/boot/vmlinuz-$release" -initrd "$work/initramfs.cpio" \
  -append "console=ttyS0 panic=-1 loglevel=4 zf.mode=served" || served_status=$?
served_seconds=$((SECONDS - served_start))

# --- checks ------------------------------------------------------------------
console=$work/console.txt
touch "$log" "$served_log"
tr -d '\r' < "$log" > "$console"
served_console=$work/served-console.txt
tr -d '\r' < "$served_log" > "$served_console"
failures=0
report() { # ok|FAIL, case, what
  echo "vm: $1 $2: $3"
  [ "$1" = ok ] || failures=$((failures + 1))
}
section() { # the console lines of one case
  awk -v n="$1" '$0 == "ZF-VM: BEGIN " n { on = 1; next } index($0, "ZF-VM: END " n) == 1 { on = 0 } on' \
    "$console" "$served_console"
}
expect() { # case, text the case must print
  if grep -qF -- "$2" <<<"$(section "$1")"; then report ok "$1" "\"$2\""; else report FAIL "$1" "missing \"$2\""; fi
}
refuse() { # case, text the case must not print
  if grep -qF -- "$2" <<<"$(section "$1")"; then report FAIL "$1" "printed \"$2\""; else report ok "$1" "no \"$2\""; fi
}
exit_code() { # case, expected exit code
  if cat "$console" "$served_console" | grep -qx "ZF-VM: END $1 exit=$2"; then report ok "$1" "exit code $2"; else
    report FAIL "$1" "exit code $(cat "$console" "$served_console" | grep "^ZF-VM: END $1 " | sed 's/.*exit=//') instead of $2"
  fi
}

if [ "$emulated" -eq 1 ]; then
if [ "$status" -ne 0 ]; then report FAIL vm "qemu ended with $status (124: timed out after ${guest_timeout}s)"; fi
grep -qx "ZF-VM: done" "$console" || report FAIL vm "the guest did not finish its cases"
if grep -q "^ZF-VM: insmod .* failed" "$console"; then report FAIL vm "$(grep -m 1 "^ZF-VM: insmod" "$console")"; fi

# What the kernel itself reports about the disks.
expect block "model=[$sata_model"
expect block "model=[$nvme_model"
nvme_rev=$(section block | sed -n 's/^block nvme[0-9]*n[0-9]* .*rev=\[\(.*\)\]$/\1/p' | sed 's/ *$//' | sed -n 1p)
[ -n "$nvme_rev" ] || report FAIL block "no firmware revision of the NVMe controller in sysfs"

# Drive listing and selection: both drives, the SATA target auto-selected.
# The product build embeds the demo package (an NVMe family), whose requests
# the SATA disk refuses on every NVMe interface.
expect listing "All Disk Drives:"
expect listing "- Model: $sata_model"
expect listing "- Model: $nvme_model"
sata_drive=$(section listing | sed -n "s/^\[[0-9]*\] PHYSICALDRIVE\([0-9]*\) - Model: $sata_model.*/\1/p" | sed -n 1p)
expect listing "Found 1 matching disk, auto-selecting PHYSICALDRIVE$sata_drive"
expect listing "interface is 255."
refuse listing "success"
exit_code listing 1

# SATA families through native ATA pass-through (libata's SAT translation):
# the revision from IDENTIFY, then the refused vendor command.
for family in dm1120 dl1079; do
  expect $family "Found 1 matching disk, auto-selecting PHYSICALDRIVE$sata_drive"
  expect $family "interface is 1."
  expect $family "Current fw reversion:$sata_rev"
  expect $family "update fw to $sata_drive errcode=6"
  refuse $family "success"
  exit_code $family 1
done
expect dm1120 "Ctrl type is 1."
expect dm1120 "Error:Cmd Authorize error."
expect dl1079 "Ctrl type is 4."
expect dl1079 "Error:Cmd Authorize error"

# The NVMe family through the storage protocol interface (NVMe admin
# commands): the revision from Identify Controller, then the refused log page.
nvme_drive=$(section tk1202 | sed -n "s/^\[[0-9]*\] PHYSICALDRIVE\([0-9]*\) - Model: $nvme_model.*/\1/p" | sed -n 1p)
expect tk1202 "Found 1 matching disk, auto-selecting PHYSICALDRIVE$nvme_drive"
expect tk1202 "Ctrl type is 14."
expect tk1202 "interface is 2."
expect tk1202 "Current fw reversion:$nvme_rev"
expect tk1202 "Error:6 Read fw info error."
expect tk1202 "update fw to $nvme_drive errcode=6"
refuse tk1202 "success"
exit_code tk1202 1

# A drive the guest does not have, named by the harness component.
expect absent "Remote mode"
expect absent "open 9 error, errno=2"
expect absent "TestFinished"
refuse absent "success"
exit_code absent 1

# Each request form through the production back end: what the kernel (and
# the emulated drive behind it) accepted, and what was refused before it was
# sent (error 50: nothing of it has a Linux counterpart on that disk).
form() { # name, expected "result=R err=E" prefix
  expect probe "form $1: $2"
}
form open-sata "result=1"
form ata-direct-28bit-pio-in "result=1 err=0 model=[$sata_model]"
form ata-direct-48bit-pio-in "result=1"
form ata-direct-48bit-dma-in "result=1"
form ata-direct-48bit-pio-out-vendor "result=0 err=1117"   # the drive aborted it: ERR
form ata-buffered-non-data "result=1 err=0 status=50 error=00 count=FF"  # CK_COND registers
form ata-buffered-pio-in "result=1 err=0 model=[$sata_model]"
form ata-buffered-pio-out-download "result=0 err=1117 status=41 error=04"  # aborted: ERR, ABRT back
form ata-buffered-non-data-vendor "result=0 err=1117 status=41 error=04"
form sat-16-pio-in "result=1 err=0 model=[$sata_model]"
form sat-12-pio-in "result=1 err=0 model=[$sata_model]"
form sat-16-pio-out-vendor "result=0 err=1117"  # ABORTED COMMAND sense
form sat-16-non-data-activate "result=0 err=1117"
form scsi-get-address-sata "result=1"
form irst-port-request "result=0 err=50"
form nvme-request-on-sata "result=0 err=50"
form open-nvme "result=1"
form query-identify "result=1 err=0 model=[$nvme_model]"
form query-log-smart "result=1"
form query-log-vendor "result=0"
form protocol-identify "result=1"
form protocol-vendor-read "result=0 err=1117"  # ReturnStatus: error (Invalid Opcode)
form firmware-get-info "result=1 err=0 upgrade=0 slots=1 slot1-read-only=1"
form firmware-download "result=0 err=1117"  # the emulated controller refuses it
form firmware-activate "result=0 err=1117"
form scsi-get-address-nvme "result=1"
form bridge-on-nvme "result=0 err=50"
form ata-on-nvme "result=0 err=50"
form open-absent "result=0 err=2 errno=2"
exit_code probe 0
fi

# --- served drives -----------------------------------------------------------
if [ "$served_status" -ne 0 ]; then report FAIL served "qemu ended with $served_status (124: timed out after ${served_timeout}s)"; fi
grep -qx "ZF-VM: done" "$served_console" || report FAIL served "the served-drive guest did not finish its cases"
if grep -q "^ZF-VM: insmod .* failed" "$served_console"; then report FAIL served "$(grep -m 1 "^ZF-VM: insmod" "$served_console")"; fi
sha_of() { # summary text, running|staged: that image's SHA-256
  sed -n "s/^PHYSICALDRIVE[0-9]* $2 [0-9]* bytes sha256 \([0-9a-f]*\)$/\1/p" <<<"$1" | sed -n 1p
}
for entry in "${served_cases[@]}"; do
  IFS='|' read -r name family path fault after <<<"$entry"
  expect "$name" "served as NVMe/TCP subsystem"
  expect "$name" "ZF-VM: $name serve exit=0"
  summary=$(section "$name")
  reference=$(cat "$served/$name/in-process.summary")
  if [ "$fault" = - ]; then
    # The in-process run's final image: the one waiting to run, else the running one.
    want=$(sha_of "$reference" staged)
    [ "$want" = "$(sha256sum < /dev/null | cut -d' ' -f1)" ] && want=$(sha_of "$reference" running)
    if [ "$after" = nvme-cli ]; then
      # Debian's nvme-cli reads the served identity and carries a standard update.
      model=$(sed -n 's/^PHYSICALDRIVE[0-9]*  model "\([^"]*\)".*/\1/p' <<<"$reference" | sed -n 1p)
      old_rev=$(sed -n 's/^Current fw reversion:\(.*\)$/\1/p' "$served/$name/in-process.out" | sed -n 1p)
      new_rev=$(sed -n 's/^PHYSICALDRIVE[0-9]*  model "[^"]*"  nvme  revision "\([^"]*\)".*/\1/p' <<<"$reference" | sed -n 1p)
      expect "$name" "subnqn    : nqn.2026-01.zentrafw.sim:drive1"
      if grep -qE "^mn +: $model *$" <<<"$summary"; then report ok "$name" "id-ctrl model $model"; else
        report FAIL "$name" "id-ctrl does not show model $model"; fi
      if grep -qE "^fr +: ${old_rev%% *} *$" <<<"$summary"; then report ok "$name" "id-ctrl revision $old_rev"; else
        report FAIL "$name" "id-ctrl does not show revision $old_rev"; fi
      expect "$name" "ZF-VM: $name reset nvme"
      # The slot log after the reset: slot 2 active, holding the new revision.
      after_log=$(sed -n "/ZF-VM: $name fw-log after/,\$p" <<<"$summary")
      if grep -q "^afi  : 0x2$" <<<"$after_log" && grep -q "^frs2 : .*($new_rev)" <<<"$after_log"; then
        report ok "$name" "fw-log after the reset: slot 2 active with $new_rev"
      else report FAIL "$name" "fw-log after the reset does not show slot 2 active with $new_rev"; fi
      want=$(sha256sum < "$served/$name/image.bin" | cut -d' ' -f1)
      if [ "$(sha_of "$summary" running)" = "$want" ]; then report ok "$name" "runs the downloaded image (sha256 $want)"; else
        report FAIL "$name" "running $(sha_of "$summary" running) instead of the downloaded image $want"; fi
      exit_code "$name" 0
      continue
    fi
    expect "$name" "Found 1 matching disk, auto-selecting PHYSICALDRIVE"
    expect "$name" "interface is 2."
    if grep -qE "^update fw to [0-9]+ success$" <<<"$summary"; then report ok "$name" "success line"; else
      report FAIL "$name" "no success line"; fi
    exit_code "$name" 0
    if [ -n "$want" ] && { [ "$(sha_of "$summary" running)" = "$want" ] || [ "$(sha_of "$summary" staged)" = "$want" ]; }; then
      report ok "$name" "served drive holds the in-process image (sha256 $want)"
    else
      report FAIL "$name" "served drive: running $(sha_of "$summary" running), staged $(sha_of "$summary" staged); in-process ended with $want"
    fi
    if [ "$after" = reset ]; then
      expect "$name" "ZF-VM: $name reset nvme"
      new_rev=$(sed -n 's/^PHYSICALDRIVE[0-9]*  model "[^"]*"  nvme  revision "\([^"]*\)".*/\1/p' <<<"$reference" | sed -n 1p)
      if grep -q "Current fw reversion:$new_rev" <<<"$(sed -n "/update took/,\$p" <<<"$summary")"; then
        report ok "$name" "-v after the reset shows $new_rev"
      else report FAIL "$name" "-v after the reset does not show $new_rev"; fi
    fi
  else
    # A fault: the documented failure line, exit 1, the old image still running.
    if grep -qE "^update fw to [0-9]+ errcode=[0-9]+$" <<<"$summary"; then report ok "$name" "failure line"; else
      report FAIL "$name" "no failure line"; fi
    refuse "$name" "success"
    exit_code "$name" 1
    old=$(sha256sum < "$served/$name/running.bin" | cut -d' ' -f1)
    if [ "$(sha_of "$summary" running)" = "$old" ]; then report ok "$name" "still running its old image"; else
      report FAIL "$name" "running $(sha_of "$summary" running) instead of the old image $old"; fi
  fi
  took=$(sed -n "s/^ZF-VM: $name update took \([0-9]*\) ms$/\1/p" "$served_console")
  commands=$(sed -n "s/^ZF-VM: $name drive answered \([0-9]*\) commands$/\1/p" "$served_console")
  requests=$(grep -c '"ev":"ioctl"' "$served/$name/in-process.trace" || true)
  [ -z "$took" ] || echo "vm: $name: the update took $took ms (guest clock); the served drive answered ${commands:-?} commands (in-process: ${requests:-?} requests)"
done
# The standard download of the same image into the same drive: the whole
# zentrafw run (served-da5220) against nvme-cli's fw-download with the same
# transfer size (4096 bytes). A figure, not a check.
ours=$(sed -n 's/^ZF-VM: served-da5220 update took \([0-9]*\) ms$/\1/p' "$served_console")
theirs=$(sed -n 's/^ZF-VM: served-nvme-cli fw-download took \([0-9]*\) ms$/\1/p' "$served_console")
if [ -n "$ours" ] && [ -n "$theirs" ] && [ "$theirs" -gt 0 ]; then
  echo "vm: download time: zentrafw ${ours} ms (whole run), nvme fw-download ${theirs} ms, ratio $(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')"
fi
# The download alone, from the served drive's trace: the first Firmware
# Image Download command's arrival to the last one's, for zentrafw's update
# and for nvme-cli's download of the same 256 KiB image into the same drive.
window() { # who: "N chunks in U us"
  sed -n "s/^ZF-VM: served-timing $1 download window \([0-9]* chunks in [0-9]* us.*\)$/\1/p" "$served_console" | sed -n 1p
}
ours=$(window zentrafw) theirs=$(window nvme-cli)
if [ -n "$ours" ] && [ -n "$theirs" ]; then
  a=${ours#* in } b=${theirs#* in }
  a=${a%% us*} b=${b%% us*}
  echo "vm: download alone (at the drive): zentrafw ${ours}, nvme fw-download ${theirs}, ratio $(awk -v a="$a" -v b="$b" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')"
else
  report FAIL served-timing "no download windows (zentrafw: ${ours:-none}, nvme-cli: ${theirs:-none})"
fi

# SCSI-served drives: the same judgement, on the served SCSI disk.
for entry in "${scsi_cases[@]}"; do
  IFS='|' read -r name family transports fault after <<<"$entry"
  expect "$name" "as SCSI disk /dev/sd"
  expect "$name" "ZF-VM: $name serve exit=0"
  expect "$name" "ZF-VM: $name left behind: nothing"
  summary=$(section "$name")
  reference=$(cat "$served/$name/in-process.summary")
  if [ "$fault" = - ]; then
    want=$(sha_of "$reference" staged)
    [ "$want" = "$(sha256sum < /dev/null | cut -d' ' -f1)" ] && want=$(sha_of "$reference" running)
    expect "$name" "Found 1 matching disk, auto-selecting PHYSICALDRIVE"
    if grep -qE "^update fw to [0-9]+ success$" <<<"$summary"; then report ok "$name" "success line"; else
      report FAIL "$name" "no success line"; fi
    exit_code "$name" 0
    if [ -n "$want" ] && { [ "$(sha_of "$summary" running)" = "$want" ] || [ "$(sha_of "$summary" staged)" = "$want" ]; }; then
      report ok "$name" "served disk holds the in-process image (sha256 $want)"
    else
      report FAIL "$name" "served disk: running $(sha_of "$summary" running), staged $(sha_of "$summary" staged); in-process ended with $want"
    fi
  else
    if grep -qE "^update fw to [0-9]+ errcode=[0-9]+$" <<<"$summary"; then report ok "$name" "failure line"; else
      report FAIL "$name" "no failure line"; fi
    refuse "$name" "success"
    exit_code "$name" 1
    old=$(sha256sum < "$served/$name/running.bin" | cut -d' ' -f1)
    if [ "$(sha_of "$summary" running)" = "$old" ]; then report ok "$name" "still running its old image"; else
      report FAIL "$name" "running $(sha_of "$summary" running) instead of the old image $old"; fi
  fi
  if [ "$after" = sg ]; then
    # sg3-utils against the served identity: INQUIRY, the ATA Information
    # VPD page, and IDENTIFY DEVICE through ATA PASS-THROUGH.
    expect "$name" "Product identification: QRN4T256B"
    expect "$name" "Unit serial number: ZFSCSI0000000001"
    expect "$name" "ZF-VM: $name sg_inq exit=0"
    expect "$name" "QRN4T256B"
    expect "$name" "ZF-VM: $name sg_vpd exit=0"
    vpd=$(section "$name" | sed -n "/ZF-VM: $name sg_inq exit/,/ZF-VM: $name sg_vpd exit/p")
    for field in "model: QRN4T256B" "serial number: ZFSCSI0000000001" "firmware revision: OLDREV01"; do
      if grep -qF "$field" <<<"$vpd"; then report ok "$name" "sg_vpd -p ai: $field"; else
        report FAIL "$name" "sg_vpd -p ai without \"$field\""; fi
    done
    expect "$name" "ZF-VM: $name sg_sat_identify exit=0"
    # Read whole, not through a pipe: under pipefail, grep -q leaving early
    # could fail the pipe on a match.
    if grep -qi "5152 4e34 5432 3536 4220" <<<"$(section "$name")"; then report ok "$name" "sg_sat_identify shows the model words"; else
      report FAIL "$name" "sg_sat_identify without the model words"; fi
  fi
  took=$(sed -n "s/^ZF-VM: $name update took \([0-9]*\) ms$/\1/p" "$served_console")
  commands=$(sed -n "s/^ZF-VM: $name drive answered \([0-9]*\) commands$/\1/p" "$served_console")
  requests=$(grep -c '"ev":"ioctl"' "$served/$name/in-process.trace" || true)
  [ -z "$took" ] || echo "vm: $name: the update took $took ms (guest clock); the served drive answered ${commands:-?} commands (in-process: ${requests:-?} requests)"
done

echo "vm: guest ran ${guest_seconds}s, the served-drive guest ${served_seconds}s, the whole step $((SECONDS - step_start))s"
if [ "$failures" -ne 0 ]; then
  echo "vm: $failures check(s) failed; the guest consoles:"
  cat "$console"
  echo "vm: the served-drive guest:"
  cat "$served_console"
  exit 1
fi
echo "vm: all checks passed"
