#!/usr/bin/python3
"""A walkthrough of velnor-connect-gateway: the real service, run as root in
a throw-away sandbox that leaves the machine as it found it.

  scripts/demo.sh                    installs packages, builds, runs this
  tools/velnor-demo.py [--binary PATH] [--once]

This program neither installs nor builds: it runs the binary it is given
(default build/velnor-connect-gateway). It narrates each step as it reads the
result back from the sandbox, then keeps the service running and shows its
standard error until Ctrl-C (exit status 0 when the service then stops in
order). With --once it stops the service after the walkthrough and exits
with status 0 when every step passed. A failed step ends the demo with
status 1, a Ctrl-C during the walkthrough with 130.

The sandbox, pictured at the start of every run (see `picture`), is the
end-to-end tests' (tests/e2e/harness/sandbox.py, imported from this tree):
two network namespaces joined by a veth pair, the gateway host, where the
service, the reference hub and the stand-in AmneziaWG tool run, and the
devices beside it.

The namespaces are held by processes of this program, not registered under a
name, so two demos never collide and nothing is left behind: they vanish
with their last process (the holders die with this program, even on
SIGKILL). Nothing is created in, or sent from, the machine's own network
namespace; the machine's /usr/lib is overlaid read-only, never written. The
configuration file (0600), the state directory (0700), the hub's files and
the stand-in's records live in a temporary directory that is deleted at the
end, on success, on failure and on Ctrl-C alike.

vn-center is a veth here, not an AmneziaWG interface, and the stand-in tool
only checks and records the configuration the service hands it. Like a tunnel
set-up, the sandbox routes the three address pools through vn-center, so
that an address without a host route of the service still gets an answer
(a 403 rather than silence).
"""

import argparse
import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

# The sandbox is the end-to-end harness's (tests/e2e/harness/sandbox.py).
from harness.devices import GATEWAY_ADDRESSES, POOLS  # noqa: E402
from harness.hub import HUB_URL, write_atomically  # noqa: E402
from harness.peer import PORT  # noqa: E402
from harness.sandbox import PEER_LINK, TABLE, TUNNEL, Sandbox  # noqa: E402

UNLISTED = "10.240.0.99"
MARKER = '"Velnor Connect dedicated gateway"'
FORBIDDEN = '{"error":{"code":"FORBIDDEN"}}'
WARNING = "peer synchronization unavailable; retaining last accepted state"
HIDDEN = "(hidden: the private_key of the configuration file)"


class StepFailed(AssertionError):
    """A step did not show what it should. The harness reports its own
    failures (a command in a namespace, the hub's start) as AssertionError
    too; either ends the demo the same way."""


class Interrupted(Exception):
    pass


def new_key():
    return base64.b64encode(os.urandom(32)).decode()


def device(id, name, address, exchange, awg_public_key=None):
    """A device record as the hub serves it."""
    return {"id": id, "name": name, "site_id": "site-1",
            "site_name": "Demo site", "enterprise_id": "ent-1",
            "enterprise_name": "Demo enterprise", "public_key": f"pk-{id}",
            "awg_public_key": awg_public_key or new_key(), "address": address,
            "exchange": exchange, "revoked": False}


def demo_devices():
    return [device("dev-a", "Reception tablet", "10.240.0.5", "10.240.0.1"),
            device("dev-b", "Workshop scanner", "172.30.0.9", "172.30.0.1"),
            device("dev-c", "Loading-bay kiosk", "192.168.240.7",
                   "192.168.240.1")]


