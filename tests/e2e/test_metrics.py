"""The metrics listener: where the configuration puts it (or refuses to),
what a real Prometheus server scrapes from it, and that devices in the
tunnel never reach it. Also the example alerting rules under promtool."""

import json
import shutil
import socket
import subprocess
import time
import urllib.parse
from pathlib import Path

import pytest

from harness.hub import GATEWAY_KEY
from harness.sandbox import PEER_LINK, good_config
from harness.scenario import A, C, exchange, wait_admitted, wait_passes
from harness.wait import wait_until

requires = pytest.mark.requires

REPO = Path(__file__).resolve().parents[2]
RULES = REPO / "packaging" / "velnor-connect-gateway.rules.yml"
RULES_TESTS = Path(__file__).resolve().parent / "monitoring" / "rules_test.yml"
# A management address of the gateway host, beside the hub's: off the
# tunnel, yet one a device could aim at through it.
MANAGEMENT = "10.20.0.9"
METRICS = f"{MANAGEMENT}:9181"
PROMETHEUS_PORT = 9090


def require_tools(*tools):
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        pytest.fail(f"missing {', '.join(missing)}: run scripts/setup.sh")


def listening_sockets(sandbox):
    """Every TCP listener in the gateway namespace, as "ADDRESS:PORT"."""
    out = sandbox.gw.run("ss", "-Hltn").stdout
    return sorted(line.split()[3] for line in out.splitlines())


def scrape(sandbox, address=METRICS, path="/metrics"):
    done = sandbox.gw.run("curl", "-sS", "--max-time", "10", "-o", "-",
                          "-w", "\n%{http_code}", f"http://{address}{path}")
    body, _, status = done.stdout.rpartition("\n")
    return int(status), body


# --- the configuration table ------------------------------------------------

@requires("serve")
@pytest.mark.parametrize("metrics, listeners", [
    (None, []),
    ("", []),
    ("127.0.0.1:9181", ["127.0.0.1:9181"]),
    (METRICS, [METRICS]),
])
def test_metrics_listens_only_where_configured(host, metrics, listeners):
    host.gw.run("ip", "address", "add", f"{MANAGEMENT}/32", "dev", "lo")
    config = good_config() if metrics is None else good_config(metrics=metrics)
    host.write_config(config)
    gateway = host.start_gateway()
    gateway.wait_listening()
    # The service's own port and the hub's, and the metrics listener only
    # when it is configured: nothing else is opened.
    expected = sorted(["0.0.0.0%vn-center:9081", f"{host.hub.listen_address}"] +
                      listeners)
    assert listening_sockets(host) == expected
    for address in listeners:
        status, body = scrape(host, address)
        assert status == 200
        assert "velnor_gateway_build_info{" in body
    assert gateway.stop() == 0
    assert gateway.stderr == ""


@requires("serve")
@pytest.mark.parametrize("metrics", [
    "127.0.0.1",            # no port
    "localhost:9181",       # not an IPv4 literal
    "127.0.0.1:0",          # port 0
    "127.0.0.1:70000",      # past the port range
    "[::1]:9181",           # IPv6
    "10.240.0.1:9181",      # vn-center's own addresses and pools
    "172.30.0.1:9181",
    "192.168.240.1:9181",
    "10.240.7.7:9181",
    "0.0.0.0:9181",         # every address, vn-center's too
    "127.0.0.1:9081",       # the exchanges' port
])
def test_a_bad_metrics_address_stops_the_start_before_the_host(host, metrics):
    host.write_config(good_config(metrics=metrics))
    gateway = host.start_gateway()
    assert (gateway.wait(), gateway.stderr) == (
        1, "CONNECT_GATEWAY_CONFIG_INVALID\n")
    assert host.addresses() == []
    assert host.table() is None
    assert host.awg_calls() == []


@requires("serve")
def test_a_metrics_address_the_host_lacks_ends_the_run(host):
    host.write_config(good_config(metrics="192.0.2.1:9181"))
    gateway = host.start_gateway()
    assert (gateway.wait(), gateway.stderr) == (
        1, "listen tcp4 192.0.2.1:9181: bind: cannot assign requested address\n")


