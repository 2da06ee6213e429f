#!/usr/bin/env bash
# The sweep behind the table of lambda and slack at the top of src/detail/builder.cpp and in
# docs/library.md: builds through the internal builder (bench/param_sweep.cpp), one thread, the
# best of 3 builds per point, first a grid over random keys at 10^6, then the three tradeoff
# settings over every key kind at 10^7. About 10 minutes on a quiet core.
#
#     scripts/param_sweep.sh [build-dir]        (default build/default, configured with the bench)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
cmake --build "$build" --target vesk_param_sweep >/dev/null
sweep="$build/bench/vesk_param_sweep"

echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'); commit $(git rev-parse --short HEAD); load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== grid, random keys, n = 10^6"
for lambda in 280 300 320 340 350 360 370 375 380; do
  for slack in 2000 5000 10000; do
    "$sweep" random 1000000 "$lambda" "$slack" 3 || true
  done
done
# The settings of params_for_tradeoff() in src/detail/builder.cpp.
echo "== the tradeoff settings, n = 10^7"
for setting in "280 5000" "350 5000" "370 2000"; do
  for keys in random sequential highbits; do
    # shellcheck disable=SC2086
    "$sweep" "$keys" 10000000 $setting 3 || true
  done
done
