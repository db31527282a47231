#!/usr/bin/env bash
# Builds and runs the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer).
#
#   fuzz/run.sh ci            build, replay every committed corpus and regression input, then
#                             fuzz each target for VORLIX_FUZZ_SECONDS (default 60) seconds;
#                             fails on any finding
#   fuzz/run.sh long SECONDS  fuzz all targets at once for SECONDS each, two processes per
#                             target, growing the work corpora in fuzz/corpus-work/ and keeping
#                             every finding in fuzz/corpus-work/findings-<target>/
#   fuzz/run.sh merge         minimise work corpus + committed corpus into fuzz/corpus/<target>
#   fuzz/run.sh seed          (re)generate the seed corpora into fuzz/corpus-work/seed/
#   fuzz/run.sh repro TARGET FILE...   run single inputs (e.g. a finding) through one target
#
# Targets: read, roundtrip, write, inflate. Build directory: build-fuzz (the CMake preset "fuzz").
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(read roundtrip write inflate)
build=build-fuzz
work=fuzz/corpus-work
# A single allocation above this from one small input is a finding, as is an input that runs
# longer than the timeout; the harness itself never asks for more than 36 MiB.
common_flags=(-dict=fuzz/vorlix.dict -max_len=24576 -timeout=20 -rss_limit_mb=2048
              -malloc_limit_mb=512 -print_final_stats=1)
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

build_fuzzers() {
  echo "== fuzz: configure and build ($build)" >&2
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "${VORLIX_FUZZ_JOBS:-$(nproc)}"
}

fuzzer() { echo "$build/fuzz/vorlix_$1_fuzzer"; }

# Committed inputs of one target: the minimised corpus and the regression inputs.
committed_dirs() {
  local t=$1 d
  for d in fuzz/corpus/$t fuzz/regressions/$t; do
    [ -d "$d" ] && echo "$d"
  done
}

# Runs a fuzzer with its output in a log; on failure shows the end of the log and stops.
run_logged() {
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    tail -n 80 "$log" >&2
    echo "fuzz: finding (full log: $log)" >&2
    exit 1
  fi
  grep -E '^(#[0-9]+.*(INITED|DONE)|stat::number_of_executed_units)' "$log" | tail -n 2 >&2 || true
}

replay() {
  local t=$1 dirs
  mapfile -t dirs < <(committed_dirs "$t")
  [ "${#dirs[@]}" -gt 0 ] || return 0
  echo "== fuzz: replay $t (${dirs[*]})" >&2
  mkdir -p "$build/logs"
  # -runs=0 executes every input of the given directories once and stops.
  run_logged "$build/logs/replay-$t.log" "$(fuzzer "$t")" "${common_flags[@]}" -runs=0 "${dirs[@]}"
}

seed() {
  rm -rf "$work/seed"
  python3 fuzz/make_corpus.py "$work/seed" >&2
}

case "${1:-}" in
  ci)
    build_fuzzers
    for t in "${targets[@]}"; do replay "$t"; done
    seconds=${VORLIX_FUZZ_SECONDS:-60}
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    python3 fuzz/make_corpus.py "$tmp/seed" >/dev/null
    for t in "${targets[@]}"; do
      echo "== fuzz: $t for ${seconds}s" >&2
      mkdir -p "$tmp/$t" "$build/findings" "$build/logs"
      # New inputs go to a scratch directory; the committed corpora are only read.
      run_logged "$build/logs/ci-$t.log" "$(fuzzer "$t")" "${common_flags[@]}" \
        -max_total_time="$seconds" -artifact_prefix="$build/findings/$t-" \
        "$tmp/$t" "$tmp/seed/$t" $(committed_dirs "$t")
    done
    echo "fuzz: ci passed" >&2
    ;;
  long)
    seconds=${2:?usage: fuzz/run.sh long SECONDS}
    build_fuzzers
    [ -d "$work/seed" ] || seed
    pids=()
    for t in "${targets[@]}"; do
      mkdir -p "$work/$t" "$work/findings-$t"
      (
        "$(fuzzer "$t")" "${common_flags[@]}" -max_total_time="$seconds" -fork=2 \
          -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1 \
          -artifact_prefix="$work/findings-$t/" "$work/$t" "$work/seed/$t" \
          $(committed_dirs "$t") >"$work/$t.log" 2>&1
      ) &
      pids+=($!)
    done
    status=0
    for pid in "${pids[@]}"; do wait "$pid" || status=1; done
    for t in "${targets[@]}"; do
      n=$(find "$work/findings-$t" -type f | wc -l)
      echo "fuzz: $t: $(grep -c . "$work/$t.log" || true) log lines, $n findings" >&2
    done
    exit "$status"
    ;;
  merge)
    build_fuzzers
    for t in "${targets[@]}"; do
      new=$(mktemp -d)
      srcs=()
      for d in "$work/$t" fuzz/corpus/$t "$work/seed/$t"; do [ -d "$d" ] && srcs+=("$d"); done
      "$(fuzzer "$t")" "${common_flags[@]}" -merge=1 "$new" "${srcs[@]}" 2>&1 | tail -n 2
      rm -rf "fuzz/corpus/$t"
      mkdir -p fuzz/corpus
      mv "$new" "fuzz/corpus/$t"
      chmod 755 "fuzz/corpus/$t"
      echo "fuzz: corpus/$t: $(ls "fuzz/corpus/$t" | wc -l) inputs, $(du -sh "fuzz/corpus/$t" | cut -f1)" >&2
    done
    ;;
  seed)
    seed
    ;;
  repro)
    t=${2:?usage: fuzz/run.sh repro TARGET FILE...}
    shift 2
    build_fuzzers
    "$(fuzzer "$t")" "${common_flags[@]}" "$@"
    ;;
  *)
    sed -n '2,15p' "$0" >&2
    exit 2
    ;;
esac
