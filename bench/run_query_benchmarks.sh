#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The queries against their floor alone, beside the full run's results: vesk_search() one key
# at a time and vesk_search_many() over random 8-byte keys of the set, beside independent
# random 8-byte reads from an array as large as the function's image on huge pages, for
# n = 10^3 .. 10^8 (and 10^9 with VESK_BENCH_BILLION=1); at 10^7 also the three settings'
# queries and one-thread builds side by side. Then the report redrawn.
#
# One process per n, its repetitions interleaved in random order, so that the ratios see the
# same load. 10^9 keys need about 17 GB at once: that process holds /tmp/vesk-bigmem.lock, as
# every run that large on a shared machine must.
#
#   bench/run_query_benchmarks.sh          into build/bench-results
#   bench/run_query_benchmarks.sh --docs   into docs/bench, and regenerates docs/benchmarks.md
#   VESK_BENCH_REPETITIONS=n ...           repetitions per benchmark (default 7)
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/partial_run.sh
reps=${VESK_BENCH_REPETITIONS:-7}
cmake --build --preset bench --target vesk_library_bench
parts=$(mktemp -d)
trap 'rm -rf "$parts"' EXIT
flags=(--benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true
       --benchmark_report_aggregates_only=true --benchmark_min_time=0.25 --benchmark_out_format=json)
library=build/bench/bench/vesk_library_bench
queries='BM_(ImageRead|Query/random|QueryMany/random)'
settings='BM_(QueryTradeoff|BuildTradeoff)/random/10000000/[123]'
ns=(1000 100000 1000000 10000000 100000000)
if [[ -n "${VESK_BENCH_BILLION:-}" ]]; then ns+=(1000000000); fi
provenance_begin query "query commands, one process per n: VESK_BENCH_HUGE=1 $library ${flags[*]} --benchmark_filter='^$queries/<n>\$' (10^7: also '^$settings\$'; 10^9: VESK_BENCH_BILLION=1 under flock /tmp/vesk-bigmem.lock)"
for n in "${ns[@]}"; do
  filter="^$queries/$n\$"
  if [[ $n == 10000000 ]]; then filter="$filter|^$settings\$"; fi
  run=("$library" "${flags[@]}" --benchmark_out="$parts/query_$n.json" "--benchmark_filter=$filter")
  if [[ $n == 1000000000 ]]; then
    VESK_BENCH_BILLION=1 flock /tmp/vesk-bigmem.lock "${run[@]}"
  else
    VESK_BENCH_HUGE=1 "${run[@]}"
  fi
done
python3 bench/merge_results.py "$out/query.json" "$parts"/query_*.json
provenance_end query
python3 bench/report.py "$out" "$page"
