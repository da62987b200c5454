"""The demo (tools/velnor-demo.py, the main command's last part): it runs the
real service through its walkthrough, narrates what it read back, and leaves
nothing behind, whether it passes, fails or is interrupted."""

import os
import re
import signal
import subprocess

import pytest

from harness.hub import REPO

DEMO = REPO / "tools" / "velnor-demo.py"

# What a successful walkthrough says, in this order.
NARRATION = [
    "started: ",
    "host set up: vn-center has 10.240.0.1/32 172.30.0.1/32 192.168.240.1/32, "
    "MTU 1280, up",
    "firewall: nftables table inet velnor_connect_gateway present",
    "serving: listening on 0.0.0.0%vn-center:9081",
    "waiting for the first synchronisation",
    "hub asked for the peer list (POST /control/peers)",
    "tunnel: awg syncconf vn-center with 3 peers",
    "peers.json written: 3 devices",
    "routes (ip -4 route show dev vn-center)",
    "10.240.0.5 scope link",
    "192.168.240.7 scope link",
    "exchange: dev-a (10.240.0.5) POST http://10.240.0.1:9081/exchange/session"
    " -> 200",
    '"peer": "10.240.0.5", "device": "dev-a"',
    "the hub got X-Velnor-Peer: 10.240.0.5",
    'unlisted: 10.240.0.99 POST /exchange/session -> 403 '
    '{"error":{"code":"FORBIDDEN"}}',
    "hub: dev-c (192.168.240.7) removed from the devices file",
    "next pass: peers.json now lists dev-a, dev-b; the route to 192.168.240.7"
    " is gone",
    'removed: dev-c (192.168.240.7) POST /exchange/session -> 403 '
    '{"error":{"code":"FORBIDDEN"}}',
    "walkthrough complete: every step passed",
]
STOPPED = "stopped (SIGTERM): exit status 0"
REMOVED = "sandbox removed: namespaces gone, temporary files deleted"


def demo(*args, **kwargs):
    return subprocess.Popen(["/usr/bin/python3", str(DEMO), *args],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, **kwargs)


def assert_in_order(output, needles):
    at = 0
    for needle in needles:
        found = output.find(needle, at)
        assert found >= 0, f"{needle!r} missing after offset {at}:\n{output}"
        at = found + len(needle)


def assert_left_nothing(output):
    """The holders named in the narration are gone, and so are the
    temporary files; the machine's own namespace never saw vn-center."""
    for pid in re.findall(r"/proc/(\d+)/ns/net", output):
        assert not os.path.exists(f"/proc/{pid}"), f"holder {pid} still runs"
    for tmp in set(re.findall(r"(/tmp/vn-demo-[^/\s]+)/", output)):
        assert not os.path.exists(tmp)
    host = subprocess.run(["ip", "link", "show", "vn-center"],
                          capture_output=True, timeout=30)
    assert host.returncode != 0


@pytest.mark.requires("host_setup", "startup_apply", "serve", "sync")
def test_walkthrough_once_passes_every_step_and_cleans_up(binary):
    awg_before = os.path.exists("/usr/lib/velnor-connect/awg")
    process = demo("--once", "--binary", str(binary))
    output, _ = process.communicate(timeout=120)
    assert process.returncode == 0, output
    assert_in_order(output, NARRATION + [STOPPED, REMOVED])
    assert "FAILED" not in output
    assert_left_nothing(output)
    assert os.path.exists("/usr/lib/velnor-connect/awg") == awg_before


@pytest.mark.requires("host_setup", "startup_apply", "serve", "sync")
def test_ctrl_c_stops_the_service_in_order_and_cleans_up(binary):
    # (line after which Ctrl-C comes, exit status, what is said in order)
    cases = [
        ("standard error follows", 0,
         NARRATION + ["Try it yourself", STOPPED, REMOVED]),
        ("waiting for the first synchronisation", 130,
         ["interrupted: the walkthrough was cut short", STOPPED, REMOVED]),
    ]
    for trigger, status, said in cases:
        process = demo("--binary", str(binary))
        lines = []
        for line in process.stdout:
            lines.append(line)
            if trigger in line:
                break
        else:
            pytest.fail(f"the demo ended before {trigger!r}:\n" + "".join(lines))
        process.send_signal(signal.SIGINT)
        rest, _ = process.communicate(timeout=60)
        output = "".join(lines) + rest
        assert process.returncode == status, output
        assert_in_order(output, said)
        assert_left_nothing(output)


def test_failures_end_with_status_1_and_leave_nothing(tmp_path):
    # A "service" that fails the way a host without the tunnel makes it fail.
    failing = tmp_path / "failing-gateway"
    failing.write_text("#!/bin/sh\necho CONNECT_AWG_INTERFACE_MISSING >&2\n"
                       "exit 1\n")
    failing.chmod(0o755)
    cases = [
        (failing, ["FAILED: the service ended (exit status 1)",
                   "the service's standard error:",
                   "CONNECT_AWG_INTERFACE_MISSING", REMOVED]),
        (tmp_path / "absent", [f"no service binary at {tmp_path / 'absent'}"]),
    ]
    for binary, said in cases:
        process = demo("--once", "--binary", str(binary))
        output, _ = process.communicate(timeout=60)
        assert process.returncode == 1, output
        assert_in_order(output, said)
        assert_left_nothing(output)