# --- a real Prometheus server ------------------------------------------------

class Prometheus:
    """Debian's Prometheus server in the gateway namespace, scraping the
    metrics listener every second, with the example rules loaded; its
    files in the test's directory."""

    def __init__(self, sandbox, target):
        require_tools("prometheus")
        self.sandbox = sandbox
        directory = sandbox.tmp / "prometheus"
        directory.mkdir()
        config = directory / "prometheus.yml"
        config.write_text(json.dumps({
            "global": {"scrape_interval": "1s", "evaluation_interval": "1s"},
            "rule_files": [str(RULES)],
            "scrape_configs": [{
                "job_name": "velnor-gateway",
                "static_configs": [{"targets": [target]}],
            }],
        }))
        self.log = directory / "stderr"
        self.process = sandbox.gw.popen(
            ["prometheus", f"--config.file={config}",
             f"--storage.tsdb.path={directory / 'data'}",
             f"--web.listen-address=127.0.0.1:{PROMETHEUS_PORT}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=self.log.open("wb"))
        wait_until(lambda: self.ready() or self.process.poll() is not None,
                   30, "Prometheus to be ready", interval=0.25)
        assert self.process.poll() is None, self.log.read_text()[-2000:]

    def get(self, path):
        done = self.sandbox.gw.run(
            "curl", "-sS", "--max-time", "10",
            f"http://127.0.0.1:{PROMETHEUS_PORT}{path}", check=False)
        return done.stdout if done.returncode == 0 else None

    def ready(self):
        return (self.get("/-/ready") or "").startswith("Prometheus Server is Ready")

    def query(self, expr):
        """{frozenset of labels: value} of an instant query."""
        body = self.get("/api/v1/query?query=" + urllib.parse.quote(expr))
        answer = json.loads(body)
        assert answer["status"] == "success", answer
        return {frozenset((k, v) for k, v in r["metric"].items()
                          if k not in ("job", "instance")): float(r["value"][1])
                for r in answer["data"]["result"]}

    def value(self, expr):
        """The value of a query with one result; None without one."""
        result = self.query(expr)
        assert len(result) <= 1, result
        return next(iter(result.values()), None)

    def wait_value(self, expr, expected, timeout=30):
        wait_until(lambda: self.value(expr) == expected, timeout,
                   f"{expr} == {expected} (last: {self.value(expr)})",
                   interval=0.5)

    def stop(self):
        self.process.kill()
        self.process.wait()


@pytest.fixture
def scraped(host):
    """The service serving with device A admitted, its metrics listener on
    the management address, and Prometheus scraping it."""
    host.gw.run("ip", "address", "add", f"{MANAGEMENT}/32", "dev", "lo")
    host.add_pool_routes()
    host.hub.set_devices([A])
    host.write_peers([A])
    host.write_config(good_config(metrics=METRICS))
    gateway = host.start_gateway()
    gateway.wait_listening()
    wait_admitted(host, A, gateway)
    prometheus = Prometheus(host, METRICS)
    yield gateway, prometheus
    prometheus.stop()


@requires("serve", "sync")
def test_prometheus_scrapes_passes_peers_and_exchanges(host, scraped):
    gateway, prometheus = scraped
    prometheus.wait_value('up{job="velnor-gateway"}', 1)

    # The first pass after the start applied A's list; every later one
    # found it unchanged.
    passes = 'velnor_gateway_passes_total{result="%s"}'
    prometheus.wait_value(passes % "applied", 1)
    wait_until(lambda: (prometheus.value(passes % "unchanged") or 0) >= 1, 30,
               "an unchanged pass")
    for failed in ("refused", "hub_unavailable", "apply_failed"):
        assert prometheus.value(passes % failed) == 0
    prometheus.wait_value("velnor_gateway_admitted_peers", 1)

    # Exchanges: the one that saw A admitted and four more; then the hub
    # fails two of them.
    for path in ["/exchange/session"] * 3 + ["/exchange/sample"]:
        assert exchange(host, A, path).status == 200
    host.hub.set_control({"exchange": {"status": 502}})
    for _ in range(2):
        assert exchange(host, A, "/exchange/challenge").status == 502
    exchanges = 'velnor_gateway_exchanges_total{endpoint="%s",code="%s"}'
    prometheus.wait_value(exchanges % ("session", "2xx"), 4)
    prometheus.wait_value(exchanges % ("sample", "2xx"), 1)
    prometheus.wait_value(exchanges % ("challenge", "5xx"), 2)
    prometheus.wait_value("sum(velnor_gateway_exchanges_total)", 7)
    prometheus.wait_value(
        "sum(velnor_gateway_exchange_head_duration_seconds_count)", 7)
    # A stranger is refused, and counted so.
    before = prometheus.value(
        'velnor_gateway_refusals_total{reason="forbidden"}')
    assert exchange(host, C).status == 403
    prometheus.wait_value('velnor_gateway_refusals_total{reason="forbidden"}',
                          before + 1)
    assert prometheus.value(
        'velnor_gateway_relayed_bytes_total{direction="to_hub"}') == 7 * len(b"hello")
    assert prometheus.value(
        'velnor_gateway_relayed_bytes_total{direction="to_device"}') > 0
    assert prometheus.value("velnor_gateway_hub_connections_opened_total") >= 1

    # A changed list is applied and C admitted; a refused list counts as
    # refused and changes nothing.
    host.hub.set_devices([A, C])
    prometheus.wait_value(passes % "applied", 2)
    prometheus.wait_value("velnor_gateway_admitted_peers", 2)
    host.hub.set_control({"peers": {"status": 500}})
    wait_until(lambda: (prometheus.value(passes % "refused") or 0) >= 1, 30,
               "a refused pass")
    assert prometheus.value("velnor_gateway_admitted_peers") == 2

    # The process's own figures are there, as Prometheus's own are named.
    assert prometheus.value(
        'process_open_fds{job="velnor-gateway"}') > 0
    assert prometheus.value(
        'process_resident_memory_bytes{job="velnor-gateway"}') > 0
    # The example rules loaded and were evaluated against it.
    rules = json.loads(prometheus.get("/api/v1/rules"))
    assert rules["status"] == "success"
    names = [r["name"] for g in rules["data"]["groups"] for r in g["rules"]]
    assert len(names) == 4
    assert gateway.running()


@requires("serve", "sync")
def test_promtool_finds_a_scrape_clean(host, scraped):
    require_tools("promtool")
    gateway, _ = scraped
    status, body = scrape(host)
    assert status == 200
    done = subprocess.run(["promtool", "check", "metrics"], input=body,
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")


@requires("serve", "sync")
def test_a_device_in_the_tunnel_cannot_reach_the_metrics_port(host, scraped):
    gateway, _ = scraped
    host.peer_ns.run("ip", "route", "add", f"{MANAGEMENT}/32", "dev", PEER_LINK)
    # The path works: through the tunnel to the management address, the
    # exchanges' port answers ...
    s = host.peer.connect(A["address"], gateway=MANAGEMENT, timeout=5)
    s.close()
    # ... while the metrics port there gives no answer at all: the
    # firewall table drops it.
    with pytest.raises(socket.timeout):
        host.peer.connect(A["address"], gateway=MANAGEMENT, timeout=3,
                          port=9181)
    # It is open to the host itself all along.
    assert scrape(host)[0] == 200


def test_the_example_rules_pass_their_promtool_cases():
    require_tools("promtool")
    check = subprocess.run(["promtool", "check", "rules", str(RULES)],
                           capture_output=True, text=True, timeout=60)
    assert check.returncode == 0, check.stdout + check.stderr
    done = subprocess.run(["promtool", "test", "rules", RULES_TESTS.name],
                          cwd=RULES_TESTS.parent, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
