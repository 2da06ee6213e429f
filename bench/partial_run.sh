# SPDX-License-Identifier: MIT
# Sourced by the benchmark scripts that run part of the suites beside the full run's results:
# with --docs as the script's first argument the results go to docs/bench and the page is
# docs/benchmarks.md, otherwise both go to build/bench-results. Sets out and page, and
# configures the bench preset.
out=build/bench-results
page=$out/benchmarks.md
if [[ "${1:-}" == "--docs" ]]; then
  out=docs/bench
  page=docs/benchmarks.md
fi
mkdir -p "$out"
cmake --preset bench >/dev/null

# provenance_begin NAME LINE writes $out/provenance_NAME.txt: when the run starts, at which
# commit, on how many CPUs and under what load, then LINE (the exact commands); provenance_end
# NAME adds the load once they have run.
provenance_begin() {
  {
    echo "$1 run: $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown), $(nproc) CPUs, load before $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "$2"
  } >"$out/provenance_$1.txt"
}
provenance_end() {
  echo "$1 run: load after $(cut -d' ' -f1-3 /proc/loadavg)" >>"$out/provenance_$1.txt"
}