class DemoSandbox(Sandbox):
    """The end-to-end sandbox, tied to this program, set up the way a host
    is before the service starts: the demo's devices (and UNLISTED) on
    vn-peer, vn-center up with the pools routed through it, fresh keys in
    the configuration file and the hub running with the devices listed.
    The service itself is started by `start_service`."""

    def __init__(self, tmp, binary):
        self.gateway = None  # before the harness's set-up, which may close
        super().__init__(tmp, binary, tied=True)
        self.devices = demo_devices()
        self.stderr_file = self.tmp / "gateway.stderr"
        try:
            gateway_key = base64.b64encode(os.urandom(18)).decode()
            self.private_key = new_key()
            self.write_config(json.dumps({
                "hub": HUB_URL, "gateway_key": gateway_key,
                "private_key": self.private_key}, indent=2))
            self.add_tunnel(peer_addresses=[d["address"] for d in self.devices] +
                            [UNLISTED])
            # What a tunnel set-up leaves behind: the interface up, the pools
            # routed through it.
            self.add_pool_routes()
            self.start_hub(self.devices, key=gateway_key)
            self.set_devices(self.devices)
        except BaseException:
            self.close()
            raise

    def start_service(self):
        """Runs the binary by its path in the gateway namespace, as root,
        its standard output and error in one file, and no service manager
        to notify."""
        env = {k: v for k, v in os.environ.items() if k != "NOTIFY_SOCKET"}
        env["VN_AWG_RECORD_DIR"] = str(self.awg_dir)
        self.gateway_argv = [str(self.binary), "-config", str(self.config_path),
                             "-state-dir", str(self.state_dir)]
        with self.stderr_file.open("wb") as err:
            self.gateway = self.gw.popen(
                self.gateway_argv, mounts=True, wd=str(self.tmp),
                stdin=subprocess.DEVNULL, stdout=err, stderr=err, env=env)

    def gateway_stderr(self):
        try:
            return self.stderr_file.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def close(self):
        super().close()
        if self.gateway is not None:
            self.gateway.wait()

    # --- reading the sandbox's state, beyond what the harness reads ---

    def peer_addresses(self):
        out = self.peer_ns.run("ip", "-j", "-4", "address", "show", "dev",
                               PEER_LINK).stdout
        return [a["local"] for i in json.loads(out or "[]")
                for a in i.get("addr_info", [])]

    def routes_text(self):
        return self.gw.run("ip", "-4", "route", "show", "dev", TUNNEL).stdout

    def host_routes(self):
        return {r for r in self.routes() if "/" not in r}

    def peer_records(self):
        """peers.json's devices, or None while there is no readable list."""
        try:
            return json.loads(self.peers_json() or b"")
        except ValueError:
            return None

    def peer_list_requests(self):
        return len(self.hub.peer_list_requests())

    def awg_configs(self):
        """The configuration texts handed to each `awg syncconf` so far, in
        call order, as the stand-in recorded them (they hold the private
        key: show them only through `masked`)."""
        return [c.config for c in self.awg_calls() if c.config is not None]

    def masked(self, config):
        """`config` with the private key replaced, whatever line it is on."""
        lines = [f"PrivateKey = {HIDDEN}" if line.startswith("PrivateKey")
                 else line for line in config.splitlines()]
        return [line.replace(self.private_key, HIDDEN) for line in lines]

    def set_devices(self, devices):
        """The hub's list from now on, indented: the file is there to be
        edited by hand while the service runs."""
        write_atomically(self.hub.devices_file, json.dumps(devices, indent=2))

    def exchange(self, source, gateway, headers=()):
        """POST /exchange/session from `source` with curl; (status, body)."""
        try:
            reply = self.peer.curl(
                source, "/exchange/session",
                json.dumps({"hello": f"from {source}"}).encode(),
                headers=["Content-Type: application/json", *headers],
                gateway=gateway, timeout=10)
        except AssertionError as e:
            raise StepFailed(f"curl from {source}: {e}") from None
        return reply.status, reply.body.decode(errors="replace").strip()


