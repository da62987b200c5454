"""A recording relay between the gateway and the hub.

It listens where the gateway expects the hub (10.20.0.5:8080, inside the
sandbox's gateway namespace), passes every connection on to the real hub
started on another port, and keeps the bytes the gateway sent on each
connection exactly as they arrived. Those bytes are read with h11, an HTTP/1.1
parser independent of the gateway's own, in its default strict mode: what
counts as a request is what h11 finds, not what the gateway or the hub think
they exchanged.

    recorder = start_recorded_hub(sandbox, devices)
    ...
    new = recorder.new_requests()     # complete requests since the last call
    recorder.close()                  # before the sandbox closes
"""

import socket
import threading

import h11

from harness.hub import HUB_ADDRESS, HUB_PORT, Hub

RELAYED_PORT = 8090
# Large enough for the biggest header the gateway may forward (its own limit
# is 20,480 bytes of request line and header).
MAX_EVENT = 1 << 20


class Recorded:
    """One request as h11 read it from the gateway's bytes."""

    def __init__(self, conn, method, target, headers):
        self.conn = conn          # index of the hub-side connection
        self.method = method      # text
        self.target = target      # text
        self.headers = headers    # [(name, value)], texts, as sent
        self.body = b""
        self.trailers = []        # [(name, value)] after a chunked body

    def header(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def trailer(self, name):
        return [v for k, v in self.trailers if k.lower() == name.lower()]

    def __repr__(self):
        return (f"Recorded(conn={self.conn}, {self.method} {self.target}, "
                f"{self.headers!r}, body={self.body[:80]!r}, "
                f"trailers={self.trailers!r})")


class Reading:
    """What h11 made of one connection's bytes so far."""

    def __init__(self):
        self.requests = []       # complete requests, in order
        self.unfinished = None   # a request whose end has not arrived
        self.error = None        # h11's complaint, if the bytes broke HTTP
        self.closed = False      # the gateway has closed its sending side


def _text(pairs):
    return [(k.decode("latin-1"), v.decode("latin-1")) for k, v in pairs]


def read_stream(conn, data):
    """Reads the bytes a client sent on one connection as h11 does in the
    server role, answering each complete request with an empty 200 so that
    the next one may follow. Returns a Reading."""
    parser = h11.Connection(h11.SERVER, max_incomplete_event_size=MAX_EVENT)
    parser.receive_data(bytes(data))
    reading = Reading()
    current = None
    while True:
        try:
            event = parser.next_event()
        except h11.RemoteProtocolError as e:
            reading.error = f"{e} (status {e.error_status_hint})"
            reading.unfinished = current
            return reading
        if event is h11.NEED_DATA:
            reading.unfinished = current
            return reading
        if event is h11.PAUSED:
            leftover, _ = parser.trailing_data
            if leftover:
                reading.error = (f"{len(leftover)} bytes after a request "
                                 "that ended the connection")
            return reading
        if isinstance(event, h11.Request):
            current = Recorded(conn, event.method.decode("latin-1"),
                               event.target.decode("latin-1"),
                               _text(event.headers.raw_items()))
        elif isinstance(event, h11.Data):
            current.body += bytes(event.data)
        elif isinstance(event, h11.EndOfMessage):
            current.trailers = _text(event.headers.raw_items())
            reading.requests.append(current)
            current = None
            parser.send(h11.Response(status_code=200,
                                     headers=[("Content-Length", "0")]))
            parser.send(h11.EndOfMessage())
            if parser.our_state is h11.DONE and parser.their_state is h11.DONE:
                parser.start_next_cycle()
        elif isinstance(event, h11.ConnectionClosed):
            return reading


class HubRecorder:
    def __init__(self, namespace, upstream_port=RELAYED_PORT):
        self._ns = namespace
        self._upstream = (HUB_ADDRESS, upstream_port)
        self._lock = threading.Lock()
        self._streams = []   # bytes from the gateway, one bytearray per conn
        self._taken = []     # per conn: complete requests already handed out
        self._ended = []     # per conn: the gateway closed its sending side
        self._sockets = []
        self._closed = False
        self._listener = namespace.socket()
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((HUB_ADDRESS, HUB_PORT))
        self._listener.listen(128)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            try:
                upstream = self._ns.socket()
                upstream.connect(self._upstream)
            except OSError:
                client.close()
                continue
            with self._lock:
                if self._closed:
                    client.close()
                    upstream.close()
                    return
                index = len(self._streams)
                self._streams.append(bytearray())
                self._taken.append(0)
                self._ended.append(False)
                self._sockets += [client, upstream]
            threading.Thread(target=self._pump, daemon=True,
                             args=(client, upstream, index)).start()
            threading.Thread(target=self._pump, daemon=True,
                             args=(upstream, client, None)).start()

    def _pump(self, source, sink, record):
        while True:
            try:
                data = source.recv(65536)
            except OSError:
                data = b""
            if not data:
                if record is not None:
                    with self._lock:
                        self._ended[record] = True
                break
            if record is not None:
                with self._lock:
                    self._streams[record] += data
            try:
                sink.sendall(data)
            except OSError:
                break
        for s, how in ((sink, socket.SHUT_WR), (source, socket.SHUT_RD)):
            try:
                s.shutdown(how)
            except OSError:
                pass

    def raw(self):
        """The bytes the gateway sent, one bytes value per connection."""
        with self._lock:
            return [bytes(s) for s in self._streams]

    def readings(self):
        with self._lock:
            streams = [(bytes(s), ended)
                       for s, ended in zip(self._streams, self._ended)]
        result = []
        for i, (data, ended) in enumerate(streams):
            reading = read_stream(i, data)
            reading.closed = ended
            result.append(reading)
        return result

    def errors(self):
        """h11's complaints about any connection: should stay empty."""
        return [(i, r.error) for i, r in enumerate(self.readings()) if r.error]

    def requests(self):
        """Every complete request so far, connection by connection."""
        return [q for r in self.readings() for q in r.requests]

    def unfinished(self):
        """[(request, closed)] for each request whose end never arrived;
        `closed` tells whether the gateway has closed that connection."""
        return [(r.unfinished, r.closed) for r in self.readings()
                if r.unfinished]

    def new_requests(self):
        """Complete requests not returned by an earlier call."""
        fresh = []
        readings = self.readings()
        with self._lock:
            for i, r in enumerate(readings):
                fresh += r.requests[self._taken[i]:]
                self._taken[i] = len(r.requests)
        return fresh

    def close(self):
        with self._lock:
            self._closed = True
            sockets = list(self._sockets)
        for s in [self._listener] + sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()


def start_recorded_hub(sandbox, devices=(), **hub_options):
    """Starts the sandbox's hub behind a HubRecorder: the hub listens on
    RELAYED_PORT, the recorder on the hub's usual address. The caller closes
    the recorder; the sandbox stops the hub as usual."""
    sandbox.hub = Hub(sandbox.gw, sandbox.tmp / "hub", devices,
                      port=RELAYED_PORT, **hub_options)
    return HubRecorder(sandbox.gw)
