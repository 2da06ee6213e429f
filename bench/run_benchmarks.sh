#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmarks with the `bench` preset, runs the suites with repetitions, records
# where and how they ran, and draws the plots and tables of the results into one folder.
#
#   bench/run_benchmarks.sh                 the full run into build/bench-results (about ten
#                                           minutes on two cores)
#   bench/run_benchmarks.sh --docs          the same into docs/bench, and regenerates the
#                                           results part of docs/benchmarks.md
#   VESK_BENCH_FILTER=regex bench/...       only the matching benchmarks, for a quick look
#   VESK_BENCH_HUGE=1 bench/...             also 10^8 keys in the library suite
#   VESK_BENCH_OUT=dir bench/...            write results into dir (not with --docs)
#   VESK_BENCH_REPETITIONS=n bench/...      repetitions per benchmark (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ "${1:-}" == "--docs" ]]; then
  [[ -z "${VESK_BENCH_OUT:-}" ]] || { echo "run_benchmarks.sh: --docs writes to docs/bench, not VESK_BENCH_OUT" >&2; exit 2; }
  out=docs/bench
  page=docs/benchmarks.md
elif (($#)); then
  echo "usage: bench/run_benchmarks.sh [--docs]" >&2
  exit 2
else
  out=${VESK_BENCH_OUT:-build/bench-results}
  page=$out/benchmarks.md
fi
filter=${VESK_BENCH_FILTER:-.}
reps=${VESK_BENCH_REPETITIONS:-5}

# Before the build, so that a machine without them stops at once.
scripts/setup.sh build bench plots
mkdir -p "$out"

cmake --preset bench >/dev/null
cmake --build --preset bench
build=build/bench

flags=(--benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true
       --benchmark_min_time=0.25 --benchmark_filter="$filter" --benchmark_out_format=json)
library_cmd=("$build/bench/vesk_library_bench" "${flags[@]}" --benchmark_out="$out/library.json")
map_cmd=("$build/bench/vesk_hash_map_bench" "${flags[@]}" --benchmark_out="$out/hash_map.json")
string_cmd=("$build/bench/vesk_string_map_bench" "${flags[@]}" --benchmark_out="$out/string_map.json")

cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
{
  echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
  if commit=$(git rev-parse --short HEAD 2>/dev/null); then
    git diff --quiet HEAD -- src hash_map bench || commit+=" (with uncommitted changes)"
  else
    commit="${VESK_BENCH_COMMIT:-unknown} (an export without git metadata)"
  fi
  echo "commit: $commit"
  echo "cpu: $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) logical CPUs available"
  echo "caches: $(lscpu | sed -n 's/^L[23] cache: *//p' | paste -sd ' / ')"
  echo "memory: $(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)"
  echo "kernel: $(uname -sr)"
  echo "compiler: $("$cxx" --version | head -1)"
  echo "flags: $(sed -n 's/^CMAKE_CXX_FLAGS_RELEASE:[A-Z]*=//p' "$build/CMakeCache.txt") $(sed -n 's/^CMAKE_CXX_FLAGS:[A-Z]*=//p' "$build/CMakeCache.txt")"
  echo "load before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "library command: ${library_cmd[*]}"
  echo "map command: ${map_cmd[*]}"
  echo "string map command: ${string_cmd[*]}"
  echo "script: bench/run_benchmarks.sh $* (VESK_BENCH_FILTER=$filter VESK_BENCH_REPETITIONS=$reps VESK_BENCH_HUGE=${VESK_BENCH_HUGE:-0})"
} >"$out/provenance.txt"
# Left by a run of the string map program alone, which this run's string figures replace.
rm -f "$out/provenance_strings.txt"

# A suite that the filter leaves empty does not run: its JSON would be an empty file, and an
# older one from this folder would pass for this run's.
run_suite() {
  local json=$1
  shift
  rm -f "$json"
  if "$1" --benchmark_list_tests --benchmark_filter="$filter" 2>/dev/null | grep -q .; then
    "$@"
  else
    echo "no benchmark of ${1##*/} matches '$filter'"
  fi
}
run_suite "$out/library.json" "${library_cmd[@]}"
run_suite "$out/hash_map.json" "${map_cmd[@]}"
run_suite "$out/string_map.json" "${string_cmd[@]}"
echo "load after the run: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$out/provenance.txt"

python3 bench/report.py "$out" "$page"
