"""A remote device in the peer namespace, talking to the gateway through the
tunnel: with curl, as a real client would, or with a socket of its own when a
case needs exact bytes on the wire."""

import http.client
import subprocess
import tempfile
from pathlib import Path

GATEWAY = "10.240.0.1"
PORT = 9081


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # [(name, value)] in arrival order
        self.body = body

    def header(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def json(self):
        import json
        return json.loads(self.body)

    def __repr__(self):
        return f"Response({self.status}, {self.headers!r}, {self.body[:200]!r})"


class Peer:
    def __init__(self, namespace):
        self.ns = namespace

    def _curl_args(self, source, path, method, headers, gateway, timeout, out):
        args = ["curl", "-sS", "--interface", source, "-X", method,
                "--max-time", str(timeout), "-o", f"{out}/body",
                "-D", f"{out}/headers", "--data-binary", "@-"]
        for h in headers:
            args += ["-H", h]
        return args + [f"http://{gateway}:{PORT}{path}"]

    def curl(self, source, path, body=b"", method="POST", headers=(),
             gateway=GATEWAY, timeout=20):
        """Sends one request from `source`; returns the final Response, or
        raises AssertionError when curl gets no answer."""
        with tempfile.TemporaryDirectory() as out:
            done = subprocess.run(
                self.ns.enter() + self._curl_args(source, path, method, headers,
                                                  gateway, timeout, out),
                input=body, capture_output=True, timeout=timeout + 10)
            if done.returncode != 0:
                raise AssertionError(f"curl failed ({done.returncode}): "
                                     f"{done.stderr.decode()}")
            return _parse(Path(out, "headers").read_bytes(),
                          Path(out, "body").read_bytes())

    def curl_background(self, source, path, body=b"", out_dir=None, timeout=60):
        """Starts a request and returns the curl process without waiting."""
        args = self._curl_args(source, path, "POST", (), GATEWAY, timeout,
                               out_dir)
        process = subprocess.Popen(self.ns.enter() + args, stdin=subprocess.PIPE,
                                   stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        process.stdin.write(body)
        process.stdin.close()
        return process

    def connect(self, source, gateway=GATEWAY, timeout=20, port=PORT):
        s = self.ns.socket()
        s.settimeout(timeout)
        s.bind((source, 0))
        try:
            s.connect((gateway, port))
        except OSError:
            s.close()
            raise
        return s

    def raw(self, source, data, method="POST", gateway=GATEWAY, timeout=20):
        """Sends `data` as it is and reads one HTTP answer."""
        with self.connect(source, gateway, timeout) as s:
            s.sendall(data)
            answer = http.client.HTTPResponse(s, method=method)
            answer.begin()
            body = answer.read()
            return Response(answer.status, answer.getheaders(), body)


def _parse(header_bytes, body):
    # With interim answers the file holds several blocks; the last one is the
    # final answer.
    blocks = [b for b in header_bytes.replace(b"\r\n", b"\n").split(b"\n\n") if b]
    lines = blocks[-1].decode("latin-1").split("\n")
    status = int(lines[0].split()[1])
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append((name.strip(), value.strip()))
    return Response(status, headers, body)
