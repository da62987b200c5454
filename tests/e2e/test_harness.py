"""Self-checks of the end-to-end harness: the sandbox, the reference hub and
the stand-in AmneziaWG tool behave as the service's cases assume, without
the service."""

import http.client
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from harness import devices as dv
from harness import sandbox as sandbox_module
from harness.hub import GATEWAY_KEY, HUB_ADDRESS, HUB_PORT, header
from harness.namespaces import CommandFailed, Namespace
from harness.sandbox import (AWG_STANDIN, AwgCall, PEER_ADDRESSES, TUNNEL,
                             Sandbox)
from harness.wait import wait_until


def test_sandbox_is_private(sandbox):
    sandbox.add_tunnel()
    assert sandbox.link()["ifname"] == TUNNEL
    assert "UP" not in sandbox.link()["flags"]
    peer = json.loads(sandbox.peer_ns.run("ip", "-j", "-4", "address", "show",
                                          "dev", "vn-peer").stdout)
    assert sorted(a["local"] for a in peer[0]["addr_info"]) == sorted(PEER_ADDRESSES)
    # The machine's own namespace has neither the link nor the stand-in.
    assert subprocess.run(["ip", "link", "show", TUNNEL],
                          capture_output=True).returncode != 0
    assert not os.path.exists("/usr/lib/velnor-connect")
    inside = sandbox.gw.run("test", "-x", "/usr/lib/velnor-connect/awg",
                            mounts=True, check=False)
    assert inside.returncode == 0
    # The overlay is read-only: nothing written inside can reach /usr/lib.
    write = sandbox.gw.run("touch", "/usr/lib/velnor-connect/x", mounts=True,
                           check=False)
    assert write.returncode != 0


def test_a_failed_set_up_leaves_no_namespace_behind(tmp_path, monkeypatch):
    made = []

    class PeerFails(Namespace):
        def __init__(self, *args, **kwargs):
            if made:
                raise CommandFailed("namespace set-up failed: (by the test)")
            super().__init__(*args, **kwargs)
            made.append(self)

    monkeypatch.setattr(sandbox_module, "Namespace", PeerFails)
    with pytest.raises(CommandFailed, match="by the test"):
        Sandbox(tmp_path / "box", tmp_path / "no-binary")
    [gateway_namespace] = made
    try:
        assert gateway_namespace.holder.poll() is not None
    finally:
        gateway_namespace.close()


