#!/usr/bin/env bash
# Builds vorlix and runs the tool's demo: the README's first command.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLIX_TESTS=OFF >/dev/null
cmake --build build --target vorlix_tool >/dev/null
exec build/tools/vorlix demo "$@"
