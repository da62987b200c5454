#!/usr/bin/env bash
# Installs the Debian packages this repository needs. Idempotent; quiet
# unless something fails.
#
#   scripts/setup.sh            everything the build, the tests, the demo and
#                               the benchmarks need
#   scripts/setup.sh --service  only what building the service, its Debian
#                               package, and running it need
set -euo pipefail

# Building the service and its package (cpack runs dpkg-shlibdeps; the
# manual page and changelog are gzipped), and running it (ip, nft).
service=(
  g++ cmake ninja-build
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev zlib1g-dev
  prometheus-cpp-dev  # the metrics registry and text serializer
  dpkg-dev file gzip
  iproute2 nftables
)
# The tests, the demo, the sanitizer and fuzzing builds, the benchmarks.
development=(
  ccache pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest python3-pytest-xdist
  curl util-linux procps
  groff-base man-db  # the manual page checks: groff, man --warnings
  systemd  # systemd-analyze verify of the unit
  clang-19 libclang-rt-19-dev
  nginx haproxy wrk slowhttptest python3-h11  # benchmarks and hostile-peer tests
  linux-perf  # the forwarding benchmark's --profile
  lintian  # the package checked as Debian checks it
  prometheus  # a real Prometheus scraping the service; promtool
  debootstrap systemd-container  # the package under a real systemd
)

case "${1:-}" in
  "") packages=("${service[@]}" "${development[@]}") ;;
  --service) packages=("${service[@]}") ;;
  *)
    echo "usage: scripts/setup.sh [--service]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" \
    || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi
if [[ $(id -u) -ne 0 ]]; then
  echo "setup: run as root to install: ${missing[*]}" >&2
  exit 1
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "setup: package installation failed" >&2
  exit 1
fi
