"""The programs the suite runs beside the service."""

import shutil

import pytest


def require_tools(*names):
    """Fails the case, naming them, when programs it runs are missing.
    scripts/setup.sh installs every one, so a missing tool is a fault of the
    machine's set-up, never a reason to skip a check."""
    missing = [n for n in names if shutil.which(n) is None]
    if missing:
        pytest.fail(f"missing programs: {' '.join(missing)} "
                    "(scripts/setup.sh installs them)", pytrace=False)
