"""Hostile peers: requests framed to be read two ways, peers that pretend to
be the gateway, slow and idle connections by the thousand, connections from
outside the tunnel, and what the service leaves behind of its secrets.

What reached the hub is read from the bytes the gateway sent, with h11 (an
HTTP parser independent of the gateway's), through harness/recorder.py."""

import base64
import http.client
import json
import os
import re
import resource
import secrets
import socket
import stat
import subprocess
import threading
import time
from pathlib import Path

import pytest

from harness import devices as dv
from harness.hub import GATEWAY_KEY, Hub
from harness.namespaces import Namespace
from harness.recorder import start_recorded_hub
from harness.sandbox import good_config
from harness.scenario import A, B, WARNING, exchange, wait_admitted, wait_passes
from harness.wait import wait_until

requires = pytest.mark.requires

CROWD = Path(__file__).resolve().parent / "harness" / "crowd.py"


# --- reading the gateway's answers off a raw connection ---

class _Shared:
    """A connection's one buffered reader, lent to one HTTPResponse after
    another; their close() leaves it open for the next answer."""

    def __init__(self, stream):
        self._stream = stream

    def makefile(self, mode):
        return self

    def close(self):
        pass

    def __getattr__(self, name):
        return getattr(self._stream, name)


def answers(sock):
    """Reads answers until the gateway ends the connection; returns their
    statuses in order (interim 100s left out), or "still open" last when
    the gateway kept quiet for the socket's timeout."""
    reader = _Shared(sock.makefile("rb"))
    statuses = []
    while True:
        answer = http.client.HTTPResponse(reader, method="POST")
        try:
            answer.begin()
            answer.read()
        except (http.client.RemoteDisconnected, ConnectionResetError):
            return statuses
        except socket.timeout:
            return statuses + ["still open"]
        statuses.append(answer.status)


def send_raw(sandbox, source, data, timeout=20):
    with sandbox.peer.connect(source, timeout=timeout) as s:
        s.sendall(data)
        return answers(s)


def exchanges_at_hub(recorder):
    """Complete requests the hub received since the last call, peer-list
    requests left out, as h11 read them."""
    return [r for r in recorder.new_requests() if r.target != "/control/peers"]


@pytest.fixture
def recorded(sandbox):
    """The service serving with A and B admitted, its hub behind a
    recorder. Yields (recorder, gateway)."""
    sandbox.add_tunnel()
    recorder = start_recorded_hub(sandbox, [A, B])
    try:
        sandbox.add_pool_routes()
        sandbox.write_peers([A, B])
        gateway = sandbox.start_gateway()
        gateway.wait_listening()
        wait_admitted(sandbox, A, gateway)
        wait_admitted(sandbox, B, gateway)
        yield recorder, gateway
    finally:
        recorder.close()


# --- request smuggling ---

HOST = b"Host: 10.240.0.1:9081\r\n"
SESSION = b"POST /exchange/session HTTP/1.1\r\n" + HOST
CHUNKED = b"Transfer-Encoding: chunked\r\n"
# A request that a second reading of the framing would find inside a body.
HIDDEN = (b"POST /exchange/challenge HTTP/1.1\r\n" + HOST +
          b"X-Hidden: 1\r\nContent-Length: 0\r\n\r\n")
HIDDEN_LENGTH = str(len(HIDDEN)).encode()
# The legitimate request pipelined after each case; it asks to close, so
# every case ends with the gateway closing the connection.
FOLLOW_UP = (b"POST /exchange/sample HTTP/1.1\r\n" + HOST +
             b"Content-Length: 4\r\nConnection: close\r\n\r\nnext")
AT_HUB_FOLLOW_UP = ("/exchange/sample", b"next")


def chunk(data, size=None):
    size = size if size is not None else b"%x" % len(data)
    return size + b"\r\n" + data + b"\r\n"


def chunked(data):
    return chunk(data) + b"0\r\n\r\n"


def forwarded(body):
    """The request reaches the hub whole, then the follow-up does."""
    return [200, 200], [("/exchange/session", body), AT_HUB_FOLLOW_UP]


def refused(status):
    """The gateway answers `status` and closes; nothing reaches the hub."""
    return [status], []


def cut():
    """The header was fine, the body's framing is not: forwarding fails
    with 503 and the connection closes; the hub gets no complete request."""
    return [503], []


