#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the demo and the
# benchmarks need. Idempotent; quiet unless something fails.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest python3-pytest-xdist
  iproute2 nftables curl util-linux procps
  dpkg-dev file  # the .deb made by cpack: dpkg-shlibdeps, file
  groff-base man-db  # the manual page checks: groff, man --warnings
  systemd  # systemd-analyze verify of the unit
  clang-19 libclang-rt-19-dev
  nginx haproxy wrk slowhttptest python3-h11  # benchmarks and hostile-peer tests
  linux-perf  # the forwarding benchmark's --profile
)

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
