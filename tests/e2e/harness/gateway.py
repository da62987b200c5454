"""The service under test, started the way a host starts it: under its plain
name, as root, inside the sandbox's gateway namespace (network and mounts),
its standard error and exit status captured."""

import os
import signal
import socket
import subprocess
import time

from harness.wait import wait_until

PROGRAM = "velnor-connect-gateway"


class GatewayProcess:
    def __init__(self, sandbox, args, env=None):
        self.sandbox = sandbox
        n = len(sandbox.gateways)
        self.stderr_path = sandbox.tmp / f"gateway-{n}.stderr"
        self.stdout_path = sandbox.tmp / f"gateway-{n}.stdout"
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify_path = str(sandbox.tmp / f"notify-{n}")
        self.notify.bind(self.notify_path)
        self.notify.setblocking(False)
        self.notices = []
        environment = dict(os.environ)
        environment.update({
            "PATH": f"{sandbox.binary.parent}:{os.environ.get('PATH', '')}",
            "VN_AWG_RECORD_DIR": str(sandbox.awg_dir),
            "NOTIFY_SOCKET": self.notify_path,
        })
        environment.update(env or {})
        self.started = time.monotonic()
        self.process = sandbox.gw.popen(
            [PROGRAM, *args], mounts=True, wd=str(sandbox.tmp),
            env=environment, stdin=subprocess.DEVNULL,
            stdout=self.stdout_path.open("wb"),
            stderr=self.stderr_path.open("wb"))
        self.pid = self.process.pid

    @property
    def stderr(self):
        return self.stderr_path.read_text()

    @property
    def stdout(self):
        return self.stdout_path.read_text()

    def running(self):
        return self.process.poll() is None

    def send(self, sig=signal.SIGTERM):
        self.process.send_signal(sig)

    def wait(self, timeout=30):
        """Waits for the exit; returns the status (negative: the signal)."""
        return self.process.wait(timeout=timeout)

    def stop(self, sig=signal.SIGTERM, timeout=30):
        self.send(sig)
        return self.wait(timeout)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.notify.close()

    def notifications(self):
        """The service-manager notices received so far ("READY=1", ...)."""
        while True:
            try:
                self.notices.append(self.notify.recv(4096).decode())
            except BlockingIOError:
                return list(self.notices)

    def warnings(self):
        return self.stderr.splitlines(keepends=True)

    def wait_listening(self, timeout=20):
        """Waits until the service listens on port 9081."""
        wait_until(lambda: self.sandbox.listening() or not self.running(),
                   timeout, "the listener on port 9081")
        assert self.running(), (
            f"the service ended ({self.process.returncode}): {self.stderr!r}")

    def wait_first_pass(self, timeout=25):
        """Waits until the hub has been asked for the peer list once and the
        pass has had time to finish applying."""
        hub = self.sandbox.hub
        wait_until(lambda: hub.peer_list_requests() or not self.running(),
                   timeout, "the first peer-list request")
        assert self.running(), self.stderr