SMUGGLING = [
    # Two framings at once.
    ("Content-Length and chunked",
     SESSION + b"Content-Length: 4\r\n" + CHUNKED + b"\r\n" + chunked(HIDDEN),
     *refused(400)),
    ("chunked and Content-Length",
     SESSION + CHUNKED + b"Content-Length: 4\r\n\r\n" + chunked(HIDDEN),
     *refused(400)),
    ("two different Content-Lengths",
     SESSION + b"Content-Length: 0\r\nContent-Length: " + HIDDEN_LENGTH +
     b"\r\n\r\n" + HIDDEN, *refused(400)),
    ("a Content-Length list that disagrees",
     SESSION + b"Content-Length: 0, " + HIDDEN_LENGTH + b"\r\n\r\n" + HIDDEN,
     *refused(400)),
    ("a signed Content-Length",
     SESSION + b"Content-Length: +" + HIDDEN_LENGTH + b"\r\n\r\n" + HIDDEN,
     *refused(400)),
    ("a space before the colon of Content-Length",
     SESSION + b"Content-Length : " + HIDDEN_LENGTH + b"\r\n\r\n" + HIDDEN,
     *refused(400)),
    ("the same Content-Length twice",
     SESSION + b"Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
     *forwarded(b"hello")),
    ("a Content-Length list that agrees",
     SESSION + b"Content-Length: 5, 5\r\n\r\nhello", *forwarded(b"hello")),
    ("a Content-Length with leading zeros",
     SESSION + b"Content-Length: 005\r\n\r\nhello", *forwarded(b"hello")),
    # Transfer-Encoding written so that some parser might skip it.
    *[(f"Transfer-Encoding {value!r}",
       SESSION + b"Transfer-Encoding: " + value + b"\r\n\r\n" + chunked(HIDDEN),
       *refused(400))
      for value in (b"xchunked", b"chunked, identity", b"identity, chunked",
                    b"gzip, chunked", b"\x0bchunked", b"chunked\x00")],
    ("Transfer-Encoding twice",
     SESSION + CHUNKED + CHUNKED + b"\r\n" + chunked(HIDDEN), *refused(400)),
    ("a space before the colon of Transfer-Encoding",
     SESSION + b"Transfer-Encoding : chunked\r\n\r\n" + chunked(HIDDEN),
     *refused(400)),
    ("Transfer-Encoding on HTTP/1.0",
     b"POST /exchange/session HTTP/1.0\r\n" + HOST + CHUNKED + b"\r\n" +
     chunked(HIDDEN), *refused(400)),
    ("chunked in capitals",
     SESSION + b"Transfer-Encoding: CHUNKED\r\n\r\n" + chunked(b"hello"),
     *forwarded(b"hello")),
    ("chunked between tabs",
     SESSION + b"Transfer-Encoding:\tchunked\t\r\n\r\n" + chunked(b"hello"),
     *forwarded(b"hello")),
    # Not a framing field at all: the body is empty, and what follows is
    # read as the next request, which is not HTTP.
    ("Transfer_Encoding with an underscore",
     SESSION + b"Transfer_Encoding: chunked\r\n\r\n" + chunked(b"hello"),
     [200, 400], [("/exchange/session", b"")]),
    ("a Content-Length past 64 bits",
     SESSION + b"Content-Length: 99999999999999999999999\r\n\r\nhello",
     *refused(400)),
    # Lengths a hub reading signed 64-bit numbers would take as negative.
    *[(f"a Content-Length of {value.decode()}",
       SESSION + b"Content-Length: " + value + b"\r\n\r\nhello",
       *refused(400))
      for value in (b"9223372036854775808", b"18446744073709551615")],
    # Request lines and Host.
    ("two spaces in the request line",
     b"POST  /exchange/session HTTP/1.1\r\n" + HOST +
     b"Content-Length: 5\r\n\r\nhello", *refused(400)),
    ("HTTP/1.2", b"POST /exchange/session HTTP/1.2\r\n" + HOST +
     b"Content-Length: 5\r\n\r\nhello", *refused(505)),
    ("two Host fields", SESSION + HOST + b"Content-Length: 5\r\n\r\nhello",
     *refused(400)),
    # Line ends and folded lines.
    ("bare line feeds throughout",
     SESSION.replace(b"\r\n", b"\n") + b"Content-Length: 5\n\nhello",
     *refused(505)),
    ("a bare line feed inside the header",
     SESSION + b"X-Note: a\nContent-Length: " + HIDDEN_LENGTH + b"\r\n\r\n" +
     HIDDEN, *refused(400)),
    ("a bare line feed ending the header",
     SESSION + b"Content-Length: 0\r\n\n" + HIDDEN, *refused(400)),
    ("a bare carriage return inside the header",
     SESSION + b"X-Note: a\rContent-Length: " + HIDDEN_LENGTH + b"\r\n\r\n" +
     HIDDEN, *refused(400)),
    ("a folded header line",
     SESSION + b"X-Note: a\r\n folded\r\nContent-Length: 5\r\n\r\nhello",
     *refused(400)),
    ("a folded Content-Length",
     SESSION + b"Content-Length:\r\n " + HIDDEN_LENGTH + b"\r\n\r\n" + HIDDEN,
     *refused(400)),
    ("a folded Transfer-Encoding",
     SESSION + b"Transfer-Encoding: identity\r\n\tchunked\r\n\r\n" +
     chunked(HIDDEN), *refused(400)),
    # Chunk sizes.
    *[(f"chunk size {size!r}",
       SESSION + CHUNKED + b"\r\n" + chunk(b"hello", size) + b"0\r\n\r\n",
       *cut())
      for size in (b"-5", b"+5", b"0x5", b"5 ", b" 5", b"g", b"",
                   b"10000000000000005", b"f" * 40)],
    ("a chunk longer than its size",
     SESSION + CHUNKED + b"\r\n" + chunk(b"hello", b"3") + b"0\r\n\r\n",
     *cut()),
    ("chunks ended by bare line feeds",
     SESSION + CHUNKED + b"\r\n5\nhello\n0\n\n", *cut()),
    ("a good chunk, then a bad size",
     SESSION + CHUNKED + b"\r\n" + chunk(b"hello") + b"zz\r\n0\r\n\r\n",
     *cut()),
    # Chunk extensions are dropped, within bounds.
    ("chunk extensions",
     SESSION + CHUNKED + b"\r\n" +
     chunk(b"hello", b'5;name=value;q="a \\"quoted\\" text";bare') +
     b"0;last=1\r\n\r\n", *forwarded(b"hello")),
    ("a chunk extension with a space in a token",
     SESSION + CHUNKED + b"\r\n" + chunk(b"hello", b"5;a=b c") + b"0\r\n\r\n",
     *cut()),
    ("a quoted chunk extension across line ends",
     SESSION + CHUNKED + b'\r\n5;a="x\r\n0\r\n\r\n"\r\nhello\r\n0\r\n\r\n',
     *cut()),
    ("a chunk extension of 5,000 bytes",
     SESSION + CHUNKED + b"\r\n" + chunk(b"hello", b"5;a=" + b"b" * 5000) +
     b"0\r\n\r\n", *cut()),
    # Oversized chunk-size lines: bounded by the header cap.
    ("a chunk size with 1,000 leading zeros",
     SESSION + CHUNKED + b"\r\n" + chunk(b"hello", b"0" * 1000 + b"5") +
     b"0\r\n\r\n", *forwarded(b"hello")),
    ("a chunk size with 100,000 leading zeros",
     SESSION + CHUNKED + b"\r\n" + chunk(b"hello", b"0" * 100000 + b"5") +
     b"0\r\n\r\n", *cut()),
    # A request inside a well-framed body stays body.
    ("a request as a chunked body",
     SESSION + CHUNKED + b"\r\n" + chunked(HIDDEN), *forwarded(HIDDEN)),
    ("a request as a declared body",
     SESSION + b"Content-Length: " + HIDDEN_LENGTH + b"\r\n\r\n" + HIDDEN,
     *forwarded(HIDDEN)),
    ("trailers after the last chunk",
     SESSION + CHUNKED + b"\r\n" + chunk(b"hello") + b"0\r\nX-T: 1\r\n\r\n",
     *forwarded(b"hello")),
    ("framing fields as trailers",
     SESSION + CHUNKED + b"\r\n" + chunk(b"hello") +
     b"0\r\nContent-Length: 99\r\nTransfer-Encoding: gzip\r\n\r\n", *cut()),
    ("a trailer ended by a bare line feed",
     SESSION + CHUNKED + b"\r\n" + chunk(b"hello") + b"0\r\nX-T: 1\n\r\n",
     *cut()),
    # Requests the gateway refuses while their body is still unread: that
    # body must never be read as the next request.
    ("a GET with a request as its body",
     b"GET /exchange/session HTTP/1.1\r\n" + HOST + b"Content-Length: " +
     HIDDEN_LENGTH + b"\r\n\r\n" + HIDDEN, [400, 200], [AT_HUB_FOLLOW_UP]),
    ("an unknown path with a request as its chunked body",
     b"POST /exchange/elsewhere HTTP/1.1\r\n" + HOST + CHUNKED + b"\r\n" +
     chunked(HIDDEN), [404, 200], [AT_HUB_FOLLOW_UP]),
    # Without "100 Continue" the peer may not have sent the body at all, so
    # the connection ends rather than reading on.
    ("a query with 100-continue and a request as its body",
     b"POST /exchange/session?x HTTP/1.1\r\n" + HOST +
     b"Expect: 100-continue\r\nContent-Length: " + HIDDEN_LENGTH +
     b"\r\n\r\n" + HIDDEN, *refused(400)),
]


