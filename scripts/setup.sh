#!/usr/bin/env bash
# Installs what the build and the tests need from Debian's archive, and
# fetches cJSON's source (Debian source package) for the Windows builds into
# build/_deps/cjson. Idempotent and quick when everything is there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ clang libcjson-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
          libssl-dev zlib1g-dev g++-mingw-w64-i686 g++-mingw-w64-x86-64 dpkg-dev file xz-utils)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq || true
  $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# cJSON source for the Windows builds.
if [ ! -f build/_deps/cjson/cJSON.c ]; then
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  srclist=/etc/apt/sources.list.d/zentrafw-deb-src.sources
  if ! grep -rqs "deb-src" /etc/apt/sources.list /etc/apt/sources.list.d/ ; then
    echo "setup: adding a deb-src entry for $suite"
    $SUDO tee "$srclist" >/dev/null <<SRC
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $suite
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    $SUDO apt-get update -qq
  fi
  work=$(mktemp -d)
  (cd "$work" && apt-get source -qq cjson >/dev/null 2>&1)
  src=$(find "$work" -maxdepth 2 -name cJSON.c -printf '%h\n' | head -n 1)
  [ -n "$src" ] || { echo "setup: could not fetch cJSON source" >&2; exit 1; }
  mkdir -p build/_deps/cjson
  cp "$src/cJSON.c" "$src/cJSON.h" "$src/LICENSE" build/_deps/cjson/
  rm -rf "$work"
fi
