"""Fixtures of the end-to-end suite.

Every case runs the real service binary as root, in namespaces of its own
(see harness/sandbox.py); only the AmneziaWG tool and the hub are stand-ins.
Cases that need a stage of the service that the binary does not perform yet
carry @pytest.mark.requires(...) and are skipped with the probe's reason;
VN_E2E_REQUIRE_ALL=1 turns those skips off.

The binary is $VN_GATEWAY_BIN, else build/velnor-connect-gateway.
"""

import fcntl
import json
import os
from pathlib import Path

import pytest

from harness.package import build_package
from harness.probe import FEATURES, probe
from harness.sandbox import Sandbox
from harness.scenario import A, wait_admitted

REPO = Path(__file__).resolve().parents[2]
DEFAULT_WORKERS = 4


@pytest.hookimpl(tryfirst=True)
def pytest_cmdline_main(config):
    # Most cases wait on the service's clock (5-second ticks and limits), not
    # on the processor: with pytest-xdist installed they run in parallel
    # unless -n was given.
    if (config.pluginmanager.hasplugin("xdist")
            and getattr(config.option, "numprocesses", "") is None
            and not config.option.collectonly
            and not os.environ.get("PYTEST_XDIST_WORKER")):
        config.option.numprocesses = int(
            os.environ.get("VN_E2E_WORKERS", DEFAULT_WORKERS))


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "requires(*features): stages of the service the case needs; "
        "skipped while the binary does not perform them")


@pytest.fixture(scope="session")
def binary():
    path = Path(os.environ.get("VN_GATEWAY_BIN",
                               REPO / "build" / "velnor-connect-gateway"))
    if not os.access(path, os.X_OK):
        pytest.fail(f"no service binary at {path}: build it first "
                    "(scripts/build.sh) or set VN_GATEWAY_BIN")
    return path.resolve()


@pytest.fixture(scope="session")
def features(binary, tmp_path_factory, worker_id):
    """{feature: bool}, probed once per run and shared by all workers."""
    if os.environ.get("VN_E2E_REQUIRE_ALL") == "1":
        return dict.fromkeys(FEATURES, True)
    root = tmp_path_factory.getbasetemp()
    if worker_id != "master":
        root = root.parent
    stamp = f"{binary}:{os.stat(binary).st_mtime_ns}"
    with open(root / "features.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        cache = root / "features.json"
        if cache.exists():
            cached = json.loads(cache.read_text())
            if cached["binary"] == stamp:
                return cached["features"]
        found = probe(root / "feature-probe", binary)
        cache.write_text(json.dumps({"binary": stamp, "features": found}))
        return found


@pytest.fixture(scope="session")
def package_build(tmp_path_factory, worker_id):
    """(tree, deb): the lean build and the .deb made from it, shared by all
    workers of the run."""
    root = tmp_path_factory.getbasetemp()
    if worker_id != "master":
        root = root.parent
    return build_package(root)


@pytest.fixture(scope="session")
def worker_id(request):
    # pytest-xdist provides this fixture; without it there is one process.
    return getattr(request.config, "workerinput", {}).get("workerid", "master")


@pytest.fixture(autouse=True)
def _requires(request):
    needed = [f for m in request.node.iter_markers("requires") for f in m.args]
    if not needed:
        return
    have = request.getfixturevalue("features")
    missing = [f for f in needed if not have[f]]
    if missing:
        pytest.skip("velnor-connect-gateway does not yet " +
                    "; ".join(FEATURES[f] for f in missing) +
                    " (feature probe: it ends quietly before that stage)")


@pytest.fixture
def sandbox(tmp_path, binary):
    box = Sandbox(tmp_path, binary)
    yield box
    box.close()


@pytest.fixture
def host(sandbox):
    """A sandbox with vn-center present (down) and the hub running with an
    empty device list."""
    sandbox.add_tunnel()
    sandbox.start_hub([])
    return sandbox



@pytest.fixture
def synced(host):
    """The service serving, with device A admitted by a first pass; pool
    routes let the peer's other addresses reach it too. Yields the
    service's process."""
    host.add_pool_routes()
    host.hub.set_devices([A])
    host.write_peers([A])
    gateway = host.start_gateway()
    gateway.wait_listening()
    wait_admitted(host, A, gateway)
    return gateway
