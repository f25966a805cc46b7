# shellcheck shell=bash
# Shared by the benchmark scripts (source it): timing and memory helpers.
# Caches stay warm; every command runs 3 times after a sync and the best time counts.

now() { date +%s%N; }

# best_of <setup> <command...>: best wall time in ns of 3 runs; <setup> is eval'd before each.
best_of() {
  local setup=$1; shift
  local best=""
  for _ in 1 2 3; do
    eval "$setup"
    sync
    local start end
    start=$(now)
    "$@" > /dev/null
    end=$(now)
    local ns=$((end - start))
    [[ -z $best || $ns -lt $best ]] && best=$ns
  done
  echo "$best"
}

ms() { awk -v ns="$1" 'BEGIN { printf "%.0f", ns / 1e6 }'; }
# A divisor of 0 (a command too short for the clock on a tiny input) has no ratio.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) printf "n/a"; else printf "%.2f", a / b }'; }

# cpu_of <setup> <command...>: least user + system CPU time in ns of 3 runs;
# steadier than wall time on a busy machine.
cpu_of() {
  local setup=$1; shift
  local best="" out
  out=$(mktemp)
  for _ in 1 2 3; do
    eval "$setup"
    sync
    /usr/bin/time -f '%U %S' -o "$out" "$@" > /dev/null
    local ns
    ns=$(awk '{ printf "%.0f", ($1 + $2) * 1e9 }' "$out")
    [[ -z $best || $ns -lt $best ]] && best=$ns
  done
  rm -f "$out"
  echo "$best"
}

# peak_kib <setup> <command...>: peak resident set in KiB of one run; <setup> is eval'd first.
peak_kib() {
  local setup=$1; shift
  local out
  out=$(mktemp)
  eval "$setup"
  /usr/bin/time -f %M -o "$out" "$@" > /dev/null
  cat "$out"
  rm -f "$out"
}
