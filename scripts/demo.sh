#!/usr/bin/env bash
# The demo: installs what is missing (scripts/setup.sh), builds
# (scripts/build.sh), then runs the real service in a throw-away sandbox and
# narrates what it does (tools/velnor-demo.py). Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'EOF'
usage: scripts/demo.sh [--once] [--no-build] [--binary PATH] [--help]

Runs velnor-connect-gateway in a throw-away sandbox (namespaces of its own)
and narrates what it does. Run as root. Options, in any order:

  --once         stop after the walkthrough; exit status 0 when every step
                 passed (without it the service keeps running until Ctrl-C)
  --no-build     skip installing packages (scripts/setup.sh) and building
                 (scripts/build.sh); use the binary that is there
  --binary PATH  the service binary to run (default:
                 build/velnor-connect-gateway)
  -h, --help     show this text and exit
EOF
}

build=1
demo_args=()
while (($#)); do
  case "$1" in
    --once) demo_args+=(--once) ;;
    --no-build) build=0 ;;
    --binary)
      if (($# < 2)); then
        echo "demo: --binary needs a path" >&2
        usage >&2
        exit 2
      fi
      demo_args+=(--binary "$2")
      shift
      ;;
    --binary=*) demo_args+=(--binary "${1#--binary=}") ;;
    -h | --help)
      usage
      exit 0
      ;;
    *)
      echo "demo: unknown option: $1" >&2
      usage >&2
      exit 2
      ;;
  esac
  shift
done

if [[ $(id -u) -ne 0 ]]; then
  echo "demo: run as root: the sandbox needs namespaces and a mount" >&2
  exit 1
fi
if ((build)); then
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
exec /usr/bin/python3 tools/velnor-demo.py "${demo_args[@]}"
