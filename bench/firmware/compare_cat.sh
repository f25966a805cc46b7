#!/usr/bin/env bash
# Runs the package reader benchmarks and times `cat file > /dev/null` on the same
# 256 MiB package, so the slice read rate can be judged against plain reading.
# Usage: bench/firmware/compare_cat.sh [build dir]   (default: build)
set -euo pipefail
build=${1:-build}
bin="$build/bin/bench_firmware_reader"
[[ -x $bin ]] || { echo "missing $bin: build target bench_firmware_reader first" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export KALDUR_BENCH_DIR=$dir

"$bin" --benchmark_min_time=1 --benchmark_counters_tabular=true

pkg="$dir/big256m.img"
size=$(stat -c %s "$pkg")
best=""
for _ in 1 2 3; do
  start=$(date +%s%N)
  cat "$pkg" > /dev/null
  end=$(date +%s%N)
  ns=$((end - start))
  [[ -z $best || $ns -lt $best ]] && best=$ns
done
awk -v b="$size" -v ns="$best" 'BEGIN { printf "cat big256m.img > /dev/null: %.0f MiB/s (best of 3, %d bytes; the benchmark rates above are MiB/s too)\n", b / (ns / 1e9) / 1048576, b }'
