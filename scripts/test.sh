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

cmake --preset default -DQ880_WERROR=ON
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"

# The unit and in-process tests again under ASan/UBSan (with the parser fuzzers, briefly), then
# under TSan. These builds hold only the test programs and what they run; the browser, window,
# OS-level USB and tmux suites ran above.
cmake --preset asan -DQ880_WERROR=ON
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

cmake --preset tsan -DQ880_WERROR=ON
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs"
