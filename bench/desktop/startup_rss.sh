#!/usr/bin/env bash
# Start-up time and memory of q880_flash_ostrel in a real window under a private Xvfb.
#   bench/desktop/startup_rss.sh [BUILD_DIR] [RUNS]
# Time: from just before the program is started to the page's first tool query (the page asks
# for the tool status as soon as it runs; a stand-in adb on PATH records when it is asked).
# Memory: resident set of the program, and of the program with its WebKit helper processes,
# two seconds after that first query.
set -euo pipefail
build="${1:-$(cd "$(dirname "$0")/../.." && pwd)/build}"
runs="${2:-3}"
program="$build/bin/q880_flash_ostrel"
[ -x "$program" ] || { echo "no $program (build it first)" >&2; exit 1; }

work="$(mktemp -d)"
xvfb_pid=
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

exec 3< <(Xvfb -displayfd 1 -screen 0 1600x1000x24 -nolisten tcp 2>/dev/null & echo "pid $!")
read -r _ xvfb_pid <&3
read -r display <&3
export DISPLAY=":$display" GDK_BACKEND=x11 WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY

mkdir -p "$work/bin"
cat > "$work/bin/adb" <<ADB
#!/bin/sh
[ -f "$work/first" ] || date +%s%N > "$work/first"
echo "Android Debug Bridge version 1.0.41"
ADB
chmod +x "$work/bin/adb"
export PATH="$work/bin:$PATH"

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
descendants() {
    local p
    for p in $(ps -o pid= --ppid "$1"); do echo "$p"; descendants "$p"; done
}

printf '%-4s %12s %14s %16s\n' run "first call" "program RSS" "with helpers"
for run in $(seq 1 "$runs"); do
    rm -f "$work/first"
    start=$(date +%s%N)
    "$program" >/dev/null 2>&1 &
    pid=$!
    for _ in $(seq 1 600); do [ -f "$work/first" ] && break; sleep 0.05; done
    if [ ! -f "$work/first" ]; then echo "run $run: the page made no call within 30 s" >&2; kill "$pid"; exit 1; fi
    first=$(( ($(cat "$work/first") - start) / 1000000 ))
    sleep 2
    own=$(rss_kb "$pid")
    total=$own
    for d in $(descendants "$pid"); do total=$(( total + $(rss_kb "$d") )); done
    printf '%-4s %9s ms %11s MiB %13s MiB\n' "$run" "$first" "$((own / 1024))" "$((total / 1024))"
    kill -TERM "$pid"
    wait "$pid" || true
done
