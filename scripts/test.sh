#!/usr/bin/env bash
# The full test run: set-up, build, unit and component tests, end-to-end tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
ctest --test-dir build --output-on-failure -j "$(nproc)"
if compgen -G "tests/e2e/test_*.py" >/dev/null; then
  # Every end-to-end case must run: none may be skipped as "not built yet".
  VN_E2E_REQUIRE_ALL=1 /usr/bin/python3 -m pytest -q tests/e2e
fi
