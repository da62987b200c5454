#!/usr/bin/env bash
# The full test run: set-up, build, unit and component tests, end-to-end
# tests, then the sanitizer builds and the fuzz targets over their corpora.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
ctest --test-dir build --output-on-failure -j "$(nproc)"
if compgen -G "tests/e2e/test_*.py" >/dev/null; then
  # Every end-to-end case must run: none may be skipped as "not built yet".
  VN_E2E_REQUIRE_ALL=1 /usr/bin/python3 -m pytest -q tests/e2e
fi
# ASan+UBSan over the unit and component tests, TSan over the concurrent ones.
if [[ -x scripts/sanitize.sh ]]; then
  scripts/sanitize.sh
fi
# Every fuzz target over its seed corpus and every input it ever crashed on.
if [[ -x scripts/fuzz.sh ]]; then
  scripts/fuzz.sh regress
fi
