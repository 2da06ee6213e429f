#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds larger than memory, not part of CI: a file of N random 8-byte keys, the function over it
# built under a memory limit (spilling its hashes to scratch files), and the same shards built
# in memory and joined, whose image must be the same (equal digests). Each run in its own
# process under /usr/bin/time -v, so that its peak resident size is its own; runs over 10^8 keys
# hold /tmp/vesk-bigmem.lock. Needs 8 bytes a key of disk for the file, as much again for the
# scratch files, and about 8 bytes a key of memory for the in-memory run (skipped with
# MEMORY_RUN=0). The key file and the scratch folder are removed on every exit.
#
#     scripts/spill_scale.sh [N] [LIMIT_BYTES] [THREADS] [DIR]
#         (defaults 1000000000, 4294967296, 0 = one per usable CPU, /tmp)
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-1000000000}
limit=${2:-4294967296}
threads=${3:-0}
dir=${4:-/tmp}
build=build-scale

[[ -x /usr/bin/time ]] || { echo "needs /usr/bin/time (Debian package: time)" >&2; exit 1; }
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_TESTS=ON -DVESK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j8 --target vesk_spill_scale >/dev/null
tool=$build/tests/scale/vesk_spill_scale

work=$(mktemp -d "$dir/vesk-spill-scale-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
keys=$work/keys
lock=()
((n > 100000000)) && lock=(flock /tmp/vesk-bigmem.lock)

echo "machine: $(nproc) CPUs, $(free -g | awk '/^Mem:/ {print $2}') GiB; commit $(git rev-parse --short HEAD)"
df -h "$dir" | tail -1
run() {
  local log
  log=$(mktemp)
  "${lock[@]}" /usr/bin/time -v "$tool" "$@" 2>"$log" || { cat "$log" >&2; return 1; }
  grep -E 'Elapsed \(wall clock\)|Maximum resident set size|File system (inputs|outputs)' "$log" | sed 's/^\s*/   /'
  rm -f "$log"
}
echo "== write $n keys"
run write "$keys" "$n"
echo "== spilled build, limit $limit bytes, threads $threads"
run spill "$keys" "$limit" "$threads" "$work"
if [[ ${MEMORY_RUN:-1} == 1 ]]; then
  per=$((limit / 32))
  ((per < 4096)) && per=4096
  ((per > 8388608)) && per=8388608
  shards=$(((n + per - 1) / per))
  echo "== the same $shards shards built in memory, threads $threads"
  run memory "$keys" "$shards" "$threads"
fi
