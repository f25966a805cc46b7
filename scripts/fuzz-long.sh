#!/usr/bin/env bash
# Runs the libFuzzer targets of a fuzzing build for longer than the brief CI runs, and reports
# per target the executions, the coverage reached and the result.
#
#   scripts/fuzz-long.sh [-b BUILD_DIR] [-t SECONDS] [-j PARALLEL] [TARGET...]
#
#   -b  the build (default build-asan: cmake --preset asan && cmake --build --preset asan)
#   -t  seconds per target (default 600)
#   -j  targets run side by side, one process each (default 2)
#   TARGET  fuzz target names (default: every target of the build)
#
# Each target keeps its corpus in BUILD_DIR/fuzz-long/<target>/corpus, so runs build on each
# other; a crash leaves its input in BUILD_DIR/fuzz-long/<target>/ and fails the script. Runs are
# niced: they can go on while the machine does other work.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-asan"
seconds=600
parallel=2
while getopts "b:t:j:" opt; do
  case $opt in
    b) build="$(cd "$OPTARG" && pwd)" ;;
    t) seconds=$OPTARG ;;
    j) parallel=$OPTARG ;;
    *) sed -n '2,15p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

targets_dir="$build/fuzz-targets"
if [[ ! -d $targets_dir ]]; then
  echo "no fuzz targets in $build (configure with Q880_FUZZ=ON, build target q880_fuzz)" >&2
  exit 2
fi
targets=("$@")
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(ls "$targets_dir")
fi

# The seed corpora are written by their CTest fixtures.
ctest --test-dir "$build" -L fuzz -R '_seeds$' --output-on-failure > /dev/null

export ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=1"
export LSAN_OPTIONS="suppressions=$root/scripts/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

out="$build/fuzz-long"
run_one() {
  local target=$1 fuzzer seeds rss
  { read -r fuzzer; read -r seeds; read -r rss; } < "$targets_dir/$target"
  local dir="$out/$target"
  mkdir -p "$dir/corpus"
  local rc=0
  # Every input runs in milliseconds; a niced run on a crowded machine can still stall for ten
  # seconds, so only half a minute on one input counts as a hang.
  # shellcheck disable=SC2086  # no seeds: the word goes away
  nice -n 10 "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb="$rss" \
    -timeout=30 -artifact_prefix="$dir/" "$dir/corpus" $seeds > "$dir/log" 2>&1 || rc=$?
  echo "$rc" > "$dir/rc"
}

start=$SECONDS
for target in "${targets[@]}"; do
  [[ -f $targets_dir/$target ]] || { echo "unknown target: $target" >&2; exit 2; }
  while (($(jobs -rp | wc -l) >= parallel)); do wait -n || true; done
  echo "== $target: ${seconds}s"
  run_one "$target" &
done
wait

printf '\n%-24s %14s %7s %7s %8s  %s\n' target executions cov ft corpus result
failed=0
for target in "${targets[@]}"; do
  dir="$out/$target"
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/log" | grep -o '[0-9]*$' || echo -)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$dir/log" | tail -1 || true)
  files=$(find "$dir/corpus" -type f | wc -l)
  if [[ $(cat "$dir/rc") == 0 ]]; then
    result=clean
  else
    result="FAILED (exit $(cat "$dir/rc")): $(ls "$dir" | grep -E '^(crash|leak|timeout|oom)-' | head -1) see $dir/log"
    failed=1
  fi
  printf '%-24s %14s %7s %7s %8s  %s\n' "$target" "$execs" "$(awk '{print $2}' <<< "$cov")" \
    "$(awk '{print $4}' <<< "$cov")" "$files" "$result"
done
echo "== $((SECONDS - start))s"
exit "$failed"
