"""The reference hub (tools/velnor-hub.py) run inside a test's gateway
namespace, on the private address 10.20.0.5, with its files in the test's
temporary directory."""

import json
import os
import subprocess
from pathlib import Path

REPO = Path(__file__).resolve().parents[3]
HUB_PROGRAM = REPO / "tools" / "velnor-hub.py"
HUB_ADDRESS = "10.20.0.5"
HUB_PORT = 8080
HUB_URL = f"http://{HUB_ADDRESS}:{HUB_PORT}"
GATEWAY_KEY = "e2e gateway key"


def write_atomically(path, data):
    tmp = Path(f"{path}.new")
    tmp.write_bytes(data if isinstance(data, bytes) else data.encode())
    os.replace(tmp, path)


class Hub:
    def __init__(self, namespace, directory, devices=(), key=GATEWAY_KEY,
                 port=HUB_PORT):
        self.dir = Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.devices_file = self.dir / "devices.json"
        self.control_file = self.dir / "control.json"
        self.log_file = self.dir / "requests.jsonl"
        self.set_devices(devices)
        self.set_control({})
        key_file = self.dir / "key"
        key_file.write_text(key + "\n")
        self.stderr_file = self.dir / "stderr"
        self.process = namespace.popen(
            ["/usr/bin/python3", str(HUB_PROGRAM),
             "--listen", f"{HUB_ADDRESS}:{port}",
             "--devices", str(self.devices_file), "--key-file", str(key_file),
             "--log", str(self.log_file), "--control", str(self.control_file)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=self.stderr_file.open("wb"))
        line = self.process.stdout.readline().decode()
        if not line.startswith("listening on "):
            self.process.kill()
            raise AssertionError(
                f"hub did not start: {self.stderr_file.read_text()}")
        # ADDRESS:PORT, as the hub itself reports it.
        self.listen_address = line.removeprefix("listening on ").strip()

    def set_devices(self, devices):
        write_atomically(self.devices_file, json.dumps(list(devices)))

    def set_control(self, control):
        """See tools/velnor-hub.py: {"peers": {...}, "exchange": {...}}."""
        write_atomically(self.control_file, json.dumps(control))

    def requests(self, path=None):
        """The requests received so far, oldest first."""
        try:
            lines = self.log_file.read_text().splitlines()
        except FileNotFoundError:
            return []
        records = [json.loads(line) for line in lines if line]
        return [r for r in records if path is None or r["path"] == path]

    def peer_list_requests(self):
        return self.requests("/control/peers")

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


def header(record, name):
    """The value of a header in a logged request, or None."""
    for k, v in record["headers"]:
        if k.lower() == name.lower():
            return v
    return None
