"""Serving on port 9081: readiness, what peers get back, what reaches the
hub, and how the service stops."""

import signal
import time

import pytest

from harness.hub import header
from harness.scenario import A, B, WARNING, wait_admitted
from harness.wait import wait_until

requires = pytest.mark.requires


def error_body(code):
    return ('{"error":{"code":"%s"}}\n' % code).encode()


@requires("serve")
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT],
                         ids=["SIGTERM", "SIGINT"])
def test_ready_when_listening_and_a_quiet_stop_exits_0(host, sig):
    gateway = host.start_gateway()
    gateway.wait_listening()
    wait_until(lambda: "READY=1" in gateway.notifications(), 10, "READY=1")
    assert gateway.stop(sig) == 0
    assert (gateway.stderr, gateway.stdout) == ("", "")
    assert not host.listening()
    # The status line for `systemctl status`, current before READY=1.
    assert gateway.notifications() == [
        "STATUS=starting",
        "STATUS=serving; 0 peers admitted; no peer list accepted yet",
        "READY=1", "STOPPING=1", "STATUS=stopping"]


@requires("serve", "sync")
def test_requests_that_are_not_exchanges_get_error_replies(host, synced):
    cases = [
        ("GET", "/exchange/session", "10.240.0.5", 400, "BAD_REQUEST"),
        ("post", "/exchange/session", "10.240.0.5", 400, "BAD_REQUEST"),
        ("POST", "/exchange/session?x=1", "10.240.0.5", 400, "BAD_REQUEST"),
        ("POST", "/exchange/sess%69on", "10.240.0.5", 400, "BAD_REQUEST"),
        ("POST", "/exchange/session/", "10.240.0.5", 404, "NOT_FOUND"),
        ("POST", "/control/peers", "10.240.0.5", 404, "NOT_FOUND"),
        ("POST", "/exchange/session", "10.240.0.6", 403, "FORBIDDEN"),
    ]
    forwarded = len(host.hub.requests())
    for method, target, source, status, code in cases:
        reply = host.peer.raw(source, (
            f"{method} {target} HTTP/1.1\r\nHost: 10.240.0.1:9081\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n").encode())
        assert (reply.status, reply.body) == (status, error_body(code)), target
        assert reply.header("Content-Type") == ["application/json"]
        assert reply.header("Cache-Control") == ["no-store"]
    assert host.hub.requests()[forwarded:] == []  # nothing reached the hub


@requires("serve")
def test_the_server_itself_answers_options_and_oversized_headers(host):
    host.add_pool_routes()
    gateway = host.start_gateway()
    gateway.wait_listening()
    reply = host.peer.raw("10.240.0.6", b"OPTIONS * HTTP/1.1\r\nHost: x\r\n"
                          b"Connection: close\r\n\r\n", method="OPTIONS")
    assert (reply.status, reply.body) == (200, b"")
    assert reply.header("Content-Length") == ["0"]
    big = b"X-Big: " + b"a" * 21000 + b"\r\n"
    reply = host.peer.raw("10.240.0.6", b"POST /exchange/session HTTP/1.1\r\n"
                          b"Host: x\r\n" + big + b"Content-Length: 0\r\n\r\n")
    assert reply.status == 431
    assert gateway.running()


@requires("serve", "sync")
def test_only_the_gateway_names_the_peer_to_the_hub(host, synced):
    request = (
        b"POST /exchange/session HTTP/1.1\r\n"
        b"Host: 10.240.0.1:9081\r\n"
        b"X-Velnor-Peer: 10.240.0.99\r\n"
        b"X-Velnor-Gateway-Key: guessed\r\n"
        b"X-Velnor-Anything: x\r\n"
        b"X-Forwarded-For: 192.0.2.1\r\n"
        b"X-Forwarded-Port: 1\r\n"
        b"Forwarded: for=192.0.2.1\r\n"
        b"X-Real-IP: 192.0.2.1\r\n"
        b"Connection: keep-alive, X-Hop\r\n"
        b"X-Hop: 1\r\n"
        b"X-Custom: kept\r\n"
        b"Authorization: Bearer kept\r\n"
        b"Content-Length: 3\r\n\r\nabc")
    reply = host.peer.raw("10.240.0.5", request)
    assert reply.status == 200
    assert reply.json()["peer"] == "10.240.0.5"
    assert "no-store" in reply.header("Cache-Control")
    logged = host.hub.requests("/exchange/session")[-1]
    assert logged["key_ok"] and logged["body_length"] == 3
    assert header(logged, "X-Velnor-Peer") == "10.240.0.5"
    names = {k.lower() for k, _ in logged["headers"]}
    assert not names & {"x-velnor-anything", "x-forwarded-for",
                        "x-forwarded-port", "forwarded", "x-real-ip", "x-hop"}
    assert header(logged, "X-Custom") == "kept"
    assert header(logged, "Authorization") == "Bearer kept"


