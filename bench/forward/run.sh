#!/usr/bin/env bash
# Forwarding benchmark: velnor-connect-gateway against nginx and HAProxy,
# side by side in throw-away namespaces. Needs root, the packages of
# scripts/setup.sh and a built gateway.
#
#   bench/forward/run.sh [BUILD_DIR_OR_BINARY] [forward.py options]
#   bench/forward/run.sh build-rel --rounds 5 --duration 10 --json out.json
#   bench/forward/run.sh --quick > quick.json
#
# --quick: the small and new-connection cases, gateway, nginx and HAProxy
# (and the --baseline build as gw-before), two rounds; JSON on standard
# output with each round's figures, the gateway's ratios to the others in
# that round and the CPU per request.
#
# Without an argument it uses build/velnor-connect-gateway. It prints a
# Markdown table of medians and ratios on standard output and its progress
# on standard error. See bench/README.md, "Forwarding".
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

if [[ $(id -u) -ne 0 ]]; then
  echo "forward: run as root (it makes network and mount namespaces)" >&2
  exit 1
fi
for tool in nginx haproxy wrk curl nsenter unshare; do
  if ! command -v "$tool" >/dev/null; then
    echo "forward: $tool is missing; run scripts/setup.sh" >&2
    exit 1
  fi
done

target=$repo/build
if [[ $# -gt 0 && $1 != -* ]]; then
  target=$1
  shift
fi
if [[ -d $target ]]; then
  target=$target/velnor-connect-gateway
fi
if [[ ! -x $target ]]; then
  echo "forward: no gateway binary at $target; build it first" >&2
  exit 1
fi
exec /usr/bin/python3 "$here/forward.py" --gateway "$(realpath "$target")" "$@"
