"""The host setup undone while the service serves: what it puts back (and
says so on one line), what ends the run, what never sets it off, and what a
crash left in the state directory."""

import os
import time

import pytest

from harness import devices as dv
from harness.sandbox import TUNNEL
from harness.scenario import A, B, C, admitted, exchange, wait_admitted, wait_passes
from harness.wait import wait_until

requires = pytest.mark.requires

GATEWAY_ADDRESSES = ["10.240.0.1/32", "172.30.0.1/32", "192.168.240.1/32"]
TABLE = "inet velnor_connect_gateway"
FOREIGN = ("table inet velnor_connect_gateway {\n"
           " chain input { type filter hook input priority 0; policy accept; }\n"
           "}\n")


def remake_tunnel(host):
    """vn-center deleted and made again at once, as a tunnel restart does:
    the same name under a new interface index."""
    host.gw.run("sh", "-ec", f"ip link delete {TUNNEL}; ip link add {TUNNEL} "
                f"type veth peer name vn-peer netns {host.peer_ns.holder.pid}")


def foreign_listing(host):
    """nft's listing of the foreign table, made in the peer namespace."""
    host.peer_ns.run("nft", "-f", "-", input=FOREIGN)
    listing = host.peer_ns.run("nft", "list", "table", *TABLE.split()).stdout
    host.peer_ns.run("nft", "delete", "table", *TABLE.split())
    return listing


def replace_table_by_a_foreign_one(host):
    host.nft(f"delete table {TABLE}\n" + FOREIGN)


# What is done to the host, and what the service must do about it: put the
# setup back and say what it found ("restored", words of its line), or end
# the run with a code ("ends", code).
CASES = {
    "table deleted": (lambda h: h.gw.run("nft", "delete", "table", *TABLE.split()),
                      ("restored", "firewall table")),
    "ruleset flushed": (lambda h: h.gw.run("nft", "flush", "ruleset"),
                        ("restored", "firewall table")),
    "chain emptied": (lambda h: h.gw.run("nft", "flush", "chain", *TABLE.split(),
                                         "input"),
                      ("restored", "firewall table")),
    "address deleted": (lambda h: h.gw.run("ip", "address", "delete",
                                           "172.30.0.1/32", "dev", TUNNEL),
                        ("restored", "addresses")),
    "MTU changed": (lambda h: h.gw.run("ip", "link", "set", TUNNEL, "mtu", "1400"),
                    ("restored", "link")),
    "link down and up": (lambda h: h.gw.run("sh", "-ec",
                                            f"ip link set {TUNNEL} down; "
                                            f"ip link set {TUNNEL} up"),
                         ("restored", "device routes")),
    "interface deleted": (lambda h: h.gw.run("ip", "link", "delete", TUNNEL),
                          ("ends", "CONNECT_AWG_INTERFACE_MISSING")),
    "interface made again": (remake_tunnel,
                             ("ends", "CONNECT_AWG_INTERFACE_MISSING")),
    "foreign table in its place": (replace_table_by_a_foreign_one,
                                   ("ends", "CONNECT_FIREWALL_NOT_OWNED")),
}


def setup_in_place(host, table):
    link = host.link()
    return (sorted(host.addresses()) == GATEWAY_ADDRESSES and link["mtu"] == 1280
            and "UP" in link["flags"] and host.table() == table
            and "10.240.0.5" in host.routes())


@requires("serve", "sync")
@pytest.mark.parametrize("case", list(CASES))
def test_undone_host_setup_is_put_back_or_ends_the_run(host, synced, case):
    undo, (outcome, what) = CASES[case]
    table = host.table()
    assert setup_in_place(host, table)
    undo(host)
    undone = time.monotonic()

    if outcome == "ends":
        assert (synced.wait(10), synced.stderr) == (1, what + "\n")
        if case == "foreign table in its place":
            assert host.table() == foreign_listing(host)  # left untouched
        return

    # The line comes once the restore is complete.
    wait_until(lambda: synced.stderr or not synced.running(), 5,
               "the restore's line")
    assert time.monotonic() - undone < 5
    assert synced.running(), synced.stderr
    assert setup_in_place(host, table)
    # Serving went on: the same process answers the peer's exchanges.
    assert admitted(host, A)
    [line] = synced.warnings()
    assert line.startswith("host setup undone (") and line.endswith("); restored\n")
    assert what in line
    # Once put back, nothing more happens: the restore's own changes and the
    # passes that follow find everything in place.
    wait_passes(host, 2, synced)
    assert synced.warnings() == [line]
    assert synced.stop() == 0


@requires("serve", "sync")
def test_passes_that_change_the_list_start_no_host_setup_command(host):
    host.add_pool_routes()
    programs = host.record_programs()
    host.hub.set_devices([A])
    gateway = host.start_gateway()
    gateway.wait_listening()
    wait_admitted(host, A, gateway)
    startup = programs()
    setup = [p for p in startup if p.startswith(("ip address", "ip link", "nft"))]
    assert len(setup) == 6, startup

    # Devices join and leave: routes replaced and deleted, the tunnel
    # reconfigured, pass after pass.
    for devices, check in (([A, B], lambda: admitted(host, B)),
                           ([B], lambda: exchange(host, A).status == 403),
                           ([B, C], lambda: admitted(host, C)),
                           ([A, C], lambda: admitted(host, A))):
        host.hub.set_devices(devices)
        wait_until(check, 20, f"the list {[d['id'] for d in devices]} applied")
    runs = programs()[len(startup):]
    assert runs and all(r.startswith(("ip route", "ip -j -4 route")) for r in runs), runs

    # An unchanged list starts no program at all.
    calls = len(host.awg_calls())
    before = len(programs())
    wait_passes(host, 2, gateway)
    assert (len(programs()), len(host.awg_calls())) == (before, calls)
    assert gateway.stderr == ""
    assert gateway.stop() == 0


@requires("host_setup", "startup_apply")
def test_temporary_files_a_crash_left_are_removed_at_start(host):
    for name in (".peers-123", ".velnor-write-42", ".peers-12a"):
        path = host.state_dir / name
        path.write_text("[Interface]\nPrivateKey = " + dv.PRIVATE_KEY + "\n")
        os.chmod(path, 0o600)
    gateway = host.start_gateway()
    wait_until(lambda: "peers.json" in host.state_files()
               or not gateway.running(), 20, "peers.json written")
    assert gateway.running(), gateway.stderr
    # Only our own name forms go; a name that merely looks alike stays.
    wait_until(lambda: host.state_files() == [".peers-12a", "peers.json"], 10,
               "the leftovers removed")
