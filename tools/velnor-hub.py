#!/usr/bin/python3
"""A reference hub for velnor-connect-gateway.

A small hub service for demonstrations, for the end-to-end tests, and as a
model for people writing a real one. Python 3 standard library only.

What the gateway sends, and what a hub must answer
--------------------------------------------------

The gateway talks to the hub over plain HTTP/1.1, at the private IP address
and port configured as `hub` in its configuration file. It reuses open
connections, never follows a redirect, gives a connection 5 seconds to open
and the answer headers 15 seconds to arrive after the request was sent. It
offers gzip (Accept-Encoding: gzip) unless the request already says something
about encodings, and undoes a gzip answer itself. Every request carries the
header X-Velnor-Gateway-Key with the shared secret configured as
`gateway_key`; that header is set by the gateway alone, so a hub can trust it
to recognise the gateway. Compare it with the expected key in constant time
(in Python, hmac.compare_digest), never with ==, which stops at the first
differing byte and so lets a stranger guess the key a byte at a time.

1. The peer list: POST /control/peers

   Sent every 5 seconds, with Content-Type: application/json and the body
   "{}". The hub answers status 200 with a JSON object whose member "data"
   is an array of device records (null, a missing "data", or the body null
   all mean "no devices"). The whole answer must arrive within 10 seconds
   and may hold at most 33,554,432 bytes. Each device record has exactly
   these members, no others:

     id, name, site_id, site_name, enterprise_id, enterprise_name,
     public_key   texts; id must not be empty, the others are carried and
                  stored by the gateway without being interpreted
     awg_public_key  the device's tunnel public key: standard base64 with
                  "=" padding, decoding to exactly 32 bytes
     address      the device's tunnel IPv4 address, dotted decimal without
                  leading zeros, inside 10.240.0.0/16, 172.30.0.0/16 or
                  192.168.240.0/20, and neither the pool's first address
                  (10.240.0.0, ...) nor its gateway address (10.240.0.1, ...)
     exchange     the gateway address of that pool: 10.240.0.1, 172.30.0.1
                  or 192.168.240.1
     revoked      boolean

   The gateway takes the list whole or not at all: one revoked device, one
   empty id, one repeated address or awg_public_key, one bad key or address,
   one unknown member, a status other than 200 (redirects included), or a
   body that is not such a document makes it keep the last list it accepted
   and try again 5 seconds later. An accepted list that differs from the
   last one (in any member of any device) is applied to the tunnel, and from
   then on exchange requests from the listed addresses are admitted.

2. The exchanges: POST /exchange/session, /exchange/challenge,
   /exchange/sample

   Forwarded from an admitted device, with the path it used, its body
   (streamed, at most 33,554,432 bytes) and its end-to-end headers, less any
   X-Velnor-* and forwarding headers it sent. The gateway adds
   X-Velnor-Peer: the device's tunnel IPv4 address, which the hub can take as
   the address the gateway has admitted, and X-Velnor-Gateway-Key. Any HTTP
   answer is relayed to the device as it is: status, end-to-end headers and
   body. What the exchanges mean is the hub's business alone.

What this hub does
------------------

  velnor-hub.py --listen 10.20.0.5:8080 --devices devices.json \
                --key-file gateway.key [--log requests.jsonl] [--control FILE]

--devices names a JSON file holding a list of device records; it is read
again whenever it changes (its identity, size or modification time), so the
list can be edited while the hub runs. Replace it atomically (write another
file, then rename it over) so that the hub never reads half a file. The list
is served as it stands: the hub does not check it, so a bad list can be
served on purpose.

A request with a missing or wrong X-Velnor-Gateway-Key gets 403 (the bytes
that came in are compared with the key's UTF-8 bytes in constant time).
Otherwise /control/peers gets 200 {"data": [...]}, and an exchange gets 200
with a JSON echo: {"peer": the X-Velnor-Peer it was given, "device": the id
of the listed device with that address or null, "method", "path",
"endpoint" (session, challenge or sample), "body_length"}.

--log appends one JSON line per request received (method, path, headers with
the key's value left out, whether the key matched, body length), written
before the answer, so a test can see a request that the hub then holds.

--control names a JSON file, read at every request, that changes the answers
of one kind of request: {"peers": {...}, "exchange": {...}}, each with any
of "status" (a number), "body" (a text) or "body_file" (a path whose bytes
are sent as they are), "content_type", "delay" (seconds to wait before
answering; a large value holds the request), "drop" (true: close the
connection without an answer), "raw" (a text sent as it is instead of an
HTTP answer, then the connection is closed), "trickle" (seconds over which
the body is sent in small pieces after the header) and "gzip" (true:
compress the answer when the request accepts gzip). A kind may also hold a list of such
rules, a schedule: the first request of that kind after the file last
changed gets the first rule, the next one the second, and so on; the last
rule holds for every request after that ({} is the usual answer).

The key is never written anywhere. Once listening, the hub prints one line
"listening on ADDR:PORT" on standard output (useful with port 0).
"""