@requires("serve", "sync")
def test_every_request_is_read_one_way_or_refused(sandbox, recorded):
    recorder, gateway = recorded
    exchanges_at_hub(recorder)
    wrong = []
    for name, data, statuses, at_hub in SMUGGLING:
        got = send_raw(sandbox, A["address"], data + FOLLOW_UP)
        hub = exchanges_at_hub(recorder)
        # The two requests may travel on different hub connections, so
        # their order at the hub says nothing; each target appears once.
        seen = sorted((r.target, r.body) for r in hub)
        if got != statuses or seen != sorted(at_hub):
            wrong.append(f"{name}: answers {got}, hub {seen}; "
                         f"expected {statuses}, {at_hub}")
        for r in hub:
            if (r.header("X-Velnor-Peer") != [A["address"]]
                    or r.header("X-Velnor-Gateway-Key") != [GATEWAY_KEY]):
                wrong.append(f"{name}: the hub saw {r!r}")
    assert not wrong, "\n".join(wrong)
    # A request whose body broke off never completes at the hub, and its
    # hub connection is closed rather than used again.
    wait_until(lambda: all(closed for _, closed in recorder.unfinished()), 15,
               "the gateway closing its cut-off hub requests")
    assert [r.target for r, _ in recorder.unfinished()] == [
        "/exchange/session"] * len(recorder.unfinished())
    assert recorder.errors() == []
    assert gateway.running() and gateway.stderr == ""