@requires("serve", "sync")
def test_a_stop_lets_a_short_request_finish(host, synced, tmp_path):
    host.hub.set_control({"exchange": {"delay": 2}})
    out = tmp_path / "curl"
    out.mkdir()
    curl = host.peer.curl_background("10.240.0.5", "/exchange/sample",
                                     b"x", out_dir=out)
    wait_until(lambda: host.hub.requests("/exchange/sample"), 10,
               "the request at the hub")
    synced.send(signal.SIGTERM)
    assert curl.wait(30) == 0
    assert (out / "headers").read_text().startswith("HTTP/1.1 200")
    assert synced.wait() == 0 and synced.stderr == ""


@requires("serve", "sync")
def test_a_stop_with_a_request_held_past_five_seconds_exits_1(host, synced,
                                                              tmp_path):
    host.hub.set_control({"exchange": {"delay": 60}})
    out = tmp_path / "curl"
    out.mkdir()
    curl = host.peer.curl_background("10.240.0.5", "/exchange/sample",
                                     b"x", out_dir=out)
    try:
        wait_until(lambda: host.hub.requests("/exchange/sample"), 10,
                   "the request at the hub")
        stop = time.monotonic()
        synced.send(signal.SIGTERM)
        assert synced.wait(30) == 1
        assert synced.stderr == "context deadline exceeded\n"
        assert time.monotonic() - stop >= 4
    finally:
        curl.kill()
        curl.wait()


@requires("serve")
def test_a_taken_port_ends_the_run_with_the_listen_error(host):
    with host.gw.socket() as squatter:
        squatter.bind(("0.0.0.0", 9081))
        squatter.listen()
        gateway = host.start_gateway()
        assert gateway.wait(30) == 1
    [line] = gateway.stderr.splitlines()
    assert "listen" in line and "tcp4" in line and ":9081" in line
    assert "address already in use" in line.lower()
    # It ended at once: no pass ever ran.
    assert host.hub.requests() == []
    # The startup apply had run before the listener.
    assert host.peers_json() is not None


@requires("serve", "sync")
def test_a_stop_cuts_a_pass_short_and_still_ends_in_order(host, synced):
    # The hub holds the next peer-list request; the stop ends that pass
    # through its context, which prints the warning, then the service stops.
    host.hub.set_control({"peers": {"delay": 60}})
    asked = len(host.hub.peer_list_requests())
    wait_until(lambda: len(host.hub.peer_list_requests()) > asked, 15,
               "a held peer-list request")
    assert synced.stop(signal.SIGTERM) == 0
    assert synced.stderr == WARNING


@requires("serve")
def test_a_connection_that_sends_nothing_is_closed(host):
    host.add_pool_routes()
    gateway = host.start_gateway()
    gateway.wait_listening()
    with host.peer.connect("10.240.0.6", timeout=30) as s:
        assert s.recv(1) == b""
    assert gateway.running()


@requires("serve", "sync")
def test_gzip_from_the_hub_is_undone_for_the_gateway_and_the_peer(host, synced):
    host.hub.set_control({"peers": {"gzip": True}, "exchange": {"gzip": True}})
    host.hub.set_devices([A, B])
    wait_admitted(host, B, synced)  # the compressed list was read
    reply = host.peer.raw("10.240.0.5", b"POST /exchange/sample HTTP/1.1\r\n"
                          b"Host: x\r\nContent-Length: 0\r\n\r\n")
    assert reply.status == 200 and reply.header("Content-Encoding") == []
    assert reply.json()["endpoint"] == "sample"
    forwarded = host.hub.requests("/exchange/sample")[-1]
    assert header(forwarded, "Accept-Encoding") == "gzip"
    assert synced.stderr == ""
