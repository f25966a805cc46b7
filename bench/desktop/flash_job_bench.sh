#!/usr/bin/env bash
# The flash job against the real kaldurcli under usb-emulator: time from the command to the
# flasher's first line, and the desktop side's CPU during a 64 MiB flash as a share of the
# flasher's. Usage: bench/desktop/flash_job_bench.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build="${1:-build}"
runs="${2:-3}"
export TMPDIR="$(mktemp -d "${TMPDIR:-/tmp}/bench-flash-job.XXXXXX")"
trap 'rm -rf "$TMPDIR"' EXIT
exec "$build/bin/usb-emulator" --reenum-delay 100 --dram-polls 1 -- \
  "$build/bin/bench_flash_job" "$build/bin/kaldurcli" "$runs"
