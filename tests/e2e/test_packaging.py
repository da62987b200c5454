"""The files shipped beside the binary: the systemd unit, the example
configuration and the manual page."""

import json
import re
import shlex
import shutil
import subprocess

import pytest

from harness.hub import REPO
from harness.tools import require_tools

UNIT = REPO / "packaging" / "velnor-connect-gateway.service"
EXAMPLE = REPO / "packaging" / "gateway.json.example"
MANUAL = REPO / "docs" / "velnor-connect-gateway.8"

# Every line the service can end a run with, and its one warning.
ERROR_TEXTS = [
    "unexpected arguments",
    "CONNECT_GATEWAY_CONFIG_UNAVAILABLE", "CONNECT_GATEWAY_CONFIG_INVALID",
    "CONNECT_AWG_INTERFACE_MISSING", "CONNECT_ADDRESS_SETUP_FAILED",
    "CONNECT_LINK_SETUP_FAILED", "CONNECT_FIREWALL_NOT_OWNED",
    "CONNECT_FIREWALL_SETUP_FAILED", "CONNECT_PEER_STATE_INVALID",
    "CONNECT_GATEWAY_KEY_INVALID", "CONNECT_PEER_KEY_INVALID",
    "CONNECT_PEER_APPLY_FAILED", "CONNECT_PEER_ROUTE_FAILED",
    "CONNECT_ROUTE_INVENTORY_INVALID", "untrusted state directory",
    "untrusted target", "listen tcp4 :9081", "context deadline exceeded",
    "peer synchronization unavailable; retaining last accepted state",
    "flag provided but not defined", "flag needs an argument",
    "bad flag syntax",
    # Replies to peers.
    "BAD_REQUEST", "NOT_FOUND", "FORBIDDEN", "CONNECT_CENTRE_UNAVAILABLE",
]


def unit_settings():
    settings = {}
    for line in UNIT.read_text().splitlines():
        if "=" in line and not line.startswith("#"):
            key, _, value = line.partition("=")
            settings.setdefault(key.strip(), []).append(value.strip())
    return settings


def test_unit_passes_systemd_analyze_verify(binary, tmp_path):
    require_tools("systemd-analyze")
    # verify wants the ExecStart program and the Documentation= page to
    # exist; both are put in place inside a private mount namespace only.
    sbin, man8 = tmp_path / "sbin", tmp_path / "man8"
    sbin.mkdir()
    man8.mkdir()
    shutil.copy(binary, sbin / "velnor-connect-gateway")
    shutil.copy(MANUAL, man8 / "velnor-connect-gateway.8")
    script = (f"mount -t overlay vn-e2e -o lowerdir={sbin}:/usr/sbin /usr/sbin"
              f" && mount -t overlay vn-e2e -o lowerdir={man8}:/usr/share/man/man8"
              f" /usr/share/man/man8 && exec systemd-analyze verify {UNIT}")
    done = subprocess.run(["unshare", "--mount", "--", "/bin/sh", "-ec", script],
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr) == (0, "")


def test_unit_runs_the_service_on_its_default_paths(binary):
    usage = subprocess.run(["unshare", "--net", "--", str(binary), "-h"],
                           capture_output=True, text=True, timeout=30).stderr
    defaults = dict(re.findall(r"  -(\S+) string\n.*\(default \"([^\"]*)\"\)",
                               usage))
    if not defaults:
        pytest.fail(f"no defaults in the usage text: {usage!r}")
    settings = unit_settings()
    [exec_start] = settings["ExecStart"]
    argv = shlex.split(exec_start)
    assert argv[0] == "/usr/sbin/velnor-connect-gateway"
    options = dict(zip(argv[1::2], argv[2::2]))
    assert options == {"-config": defaults["config"],
                       "-state-dir": defaults["state-dir"]}
    assert settings["ConditionPathExists"] == [defaults["config"]]
    # systemd makes /var/lib/<StateDirectory> with the mode given.
    assert "/var/lib/" + settings["StateDirectory"][0] == defaults["state-dir"]
    assert settings["StateDirectoryMode"] == ["0700"]


def test_example_configuration_is_clearly_not_live():
    example = json.loads(EXAMPLE.read_text())
    assert set(example) >= {"hub", "gateway_key", "private_key"}
    assert re.fullmatch(r"http://10\.\d+\.\d+\.\d+:\d+", example["hub"])
    # The placeholder key can never pass for a real one.
    assert not re.fullmatch(r"[A-Za-z0-9+/]{43}=", example["private_key"])
    assert "REPLACE" in example["gateway_key"]


@pytest.mark.requires("host_setup", "startup_apply")
def test_example_configuration_runs_up_to_the_key_check(sandbox):
    # Installed unchanged, the example is read and its hub accepted; the
    # placeholder private key then stops the start.
    sandbox.add_tunnel()
    sandbox.write_config(EXAMPLE.read_bytes())
    gateway = sandbox.start_gateway()
    assert gateway.wait() == 1
    assert gateway.stderr == "CONNECT_GATEWAY_KEY_INVALID\n"
    assert sandbox.awg_calls() == []


def rendered_manual():
    require_tools("groff")
    done = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-P", "-cbou",
                           str(MANUAL)], capture_output=True, text=True,
                          timeout=60)
    assert done.stderr == ""
    return " ".join(done.stdout.split())


def test_manual_renders_without_warnings():
    require_tools("groff", "man")
    done = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", str(MANUAL)],
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr) == (0, "")
    done = subprocess.run(["man", "--warnings", "-l", str(MANUAL)],
                          capture_output=True, text=True, timeout=60,
                          env={"MANWIDTH": "80", "PATH": "/usr/bin:/bin"})
    assert (done.returncode, done.stderr) == (0, "")
    assert "velnor-connect-gateway" in done.stdout


def test_manual_explains_every_error_text():
    text = rendered_manual()
    missing = [t for t in ERROR_TEXTS if t not in text]
    assert missing == []

