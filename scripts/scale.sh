#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Scale run, not part of CI: a function over N random 8-byte keys and a
# vesk_hash_map<uint64_t, uint32_t> of N pairs, each in its own process under /usr/bin/time -v
# so that the peak resident size is that phase's alone. Needs about 6 GiB free at N = 10^8.
#
#     scripts/scale.sh [N] [THREADS]     (defaults 100000000 and 1; THREADS 0 is one per usable CPU,
#                                         for vesk_new; the map's pack() runs on 1 and on all)
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-100000000}
threads=${2:-1}
build=build-scale

[[ -x /usr/bin/time ]] || { echo "needs /usr/bin/time (Debian package: time)" >&2; exit 1; }
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_TESTS=ON -DVESK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j4 --target vesk_scale >/dev/null

echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(free -g | awk '/^Mem:/ {print $2}') GiB"
echo "commit: $(git rev-parse --short HEAD)"
for mode in function map; do
  echo "== vesk_scale $mode $n"
  log=$(mktemp)
  args=("$mode" "$n")
  [[ $mode == function ]] && args+=("$threads")
  /usr/bin/time -v "$build/tests/scale/vesk_scale" "${args[@]}" 2>"$log"
  grep -E 'Elapsed \(wall clock\)|Maximum resident set size|User time|System time' "$log" | sed 's/^\s*/   /'
  rm -f "$log"
done
