#!/usr/bin/env bash
# The sanitizer runs of the test command:
#  - ASan+UBSan (preset asan, build-asan): every unit and component test;
#  - TSan (preset tsan, build-tsan): the tests where threads meet in the
#    exchange gateway (the allowed-peer set swapped while exchanges run, each
#    device's share counted from every io thread, the
#    server, proxy and hub transport on their io threads) and in the
#    supervision loop (serving and stopping with requests in flight, the
#    stop context's signals, the io threads' teardown), plus the contexts
#    they all wait on.
# Only the test targets (and what they link) are built; no benchmarks, no
# fuzzers. Any sanitizer report fails its test, and so the run.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
((jobs > 2)) && jobs=2  # the build and test machines have two cores
start=$SECONDS

tsan_tests=(
  context_test
  fairshare_test
  httpserver_test
  hubtransport_test
  relay_test
  gateway_test
  reconcile_test
  iothreads_test
  serve_test
)

# The test names of a configured build directory; each is also its target.
test_names() {
  ctest --test-dir "$1" -N 2>/dev/null | sed -n 's/^ *Test *#[0-9]*: //p'
}

# build PRESET DIR TARGET...: configures (again: cheap) and builds.
build() {
  local preset=$1 dir=$2
  shift 2
  echo "sanitize: $preset: building ${#} test targets"
  cmake --preset "$preset" >/dev/null
  cmake --build "$dir" -j "$jobs" --target "$@" >"$dir/sanitize-build.log" 2>&1 || {
    tail -n 60 "$dir/sanitize-build.log" >&2
    echo "sanitize: $preset: build failed (log: $dir/sanitize-build.log)" >&2
    return 1
  }
}

# -- ASan + UBSan ----------------------------------------------------------
# A finding aborts the process (the build also has -fno-sanitize-recover=all,
# so UBSan stops at its first report); leaks are checked at exit.
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
cmake --preset asan >/dev/null
mapfile -t asan_tests < <(test_names build-asan)
build asan build-asan "${asan_tests[@]}"
echo "sanitize: asan: running ${#asan_tests[@]} tests"
ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900

# -- TSan --------------------------------------------------------------------
# TSan's shadow memory needs the classic address-space layout; with the
# kernel's high-entropy ASLR it stops with "unexpected memory mapping". The
# tests run with address randomisation off for their process tree only,
# where the system lets us switch it off (a container's seccomp profile may
# not allow it; TSan then copes on its own or says so).
export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1"
build tsan build-tsan "${tsan_tests[@]}"
echo "sanitize: tsan: running ${#tsan_tests[@]} tests"
regex="^($(IFS='|'; echo "${tsan_tests[*]}"))\$"
no_aslr=(setarch "$(uname -m)" -R)
"${no_aslr[@]}" true 2>/dev/null || no_aslr=()
"${no_aslr[@]}" ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 900 -R "$regex"

echo "sanitize: clean ($((SECONDS - start)) s)"