class Walkthrough:
    """The narrated steps. Each step reads the sandbox's real state and
    raises StepFailed when it does not show what it should."""

    def __init__(self, box=None, out=sys.stdout):
        self.box = box
        self.out = out
        self.started = None

    def say(self, text, detail=()):
        stamp = "" if self.started is None else \
            f"[{time.monotonic() - self.started:4.1f} s] "
        print(f"{stamp}{text}", file=self.out)
        for line in detail:
            print(f"           {line}".rstrip(), file=self.out)
        self.out.flush()

    def wait(self, condition, timeout, what):
        """Polls `condition` until it gives a true value; fails when the
        service ends or `timeout` seconds pass first."""
        deadline = time.monotonic() + timeout
        while True:
            value = condition()
            if value:
                return value
            gateway = self.box.gateway
            if gateway is not None and gateway.poll() is not None:
                raise StepFailed(f"the service ended (exit status "
                                 f"{gateway.returncode}) while waiting for {what}")
            if time.monotonic() >= deadline:
                raise StepFailed(f"gave up after {timeout} s waiting for {what}")
            time.sleep(0.1)

    def run(self):
        self.introduce()
        self.start()
        self.host_setup()
        self.serving()
        self.refused_before_first_pass()
        self.first_pass()
        self.admitted_exchange()
        self.unlisted_refused()
        self.bad_list_refused()
        self.good_list_accepted()

    def introduce(self):
        box = self.box
        self.say("velnor-connect-gateway demo: the real service in a throw-away "
                 "sandbox")
        print(file=self.out)
        for line in picture(box):
            print(f"  {line}".rstrip(), file=self.out)
        print(file=self.out)
        gw, peer = box.gw.holder.pid, box.peer_ns.holder.pid
        link = box.link()
        self.say("  look inside   nsenter --net=/proc/"
                 f"{gw}/ns/net ip address      (the gateway host)")
        self.say("                nsenter --net=/proc/"
                 f"{peer}/ns/net ip address      (the devices)")
        self.say(f"  files         {box.config_path} (0600), state directory "
                 f"{box.state_dir} (0700)")
        self.say(f"  before        {TUNNEL}: MTU {link['mtu']}, addresses: "
                 f"{' '.join(box.addresses()) or 'none'}; routes: "
                 f"{', '.join(map(str, POOLS))} (made by the sandbox, as a tunnel "
                 "set-up would)")

    def start(self):
        self.box.start_service()
        self.started = time.monotonic()
        self.say("started: " + " ".join(self.box.gateway_argv))

    def host_setup(self):
        box = self.box

        def ready():
            link = box.link()
            addresses = box.addresses()
            if (link["mtu"] == 1280 and "UP" in link["flags"] and
                    all(f"{a}/32" in addresses for a in GATEWAY_ADDRESSES)):
                return link, addresses

        link, addresses = self.wait(ready, 15, f"the set-up of {TUNNEL}")
        self.say(f"host set up: {TUNNEL} has {' '.join(addresses)}, "
                 f"MTU {link['mtu']}, up")
        table = self.wait(box.table, 10, "the nftables table")
        rules = [MARKER, f'iifname "{TUNNEL}" tcp dport {PORT} accept',
                 f'iifname "{TUNNEL}" drop', f'oifname "{TUNNEL}" drop']
        if not all(rule in table for rule in rules):
            raise StepFailed(f"unexpected table:\n{table}")
        self.say(f"firewall: nftables table {' '.join(TABLE)} present: from "
                 f"{TUNNEL} only TCP port {PORT} reaches the host, nothing is "
                 "forwarded to or from it")

    def serving(self):
        listener = self.wait(self.box.listener, 15, f"the listener on port {PORT}")
        # ss writes a socket bound to an interface as ADDRESS%INTERFACE:PORT.
        local = next((w for w in listener.split() if w.endswith(f":{PORT}")), "")
        address, _, device = local.rpartition(":")[0].partition("%")
        if device != TUNNEL:
            raise StepFailed(f"the listener is not bound to {TUNNEL}: {listener}")
        if address in ("0.0.0.0", "*"):
            self.say(f"serving: listening on {GATEWAY_ADDRESSES[0]}:{PORT}, "
                     f"bound to {TUNNEL} (the same port answers on "
                     f"{' and '.join(GATEWAY_ADDRESSES[1:])}: any address, but "
                     f"only for what arrives through {TUNNEL})")
        else:
            self.say(f"serving: listening on {address}:{PORT}, bound to {device}")
        self.serving_since = time.monotonic()

    def refused_before_first_pass(self):
        box = self.box
        device = box.devices[0]
        answer = self.refused(device["address"], device["exchange"])
        if box.peer_list_requests():
            raise StepFailed("the first pass came before the exchange was tried")
        self.say(f"before the first pass: {device['id']} ({device['address']}) "
                 f"POST http://{device['exchange']}:{PORT}/exchange/session -> "
                 f"{answer}",
                 ["no peer list has been accepted since the start, so every "
                  "exchange is refused, listed device or not"])
        self.say("waiting for the first synchronisation: the service asks the "
                 "hub for its peer list 5 s after it began to serve, and admits "
                 "no device before a list has been accepted")

    def first_pass(self):
        box = self.box
        self.wait(box.peer_list_requests, 20, "the first peer-list request")
        self.say(f"hub asked for the peer list (POST /control/peers), "
                 f"{time.monotonic() - self.serving_since:.1f} s after serving began")
        wanted = sorted(d["id"] for d in box.devices)
        listed = self.wait(lambda: self._peers_json_ids() == wanted and box.peer_records(),
                           20, f"peers.json with {len(wanted)} devices")
        configs = box.awg_configs()
        if not configs:
            raise StepFailed("peers.json was written without an awg syncconf")
        self.say(f"tunnel: awg syncconf {TUNNEL} with {configs[-1].count('[Peer]')} "
                 "peers; the configuration it was handed (the stand-in keeps a "
                 "copy; the private key is not shown):", box.masked(configs[-1]))
        self.say(f"peers.json written: {len(listed)} devices",
                 [f"{d['id']}  {d['address']:<14} exchange {d['exchange']:<14} "
                  f"{d['name']}" for d in listed])
        self.show_routes()

    def _peers_json_ids(self):
        return sorted(d.get("id") for d in self.box.peer_records() or [])

    def show_routes(self):
        self.say(f"routes (ip -4 route show dev {TUNNEL}); the pool routes are "
                 "the sandbox's, the host routes the service's",
                 self.box.routes_text().splitlines())

    def admitted(self, device, headers=()):
        """The hub's echo of an exchange from `device`, once it is admitted."""
        box = self.box

        def answered():
            # The allowed-peer set is published just after peers.json is
            # written: a 403 in between means "not yet".
            reply = box.exchange(device["address"], device["exchange"], headers)
            return reply if reply[0] != 403 else None

        status, body = self.wait(answered, 5,
                                 f"the admission of {device['address']}")
        if status != 200:
            raise StepFailed(f"expected 200 from the hub, got {status}: {body}")
        echo = json.loads(body)
        if echo.get("peer") != device["address"] or echo.get("device") != device["id"]:
            raise StepFailed(f"the hub saw another peer: {body}")
        return body, echo

    def admitted_exchange(self):
        box = self.box
        device = box.devices[0]
        forged = box.devices[1]["address"]
        body, echo = self.admitted(device, [f"X-Velnor-Peer: {forged}"])
        self.say(f"exchange: {device['id']} ({device['address']}) POST "
                 f"http://{device['exchange']}:{PORT}/exchange/session -> "
                 "200, answered by the hub through the gateway",
                 [f"hub's echo: {body}",
                  f"the hub got X-Velnor-Peer: {echo['peer']} (the device's "
                  f"own X-Velnor-Peer: {forged} was dropped)"])

    def refused(self, source, gateway):
        status, body = self.box.exchange(source, gateway)
        if (status, body) != (403, FORBIDDEN):
            raise StepFailed(f"expected 403 {FORBIDDEN}, got {status}: {body}")
        return f"{status} {body}"

    def unlisted_refused(self):
        answer = self.refused(UNLISTED, GATEWAY_ADDRESSES[0])
        self.say(f"unlisted: {UNLISTED} POST /exchange/session -> {answer}")

    def _applied_state(self):
        box = self.box
        return box.peers_json(), len(box.awg_configs()), box.host_routes()

    def bad_list_refused(self):
        box = self.box
        short_key = base64.b64encode(os.urandom(31)).decode()
        self.newcomer = device("dev-d", "Front-desk printer", UNLISTED,
                               GATEWAY_ADDRESSES[0], short_key)
        before = self._applied_state()
        asked = box.peer_list_requests()
        box.set_devices(box.devices + [self.newcomer])
        self.say(f"hub: now also lists dev-d ({UNLISTED}) with a bad "
                 f"awg_public_key: {short_key} (base64 of 31 bytes, not 32); "
                 "waiting for the next pass (at most 5 s)")
        stderr = self.wait(lambda: box.peer_list_requests() > asked and
                           box.gateway_stderr(), 10,
                           "the warning about the refused list")
        if stderr != WARNING + "\n":
            raise StepFailed(f"expected the one line {WARNING!r} on standard "
                             f"error, got {stderr!r}")
        if self._applied_state() != before:
            raise StepFailed("the refused list changed peers.json, the tunnel "
                             "or the routes")
        answer = self.refused(UNLISTED, GATEWAY_ADDRESSES[0])
        kept = box.devices[0]
        self.admitted(kept)
        self.say("refused whole: one line on the service's standard error:",
                 [WARNING,
                  "peers.json, the tunnel (no awg syncconf) and the routes are "
                  "unchanged",
                  f"dev-d ({UNLISTED}) POST /exchange/session -> {answer}",
                  f"{kept['id']} ({kept['address']}) is still admitted -> 200"])

    def good_list_accepted(self):
        box = self.box
        fixed = dict(self.newcomer, awg_public_key=new_key())
        gone = box.devices[-1]
        listed = box.devices[:-1] + [fixed]
        configs = len(box.awg_configs())
        box.set_devices(listed)
        self.say(f"hub: dev-d's key corrected (base64 of 32 bytes) and "
                 f"{gone['id']} ({gone['address']}) removed; waiting for the "
                 "next pass (at most 5 s)")
        wanted = sorted(d["id"] for d in listed)

        def applied():
            routes = box.host_routes()
            return (self._peers_json_ids() == wanted and UNLISTED in routes and
                    gone["address"] not in routes)

        self.wait(applied, 15, f"peers.json with {', '.join(wanted)} and the "
                  "routes to match")
        peers = box.awg_configs()[configs:]
        if not peers:
            raise StepFailed("peers.json was written without an awg syncconf")
        self.say(f"accepted: awg syncconf {TUNNEL} with "
                 f"{peers[-1].count('[Peer]')} peers; peers.json now lists "
                 f"{', '.join(wanted)}; a route to {UNLISTED}, the route to "
                 f"{gone['address']} is gone")
        self.show_routes()
        self.admitted(fixed)
        self.say(f"admitted: dev-d ({UNLISTED}) POST http://{fixed['exchange']}:"
                 f"{PORT}/exchange/session -> 200, answered by the hub")

        def forbidden():
            try:
                return self.refused(gone["address"], gone["exchange"])
            except StepFailed:
                return None

        answer = self.wait(forbidden, 5, f"the refusal of {gone['address']}")
        self.say(f"removed: {gone['id']} ({gone['address']}) POST "
                 f"/exchange/session -> {answer}")
        if box.gateway_stderr() != WARNING + "\n":
            raise StepFailed("the service printed more than the one warning: "
                             f"{box.gateway_stderr()!r}")

    def stop(self):
        gateway = self.box.gateway
        gateway.send_signal(signal.SIGTERM)
        try:
            status = gateway.wait(timeout=15)
        except subprocess.TimeoutExpired:
            raise StepFailed("the service did not stop within 15 s of SIGTERM")
        if status != 0:
            raise StepFailed(f"the service ended with exit status {status}")
        self.say("stopped (SIGTERM): exit status 0")


