#!/usr/bin/env bash
# Checks the packages that CPack made: what each holds, the .deb's metadata and the desktop entry.
set -euo pipefail
dir="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/q880-packages.XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

debs=("$dir"/q880-flash-ostrel_*_amd64.deb)
tgzs=("$dir"/q880-flash-ostrel-*-linux-x86_64.tar.gz)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no single .deb in $dir"
[ ${#tgzs[@]} -eq 1 ] && [ -f "${tgzs[0]}" ] || fail "no single .tar.gz in $dir"
deb="${debs[0]}"
tgz="${tgzs[0]}"

tree=(bin/q880_flash_ostrel bin/kaldurcli lib/q880-flash-ostrel/package-kind
      lib/udev/rules.d/70-q880-download-mode.rules
      share/applications/com.talvo.q880.flashostrel.desktop
      share/icons/hicolor/scalable/apps/com.talvo.q880.flashostrel.svg)

# The .deb: a system-wide tree under /usr, marked "deb", with its dependencies and scripts.
dpkg-deb -x "$deb" "$work/deb"
for f in "${tree[@]}"; do [ -f "$work/deb/usr/$f" ] || fail ".deb lacks /usr/$f"; done
[ "$(cat "$work/deb/usr/lib/q880-flash-ostrel/package-kind")" = deb ] || fail ".deb kind"
[ -x "$work/deb/usr/bin/q880_flash_ostrel" ] && [ -x "$work/deb/usr/bin/kaldurcli" ] \
  || fail ".deb programs not executable"
[ "$(dpkg-deb -f "$deb" Package)" = q880-flash-ostrel ] || fail "package name"
depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libwebkit2gtk-4.1-0 libusb-1.0-0 libsodium23 libarchive13 libcurl4; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
[ "$(dpkg-deb -f "$deb" Recommends)" = adb ] || fail "Recommends"
dpkg-deb -e "$deb" "$work/control"
[ -x "$work/control/postinst" ] && [ -x "$work/control/postrm" ] || fail "maintainer scripts"
desktop-file-validate "$work/deb/usr/share/applications/com.talvo.q880.flashostrel.desktop" \
  || fail "desktop entry"

# The archive: one top folder holding the tree, marked as the archive, folders and files only.
tar -tvzf "$tgz" > "$work/list"
tops="$(tar -tzf "$tgz" | cut -d/ -f1 | sort -u)"
[ "$(wc -l <<<"$tops")" -eq 1 ] || fail "archive has more than one top folder: $tops"
if grep -v -E '^[-d]' "$work/list"; then fail "archive holds links or special files"; fi
mkdir "$work/tgz"
tar -xzf "$tgz" -C "$work/tgz"
for f in "${tree[@]}"; do [ -f "$work/tgz/$tops/$f" ] || fail "archive lacks $f"; done
[ "$(cat "$work/tgz/$tops/lib/q880-flash-ostrel/package-kind")" = tgz ] || fail "archive kind"
cmp -s "$work/deb/usr/bin/q880_flash_ostrel" "$work/tgz/$tops/bin/q880_flash_ostrel" \
  || fail "the two packages hold different programs"
"$work/tgz/$tops/bin/kaldurcli" --version >/dev/null || fail "the packed kaldurcli does not run"
echo "packages ok: $(basename "$deb"), $(basename "$tgz")"
