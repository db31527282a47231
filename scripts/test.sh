#!/usr/bin/env bash
# Builds everything and runs every test stage; the README's second command. The stages, each in
# its own build directory:
#   normal  the RelWithDebInfo build with the tool, every test               (build/)
#   packaging the builds packagers make, with the tool and the tests: Release (the README's
#           command) of the static library, and the shared library with Debian's flags and
#           every hardening option; every test of both, the install tests among them
#                                                             (build-release/, build-debian/)
#   careful AddressSanitizer + UndefinedBehaviorSanitizer, every test with the library's
#           inflater on its careful loop alone (VORLIX_INFLATE_CAREFUL=1: the differential,
#           stream-fault and inflater tests against zlib among them), and the tool built
#           without libdeflate and zopfli, leaks                          (build-careful/)
#   asan    AddressSanitizer + UndefinedBehaviorSanitizer, every test, leaks (build-asan/)
#   tsan    ThreadSanitizer, the threaded tests (names containing "Thread"), the tool
#           among them (its optimize runs trials on threads)                 (build-tsan/)
#   memcheck the normal build's tests of whole-image reading on damaged streams, of the row
#           steps and of the inflater, and the read and inflate fuzz targets' corpus replay
#           under valgrind memcheck: no byte the stream did not produce may reach the caller,
#           no read outside a block (build/)
#   fuzz    the libFuzzer targets (clang): replay of every committed input, then
#           VORLIX_FUZZ_SECONDS (default 60) of fuzzing per target          (build-fuzz/)
# A failing test fails the script, and so does a stage that runs no test at all. Every stage
# configures its build with the options it needs, so a build directory configured otherwise
# before (scripts/demo.sh configures build/ without tests) is brought back to them.
#
# Every build turns warnings into errors (VORLIX_WERROR), whatever its flags.
#
# Environment: VORLIX_STAGES (default "normal packaging careful asan tsan memcheck fuzz") runs a
# subset, in that order;
# VORLIX_JOBS (default: nproc) parallel jobs; VORLIX_SKIP_FUZZ=1 leaves the fuzz stage out.
# A new stage is a function stage_NAME that ends by calling `passed NAME DESCRIPTION`.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
jobs=${VORLIX_JOBS:-$(nproc)}
all_stages="normal packaging careful asan tsan memcheck fuzz"
read -r -a stages <<<"${VORLIX_STAGES:-$all_stages}"
summary=()

passed() {  # stage name, what it ran
  summary+=("$1: $2")
}

configure_and_build() {  # build directory, cmake options...
  local dir=$1
  shift
  echo "== $dir: configure and build" >&2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLIX_TESTS=ON \
    -DVORLIX_SANITIZE=OFF -DVORLIX_TSAN=OFF -DVORLIX_FUZZ=OFF -DVORLIX_BENCH=OFF \
    -DVORLIX_WERROR=ON -DBUILD_SHARED_LIBS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# Runs ctest in a build directory; a run that finds no test is an error. Records the count.
run_ctest() {  # stage name, build directory, ctest options...
  local name=$1 dir=$2
  shift 2
  local log="$dir/ctest-$name.log"
  echo "== $name: ctest" >&2
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" "$@" | tee "$log"
  local count
  count=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9][0-9]*\)$/\1/p' "$log" | tail -n 1)
  if [ -z "$count" ] || [ "$count" -eq 0 ]; then
    echo "$name: no test ran" >&2
    exit 1
  fi
  passed "$name" "$count tests"
}

stage_normal() {
  configure_and_build build -DVORLIX_TOOLS=ON
  run_ctest normal build
}

# Release with the static library (the tool and the tests link it too, and the install test
# links the examples with pkg-config --static), then Debian's build: dpkg-buildflags with all
# hardening, CPPFLAGS appended to the compiler flags as debhelper does, CMAKE_BUILD_TYPE=None
# so that those flags alone count. The flags are given on the command line, not through the
# environment, so that a build directory configured before with other flags takes them.
stage_packaging() {
  configure_and_build build-release -DCMAKE_BUILD_TYPE=Release -DVORLIX_TOOLS=ON \
    -DBUILD_SHARED_LIBS=OFF
  run_ctest packaging-static build-release
  local CFLAGS CXXFLAGS CPPFLAGS LDFLAGS
  eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh |
    grep -E '^export (C|CXX|CPP|LD)FLAGS=' | sed 's/^export //')"
  configure_and_build build-debian -DCMAKE_BUILD_TYPE=None -DVORLIX_TOOLS=ON \
    "-DCMAKE_C_FLAGS=$CFLAGS $CPPFLAGS" "-DCMAKE_CXX_FLAGS=$CXXFLAGS $CPPFLAGS" \
    "-DCMAKE_EXE_LINKER_FLAGS=$LDFLAGS" "-DCMAKE_SHARED_LINKER_FLAGS=$LDFLAGS" \
    "-DCMAKE_MODULE_LINKER_FLAGS=$LDFLAGS"
  run_ctest packaging-debian build-debian
}

