"""A trace's .pcf or .row that is no regular file: a FIFO, a directory, a device, a socket. Every
tool that reads or copies it names the path and what stands there under its usual context, waits
on no FIFO, reads no device, and leaves no copy of it behind; a tool that never needs the file
(or, for the join tool, a .row it may do without) passes."""
import os
import socket
import stat

import pytest

from conftest import leftovers, run, write_trace
from test_faults import PCF, ROW, records


def fifo(path):
    path.unlink()
    os.mkfifo(path)


def directory(path):
    path.unlink()
    path.mkdir()


def unix_socket(path):
    path.unlink()
    with socket.socket(socket.AF_UNIX) as listener:
        listener.bind(os.path.relpath(path))  # an absolute one may pass the 107 bytes a socket takes


def device(path):
    path.unlink()
    path.symlink_to("/dev/null")


# (source, how it is made, what the error calls it)
SOURCES = [
    ("t.pcf", fifo, b"is a FIFO"),
    ("t.row", fifo, b"is a FIFO"),
    ("t.row", directory, b"is a directory"),
    ("t.pcf", device, b"is a device"),
    # A socket opens for no one: its open fails with "No such device or address".
    ("t.pcf", unix_socket, b"is a socket"),
    ("t.row", unix_socket, b"is a socket"),
]

# The chained tools' final line: "Error: <Type>(<context>\n\nCaused by:\n    <source> <kind>)".
def chained(error_type, pcf_context, row_context=None):
    def line(source, kind):
        context = pcf_context if source == "t.pcf" else row_context
        return None if context is None else b"Error: %s(%s\n\nCaused by:\n    %s %s)\n" % (
            error_type, context, source.encode(), kind)
    return line


def split_line(source, kind):
    return b"Error: CopyingAuxFiles(CopyAuxFilesError(%s %s))\n" % (source.encode(), kind)


# (name, command, the error line for a source, or None where the run passes; the output trace's
# base, whose three files a failed run never leaves together)
TOOLS = [
    ("tallar", ["tallar", "-s", "0", "-e", "1000000", "t.prv"],
     chained(b"KmtTallarError", b"copying pcf file", b"copying row file"), "t.chop"),
    ("sincronitzar", ["sincronitzar", "t.prv"],
     chained(b"KmtSincronitzarError", b"copying pcf file", b"copying row file"), "t.sync"),
    ("separar", ["separar", "-p", "mpi", "t.prv"], split_line, "t.partials/t.mpi"),
    # A trace without a .row is complete: one that cannot be read is skipped.
    ("unir", ["unir", "-t", "50000001", "t.prv"], chained(b"KmtUnirError", b"reading the pcf files"), "t.juntar"),
    # The checker and the translator read the .pcf only; the .row is never looked at.
    ("comprovar", ["comprovar", "t.prv"], chained(b"KmtComprovarError", b"Reading pcf file"), None),
    ("entendre", ["entendre", "data.tsv", "50000001", "t.prv"],
     chained(b"KmtEntendreError", b"reading the pcf file"), None),
]

CASES = [(tool, source) for tool in TOOLS for source in SOURCES]


@pytest.mark.parametrize("tool, source", CASES,
                         ids=[f"{t[0]}-{s[0]}-{s[1].__name__}" for t, s in CASES])
def test_a_source_that_is_no_regular_file_is_named(workdir, tool, source):
    _, command, error_line, output = tool
    name, make, kind = source
    write_trace(workdir, "t", records(20), pcf=PCF, row=ROW)
    (workdir / "data.tsv").write_bytes(b"time\tvalue\n1\t1\n")
    make(workdir / name)
    made = os.lstat(workdir / name)

    proc = run("kmt", *command, cwd=workdir, timeout=30)  # a FIFO waited on would never end

    expected = error_line(name, kind)
    if expected is None:
        assert proc.returncode == 0, proc.stderr
    else:
        assert proc.returncode == 1, proc.stderr
        assert proc.stderr.endswith(expected) and proc.stderr.count(b"Error: ") == 1, proc.stderr
    if output is not None:
        suffix = name.rsplit(".", 1)[1]
        assert not (workdir / f"{output}.{suffix}").exists(), "no copy of what is no file"
        if expected is not None:
            assert not all((workdir / f"{output}.{ext}").exists() for ext in ("prv", "pcf", "row"))
    if tool[0] == "entendre" and expected is not None:
        assert not (workdir / "data.entender.csv").exists()
    assert leftovers(workdir) == []
    left = os.lstat(workdir / name)
    assert (stat.S_IFMT(left.st_mode), left.st_ino) == (stat.S_IFMT(made.st_mode), made.st_ino)
