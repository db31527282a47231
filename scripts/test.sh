#!/usr/bin/env bash
# Builds everything and runs every test: the normal build, the AddressSanitizer +
# UndefinedBehaviorSanitizer build, and the threaded tests under ThreadSanitizer.
# The README's second command.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
jobs=$(nproc)

run_build() {  # name, cmake options...
  local dir=$1
  shift
  echo "== $dir: configure and build" >&2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

run_build build
ctest --test-dir build --output-on-failure -j "$jobs"

run_build build-asan -DVORLIX_SANITIZE=ON -DVORLIX_TOOLS=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

run_build build-tsan -DVORLIX_TSAN=ON -DVORLIX_TOOLS=OFF
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j "$jobs" -R 'Thread'

if [ -x fuzz/run.sh ] && [ "${VORLIX_SKIP_FUZZ:-0}" != 1 ]; then
  fuzz/run.sh ci
fi
echo "all test builds passed"
