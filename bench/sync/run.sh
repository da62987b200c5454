#!/bin/sh
# Synchronisation at scale, side by side in one run: one Reconcile at 1,000,
# 10,000 and 32 MiB of devices (unchanged and changed lists, interleaved),
# Apply at 100, 1,000 and 3,000 devices (sizes alternating), and the start
# of the real binary to its listener. Run as root after scripts/setup.sh:
#
#   bench/sync/run.sh [build-dir]     (default: build-bench)
#
# Builds its targets in the build directory (RelWithDebInfo), then prints
# each benchmark's table; bench/README.md explains the figures.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
reps=${VN_BENCH_REPETITIONS:-5}
rounds=${VN_BENCH_ROUNDS:-2}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVN_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target reconcile_bench apply_bench \
  startup_bench startup_standin velnor-connect-gateway

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

echo "== Reconcile (gateway CPU per pass, all its threads)"
"$build/bench/reconcile_bench" --benchmark_repetitions="$reps" \
  --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$out/reconcile.json" --benchmark_out_format=json \
  >/dev/null
/usr/bin/python3 - "$out/reconcile.json" <<'PY'
import json, sys
runs = [b for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"]
rows = {}
for b in runs:
    # BM_Reconcile/devices:N/changed:C/manual_time_median
    parts = dict(p.split(":") for p in b["run_name"].split("/")[1:3])
    rows[(int(parts["devices"]), int(parts["changed"]))] = b
sizes = sorted({n for n, _ in rows})
print(f"{'devices':>8} {'MiB':>6} {'list':>9} {'CPU ms':>9} {'ns/device':>10}"
      f" {'x per device vs ' + str(sizes[0]):>22}")
for changed in (0, 1):
    base = rows[(sizes[0], changed)]["ns_per_device"]
    for n in sizes:
        b = rows[(n, changed)]
        print(f"{n:>8} {b['MiB']:>6.1f} {'changed' if changed else 'unchanged':>9}"
              f" {b['real_time']:>9.1f} {b['ns_per_device']:>10.0f}"
              f" {b['ns_per_device'] / base:>22.2f}")
for n in sizes:
    u, c = rows[(n, 0)]["real_time"], rows[(n, 1)]["real_time"]
    print(f"changed / unchanged at {n} devices: {c / u:.2f}")
PY

echo
echo "== Apply (real ip in a private namespace, stand-in awg)"
"$build/bench/apply_bench" "$rounds"

echo
echo "== Startup (exec to listener, empty state, programs excluded)"
"$build/bench/startup_bench" "$build/velnor-connect-gateway" \
  "$build/bench/startup_standin" 20
