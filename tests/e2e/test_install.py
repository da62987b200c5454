"""`cmake --install`, the Debian package made by cpack, and the
documentation that comes with them.

Both come from the lean build of the `package` preset in a tree of its own
(harness/package.py), never from build/. Nothing is installed on the
machine: the installation goes to a DESTDIR, the package is only read.
test_systemd.py installs it inside a booted container."""

import gzip
import io
import os
import re
import shlex
import stat
import subprocess
import tarfile

from harness.hub import REPO
from harness.package import run

UNIT = REPO / "packaging" / "velnor-connect-gateway.service"
EXAMPLE = REPO / "packaging" / "gateway.json.example"
RULES = REPO / "packaging" / "velnor-connect-gateway.rules.yml"
MANUAL = REPO / "docs" / "velnor-connect-gateway.8"
README = REPO / "README.md"
LICENSE = REPO / "LICENSE"
DEBIAN = REPO / "packaging" / "debian"
DOC = "usr/share/doc/velnor-connect-gateway"

# Every file installed, its permission bits, and where its content comes
# from (the manual page and the changelog are gzipped; the copyright file is
# made from LICENSE). Nothing else, and nothing under etc/.
FILES = {
    "usr/sbin/velnor-connect-gateway": (0o755, None),
    "usr/lib/systemd/system/velnor-connect-gateway.service": (0o644, UNIT),
    "usr/share/man/man8/velnor-connect-gateway.8.gz": (0o644, MANUAL),
    f"{DOC}/gateway.json.example": (0o644, EXAMPLE),
    f"{DOC}/velnor-connect-gateway.rules.yml": (0o644, RULES),
    f"{DOC}/copyright": (0o644, None),
    f"{DOC}/changelog.Debian.gz": (0o644, DEBIAN / "changelog"),
    "usr/share/lintian/overrides/velnor-connect-gateway":
        (0o644, DEBIAN / "lintian-overrides"),
}
MAINTAINER_SCRIPTS = ("postinst", "prerm", "postrm")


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
    # The maintainer scripts as written, executable; no conffiles: the
    # package ships nothing into /etc.
    control = subprocess.run(["dpkg-deb", "--ctrl-tarfile", deb],
                             capture_output=True, check=True, timeout=60)
    with tarfile.open(fileobj=io.BytesIO(control.stdout)) as tar:
        members = {m.name.removeprefix("./"): m for m in tar if m.isfile()}
        assert set(members) == {"control", "md5sums", *MAINTAINER_SCRIPTS}
        for name in MAINTAINER_SCRIPTS:
            assert members[name].mode == 0o755, name
            assert (tar.extractfile(members[name]).read()
                    == (DEBIAN / name).read_bytes()), name


def debian_version():
    """PROJECT_VERSION-revision, from CMakeLists.txt and Install.cmake."""
    version = re.search(r"project\(velnor-connect-gateway VERSION (\S+)",
                        (REPO / "CMakeLists.txt").read_text()).group(1)
    revision = re.search(r"set\(VN_DEBIAN_REVISION (\S+)\)",
                         (REPO / "cmake" / "Install.cmake").read_text()).group(1)
    return f"{version}-{revision}"


def test_package_control_fields(package_build):
    _, deb = package_build
    fields = {name: run("dpkg-deb", "-f", deb, name).strip()
              for name in ("Package", "Version", "Architecture", "Section",
                           "Maintainer", "Depends", "Description")}
    assert fields["Package"] == "velnor-connect-gateway"
    assert fields["Version"] == debian_version()
    assert fields["Architecture"] == run("dpkg", "--print-architecture").strip()
    assert fields["Section"] == "net"
    assert re.fullmatch(r"[^<>]+ <[^@\s<>]+@[^@\s<>]+>", fields["Maintainer"])
    assert fields["Description"].startswith("admit AmneziaWG peers")
    depends = {}
    for item in fields["Depends"].split(","):
        name, _, constraint = item.strip().partition(" ")
        depends[name] = constraint
    assert {"iproute2", "nftables", "libc6", "libstdc++6",
            "libprometheus-cpp-core1.0"} <= set(depends)
    # The libraries come from dpkg-shlibdeps, each with its lowest version.
    libraries = {n: c for n, c in depends.items() if n.startswith("lib")}
    assert all(c.startswith("(>= ") for c in libraries.values()), depends


