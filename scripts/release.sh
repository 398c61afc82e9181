#!/usr/bin/env bash
# Makes the release artefacts and checks them:
#   build/packages/zentrafw_<version>_amd64.deb   (Debian package, preset host)
#   build/packages/zentrafw-<version>-win32.zip   (preset win32)
#   build/packages/zentrafw-<version>-win64.zip   (preset win64)
# The Debian package: its control fields and contents, an installation into a
# throw-away root by dpkg (which checks the Depends against the packages this
# machine has), the installed programs' --version, the manual pages found by
# man, the removal, and lintian's findings (errors and warnings fail). The
# zips: their contents, a version resource in every program, no package
# embedded in zentrafw.exe. Builds only what is missing; .ci/run calls it
# after the host and Windows builds.
#   scripts/release.sh [--no-windows]
set -euo pipefail
cd "$(dirname "$0")/.."
windows=1
[ "${1:-}" = "--no-windows" ] && windows=0

version=$(sed -n 's/^project(zentrafw VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "release: no project version in CMakeLists.txt" >&2; exit 1; }
# Reproducible dates (build date, changelog, manual pages) from the commit.
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && git rev-parse HEAD >/dev/null 2>&1; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
  export SOURCE_DATE_EPOCH
fi
out=build/packages
mkdir -p "$out"
rm -f "$out"/zentrafw_*.deb "$out"/zentrafw-*.zip
fail() { echo "release: $*" >&2; exit 1; }

build_for_release() { # preset [targets]: configure (dates from SOURCE_DATE_EPOCH), build the installed targets
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" --target zentrafw zentrapkg zentrafw-sim "${@:2}" >"build/$1-release.log" 2>&1 ||
    { cat "build/$1-release.log"; fail "$1 build failed"; }
  # The updater installed without the demo package, when this build embeds it.
  if grep -q "zentrafw-release" <<<"$(cmake --build --preset "$1" --target help)"; then
    cmake --build --preset "$1" --target zentrafw-release >>"build/$1-release.log" 2>&1 ||
      { cat "build/$1-release.log"; fail "$1 build failed"; }
  fi
}

# ---------------------------------------------------------------- Debian
build_for_release host zf_release_docs
# cpack writes its own folder in the build tree; a package of an older
# version must not be taken for this one.
rm -f build/host/packages/zentrafw_*.deb
(cd build/host && cpack -G DEB >cpack-deb.log 2>&1) || { cat build/host/cpack-deb.log; fail "cpack DEB failed"; }
deb="$out/zentrafw_${version}_amd64.deb"
cp build/host/packages/zentrafw_"${version}"_amd64.deb "$deb"

info=$(dpkg-deb --info "$deb")
contents=$(dpkg-deb --contents "$deb")
for field in "Package: zentrafw" "Version: $version" "Section: admin" "Architecture: amd64" "Depends: .*libcjson1" \
             "Depends: .*libc6" "Description: update the firmware"; do
  grep -q "^ $field" <<<"$info" || fail "control field '$field' missing:"$'\n'"$info"
done
for file in ./usr/sbin/zentrafw ./usr/bin/zentrapkg ./usr/bin/zentrafw-sim ./usr/share/man/man8/zentrafw.8.gz \
            ./usr/share/man/man1/zentrapkg.1.gz ./usr/share/man/man1/zentrafw-sim.1.gz \
            ./usr/share/doc/zentrafw/copyright ./usr/share/doc/zentrafw/changelog.gz \
            ./usr/share/doc/zentrafw/THIRD-PARTY-NOTICES; do
  grep -q " $file\$" <<<"$contents" || fail "$file missing from the package:"$'\n'"$contents"
done
grep -q " root/root " <<<"$contents" || fail "files not owned by root"

# A throw-away root whose dpkg database knows only the packages the .deb
# depends on, with their status as installed here: dpkg itself judges the
# Depends, and nothing on this machine changes.
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/available"
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*)//; s/|.*//; s/[[:space:]]//g' | grep -v '^$')
for p in $depends; do
  dpkg-query -s "$p:amd64" 2>/dev/null || dpkg-query -s "$p" || fail "dependency $p is not installed here"
  echo
done >"$root/var/lib/dpkg/status"
for p in $depends; do touch "$root/var/lib/dpkg/info/$p.list" "$root/var/lib/dpkg/info/$p:amd64.list"; done
dpkg --root="$root" --log=/dev/null -i "$deb" >"$root/dpkg-install.log" 2>&1 ||
  { cat "$root/dpkg-install.log"; fail "dpkg -i into a throw-away root failed"; }
