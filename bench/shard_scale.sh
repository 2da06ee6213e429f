#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The scale run of docs/scale.md: vesk_mpi_build over N random 8-byte keys (default 10^9) with
# 4 ranks of 3 threads, beside one rank of 12 threads building the same shards and joining them,
# each rank's peak resident memory, the two images compared byte for byte, and the borrowed open
# of the joined image over mmap. Needs about 17 GB of memory at 10^9 keys and 8 GB of disk in
# DIR: it holds /tmp/vesk-bigmem.lock throughout, as every run of that size must.
#
#   bench/shard_scale.sh [build dir] [keys] [dir]     (default: build/default 1000000000 /tmp)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/default}
keys=${2:-1000000000}
dir=${3:-/tmp}
cmake --build "$build" --target vesk_mpi_build vesk_shard_scale_tool >/dev/null
tool=$build/bench/vesk_shard_scale_tool
program=$build/mpi/vesk_mpi_build
as_root=()
if ((EUID == 0)); then as_root=(--allow-run-as-root); fi

exec 9>/tmp/vesk-bigmem.lock
flock 9
free -g
input=$dir/vesk_shard_scale_$keys.rec
trap 'rm -f "$input" "$dir"/vesk_shard_scale_*.img "$dir"/vesk_shard_scale_*.rss' EXIT
"$tool" records "$keys" "$input"

# One run: ranks, threads per rank; prints the wall time and each rank's peak resident set.
run() {
  local ranks=$1 threads=$2 out=$dir/vesk_shard_scale_np$1.img
  local start end
  start=$(date +%s.%N)
  mpirun "${as_root[@]}" --oversubscribe --bind-to none -np "$ranks" \
    sh -c 'exec /usr/bin/time -f "%M" -o "$0.$OMPI_COMM_WORLD_RANK.rss" "$@"' "$dir/vesk_shard_scale_np$ranks" \
    "$program" --record-size 8 --key-offset 0 --key-length 8 --threads "$threads" --output "$out" "$input"
  end=$(date +%s.%N)
  echo "np $ranks x $threads threads: $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }') s; peak RSS per rank (KiB):" \
    $(cat "$dir"/vesk_shard_scale_np"$ranks".*.rss)
}

run 4 3
run 1 12
cmp "$dir/vesk_shard_scale_np4.img" "$dir/vesk_shard_scale_np1.img" && echo "the two images are the same bytes"
ls -l "$dir/vesk_shard_scale_np4.img"
"$tool" open "$dir/vesk_shard_scale_np4.img"
