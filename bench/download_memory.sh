#!/usr/bin/env bash
# Peak memory of a 100 MiB capped download to a file, as a whole-process figure.
#
# Usage: bench/download_memory.sh [BUILD_DIR]   (default: build/release)
# Builds nothing: build the benchmark first, e.g.
#   cmake --build build/release --target download_bench
# Prints Google Benchmark's report; peak_rss_growth_MiB is how far the resident set rose above
# its level before the downloads (it stays near the transfer buffers, far below 100 MiB).
set -euo pipefail

build_dir="${1:-build/release}"
bench="$build_dir/bench/download_bench"
if [[ ! -x "$bench" ]]; then
  echo "download_memory: $bench not found; build it with" >&2
  echo "  cmake --build $build_dir --target download_bench" >&2
  exit 1
fi

exec "$bench" --benchmark_counters_tabular=true
