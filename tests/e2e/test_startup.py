"""Starting the service on a host: the order of the stages, what each one
changes on the host, and how each one fails."""

import os
import re
import signal
import socket
import time

import pytest

from harness import devices as dv
from harness.sandbox import TUNNEL, good_config
from harness.scenario import A, C
from harness.wait import wait_until

requires = pytest.mark.requires

GATEWAY_ADDRESSES = ["10.240.0.1/32", "172.30.0.1/32", "192.168.240.1/32"]
MARKER = 'comment "Velnor Connect dedicated gateway"'
TABLE_DEFINITION = """table inet velnor_connect_gateway {
 comment "Velnor Connect dedicated gateway"
 chain input { type filter hook input priority -25; policy accept;
  iifname "vn-center" tcp dport 9081 accept
  iifname "vn-center" drop
 }
 chain forward { type filter hook forward priority -25; policy accept;
  iifname "vn-center" drop
  oifname "vn-center" drop
 }
}
"""


def reference_listing(sandbox):
    """nft's own listing of the service's table definition, made in the
    peer namespace, where nothing else runs."""
    sandbox.peer_ns.run("nft", "-f", "-", input=TABLE_DEFINITION)
    listing = sandbox.peer_ns.run("nft", "list", "table", "inet",
                                  "velnor_connect_gateway").stdout
    sandbox.peer_ns.run("nft", "delete", "table", "inet", "velnor_connect_gateway")
    return listing


def ends_with(gateway, status, stderr, timeout=30):
    assert (gateway.wait(timeout), gateway.stderr) == (status, stderr)


def peers_json_identity(sandbox):
    try:
        return os.stat(sandbox.state_dir / "peers.json").st_ino
    except FileNotFoundError:
        return None


def start_and_wait_startup_apply(sandbox):
    """Starts the service and waits until its startup apply has recorded
    the list: peers.json is always replaced by a new file."""
    before = peers_json_identity(sandbox)
    gateway = sandbox.start_gateway()
    wait_until(lambda: peers_json_identity(sandbox) not in (None, before)
               or not gateway.running(), 20, "peers.json written")
    assert gateway.running(), gateway.stderr
    return gateway


@requires("hub_check")
@pytest.mark.parametrize("config", [
    good_config(hub="https://10.20.0.5:8080"),
    good_config(hub="http://127.0.0.1:8080"),
    good_config(hub="http://hub.example:8080"),
    good_config(hub="http://10.20.0.5:8080/"),
    good_config(gateway_key=""),
    "null",
], ids=["https", "loopback", "host name", "path", "empty key", "null file"])
def test_an_unusable_hub_or_key_ends_the_run_before_the_interface_wait(
        sandbox, config):
    # There is no vn-center: a lookup would keep the service waiting 5 s.
    sandbox.write_config(config)
    gateway = sandbox.start_gateway()
    ends_with(gateway, 1, "CONNECT_GATEWAY_CONFIG_INVALID\n")
    assert time.monotonic() - gateway.started < 4
    assert sandbox.awg_calls() == [] and sandbox.state_files() == []
    assert sandbox.table() is None


@requires("interface_wait")
def test_without_the_interface_the_run_ends_after_about_five_seconds(sandbox):
    sandbox.start_hub([])
    gateway = sandbox.start_gateway()
    ends_with(gateway, 1, "CONNECT_AWG_INTERFACE_MISSING\n")
    assert 4 <= time.monotonic() - gateway.started < 20
    assert sandbox.table() is None and sandbox.awg_calls() == []
    assert sandbox.hub.requests() == []


@requires("interface_wait", "host_setup")
def test_an_interface_made_during_the_wait_is_taken(sandbox):
    sandbox.start_hub([])
    gateway = sandbox.start_gateway()
    time.sleep(2)
    assert gateway.running()
    sandbox.add_tunnel()
    wait_until(lambda: sandbox.table() is not None or not gateway.running(),
               15, "the firewall table")
    assert gateway.running(), gateway.stderr
    assert sandbox.addresses() == GATEWAY_ADDRESSES


@requires("interface_wait")
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT],
                         ids=["SIGTERM", "SIGINT"])
def test_a_stop_signal_during_the_interface_wait_ends_the_process_silently(
        sandbox, sig):
    gateway = sandbox.start_gateway()
    time.sleep(1)
    assert gateway.running()
    gateway.send(sig)
    ends_with(gateway, -sig, "")
    assert sandbox.awg_calls() == [] and sandbox.state_files() == []


