#!/usr/bin/env bash
# Installs what the build and the tests need from Debian's archive, fetches
# cJSON's source (Debian source package) for the Windows builds into
# build/_deps/cjson, and unpacks Debian's kernel package for the virtual
# machine of scripts/vm-test.sh into build/_deps/linux-image (never installed
# on this machine). Idempotent and quick when everything is there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ clang libclang-rt-dev libcjson-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
          libssl-dev zlib1g-dev g++-mingw-w64-i686 g++-mingw-w64-x86-64 dpkg-dev file xz-utils
          qemu-system-x86 busybox-static cpio kmod zstd
          lintian mandoc man-db icoutils unzip)
# nvme-cli: copied into the served-drive guest of scripts/vm-test.sh, where it judges the served drives.
packages+=(nvme-cli)
# The SCSI target front end includes the kernel's ring header; sg3-utils judge
# the served SCSI disks in the same guest.
packages+=(linux-libc-dev sg3-utils)
missing=()
for p in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] || missing+=("$p")
done
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq || true
  $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Wine for the Windows programs and their tests (scripts/wine-run): 64-bit
# and, with the i386 architecture, 32-bit; without the recommended extras.
wine_packages=(wine wine64 wine32:i386)
wine_missing=()
for p in "${wine_packages[@]}"; do
  [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] || wine_missing+=("$p")
done
if [ ${#wine_missing[@]} -gt 0 ]; then
  echo "setup: installing ${wine_missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  grep -qx i386 <<<"$(dpkg --print-foreign-architectures)" || $SUDO dpkg --add-architecture i386
  $SUDO apt-get update -qq || true
  $SUDO apt-get install -y -qq --no-install-recommends "${wine_missing[@]}" >/dev/null
fi

# The URIs of the configured binary entries ("deb") that serve a suite, from
# one-line lists and deb822 .sources files alike.
configured_uris() {
  local suite=$1
  {
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      awk -v s="$suite" '$1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }  # skip [options]
        if ($(i + 1) == s) print $i }'
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      awk -v s="$suite" '
        function flush() { if (deb && suite_ok) for (u in uris) print u; deb = 0; suite_ok = 0; delete uris }
        /^[[:space:]]*$/ { flush(); next }
        /^Types:/ { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
        /^URIs:/ { for (i = 2; i <= NF; i++) uris[$i] = 1 }
        /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == s) suite_ok = 1 }
        END { flush() }' "$f"
    done
  } | awk '!seen[$0]++' | paste -sd' '
}

# cJSON source for the Windows builds.
if [ ! -f build/_deps/cjson/cJSON.c ]; then
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  srclist=/etc/apt/sources.list.d/zentrafw-deb-src.sources
  if ! grep -rqs "deb-src" /etc/apt/sources.list /etc/apt/sources.list.d/ ; then
    # The source entry reuses the archive addresses the machine's own binary
    # entries name for this suite: nothing else is contacted.
    uris=$(configured_uris "$suite")
    [ -n "$uris" ] || { echo "setup: no configured Debian source for $suite" >&2; exit 1; }
    echo "setup: adding a deb-src entry for $suite"
    $SUDO tee "$srclist" >/dev/null <<SRC
Types: deb-src
URIs: $uris
Suites: $suite
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    $SUDO apt-get update -qq
  fi
  work=$(mktemp -d)
  (cd "$work" && apt-get source -qq cjson >/dev/null 2>&1)
  src=$(find "$work" -maxdepth 2 -name cJSON.c -printf '%h\n' | sed -n 1p)
  [ -n "$src" ] || { echo "setup: could not fetch cJSON source" >&2; exit 1; }
  mkdir -p build/_deps/cjson
  cp "$src/cJSON.c" "$src/cJSON.h" "$src/LICENSE" build/_deps/cjson/
  rm -rf "$work"
fi

# Guest kernel for scripts/vm-test.sh: the package the kernel metapackage
# currently depends on, downloaded by the package client and unpacked into
# the build tree. depmod writes the modules.dep the package's install scripts
# would have made.
kernel_dir=build/_deps/linux-image
if [ ! -f "$kernel_dir/version" ]; then
  image=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ && !found { print $2; found = 1 }')
  if [ -z "$image" ]; then
    $SUDO apt-get update -qq
    image=$(apt-cache depends linux-image-amd64 | awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ && !found { print $2; found = 1 }')
  fi
  [ -n "$image" ] || { echo "setup: no kernel package behind linux-image-amd64" >&2; exit 1; }
  echo "setup: unpacking $image for the virtual machine"
  rm -rf "$kernel_dir"
  mkdir -p "$kernel_dir/download"
  # Downloaded as the current user: apt's own download user may not write here.
  (cd "$kernel_dir/download" && apt-get download -qq -o APT::Sandbox::User="$(id -un)" "$image")
  dpkg-deb -x "$kernel_dir"/download/*.deb "$kernel_dir/root"
  rm -rf "$kernel_dir/download"
  release=$(ls "$kernel_dir/root/lib/modules")
  PATH=$PATH:/usr/sbin:/sbin depmod -b "$kernel_dir/root" "$release"
  echo "$release" > "$kernel_dir/version"
fi
