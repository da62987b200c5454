"""What the README and the manual page tell an operator, held against the
service and against each other: the tunnel settings they show are the ones
the service hands to `awg syncconf`, and the README's troubleshooting table
and the manual page's DIAGNOSTICS name the same texts, and DIAGNOSTICS
explains exactly the error codes that can end a run."""

import re
import subprocess

import pytest

from harness.hub import REPO
from harness.wait import wait_until

README = REPO / "README.md"
MANUAL = REPO / "docs" / "velnor-connect-gateway.8"

SETTING = re.compile(r"^\s*([A-Za-z0-9]+) = (\S+)\s*$")


ROFF_ESCAPES = [(r"\-", "-"), (r"\(dq", '"'), (r"\(en", "\u2013"),
                (r"\%", ""), (r"\&", ""), (r"\e", "\\")]


def roff_unescape(text):
    for escape, plain in ROFF_ESCAPES:
        text = text.replace(escape, plain)
    return text


def roff_plain(line):
    """A line of an example block without its font changes and escapes."""
    return roff_unescape(re.sub(r"\\f[BIRP]", "", line))


# --- the tunnel settings ---------------------------------------------------

def readme_blocks():
    """The README's fenced code blocks, as lists of lines."""
    return [block.splitlines() for block in
            re.findall(r"^ *```[a-z]*\n(.*?)^ *```$", README.read_text(),
                       re.MULTILINE | re.DOTALL)]


def manual_blocks():
    """The manual page's .EX/.EE blocks, as lists of plain lines."""
    blocks, current = [], None
    for line in MANUAL.read_text().splitlines():
        if line == ".EX":
            current = []
        elif line == ".EE":
            blocks.append(current)
            current = None
        elif current is not None:
            current.append(roff_plain(line))
    return blocks


def manual_rendered_lines():
    """The manual page as a reader sees it (and copies from it), line by
    line without indentation."""
    done = subprocess.run(["groff", "-man", "-Tutf8", "-P", "-cbou",
                           str(MANUAL)], capture_output=True, text=True,
                          timeout=60, check=True)
    return {line.strip() for line in done.stdout.splitlines()}


def tunnel_examples(blocks):
    """{block number: [(name, value), ...]} of every block that begins an
    [Interface] section."""
    found = {}
    for n, lines in enumerate(blocks):
        if not any(line.strip() == "[Interface]" for line in lines):
            continue
        found[n] = [m.groups() for m in map(SETTING.match, lines) if m]
    return found


@pytest.mark.requires("host_setup", "startup_apply")
def test_documented_tunnel_settings_are_the_ones_the_service_writes(host):
    # The startup apply hands awg the list restored from the state directory
    # (none here): the interface section alone, as the service renders it.
    gateway = host.start_gateway()
    wait_until(lambda: [c for c in host.awg_calls() if c.exit is not None]
               or not gateway.running(), 20, "the first awg syncconf")
    config = host.awg_calls()[0].config
    rendered = [m.groups() for m in map(SETTING.match, config.splitlines())
                if m and m.group(1) != "PrivateKey"]
    assert [name for name, _ in rendered] == [
        "ListenPort", "Jc", "Jmin", "Jmax", "S1", "S2", "S3", "S4",
        "H1", "H2", "H3", "H4"]
    fixed = dict(rendered)
    for document, blocks in (("README.md", readme_blocks()),
                             ("the manual page", manual_blocks())):
        examples = tunnel_examples(blocks)
        # The gateway's vn-center.conf and a device's file.
        assert len(examples) >= 2, f"{document}: {examples}"
        for n, settings in examples.items():
            shown = [(name, value) for name, value in settings
                     if name in fixed]
            where = f"{document}, example {n}: {settings}"
            # Every fixed parameter but the listen port, in the same order
            # and with the same values; the port only in the gateway's own.
            assert [s for s in shown if s[0] != "ListenPort"] == \
                [s for s in rendered if s[0] != "ListenPort"], where
            assert dict(shown).get("ListenPort", fixed["ListenPort"]) == \
                fixed["ListenPort"], where
        assert any(("ListenPort", fixed["ListenPort"]) in settings
                   for settings in examples.values()), document
    # And the manual page as a reader sees it and copies from it holds the
    # same lines, as they are to be typed (no special characters where the
    # source reading above sees plain ones).
    reader_sees = manual_rendered_lines()
    assert [f"{name} = {value}" for name, value in rendered
            if f"{name} = {value}" not in reader_sees] == []


