#!/usr/bin/env bash
# Builds the tool and vorlix_optimize_bench (Release) and runs `vorlix optimize` at each level
# (with -j 4 and with the default jobs), `vorlix convert` (the library's default encoding) and
# zopflipng over the benchmark images (bench/data) and the conformance set (tests/data, the
# broken x* images left out): prints the Markdown tables, the summary and the goals, and leaves
# them in build-bench-optimize/vorlix-optimize-bench.md. On the conformance set, whose
# interlaced images zopflipng writes without interlacing, each level also runs with
# --no-interlace (and -j 4). Arguments are passed on to both runs
# (vorlix_optimize_bench --help lists them; --levels default --no-zopfli for a short run).
# zopflipng alone takes about three minutes, the whole script about ten.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh bench
cmake -S . -B build-bench-optimize -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLIX_BENCH=ON \
  -DVORLIX_TESTS=OFF -DVORLIX_TOOLS=ON >/dev/null
cmake --build build-bench-optimize --target vorlix_optimize_bench vorlix_tool >/dev/null
out=build-bench-optimize/vorlix-optimize-bench.md
bench=build-bench-optimize/bench/vorlix_optimize_bench
{
  echo "## The benchmark images (bench/data)"
  echo
  "$bench" "$@"
  echo
  echo "## The conformance set (tests/data/pngsuite/png)"
  echo
  "$bench" --data tests/data/pngsuite/png --exclude x --no-interlace "$@"
} | tee "$out"
