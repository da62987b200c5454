"""A host program (/usr/sbin/ip or /usr/sbin/nft) that hangs on demand, as
the service sees it: a wrapper bind-mounted over the program inside the
gateway's mount namespace only.

Once armed, the next run whose arguments contain the given words takes the
trigger away, records its process id and becomes `sleep` for ever (by exec,
so the process the service started is the one that hangs, with no child of
its own). Every other run, and every run while disarmed, execs a copy of the
real program.
"""

from pathlib import Path

from harness.wait import wait_until


class ProgramHang:
    def __init__(self, sandbox, program, words):
        name = Path(program).name
        self.trigger = sandbox.tmp / f"{name}.hang-trigger"
        self.pid_file = sandbox.tmp / f"{name}.hang-pids"
        sandbox.wrap_program(program, "hanging", (
            f'case " $* " in *" {words} "*)\n'
            f"  if /bin/rm {self.trigger} 2>/dev/null; then\n"
            f"    echo $$ >>{self.pid_file}\n"
            "    exec /bin/sleep 1000000\n"
            "  fi;;\n"
            "esac\n"))

    def arm(self):
        """The next matching run hangs."""
        self.trigger.write_text("")

    def pids(self):
        """Process ids of the runs that hung so far, oldest first."""
        try:
            return [int(p) for p in self.pid_file.read_text().split()]
        except FileNotFoundError:
            return []

    def wait_hung(self, gateway, timeout=25):
        """Waits until a run hangs; returns its process id."""
        pids = wait_until(lambda: self.pids() or not gateway.running(),
                          timeout, "a hanging run")
        assert gateway.running(), gateway.stderr
        return pids[-1]
