#!/usr/bin/env bash
# Time to fail of `kaldurcli flash` under usb-emulator with one injected fault at
# each request and phase of a whole run from FEL mode, for each fault kind asked
# for: every run must end with exit code 1 (never a success) within 120 s.
# Prints one line per run that broke either rule and, per kind, the slowest run.
# Usage: bench/flash/fault_sweep.sh [build dir] [kinds] [parallel runs] [backend args]
#   RESULTS=file keeps every run's line (kind, request:phase, exit code, ms).
#   kinds: comma list of error, disconnect, timeout, short (default error,disconnect)
#   e.g. bench/flash/fault_sweep.sh build error,disconnect,timeout 6 "--backend libusb"
set -euo pipefail
build=${1:-build}
kinds=${2:-error,disconnect}
jobs=${3:-4}
backend=${4:-}
tool="$build/bin/kaldur_convert_bench_tool"
cli="$build/bin/kaldurcli"
emu="$build/bin/usb-emulator"
for f in "$tool" "$cli" "$emu"; do [[ -x $f ]] || { echo "missing $f" >&2; exit 1; }; done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export TMPDIR=$dir

"$tool" package "$dir/fw.img" 4 "$dir/simg" > /dev/null
quick=(--reenum-delay 100 --dram-polls 2)
# shellcheck disable=SC2086
"$emu" "${quick[@]}" --transcript "$dir/transcript.txt" -- "$cli" $backend flash "$dir/fw.img" \
  > /dev/null 2>&1 || { echo "the run without faults failed" >&2; exit 1; }
# "device 1 request 15 data-in in ..." -> "15:data-in"
awk '$1 == "device" { print $4 ":" $5 }' "$dir/transcript.txt" | sort -u -t: -k1,1n -k2 > "$dir/points.txt"
echo "$(wc -l < "$dir/points.txt") request phases, kinds: $kinds"

one() {  # one <kind> <request:phase>
  local spec="$1@$2" start end rc
  start=$(date +%s%N)
  set +e
  # shellcheck disable=SC2086
  timeout 600 "$emu" "${quick[@]}" --fault "$spec" -- "$cli" $backend flash "$dir/fw.img" > /dev/null 2>&1
  rc=$?
  set -e
  end=$(date +%s%N)
  echo "$1 $2 $rc $(( (end - start) / 1000000 ))"
}
export -f one
export emu cli dir backend
export quick_args="${quick[*]}"

results="$dir/results.txt"
for kind in ${kinds//,/ }; do
  while read -r point; do echo "$kind $point"; done < "$dir/points.txt"
done | xargs -P "$jobs" -n 2 bash -c 'quick=($quick_args); one "$0" "$1"' > "$results"

[[ -n ${RESULTS:-} ]] && cp "$results" "$RESULTS"
awk '$3 != 1 || $4 > 120000 { print "BROKE: fault " $1 "@" $2 " exit " $3 " after " $4 " ms" }' "$results"
awk '{ if ($4 > max[$1]) { max[$1] = $4; at[$1] = $2 } n[$1]++ }
     END { for (k in max) printf "%-10s %4d runs, slowest %6.1f s (at %s)\n", k, n[k], max[k] / 1000, at[k] }' "$results"