for program in usr/sbin/zentrafw usr/bin/zentrapkg usr/bin/zentrafw-sim; do
  name=$(basename "$program")
  answer=$("$root/$program" --version) || fail "$name --version failed"
  grep -q "^$name $version\$" <<<"$answer" || fail "$name --version: $answer"
  echo "$answer" | sed -n 1p
done
grep -q "^embedded package: none$" <<<"$("$root/usr/sbin/zentrafw" --version)" ||
  fail "the installed zentrafw carries a package"
grep -q ", stripped" <<<"$(file "$root/usr/sbin/zentrafw")" || fail "zentrafw not stripped"
for page in zentrafw zentrapkg zentrafw-sim; do
  where=$(MANPATH="$root/usr/share/man" man -w "$page") || fail "man -w $page failed"
  [ "${where#"$root"}" != "$where" ] || fail "man -w $page: $where"
  warnings=$(MANPATH="$root/usr/share/man" MANWIDTH=80 man --warnings "$page" 2>&1 >/dev/null) || true
  [ -z "$warnings" ] || fail "man --warnings $page: $warnings"
done
dpkg --root="$root" --log=/dev/null -r zentrafw >"$root/dpkg-remove.log" 2>&1 ||
  { cat "$root/dpkg-remove.log"; fail "dpkg -r failed"; }
left=""
[ ! -d "$root/usr" ] || left=$(find "$root/usr" -type f)
[ -z "$left" ] || fail "left after dpkg -r: $left"

# lintian: every finding listed; errors and warnings fail.
if command -v lintian >/dev/null; then
  findings=$(lintian --info --display-info --pedantic "$deb" 2>&1 | grep -v "^running with root privileges" || true)
  echo "release: lintian findings (${version}):"
  grep -E "^[EWIPX]:" <<<"$findings" | sed 's/^/  /' || echo "  none"
  if grep -qE "^[EW]:" <<<"$findings"; then
    echo "$findings"
    fail "lintian reports errors or warnings"
  fi
else
  fail "lintian not installed (scripts/setup.sh installs it)"
fi

# ---------------------------------------------------------------- Windows
# Checks the version resource of a Windows program: present, with the
# project version and the product name (the strings are UTF-16; their NULs
# dropped, a name and its value follow each other).
check_version_resource() { # exe
  wrestool -l "$1" | grep -q "type=version" || fail "$1: no version resource"
  local strings
  strings=$(wrestool -x --raw --type=16 "$1" | tr -d '\000' | tr -c '[:print:]' '\n')
  for pair in "FileVersion$version" "ProductVersion$version" "ProductNamezentrafw" "OriginalFilename$(basename "$1")" \
              "LegalCopyright"; do
    grep -q "$pair" <<<"$strings" || fail "$1: version resource lacks $pair"
  done
}

if [ "$windows" = 1 ]; then
  for width in win32 win64; do
    build_for_release "$width"
    rm -f "build/$width/packages/zentrafw-"*.zip
    (cd "build/$width" && cpack -G ZIP >cpack-zip.log 2>&1) || { cat "build/$width/cpack-zip.log"; fail "cpack ZIP failed"; }
    zip="$out/zentrafw-$version-$width.zip"
    cp "build/$width/packages/zentrafw-$version-$width.zip" "$zip"
    listing=$(unzip -Z1 "$zip")
    for file in zentrafw.exe zentrapkg.exe zentrafw-sim.exe README-Windows.txt THIRD-PARTY-NOTICES.txt CHANGELOG.txt; do
      grep -qx "zentrafw-$version-$width/$file" <<<"$listing" || fail "$zip lacks $file:"$'\n'"$listing"
    done
    unpacked=$(mktemp -d)
    unzip -q "$zip" -d "$unpacked"
    dir="$unpacked/zentrafw-$version-$width"
    for exe in "$dir"/*.exe; do check_version_resource "$exe"; done
    resources=$(wrestool -l "$dir/zentrafw.exe")
    grep -q "type=24" <<<"$resources" || fail "$width zentrafw.exe: no administrator manifest"
    if grep -q "type=rcdata" <<<"$resources"; then fail "$width zentrafw.exe in the zip carries a package"; fi
    grep -q $'\r$' <<<"$(sed -n 1p "$dir/README-Windows.txt")" || fail "README-Windows.txt without CRLF"
    rm -rf "$unpacked"
    # The programs of the build tree carry it too.
    for exe in zentrafw zentrapkg zentrafw-sim; do check_version_resource "build/$width/$exe.exe"; done
  done
fi

echo "release: artefacts"
for f in "$out"/*; do
  [ -f "$f" ] && printf '  %-40s %9d bytes\n' "$(basename "$f")" "$(stat -c %s "$f")"
done
