"""The Debian package as an operator builds it: the lean `package` preset
(Release, hardened, no tests, benchmarks or fuzzers) configured into a tree
of its own, never build/, then cpack. Made once per run, by the first
worker that asks, under a lock; the first run compiles the service, which
takes a few minutes, and ccache makes later runs take seconds.

VN_E2E_PACKAGE_TREE names a tree already configured with the `package`
preset (such as build-package/) to build in instead: the .deb is still
made afresh from the current sources, only faster."""

import fcntl
import os
import subprocess
from pathlib import Path

from harness.hub import REPO

BUILD_SECONDS = 1800


def run(*cmd, **kwargs):
    done = subprocess.run(cmd, capture_output=True, text=True,
                          timeout=BUILD_SECONDS, **kwargs)
    assert done.returncode == 0, (
        f"{' '.join(map(str, cmd))} exited {done.returncode}:\n"
        f"{done.stdout[-4000:]}\n{done.stderr[-4000:]}")
    return done.stdout


def build_package(root):
    """(configured and built tree, path of the .deb) under `root`."""
    tree, packages = root / "package-tree", root / "package-deb"
    given = os.environ.get("VN_E2E_PACKAGE_TREE")
    if given:
        tree = (REPO / given) if not Path(given).is_absolute() else Path(given)
    with open(root / "package-tree.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (root / "package-tree.done").exists():
            if not given:
                run("cmake", "--preset", "package", "-B", tree, cwd=REPO)
            run("cmake", "--build", tree, "-j", "2")
            run("cpack", "-G", "DEB", "-B", packages,
                "--config", tree / "CPackConfig.cmake")
            (root / "package-tree.done").write_text("")
    [deb] = packages.glob("*.deb")
    return tree, deb
