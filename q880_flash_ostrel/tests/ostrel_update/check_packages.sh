#!/usr/bin/env bash
# Checks the packages that CPack made: what each holds, the .deb's metadata (Debian's conventions:
# a maintainer with an address, copyright and changelog), the desktop entry, and that the shipped
# programs are built hardened (PIE, full RELRO, fortified libc calls).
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
      lib/q880-flash-ostrel/version share/doc/q880-flash-ostrel/copyright
      share/doc/q880-flash-ostrel/changelog.gz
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
version="$(dpkg-deb -f "$deb" Version)"
[ "$(cat "$work/deb/usr/lib/q880-flash-ostrel/version")" = "$version" ] || fail ".deb version file"
maintainer="$(dpkg-deb -f "$deb" Maintainer)"
grep -Eq '^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$' <<<"$maintainer" || fail "Maintainer without address: $maintainer"
doc="$work/deb/usr/share/doc/q880-flash-ostrel"
grep -q '^Format: ' "$doc/copyright" || fail "copyright is not machine-readable"
# gzip -n: no name or time stamp in the header (bytes 4 to 7 are the time).
[ "$(od -An -tx1 -j3 -N5 "$doc/changelog.gz" | tr -d ' ')" = 0000000000 ] \
  || fail "changelog.gz carries a name or time stamp"
head -1 < <(zcat "$doc/changelog.gz") | grep -q "^q880-flash-ostrel ($version) " \
  || fail "changelog's newest entry is not $version"
# Hardened as Debian builds are: PIE, RELRO with BIND_NOW, fortified libc calls.
# (readelf's output goes to files: grep -q would end the pipe early, which pipefail reports.)
for prog in q880_flash_ostrel kaldurcli; do
  bin="$work/deb/usr/bin/$prog"
  readelf -hdlW "$bin" > "$work/$prog.elf"
  readelf --dyn-syms -W "$bin" > "$work/$prog.syms"
  grep -q 'Type:.*DYN' "$work/$prog.elf" || fail "$prog is not position-independent"
  grep -Eq 'FLAGS_1.*\bPIE\b' "$work/$prog.elf" || fail "$prog is not a PIE"
  grep -q GNU_RELRO "$work/$prog.elf" || fail "$prog has no RELRO segment"
  grep -Eq '\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b' "$work/$prog.elf" \
    || fail "$prog is not bound at load (BIND_NOW)"
  grep -Eq ' __[a-z_]+_chk@' "$work/$prog.syms" || fail "$prog calls no fortified libc function"
done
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
[ "$(cat "$work/tgz/$tops/lib/q880-flash-ostrel/version")" = "$version" ] || fail "archive version"
cmp -s "$work/deb/usr/bin/q880_flash_ostrel" "$work/tgz/$tops/bin/q880_flash_ostrel" \
  || fail "the two packages hold different programs"
"$work/tgz/$tops/bin/kaldurcli" --version >/dev/null || fail "the packed kaldurcli does not run"
echo "packages ok: $(basename "$deb"), $(basename "$tgz")"
