#!/usr/bin/env bash
# Installs the Debian packages that building and testing vorlix need, when they are missing.
# Usage: scripts/deps.sh [build|test|bench]
set -euo pipefail
need=(cmake ninja-build g++ make zlib1g-dev pkg-config)
# `vorlix optimize` compresses with libdeflate and zopfli when the build finds them (its own
# detection, VORLIX_TOOL_DEFLATERS; zlib alone without them); the library uses neither.
need+=(libdeflate-dev libzopfli-dev)
if [ "${1:-build}" = bench ]; then
  # Google Benchmark for the kernel programs; the peers and inflate engines vorlix_bench compares
  # with (none of them pulls in another PNG library: `apt-cache depends` on each).
  need+=(libbenchmark-dev libisal-dev libspng-dev liblodepng-dev libstb-dev)
  # what vorlix_optimize_bench runs beside `vorlix optimize`: zopflipng (its own PNG code and
  # deflate, no PNG library: `ldd`) and pngcheck
  need+=(zopfli pngcheck)
fi
if [ "${1:-build}" = test ]; then
  need+=(libgtest-dev clang libclang-rt-14-dev pngcheck libstb-dev python3-pil groff-base man-db)
  # the memcheck stage of scripts/test.sh, and dpkg-buildflags for its packaging stage
  need+=(valgrind dpkg-dev)
fi
missing=()
for pkg in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi
