"""A Debian 12 root directory for booting under systemd-nspawn.

Made once per machine with debootstrap and kept in a cache outside the
clone (VN_E2E_ROOT_CACHE, default /var/cache/velnor-connect-gateway-e2e);
its name carries a digest of what it was made from, so a change of the
package list makes a new one. It is made in a directory of its own and
renamed into place only when complete, under a lock: an interrupted run
leaves nothing that a later run would take for a finished root. The cached
root is never booted itself; each boot lays a throw-away overlay over it.

Run as a program, it makes the root (if missing) and prints its path:

  /usr/bin/python3 tests/e2e/harness/debianroot.py
"""

import fcntl
import hashlib
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

CACHE = Path(os.environ.get("VN_E2E_ROOT_CACHE",
                            "/var/cache/velnor-connect-gateway-e2e"))
SUITE = "bookworm"
# The mirror debootstrap fetches from: the one apt on this machine uses.
MIRROR = os.environ.get("VN_E2E_DEBIAN_MIRROR", "http://deb.debian.org/debian")
# systemd as the container's init, with D-Bus for systemctl and journalctl;
# ip and nft for the service and the stand-in tunnel; python3 for the hub,
# the device's client and the stand-in awg; and the run-time libraries the
# package depends on, so that installing it needs no network.
PACKAGES = [
    "systemd", "systemd-sysv", "dbus", "iproute2", "nftables", "python3",
    "libstdc++6", "libgcc-s1", "zlib1g",
    "libboost-json1.81.0", "libboost-url1.81.0", "libprometheus-cpp-core1.0",
]
DEBOOTSTRAP_SECONDS = 1800


def _digest():
    text = "\n".join([SUITE, MIRROR, "minbase", *sorted(PACKAGES)])
    return hashlib.sha256(text.encode()).hexdigest()[:12]


def _prepare(root):
    """Settings that make a quick, quiet boot with nothing but what the
    tests start."""
    (root / "etc" / "hostname").write_text("vn-e2e\n")
    # An empty machine-id: systemd makes a fresh one at each boot.
    (root / "etc" / "machine-id").write_text("")
    # No getty on the console: the container is driven from outside.
    wants = root / "etc" / "systemd" / "system"
    for unit in ("getty@.service", "console-getty.service",
                 "systemd-networkd-wait-online.service"):
        link = wants / unit
        if not link.exists() and not link.is_symlink():
            link.symlink_to("/dev/null")
    # apt must not try to reach a mirror from inside the container.
    (root / "etc" / "apt" / "apt.conf.d" / "99-vn-e2e-offline").write_text(
        'Acquire::Languages "none";\nAPT::Install-Recommends "false";\n')
    shutil.rmtree(root / "var" / "cache" / "apt" / "archives",
                  ignore_errors=True)
    (root / "var" / "cache" / "apt" / "archives" / "partial").mkdir(
        parents=True)


def debian_root(log=sys.stderr):
    """The path of the cached root, made first when missing."""
    CACHE.mkdir(parents=True, exist_ok=True)
    root = CACHE / f"{SUITE}-{_digest()}"
    with open(CACHE / "lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if (root / "etc" / "os-release").exists():
            return root
        partial = CACHE / f"{root.name}.partial"
        shutil.rmtree(partial, ignore_errors=True)
        started = time.monotonic()
        done = subprocess.run(
            ["debootstrap", "--variant=minbase",
             "--include=" + ",".join(PACKAGES), SUITE, str(partial), MIRROR],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            timeout=DEBOOTSTRAP_SECONDS)
        if done.returncode != 0:
            shutil.rmtree(partial, ignore_errors=True)
            raise RuntimeError(f"debootstrap failed ({done.returncode}):\n"
                               f"{done.stdout[-4000:]}")
        _prepare(partial)
        partial.rename(root)
        print(f"debianroot: made {root} in "
              f"{time.monotonic() - started:.0f} s", file=log)
    return root


if __name__ == "__main__":
    print(debian_root())
