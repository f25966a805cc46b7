#!/usr/bin/env bash
# Times an eMMC conversion of a package with 512 MiB of partitions (half raw,
# half Android sparse) next to cp of a file as large as the output and next to
# simg2img on the sparse half, in one run, and reports the converter's peak
# memory, also for a package four times as large.
# Usage: bench/convert/compare.sh [build dir] [work dir] [MiB of partitions]
#   (defaults: build, a temp dir, 512)
# Caches stay warm; every command runs 3 times after a sync and the best time counts.
set -euo pipefail
build=${1:-build}
tool="$build/bin/kaldur_convert_bench_tool"
[[ -x $tool ]] || { echo "missing $tool: build target kaldur_convert_bench_tool first" >&2; exit 1; }
command -v simg2img >/dev/null || { echo "simg2img missing (android-sdk-libsparse-utils)" >&2; exit 1; }
if [[ -n ${2:-} ]]; then dir=$2; mkdir -p "$dir"; else dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT; fi
mib=${3:-512}

# shellcheck source=../bench_lib.sh
source "$(dirname "$0")/../bench_lib.sh"

echo "making packages in $dir ..."
"$tool" package "$dir/full.img" "$mib" "$dir/simg"
"$tool" package "$dir/sparse.img" "$mib" "$dir/simg" sparse-only
"$tool" package "$dir/big.img" $((mib * 4)) "$dir/simg-big"

out="$dir/out.bin"
t_convert=$(best_of "rm -f '$out'" "$tool" convert "$dir/full.img" "$out")
size=$(stat -c %s "$out")
cp --sparse=never "$out" "$dir/dense.bin"
t_cp_dense=$(best_of "rm -f '$dir/copy.bin'" cp "$dir/dense.bin" "$dir/copy.bin")
t_cp_same=$(best_of "rm -f '$dir/copy.bin'" cp "$out" "$dir/copy.bin")
rm -f "$dir/dense.bin" "$dir/copy.bin"

t_sparse=$(best_of "rm -f '$out'" "$tool" convert "$dir/sparse.img" "$out")
t_simg=$(best_of "rm -f '$dir/rootfs.raw' '$dir/data.raw'" \
  sh -c "simg2img '$dir/simg/rootfs.simg' '$dir/rootfs.raw' && simg2img '$dir/simg/data.simg' '$dir/data.raw'")
rm -f "$dir/rootfs.raw" "$dir/data.raw"

rss_full=$(peak_kib "rm -f '$out'" "$tool" convert "$dir/full.img" "$out")
rss_big=$(peak_kib "rm -f '$out'" "$tool" convert "$dir/big.img" "$out")
rm -f "$out"

printf '%-58s %8s\n' "eMMC conversion, $mib MiB of partitions (output $size bytes)" "$(ms "$t_convert") ms"
printf '%-58s %8s   convert/cp = %s\n' "cp of a dense file of the output's size" "$(ms "$t_cp_dense") ms" "$(ratio "$t_convert" "$t_cp_dense")"
printf '%-58s %8s   convert/cp = %s\n' "cp of the output itself (holes kept)" "$(ms "$t_cp_same") ms" "$(ratio "$t_convert" "$t_cp_same")"
printf '%-58s %8s\n' "eMMC conversion of the sparse half alone" "$(ms "$t_sparse") ms"
printf '%-58s %8s   convert/simg2img = %s\n' "simg2img of the same two sparse images" "$(ms "$t_simg") ms" "$(ratio "$t_sparse" "$t_simg")"
printf '%-58s %8s\n' "peak memory, $mib MiB package" "$((rss_full / 1024)) MiB"
printf '%-58s %8s\n' "peak memory, $((mib * 4)) MiB package" "$((rss_big / 1024)) MiB"
