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

# Parser fuzzers run briefly under ASan/UBSan (clang build, fuzz label only).
cmake --preset asan -DQ880_WERROR=ON
cmake --build --preset asan -j "$jobs" --target q880_fuzz
ctest --preset asan -j "$jobs" -L fuzz --no-tests=ignore