def test_packaged_binary_is_stripped_hardened_and_runs(package_build,
                                                       tmp_path):
    _, deb = package_build
    run("dpkg-deb", "-x", deb, tmp_path)
    binary = tmp_path / "usr/sbin/velnor-connect-gateway"
    assert run("file", "-b", binary).rstrip().endswith(", stripped")
    # The Debian hardening flags, as the loader and the linker left them:
    # a position-independent executable, relocations read-only after start
    # and all resolved at start, the stack protector and fortified calls.
    assert re.search(r"Type:\s+DYN", run("readelf", "-h", binary))
    assert "GNU_RELRO" in run("readelf", "-lW", binary)
    dynamic = run("readelf", "-dW", binary)
    assert re.search(r"\(FLAGS\)\s+BIND_NOW", dynamic), dynamic
    assert re.search(r"\(FLAGS_1\)\s+Flags: NOW PIE", dynamic), dynamic
    symbols = run("readelf", "--dyn-syms", "-W", binary)
    assert "__stack_chk_fail" in symbols
    assert re.search(r"__\w+_chk\b", symbols.replace("__stack_chk_fail", ""))
    usage = usage_of(binary)
    assert '(default "/etc/velnor-connect/gateway.json")' in usage


def test_lean_tree_builds_no_tests_benchmarks_or_fuzzers(package_build):
    tree, _ = package_build
    targets = [line.partition(":")[0] for line in
               run("ninja", "-C", tree, "-t", "targets", "all").splitlines()]
    assert "velnor-connect-gateway" in targets
    extra = [t for t in targets if re.search(r"_test\b|(^|/)(bench|fuzz)", t)]
    assert extra == []


def test_package_is_lintian_clean(package_build):
    _, deb = package_build
    # --fail-on: any error or warning fails; overrides shipped in the
    # package are honoured, each justified where it is written.
    done = subprocess.run(["lintian", "-I", "--fail-on", "error,warning",
                           "--no-tag-display-limit", str(deb)],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    assert [l for l in done.stdout.splitlines()
            if l.startswith(("E:", "W:"))] == []
    # Every override shipped is still needed and says why.
    assert "unused-override" not in done.stdout
    overrides = (DEBIAN / "lintian-overrides").read_text().split("\n\n")
    assert all(block.startswith("# ") for block in overrides)


def test_changelog_names_the_package_version(package_build):
    top = (DEBIAN / "changelog").read_text().splitlines()[0]
    assert top.startswith(f"velnor-connect-gateway ({debian_version()}) ")


def test_licence_and_the_copyright_file_made_from_it(package_build, tmp_path):
    # The standard text of the Apache License 2.0, unchanged.
    assert (LICENSE.read_bytes()
            == open("/usr/share/common-licenses/Apache-2.0", "rb").read())
    _, deb = package_build
    run("dpkg-deb", "-x", deb, tmp_path)
    text = (tmp_path / DOC / "copyright").read_text()
    paragraphs = [p.splitlines() for p in text.split("\n\n")]
    header = dict(line.split(": ", 1) for line in paragraphs[0])
    assert header["Format"] == (
        "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
    assert header["Upstream-Name"] == "velnor-connect-gateway"
    files = dict(line.split(": ", 1) for line in paragraphs[1])
    assert files["Files"] == "*"
    assert files["License"] == "Apache-2.0"
    assert re.fullmatch(r"\d{4} .+", files["Copyright"])
    licence = paragraphs[2]
    assert licence[0] == "License: Apache-2.0"
    # The notice of LICENSE's appendix, word for word.
    notice = LICENSE.read_text().split("Copyright [yyyy] [name of copyright"
                                       " owner]")[1]
    words = [w for line in licence[1:] if line.strip() != "."
             for w in line.split()]
    assert words[:len(notice.split())] == notice.split()
    assert "/usr/share/common-licenses/Apache-2.0" in text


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