import argparse
import gzip
import hmac
import http.server
import json
import os
import socket
import sys
import threading
import time

PEERS_PATH = "/control/peers"
EXCHANGE_PATHS = {
    "/exchange/session": "session",
    "/exchange/challenge": "challenge",
    "/exchange/sample": "sample",
}
KEY_HEADER = "X-Velnor-Gateway-Key"
PEER_HEADER = "X-Velnor-Peer"


class Devices:
    """The devices file, re-read when it changes. Safe for many threads."""

    def __init__(self, path):
        self._path = path
        self._lock = threading.Lock()
        self._stamp = None
        self._list = []
        self._error = None

    def current(self):
        """Returns (list, None) or (None, error text)."""
        if self._path is None:
            return [], None
        with self._lock:
            try:
                st = os.stat(self._path)
                stamp = (st.st_ino, st.st_size, st.st_mtime_ns)
                if stamp != self._stamp:
                    with open(self._path, "rb") as f:
                        data = json.loads(f.read() or b"null")
                    if data is not None and not isinstance(data, list):
                        raise ValueError("the devices file must hold a JSON list")
                    self._stamp, self._list, self._error = stamp, data, None
            except (OSError, ValueError) as e:
                self._stamp, self._list, self._error = None, None, str(e)
            return self._list, self._error


class Control:
    """The optional control file, read at every request. Safe for many
    threads: a schedule hands each request its own rule."""

    def __init__(self, path):
        self._path = path
        self._lock = threading.Lock()
        self._content = None
        self._taken = {}  # kind: requests of that kind since the file changed

    def rule(self, kind):
        if self._path is None:
            return {}
        try:
            with open(self._path, "rb") as f:
                content = f.read()
            rule = json.loads(content).get(kind) or {}
        except (OSError, ValueError, AttributeError):
            return {}
        if not isinstance(rule, list):
            return rule
        with self._lock:
            if content != self._content:
                self._content, self._taken = content, {}
            n = self._taken.get(kind, 0)
            self._taken[kind] = n + 1
        return (rule[min(n, len(rule) - 1)] or {}) if rule else {}


