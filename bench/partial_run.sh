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
