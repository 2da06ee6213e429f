#!/usr/bin/env bash
# The lookup benchmarks alone, beside the full run's results: single and batch lookups of
# packed int -> int maps (vesk find() and find_many(), without and with a fingerprint byte per
# pair, boost::unordered_flat_map and std::unordered_map, hits and misses, 10^6 and 10^7 keys),
# the demo's lookup phase, and vesk_search() against vesk_search_many() and the random-read
# floor; then the instructions per lookup of the same loops under callgrind
# (bench/count_instructions.sh), and the report redrawn.
#
#   bench/run_lookup_benchmarks.sh          into build/bench-results
#   bench/run_lookup_benchmarks.sh --docs   into docs/bench, and regenerates docs/benchmarks.md
#   VESK_BENCH_REPETITIONS=n ...            repetitions per benchmark (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/partial_run.sh
reps=${VESK_BENCH_REPETITIONS:-5}
cmake --build --preset bench --target vesk_library_bench vesk_hash_map_bench vesk_instruction_count
flags=(--benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true --benchmark_min_time=0.25
       --benchmark_out_format=json)
# Each comparison runs in one process, its members one after the other.
library_cmd=(build/bench/bench/vesk_library_bench "${flags[@]}" --benchmark_out="$out/lookups_library.json"
             "--benchmark_filter=^BM_(ArrayRead|Query/random|QueryMany/random)/(1000000|10000000)$")
map_cmd=(build/bench/bench/vesk_hash_map_bench "${flags[@]}" --benchmark_out="$out/lookups_map.json"
         "--benchmark_filter=^BM_(Demo/(vesk|std_unordered|boost_flat)|(Hit|Miss)/(vesk|vesk_many|vesk_fingerprinted|vesk_fingerprinted_many|boost_flat|std_unordered)/(1000000|10000000))$")
provenance_begin lookups "lookup commands: ${library_cmd[*]}; ${map_cmd[*]}; bench/count_instructions.sh build/bench"
"${library_cmd[@]}"
"${map_cmd[@]}"
bench/count_instructions.sh build/bench >"$out/lookups_instructions.txt"
provenance_end lookups
python3 bench/report.py "$out" "$page"