# --- only the gateway names the peer ---

def spoof(version=b"1.1", target=b"/exchange/session", extra=b"",
          body=b"Content-Length: 5\r\n\r\nhello"):
    return (b"POST " + target + b" HTTP/" + version + b"\r\n" + HOST + extra +
            b"Connection: close\r\n" + body)


IDENTITY = [
    ("lower case", A, spoof(extra=b"x-velnor-peer: 10.240.0.99\r\n"
                            b"x-velnor-gateway-key: guessed\r\n")),
    ("upper case", A, spoof(extra=b"X-VELNOR-PEER: 10.240.0.99\r\n"
                            b"X-VELNOR-GATEWAY-KEY: guessed\r\n")),
    ("repeated", A, spoof(extra=b"X-Velnor-Peer: 10.240.0.99\r\n"
                          b"x-velnor-peer: 10.240.0.98\r\n"
                          b"X-Velnor-Gateway-Key: one\r\n"
                          b"X-VELNOR-GATEWAY-KEY: two\r\n")),
    ("naming the other admitted peer", B,
     spoof(extra=b"X-Velnor-Peer: 10.240.0.5\r\n")),
    ("a list holding the peer's own address", B,
     spoof(extra=b"X-Velnor-Peer: 172.30.0.9, 10.240.0.5\r\n")),
    ("empty", A, spoof(extra=b"X-Velnor-Peer:\r\nX-Velnor-Gateway-Key:\r\n")),
    ("listed in Connection", A,
     spoof(extra=b"Connection: X-Velnor-Peer, x-velnor-gateway-key\r\n"
           b"X-Velnor-Peer: 10.240.0.99\r\nX-Velnor-Gateway-Key: g\r\n")),
    ("in trailers", A,
     spoof(extra=b"Trailer: X-Velnor-Peer, X-Velnor-Gateway-Key, X-Kept\r\n"
           b"TE: trailers\r\n",
           body=CHUNKED + b"\r\n" + chunk(b"hello") +
           b"0\r\nX-Velnor-Peer: 10.240.0.99\r\n"
           b"x-velnor-gateway-key: guessed\r\nX-Kept: 1\r\n\r\n")),
    ("framing, routing and credentials in trailers", A,
     spoof(extra=b"Trailer: Host, Authorization, Cookie, X-Kept\r\n"
           b"TE: trailers\r\n",
           body=CHUNKED + b"\r\n" + chunk(b"hello") +
           b"0\r\nhost: 10.240.0.1\r\nAUTHORIZATION: Bearer forged\r\n"
           b"Cookie: session=forged\r\nSet-Cookie: a=b\r\n"
           b"cache-control: no-cache\r\nExpect: 100-continue\r\n"
           b"te: gzip\r\nUpgrade: h2c\r\nTrailer: X-Velnor-Peer\r\n"
           b"X-Kept: 1\r\n\r\n")),
    ("on HTTP/1.0", A, spoof(version=b"1.0",
                             extra=b"X-Velnor-Peer: 10.240.0.99\r\n")),
    ("with 100-continue", A,
     spoof(extra=b"Expect: 100-continue\r\nX-Velnor-Peer: 10.240.0.99\r\n")),
    ("with an absolute target naming the hub", A,
     spoof(target=b"http://10.20.0.5:8080/exchange/session",
           extra=b"X-Velnor-Peer: 10.240.0.99\r\n")),
]


