#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The saving and opening benchmarks alone, beside the full run's results: a function built over
# 10^6 and 10^7 random keys against opening its saved image by copy and borrowed over mmap(),
# and the queries of the built and the borrowed function side by side; a packed map of 10^5,
# 10^6 and 10^7 pairs built from its pairs against vesk_load() from its file and a view over
# the mapped file. One process, into image.json, and the report redrawn.
#
#   bench/run_image_benchmarks.sh           into build/bench-results
#   bench/run_image_benchmarks.sh --docs    into docs/bench, and regenerates docs/benchmarks.md
#   VESK_BENCH_REPETITIONS=n ...            repetitions per benchmark (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/partial_run.sh
reps=${VESK_BENCH_REPETITIONS:-5}
cmake --build --preset bench --target vesk_image_bench
cmd=(build/bench/bench/vesk_image_bench
     "--benchmark_filter=^BM_((Build|OpenCopy|OpenBorrowed|QueryBorrowed)/(1000000|10000000)|Map(Build|Load|View)/(100000|1000000|10000000))$"
     --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true --benchmark_min_time=0.25
     --benchmark_out_format=json --benchmark_out="$out/image.json")
provenance_begin image "image command: ${cmd[*]}"
"${cmd[@]}"
provenance_end image
python3 bench/report.py "$out" "$page"