def running(pid):
    """True while `pid` exists and is not a zombie."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return False
    return stat.rpartition(")")[2].split()[0] != "Z"


# A program that makes a tied namespace, starts a process inside, says
# both process ids and waits to be killed.
TIED = """
import sys, time
sys.path.insert(0, sys.argv[1])
from harness.namespaces import Namespace
ns = Namespace(tied=True)
inside = ns.popen(["sleep", "1000"])
print(ns.holder.pid, inside.pid, flush=True)
time.sleep(1000)
"""


def test_a_tied_namespace_ends_with_its_program_even_on_sigkill():
    program = subprocess.Popen(
        [sys.executable, "-c", TIED, str(Path(__file__).parent)],
        stdout=subprocess.PIPE, text=True)
    pids = []
    try:
        holder, inside = pids = [int(p) for p in program.stdout.readline().split()]
        net = os.stat(f"/proc/{holder}/ns/net").st_ino
        # nsenter enters the namespace just after it starts.
        wait_until(lambda: os.stat(f"/proc/{inside}/ns/net").st_ino == net, 10,
                   "the process to enter the namespace")
        # Sessions of their own: a terminal's Ctrl-C reaches only the program.
        assert [os.getsid(p) for p in pids] == pids
        program.kill()
        program.wait()
        wait_until(lambda: not any(running(p) for p in pids), 10,
                   "the holder and the process inside to end")
    finally:
        program.kill()
        program.wait()
        for pid in filter(running, pids):
            os.kill(pid, signal.SIGKILL)


def test_peer_reaches_a_listener_on_the_gateway_address(sandbox):
    # Do by hand what the service will do: gateway address, link up, a host
    # route back to the device, a listener on port 9081.
    sandbox.add_tunnel()
    sandbox.gw.run("ip", "address", "add", "10.240.0.1/32", "dev", TUNNEL)
    sandbox.gw.run("ip", "link", "set", TUNNEL, "up")
    sandbox.gw.run("ip", "route", "add", "10.240.0.5/32", "dev", TUNNEL)
    with sandbox.gw.socket() as listener:
        listener.bind(("10.240.0.1", 9081))
        listener.listen()
        with sandbox.peer.connect("10.240.0.5"):
            conn, address = listener.accept()
            conn.close()
    assert address[0] == "10.240.0.5"
    assert sandbox.routes() == ["10.240.0.5"]


def hub_request(sandbox, path, key=GATEWAY_KEY, body=b"{}", method="POST",
                headers=None, connection=None):
    if connection is None:
        s = sandbox.gw.socket()
        s.settimeout(10)
        s.connect((HUB_ADDRESS, HUB_PORT))
        connection = http.client.HTTPConnection(HUB_ADDRESS, HUB_PORT)
        connection.sock = s
    all_headers = dict(headers or {})
    if key is not None:
        all_headers["X-Velnor-Gateway-Key"] = key
    connection.request(method, path, body=body, headers=all_headers)
    answer = connection.getresponse()
    return answer.status, answer.getheaders(), answer.read(), connection


class TestHub:
    def test_peer_list_needs_the_key(self, sandbox):
        devices = [dv.device("a", "10.240.0.5", 1)]
        hub = sandbox.start_hub(devices)
        # Missing, wrong, one byte longer, the same length with the last
        # byte wrong, and bytes outside ASCII (which must be refused, not
        # break the comparison).
        wrong = [None, "wrong", GATEWAY_KEY + " ", GATEWAY_KEY[:-1] + "X",
                 (GATEWAY_KEY[:-1] + "\u00e9").encode()]
        for key in wrong:
            status, _, body, _ = hub_request(sandbox, "/control/peers", key=key)
            assert (status, json.loads(body)) == (
                403, {"error": {"code": "FORBIDDEN"}})
        status, headers, body, _ = hub_request(sandbox, "/control/peers")
        assert status == 200
        assert dict(headers)["Content-Type"] == "application/json"
        assert json.loads(body) == {"data": devices}
        logged = hub.peer_list_requests()
        assert [r["key_ok"] for r in logged] == [False] * len(wrong) + [True]
        # The key's value is never written to the log.
        assert GATEWAY_KEY not in hub.log_file.read_text()
        assert header(logged[-1], "X-Velnor-Gateway-Key") == "(key)"

    def test_exchange_echo_on_one_kept_alive_connection(self, sandbox):
        sandbox.start_hub([dv.device("a", "10.240.0.5", 1)])
        connection = None
        for path, endpoint in (("/exchange/session", "session"),
                               ("/exchange/challenge", "challenge"),
                               ("/exchange/sample", "sample")):
            status, _, body, connection = hub_request(
                sandbox, path, body=b"12345", connection=connection,
                headers={"X-Velnor-Peer": "10.240.0.5"})
            assert status == 200
            assert json.loads(body) == {
                "peer": "10.240.0.5", "device": "a", "method": "POST",
                "path": path, "endpoint": endpoint, "body_length": 5}
        status, _, _, _ = hub_request(sandbox, "/exchange/other")
        assert status == 404

    def test_device_file_is_read_again_when_it_changes(self, sandbox):
        hub = sandbox.start_hub([dv.device("a", "10.240.0.5", 1)])
        replaced = [dv.device("b", "172.30.0.9", 2, revoked=True)]
        hub.set_devices(replaced)
        _, _, body, _ = hub_request(sandbox, "/control/peers")
        assert json.loads(body) == {"data": replaced}

    def test_control_file_steers_the_answers(self, sandbox, tmp_path):
        hub = sandbox.start_hub([])
        raw = tmp_path / "raw"
        raw.write_bytes(b"not json")
        hub.set_control({"peers": {"status": 500, "body": "down"},
                         "exchange": {"body_file": str(raw),
                                      "content_type": "text/plain"}})
        status, _, body, _ = hub_request(sandbox, "/control/peers")
        assert (status, body) == (500, b"down")
        status, headers, body, _ = hub_request(sandbox, "/exchange/session")
        assert (status, dict(headers)["Content-Type"], body) == (
            200, "text/plain", b"not json")
        hub.set_control({"peers": {"drop": True}})
        with pytest.raises((http.client.HTTPException, ConnectionError)):
            hub_request(sandbox, "/control/peers")
        hub.set_control({"peers": {"gzip": True}})
        status, headers, body, _ = hub_request(
            sandbox, "/control/peers", headers={"Accept-Encoding": "gzip"})
        assert dict(headers)["Content-Encoding"] == "gzip"
        assert body.startswith(b"\x1f\x8b")

    def test_a_schedule_gives_each_request_its_own_rule(self, sandbox):
        hub = sandbox.start_hub([])
        schedule = {"peers": [{"status": 500}, {"raw": "garbage"},
                              {"trickle": 0.4, "body": "slow body"}, {}]}
        hub.set_control(schedule)
        assert hub_request(sandbox, "/control/peers")[0] == 500
        with pytest.raises((http.client.HTTPException, ConnectionError)):
            hub_request(sandbox, "/control/peers")
        status, _, body, _ = hub_request(sandbox, "/control/peers")
        assert (status, body) == (200, b"slow body")
        # The last rule holds from then on; rewriting the file starts over.
        for _ in range(2):
            _, _, body, _ = hub_request(sandbox, "/control/peers")
            assert body == b'{"data": []}\n'
        hub.set_control({"peers": [{"status": 503}, {}], "exchange": {}})
        assert hub_request(sandbox, "/control/peers")[0] == 503

    def test_a_held_request_is_logged_before_the_answer(self, sandbox):
        hub = sandbox.start_hub([])
        hub.set_control({"exchange": {"delay": 30}})
        s = sandbox.gw.socket()
        s.settimeout(10)
        s.connect((HUB_ADDRESS, HUB_PORT))
        s.sendall(b"POST /exchange/sample HTTP/1.1\r\nHost: h\r\n"
                  b"Content-Length: 0\r\n\r\n")
        wait_until(lambda: hub.requests("/exchange/sample"), 10, "the log line")
        s.close()


def run_awg(tmp_path, args, config=None):
    record = tmp_path / "record"
    record.mkdir(exist_ok=True)
    if config is not None:
        path = tmp_path / ".peers-123"
        path.write_text(config)
        path.chmod(0o600)
        args = args + [str(path)]
    done = subprocess.run([str(AWG_STANDIN), *args], capture_output=True,
                          text=True, env=dict(os.environ, VN_AWG_RECORD_DIR=str(record)),
                          timeout=10)
    return done, record


GOOD = dv.tunnel_config(dv.PRIVATE_KEY, [dv.device("a", "10.240.0.5", 1),
                                         dv.device("b", "172.30.0.9", 2)])


class TestAwgStandIn:
    @pytest.mark.parametrize("config", [
        dv.tunnel_config(dv.PRIVATE_KEY, []),
        GOOD,
    ], ids=["no peers", "two peers"])
    def test_accepts_and_records_the_rendered_form(self, tmp_path, config):
        done, record = run_awg(tmp_path, ["syncconf", "vn-center"], config)
        assert (done.returncode, done.stderr) == (0, "")
        [call] = AwgCall.all(record)
        assert call.argv == ["syncconf", "vn-center", str(tmp_path / ".peers-123")]
        assert (call.config, call.mode, call.exit) == (config, 0o600, 0)

    @pytest.mark.parametrize("config, problem", [
        pytest.param(GOOD.replace("H4 = 32345-32350\n", ""), "lacks H4",
                     id="missing setting"),
        pytest.param(GOOD.replace(dv.PRIVATE_KEY, dv.PRIVATE_KEY[:40] + "AA=="),
                     "bad PrivateKey", id="31-byte key"),
        pytest.param(GOOD.replace("10.240.0.5/32", "10.240.0.0/24"),
                     "bad AllowedIPs", id="not a /32"),
        pytest.param(GOOD.replace("10.240.0.5/32", "10.240.0.05/32"),
                     "bad AllowedIPs", id="leading zero"),
        pytest.param(GOOD.replace("\n\n[Peer]", "\n[Peer]", 1),
                     "no empty line before [Peer]", id="no empty line"),
        pytest.param(GOOD.replace("\n\n[Peer]", "\n\n\n[Peer]", 1),
                     "empty line not followed", id="two empty lines"),
        pytest.param(GOOD + "\n", "empty line not followed",
                     id="final empty line"),
        pytest.param(GOOD.replace("Jc = 5", "Jc=5"), "not 'Name = value'",
                     id="no spaces"),
        pytest.param(GOOD.replace("\n", "\r\n"), "carriage return", id="CRLF"),
        pytest.param(GOOD + "Endpoint = 1.2.3.4:5\n", "Endpoint does not belong",
                     id="foreign setting"),
        pytest.param(GOOD.replace(dv.key(2), dv.key(1)), "PublicKey",
                     id="repeated peer key"),
        pytest.param(GOOD[:-1], "line feed", id="unterminated"),
        pytest.param("[Peer]\n" + GOOD, "must begin with [Interface]",
                     id="peer first"),
    ])
    def test_refuses_a_malformed_file(self, tmp_path, config, problem):
        done, record = run_awg(tmp_path, ["syncconf", "vn-center"], config)
        assert done.returncode == 1
        assert problem in done.stderr
        assert AwgCall.all(record)[0].exit == 1

    @pytest.mark.parametrize("args", [[], ["syncconf", "vn-center"],
                                      ["setconf", "vn-center", "/dev/null"],
                                      ["syncconf", "wg0", "/dev/null"]],
                             ids=" ".join)
    def test_refuses_other_commands(self, tmp_path, args):
        done, _ = run_awg(tmp_path, args)
        assert done.returncode == 1 and "Usage" in done.stderr

    def test_exit_status_and_hang_are_steered_by_files(self, tmp_path):
        record = tmp_path / "record"
        record.mkdir()
        (record / "exit-status").write_text("3")
        done, _ = run_awg(tmp_path, ["syncconf", "vn-center"], GOOD)
        assert done.returncode == 3
        (record / "hang").write_text("")
        config = tmp_path / ".peers-123"
        process = subprocess.Popen(
            [str(AWG_STANDIN), "syncconf", "vn-center", str(config)],
            env=dict(os.environ, VN_AWG_RECORD_DIR=str(record)))
        wait_until(lambda: len(AwgCall.all(record)) == 2 and
                   AwgCall.all(record)[1].config is not None, 10, "the record")
        time.sleep(0.2)
        assert process.poll() is None
        process.send_signal(signal.SIGKILL)
        process.wait()
        assert AwgCall.all(record)[1].exit is None

    def test_hang_once_holds_only_the_call_that_takes_it(self, tmp_path):
        record = tmp_path / "record"
        record.mkdir()
        (record / "hang-once").write_text("")
        config = tmp_path / ".peers-123"
        config.write_text(GOOD)
        config.chmod(0o600)
        process = subprocess.Popen(
            [str(AWG_STANDIN), "syncconf", "vn-center", str(config)],
            env=dict(os.environ, VN_AWG_RECORD_DIR=str(record)))
        try:
            wait_until(lambda: not (record / "hang-once").exists(), 10,
                       "the hang taken")
            done, _ = run_awg(tmp_path, ["syncconf", "vn-center"], GOOD)
            assert done.returncode == 0
            assert process.poll() is None
        finally:
            process.kill()
            process.wait()
