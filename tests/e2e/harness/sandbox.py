"""One test's private world: a gateway host and a peer beside it.

  gateway namespace (network + private mounts)      peer namespace
    lo: 127.0.0.1, 10.20.0.5 (the hub listens here)
    vn-center  <------------- veth ------------->  vn-peer: 10.240.0.5,
    /usr/lib/velnor-connect/awg = the stand-in          10.240.0.6, 172.30.0.9,
      (overlay, visible in this namespace only)        192.168.240.7

The gateway itself runs in the gateway namespace with the real /usr/sbin/ip
and /usr/sbin/nft; the peer reaches it at 10.240.0.1 etc. Its configuration
file and state directory live in the test's temporary directory.

The demo (tools/velnor-demo.py) builds its sandbox on this one, `tied` to it
(see harness/namespaces.py) and with its own devices' addresses on vn-peer.
"""

import json
import os
import shutil
import stat
import subprocess
from pathlib import Path

from harness import devices as dv
from harness.gateway import GatewayProcess
from harness.hang import ProgramHang
from harness.hub import GATEWAY_KEY, HUB_ADDRESS, HUB_URL, Hub
from harness.namespaces import Namespace
from harness.peer import Peer

AWG_STANDIN = Path(__file__).resolve().parents[1] / "standins" / "awg"
TUNNEL = "vn-center"
PEER_LINK = "vn-peer"
PEER_ADDRESSES = ["10.240.0.5", "10.240.0.6", "172.30.0.9", "192.168.240.7"]
TABLE = ("inet", "velnor_connect_gateway")


def good_config(**overrides):
    config = {"hub": HUB_URL, "gateway_key": GATEWAY_KEY,
              "private_key": dv.PRIVATE_KEY}
    config.update(overrides)
    return config


