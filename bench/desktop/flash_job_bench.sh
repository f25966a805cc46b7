#!/usr/bin/env bash
# The flash job against the real kaldurcli under usb-emulator: time from the command to the
# flasher's first line, and the desktop side's CPU during a 64 MiB flash as a share of the
# flasher's. Usage: bench/desktop/flash_job_bench.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build="${1:-build}"
runs="${2:-3}"
export TMPDIR="$(mktemp -d "${TMPDIR:-/tmp}/bench-flash-job.XXXXXX")"
trap 'rm -rf "$TMPDIR"' EXIT
# Ended by a signal: through the EXIT trap too, once the running command has ended.
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
# A process namespace of its own where the system allows one: another flash on this machine
# (a test run beside it) would otherwise count as a foreign flasher and refuse the job.
ns=()
if unshare -Urpf --mount-proc --kill-child -- true 2>/dev/null; then
  ns=(unshare -Urpf --mount-proc --kill-child --)
fi
# One device per run: a flashed device reboots and leaves the bus. Not exec'd: the shell stays
# to remove the temporary folder when the run ends.
"${ns[@]}" "$build/bin/usb-emulator" --devices "$runs" --reenum-delay 100 --dram-polls 1 -- \
  "$build/bin/bench_flash_job" "$build/bin/kaldurcli" "$runs"
