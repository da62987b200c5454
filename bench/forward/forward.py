#!/usr/bin/python3
"""Forwarding benchmark: velnor-connect-gateway against nginx and HAProxy.

Every contender does the same job in the same place: it listens on
10.240.0.1:9081 (on vn-center, in the gateway namespace of the end-to-end
sandbox) and forwards to the hub, an nginx with fixed answers on
10.20.0.5:8080 local to that namespace. wrk (or curl, for the 32 MiB case)
runs in the peer namespace on the other end of the veth, from 10.240.0.5,
the one device the hub's peer list admits. "direct" is the hub's own
answers served on the contender's address: the ceiling.

Contenders run one at a time and in turn: in every round each case runs once
against every contender (in a rotating order), so that the load others put
on the machine hits them alike. Absolute figures on a shared machine are not
stable; the ratios between contenders measured in the same round are what
the report gives (median over rounds, and their spread).

Run as root, through bench/forward/run.sh.
"""

import argparse
import datetime
import json
import os
import platform
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from harness import devices as dv  # noqa: E402
from harness.hub import GATEWAY_KEY  # noqa: E402
from harness.sandbox import Sandbox  # noqa: E402

PEER = "10.240.0.5"
URL = "http://10.240.0.1:9081"
LIBC = "/lib/x86_64-linux-gnu/libc.so.6"
DEVICE = dv.device("bench-peer", PEER, 1, name="bench", site_name="bench",
                   enterprise_name="bench")
SMALL_ANSWER = b'{"session":"0123456789abcdef0123456789abcdef","ok":true}\n'
KIB64 = 64 * 1024
MIB32 = 32 * 1024 * 1024


# ---------------------------------------------------------------- helpers --

def fill(template, **values):
    text = (HERE / template).read_text()
    for k, v in values.items():
        text = text.replace(f"@{k}@", str(v))
    leftover = re.findall(r"@[A-Z]+@", text)
    if leftover:
        raise ValueError(f"{template}: unfilled {leftover}")
    return text


def process_tree(pid):
    """pid and all its descendants."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                kids = Path(f"/proc/{p}/task/{task}/children").read_text()
                todo += [int(k) for k in kids.split()]
        except OSError:
            pass
    return out


def vm_hwm_kib(pid):
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def syscall_counts(path):
    """{name: count} from a `perf stat -x,` file of syscalls:sys_enter_*,
    the calls made at least once."""
    counts = {}
    for line in Path(path).read_text().splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[0].isdigit() and int(fields[0]) > 0:
            name = fields[2].removeprefix("syscalls:sys_enter_")
            counts[name.removeprefix("probe_libc:")] = int(fields[0])
    return counts


def cpu_seconds(pids):
    """User and system time used so far by `pids` (threads included)."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in pids:
        try:
            fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1]
            utime, stime = fields.split()[11:13]
            total += int(utime) + int(stime)
        except (OSError, IndexError, ValueError):
            pass
    return total / tick


def stop_process(process, sig=signal.SIGTERM, timeout=10):
    if process.poll() is None:
        process.send_signal(sig)
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


# ------------------------------------------------------------- contenders --

class Contender:
    """One program listening on 10.240.0.1:9081, started and stopped around
    each measurement. A yardstick runs only when named with --contenders."""

    def __init__(self, name, description, yardstick=False):
        self.name = name
        self.description = description
        self.yardstick = yardstick
        self.process = None

    def start(self, bench):
        raise NotImplementedError

    def workdir(self, bench):
        """The contender's own folder in the run: its configuration and its
        standard error."""
        d = bench.work / self.name
        d.mkdir(exist_ok=True)
        return d

    def launch(self, bench, argv):
        """Starts `argv` in the gateway namespace, standard error kept."""
        self.process = bench.box.gw.popen(
            argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=(self.workdir(bench) / "stderr").open("wb"))

    def pid(self):
        return self.process.pid

    def stop(self):
        stop_process(self.process)
        self.process = None


