"""Devices and steps shared by the serving cases."""

from harness import devices as dv
from harness.wait import wait_until

WARNING = "peer synchronization unavailable; retaining last accepted state\n"
A = dv.device("dev-a", "10.240.0.5", 1)
B = dv.device("dev-b", "172.30.0.9", 2)
C = dv.device("dev-c", "10.240.0.6", 3)


def exchange(sandbox, device, path="/exchange/session", body=b"hello"):
    """An exchange request from the device's address to its gateway
    address, with curl."""
    return sandbox.peer.curl(device["address"], path, body,
                             gateway=device["exchange"])


def admitted(sandbox, device):
    return exchange(sandbox, device).status == 200


def wait_admitted(sandbox, device, gateway, timeout=25):
    wait_until(lambda: admitted(sandbox, device) or not gateway.running(),
               timeout, f"admission of {device['address']}", interval=0.25)
    assert gateway.running(), gateway.stderr


def wait_passes(sandbox, n, gateway, timeout=30):
    """Waits until the hub has been asked for the list n more times."""
    start = len(sandbox.hub.peer_list_requests())
    wait_until(lambda: len(sandbox.hub.peer_list_requests()) >= start + n
               or not gateway.running(), timeout, f"{n} more passes")
    assert gateway.running(), gateway.stderr