@requires("serve", "sync")
def test_no_peer_field_changes_who_the_hub_is_told_it_is(sandbox, recorded):
    recorder, gateway = recorded
    exchanges_at_hub(recorder)
    seen = {}
    for name, device, data in IDENTITY:
        assert send_raw(sandbox, device["address"], data) == [200], name
        hub = exchanges_at_hub(recorder)
        assert len(hub) == 1, (name, hub)
        r = seen[name] = hub[0]
        assert r.body == b"hello", name
        assert r.header("X-Velnor-Peer") == [device["address"]], name
        assert r.header("X-Velnor-Gateway-Key") == [GATEWAY_KEY], name
        velnor = [k for k, _ in r.headers + r.trailers
                  if k.lower().startswith("x-velnor-")]
        assert sorted(velnor) == ["X-Velnor-Gateway-Key", "X-Velnor-Peer"], \
            (name, r)
        assert "velnor" not in ",".join(r.header("Trailer")).lower(), (name, r)
    # A trailer that names nothing of the gateway's still goes on.
    with_trailers = seen["in trailers"]
    assert with_trailers.trailers == [("X-Kept", "1")]
    assert with_trailers.header("Trailer") == ["X-Kept"]
    # Nor may a trailer frame, route or authorise what a hub merging
    # trailers into the header would read.
    barred = seen["framing, routing and credentials in trailers"]
    assert barred.trailers == [("X-Kept", "1")]
    assert barred.header("Trailer") == ["X-Kept"]
    assert recorder.errors() == [] and gateway.stderr == ""


# --- other ways in ---

def attempt(namespace, source, destination):
    """What became of a TCP connection to destination:9081 from inside
    `namespace`: "connected", "refused" or "no answer"."""
    with namespace.socket() as s:
        s.settimeout(3)
        if source:
            s.bind((source, 0))
        try:
            s.connect((destination, 9081))
        except ConnectionRefusedError:
            return "refused"
        except (socket.timeout, OSError):
            return "no answer"
        return "connected"