class Sandbox:
    def __init__(self, tmp, binary, tied=False):
        """Makes the two namespaces (`tied`: see Namespace) with their
        loopbacks up, the stand-in overlaid and a good configuration file.
        When a step fails, what was made is removed before the error
        passes on."""
        self.tmp = Path(tmp)
        self.binary = Path(binary)
        self.tmp.mkdir(parents=True, exist_ok=True)
        self.config_path = self.tmp / "gateway.json"
        self.state_dir = self.tmp / "state"
        self.state_dir.mkdir(mode=0o700)
        os.chmod(self.state_dir, 0o700)
        # The state directory as the gateway sees it (see mount_state_tmpfs).
        self.state_view = self.state_dir
        self.awg_dir = self.tmp / "awg"
        self.awg_dir.mkdir()
        lower = self.tmp / "usr-lib"
        (lower / "velnor-connect").mkdir(parents=True)
        shutil.copyfile(AWG_STANDIN, lower / "velnor-connect" / "awg")
        os.chmod(lower / "velnor-connect" / "awg", 0o755)
        self.hub = None
        self.gateways = []
        self.gw = Namespace(tied=tied, mount_script=(
            f"mount -t overlay vn-e2e-awg -o lowerdir={lower}:/usr/lib /usr/lib"))
        self.peer_ns = None
        try:
            self.peer_ns = Namespace(tied=tied)
            self.gw.run("ip", "link", "set", "lo", "up")
            self.gw.run("ip", "address", "add", f"{HUB_ADDRESS}/32", "dev", "lo")
            self.peer_ns.run("ip", "link", "set", "lo", "up")
        except BaseException:
            self.close()
            raise
        self.peer = Peer(self.peer_ns)
        self.write_config(good_config())

    # --- the host's side: what exists before the service starts ---

    def add_tunnel(self, up=False, peer_addresses=PEER_ADDRESSES):
        """Creates vn-center (down unless `up`) and the peer's end, which
        holds `peer_addresses`."""
        self.gw.run("ip", "link", "add", TUNNEL, "type", "veth", "peer", "name",
                    PEER_LINK, "netns", str(self.peer_ns.holder.pid))
        for address in peer_addresses:
            self.peer_ns.run("ip", "address", "add", f"{address}/32",
                             "dev", PEER_LINK)
        self.peer_ns.run("ip", "link", "set", PEER_LINK, "up")
        for gateway in dv.GATEWAY_ADDRESSES:
            self.peer_ns.run("ip", "route", "add", f"{gateway}/32",
                             "dev", PEER_LINK)
        if up:
            self.gw.run("ip", "link", "set", TUNNEL, "up")

    def add_pool_routes(self):
        """Routes the whole pools through the tunnel, as a tunnel set-up
        might, so that peers the service does not route can still connect.
        These are not host routes, which the service never removes."""
        self.gw.run("ip", "link", "set", TUNNEL, "up")
        for pool in dv.POOLS:
            self.gw.run("ip", "route", "add", str(pool), "dev", TUNNEL)

    def add_routes(self, *destinations):
        self.gw.run("ip", "link", "set", TUNNEL, "up")
        for d in destinations:
            self.gw.run("ip", "route", "add", d, "dev", TUNNEL)

    def write_config(self, config, mode=0o600):
        data = config if isinstance(config, (bytes, str)) else json.dumps(config)
        path = self.config_path
        path.write_bytes(data.encode() if isinstance(data, str) else data)
        os.chmod(path, mode)

    def write_peers(self, devices, mode=0o600):
        path = self.state_view / "peers.json"
        path.write_text(dv.json_text(devices))
        os.chmod(path, mode)

    def wrap_program(self, program, kind, script):
        """Puts a shell wrapper over `program` (/usr/sbin/ip or
        /usr/sbin/nft) as the service sees it: `script` (lines of sh) runs
        first, then a copy of the real program is exec'd with the same
        arguments. Done by a bind mount inside the gateway's mount namespace
        only."""
        name = Path(program).name
        real = self.tmp / f"{name}.{kind}.real"
        shutil.copyfile(program, real)
        os.chmod(real, 0o755)
        wrapper = self.tmp / f"{name}.{kind}"
        wrapper.write_text(f"#!/bin/sh\n{script}exec {real} \"$@\"\n")
        os.chmod(wrapper, 0o755)
        self.gw.run("mount", "--bind", str(wrapper), program, mounts=True)

    def break_program(self, program, words, status=1, output=""):
        """Makes `program` (/usr/sbin/ip or /usr/sbin/nft), as the service
        sees it, print `output` and exit with `status` when its arguments
        contain `words`; every other call runs the real program."""
        self.wrap_program(program, "broken", (
            f'case " $* " in *" {words} "*) printf %s \'{output}\'; '
            f"exit {status};; esac\n"))

    def record_programs(self):
        """Makes /usr/sbin/ip and /usr/sbin/nft, as the service sees them,
        write each run's arguments as one line to programs.log in the
        sandbox, then run the real program. Returns a function that gives
        the lines so far ("ip address replace ...", "nft -f -")."""
        log = self.tmp / "programs.log"
        log.touch()
        for program in ("/usr/sbin/ip", "/usr/sbin/nft"):
            name = Path(program).name
            self.wrap_program(program, "recording",
                              f'echo "{name} $*" >> {log}\n')
        return lambda: log.read_text().splitlines()

    def hang_program(self, program, words):
        """Makes a run of `program` (/usr/sbin/ip or /usr/sbin/nft) whose
        arguments contain `words` hang, once per arming: see
        harness/hang.py."""
        return ProgramHang(self, program, words)

    def mount_state_tmpfs(self, size):
        """Puts a tmpfs of `size` (mount's notation: "1m") over the state
        directory, inside the gateway's mount namespace only. The state
        readers below then look through that namespace (`state_view`)."""
        self.gw.run("mount", "-t", "tmpfs", "-o", f"size={size},mode=0700",
                    "vn-e2e-state", str(self.state_dir), mounts=True)
        self.state_view = (Path(f"/proc/{self.gw.holder.pid}/root") /
                           self.state_dir.relative_to("/"))

    def start_hub(self, devices=(), key=GATEWAY_KEY):
        self.hub = Hub(self.gw, self.tmp / "hub", devices, key=key)
        return self.hub

    # --- the service ---

    def start_gateway(self, args=None, env=None):
        """Starts the service as a host would, with -config and -state-dir
        pointing into the sandbox unless `args` says otherwise."""
        if args is None:
            args = ["-config", str(self.config_path),
                    "-state-dir", str(self.state_dir)]
        process = GatewayProcess(self, args, env=env)
        self.gateways.append(process)
        return process

    # --- what the service changed ---

    def routes(self):
        out = self.gw.run("ip", "-j", "-4", "route", "show", "dev", TUNNEL).stdout
        return sorted(r["dst"] for r in json.loads(out or "[]"))

    def addresses(self):
        out = self.gw.run("ip", "-j", "-4", "address", "show", "dev", TUNNEL).stdout
        info = json.loads(out or "[]")
        return [f"{a['local']}/{a['prefixlen']}"
                for i in info for a in i.get("addr_info", [])]

    def link(self, details=False):
        """vn-center as `ip -j link` shows it; with `details` (-d) also its
        kind ("linkinfo")."""
        return json.loads(self.gw.run("ip", "-j", *(["-d"] if details else []),
                                      "link", "show", "dev", TUNNEL).stdout)[0]

    def table(self):
        """`nft list table inet velnor_connect_gateway`, or None if absent."""
        done = self.gw.run("nft", "list", "table", *TABLE, check=False)
        return done.stdout if done.returncode == 0 else None

    def nft(self, script):
        self.gw.run("nft", "-f", "-", input=script)

    def peers_json(self):
        try:
            return (self.state_view / "peers.json").read_bytes()
        except FileNotFoundError:
            return None

    def peers_json_mode(self):
        return stat.S_IMODE(os.stat(self.state_view / "peers.json").st_mode)

    def state_files(self):
        return sorted(os.listdir(self.state_view))

    def awg_calls(self):
        return AwgCall.all(self.awg_dir)

    def awg_control(self, hang=None, exit_status=None, hang_once=False):
        """See standins/awg: `hang` seconds ("" for ever) in every call,
        `exit_status` of every call, or `hang_once`: the next call hangs
        for ever."""
        for name, value in (("hang", hang), ("exit-status", exit_status),
                            ("hang-once", "" if hang_once else None)):
            path = self.awg_dir / name
            if value is None:
                path.unlink(missing_ok=True)
            else:
                path.write_text(str(value))

    def listener(self):
        """`ss -Hltn` of TCP port 9081 in the gateway namespace ("" while
        nothing listens there)."""
        return self.gw.run("ss", "-Hltn", "sport = :9081").stdout.strip()

    def listening(self):
        """True once something listens on TCP port 9081 in the gateway
        namespace."""
        return self.listener() != ""

    def close(self):
        for g in self.gateways:
            g.kill()
        if self.hub:
            self.hub.stop()
        if self.peer_ns:
            self.peer_ns.close()
        self.gw.close()


