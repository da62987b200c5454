"""Network and mount namespaces made by a test, and the processes inside.

A namespace lives as long as a holder process (`unshare ... sleep infinity`)
that the test started; commands enter it with nsenter. No name is registered
anywhere on the machine (no /run/netns entry), so a crashed test leaves at
most a holder process, which the fixture kills by its id.

A program run from a terminal (the demo, tools/velnor-demo.py) makes its
namespaces `tied`: see Namespace.
"""

import ctypes
import os
import signal
import socket
import subprocess
import threading

CLONE_NEWNET = 0x40000000
PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    # Runs in the child between fork and exec; the setting survives the exec.
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class CommandFailed(AssertionError):
    pass


class Namespace:
    """A fresh network namespace, optionally with a private mount namespace
    prepared by `mount_script` (sh commands run once inside it).

    A `tied` namespace cannot outlive the program that made it: the holder
    and every process started through `popen` run in a session of their own
    (a terminal's Ctrl-C reaches only that program, which stops them in its
    own order) and are killed when the thread that started them ends, even
    by SIGKILL. Make and use such a namespace from one thread that lives as
    long as it, such as the main thread."""

    def __init__(self, mount_script=None, tied=False):
        args = ["unshare", "--net"]
        if mount_script is not None:
            args += ["--mount", "--propagation", "private"]
        script = (mount_script or "") + "\necho ready\nexec sleep infinity\n"
        self._tie = ({"start_new_session": True, "preexec_fn": _die_with_parent}
                     if tied else {})
        self.holder = subprocess.Popen(
            args + ["/bin/sh", "-ec", script],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, **self._tie)
        line = self.holder.stdout.readline()
        if line != b"ready\n":
            self.holder.kill()
            _, err = self.holder.communicate()
            raise CommandFailed(f"namespace set-up failed: {err.decode()}")
        self.has_mounts = mount_script is not None
        self.net_inode = os.stat(f"/proc/{self.holder.pid}/ns/net").st_ino

    def enter(self, mounts=False, wd=None):
        """The nsenter prefix of a command run inside this namespace."""
        pid = self.holder.pid
        prefix = ["nsenter", f"--net=/proc/{pid}/ns/net"]
        if mounts:
            prefix.append(f"--mount=/proc/{pid}/ns/mnt")
            if wd is not None:
                prefix.append(f"--wd={wd}")
        return prefix

    def run(self, *cmd, check=True, input=None, mounts=False):
        """Runs a command inside; returns the CompletedProcess (text)."""
        done = subprocess.run(self.enter(mounts) + list(cmd), input=input,
                              capture_output=True, text=True, timeout=30)
        if check and done.returncode != 0:
            raise CommandFailed(
                f"{' '.join(cmd)} exited {done.returncode}: {done.stderr}")
        return done

    def popen(self, cmd, mounts=False, wd=None, **kwargs):
        return subprocess.Popen(self.enter(mounts, wd) + list(cmd),
                                **{**self._tie, **kwargs})

    def socket(self, family=socket.AF_INET, type=socket.SOCK_STREAM):
        """A socket created inside this namespace (it stays there)."""
        result = {}

        def make():
            fd = os.open(f"/proc/{self.holder.pid}/ns/net", os.O_RDONLY)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns")
                result["socket"] = socket.socket(family, type)
            except OSError as e:
                result["error"] = e
            finally:
                os.close(fd)

        # setns changes only the calling thread; this thread ends right after.
        t = threading.Thread(target=make)
        t.start()
        t.join()
        if "error" in result:
            raise result["error"]
        return result["socket"]

    def pids(self):
        """Ids of the processes inside this network namespace, the holder
        excepted."""
        found = []
        for name in os.listdir("/proc"):
            if not name.isdigit() or int(name) == self.holder.pid:
                continue
            try:
                if os.stat(f"/proc/{name}/ns/net").st_ino == self.net_inode:
                    found.append(int(name))
            except OSError:
                pass
        return found

    def close(self):
        """Kills every process left inside (each one started by this test,
        directly or by the service under test), then the holder."""
        for pid in self.pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.holder.kill()
        self.holder.communicate()