# The inflater's fast loop handles nearly all of the data, its careful loop only the ends of the
# input and of the room; here the careful loop does everything, in every test that reads.
stage_careful() {
  configure_and_build build-careful -DVORLIX_TOOLS=ON -DVORLIX_SANITIZE=ON \
    -DVORLIX_TOOL_DEFLATERS=OFF
  VORLIX_INFLATE_CAREFUL=1 ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_ctest careful build-careful
}

stage_asan() {
  configure_and_build build-asan -DVORLIX_SANITIZE=ON -DVORLIX_TOOLS=ON
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest asan build-asan
}

stage_tsan() {
  configure_and_build build-tsan -DVORLIX_TSAN=ON -DVORLIX_TOOLS=ON
  TSAN_OPTIONS=halt_on_error=1 run_ctest tsan build-tsan -R Thread
}

# The differential tests read every generated damaged stream (and the conformance images) every
# way, png_read_image among them, with the library's blocks left unfilled for memcheck; the
# step tests run every row step on every layout; the read fuzz target replays its committed
# inputs (the differential test's pass over them is left to the sanitizer stages). Only
# memcheck sees what the optimiser makes of the step loops: a load that starts before the row
# is outside what AddressSanitizer checks.
stage_memcheck() {
  configure_and_build build -DVORLIX_TOOLS=ON
  local t filter count=0
  for t in differential_test stream_faults_test call_order_test format_steps_test \
    layout_walk_test fast_chain_test inflate_test fuzz_replay_test; do
    filter='*'
    [ "$t" = differential_test ] && filter='*:-Differential/DifferentialFuzzCorpus.*'
    [ "$t" = fuzz_replay_test ] && filter='*/read_*:*/inflate_*'
    echo "== memcheck: $t" >&2
    VORLIX_NO_FILL=1 valgrind --quiet --error-exitcode=1 --leak-check=no \
      "build/tests/$t" --gtest_filter="$filter" --gtest_brief=1 >"build/memcheck-$t.log" 2>&1 ||
      { tail -n 40 "build/memcheck-$t.log" >&2; exit 1; }
    count=$((count + $(sed -n 's/^\[  PASSED  \] \([0-9][0-9]*\) tests\{0,1\}\.$/\1/p' \
      "build/memcheck-$t.log" | tail -n 1)))
  done
  [ "$count" -gt 0 ] || { echo "memcheck: no test ran" >&2; exit 1; }
  passed memcheck "$count tests under valgrind memcheck"
}

# The inputs a libFuzzer run executed, from its final statistics; 0 when there are none.
executed_units() {  # log file
  local n
  n=$(sed -n 's/^stat::number_of_executed_units: *\([0-9][0-9]*\)$/\1/p' "$1" 2>/dev/null | tail -n 1)
  echo "${n:-0}"
}

# fuzz/run.sh ci fails on any finding; here each target must also have replayed its committed
# inputs and then run new ones.
stage_fuzz() {
  if [ "${VORLIX_SKIP_FUZZ:-0}" = 1 ]; then
    passed fuzz "skipped (VORLIX_SKIP_FUZZ=1)"
    return
  fi
  rm -f build-fuzz/logs/replay-*.log build-fuzz/logs/ci-*.log
  fuzz/run.sh ci
  local t replayed fuzzed report=""
  for t in read roundtrip write inflate; do
    replayed=$(executed_units "build-fuzz/logs/replay-$t.log")
    fuzzed=$(executed_units "build-fuzz/logs/ci-$t.log")
    if [ "$replayed" -eq 0 ] || [ "$fuzzed" -eq 0 ]; then
      echo "fuzz: the $t target replayed $replayed inputs and ran $fuzzed while fuzzing" >&2
      exit 1
    fi
    report+="$t $replayed replayed and $fuzzed run while fuzzing; "
  done
  passed fuzz "${report}${VORLIX_FUZZ_SECONDS:-60} s of fuzzing per target"
}

for stage in "${stages[@]}"; do
  if ! declare -F "stage_$stage" >/dev/null; then
    echo "unknown stage: $stage (stages: $all_stages)" >&2
    exit 2
  fi
  "stage_$stage"
done
printf '%s\n' "${summary[@]}"
echo "all test stages passed"
