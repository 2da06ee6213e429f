#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The lookup benchmarks alone, beside the full run's results: single and batch lookups of
# packed int -> int maps (vesk find() and find_many(), without and with a fingerprint byte per
# pair, boost::unordered_flat_map and std::unordered_map, hits and misses, 10^6 and 10^7 keys),
# the demo's lookup phase, and vesk_search() against vesk_search_many() and the random-read
# floor; then the instructions per lookup of the same loops under callgrind
# (bench/count_instructions.sh), and the report redrawn.
#
# Each comparison runs in a process of its own (one per key count, one for the demo) with its
# benchmarks' repetitions interleaved in random order, so that a drift of the machine's speed
# falls on every member of a ratio alike rather than on whichever ran during it. The maps and
# the function of one key count are built once per process.
#
#   bench/run_lookup_benchmarks.sh          into build/bench-results
#   bench/run_lookup_benchmarks.sh --docs   into docs/bench, and regenerates docs/benchmarks.md
#   VESK_BENCH_REPETITIONS=n ...            repetitions per benchmark (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/partial_run.sh
reps=${VESK_BENCH_REPETITIONS:-10}
cmake --build --preset bench --target vesk_library_bench vesk_hash_map_bench vesk_instruction_count
parts=$(mktemp -d)
trap 'rm -rf "$parts"' EXIT
flags=(--benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true
       --benchmark_report_aggregates_only=true --benchmark_min_time=0.25 --benchmark_out_format=json)
library=build/bench/bench/vesk_library_bench
map=build/bench/bench/vesk_hash_map_bench
maps='vesk|vesk_many|vesk_fingerprinted|vesk_fingerprinted_many|boost_flat|std_unordered'
# name, program, filter: one process each.
runs=(
  "library_1000000 $library ^BM_(ArrayRead|Query/random|QueryMany/random)/1000000$"
  "library_10000000 $library ^BM_(ArrayRead|Query/random|QueryMany/random)/10000000$"
  "map_1000000 $map ^BM_(Hit|Miss)/($maps)/1000000$"
  "map_10000000 $map ^BM_(Hit|Miss)/($maps)/10000000$"
  "map_demo $map ^BM_Demo/(vesk|std_unordered|boost_flat)$"
)
provenance_begin lookups "lookup commands, one process each: $(for r in "${runs[@]}"; do read -r _ program filter <<<"$r"; printf '%s %s --benchmark_filter=%s; ' "$program" "${flags[*]}" "$filter"; done)bench/count_instructions.sh build/bench"
for r in "${runs[@]}"; do
  read -r name program filter <<<"$r"
  "$program" "${flags[@]}" --benchmark_out="$parts/$name.json" "--benchmark_filter=$filter"
done
python3 bench/merge_results.py "$out/lookups_library.json" "$parts"/library_*.json
python3 bench/merge_results.py "$out/lookups_map.json" "$parts"/map_*.json
bench/count_instructions.sh build/bench >"$out/lookups_instructions.txt"
provenance_end lookups
python3 bench/report.py "$out" "$page"