@requires("serve", "sync")
def test_the_service_is_reached_through_vn_center_only(host, synced):
    outsider = Namespace()
    try:
        host.gw.run("ip", "link", "add", "vn-side", "type", "veth", "peer",
                    "name", "vn-outside", "netns", str(outsider.holder.pid))
        host.gw.run("ip", "address", "add", "10.77.0.1/24", "dev", "vn-side")
        host.gw.run("ip", "link", "set", "vn-side", "up")
        outsider.run("ip", "link", "set", "lo", "up")
        outsider.run("ip", "address", "add", "10.77.0.2/24", "dev",
                     "vn-outside")
        outsider.run("ip", "link", "set", "vn-outside", "up")
        # The tunnel's own address, reached over the wrong link.
        outsider.run("ip", "route", "add", "10.240.0.1/32", "dev",
                     "vn-outside")
        asked = len(host.hub.requests("/exchange/session"))
        tries = {
            "the other link's address": (outsider, "10.77.0.2", "10.77.0.1"),
            "the tunnel address over the other link":
                (outsider, "10.77.0.2", "10.240.0.1"),
            "loopback on the host": (host.gw, None, "127.0.0.1"),
            "the hub's address from the host": (host.gw, None, "10.20.0.5"),
        }
        for name, (namespace, source, destination) in tries.items():
            assert attempt(namespace, source, destination) != "connected", name
        # The host's own processes reach the tunnel address locally, as the
        # kernel delivers local traffic to a device-bound socket; they come
        # from that address, which is never a peer's.
        with host.gw.socket() as s:
            s.settimeout(10)
            s.connect(("10.240.0.1", 9081))
            s.sendall(b"POST /exchange/session HTTP/1.1\r\n" + HOST +
                      b"Content-Length: 0\r\nConnection: close\r\n\r\n")
            assert answers(s) == [403]
        assert exchange(host, A).status == 200
        assert len(host.hub.requests("/exchange/session")) == asked + 1
        assert synced.running() and synced.stderr == ""
    finally:
        outsider.close()


# --- secrets ---

def recent_files(roots, since):
    """Regular files under `roots` (not following links) changed since
    `since` (epoch seconds)."""
    for root in roots:
        for directory, _, names in os.walk(root, followlinks=False):
            for name in names:
                path = os.path.join(directory, name)
                try:
                    st = os.lstat(path)
                except OSError:
                    continue
                if stat.S_ISREG(st.st_mode) and max(st.st_mtime,
                                                    st.st_ctime) >= since:
                    yield path


@requires("serve", "sync")
def test_secrets_stay_in_the_configuration_file(sandbox):
    gateway_key = "gateway-key-" + secrets.token_hex(16)
    raw_private = secrets.token_bytes(32)
    private_key = base64.b64encode(raw_private).decode()
    sandbox.add_tunnel()
    sandbox.hub = Hub(sandbox.gw, sandbox.tmp / "hub", [A], key=gateway_key)
    sandbox.write_config(good_config(gateway_key=gateway_key,
                                     private_key=private_key))
    sandbox.add_pool_routes()
    sandbox.write_peers([A])
    since = time.time() - 2
    gateway = sandbox.start_gateway()
    gateway.wait_listening()
    wait_admitted(sandbox, A, gateway)

    # Passes that apply changed lists, exchanges that succeed and fail, and
    # passes that fail.
    sandbox.hub.set_devices([A, B])
    wait_admitted(sandbox, B, gateway)
    assert exchange(sandbox, B, "/exchange/challenge", b"x" * 100).status == 200
    sandbox.hub.set_control({"exchange": {"status": 500},
                             "peers": {"status": 500}})
    assert exchange(sandbox, A).status == 500
    wait_passes(sandbox, 1, gateway)
    sandbox.hub.set_control({"exchange": {"drop": True}})
    assert exchange(sandbox, A).status == 503
    sandbox.hub.set_control({})
    sandbox.hub.set_devices([A])
    wait_until(lambda: "172.30.0.9" not in sandbox.routes(), 20,
               "the list without B applied")
    assert gateway.stop() == 0

    assert WARNING in gateway.stderr
    calls = sandbox.awg_calls()
    assert len(calls) >= 3 and all(private_key in c.config for c in calls)
    assert all(c.mode == 0o600 for c in calls)
    for call in calls:  # each tunnel file lived in the state directory
        tunnel_file = Path(call.argv[-1])
        assert tunnel_file.parent == sandbox.state_dir
        assert not tunnel_file.exists()
    assert sandbox.state_files() == ["peers.json"]

    allowed = {str(sandbox.config_path), str(sandbox.hub.dir / "key")}
    recorded_by_standin = str(sandbox.awg_dir) + os.sep
    root = f"/proc/{sandbox.gw.holder.pid}/root"  # the gateway's mounts
    roots = [sandbox.tmp] + [root + d for d in
                             ("/tmp", "/run", "/var/tmp", "/dev/shm")]
    leaks = []
    for path in recent_files(roots, since):
        seen_as = path[len(root):] if path.startswith(root) else path
        if seen_as in allowed or seen_as.startswith(recorded_by_standin):
            continue
        try:
            data = Path(path).read_bytes()
        except OSError:
            continue
        for secret in (gateway_key.encode(), private_key.encode(), raw_private):
            if secret in data:
                leaks.append(seen_as)
    assert leaks == []
    for text in (gateway.stderr, gateway.stdout):
        assert gateway_key not in text and private_key not in text


