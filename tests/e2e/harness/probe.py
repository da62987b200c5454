"""Which stages of the service the binary under test performs.

While the service is being built, a binary may end quietly (status 0,
nothing printed) after some stage; the cases that need a later stage are
skipped with the reason found here. Only that quiet end counts as "not yet
built": a binary that fails, hangs or prints anything is taken to have every
stage, so that a broken stage fails its cases instead of hiding behind a
skip.
"""

import json
import time

from harness import devices as dv
from harness.sandbox import Sandbox, good_config, run_plain

FEATURES = {
    "hub_check": "refuse an unusable hub URL",
    "interface_wait": "wait for the tunnel interface",
    "host_setup": "set up vn-center and its firewall table",
    "startup_apply": "apply the last accepted peers at startup",
    "serve": "serve on TCP port 9081",
    "sync": "ask the hub for the peer list",
}

PROBE_SECONDS = 10


def _quiet_exit(returncode, stderr):
    return returncode == 0 and not stderr


def probe(tmp, binary):
    """Returns {feature: bool} for the binary, running it in sandboxes made
    under `tmp`."""
    tmp.mkdir(parents=True, exist_ok=True)
    found = dict.fromkeys(FEATURES, True)

    # A hub on a loopback address is refused before anything else happens.
    config = tmp / "loopback-hub.json"
    config.write_text(json.dumps(good_config(hub="http://127.0.0.1:8080")))
    config.chmod(0o600)
    done = run_plain(binary.parent, ["-config", str(config)], cwd=tmp)
    found["hub_check"] = not _quiet_exit(done.returncode, done.stderr)

    # A complete host: how far does the service get?
    stages = ["host_setup", "startup_apply", "serve", "sync"]
    seen = dict.fromkeys(stages, False)
    sandbox = Sandbox(tmp / "full", binary)
    try:
        sandbox.add_tunnel()
        device = dv.device("probe", "10.240.0.5", 1)
        sandbox.start_hub([device])
        sandbox.write_peers([device])
        gateway = sandbox.start_gateway()
        checks = {
            "host_setup": lambda: sandbox.table() is not None,
            "startup_apply": lambda: bool(sandbox.awg_calls()),
            "serve": sandbox.listening,
            "sync": lambda: bool(sandbox.hub.peer_list_requests()),
        }
        deadline = time.monotonic() + PROBE_SECONDS
        while time.monotonic() < deadline and not all(seen.values()):
            ended = not gateway.running()
            for stage in stages:
                seen[stage] = seen[stage] or checks[stage]()
            if ended:
                break
            time.sleep(0.2)
        if not gateway.running() and _quiet_exit(gateway.process.returncode,
                                                 gateway.stderr):
            for stage in stages:
                found[stage] = seen[stage]
    finally:
        sandbox.close()

    if not found["host_setup"]:
        # Without the tunnel, a service that waits for it is still running a
        # second later.
        sandbox = Sandbox(tmp / "no-tunnel", binary)
        try:
            gateway = sandbox.start_gateway()
            time.sleep(1)
            found["interface_wait"] = not (
                not gateway.running() and
                _quiet_exit(gateway.process.returncode, gateway.stderr))
        finally:
            sandbox.close()
    return found
