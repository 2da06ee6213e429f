#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The sweep behind the table of lambda and the spare slots in docs/library.md ("Lambda and the
# spare slots"): builds through the internal builder (bench/param_sweep.cpp), one thread, the
# best of 3 builds per point, first a grid over random keys at 10^6 (one-byte pilots, then wide
# pilots of 9, 10 and 11 bits), then the three tradeoff settings over every key kind at 10^7.
# About 12 minutes on a quiet core.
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
echo "== wide pilots, slack 0.2 %, random keys, n = 10^6"
for point in "9 420" "9 440" "10 470" "10 480" "10 490" "10 500" "11 520" "11 540"; do
  read -r bits lambda <<<"$point"
  "$sweep" random 1000000 "$lambda" 2000 3 "$bits" || true
done
# The settings of kTradeoffSettings in src/detail/settings.h: lambda, spare slots, pilot bits,
# bucket shape.
echo "== the tradeoff settings, n = 10^7"
for setting in "280 5000 8 steep" "350 5000 8 gradual" "490 2000 10 gradual"; do
  read -r lambda slack bits shape <<<"$setting"
  for keys in random sequential highbits; do
    "$sweep" "$keys" 10000000 "$lambda" "$slack" 3 "$bits" "$shape" || true
  done
done