class RequestLog:
    def __init__(self, path):
        self._file = open(path, "a", encoding="utf-8") if path else None
        self._lock = threading.Lock()

    def write(self, record):
        if self._file is None:
            return
        with self._lock:
            self._file.write(json.dumps(record, separators=(",", ":")) + "\n")
            self._file.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "velnor-hub/1"

    # Set on the class by main().
    key = None
    devices = None
    control = None
    request_log = None

    def log_message(self, format, *args):
        pass  # requests go to --log, if anywhere

    def _read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            body = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass  # trailers
                    return bytes(body)
                body += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def _key_matches(self):
        """Whether the request carries the gateway key, compared in constant
        time so that answer times tell nothing about the key. The header's
        value is compared as the bytes that came in (http.server decodes it
        as ISO-8859-1) with the key's UTF-8 bytes."""
        given = self.headers.get(KEY_HEADER)
        if given is None:
            return False
        return hmac.compare_digest(given.encode("iso-8859-1"),
                                   self.key.encode("utf-8"))

    def _send(self, status, body, content_type="application/json", rule=None):
        rule = rule or {}
        headers = [("Content-Type", rule.get("content_type", content_type))]
        if rule.get("gzip") and "gzip" in self.headers.get("Accept-Encoding", ""):
            body = gzip.compress(body)
            headers.append(("Content-Encoding", "gzip"))
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if rule.get("trickle"):
            return self._trickle(body, float(rule["trickle"]))
        self.wfile.write(body)

    def _trickle(self, body, seconds, pieces=20):
        """Sends `body` in pieces spread over `seconds`, the header at once."""
        self.wfile.flush()
        size = -(-len(body) // pieces) or 1
        try:
            for i in range(0, len(body), size):
                time.sleep(seconds / pieces)
                self.wfile.write(body[i:i + size])
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True  # the gateway gave up

    def _send_json(self, status, value, rule=None):
        self._send(status, json.dumps(value).encode() + b"\n", rule=rule)

    def _answer(self, kind, default_status, default_value):
        rule = self.control.rule(kind)
        if rule.get("delay"):
            time.sleep(float(rule["delay"]))
        if rule.get("drop"):
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if "raw" in rule:
            self.close_connection = True
            self.wfile.write(rule["raw"].encode())
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        status = int(rule.get("status", default_status))
        if "body_file" in rule:
            with open(rule["body_file"], "rb") as f:
                self._send(status, f.read(), rule=rule)
        elif "body" in rule:
            self._send(status, rule["body"].encode(), rule=rule)
        else:
            self._send_json(status, default_value, rule=rule)

    def do_POST(self):
        body = self._read_body()
        key_ok = self._key_matches()
        self.request_log.write({
            "time": time.time(),
            "method": self.command,
            "path": self.path,
            "headers": [[k, "(key)" if k.lower() == KEY_HEADER.lower() else v]
                        for k, v in self.headers.items()],
            "key_ok": key_ok,
            "body_length": len(body),
        })
        if self.path != PEERS_PATH and self.path not in EXCHANGE_PATHS:
            return self._send_json(404, {"error": {"code": "NOT_FOUND"}})
        if not key_ok:
            return self._send_json(403, {"error": {"code": "FORBIDDEN"}})
        devices, error = self.devices.current()
        if self.path == PEERS_PATH:
            if error is not None:
                sys.stderr.write(f"velnor-hub: devices file: {error}\n")
                return self._send_json(500, {"error": {"code": "DEVICES_UNAVAILABLE"}})
            return self._answer("peers", 200, {"data": devices})
        peer = self.headers.get(PEER_HEADER)
        device = next((d.get("id") for d in devices or []
                       if isinstance(d, dict) and d.get("address") == peer), None)
        self._answer("exchange", 200, {
            "peer": peer,
            "device": device,
            "method": self.command,
            "path": self.path,
            "endpoint": EXCHANGE_PATHS[self.path],
            "body_length": len(body),
        })

    def _not_post(self):
        self.request_log.write({"time": time.time(), "method": self.command,
                                "path": self.path, "headers": [], "key_ok": False,
                                "body_length": 0})
        known = self.path == PEERS_PATH or self.path in EXCHANGE_PATHS
        if known:
            self.send_response(405)
            self.send_header("Allow", "POST")
            self.send_header("Content-Length", "0")
            self.end_headers()
        else:
            self._send_json(404, {"error": {"code": "NOT_FOUND"}})

    do_GET = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = _not_post

    def do_HEAD(self):
        self.send_response(405)
        self.send_header("Allow", "POST")
        self.send_header("Content-Length", "0")
        self.end_headers()


def parse_listen(text):
    host, sep, port = text.rpartition(":")
    if not sep or not port.isdigit():
        raise argparse.ArgumentTypeError(f"not ADDR:PORT: {text}")
    return host.strip("[]"), int(port)


def main():
    parser = argparse.ArgumentParser(
        description="Reference hub for velnor-connect-gateway.")
    parser.add_argument("--listen", required=True, type=parse_listen,
                        metavar="ADDR:PORT")
    parser.add_argument("--devices", metavar="FILE",
                        help="JSON list of device records (re-read on change)")
    keys = parser.add_mutually_exclusive_group(required=True)
    keys.add_argument("--key", help="the expected X-Velnor-Gateway-Key")
    keys.add_argument("--key-file", metavar="FILE",
                      help="file holding the key (a final line feed is ignored)")
    parser.add_argument("--log", metavar="FILE",
                        help="append one JSON line per request received")
    parser.add_argument("--control", metavar="FILE",
                        help="JSON file that changes the answers (see the source)")
    args = parser.parse_args()

    key = args.key
    if args.key_file:
        with open(args.key_file, encoding="utf-8") as f:
            key = f.read().rstrip("\n")
    if not key:
        parser.error("the key must not be empty")

    Handler.key = key
    Handler.devices = Devices(args.devices)
    Handler.control = Control(args.control)
    Handler.request_log = RequestLog(args.log)

    host, port = args.listen
    server_class = http.server.ThreadingHTTPServer
    if ":" in host:
        server_class = type("Server6", (server_class,),
                            {"address_family": socket.AF_INET6})
    # A gateway keeps only two idle connections and opens one per exchange
    # beyond them: a burst of exchanges is a burst of connections, which
    # the standard backlog of 5 would meet with dropped SYNs.
    server_class = type("Server", (server_class,),
                        {"request_queue_size": 1024})
    server = server_class((host, port), Handler)
    server.daemon_threads = True
    bound = server.server_address
    shown = f"[{bound[0]}]" if ":" in bound[0] else bound[0]
    print(f"listening on {shown}:{bound[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