# --- the troubleshooting table and DIAGNOSTICS -----------------------------

def readme_troubleshooting():
    """The texts of each row of the README's troubleshooting table (the code
    spans of its first column)."""
    text = README.read_text()
    section = text[text.index("\n## Troubleshooting\n"):]
    section = section[:section.index("\n## ", 1)]
    rows = []
    for line in section.splitlines():
        if not line.startswith("| ") or line.startswith("| Text "):
            continue
        rows.append(frozenset(re.findall(r"`([^`]+)`", line.split("|")[1])))
    return rows


def roff_runs(line):
    """A manual-page line as (font, text) runs, font B, I or R."""
    if line.startswith("."):
        macro, _, rest = line[1:].partition(" ")
        args = [quoted.replace('""', '"') if quoted or bare == "" else bare
                for quoted, bare in re.findall(r'"((?:[^"]|"")*)"|(\S+)', rest)]
        if macro in ("B", "I"):
            return [(macro, " ".join(args))]
        if len(macro) == 2 and set(macro) <= set("BIR"):
            return [(macro[i % 2], a) for i, a in enumerate(args)]
        raise AssertionError(f"unexpected tag line {line!r}")
    runs, font = [], "R"
    for piece in re.split(r"(\\f[BIRP])", line):
        if re.fullmatch(r"\\f[BIRP]", piece):
            font = "R" if piece[2] == "P" else piece[2]
        elif piece:
            runs.append((font, piece))
    return runs


def roff_texts(line):
    """The texts a DIAGNOSTICS tag names: each stretch of bold and italic
    type, with italic placeholders written in capitals as the README
    writes them (`name` there is NAME here)."""
    texts, current = [], ""
    for font, text in roff_runs(line) + [("R", "")]:
        text = roff_unescape(text)
        if font == "R":
            if current.strip():
                texts.append(current.strip())
            current = ""
        else:
            current += text.upper() if font == "I" else text
    return frozenset(texts)


def manual_diagnostics():
    """The texts of each entry (.TP tag) of the manual page's DIAGNOSTICS."""
    lines = MANUAL.read_text().splitlines()
    start = lines.index(".SH DIAGNOSTICS")
    end = next(i for i in range(start + 1, len(lines))
               if lines[i].startswith(".SH "))
    section = lines[start:end]
    return [roff_texts(section[i + 1]) for i, line in enumerate(section)
            if line == ".TP"]


def test_troubleshooting_table_and_diagnostics_name_the_same_texts():
    readme, manual = readme_troubleshooting(), manual_diagnostics()
    assert readme and manual
    assert all(readme) and all(manual), (readme, manual)
    readme_texts = set().union(*readme)
    manual_texts = set().union(*manual)
    assert sorted(readme_texts - manual_texts) == [], "only in the README"
    assert sorted(manual_texts - readme_texts) == [], "only in the manual page"
    # Texts that one row groups, one entry groups too.
    assert sorted(map(sorted, readme)) == sorted(map(sorted, manual))


# --- the error catalogue and DIAGNOSTICS ------------------------------------

CODES = REPO / "internal" / "errors" / "codes.h"


def catalogue_codes():
    """The codes of internal/errors/codes.h by group: those that can end a
    run, and those that only fail a pass."""
    text = CODES.read_text()
    ending, _, pass_only = text.partition("Codes that fail a synchronisation")
    code = re.compile(r'"(CONNECT_[A-Z_]+)"')
    return set(code.findall(ending)), set(code.findall(pass_only))


def test_diagnostics_explain_every_code_that_ends_a_run_and_no_other():
    ending, pass_only = catalogue_codes()
    assert ending and pass_only and not ending & pass_only
    manual = {t for entry in manual_diagnostics() for t in entry
              if t.startswith("CONNECT_")}
    assert sorted(ending - manual) == [], "not in the manual page"
    assert sorted(manual - ending) == [], "not a run-ending code"
