"""The command line and the configuration file, as an operator meets them.

Every case here ends before the service touches the host; each still runs in
a fresh network namespace of its own, so that a mistake cannot reach the
machine's network.
"""

import json
import os

import pytest

from harness import devices as dv
from harness.sandbox import run_plain

USAGE = (
    "Usage of velnor-connect-gateway:\n"
    "  -config string\n"
    "    \tRoot-only gateway configuration (default "
    "\"/etc/velnor-connect/gateway.json\")\n"
    "  -state-dir string\n"
    "    \tOwned runtime directory (default \"/var/lib/velnor-connect-gateway\")\n"
)
UNAVAILABLE = "CONNECT_GATEWAY_CONFIG_UNAVAILABLE\n"
# A configuration that reads well but names a hub the service refuses at
# once, so that a successful read ends the run before any waiting.
REFUSED_HUB = {"hub": "http://127.0.0.1:8080", "gateway_key": "k",
               "private_key": dv.PRIVATE_KEY}


@pytest.fixture
def run(binary, tmp_path):
    def run(*args):
        done = run_plain(binary.parent, list(args), cwd=tmp_path)
        assert done.stdout == b"", "the service writes nothing on standard output"
        return done.returncode, done.stderr.decode()
    return run


@pytest.fixture
def read_outcome(features):
    """What the run ends with once it has read REFUSED_HUB."""
    if features["hub_check"]:
        return 1, "CONNECT_GATEWAY_CONFIG_INVALID\n"
    return 0, ""


def write(path, content, mode=0o600):
    data = content if isinstance(content, (bytes, str)) else json.dumps(content)
    path.write_bytes(data.encode() if isinstance(data, str) else data)
    os.chmod(path, mode)
    return str(path)


@pytest.mark.parametrize("args", [
    ["-h"], ["-help"], ["--h"], ["--help"],
    ["-h", "extra"],
    ["-config", "/nonexistent", "-h"],
    ["-config=/nonexistent", "--help", "-verbose"],
], ids=" ".join)
def test_help_prints_the_usage_text_and_exits_0(run, args):
    assert run(*args) == (0, USAGE)


@pytest.mark.parametrize("args, message", [
    (["-verbose"], "flag provided but not defined: -verbose\n"),
    (["--verbose=1"], "flag provided but not defined: -verbose\n"),
    (["-config", "/x", "-Config", "/y"], "flag provided but not defined: -Config\n"),
    (["-config"], "flag needs an argument: -config\n"),
    (["-config=/x", "--state-dir"], "flag needs an argument: -state-dir\n"),
    (["---x"], "bad flag syntax: ---x\n"),
    (["-=x"], "bad flag syntax: -=x\n"),
    (["--=x"], "bad flag syntax: --=x\n"),
], ids=lambda v: " ".join(v) if isinstance(v, list) else "")
def test_option_errors_print_the_message_and_usage_and_exit_2(run, args, message):
    assert run(*args) == (2, message + USAGE)


@pytest.mark.parametrize("args", [
    ["extra"],
    ["extra", "-h"],
    ["-"],
    ["--", "-config", "/nonexistent"],
    ["-config", "/nonexistent", "extra"],
    ["-state-dir=/tmp", "-", "-h"],
], ids=" ".join)
def test_leftover_arguments_end_the_run_before_the_configuration(run, args):
    # The configuration path does not exist: reading it would give another
    # message.
    assert run(*args) == (1, "unexpected arguments\n")


def test_the_four_option_forms_name_the_same_file(run, read_outcome, tmp_path):
    good = write(tmp_path / "gateway.json", REFUSED_HUB)
    missing = str(tmp_path / "missing.json")
    for path, outcome in ((good, read_outcome), (missing, (1, UNAVAILABLE))):
        for args in (["-config=" + path], ["--config=" + path],
                     ["-config", path], ["--config", path]):
            assert run(*args) == outcome, args


def test_option_values_are_taken_whatever_they_look_like(run, read_outcome,
                                                         tmp_path):
    # "-config -state-dir" reads a file named -state-dir in the working
    # directory; the last of repeated options counts; "-config=" is empty.
    write(tmp_path / "-state-dir", REFUSED_HUB)
    good = write(tmp_path / "gateway.json", REFUSED_HUB)
    missing = str(tmp_path / "missing.json")
    assert run("-config", "-state-dir") == read_outcome
    assert run("-config", missing, "-config", good) == read_outcome
    assert run("-config", good, "-config", missing) == (1, UNAVAILABLE)
    assert run("-config=") == (1, UNAVAILABLE)


def test_the_default_configuration_path_is_used(run):
    # This machine has no /etc/velnor-connect/gateway.json.
    assert not os.path.exists("/etc/velnor-connect/gateway.json")
    assert run() == (1, UNAVAILABLE)
    assert run("-state-dir", "/nonexistent") == (1, UNAVAILABLE)


def untrusted_files(tmp_path):
    """(name, path) of configuration files the service must not read."""
    good = json.dumps(REFUSED_HUB)
    cases = []
    # 0620 and 0602: writable by others without being readable by them.
    for mode in (0o644, 0o640, 0o400, 0o700, 0o660, 0o620, 0o602):
        cases.append((f"mode {mode:o}",
                      write(tmp_path / f"mode-{mode:o}.json", good, mode)))
    target = write(tmp_path / "target.json", good)
    os.symlink(target, tmp_path / "link.json")
    cases.append(("symbolic link", str(tmp_path / "link.json")))
    linked = write(tmp_path / "linked.json", good)
    os.link(linked, tmp_path / "second-name.json")
    cases.append(("second hard link", linked))
    other = write(tmp_path / "other-owner.json", good)
    os.chown(other, 65534, 65534)
    cases.append(("other owner", other))
    (tmp_path / "dir.json").mkdir(mode=0o600)
    cases.append(("directory", str(tmp_path / "dir.json")))
    cases.append(("missing", str(tmp_path / "missing.json")))
    too_long = good + " " * (1048577 - len(good))
    cases.append(("1048577 bytes", write(tmp_path / "long.json", too_long)))
    for name, content in (("empty", ""), ("not json", "hub = x"),
                          ("trailing text", good + " x"),
                          ("hub is a number", '{"hub": 10}'),
                          ("array", "[]"),
                          ("key is an object", '{"gateway_key": {}}')):
        cases.append((name, write(tmp_path / f"{name}.json", content)))
    return cases


def test_an_unusable_configuration_file_is_refused(run, tmp_path):
    for name, path in untrusted_files(tmp_path):
        assert run("-config", path) == (1, UNAVAILABLE), name


def test_the_file_rules_accept_what_they_should(run, read_outcome, tmp_path):
    good = json.dumps(REFUSED_HUB)
    cases = {
        "exactly 1048576 bytes": good + " " * (1048576 - len(good)),
        "further members": json.dumps({**REFUSED_HUB, "comment": "x"}),
        "final line feed": good + "\n",
    }
    for name, content in cases.items():
        path = write(tmp_path / f"{name}.json", content)
        assert run("-config", path) == read_outcome, name
    # Mode 0600 with the set-user-ID bit is still 0600 for the rule.
    path = write(tmp_path / "suid.json", good, 0o4600)
    assert run("-config", path) == read_outcome
