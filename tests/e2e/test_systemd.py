"""The Debian package's life on a host run by a real systemd.

A Debian 12 root (harness/debianroot.py: made with debootstrap once per
machine and cached) is booted with `systemd-nspawn -b --private-network`
(harness/container.py). Inside the container, and nowhere else:

  vn-hub.service       the reference hub on 10.20.0.5:8080, an address of
                       the container's own loopback
  awg-quick@.service   the stand-in tunnel unit (standins/): vn-center is
                       a veth to the namespace vn-device, where the device
                       10.240.0.5 lives
  /usr/lib/velnor-connect/awg   the stand-in AmneziaWG tool
  the .deb of the lean build (harness/package.py), installed with apt-get

and the package is taken through installation, start, serving, a hub
outage, a fatal start, reinstallation, removal and purge, checking at each
step what systemd and the host show. No packet leaves the container: it has
no network device but its loopback and the veth the test makes.

The first run on a machine makes the root (a few minutes, with network
access to the Debian mirror that apt uses); later runs boot the cached one.
Run by hand: /usr/bin/python3 -m pytest -q tests/e2e/test_systemd.py
"""

import json
import re
import shutil

import pytest

from harness import devices as dv
from harness.container import Container
from harness.debianroot import debian_root
from harness.hub import GATEWAY_KEY, HUB_PROGRAM, REPO
from harness.scenario import A, WARNING
from harness.wait import wait_until

STANDINS = REPO / "tests" / "e2e" / "standins"
UNIT = "velnor-connect-gateway.service"
STATE_DIR = "/var/lib/velnor-connect-gateway"
CONFIG = "/etc/velnor-connect/gateway.json"
TABLE = ("inet", "velnor_connect_gateway")
MARKER = 'comment "Velnor Connect dedicated gateway"'
SHARE = "/opt/vn-e2e"  # the test's files, bound read-only
MAX_EXPOSURE = 2.0
CAP_NET_ADMIN = 1 << 12

HUB_UNIT = f"""[Unit]
Description=Reference hub of the test
[Service]
ExecStartPre=-/usr/sbin/ip address add 10.20.0.5/32 dev lo
ExecStart=/usr/bin/python3 {SHARE}/velnor-hub.py --listen 10.20.0.5:8080 \\
  --devices {SHARE}/devices.json --key-file {SHARE}/key
"""

# The device's exchange, from inside vn-device: "STATUS BODY" on stdout.
EXCHANGE = """
import http.client, sys
c = http.client.HTTPConnection("10.240.0.1", 9081, timeout=10)
try:
    c.request("POST", "/exchange/session", body=b"hello")
    r = c.getresponse()
    print(r.status, r.read().decode())
except OSError as e:
    print(0, e)
"""


def unit_file(name):
    return (STANDINS / name).read_bytes()


@pytest.fixture
def container(tmp_path, package_build):
    if shutil.which("systemd-nspawn") is None:
        pytest.fail("systemd-nspawn is missing: scripts/setup.sh installs "
                    "systemd-container")
    _, deb = package_build
    share = tmp_path / "share"
    share.mkdir()
    shutil.copy(deb, share / deb.name)
    shutil.copy(HUB_PROGRAM, share / "velnor-hub.py")
    (share / "devices.json").write_text(json.dumps([A]))
    (share / "key").write_text(GATEWAY_KEY + "\n")
    (share / "gateway.json").write_text(json.dumps({
        "hub": "http://10.20.0.5:8080", "gateway_key": GATEWAY_KEY,
        "private_key": dv.PRIVATE_KEY}))
    box = Container(debian_root(), tmp_path / "container", files={
        "/usr/lib/velnor-connect/awg": ((STANDINS / "awg").read_bytes(),
                                        0o755),
        "/usr/local/lib/vn-e2e/tunnel": (unit_file("tunnel"), 0o755),
        "/etc/systemd/system/awg-quick@.service":
            (unit_file("awg-quick@.service"), 0o644),
        "/etc/systemd/system/vn-hub.service": (HUB_UNIT.encode(), 0o644),
    }, binds={share: SHARE})
    box.deb = f"{SHARE}/{deb.name}"
    try:
        box.boot()
        yield box
    finally:
        box.close()