class Nginx(Contender):
    def __init__(self, name, description, config, yardstick=False):
        super().__init__(name, description, yardstick)
        self.config = config  # function(bench, dir) -> text

    def start(self, bench):
        d = self.workdir(bench)
        conf = d / "nginx.conf"
        conf.write_text(self.config(bench, d))
        self.launch(bench, ["nginx", "-p", str(d), "-c", str(conf),
                            "-g", "daemon off;"])


class HAProxy(Contender):
    def __init__(self, name, description, pool="", yardstick=False):
        super().__init__(name, description, yardstick)
        self.pool = pool

    def start(self, bench):
        d = self.workdir(bench)
        conf = d / "haproxy.cfg"
        conf.write_text(fill("haproxy.cfg.in", WORKERS=bench.workers, DIR=d,
                             KEY=GATEWAY_KEY, POOL=self.pool))
        self.launch(bench, ["haproxy", "-db", "-f", str(conf)])


class Gateway(Contender):
    def __init__(self, name, description, binary=None):
        super().__init__(name, description)
        self.binary = binary  # None: the one under test

    def start(self, bench):
        bench.box.write_peers([DEVICE])
        under_test = bench.box.binary
        if self.binary:
            bench.box.binary = Path(self.binary)
        try:
            self.gateway = bench.box.start_gateway()
        finally:
            bench.box.binary = under_test
        self.process = self.gateway.process

    def stop(self):
        if self.gateway.running():
            self.gateway.send(signal.SIGTERM)
            try:
                self.gateway.wait(15)
            except subprocess.TimeoutExpired:
                pass
        self.gateway.kill()
        self.process = None


class Floor(Contender):
    """bench/forward/floor.cpp, built beside the gateway: the least an Asio
    and Beast forwarder does per exchange, no rule of the gateway applied
    (max_idle: how many idle hub connections it keeps in all; None: all).
    It holds bodies whole, so it is only a yardstick."""

    def __init__(self, name, description, max_idle=None):
        super().__init__(name, description, yardstick=True)
        self.max_idle = max_idle

    def start(self, bench):
        binary = Path(bench.args.gateway).parent / "bench" / "forward_floor"
        if not binary.exists():
            raise SystemExit(f"forward: no {binary}; build the benchmarks")
        self.launch(bench, [str(binary), "10.240.0.1:9081", "10.20.0.5:8080",
                            str(bench.workers)]
                    + ([str(self.max_idle)] if self.max_idle is not None
                       else []))


