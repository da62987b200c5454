"""One device that stalls its exchanges, every way it can, while the others
work: the stalls hold no hub connection (a trickled body only within its
device's share), the other devices are answered, the passes reach the hub
every tick, so a device the hub drops still loses its admission, and the
service runs on. Afterwards the hub connections and the memory come back to
their idle figures.

The gateway's namespace has only 300 source ports towards the hub, so a
stall that took a hub connection per exchange would exhaust them within
seconds."""

import json
import subprocess
import threading
import time
from pathlib import Path

import pytest

from harness.hub import HUB_ADDRESS, HUB_PORT
from harness.scenario import A, B, C, exchange, wait_admitted
from harness.wait import wait_until

requires = pytest.mark.requires

STALL = Path(__file__).resolve().parent / "harness" / "stall.py"
PORTS = (40000, 40299)
STALL_SECONDS = 30
# The gateway's own bounds on one device.
DEVICE_CONNECTIONS = 512
DEVICE_EXCHANGES = 128


def hub_connections(sandbox):
    """The gateway's established connections to the hub."""
    out = sandbox.gw.run("ss", "-Htn", "state", "established",
                         f"dst {HUB_ADDRESS}:{HUB_PORT}").stdout
    return sum(1 for line in out.splitlines() if line.strip())


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError(f"no VmRSS for {pid}")


class Sampler(threading.Thread):
    """Calls `probe` every half second until stopped; keeps the largest
    value seen."""

    def __init__(self, probe):
        super().__init__(daemon=True)
        self.probe = probe
        self.peak = 0
        self.stop = threading.Event()

    def run(self):
        while not self.stop.wait(0.5):
            self.peak = max(self.peak, self.probe())


# (kind, connections the stalling device keeps open, the most hub
# connections its stall may hold)
KINDS = [
    ("declared", 1000, 0),
    ("first-byte", 1000, 0),
    ("chunked", 1000, 0),
    ("trickle", 1000, DEVICE_EXCHANGES),
    ("continue", 1000, 0),
    ("silent", 2000, 0),
]


@requires("serve", "sync")
@pytest.mark.parametrize("kind,connections,held", KINDS,
                         ids=[k[0] for k in KINDS])
def test_one_device_stalling_leaves_the_others_and_the_passes_alone(
        host, kind, connections, held):
    host.gw.run("sysctl", "-q", "-w",
                f"net.ipv4.ip_local_port_range={PORTS[0]} {PORTS[1]}")
    host.add_pool_routes()
    host.hub.set_devices([A, B, C])
    host.write_peers([A, B, C])
    gateway = host.start_gateway()
    gateway.wait_listening()
    for device in (A, B, C):
        wait_admitted(host, device, gateway)
    for _ in range(20):
        assert exchange(host, C).status == 200
    idle_rss = rss_kib(gateway.pid)
    idle_hub = hub_connections(host)

    stall = host.peer_ns.popen(
        ["/usr/bin/python3", str(STALL), "--from", A["address"],
         "--kind", kind, "--connections", str(connections),
         "--seconds", str(STALL_SECONDS)],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE)
    sampler = Sampler(lambda: hub_connections(host))
    sampler.start()
    try:
        time.sleep(4)  # the stall opens its connections
        window_start = time.time()
        # The hub drops B: within two ticks of the change B is refused.
        host.hub.set_devices([A, C])
        dropped = time.monotonic()
        wait_until(lambda: exchange(host, B).status == 403, 12,
                   "B's admission withdrawn during the stall", interval=0.5)
        lost_after = time.monotonic() - dropped
        # The other device is answered all along.
        statuses = []
        while time.time() < window_start + 20:
            statuses.append(exchange(host, C).status)
            time.sleep(0.25)
        window_end = time.time()
        assert gateway.running(), gateway.stderr
    finally:
        out, err = stall.communicate(timeout=STALL_SECONDS + 60)
        sampler.stop.set()
        sampler.join()
    assert stall.returncode == 0, err.decode()
    result = json.loads(out)

    assert lost_after <= 11, lost_after
    assert statuses and set(statuses) == {200}, statuses
    # A pass every tick reached the hub while the stall went on.
    times = [r["time"] for r in host.hub.peer_list_requests()
             if window_start - 5 <= r["time"] <= window_end]
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert len(times) >= 4 and max(gaps) < 7, times
    # The stall was kept up, and beyond the device's share its connections
    # were refused.
    assert result["errors"] == [], result
    assert result["opened"] >= min(connections, DEVICE_CONNECTIONS), result
    if connections > DEVICE_CONNECTIONS:
        assert result["ended_at_once"] > 0, result
    # What the stall held of the hub: nothing, or its device's share.
    assert sampler.peak <= idle_hub + held + 4, (sampler.peak, result)
    if held:
        assert sampler.peak >= held // 2, (sampler.peak, result)

    # The stall over, the hub connections and the memory come back.
    wait_until(lambda: hub_connections(host) <= 2, 20,
               "the hub connections back to the idle ones")
    assert exchange(host, C).status == 200
    wait_until(lambda: rss_kib(gateway.pid) <= idle_rss + 8 * 1024, 20,
               f"the memory back near its idle {idle_rss} KiB")
    # One line about the stalling device, however often it went over its
    # share in that minute; nothing else.
    assert gateway.running(), gateway.stderr
    lines = gateway.stderr.splitlines()
    assert all(f"device {A['address']}: " in l for l in lines), lines
    assert len(lines) <= 1, lines
