#!/usr/bin/env bash
# Time to fail of `kaldurcli flash` under usb-emulator with one injected fault at
# each request and phase of a whole run from FEL mode, for each fault kind asked
# for. Every run must end within 90 s, either with exit code 1 or with exit code 0
# and the same storage as the run without a fault (a fault the transport absorbs,
# such as a short packet after which libusb reads on, is no failure).
# Prints one line per run that broke a rule and, per kind, the slowest run.
# Usage: bench/flash/fault_sweep.sh [build dir] [kinds] [parallel runs] [backend args]
#   kinds: comma list of error, disconnect, timeout, short, zero-length,
#     bad-status-magic, bad-status-byte (the last two: status phases only); a kind
#     may carry the fault's value as KIND/value=N, e.g. short/value=6
#     (default error,disconnect)
#   RESULTS=file keeps every run's line (kind, request:phase, exit code, ms).
#   LIMIT=seconds changes the bound (90); MIB=n the package's MiB of partitions (1).
#   e.g. bench/flash/fault_sweep.sh build timeout,short/value=6 3 "--backend libusb"
# A timeout fault costs its run a whole transfer time-out (60 s) of real time.
set -euo pipefail
build=${1:-build}
kinds=${2:-error,disconnect}
jobs=${3:-4}
backend=${4:-}
limit=${LIMIT:-90}
mib=${MIB:-1}
tool="$build/bin/kaldur_convert_bench_tool"
cli="$build/bin/kaldurcli"
emu="$build/bin/usb-emulator"
for f in "$tool" "$cli" "$emu"; do [[ -x $f ]] || { echo "missing $f" >&2; exit 1; }; done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export TMPDIR=$dir

"$tool" package "$dir/fw.img" "$mib" "$dir/simg" > /dev/null
quick=(--reenum-delay 100 --dram-polls 2)
# shellcheck disable=SC2086
"$emu" "${quick[@]}" --transcript "$dir/transcript.txt" --storage-out "$dir/reference.bin" \
  -- "$cli" $backend flash "$dir/fw.img" > /dev/null 2>&1 || { echo "the run without faults failed" >&2; exit 1; }
# "device 1 request 15 data-in in ..." -> "15:data-in"
awk '$1 == "device" { print $4 ":" $5 }' "$dir/transcript.txt" | sort -u -t: -k1,1n -k2 > "$dir/points.txt"
echo "$(wc -l < "$dir/points.txt") request phases, kinds: $kinds, limit ${limit} s"

one() {  # one <kind[/value=N]> <request:phase>
  local kind=${1%%/*} extra="" spec start end rc storage
  [[ $1 == */* ]] && extra=":${1#*/}"
  spec="$kind@$2$extra"
  storage=$(mktemp "$dir/storage.XXXXXX")
  start=$(date +%s%N)
  set +e
  # shellcheck disable=SC2086
  timeout 600 "$emu" "${quick[@]}" --storage-out "$storage" --fault "$spec" \
    -- "$cli" $backend flash "$dir/fw.img" > /dev/null 2>&1
  rc=$?
  set -e
  end=$(date +%s%N)
  # A success counts only when the storage is what the run without a fault left.
  if [[ $rc == 0 ]] && ! cmp -s "$storage" "$dir/reference.bin"; then rc=0-but-storage-differs; fi
  rm -f "$storage"
  echo "$1 $2 $rc $(( (end - start) / 1000000 ))"
}
export -f one
export emu cli dir backend
export quick_args="${quick[*]}"

results="$dir/results.txt"
for kind in ${kinds//,/ }; do
  while read -r point; do
    # status-content faults belong to the status phase
    [[ $kind == bad-status-* && $point != *:status ]] && continue
    echo "$kind $point"
  done < "$dir/points.txt"
done | xargs -P "$jobs" -n 2 bash -c 'quick=($quick_args); one "$0" "$1"' > "$results"

[[ -n ${RESULTS:-} ]] && cp "$results" "$RESULTS"
awk -v limit="$limit" '($3 != 1 && $3 != 0) || $4 > limit * 1000 {
       print "BROKE: fault " $1 "@" $2 " exit " $3 " after " $4 " ms" }' "$results"
awk '{ if ($4 > max[$1]) { max[$1] = $4; at[$1] = $2 } n[$1]++; if ($3 == 0) ok[$1]++ }
     END { for (k in max) printf "%-18s %4d runs (%d absorbed), slowest %6.1f s (at %s)\n",
                                 k, n[k], ok[k], max[k] / 1000, at[k] }' "$results"
