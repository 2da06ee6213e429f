#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The build benchmarks alone: vesk_new() by thread count (10^6, 10^7 and 10^8 random keys), and
# the builds and queries of the three tradeoff settings, into build.json beside the full run's
# results, and the report redrawn with them. Thread scaling needs a quiet machine: other work on
# the cores shows as a lower speed-up, not as noise around the true one.
#
#   bench/run_build_benchmarks.sh           into build/bench-results
#   bench/run_build_benchmarks.sh --docs    into docs/bench, and regenerates docs/benchmarks.md
#   VESK_BENCH_REPETITIONS=n ...            repetitions per benchmark (default 3)
#   VESK_BENCH_BILLION=1 ...                also 10^9 random keys on all cores (about 17 GiB)
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/partial_run.sh
reps=${VESK_BENCH_REPETITIONS:-3}
cmake --build --preset bench --target vesk_library_bench
cmd=(env VESK_BENCH_HUGE=1 build/bench/bench/vesk_library_bench "--benchmark_filter=^BM_(Build(Threads|Tradeoff)|QueryTradeoff)/"
     --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true --benchmark_min_time=0.25
     --benchmark_out_format=json --benchmark_out="$out/build.json")
provenance_begin build "build command: ${cmd[*]}"
"${cmd[@]}"
provenance_end build
python3 bench/report.py "$out" "$page"