def show(box, *properties):
    done = box.run("systemctl", "show", UNIT,
                   "--property=" + ",".join(properties))
    return dict(line.split("=", 1) for line in done.stdout.splitlines())


def table_listing(box):
    done = box.run("nft", "list", "table", *TABLE, check=False)
    return done.stdout if done.returncode == 0 else None


def exchange(box):
    done = box.run("ip", "netns", "exec", "vn-device", "python3", "-c",
                   EXCHANGE)
    status, _, body = done.stdout.strip().partition(" ")
    return int(status), body


def journal(box, *options):
    return box.run("journalctl", "--no-pager", "-o", "cat", "-u", UNIT,
                   *options).stdout


def start_and_check_ready(box):
    """`systemctl start`, which returns only after READY=1: by then the
    host is set up and port 9081 is open."""
    box.run("systemctl", "start", UNIT, timeout=60)
    state = show(box, "ActiveState", "SubState", "MainPID", "StatusText")
    assert (state["ActiveState"], state["SubState"]) == ("active", "running")
    addresses = json.loads(box.run("ip", "-j", "-4", "address", "show", "dev",
                                   "vn-center").stdout)[0]
    assert addresses["mtu"] == 1280 and "UP" in addresses["flags"]
    assert {a["local"] for a in addresses["addr_info"]} == set(
        dv.GATEWAY_ADDRESSES)
    assert MARKER in table_listing(box)
    # Port 9081 on every address, bound to the tunnel interface.
    assert "0.0.0.0%vn-center:9081 " in box.run("ss", "-Hltn").stdout
    return state