def proxy_config(keepalive, in_all=False):
    """nginx keeps `keepalive` idle hub connections per worker, or, with
    `in_all`, that many over all its workers (at least one each)."""
    def make(bench, d):
        n = max(1, keepalive // bench.workers) if in_all else keepalive
        return fill("nginx-proxy.conf.in", WORKERS=bench.workers, DIR=d,
                    KEY=GATEWAY_KEY, KEEPALIVE=n)
    return make


def hub_config(listen):
    def make(bench, d):
        return fill("hub.conf.in", WORKERS=bench.workers, DIR=d,
                    LISTEN=listen, WWW=bench.www,
                    PEERS=json.dumps({"data": [DEVICE]},
                                     separators=(",", ":")))
    return make


def contenders(gateway_pool_note, baseline=None):
    extra = []
    if baseline:
        extra.append(Gateway("gw-before", "an earlier build of the gateway "
                             "(--baseline)", baseline))
    return extra + [
        Nginx("direct", "the hub itself on the contender's address (ceiling)",
              hub_config("listen 10.240.0.1:9081 backlog=4096;")),
        Gateway("gateway", "velnor-connect-gateway " + gateway_pool_note),
        Nginx("nginx", "nginx proxy_pass, upstream keepalive 2 per worker",
              proxy_config(2)),
        Nginx("nginx-ka64", "nginx proxy_pass, upstream keepalive 64 per "
              "worker", proxy_config(64)),
        Nginx("nginx-idle2", "nginx proxy_pass, 2 idle hub connections in "
              "all (upstream keepalive 2 / workers)",
              proxy_config(2, in_all=True), yardstick=True),
        HAProxy("haproxy", "HAProxy http mode, http-reuse safe, default "
                "idle pool"),
        HAProxy("haproxy-idle2", "the same, at most 2 idle hub connections "
                "(pool-max-conn 2)", pool="pool-max-conn 2", yardstick=True),
        Floor("floor", "the least an Asio and Beast forwarder does "
              "(bench/forward/floor.cpp; small bodies only)"),
        Floor("floor-idle2", "the same, keeping 2 idle hub connections in "
              "all, as the gateway does", max_idle=2),
    ]


# ------------------------------------------------------------------ cases --

class Case:
    def __init__(self, name, title, path, body, close=False, connections=64,
                 big=False):
        self.name, self.title, self.path = name, title, path
        self.body, self.close, self.connections = body, close, connections
        self.big = big


CASES = [
    Case("pair", "small POSTs, keep-alive, 2 connections (no hub-connection "
         "churn: the cost of the exchange itself)", "/exchange/session", 64,
         connections=2),
    Case("small", "small POSTs, keep-alive, 64 connections",
         "/exchange/session", 64),
    Case("close", "small POSTs, new connection per request, 64 connections",
         "/exchange/session", 64, close=True),
    Case("64k", "64 KiB body each way, keep-alive, 64 connections",
         "/exchange/challenge", KIB64),
    Case("32m", "one 32 MiB body each way (curl, one at a time)",
         "/exchange/sample", MIB32, big=True),
]

UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3}


def parse_wrk(text):
    def latency(label):
        m = re.search(rf"^\s*{label}%\s+([\d.]+)(us|ms|s|m)\s*$", text, re.M)
        return float(m.group(1)) * UNITS[m.group(2)] if m else None
    rps = re.search(r"^Requests/sec:\s+([\d.]+)", text, re.M)
    total = re.search(r"^\s*(\d+) requests in ", text, re.M)
    bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", text)
    errors = re.search(r"Socket errors: (.*)$", text, re.M)
    return {"rps": float(rps.group(1)) if rps else 0.0,
            "requests": int(total.group(1)) if total else 0,
            "p50_ms": latency("50"), "p99_ms": latency("99"),
            "non2xx": int(bad.group(1)) if bad else 0,
            "socket_errors": errors.group(1) if errors else ""}


# ------------------------------------------------------------- the bench --