@requires("host_setup", "startup_apply")
def test_host_setup_gives_the_tunnel_its_addresses_link_and_table(host):
    reference = reference_listing(host)
    start_and_wait_startup_apply(host)
    assert host.addresses() == GATEWAY_ADDRESSES
    link = host.link()
    assert link["mtu"] == 1280 and "UP" in link["flags"]
    assert host.table() == reference


@requires("host_setup", "startup_apply")
def test_the_table_closes_the_hosts_other_ports_to_the_tunnel(host):
    host.write_peers([A])
    host.gw.run("ip", "address", "add", "10.240.0.1/32", "dev", TUNNEL)
    host.add_routes("10.240.0.5/32")
    with host.gw.socket() as other:
        other.bind(("0.0.0.0", 9082))
        other.listen()
        # Another service of the host is reachable through the tunnel before
        # the gateway starts...
        host.peer.connect("10.240.0.5", port=9082, timeout=5).close()
        start_and_wait_startup_apply(host)
        # ...and no longer once the gateway's table is in place.
        with pytest.raises(socket.timeout):
            host.peer.connect("10.240.0.5", port=9082, timeout=2)


@requires("host_setup", "startup_apply")
def test_a_restart_replaces_its_own_table_and_repeats_the_addresses(host):
    reference = reference_listing(host)
    # What an earlier start left, plus a rule added by hand since.
    host.nft(TABLE_DEFINITION)
    host.nft('add rule inet velnor_connect_gateway input '
             'iifname "vn-center" udp dport 53 accept\n')
    host.gw.run("ip", "address", "add", "10.240.0.1/32", "dev", TUNNEL)
    assert "udp dport 53" in host.table()
    start_and_wait_startup_apply(host)
    assert host.table() == reference
    assert host.addresses() == GATEWAY_ADDRESSES


@requires("host_setup")
def test_a_foreign_table_of_the_same_name_is_refused_and_left_alone(host):
    host.nft("table inet velnor_connect_gateway {\n"
             " chain input { type filter hook input priority 0; policy accept; }\n"
             "}\n")
    before = host.table()
    gateway = host.start_gateway()
    ends_with(gateway, 1, "CONNECT_FIREWALL_NOT_OWNED\n")
    assert host.table() == before
    # The steps before the probe were done and stay.
    assert host.addresses() == GATEWAY_ADDRESSES
    assert "UP" in host.link()["flags"]
    assert host.awg_calls() == []


@requires("host_setup", "startup_apply")
def test_a_bad_private_key_ends_the_run_after_host_setup(host):
    host.write_config(good_config(private_key=dv.PRIVATE_KEY[:40] + "AA=="))
    host.write_peers([A])
    gateway = host.start_gateway()
    ends_with(gateway, 1, "CONNECT_GATEWAY_KEY_INVALID\n")
    assert host.table() is not None
    assert host.addresses() == GATEWAY_ADDRESSES
    assert host.awg_calls() == []
    assert host.state_files() == ["peers.json"]


def untrusted_peer_states(state_dir):
    """Ways to leave a peers.json the service must not trust or use."""
    path = state_dir / "peers.json"

    def mode_0644():
        path.write_text(dv.json_text([A]))
        os.chmod(path, 0o644)

    def symlink():
        target = state_dir.parent / "elsewhere.json"
        target.write_text(dv.json_text([A]))
        os.chmod(target, 0o600)
        os.symlink(target, path)

    def not_json():
        path.write_text("[{")
        os.chmod(path, 0o600)

    def an_object():
        path.write_text(dv.json_text(A))
        os.chmod(path, 0o600)

    return {"mode 0644": mode_0644, "symbolic link": symlink,
            "not JSON": not_json, "an object": an_object}


@requires("host_setup", "startup_apply")
@pytest.mark.parametrize("case", ["mode 0644", "symbolic link", "not JSON",
                                  "an object"])
def test_an_untrusted_peer_state_ends_the_run_after_host_setup(host, case):
    untrusted_peer_states(host.state_dir)[case]()
    gateway = host.start_gateway()
    ends_with(gateway, 1, "CONNECT_PEER_STATE_INVALID\n")
    assert host.table() is not None
    assert host.awg_calls() == []


