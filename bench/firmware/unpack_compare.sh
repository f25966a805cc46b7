#!/usr/bin/env bash
# Times `kaldurcli unpack` of a package with 1 GiB of partitions (half raw, half
# Android sparse) next to `cp -r` of the tree it writes and `cp` of the package,
# all in one run, and prints unpack / cp -r (the target is at most 1.0).
# Usage: bench/firmware/unpack_compare.sh [build dir] [work dir] [MiB of partitions]
#   (defaults: build, a temp dir, 1024). A second kaldurcli can be compared by
#   setting KALDURCLI_OTHER to its path.
# Caches stay warm; every command runs 3 times after a sync and the best time counts.
set -euo pipefail
build=${1:-build}
tool="$build/bin/kaldur_convert_bench_tool"
cli="$build/bin/kaldurcli"
[[ -x $tool ]] || { echo "missing $tool: build target kaldur_convert_bench_tool first" >&2; exit 1; }
[[ -x $cli ]] || { echo "missing $cli: build target kaldurcli first" >&2; exit 1; }
if [[ -n ${2:-} ]]; then dir=$2; mkdir -p "$dir"; else dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT; fi
mib=${3:-1024}

# shellcheck source=../bench_lib.sh
source "$(dirname "$0")/../bench_lib.sh"

echo "making a package with $mib MiB of partitions in $dir ..."
"$tool" package "$dir/fw.img" "$mib" "$dir/simg" > /dev/null
rm -rf "$dir/simg"
size=$(stat -c %s "$dir/fw.img")

t_unpack=$(best_of "rm -rf '$dir/out'" "$cli" unpack "$dir/fw.img" -o "$dir/out")
tree_bytes=$(du -sb "$dir/out" | cut -f1)
t_cp_r=$(best_of "rm -rf '$dir/copy'" cp -r "$dir/out" "$dir/copy")
t_cp=$(best_of "rm -f '$dir/copy.img'" cp "$dir/fw.img" "$dir/copy.img")
rm -rf "$dir/copy" "$dir/copy.img"

c_unpack=$(cpu_of "rm -rf '$dir/out'" "$cli" unpack "$dir/fw.img" -o "$dir/out")
c_cp_r=$(cpu_of "rm -rf '$dir/copy'" cp -r "$dir/out" "$dir/copy")
rm -rf "$dir/copy"

echo "wall time, best of 3                                     (CPU time, user + system)"
printf '%-48s %7s ms (%5s ms)\n' "kaldurcli unpack ($size bytes, tree $tree_bytes bytes)" "$(ms "$t_unpack")" "$(ms "$c_unpack")"
printf '%-48s %7s ms (%5s ms)   unpack/cp -r = %s (CPU %s)\n' "cp -r of the unpacked tree" "$(ms "$t_cp_r")" "$(ms "$c_cp_r")" "$(ratio "$t_unpack" "$t_cp_r")" "$(ratio "$c_unpack" "$c_cp_r")"
printf '%-48s %7s ms            unpack/cp    = %s\n' "cp of the package" "$(ms "$t_cp")" "$(ratio "$t_unpack" "$t_cp")"
if [[ -n ${KALDURCLI_OTHER:-} ]]; then
  t_other=$(best_of "rm -rf '$dir/out'" "$KALDURCLI_OTHER" unpack "$dir/fw.img" -o "$dir/out")
  c_other=$(cpu_of "rm -rf '$dir/out'" "$KALDURCLI_OTHER" unpack "$dir/fw.img" -o "$dir/out")
  printf '%-48s %7s ms (%5s ms)   other/cp -r  = %s (CPU %s)\n' "$KALDURCLI_OTHER unpack" "$(ms "$t_other")" "$(ms "$c_other")" "$(ratio "$t_other" "$t_cp_r")" "$(ratio "$c_other" "$c_cp_r")"
fi
rm -rf "$dir/out"
