"""See run.sh. Each kind of change is made `repetitions` times; the service
restores at most 5 times a minute, so a fresh service is started for every
5 repetitions (its start is not timed)."""

import argparse
import statistics
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from harness.sandbox import TUNNEL, Sandbox  # noqa: E402
from harness.scenario import A, wait_admitted, wait_passes  # noqa: E402
from harness.wait import wait_until  # noqa: E402

TABLE = ["inet", "velnor_connect_gateway"]
PER_SERVICE = 5
CHANGES = {
    "table deleted": ["nft", "delete", "table", *TABLE],
    "ruleset flushed": ["nft", "flush", "ruleset"],
    "address deleted": ["ip", "address", "delete", "172.30.0.1/32", "dev", TUNNEL],
    "MTU changed": ["ip", "link", "set", TUNNEL, "mtu", "1400"],
    "link down and up": ["sh", "-c", f"ip link set {TUNNEL} down && "
                         f"ip link set {TUNNEL} up"],
}


def start(box):
    gateway = box.start_gateway()
    gateway.wait_listening()
    wait_admitted(box, A, gateway)
    return gateway


def in_place(box, table):
    link = box.link()
    return (len(box.addresses()) == 3 and link["mtu"] == 1280
            and "UP" in link["flags"] and box.table() == table
            and "10.240.0.5" in box.routes())


def restored_lines(gateway):
    return gateway.stderr.count("; restored\n")


def measure(box, command, repetitions):
    times = []
    gateway = None
    table = None
    for i in range(repetitions):
        if i % PER_SERVICE == 0:
            if gateway:
                gateway.stop()
            gateway = start(box)
            table = box.table()
        seen = restored_lines(gateway)
        # The command runs inside the namespace; its start is the origin.
        began = time.monotonic()
        box.gw.run(*command)
        while restored_lines(gateway) == seen:
            if not gateway.running():
                raise SystemExit(f"the service ended: {gateway.stderr}")
            if time.monotonic() - began > 10:
                raise SystemExit("no restore within 10 s")
            time.sleep(0.002)
        times.append((time.monotonic() - began) * 1000)
        if not in_place(box, table):
            raise SystemExit("the restore line came but the setup is not back")
        time.sleep(0.3)  # the restore's own notifications settle
    gateway.stop()
    return times


def unchanged_passes(box, passes=3):
    programs = box.record_programs()
    gateway = start(box)
    before, calls = len(programs()), len(box.awg_calls())
    wait_passes(box, passes, gateway)
    started = len(programs()) - before + len(box.awg_calls()) - calls
    gateway.stop()
    return passes, started


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gateway", required=True)
    parser.add_argument("--repetitions", type=int, default=20)
    args = parser.parse_args()
    rows = []
    with tempfile.TemporaryDirectory(prefix="vn-hostwatch-") as tmp:
        for n, (kind, command) in enumerate(CHANGES.items()):
            box = Sandbox(Path(tmp) / f"box{n}", args.gateway)
            try:
                box.add_tunnel()
                box.add_pool_routes()
                box.start_hub([A])
                box.write_peers([A])
                print(f"hostwatch: {kind}", file=sys.stderr)
                times = measure(box, command, args.repetitions)
            finally:
                box.close()
            rows.append((kind, statistics.median(times), max(times), len(times)))
        box = Sandbox(Path(tmp) / "unchanged", args.gateway)
        try:
            box.add_tunnel()
            box.add_pool_routes()
            box.start_hub([A])
            box.write_peers([A])
            passes, started = unchanged_passes(box)
        finally:
            box.close()
    print("| change | median ms | worst ms | repetitions |")
    print("|---|---:|---:|---:|")
    for kind, median, worst, count in rows:
        print(f"| {kind} | {median:.0f} | {worst:.0f} | {count} |")
    print(f"\nprograms started by {passes} unchanged passes: {started}")


if __name__ == "__main__":
    main()
