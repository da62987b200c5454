#!/usr/bin/env bash
# Host setup put back: the time from a change that undoes part of the setup
# (the table deleted, the ruleset flushed, an address deleted, the MTU
# changed, the link set down and up) to the service's line saying it was
# restored, with the setup then checked in place; and that passes with an
# unchanged list start no program. Runs the real binary in throw-away
# namespaces through the end-to-end harness. Needs root.
#
#   bench/hostwatch/run.sh [BUILD_DIR_OR_BINARY] [--repetitions N]
#
# Without an argument it uses build/velnor-connect-gateway. Prints a
# Markdown table (median and worst, milliseconds). See bench/README.md,
# "Host setup put back".
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

if [[ $(id -u) -ne 0 ]]; then
  echo "hostwatch: run as root (it makes network and mount namespaces)" >&2
  exit 1
fi
target=${1:-$repo/build}
[[ $# -gt 0 ]] && shift
if [[ -d $target ]]; then
  target=$target/velnor-connect-gateway
fi
if [[ ! -x $target ]]; then
  echo "hostwatch: no gateway binary at $target; build it first" >&2
  exit 1
fi
exec /usr/bin/python3 "$here/hostwatch.py" --gateway "$(realpath "$target")" "$@"
