#!/usr/bin/env bash
# Builds vorlix_bench (Release) and runs it over the benchmark images and the synthesised set:
# prints the Markdown tables and leaves vorlix-bench.md and vorlix-bench.png in build-bench/.
# Arguments are passed on (vorlix_bench --help lists them; --quick for a short run).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh bench
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLIX_BENCH=ON \
  -DVORLIX_TESTS=OFF -DVORLIX_TOOLS=OFF >/dev/null
cmake --build build-bench --target vorlix_bench >/dev/null
cd build-bench
exec bench/vorlix_bench "$@"
