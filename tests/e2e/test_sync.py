"""Synchronisation with the hub while serving: the first pass, admission,
changed and unchanged lists, refused lists and failed applies."""

import pytest

from harness import devices as dv
from harness.hub import HUB_ADDRESS, HUB_PORT, header
from harness.scenario import (A, B, C, WARNING, admitted, exchange,
                              wait_admitted, wait_passes)
from harness.wait import wait_until

requires = pytest.mark.requires

FORBIDDEN = b'{"error":{"code":"FORBIDDEN"}}\n'


@requires("serve", "sync")
def test_exchanges_are_refused_until_the_first_pass_then_forwarded(host):
    # No pool routes: the peer reaches the service only through the host
    # route that the startup apply of the restored list put in place.
    host.hub.set_devices([A])
    host.write_peers([A])
    gateway = host.start_gateway()
    gateway.wait_listening()

    refused = exchange(host, A)
    assert host.hub.peer_list_requests() == [], "a pass ran before the first tick"
    assert (refused.status, refused.body) == (403, FORBIDDEN)
    assert refused.header("Content-Type") == ["application/json"]
    assert "no-store" in refused.header("Cache-Control")
    assert len(host.awg_calls()) == 1  # the startup apply only

    wait_admitted(host, A, gateway)
    # The first pass applied the list again, although it equals the
    # restored one.
    assert len(host.awg_calls()) == 2
    [ask] = host.hub.peer_list_requests()[:1]
    assert ask["method"] == "POST" and ask["key_ok"] and ask["body_length"] == 2
    assert header(ask, "Content-Type") == "application/json"
    assert header(ask, "Host") == f"{HUB_ADDRESS}:{HUB_PORT}"

    answer = exchange(host, A, "/exchange/challenge", b"12345")
    assert answer.status == 200
    assert answer.json() == {"peer": "10.240.0.5", "device": "dev-a",
                             "method": "POST", "path": "/exchange/challenge",
                             "endpoint": "challenge", "body_length": 5}
    assert "no-store" in answer.header("Cache-Control")
    forwarded = host.hub.requests("/exchange/challenge")[-1]
    assert header(forwarded, "X-Velnor-Peer") == "10.240.0.5"
    assert forwarded["key_ok"]
    assert gateway.stderr == ""


@requires("serve", "sync")
def test_an_unchanged_list_is_not_applied_again(host, synced):
    calls = len(host.awg_calls())
    host.hub.set_devices([C, A])
    stored = dv.json_text([A, C]).encode()
    wait_until(lambda: host.peers_json() == stored, 20, "the new list stored")
    routes = host.routes()
    assert "10.240.0.6" in routes
    # The same devices in another order change nothing.
    host.hub.set_devices([A, C])
    wait_passes(host, 2, synced)
    assert len(host.awg_calls()) == calls + 1
    assert (host.peers_json(), host.routes()) == (stored, routes)
    assert synced.stderr == ""


@requires("serve", "sync")
def test_a_changed_list_is_applied_with_routes_and_state(host, synced):
    calls = len(host.awg_calls())
    # A device joins: tunnel peers, route, state, admission.
    host.hub.set_devices([B, A])
    wait_admitted(host, B, synced)
    assert host.awg_calls()[-1].config == dv.tunnel_config(dv.PRIVATE_KEY, [A, B])
    assert "172.30.0.9" in host.routes()
    assert host.peers_json() == dv.json_text([A, B]).encode()
    answer = exchange(host, B, "/exchange/sample", b"")
    assert answer.json()["peer"] == "172.30.0.9"

    # A device leaves: its route goes, it is refused.
    host.hub.set_devices([B])
    wait_until(lambda: exchange(host, A).status == 403, 20, "A refused")
    assert host.awg_calls()[-1].config == dv.tunnel_config(dv.PRIVATE_KEY, [B])
    assert host.routes() == ["10.240.0.0/16", "172.30.0.0/16", "172.30.0.9",
                             "192.168.240.0/20"]
    assert host.peers_json() == dv.json_text([B]).encode()

    # A member the tunnel does not use still counts as a change.
    renamed = dict(B, name="renamed")
    host.hub.set_devices([renamed])
    wait_until(lambda: host.peers_json() == dv.json_text([renamed]).encode(),
               20, "the renamed device stored")
    assert len(host.awg_calls()) == calls + 3
    assert synced.stderr == ""


def hub_failures():
    return {
        "revoked device": lambda hub: hub.set_devices([A, dict(B, revoked=True)]),
        "unknown member": lambda hub: hub.set_devices([dict(A, extra="x")]),
        "wrong exchange": lambda hub: hub.set_devices([A, dict(B, exchange="10.240.0.1")]),
        "repeated address": lambda hub: hub.set_devices([A, dict(B, address="10.240.0.5", exchange="10.240.0.1")]),
        "status 500": lambda hub: hub.set_control({"peers": {"status": 500}}),
        "not JSON": lambda hub: hub.set_control({"peers": {"body": "{\"data\": ["}}),
        "hub down": lambda hub: hub.stop(),
    }


@requires("serve", "sync")
@pytest.mark.parametrize("failure", list(hub_failures()))
def test_a_failed_pass_warns_and_keeps_the_last_accepted_state(
        host, synced, failure):
    calls = len(host.awg_calls())
    stored, routes = host.peers_json(), host.routes()
    asked = len(host.hub.peer_list_requests())
    hub_failures()[failure](host.hub)
    wait_until(lambda: synced.stderr.count(WARNING) >= 2 or not synced.running(),
               30, "two warnings")
    assert synced.running(), synced.stderr
    assert len(host.awg_calls()) == calls
    assert (host.peers_json(), host.routes()) == (stored, routes)
    if failure == "hub down":
        reply = exchange(host, A)
        assert (reply.status, reply.json()) == (
            503, {"error": {"code": "CONNECT_CENTRE_UNAVAILABLE"}})
    else:
        assert admitted(host, A)
        assert exchange(host, B).status == 403
    assert synced.stop() == 0
    # Only the warning, once per failed pass: a pass that asked the hub, or
    # one cut short by the stop before it could.
    lines = synced.warnings()
    assert set(lines) == {WARNING}
    if failure != "hub down":
        failed = len(host.hub.peer_list_requests()) - asked
        assert failed <= len(lines) <= failed + 1


@requires("serve", "sync")
def test_a_failed_apply_is_retried_and_admits_nobody_new_meanwhile(host, synced):
    calls = len(host.awg_calls())
    host.awg_control(exit_status=1)
    host.hub.set_devices([A, B])
    wait_until(lambda: synced.stderr.count(WARNING) >= 1, 20, "a warning")
    assert exchange(host, B).status == 403
    assert admitted(host, A)
    assert host.peers_json() == dv.json_text([A]).encode()
    host.awg_control(exit_status=None)
    wait_admitted(host, B, synced)
    assert host.peers_json() == dv.json_text([A, B]).encode()
    # Each failed pass tried again; the last call succeeded.
    assert [c.exit for c in host.awg_calls()[calls:]][-1] == 0
    assert len(host.awg_calls()) - calls >= 2

