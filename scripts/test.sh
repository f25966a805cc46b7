#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
cd "$root"
scripts/check-format.sh
jobs="$(nproc)"
# Emulated-USB tests leave umockdev testbeds under TMPDIR; keep them in one per-run folder.
export TMPDIR="$(mktemp -d "${TMPDIR:-/tmp}/q880-test.XXXXXX")"
trap 'rm -rf "$TMPDIR"' EXIT

# Each step's wall time goes to the log, so a slow CI run shows where the time went.
step() {
  local start=$SECONDS
  "$@"
  echo "== $(printf '%4dm%02ds' $(((SECONDS - start) / 60)) $(((SECONDS - start) % 60))): $*"
}

step cmake --preset default -DQ880_WERROR=ON
step cmake --build --preset default -j "$jobs"
step ctest --preset default -j "$jobs"

# The unit and in-process tests again under ASan/UBSan (with the parser fuzzers, briefly), then
# under TSan. These builds hold only the test programs and what they run; the browser, window,
# OS-level USB and tmux suites ran above.
step cmake --preset asan -DQ880_WERROR=ON
step cmake --build --preset asan -j "$jobs"
step ctest --preset asan -j "$jobs"

step cmake --preset tsan -DQ880_WERROR=ON
step cmake --build --preset tsan -j "$jobs"
step ctest --preset tsan -j "$jobs"
echo "== total $((SECONDS / 60))m$((SECONDS % 60))s"