# --- slow peers ---

def slowhttptest(sandbox, name, options):
    return sandbox.peer_ns.popen(
        ["slowhttptest", *options, "-c", "40", "-r", "40", "-p", "3",
         "-t", "POST", "-g", "-o", str(sandbox.tmp / name),
         "-u", "http://10.240.0.1:9081/exchange/session"],
        cwd=str(sandbox.tmp), stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def slow_outcome(sandbox, name, process):
    """(the second the run ended, its exit reason, {second: connections
    open}) from slowhttptest's output and CSV report."""
    out, _ = process.communicate(timeout=120)
    text = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", out.decode(errors="replace"))
    ended = re.search(r"Test ended on (\d+)\w* second", text)
    reason = re.search(r"Exit status: *(.*)", text)
    assert ended and reason, text[-2000:]
    rows = (sandbox.tmp / f"{name}.csv").read_text().splitlines()[1:]
    connected = {int(r.split(",")[0]): int(r.split(",")[3]) for r in rows}
    return int(ended.group(1)), reason.group(1).strip(), connected


class SlowReader(threading.Thread):
    """Asks for the large answer and reads it 32 bytes a second through a
    small receive window, until stopped or until the connection ends."""

    def __init__(self, sandbox, source):
        super().__init__()
        self.sock = sandbox.peer_ns.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
        self.sock.settimeout(20)
        self.sock.bind((source, 0))
        self.port = self.sock.getsockname()[1]
        self.got = 0
        self.stop = threading.Event()

    def run(self):
        with self.sock as s:
            s.connect(("10.240.0.1", 9081))
            s.sendall(SESSION + b"Content-Length: 0\r\n\r\n")
            while not self.stop.wait(1):
                try:
                    data = s.recv(32)
                except (ConnectionResetError, socket.timeout):
                    return
                if not data:
                    return
                self.got += len(data)


def gateway_sockets(sandbox, state):
    """Local ports of the peers whose connections to port 9081 the gateway
    namespace holds in `state` (an ss state name)."""
    out = sandbox.gw.run("ss", "-Htn", "state", state, "sport = :9081").stdout
    return {int(line.split()[-1].rsplit(":", 1)[1])
            for line in out.splitlines() if line.strip()}


@requires("serve", "sync")
def test_slow_peers_are_cut_at_the_server_limits(host, synced):
    # A large answer, so that a slow reader holds the gateway's writes.
    answer = host.tmp / "answer"
    answer.write_bytes(b"v" * (8 << 20))
    host.hub.set_control({"exchange": {"body_file": str(answer)}})
    asked = len(host.hub.requests("/exchange/session"))
    runs = {
        # One header line a second: cut by the 5-second header limit.
        "headers": slowhttptest(host, "headers", [
            "-H", "-i", "1", "-x", "10", "-l", "40"]),
        # A declared body that trickles in: cut by the 30-second read limit.
        "body": slowhttptest(host, "body", [
            "-B", "-i", "2", "-x", "10", "-s", "65536", "-l", "60"]),
        # slowhttptest's slow readers always send GET, which the gateway
        # refuses with a short answer; read slowly, the connection then
        # waits out the 30-second idle limit.
        "read": slowhttptest(host, "read", [
            "-X", "-w", "512", "-y", "1024", "-n", "2", "-z", "32", "-k", "1",
            "-l", "60"]),
    }
    # Slow readers of a forwarded exchange's answer: the 30-second write
    # limit aborts the relay. The kernel goes on sending what it already
    # holds of the answer, so the cut shows on the gateway's side: its
    # sockets leave the established state.
    readers = [SlowReader(host, A["address"]) for _ in range(5)]
    ports = {r.port for r in readers}
    for r in readers:
        r.start()
    try:
        time.sleep(10)
        during = exchange(host, A)
        assert ports <= gateway_sockets(host, "established")
        outcomes = {n: slow_outcome(host, n, p) for n, p in runs.items()}
        wait_until(lambda: not ports & gateway_sockets(host, "established"),
                   30, "the slow readers' relays aborted")
    finally:
        for p in runs.values():
            if p.poll() is None:
                p.kill()
                p.wait()
        for r in readers:
            r.stop.set()
            r.join()
    assert (during.status, len(during.body)) == (200, 8 << 20)

    for name, (ended, reason, connected) in outcomes.items():
        # Every connection was open at once, and the gateway closed them
        # all before slowhttptest would have given up.
        assert max(connected.values()) == 40, (name, connected)
        assert reason == "No open connections left", (name, reason)
    assert outcomes["headers"][0] <= 20
    for name in ("body", "read"):
        ended, _, connected = outcomes[name]
        # Past the header limit they were still open; the 30-second limits
        # ended them well before the 60-second runs would have.
        assert connected.get(10) == 40, (name, connected)
        assert 20 <= ended <= 50, (name, ended)
    assert all(0 < r.got < (1 << 20) for r in readers)
    assert len(host.hub.requests("/exchange/session")) >= asked + 5
    after = exchange(host, A)
    assert after.status == 200
    assert synced.running() and synced.stderr == ""


# --- a crowd ---

def status_of(pid, field):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise AssertionError(f"no {field} for {pid}")


@requires("serve", "sync")
def test_a_crowd_of_slow_and_idle_peers_leaves_exchanges_working(host):
    # The exchangers come from four devices, each within its share of
    # exchanges at once (the test on stalls goes beyond it).
    extra = [dv.device(f"dev-x{i}", f"10.240.0.{20 + i}", 40 + i)
             for i in range(1, 4)]
    exchangers = [A] + extra
    for d in extra:
        host.peer_ns.run("ip", "address", "add", f"{d['address']}/32",
                         "dev", "vn-peer")
    host.add_pool_routes()
    host.hub.set_devices(exchangers)
    host.write_peers(exchangers)
    # Started with the soft descriptor limit that a shell or the service
    # manager usually hands down.
    saved = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, saved[1]), saved[1]))
    try:
        gateway = host.start_gateway()
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, saved)
    gateway.wait_listening()
    wait_admitted(host, A, gateway)
    limits = Path(f"/proc/{gateway.pid}/limits").read_text()
    [files] = [l.split()[3:5] for l in limits.splitlines()
               if l.startswith("Max open files")]
    assert files[0] == files[1], "the soft descriptor limit was not raised"

    seconds = 20
    crowd = host.peer_ns.popen(
        ["/usr/bin/python3", str(CROWD),
         "--exchange-from", ",".join(d["address"] for d in exchangers),
         # Three devices' worth: each keeps within its own share of
         # connections (the test on stalls goes beyond it).
         "--other-from", "10.240.0.6,172.30.0.9,192.168.240.7",
         "--slowloris", "1000", "--idle", "500",
         "--exchangers", "500", "--seconds", str(seconds)],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE)
    out, err = crowd.communicate(timeout=seconds + 120)
    assert crowd.returncode == 0, err.decode()
    result = json.loads(out)

    assert gateway.running(), gateway.stderr
    peak_kib = status_of(gateway.pid, "VmHWM")
    assert peak_kib < 256 * 1024, f"{peak_kib} KiB at the peak"
    exchanges = result["exchanges"]
    assert exchanges["failed"] == 0, exchanges
    # After the first quarter, while the crowd opens its connections,
    # exchanges succeed all along.
    assert all(n > 0 for n in exchanges["ok_by_quarter"][1:]), exchanges
    for kind in ("slowloris", "idle"):
        seen = result[kind]
        assert seen["errors"] == 0, (kind, seen)
        # Each connection is cut once its header has taken 5 seconds; the
        # crowd then opens another in its place.
        assert seen["cut"] >= {"slowloris": 1000, "idle": 500}[kind], seen
        assert seen["longest"] < 15 and 2.5 <= seen["median"] <= 10, seen
    assert gateway.stderr == ""
    assert exchange(host, A).status == 200
