#!/usr/bin/env bash
# The demo: installs what is missing (scripts/setup.sh), builds
# (scripts/build.sh), then runs the real service in a throw-away sandbox and
# narrates what it does (tools/velnor-demo.py). Run as root.
#
#   scripts/demo.sh [--no-build] [--once] [--binary PATH]
#
# --no-build skips set-up and build; the other options go to
# tools/velnor-demo.py (--once: stop after the walkthrough).
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $(id -u) -ne 0 ]]; then
  echo "demo: run as root: the sandbox needs namespaces and a mount" >&2
  exit 1
fi
if [[ "${1:-}" == --no-build ]]; then
  shift
else
  echo "demo: installing missing packages (scripts/setup.sh)"
  scripts/setup.sh
  echo "demo: building (scripts/build.sh; a few minutes the first time)"
  log=$(mktemp)
  if ! scripts/build.sh >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "demo: the build failed" >&2
    exit 1
  fi
  rm -f "$log"
fi
exec /usr/bin/python3 tools/velnor-demo.py "$@"
