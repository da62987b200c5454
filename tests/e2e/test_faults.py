"""Faults that must lose nothing: a full state directory, a flapping hub and
hanging host programs. Each one fails what it touches (a pass with one
warning line, or the start with its error), leaves the last accepted list in
peers.json and in admission, leaves no temporary file and no process behind,
and the service recovers as soon as the fault is gone."""

import os
import signal
import time

import pytest

from harness import devices as dv
from harness.scenario import A, C, WARNING, admitted, exchange, wait_admitted
from harness.wait import wait_until

requires = pytest.mark.requires

PAGE = 4096
BODY_LIMIT = 33554432


def crowd(n):
    """A hub list of n devices holding A and C, in no particular order."""
    others = [dv.device(f"dev-{i:03d}", f"10.240.1.{i}", 10 + i)
              for i in range(1, n - 1)]
    return others[::-1] + [C, A]


def pages(text):
    return -(-len(text.encode()) // PAGE)


def fill_state_dir(sandbox, leave):
    """Fills the state directory's tmpfs with a ballast file until `leave`
    pages are free."""
    vfs = os.statvfs(sandbox.state_view)
    size = (vfs.f_bavail - leave) * vfs.f_frsize
    (sandbox.state_view / "ballast").write_bytes(b"x" * size)
    assert os.statvfs(sandbox.state_view).f_bavail == leave


def room_for_the_tunnel_file_only(devices):
    """Free pages that hold the temporary tunnel configuration of `devices`
    but not their peers.json beside it."""
    leave = pages(dv.tunnel_config(dv.PRIVATE_KEY, devices)) + 1
    assert pages(dv.json_text(dv.sorted_by_id(devices))) > leave
    return leave


def no_process(pid):
    return not os.path.exists(f"/proc/{pid}")


@requires("serve", "sync")
def test_a_full_state_directory_fails_each_pass_until_there_is_room(host):
    host.mount_state_tmpfs("1m")
    host.add_pool_routes()
    host.hub.set_devices([A])
    host.write_peers([A])
    gateway = host.start_gateway()
    gateway.wait_listening()
    wait_admitted(host, A, gateway)
    calls = len(host.awg_calls())

    big = crowd(40)
    fill_state_dir(host, room_for_the_tunnel_file_only(big))
    host.hub.set_devices(big)
    # Two failed passes: the second tried the whole apply again.
    wait_until(lambda: gateway.stderr.count(WARNING) >= 2
               or not gateway.running(), 30, "two warnings")
    assert gateway.running(), gateway.stderr
    # Then a refusal, which fails its pass before any apply: once a pass
    # has asked since, the last apply is over.
    host.hub.set_control({"peers": {"status": 500}})
    asked = len(host.hub.peer_list_requests())
    wait_until(lambda: len(host.hub.peer_list_requests()) > asked, 15,
               "a pass that applies nothing")
    tried = host.awg_calls()[calls:]
    assert len(tried) >= 2
    # Each apply got as far as recording the list: tunnel and routes done.
    assert all(c.exit == 0 for c in tried)
    assert tried[-1].config == dv.tunnel_config(dv.PRIVATE_KEY,
                                                 dv.sorted_by_id(big))
    assert "10.240.0.6" in host.routes()
    assert host.peers_json() == dv.json_text([A]).encode()
    assert host.state_files() == ["ballast", "peers.json"]
    assert admitted(host, A)
    assert exchange(host, C).status == 403

    host.hub.set_control({})
    (host.state_view / "ballast").unlink()
    wait_admitted(host, C, gateway)
    assert host.peers_json() == dv.json_text(dv.sorted_by_id(big)).encode()
    assert host.state_files() == ["peers.json"]
    assert host.peers_json_mode() == 0o600
    # The file-system error itself is never printed during passes.
    assert set(gateway.warnings()) == {WARNING}


@requires("host_setup", "startup_apply")
@pytest.mark.parametrize("room", ["tunnel file only", "none"])
def test_a_full_state_directory_ends_the_start_with_the_file_system_error(
        host, room):
    host.mount_state_tmpfs("1m")
    big = crowd(40)
    host.write_peers(dv.sorted_by_id(big))
    before = host.peers_json()
    fill_state_dir(host, 0 if room == "none" else
                   room_for_the_tunnel_file_only(big))
    gateway = host.start_gateway()
    assert gateway.wait(30) == 1
    assert gateway.stderr == os.strerror(28) + "\n"  # ENOSPC
    # With no room at all the tunnel file fails, before awg runs; else the
    # record of the list fails, after the host was brought in line.
    awg_exits = [] if room == "none" else [0]
    assert [c.exit for c in host.awg_calls()] == awg_exits
    assert host.peers_json() == before
    assert host.state_files() == ["ballast", "peers.json"]

    (host.state_view / "ballast").unlink()
    again = host.start_gateway()
    again.wait_listening()
    assert host.state_files() == ["peers.json"]
    assert host.peers_json() == before


def oversized_body(path, devices):
    """A valid answer listing `devices`, padded with white space to one byte
    past the gateway's limit: only the limit can refuse it."""
    head = ('{"data":' + dv.json_text(devices)).encode()
    path.write_bytes(head + b" " * (BODY_LIMIT - len(head)) + b"}")
    assert path.stat().st_size == BODY_LIMIT + 1
    return str(path)


@requires("serve", "sync")
def test_a_flapping_hub_fails_a_pass_each_time_until_the_first_good_answer(
        host, synced):
    stored = host.peers_json()
    calls = len(host.awg_calls())
    oversized = oversized_body(host.tmp / "oversized.json", [A, C])

    def unchanged(warnings):
        wait_until(lambda: synced.stderr.count(WARNING) >= warnings
                   or not synced.running(), 30, f"warning {warnings}")
        assert synced.running(), synced.stderr
        assert admitted(host, A)
        assert exchange(host, C).status == 403
        assert host.peers_json() == stored
        assert len(host.awg_calls()) == calls

    # Down: nobody listens on the hub's address for one pass. A stays
    # admitted; its exchange fails only on the way to the hub.
    host.hub.stop()
    assert exchange(host, A).status == 503
    wait_until(lambda: WARNING in synced.stderr or not synced.running(), 15,
               "warning 1")
    # Back at once, well before the next tick, with a schedule of one
    # answer per pass: beyond the client's 10-second limit on the whole
    # exchange, first before the header and then in the body (the hub goes
    # on after the pass gave up); not HTTP at all; one byte too long, as it
    # is and gzipped to a few kilobytes; then good ones that add C.
    before = len(host.hub.peer_list_requests())
    host.start_hub([A, C])
    host.hub.set_control({"peers": [
        {"delay": 14},
        {"trickle": 14},
        {"raw": "\x16\x03\x01 this is not HTTP\r\n\r\n"},
        {"body_file": oversized},
        {"body_file": oversized, "gzip": True},
        {},
    ]})
    unchanged(1)
    asked = lambda: len(host.hub.peer_list_requests()) - before
    wait_until(lambda: asked() >= 1, 15, "the slow request")
    # Serving goes on while a pass waits on the hub.
    assert admitted(host, A)
    for warnings in (2, 3, 4, 5, 6):
        unchanged(warnings)

    wait_admitted(host, C, synced)
    # Recovered by the first good answer, the sixth request after the
    # restart, not by a later one: the tunnel was changed after the sixth
    # request and before any seventh (a slow machine may already have made
    # one by now).
    requests = host.hub.peer_list_requests()[before:]
    assert len(requests) >= 6
    applied = (host.awg_calls()[-1].path / "argv.json").stat().st_mtime
    assert requests[5]["time"] <= applied
    assert len(requests) == 6 or applied < requests[6]["time"]
    assert host.peers_json() == dv.json_text([A, C]).encode()
    assert len(host.awg_calls()) == calls + 1
    assert synced.stderr == WARNING * 6


@requires("serve", "sync")
@pytest.mark.parametrize("program", ["awg", "ip"])
def test_a_hanging_program_is_killed_at_the_pass_deadline(
        host, synced, program):
    calls = len(host.awg_calls())
    if program == "awg":
        host.awg_control(hang_once=True)
        hung = lambda: [c.pid for c in host.awg_calls()[calls:]
                        if c.exit is None]
    else:
        hang = host.hang_program("/usr/sbin/ip", "route replace 10.240.0.6/32")
        hang.arm()
        hung = hang.pids
    host.hub.set_devices([A, C])
    pids = wait_until(lambda: hung() or not synced.running(), 25,
                      f"a hanging {program}")
    began = time.monotonic()
    assert synced.running(), synced.stderr
    [pid] = pids
    # The pass holds on; admission stays with the last accepted list.
    assert admitted(host, A)
    assert exchange(host, C).status == 403
    assert host.peers_json() == dv.json_text([A]).encode()

    wait_until(lambda: WARNING in synced.stderr or not synced.running(), 30,
               "the warning")
    # The 20-second deadline of the pass, not an earlier limit, ended it.
    assert time.monotonic() - began > 12
    assert no_process(pid)
    if program == "awg":
        assert [c.exit for c in host.awg_calls()[calls:]][:1] == [None]

    # The hang is gone: the next pass applies the list.
    wait_admitted(host, C, synced)
    assert host.peers_json() == dv.json_text([A, C]).encode()
    assert host.state_files() == ["peers.json"]
    assert synced.stderr == WARNING


@requires("host_setup", "startup_apply")
@pytest.mark.parametrize("words", ["list table", "-f -"],
                         ids=["ownership probe", "firewall script"])
def test_a_hanging_nft_holds_the_start_until_a_stop_signal(host, words):
    hang = host.hang_program("/usr/sbin/nft", words)
    hang.arm()
    gateway = host.start_gateway()
    pid = hang.wait_hung(gateway)
    # Host setup has no deadline of its own: it waits for the stop signal.
    time.sleep(1)
    assert gateway.running() and not host.listening()
    gateway.send(signal.SIGTERM)
    assert (gateway.wait(30), gateway.stderr) == (
        1, "CONNECT_FIREWALL_SETUP_FAILED\n")
    assert no_process(pid)
    assert host.table() is None
    assert host.awg_calls() == [] and host.state_files() == []

    # Without the hang the next start sets the host up and serves.
    again = host.start_gateway()
    again.wait_listening()
    assert host.table() is not None
