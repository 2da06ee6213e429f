#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Counts the instructions per lookup of each loop in bench/instruction_count.cpp with
# callgrind: only the named loop function and what it calls are counted, so building the maps
# is left out. Prints one line per loop: its name, instructions per lookup, lookups.
#
#   bench/count_instructions.sh [build dir] [loop ...]    (default: build/bench, every loop)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/bench}
shift || true
if [[ $build == build/bench && ! -d $build ]]; then cmake --preset bench >/dev/null; fi
cmake --build "$build" --target vesk_instruction_count >/dev/null
program=$build/bench/vesk_instruction_count

loops=("$@")
if [[ ${#loops[@]} -eq 0 ]]; then mapfile -t loops < <("$program" | cut -d' ' -f1); fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for loop in "${loops[@]}"; do
  read -r function lookups < <("$program" | awk -v l="$loop" '$1 == l { print $2, $3 }')
  valgrind --tool=callgrind --toggle-collect="*$function(*" --callgrind-out-file="$out/$loop" \
    "$program" "$loop" >/dev/null 2>"$out/$loop.log"
  collected=$(sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' "$out/$loop.log")
  awk -v l="$loop" -v c="$collected" -v n="$lookups" 'BEGIN { printf "%-26s %7.1f  (%d lookups)\n", l, c / n, n }'
done
