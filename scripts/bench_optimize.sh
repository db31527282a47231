#!/usr/bin/env bash
# Builds the tool and vorlix_optimize_bench (Release) and runs `vorlix optimize` at each level,
# `vorlix convert` (the library's default encoding) and zopflipng over bench/data: prints the
# Markdown tables and goals and leaves them in build-bench-optimize/vorlix-optimize-bench.md. Arguments
# are passed on (vorlix_optimize_bench --help lists them; --levels default --no-zopfli for a
# short run). zopflipng alone takes about three minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh bench
cmake -S . -B build-bench-optimize -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLIX_BENCH=ON \
  -DVORLIX_TESTS=OFF -DVORLIX_TOOLS=ON >/dev/null
cmake --build build-bench-optimize --target vorlix_optimize_bench vorlix_tool >/dev/null
exec build-bench-optimize/bench/vorlix_optimize_bench --md build-bench-optimize/vorlix-optimize-bench.md "$@"