def test_package_lifecycle_under_systemd(container):
    box = container
    box.run("systemctl", "start", "vn-hub.service")

    # Installation: enabled, not started (no configuration yet); the
    # configuration directory made for root alone.
    box.run("apt-get", "install", "-y", "-q", box.deb, timeout=300)
    assert box.run("systemctl", "is-enabled", UNIT).stdout.strip() == "enabled"
    assert show(box, "ActiveState")["ActiveState"] == "inactive"
    assert box.run("stat", "-c", "%a %U", "/etc/velnor-connect").stdout \
        .strip() == "700 root"
    assert box.run("ls", "-A", "/etc/velnor-connect").stdout == ""
    assert box.run("find", "/etc/systemd/system", "-name", UNIT).stdout != ""

    box.run("install", "-m", "0600", f"{SHARE}/gateway.json", CONFIG)
    state = start_and_check_ready(box)
    assert state["StatusText"] == (
        "serving; 0 peers admitted; no peer list accepted yet")

    # Only CAP_NET_ADMIN, and the listener bound to vn-center regardless;
    # the open-file limit raised to the hard limit despite the system call
    # filter.
    pid = state["MainPID"]
    status = box.run("cat", f"/proc/{pid}/status").stdout
    cap_eff = int(re.search(r"CapEff:\s+(\w+)", status).group(1), 16)
    assert cap_eff == CAP_NET_ADMIN
    limits = re.search(r"Max open files\s+(\d+)\s+(\d+)",
                       box.run("cat", f"/proc/{pid}/limits").stdout)
    assert limits.group(1) == limits.group(2)

    # The first pass admits the device; its exchange is answered by the
    # hub through the gateway.
    wait_until(lambda: exchange(box)[0] == 200, 30, "the device's admission",
               interval=0.5)
    code, body = exchange(box)
    answer = json.loads(body)
    assert (answer["peer"], answer["device"]) == ("10.240.0.5", A["id"])
    status_text = show(box, "StatusText")["StatusText"]
    assert re.fullmatch(
        r"serving; 1 peer admitted; peer list accepted "
        r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \w+; last pass succeeded",
        status_text), status_text
    shown = box.run("systemctl", "status", "--no-pager", UNIT).stdout
    assert re.search(r'\n\s+Status: "serving; 1 peer admitted; peer list '
                     r'accepted [^"]+; last pass succeeded"\n', shown), shown

    # The unit's exposure as systemd rates it.
    rating = box.run("systemd-analyze", "security", "--no-pager", UNIT)
    exposure = float(re.search(r"Overall exposure level for \S+: ([\d.]+)",
                               rating.stdout).group(1))
    assert exposure <= MAX_EXPOSURE, rating.stdout

    # The hub goes away: the pass warning reaches the journal at priority
    # warning, once per failed pass; the device stays admitted.
    assert journal(box, "-p", "warning") == ""
    box.run("systemctl", "stop", "vn-hub.service")
    wait_until(lambda: WARNING in journal(box, "-p", "warning"), 20,
               "the pass warning at priority warning")
    assert set(journal(box, "-p", "warning").splitlines()) == {
        WARNING.rstrip("\n")}
    wait_until(lambda: show(box, "StatusText")["StatusText"].endswith(
        "last pass failed"), 15, "the failed pass in the status")
    assert "1 peer admitted" in show(box, "StatusText")["StatusText"]
    box.run("systemctl", "start", "vn-hub.service")

    # A tunnel restart deletes and re-creates vn-center: the service is
    # restarted with it (PartOf=) and sets everything up again; the device
    # is admitted again by the new process's first pass.
    before = show(box, "MainPID")["MainPID"]
    box.run("systemctl", "restart", "awg-quick@vn-center.service", timeout=60)
    state = start_and_check_ready(box)
    assert state["MainPID"] not in ("0", before)
    wait_until(lambda: exchange(box)[0] == 200, 30,
               "the device's admission after the tunnel restart",
               interval=0.5)

    # A fatal start reaches the journal at priority err.
    box.run("systemctl", "stop", UNIT)
    box.write(CONFIG, json.dumps({"hub": "http://example.com",
                                  "gateway_key": "k",
                                  "private_key": dv.PRIVATE_KEY}), 0o600)
    box.run("systemctl", "start", UNIT, check=False, timeout=60)
    wait_until(lambda: "CONNECT_GATEWAY_CONFIG_INVALID" in journal(
        box, "-p", "err").splitlines(), 15, "the fatal line at priority err")
    box.run("systemctl", "stop", UNIT)
    box.run("install", "-m", "0600", f"{SHARE}/gateway.json", CONFIG)
    first_pid = start_and_check_ready(box)["MainPID"]

    # Installing the same package again restarts the running service.
    box.run("apt-get", "install", "-y", "-q", "--reinstall", box.deb,
            timeout=300)
    state = show(box, "ActiveState", "MainPID")
    assert state["ActiveState"] == "active"
    assert state["MainPID"] not in ("0", first_pid)

    # Removal stops it and leaves the state.
    box.run("apt-get", "remove", "-y", "-q", "velnor-connect-gateway",
            timeout=300)
    state = show(box, "ActiveState", "MainPID", "LoadState")
    assert (state["ActiveState"], state["MainPID"]) == ("inactive", "0")
    running = box.run("sh", "-c", "cat /proc/[0-9]*/comm").stdout
    assert not [c for c in running.splitlines() if c.startswith("velnor")]
    assert box.run("test", "-d", STATE_DIR, check=False).returncode == 0

    # Purge: no state directory, no table of ours, no enable link; the
    # operator's configuration stays.
    box.run("apt-get", "purge", "-y", "-q", "velnor-connect-gateway",
            timeout=300)
    assert box.run("test", "-e", STATE_DIR, check=False).returncode == 1
    assert table_listing(box) is None
    assert box.run("find", "/etc/systemd/system", "-name", UNIT).stdout == ""
    assert box.run("test", "-f", CONFIG, check=False).returncode == 0

    # A table of that name that is not ours survives a purge.
    box.run("nft", "add", "table", *TABLE)
    box.run("apt-get", "install", "-y", "-q", box.deb, timeout=300)
    box.run("apt-get", "purge", "-y", "-q", "velnor-connect-gateway",
            timeout=300)
    assert table_listing(box) is not None
