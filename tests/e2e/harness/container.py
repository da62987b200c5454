"""A Debian root booted with systemd as its init, under systemd-nspawn.

  systemd-nspawn -b --private-network
    the container's own network namespace: lo only, until the test adds
    more; nothing of the machine's network is reachable from it
    root: a throw-away overlay over the cached root (harness/debianroot.py),
      in a private mount namespace, so the cached root is never written
      and nothing is mounted where the machine would see it

The machine need not run systemd itself: the container is not registered
with systemd-machined and stays in the test's own control group. Commands
run inside through nsenter(1) into the container's namespaces, so
`systemctl`, `journalctl` and `apt-get` there talk to the container's own
systemd. `close` powers the container off and kills whatever is left,
always by process id.
"""

import os
import shutil
import signal
import subprocess
from pathlib import Path

from harness.wait import wait_until

BOOT_SECONDS = 90
# What a command run inside gets as its environment.
INSIDE_ENV = {
    "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
    "LANG": "C.UTF-8",
    "SYSTEMD_PAGER": "",
    "SYSTEMD_COLORS": "0",
    "DEBIAN_FRONTEND": "noninteractive",
}


class CommandFailed(AssertionError):
    pass


def _children(pid):
    found = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return found
    for task in tasks:
        try:
            text = Path(f"/proc/{pid}/task/{task}/children").read_text()
        except FileNotFoundError:
            continue
        found += [int(c) for c in text.split()]
    return found


def _descendants(pid):
    out, todo = [], [pid]
    while todo:
        for child in _children(todo.pop()):
            out.append(child)
            todo.append(child)
    return out


def _is_namespace_init(pid):
    """True when `pid` is process 1 of a PID namespace of its own."""
    try:
        status = Path(f"/proc/{pid}/status").read_text()
    except FileNotFoundError:
        return False
    for line in status.splitlines():
        if line.startswith("NSpid:"):
            ids = line.split()[1:]
            return len(ids) > 1 and ids[-1] == "1"
    return False


class Container:
    def __init__(self, root, tmp, files=(), binds=()):
        """`root`: the cached root, only read. `files`: {path inside: (bytes,
        mode)}, put in place before the boot. `binds`: {host directory:
        path inside}, bound read-only."""
        self.tmp = Path(tmp)
        self.root = Path(root)
        self.upper = self.tmp / "upper"
        self.work = self.tmp / "work"
        self.merged = self.tmp / "merged"
        for d in (self.upper, self.work, self.merged):
            d.mkdir(parents=True)
        for path, (data, mode) in dict(files).items():
            target = self.upper / path.lstrip("/")
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(data)
            os.chmod(target, mode)
        self.binds = dict(binds)
        self.log_path = self.tmp / "nspawn.log"
        self.process = None
        self.leader = None

    def boot(self):
        name = f"vn-e2e-{os.getpid()}"
        nspawn = ["systemd-nspawn", "--quiet", "--boot", "--private-network",
                  "--register=no", "--keep-unit", f"--machine={name}",
                  f"--directory={self.merged}", "--console=read-only",
                  "--resolv-conf=off", "--timezone=off", "--link-journal=no"]
        nspawn += [f"--bind-ro={h}:{c}" for h, c in self.binds.items()]
        script = (f"mount -t overlay vn-e2e-root -o lowerdir={self.root},"
                  f"upperdir={self.upper},workdir={self.work} {self.merged}"
                  f" && exec {' '.join(nspawn)}")
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                ["unshare", "--mount", "--propagation", "private", "--",
                 "/bin/sh", "-ec", script],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                start_new_session=True)
        self.leader = wait_until(self._find_leader, BOOT_SECONDS,
                                 "the container's init")
        # "degraded" is a booted system too: some unit of the minimal root
        # may fail in a container; the test looks at its own units.
        done = wait_until(lambda: self._system_state() in (
            "running", "degraded"), BOOT_SECONDS, "the boot to finish",
            interval=0.25)
        return done

    def _find_leader(self):
        if self.process.poll() is not None:
            raise AssertionError(
                f"systemd-nspawn ended ({self.process.returncode}):\n"
                f"{self.log()}")
        for pid in _descendants(self.process.pid):
            if _is_namespace_init(pid):
                return pid
        return None

    def _system_state(self):
        if self.process.poll() is not None:
            raise AssertionError(
                f"systemd-nspawn ended ({self.process.returncode}):\n"
                f"{self.log()}")
        done = self.run("systemctl", "is-system-running", check=False)
        return done.stdout.strip()

    def log(self):
        return self.log_path.read_text(errors="replace")[-6000:]

    def command(self, *cmd):
        """The argument list that runs `cmd` inside the container."""
        return ["nsenter", f"--target={self.leader}", "--mount", "--uts",
                "--ipc", "--net", "--pid", "--cgroup", "--root", "--wd",
                "--", "/usr/bin/env", "-i",
                *[f"{k}={v}" for k, v in INSIDE_ENV.items()], *map(str, cmd)]

    def run(self, *cmd, check=True, input=None, timeout=120):
        done = subprocess.run(self.command(*cmd), input=input,
                              capture_output=True, text=True, timeout=timeout)
        if check and done.returncode != 0:
            raise CommandFailed(
                f"{' '.join(map(str, cmd))} exited {done.returncode}:\n"
                f"{done.stdout[-3000:]}\n{done.stderr[-3000:]}")
        return done

    def write(self, path, data, mode=0o644):
        """Writes a file inside the running container, through its own
        view of the file system."""
        self.run("/bin/sh", "-ec", f'cat > "$1" && chmod {mode:o} "$1"',
                 "sh", path, input=data)

    def close(self):
        if self.process is None:
            return
        if self.process.poll() is None and self.leader:
            # SIGRTMIN+4 asks systemd to power off.
            try:
                os.kill(self.leader, signal.SIGRTMIN + 4)
            except ProcessLookupError:
                pass
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                pass
        if self.process.poll() is None:
            # The end of the container's init ends every process in its
            # PID namespace; then nspawn itself.
            if self.leader:
                try:
                    os.kill(self.leader, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait(timeout=15)
        self.process = None
        shutil.rmtree(self.tmp / "work", ignore_errors=True)