@requires("host_setup", "startup_apply")
def test_startup_restores_the_last_accepted_peers(host):
    host.write_peers([A, C])
    # Host routes left from before: a device no longer listed, the pool's
    # base and gateway addresses, a wider pool route and one outside pools.
    host.add_routes("10.240.0.99/32", "10.240.0.0/32", "10.240.0.1/32",
                    "10.240.0.0/16", "192.168.1.7/32")
    gateway = host.start_gateway()
    expected_routes = sorted(["10.240.0.5", "10.240.0.6", "10.240.0.1",
                              "10.240.0.0/16", "192.168.1.7"])
    wait_until(lambda: host.routes() == expected_routes or not gateway.running(),
               20, f"routes {expected_routes}")
    assert gateway.running(), gateway.stderr
    [call] = host.awg_calls()
    assert call.argv[:2] == ["syncconf", "vn-center"]
    assert re.fullmatch(re.escape(str(host.state_dir)) + r"/\.peers-\d+",
                        call.argv[2])
    assert (call.config, call.mode, call.exit) == (
        dv.tunnel_config(dv.PRIVATE_KEY, [A, C]), 0o600, 0)
    wait_until(lambda: host.state_files() == ["peers.json"], 10,
               "the temporary file to go")
    assert host.peers_json() == dv.json_text([A, C]).encode()
    assert host.peers_json_mode() == 0o600


@requires("host_setup", "startup_apply")
def test_startup_without_peer_state_applies_and_records_no_peers(host):
    host.add_routes("172.30.0.44/32")
    start_and_wait_startup_apply(host)
    assert host.peers_json() in (b"null", b"[]")
    assert host.peers_json_mode() == 0o600
    [call] = host.awg_calls()
    assert call.config == dv.tunnel_config(dv.PRIVATE_KEY, [])
    assert host.routes() == []


@requires("host_setup", "startup_apply")
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT],
                         ids=["SIGTERM", "SIGINT"])
def test_a_stop_signal_kills_a_hanging_tunnel_tool_and_fails_the_start(host, sig):
    host.write_peers([A])
    before = host.peers_json()
    host.awg_control(hang="")
    gateway = host.start_gateway()
    call = wait_until(lambda: host.awg_calls() or not gateway.running(), 20,
                      "the awg call")[0]
    gateway.send(sig)
    ends_with(gateway, 1, "CONNECT_PEER_APPLY_FAILED\n")
    assert not os.path.exists(f"/proc/{call.pid}")
    assert host.awg_calls()[0].exit is None
    assert host.state_files() == ["peers.json"]
    assert host.peers_json() == before
    assert host.routes() == []


@requires("host_setup", "startup_apply")
def test_a_failing_tunnel_tool_fails_the_start_before_any_route(host):
    host.write_peers([A])
    host.awg_control(exit_status=1)
    gateway = host.start_gateway()
    ends_with(gateway, 1, "CONNECT_PEER_APPLY_FAILED\n")
    assert [c.exit for c in host.awg_calls()] == [1]
    assert host.routes() == []
    assert host.state_files() == ["peers.json"]


@requires("host_setup", "startup_apply")
@pytest.mark.parametrize("program, words, status, output, code", [
    ("/usr/sbin/ip", "address replace 172.30.0.1/32", 1, "",
     "CONNECT_ADDRESS_SETUP_FAILED"),
    ("/usr/sbin/ip", "link set", 1, "", "CONNECT_LINK_SETUP_FAILED"),
    ("/usr/sbin/nft", "-f", 1, "", "CONNECT_FIREWALL_SETUP_FAILED"),
    ("/usr/sbin/ip", "route replace", 2, "", "CONNECT_PEER_ROUTE_FAILED"),
    ("/usr/sbin/ip", "route show", 1, "", "CONNECT_PEER_ROUTE_FAILED"),
    ("/usr/sbin/ip", "route show", 0, "not json",
     "CONNECT_ROUTE_INVENTORY_INVALID"),
], ids=["address", "link", "firewall", "route", "route listing", "inventory"])
def test_a_failing_host_command_ends_the_start_with_its_code(
        host, program, words, status, output, code):
    # The real ip and nft, except for the one command line that fails.
    host.write_peers([A])
    before = host.peers_json()
    host.break_program(program, words, status, output)
    gateway = host.start_gateway()
    ends_with(gateway, 1, code + "\n")
    assert host.peers_json() == before
    if code.startswith("CONNECT_PEER") or code.startswith("CONNECT_ROUTE"):
        # The tunnel was configured before the routes.
        assert [c.exit for c in host.awg_calls()] == [0]
    else:
        assert host.awg_calls() == []
    assert host.state_files() == ["peers.json"]
