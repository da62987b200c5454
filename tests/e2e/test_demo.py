"""The demo (scripts/demo.sh and tools/velnor-demo.py, the main command):
it runs the real service through its walkthrough, narrates what it read
back, and leaves nothing behind, whether it passes, fails or is
interrupted."""

import os
import re
import signal
import subprocess

import pytest

from harness.hub import REPO

DEMO = REPO / "tools" / "velnor-demo.py"
DEMO_SH = REPO / "scripts" / "demo.sh"
README = REPO / "README.md"

# What a successful walkthrough says, in this order.
NARRATION = [
    # The sandbox picture, read back from the namespaces.
    "gateway host (network and mount namespace)",
    "devices (network namespace)",
    "vn-center <--", " veth ", "-> vn-peer",
    "10.240.0.5      dev-a",
    "10.20.0.5:8080: the hub",
    "10.240.0.99     not listed yet",
    "/usr/lib/velnor-connect/awg: the stand-in",
    "started: ",
    "host set up: vn-center has 10.240.0.1/32 172.30.0.1/32 192.168.240.1/32, "
    "MTU 1280, up",
    "firewall: nftables table inet velnor_connect_gateway present",
    "serving: listening on 10.240.0.1:9081, bound to vn-center",
    "before the first pass: dev-a (10.240.0.5) POST "
    "http://10.240.0.1:9081/exchange/session -> 403 "
    '{"error":{"code":"FORBIDDEN"}}',
    "waiting for the first synchronisation",
    "hub asked for the peer list (POST /control/peers)",
    "tunnel: awg syncconf vn-center with 3 peers",
    "[Interface]",
    "PrivateKey = (hidden: the private_key of the configuration file)",
    "ListenPort = 20580",
    "H4 = 32345-32350",
    "[Peer]",
    "AllowedIPs = 10.240.0.5/32",
    "AllowedIPs = 172.30.0.9/32",
    "AllowedIPs = 192.168.240.7/32",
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
    "hub: now also lists dev-d (10.240.0.99) with a bad awg_public_key",
    "(base64 of 31 bytes, not 32)",
    "refused whole: one line on the service's standard error:",
    "peer synchronization unavailable; retaining last accepted state",
    "peers.json, the tunnel (no awg syncconf) and the routes are unchanged",
    'dev-d (10.240.0.99) POST /exchange/session -> 403 '
    '{"error":{"code":"FORBIDDEN"}}',
    "dev-a (10.240.0.5) is still admitted -> 200",
    "hub: dev-d's key corrected (base64 of 32 bytes) and dev-c (192.168.240.7)"
    " removed",
    "accepted: awg syncconf vn-center with 3 peers; peers.json now lists "
    "dev-a, dev-b, dev-d; a route to 10.240.0.99, the route to 192.168.240.7 "
    "is gone",
    "10.240.0.99 scope link",
    "admitted: dev-d (10.240.0.99) POST http://10.240.0.1:9081/exchange/session"
    " -> 200",
    'removed: dev-c (192.168.240.7) POST /exchange/session -> 403 '
    '{"error":{"code":"FORBIDDEN"}}',
    "walkthrough complete: every step passed",
]
STOPPED = "stopped (SIGTERM): exit status 0"
REMOVED = "sandbox removed: namespaces gone, temporary files deleted"
WHERE_NEXT = ["where next:", 'README.md, "Setting up a gateway host"',
              'README.md, "The hub"', 'README.md, "Troubleshooting"',
              "man 8 velnor-connect-gateway",
              "apt install ./build/velnor-connect-gateway_*.deb"]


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


def readme_sections():
    return set(re.findall(r"^## (.+)$", README.read_text(), re.MULTILINE))


@pytest.mark.requires("host_setup", "startup_apply", "serve", "sync")
def test_walkthrough_once_passes_every_step_and_cleans_up(binary):
    awg_before = os.path.exists("/usr/lib/velnor-connect/awg")
    process = demo("--once", "--binary", str(binary))
    output, _ = process.communicate(timeout=120)
    assert process.returncode == 0, output
    assert_in_order(output, NARRATION + [STOPPED, REMOVED] + WHERE_NEXT)
    assert "FAILED" not in output
    assert_left_nothing(output)
    assert os.path.exists("/usr/lib/velnor-connect/awg") == awg_before
    # The tunnel configuration is shown, never the key in it.
    assert re.search(r"PrivateKey = [A-Za-z0-9+/]{43}=", output) is None
    # After the good list, dev-c's host route is gone from the listing.
    accepted = output[output.index("accepted: "):output.index("admitted: ")]
    assert "192.168.240.7 scope link" not in accepted
    # Where next names README sections that exist.
    named = set(re.findall(r'README\.md, "([^"]+)"', output))
    assert named and named <= readme_sections()


@pytest.mark.requires("host_setup", "startup_apply", "serve", "sync")
def test_ctrl_c_stops_the_service_in_order_and_cleans_up(binary):
    # (line after which Ctrl-C comes, exit status, what is said in order)
    cases = [
        ("standard error follows", 0,
         NARRATION + ["Try it yourself", STOPPED, REMOVED] + WHERE_NEXT),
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


def demo_sh(*args):
    done = subprocess.run([str(DEMO_SH), *args], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout, done.stderr


def test_demo_sh_help_lists_every_option():
    for flag in ("--help", "-h"):
        status, out, err = demo_sh("--once", flag, "--bogus")
        assert (status, err) == (0, ""), err
        assert out.startswith("usage: scripts/demo.sh")
        for option in ("--once", "--no-build", "--binary PATH", "--help"):
            assert option in out


def test_demo_sh_refuses_unknown_options_with_the_usage():
    for args, named in [(["--bogus"], "unknown option: --bogus"),
                        (["--no-build", "--once", "extra"],
                         "unknown option: extra"),
                        (["--once", "--binary"], "--binary needs a path")]:
        status, out, err = demo_sh(*args)
        assert (status, out) == (2, ""), err
        assert named in err
        assert "usage: scripts/demo.sh" in err


def test_demo_sh_takes_its_options_in_any_order(tmp_path):
    # A "service" that fails at once: the walkthrough ends quickly, and what
    # is said before shows whether set-up and build were skipped.
    failing = tmp_path / "failing-gateway"
    failing.write_text("#!/bin/sh\necho CONNECT_AWG_INTERFACE_MISSING >&2\n"
                       "exit 1\n")
    failing.chmod(0o755)
    for args in (["--once", "--no-build", "--binary", str(failing)],
                 ["--no-build", "--once", f"--binary={failing}"],
                 ["--binary", str(failing), "--once", "--no-build"]):
        status, out, err = demo_sh(*args)
        output = out + err
        assert status == 1, output
        assert "demo: installing" not in output
        assert "demo: building" not in output
        assert_in_order(output, ["FAILED: the service ended (exit status 1)",
                                 "CONNECT_AWG_INTERFACE_MISSING", REMOVED])
        assert "where next:" not in output
        assert_left_nothing(output)
