"""`cmake --install`, the Debian package made by cpack, and the
documentation that comes with them.

Both come from a build tree of their own (a Release build without tests and
benchmarks, made once per run and shared by the workers), never from build/.
The first run compiles the service once, which takes a few minutes; ccache
makes later runs take seconds. Nothing is installed on the machine: the
installation goes to a DESTDIR, the package is only read."""

import fcntl
import gzip
import io
import os
import re
import shlex
import stat
import subprocess
import tarfile

import pytest

from harness.hub import REPO

BUILD_SECONDS = 1800
UNIT = REPO / "packaging" / "velnor-connect-gateway.service"
EXAMPLE = REPO / "packaging" / "gateway.json.example"
MANUAL = REPO / "docs" / "velnor-connect-gateway.8"
README = REPO / "README.md"

# Every file installed, its permission bits, and where its content comes
# from (the manual page is gzipped). Nothing else, and nothing under etc/.
FILES = {
    "usr/sbin/velnor-connect-gateway": (0o755, None),
    "usr/lib/systemd/system/velnor-connect-gateway.service": (0o644, UNIT),
    "usr/share/man/man8/velnor-connect-gateway.8.gz": (0o644, MANUAL),
    "usr/share/doc/velnor-connect-gateway/gateway.json.example": (0o644, EXAMPLE),
}


def run(*cmd, **kwargs):
    done = subprocess.run(cmd, capture_output=True, text=True,
                          timeout=BUILD_SECONDS, **kwargs)
    assert done.returncode == 0, (
        f"{' '.join(map(str, cmd))} exited {done.returncode}:\n"
        f"{done.stdout[-4000:]}\n{done.stderr[-4000:]}")
    return done.stdout


@pytest.fixture(scope="module")
def package_build(tmp_path_factory, worker_id):
    """A configured and built tree and the .deb made from it:
    (tree, deb path). Built by the first worker that asks, under a lock."""
    root = tmp_path_factory.getbasetemp()
    if worker_id != "master":
        root = root.parent
    tree, packages = root / "install-tree", root / "install-packages"
    with open(root / "install-tree.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (root / "install-tree.done").exists():
            run("cmake", "-S", REPO, "-B", tree, "-G", "Ninja",
                "-DCMAKE_BUILD_TYPE=Release", "-DVN_BUILD_TESTS=OFF",
                "-DVN_BUILD_BENCH=OFF")
            run("cmake", "--build", tree, "-j", "2")
            run("cpack", "-G", "DEB", "-B", packages,
                "--config", tree / "CPackConfig.cmake")
            (root / "install-tree.done").write_text("")
    [deb] = packages.glob("*.deb")
    return tree, deb


def assert_content(path, source):
    data = path.read_bytes()
    if path.suffix == ".gz":
        data = gzip.decompress(data)
    assert data == source.read_bytes(), path


def usage_of(binary):
    done = subprocess.run(["unshare", "--net", "--", str(binary), "-h"],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    return done.stderr


def test_install_lays_out_only_the_service_files_under_usr(package_build,
                                                           tmp_path):
    tree, _ = package_build
    root = tmp_path / "root"
    run("cmake", "--install", tree, env=dict(os.environ, DESTDIR=str(root)))
    found = {str(p.relative_to(root)): stat.S_IMODE(p.stat().st_mode)
             for p in root.rglob("*") if not p.is_dir()}
    assert found == {path: mode for path, (mode, _) in FILES.items()}
    for path, (_, source) in FILES.items():
        if source is not None:
            assert_content(root / path, source)
    assert "Usage of " in usage_of(root / "usr/sbin/velnor-connect-gateway")


def test_package_holds_the_same_files_owned_by_root(package_build):
    _, deb = package_build
    entries = {}
    for line in run("dpkg-deb", "-c", deb).splitlines():
        perms, owner, _, _, _, path = line.split(maxsplit=5)
        entries[path.removeprefix("./")] = (perms, owner)
    files = {p: e for p, e in entries.items() if not e[0].startswith("d")}
    assert files == {
        path: ("-rwxr-xr-x" if mode == 0o755 else "-rw-r--r--", "root/root")
        for path, (mode, _) in FILES.items()}
    assert {owner for _, owner in entries.values()} == {"root/root"}
    assert not any(p.startswith("etc") for p in entries)
    # No maintainer scripts and no conffiles: installing the package starts
    # nothing and writes nothing into /etc.
    control = subprocess.run(["dpkg-deb", "--ctrl-tarfile", deb],
                             capture_output=True, check=True, timeout=60)
    with tarfile.open(fileobj=io.BytesIO(control.stdout)) as tar:
        members = {m.name.removeprefix("./") for m in tar if m.isfile()}
    assert members == {"control", "md5sums"}


def test_package_control_fields(package_build):
    _, deb = package_build
    fields = {name: run("dpkg-deb", "-f", deb, name).strip()
              for name in ("Package", "Version", "Architecture", "Section",
                           "Maintainer", "Depends", "Description")}
    version = re.search(r"project\(velnor-connect-gateway VERSION (\S+)",
                        (REPO / "CMakeLists.txt").read_text()).group(1)
    assert fields["Package"] == "velnor-connect-gateway"
    assert fields["Version"] == version
    assert fields["Architecture"] == run("dpkg", "--print-architecture").strip()
    assert fields["Section"] == "net"
    assert re.fullmatch(r"[^<>]+ <[^@\s<>]+@[^@\s<>]+>", fields["Maintainer"])
    assert fields["Description"].startswith("admit AmneziaWG peers")
    depends = {}
    for item in fields["Depends"].split(","):
        name, _, constraint = item.strip().partition(" ")
        depends[name] = constraint
    assert {"iproute2", "nftables", "libc6", "libstdc++6"} <= set(depends)
    # The libraries come from dpkg-shlibdeps, each with its lowest version.
    libraries = {n: c for n, c in depends.items() if n.startswith("lib")}
    assert all(c.startswith("(>= ") for c in libraries.values()), depends


def test_packaged_binary_is_stripped_and_runs(package_build, tmp_path):
    _, deb = package_build
    run("dpkg-deb", "-x", deb, tmp_path)
    binary = tmp_path / "usr/sbin/velnor-connect-gateway"
    assert run("file", "-b", binary).rstrip().endswith(", stripped")
    usage = usage_of(binary)
    assert '(default "/etc/velnor-connect/gateway.json")' in usage


def manual_diagnostics():
    """The texts the manual page's DIAGNOSTICS section explains: the bold
    tag of each .TP entry."""
    lines = MANUAL.read_text().splitlines()
    start = lines.index(".SH DIAGNOSTICS")
    end = next(i for i in range(start + 1, len(lines))
               if lines[i].startswith(".SH "))
    texts = []
    for tag, line in zip(lines[start:end], lines[start + 1:end]):
        macro, _, rest = line.partition(" ")
        if tag != ".TP" or macro not in (".B", ".BR", ".BI"):
            continue
        bold = [rest] if macro == ".B" else shlex.split(rest)[::2]
        texts += [t.replace("\\-", "-").strip() for t in bold]
    return texts


def test_readme_explains_every_diagnostic_of_the_manual_page():
    texts = manual_diagnostics()
    assert "CONNECT_GATEWAY_CONFIG_UNAVAILABLE" in texts  # the parse works
    readme = README.read_text()
    assert [t for t in texts if t not in readme] == []
