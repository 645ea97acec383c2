"""A trace with one line of about 60 MiB (a comment, an event, an unparsable line) goes through
every tool under a 256 MiB address-space limit (`ulimit -v`), on one CPU and on 64 (as the fault
library makes the machine look), plain and gzip, with the same result as without the limit."""
import gzip
import hashlib
import os
import resource
import shutil

import pytest

from conftest import (TWO_TASKS_HEADER, TWO_TASKS_PCF, TWO_TASKS_ROW,
                      entries, preload_env, read_records, run)

SIZE = 60 << 20
CAP = 256


def long_line(kind):
    if kind == "comment":
        return b"#" + b"c" * (SIZE - 1)
    if kind == "event":
        head, pair = b"2:1:1:1:1:50", b":50000001:1"
        return head + pair * ((SIZE - len(head)) // len(pair))
    return b"2:1:1:1:1:50:" + b"x" * (SIZE - 13)


def body(kind):
    """The long line among short records, with the reference event of sincronitzar around it."""
    lines = [TWO_TASKS_HEADER, b"2:1:1:1:1:10:50000003:31", b"2:1:1:2:1:12:50000003:31", long_line(kind)]
    for i in range(2000):
        time, task = 100 + 10 * i, i % 2 + 1
        lines.append(b"1:1:1:%d:1:%d:%d:1" % (task, time, time + 7))
        lines.append(b"2:1:1:%d:1:%d:50000001:%d" % (task, time, i % 3 + 1))
    lines += [b"2:1:1:1:1:30000:50000003:0", b"2:1:1:2:1:30000:50000003:0"]
    return b"".join(line + b"\n" for line in lines)


TOOLS = {
    "tallar": ("tallar", "-s", "0", "-e", "1000000"),
    "comprovar": ("comprovar", "-e"),
    "sincronitzar": ("sincronitzar", "--event", "50000003:31"),
    "separar": ("separar", "-p", "mpi", "--keep-others"),
    "unir": ("unir", "-t", "50000001"),
}
KINDS = ["comment", "event", "bad"]
CASES = [(tool, kind, compressed) for tool in TOOLS for kind in KINDS for compressed in (False, True)]


def case_id(case):
    tool, kind, compressed = case
    return f"{tool}-{kind}" + ("-gz" if compressed else "")


@pytest.fixture(scope="module")
def traces(tmp_path_factory):
    """Each kind's trace, plain and gzip, made once: copied into each run's directory."""
    directory = tmp_path_factory.mktemp("long-lines")
    made = {}
    for kind in KINDS:
        text = body(kind)
        for compressed in (False, True):
            name = f"{kind}{'-gz' if compressed else ''}"
            prv = directory / (name + (".prv.gz" if compressed else ".prv"))
            prv.write_bytes(gzip.compress(text, 1) if compressed else text)
            (directory / (name + ".pcf")).write_bytes(TWO_TASKS_PCF)
            (directory / (name + ".row")).write_bytes(TWO_TASKS_ROW)
            made[(kind, compressed)] = (directory, name, prv.name)
    return made


def limited():
    resource.setrlimit(resource.RLIMIT_AS, (CAP << 20, CAP << 20))


def outcome(shim, traces, tmp_path, tool, kind, compressed, cpus=None, cap=False):
    """Status, stdout and what the run added beside its inputs (record text for traces)."""
    source, name, prv = traces[(kind, compressed)]
    directory = tmp_path / f"{cpus}-{cap}"
    directory.mkdir()
    for suffix in (".pcf", ".row"):
        shutil.copy(source / (name + suffix), directory)
    os.link(source / prv, directory / prv)
    before = entries(directory)
    env = preload_env(shim, {"KMT_FAULT_CPUS": str(cpus)}) if cpus else None
    proc = run("kmt", *TOOLS[tool], prv, cwd=directory, env=env, timeout=120,
               preexec_fn=limited if cap else None)
    added = {}
    for entry, digest in entries(directory).items():
        if entry not in before:
            path = directory / entry
            added[entry] = (hashlib.sha256(read_records(path)).hexdigest()
                            if ".prv" in entry and path.is_file() else digest)
    result = (proc.returncode, proc.stdout, added)
    shutil.rmtree(directory)
    return result, proc.stderr


@pytest.mark.skipif("ASAN_OPTIONS" in os.environ,
                    reason="the sanitizers reserve far more address space than any limit here")
@pytest.mark.parametrize("tool,kind,compressed", CASES, ids=[case_id(c) for c in CASES])
def test_a_long_line_fits_the_address_space_limit(tmp_path, shim, traces, tool, kind, compressed):
    reference, err = outcome(shim, traces, tmp_path, tool, kind, compressed)
    # comprovar -e fails on the unparsable line, as it should; every other run succeeds.
    assert reference[0] == (1 if (tool, kind) == ("comprovar", "bad") else 0), err[-2000:]
    for cpus in (1, 64):
        result, err = outcome(shim, traces, tmp_path, tool, kind, compressed, cpus=cpus, cap=True)
        assert result[0] == reference[0], (cpus, err[-2000:])
        assert result == reference, cpus