class AwgCall:
    """One recorded run of the stand-in AmneziaWG tool."""

    def __init__(self, path):
        self.path = path
        self.argv = json.loads((path / "argv.json").read_text())
        self.pid = int((path / "pid").read_text())
        self.config = _read(path / "config")
        mode = _read(path / "mode")
        self.mode = int(mode, 8) if mode else None
        status = _read(path / "exit")
        self.exit = int(status) if status else None

    @staticmethod
    def all(directory):
        calls = Path(directory) / "calls"
        if not calls.is_dir():
            return []
        result = []
        for name in sorted(os.listdir(calls)):
            try:
                result.append(AwgCall(calls / name))
            except (FileNotFoundError, ValueError):
                pass  # still being written
        return result


def _read(path):
    try:
        return path.read_text()
    except FileNotFoundError:
        return None


def run_plain(binary_dir, args, cwd, timeout=30):
    """Runs the service binary under its plain name, in a fresh empty network
    namespace and nothing else: for cases that end before the host is
    touched."""
    env = dict(os.environ, PATH=f"{binary_dir}:{os.environ.get('PATH', '')}")
    return subprocess.run(["unshare", "--net", "--", "velnor-connect-gateway",
                           *args], cwd=cwd, env=env, capture_output=True,
                          timeout=timeout)