class Bench:
    def __init__(self, args):
        self.args = args
        self.workers = args.workers
        self.tmp = tempfile.TemporaryDirectory(prefix="vn-forward-")
        self.tmp._finalizer.detach()  # kept when the run fails
        self.work = Path(self.tmp.name)
        os.chmod(self.work, 0o755)
        self.www = self.work / "www"
        (self.www / "exchange").mkdir(parents=True)
        (self.www / "exchange" / "challenge").write_bytes(b"c" * KIB64)
        (self.www / "exchange" / "sample").write_bytes(b"s" * MIB32)
        self.upload = self.work / "upload-32m"
        self.upload.write_bytes(b"u" * MIB32)
        self.box = Sandbox(self.work / "box", args.gateway)
        for ns in (self.box.gw, self.box.peer_ns):
            # New connection per request, and a gateway that keeps only two
            # idle hub connections, go through many ports: let every
            # contender reuse them alike.
            ns.run("sysctl", "-qw", "net.ipv4.ip_local_port_range=1024 65000")
            ns.run("sysctl", "-qw", "net.ipv4.tcp_tw_reuse=1")
        self.box.add_tunnel(up=True)
        self.box.add_pool_routes()
        self.box.gw.run("ip", "address", "replace", "10.240.0.1/32", "dev",
                        "vn-center")
        hub_dir = self.work / "hub"
        hub_dir.mkdir()
        (hub_dir / "nginx.conf").write_text(
            hub_config("listen 10.20.0.5:8080 backlog=4096;")(self, hub_dir))
        self.hub = self.box.gw.popen(
            ["nginx", "-p", str(hub_dir), "-c", str(hub_dir / "nginx.conf"),
             "-g", "daemon off;"], stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=(hub_dir / "stderr").open("wb"))

    def warm_up(self, gateway):
        """One start of the gateway before anything is measured, so that
        its firewall table (which every contender's traffic then passes)
        is in place from the first measurement on."""
        gateway.start(self)
        try:
            self.wait_ready(gateway)
        finally:
            gateway.stop()

    def close(self, keep=False):
        stop_process(self.hub)
        self.box.close()
        if keep:
            print(f"forward: files kept in {self.work}", file=sys.stderr)
        else:
            self.tmp.cleanup()

    def curl(self, path, body_file=None, timeout=60):
        args = ["curl", "-sS", "-o", "/dev/null", "-H", "Expect:",
                "-H", "Content-Type: application/json", "--max-time",
                str(timeout), "-w", "%{http_code} %{time_total} "
                "%{size_download} %{size_upload}"]
        args += (["--data-binary", f"@{body_file}"] if body_file
                 else ["--data-binary", '{"hello":1}'])
        done = subprocess.run(self.box.peer_ns.enter() + args + [URL + path],
                              capture_output=True, text=True,
                              timeout=timeout + 10)
        if done.returncode != 0:
            return None
        code, total, down, up = done.stdout.split()
        return int(code), float(total), int(down), int(up)

    def wait_ready(self, contender, timeout=30):
        """Until the contender relays the hub's small answer (for the
        gateway: until its first pass admitted the peer)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if contender.process.poll() is not None:
                break
            r = self.curl("/exchange/session", timeout=5)
            if r and r[0] == 200 and r[2] == len(SMALL_ANSWER):
                return
            time.sleep(0.2)
        raise RuntimeError(f"{contender.name} did not become ready; see "
                           f"{self.work}")

    def run_wrk(self, case):
        env = dict(os.environ, VN_BODY_BYTES=str(case.body),
                   VN_CLOSE="1" if case.close else "0")
        d = self.args.duration
        cmd = ["wrk", f"-t{self.workers}", f"-c{case.connections}",
               f"-d{d}s", "--latency", "-s", str(HERE / "post.lua"),
               URL + case.path]
        done = subprocess.run(self.box.peer_ns.enter() + cmd, env=env,
                              capture_output=True, text=True,
                              timeout=d + 60)
        result = parse_wrk(done.stdout)
        if done.returncode != 0 or result["rps"] == 0:
            result["error"] = done.stdout + done.stderr
        return result

    def run_big(self, case):
        times = []
        for _ in range(self.args.big_repeats):
            r = self.curl(case.path, body_file=self.upload, timeout=120)
            if not r or r[0] != 200 or r[2] != MIB32 or r[3] != MIB32:
                return {"error": f"32 MiB exchange failed: {r}"}
            times.append(r[1])
        t = statistics.median(times)
        return {"seconds": t, "mib_s": 64 / t}

    def hub_opens(self):
        """TCP connections opened from the gateway namespace so far: those
        of the contender to the hub (the peer's come in from outside)."""
        snmp = Path(f"/proc/{self.box.gw.holder.pid}/net/snmp")
        rows = [line.split() for line in snmp.read_text().splitlines()
                if line.startswith("Tcp:")]
        return int(rows[1][rows[0].index("ActiveOpens")])

    def counted_events(self):
        """What --syscalls counts: every system call and, with
        --allocations, the calls of malloc (a probe on the C library's,
        added here once)."""
        events = ["syscalls:sys_enter_*"]
        if self.args.allocations:
            listed = subprocess.run(["perf", "probe", "--list"],
                                    capture_output=True, text=True).stdout
            if "probe_libc:malloc" not in listed:
                subprocess.run(["perf", "probe", "-q", "-x", LIBC, "malloc"],
                               check=True)
            events.append("probe_libc:malloc")
        return events

    def measure(self, contender, case):
        contender.start(self)
        try:
            self.wait_ready(contender)
            perf = None
            if self.args.perf and contender.name in self.args.perf_of:
                # Profiles the contender for this case (perf report -i FILE).
                out = Path(self.args.perf) / f"{contender.name}-{case.name}.data"
                perf = subprocess.Popen(
                    ["perf", "record", "-q", "-F", "999", "--call-graph",
                     "dwarf,32768", "-o", str(out), "-p",
                     ",".join(map(str, process_tree(contender.pid())))],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(0.5)
            counting = None
            if self.args.syscalls and contender.name in self.args.perf_of:
                # Counts the contender's system calls by name for this case.
                counts = Path(self.args.syscalls) / f"{contender.name}-{case.name}.csv"
                counting = (counts, subprocess.Popen(
                    ["perf", "stat", "-x,", "-o", str(counts),
                     "-e", ",".join(self.counted_events()), "-p",
                     ",".join(map(str, process_tree(contender.pid())))],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
                time.sleep(0.5)
            pids = process_tree(contender.pid())
            cpu = cpu_seconds(pids)
            opens = self.hub_opens()
            result = self.run_big(case) if case.big else self.run_wrk(case)
            result["cpu_s"] = cpu_seconds(pids) - cpu
            result["hub_opens"] = self.hub_opens() - opens
            if perf:
                stop_process(perf, signal.SIGINT, timeout=60)
            if counting:
                stop_process(counting[1], signal.SIGINT, timeout=60)
                result["syscalls"] = syscall_counts(counting[0])
            result["peak_rss_kib"] = sum(
                vm_hwm_kib(p) for p in process_tree(contender.pid()))
        finally:
            contender.stop()
        return result


# ---------------------------------------------------------------- report --

def metric(case):
    return "mib_s" if case.big else "rps"


def median_or_none(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def report(results, cases, names, args, started, loads):
    lines = []
    out = lines.append
    cpu = ""
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    out(f"Date: {started:%Y-%m-%d %H:%M} UTC; machine: {os.cpu_count()} "
        f"cores, {cpu}, Linux {platform.release()}; load average at start "
        f"{loads[0]}, at end {loads[1]}.")
    out(f"Rounds: {args.rounds}, {args.duration} s per wrk run, "
        f"{args.workers} worker threads/processes per contender "
        f"(and for wrk and the hub).")
    out("")
    for case in cases:
        m = metric(case)
        unit = "MiB/s (64 MiB moved)" if case.big else "requests/s"
        out(f"Case {case.name}: {case.title}")
        out("")
        head = f"| contender | {unit} | vs nginx | vs direct |"
        sep = "|---|---:|---:|---:|"
        if not case.big:
            head += " p99 ms | p99 vs nginx |"
            sep += "---:|---:|"
        head += " peak RSS MiB |"
        sep += "---:|"
        if not case.big:
            head += " CPU µs/req | hub conns/req |"
            sep += "---:|---:|"
        out(head)
        out(sep)
        rows = results[case.name]
        for name in names:
            runs = rows.get(name, [])
            value = median_or_none([r.get(m) for r in runs])

            def ratio(other, key=m):
                per_round = []
                for mine, theirs in zip(runs, rows.get(other, [])):
                    a, b = mine.get(key), theirs.get(key)
                    if a and b:
                        per_round.append(a / b)
                if not per_round:
                    return "-"
                med = statistics.median(per_round)
                return (f"{med:.2f} ({min(per_round):.2f}-"
                        f"{max(per_round):.2f})")
            cells = [name, f"{value:.0f}" if value and not case.big
                     else (f"{value:.1f}" if value else "failed"),
                     ratio("nginx"), ratio("direct")]
            if not case.big:
                p99 = median_or_none([r.get("p99_ms") for r in runs])
                cells += [f"{p99:.2f}" if p99 else "-",
                          ratio("nginx", "p99_ms")]
            rss = median_or_none([r.get("peak_rss_kib") for r in runs])
            cells.append(f"{rss / 1024:.1f}" if rss else "-")
            if not case.big:
                done = [r for r in runs if r.get("requests")]
                cpu = median_or_none([r["cpu_s"] / r["requests"] * 1e6
                                      for r in done if "cpu_s" in r])
                conns = median_or_none([r["hub_opens"] / r["requests"]
                                        for r in done if "hub_opens" in r])
                cells += [f"{cpu:.0f}" if cpu else "-",
                          f"{conns:.2f}" if conns is not None else "-"]
            out("| " + " | ".join(cells) + " |")
        if "gw-before" in names and "gateway" in names:
            pairs = list(zip(rows.get("gateway", []),
                             rows.get("gw-before", [])))
            keys = [(m, "throughput")] + ([] if case.big else
                                          [("p99_ms", "p99")])
            parts = []
            for key, label in keys:
                per = [a[key] / b[key] for a, b in pairs
                       if a.get(key) and b.get(key)]
                if per:
                    parts.append(f"{label} {statistics.median(per):.2f}x "
                                 f"({min(per):.2f}-{max(per):.2f})")
            if parts:
                out("")
                out("gateway against gw-before: " + ", ".join(parts))
        errors = [f"{n} round {i + 1}: {r['error'][:300]!r}"
                  for n in names for i, r in enumerate(rows.get(n, []))
                  if r.get("error")]
        bad = [f"{n} round {i + 1}: {r['non2xx']} non-2xx"
               for n in names for i, r in enumerate(rows.get(n, []))
               if r.get("non2xx")]
        for e in errors + bad:
            out(f"  ! {e}")
        out("")
    out("Ratios: median of the per-round ratios (lowest-highest round in "
        "brackets). Peak RSS: VmHWM summed over the contender's processes, "
        "read right after the case.")
    return "\n".join(lines)


QUICK_CASES = "small,close"
QUICK_CONTENDERS = "gateway,nginx,haproxy"


def quick_summary(results, started, loads):
    """The quick mode's JSON: for each case and round, each contender's
    throughput, p99 and CPU per request, and the gateway's ratios to the
    others measured in that same round (throughput and CPU per request;
    above 1 means the gateway did more requests, or spent more CPU)."""
    def cpu_us(r):
        if not r.get("requests") or "cpu_s" not in r:
            return None
        return r["cpu_s"] / r["requests"] * 1e6

    def div(a, b):
        return round(a / b, 3) if a is not None and b else None

    cases = {}
    for case, by_contender in results.items():
        rounds = []
        for i in range(max(len(v) for v in by_contender.values())):
            got = {name: runs[i] for name, runs in by_contender.items()
                   if i < len(runs)}
            row = {name: {"rps": r.get("rps"), "p99_ms": r.get("p99_ms"),
                          "cpu_us_per_request": cpu_us(r),
                          "error": r.get("error")}
                   for name, r in got.items()}
            gw = row.get("gateway", {})
            ratios = {}
            for other in row:
                if other == "gateway":
                    continue
                ratios[f"gateway/{other}"] = {
                    "rps": div(gw.get("rps"), row[other]["rps"]),
                    "cpu_us_per_request": div(
                        gw.get("cpu_us_per_request"),
                        row[other]["cpu_us_per_request"]),
                }
            rounds.append({"contenders": row, "ratios": ratios})
        cases[case] = rounds
    return {"started": started.isoformat(), "load_average": loads,
            "cases": cases}


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--quick", action="store_true",
                   help="the small and new-connection cases, gateway, "
                   "nginx and HAProxy, two rounds; JSON with the per-round "
                   "ratios and CPU per request on standard output")
    p.add_argument("--gateway", required=True, help="velnor-connect-gateway")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--duration", type=int, default=8, help="seconds per run")
    p.add_argument("--workers", type=int,
                   default=max(2, os.cpu_count() or 1),
                   help="threads/processes per contender (the gateway "
                   "sizes its io pool to the cores: max(2, cores))")
    p.add_argument("--big-repeats", type=int, default=3,
                   help="32 MiB exchanges per round (median taken)")
    p.add_argument("--cases", default=",".join(c.name for c in CASES))
    p.add_argument("--contenders", default="")
    p.add_argument("--baseline", help="an earlier gateway binary, run as "
                   "one more contender (gw-before) for before/after figures")
    p.add_argument("--json", help="also write the raw results here")
    p.add_argument("--perf", help="directory: profile contenders with perf")
    p.add_argument("--syscalls", help="directory: count the system calls of "
                   "contenders (those of --perf-of) with perf stat, into "
                   "the JSON beside each run's requests")
    p.add_argument("--allocations", action="store_true",
                   help="with --syscalls: count the calls of malloc too "
                   "(a perf probe on the C library)")
    p.add_argument("--perf-of", default="gateway",
                   help="contenders to profile or count with --perf, --syscalls")
    args = p.parse_args()
    if args.quick:
        args.cases, args.contenders, args.rounds = (
            QUICK_CASES, QUICK_CONTENDERS, 2)
        # An earlier build named to compare with runs beside them.
        if args.baseline:
            args.contenders += ",gw-before"

    for out in (args.perf, args.syscalls):
        if out:
            Path(out).mkdir(parents=True, exist_ok=True)
    cases = [c for c in CASES if c.name in args.cases.split(",")]
    all_contenders = contenders("(2 idle hub connections kept)",
                                args.baseline)
    if args.contenders:
        wanted = args.contenders.split(",")
        all_contenders = [c for c in all_contenders if c.name in wanted]
    else:
        all_contenders = [c for c in all_contenders if not c.yardstick]
    names = [c.name for c in all_contenders]
    started = datetime.datetime.utcnow()
    loads = [" ".join(Path("/proc/loadavg").read_text().split()[:3])]
    results = {c.name: {} for c in cases}
    bench = Bench(args)
    failed = True
    try:
        bench.warm_up(next(c for c in contenders("") if c.name == "gateway"))
        for rnd in range(args.rounds):
            for case in cases:
                k = (rnd + CASES.index(case)) % len(all_contenders)
                order = all_contenders[k:] + all_contenders[:k]
                for contender in order:
                    r = bench.measure(contender, case)
                    results[case.name].setdefault(contender.name, []).append(r)
                    shown = (f"{r['mib_s']:.1f} MiB/s" if "mib_s" in r else
                             f"{r.get('rps', 0):.0f} req/s p99 "
                             f"{r.get('p99_ms')} ms")
                    shown += f" cpu {r.get('cpu_s', 0):.1f} s"
                    print(f"round {rnd + 1} {case.name:5} {contender.name:10} "
                          f"{shown} rss {r['peak_rss_kib'] / 1024:.1f} MiB"
                          + (" ERROR" if r.get("error") else ""),
                          file=sys.stderr, flush=True)
        failed = False
    finally:
        bench.close(keep=failed)
    loads.append(" ".join(Path("/proc/loadavg").read_text().split()[:3]))
    if args.json:
        Path(args.json).write_text(json.dumps(
            {"started": started.isoformat(), "args": vars(args),
             "results": results}, indent=1))
    if args.quick:
        print(json.dumps(quick_summary(results, started, loads), indent=1))
        return
    print(report(results, cases, names, args, started, loads))


if __name__ == "__main__":
    main()
