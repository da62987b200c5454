#!/usr/bin/env bash
# The libFuzzer targets under AddressSanitizer and UndefinedBehaviorSanitizer
# (every finding aborts), built with clang++-19 in build-fuzz.
#
#   scripts/fuzz.sh regress            every target over its corpus, once
#   scripts/fuzz.sh run SECONDS [T...] fuzz each target (all by default) for
#                                      SECONDS; a crashing input is saved as
#                                      fuzz/corpus/<T>/crash-<sha1> (or
#                                      timeout-, oom-, leak-)
#   scripts/fuzz.sh merge [T...]       add to fuzz/corpus/<T> a small set of
#                                      what the runs found (build-fuzz/found/
#                                      <T>) that adds coverage
#   scripts/fuzz.sh list               the target names
#
# New inputs found by `run` go to build-fuzz/found/<T>, never straight into
# the committed corpus; `merge` takes only those that add coverage.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=build-fuzz
CORPUS=fuzz/corpus
TARGETS=(jsonmap_fuzz hublist_fuzz statefile_fuzz huburl_fuzz options_fuzz
  admission_fuzz routes_fuzz httpserver_fuzz)
# Each input is small; a run that takes longer than this per input is a hang.
FUZZ_OPTS=(-timeout=10 -rss_limit_mb=2048 -max_len=65536)
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

build() {
  # FUZZ_NO_BUILD=1: use the binaries as they are (parallel runs).
  [[ -z ${FUZZ_NO_BUILD:-} ]] || return 0
  if [[ ! -f $BUILD/CMakeCache.txt ]]; then
    local san="-fsanitize=address,undefined -fno-sanitize-recover=all"
    # Everything the targets link is instrumented for coverage and the
    # sanitizers; only the targets themselves link libFuzzer's main.
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_COMPILER=clang++-19 -DVN_FUZZ=ON -DVN_BUILD_TESTS=OFF \
      -DVN_BUILD_BENCH=OFF \
      -DCMAKE_CXX_FLAGS="$san -fsanitize=fuzzer-no-link -fno-omit-frame-pointer" \
      -DCMAKE_EXE_LINKER_FLAGS="$san" >/dev/null
  fi
  cmake --build "$BUILD" --target "$@" -j2
}

targets_or_all() {
  if (($# > 0)); then printf '%s\n' "$@"; else printf '%s\n' "${TARGETS[@]}"; fi
}

regress() {
  build "${TARGETS[@]}"
  local t log status=0
  mkdir -p "$BUILD/regress"
  for t in "${TARGETS[@]}"; do
    echo "== $t: $(find "$CORPUS/$t" -type f | wc -l) inputs"
    log="$BUILD/regress/$t.log"
    # -runs=0: execute every corpus input once, then stop.
    if "$BUILD/fuzz/$t" "${FUZZ_OPTS[@]}" -runs=0 \
      -artifact_prefix="$BUILD/regress/$t-" "$CORPUS/$t" >"$log" 2>&1; then
      tail -n 2 "$log"
    else
      cat "$log" >&2
      echo "$t: FAILED" >&2
      status=1
    fi
  done
  return $status
}

run() {
  local seconds=$1
  shift
  mapfile -t ts < <(targets_or_all "$@")
  build "${ts[@]}"
  local t status=0
  for t in "${ts[@]}"; do
    mkdir -p "$BUILD/found/$t"
    echo "== $t: ${seconds}s"
    # The first directory receives new inputs; the committed corpus is only
    # read. Crashes land in the committed corpus, named by libFuzzer.
    local dict=()
    [[ -f fuzz/$t.dict ]] && dict=(-dict="fuzz/$t.dict")
    "$BUILD/fuzz/$t" "${FUZZ_OPTS[@]}" "${dict[@]}" \
      -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$CORPUS/$t/" \
      "$BUILD/found/$t" "$CORPUS/$t" || status=1
  done
  return $status
}

merge() {
  mapfile -t ts < <(targets_or_all "$@")
  build "${ts[@]}"
  local t
  for t in "${ts[@]}"; do
    mkdir -p "$BUILD/found/$t"
    # Inputs already in the corpus all stay (seeds and inputs that once
    # crashed); of the found ones, a small set that adds their coverage
    # is copied in (by the edges they reach, not their hit counts, which
    # would keep hundreds of near-copies).
    "$BUILD/fuzz/$t" "${FUZZ_OPTS[@]}" -set_cover_merge=1 -use_counters=0 \
      "$CORPUS/$t" "$BUILD/found/$t" 2>&1 | tail -n 1
    echo "$t: $(find "$CORPUS/$t" -type f | wc -l) inputs"
  done
}

case "${1:-}" in
  regress) regress ;;
  run)
    [[ $# -ge 2 ]] || { echo "usage: $0 run SECONDS [target...]" >&2; exit 2; }
    shift
    run "$@"
    ;;
  merge)
    shift
    merge "$@"
    ;;
  list) printf '%s\n' "${TARGETS[@]}" ;;
  *)
    echo "usage: $0 regress | run SECONDS [target...] | merge [target...] | list" >&2
    exit 2
    ;;
esac