def picture(box):
    """The sandbox as text: the namespaces, the veth between them, the hub
    and the addresses, as read back from the namespaces."""
    devices = {d["address"]: d["id"] for d in box.devices}
    kind = box.link(details=True).get("linkinfo", {}).get("info_kind", "?")
    left = [
        "gateway host (network and mount namespace)",
        "",
        "velnor-connect-gateway (started below)",
        None,  # the link, drawn across both columns
        "  gets 10.240.0.1, 172.30.0.1 and",
        "  192.168.240.1 from the service",
        f"lo {box.hub.listen_address}: the hub,",
        f"  tools/velnor-hub.py, {len(box.devices)} devices listed",
        "/usr/lib/velnor-connect/awg: the stand-in",
        "  tests/e2e/standins/awg (an overlay, in",
        "  this mount namespace only)",
    ]
    right = ["devices (network namespace)", "", "", PEER_LINK]
    for address in box.peer_addresses():
        right.append(f"  {address:<15} {devices.get(address, 'not listed yet')}")
    width = max(len(line) for line in left if line) + 2
    dashes = "-" * ((width - len(TUNNEL) - len(kind) - 6) // 2)
    link = f"{TUNNEL} <{dashes} {kind} {dashes}"
    left[3] = link + "-" * (width - len(link) - 2) + ">"
    rows = max(len(left), len(right))
    left += [""] * (rows - len(left))
    right += [""] * (rows - len(right))
    return [f"{l:<{width}}{r}" for l, r in zip(left, right)]


WHERE_NEXT = [
    "where next:",
    '  README.md, "Setting up a gateway host": the tunnel with awg-quick and',
    "      vn-center.conf, UDP port 20580 open on the uplink, the configuration",
    "      file, the package, starting and checking",
    '  README.md, "The hub": what a hub answers (tools/velnor-hub.py is a model)',
    '  README.md, "Troubleshooting", and the manual page:',
    "      man 8 velnor-connect-gateway once the package is installed, or",
    "      man ./docs/velnor-connect-gateway.8 from this tree",
    "  the package: cmake --build build --target package",
    "      apt install ./build/velnor-connect-gateway_*.deb",
]


def follow(walk):
    """Shows the service's standard error as it grows, until Ctrl-C (which
    raises Interrupted) or the end of the service."""
    box = walk.box
    gw, peer = box.gw.holder.pid, box.peer_ns.holder.pid
    walk.say("the service keeps running, a pass every 5 s. Try it yourself:", [
        f"a device:  nsenter --net=/proc/{peer}/ns/net curl -sS --interface "
        f"10.240.0.5 -X POST http://10.240.0.1:{PORT}/exchange/challenge",
        f"the hub:   edit {box.hub.devices_file} (the next pass applies it)",
        f"the host:  nsenter --net=/proc/{gw}/ns/net nft list ruleset",
        "Ctrl-C stops the service and removes the sandbox. The service's "
        "standard error follows (quiet while every pass succeeds):"])
    gateway = box.gateway
    with walk.box.stderr_file.open("rb") as err:
        err.seek(0, os.SEEK_END)  # what came before was shown by the walkthrough
        while True:
            chunk = err.read()
            if chunk:
                sys.stdout.write(chunk.decode(errors="replace"))
                sys.stdout.flush()
            elif gateway.poll() is not None:
                raise StepFailed(f"the service ended (exit status {gateway.returncode})")
            else:
                time.sleep(0.2)


def check_prerequisites(binary):
    if os.geteuid() != 0:
        return "the demo makes namespaces and a mount: run it as root"
    if not os.access(binary, os.X_OK):
        return f"no service binary at {binary}: run scripts/build.sh or pass --binary"
    missing = [p for p in ("unshare", "nsenter", "ip", "nft", "ss", "curl")
               if shutil.which(p) is None]
    if missing:
        return f"missing programs: {' '.join(missing)} (scripts/setup.sh installs them)"
    return None


def _interrupt(signum, frame):
    raise Interrupted()


def main():
    parser = argparse.ArgumentParser(
        description="Run velnor-connect-gateway in a throw-away sandbox and "
        "narrate what it does.")
    parser.add_argument("--binary", type=Path,
                        default=REPO / "build" / "velnor-connect-gateway",
                        help="the service binary (default: %(default)s)")
    parser.add_argument("--once", action="store_true",
                        help="stop after the walkthrough; exit status 0 when "
                        "every step passed")
    args = parser.parse_args()
    binary = args.binary.resolve()
    problem = check_prerequisites(binary)
    if problem:
        print(f"demo: {problem}", file=sys.stderr)
        return 1
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, _interrupt)
    tmp = Path(tempfile.mkdtemp(prefix="vn-demo-"))
    box = None
    walk = Walkthrough()
    status, following = 1, False
    try:
        box = walk.box = DemoSandbox(tmp, binary)
        walk.run()
        walk.say("walkthrough complete: every step passed")
        if args.once:
            walk.stop()
            status = 0
        else:
            following = True
            follow(walk)
    except (AssertionError, OSError, subprocess.SubprocessError) as e:
        walk.say(f"FAILED: {e}")
        text = box.gateway_stderr() if box is not None else ""
        if text:
            walk.say("the service's standard error:", text.splitlines())
    except Interrupted:
        # Ctrl-C is how the follow phase ends; earlier, it cuts the
        # walkthrough short (status 130). Either way the service is stopped
        # the way a host stops it, then the sandbox goes.
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        status = 0 if following else 130
        if not following:
            walk.say("interrupted: the walkthrough was cut short")
        if (box is not None and box.gateway is not None and
                box.gateway.poll() is None):
            print(flush=True)
            try:
                walk.stop()
            except StepFailed as e:
                walk.say(f"FAILED: {e}")
                status = 1 if following else 130
    finally:
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        if box is not None:
            box.close()
        shutil.rmtree(tmp, ignore_errors=True)
        print("sandbox removed: namespaces gone, temporary files deleted",
              flush=True)
    if status == 0:
        print("\n".join(WHERE_NEXT), flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
