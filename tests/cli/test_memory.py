"""Inputs that would take memory without bound end in a clear failure: a trace line longer than
the line limit, an endless or huge .pcf or CSV, an allocation that fails. Many bad lines still
give the same report, wherever they wait for it."""
import functools
import gzip
import os
import resource
import zlib

import pytest

from conftest import BANNER, entries, kmt, write_trace
from test_faults import fill

HEADER = b"#Paraver (01/01/2026 at 00:00):1000_ns:0:1:1(2:1)"
PCF = (b"DEFAULT_OPTIONS\n\nLEVEL               THREAD\nUNITS               NANOSEC\n"
       b"LOOK_BACK           100\nSPEED               1\nFLAG_ICONS          ENABLED\n"
       b"NUM_OF_STATE_COLORS 1000\nYMAX_SCALE          37\n\n\n"
       b"EVENT_TYPE\n0 10 State\nVALUES\n1   Running\n2   Waiting\n\n\n")
ROW = b"LEVEL THREAD SIZE 1\nTHREAD 1.1.1\n"
MAX_LINE = 64 << 20


@pytest.fixture(scope="module")
def long_line_gz():
    """A gzip trace whose third line inflates to just over the line limit: 64 KiB on disk."""
    packer = zlib.compressobj(6, zlib.DEFLATED, 31)
    data = packer.compress(HEADER + b"\n2:1:1:1:1:5:10:1\n")
    piece = b"7" * (1 << 20)
    for _ in range(MAX_LINE // len(piece)):
        data += packer.compress(piece)
    return data + packer.compress(b"77\n2:1:1:1:1:9:10:2\n") + packer.flush()


make_trace = functools.partial(write_trace, pcf=PCF, row=ROW)


READING_TOOLS = [
    ("tallar", ["--start", "0", "--end", "100"]),
    ("sincronitzar", ["--event", "10:1"]),
    ("unir", ["-t", "10"]),
    ("separar", ["-p", "mpi"]),
    ("comprovar", []),
]


@pytest.mark.parametrize("tool,options", READING_TOOLS, ids=[t for t, _ in READING_TOOLS])
def test_a_line_over_the_limit_fails_the_trace_naming_the_line(workdir, long_line_gz, tool, options):
    make_trace(workdir, "t", None)
    (workdir / "t.prv.gz").write_bytes(long_line_gz)
    before = entries(workdir)
    proc = kmt(tool, *options, "t.prv.gz")
    assert proc.returncode == 1, proc.stderr[-2000:]
    error = proc.stderr.decode(errors="replace")
    assert "Error: " in error
    assert "reading trace t.prv.gz" in error
    assert "line 3 is longer than 64 MiB" in error
    after = entries(workdir)
    for name, content in before.items():
        assert after[name] == content, name
    if tool == "separar":
        assert set(after) == set(before), "the output directory is rolled back"


@pytest.mark.parametrize("tool,options", [("tallar", ["--start", "0", "--end", "100"]),
                                          ("separar", ["-p", "mpi", "--keep-others"])])
def test_many_bad_lines_give_the_same_report(workdir, tool, options):
    bad = [b"2:1:1:1:1:%d:x" % i if i % 3 else b"1:1:1:1:1:%d" % i for i in range(30)]
    bad[20] = b"2:1:1:1:1:7:" + b"5" * 200000 + b"x"
    body = HEADER + b"\n" + b"".join(b"2:1:1:1:1:%d:10:1\n" % i + line + b"\n" for i, line in enumerate(bad))
    make_trace(workdir, "t", body, compressed=True)
    proc = kmt(tool, *options, "t.prv.gz")
    assert proc.returncode == 0, proc.stderr
    # separar notes its empty outputs after the report.
    assert proc.stdout.startswith(BANNER + b"Warning: several records could not be processes. "
                                  b"You can find a list of this records in: kelmotra_bad_records.out\n")
    why = [b"non int value" if i % 3 else b"2 value missing" for i in range(30)]
    assert (workdir / "kelmotra_bad_records.out").read_bytes() == b"".join(
        w + b": " + line + b"\n" for w, line in zip(why, bad))


def link_to_dev_zero(path):
    path.unlink(missing_ok=True)
    path.symlink_to("/dev/zero")


def test_an_endless_pcf_is_refused_unread(workdir):
    make_trace(workdir, "t", HEADER + b"\n")
    link_to_dev_zero(workdir / "t.pcf")
    proc = kmt("comprovar", "t.prv")
    assert proc.returncode == 1, proc.stderr[-2000:]
    assert b"Error: " in proc.stderr
    assert b"t.pcf is a device" in proc.stderr


@pytest.mark.parametrize("args", [["comprovar", "t.prv"], ["unir", "-t", "10", "t.prv"],
                                  ["entendre", "table.csv", "10", "t.prv"]], ids=lambda a: a[0])
def test_a_pcf_over_the_size_limit_is_refused_without_reading_it(workdir, args):
    make_trace(workdir, "t", HEADER + b"\n")
    os.truncate(workdir / "t.pcf", (256 << 20) + 1)  # sparse
    (workdir / "table.csv").write_bytes(b"a\tb\n1\t2\n")
    proc = kmt(*args)
    assert proc.returncode == 1, proc.stderr[-2000:]
    assert b"Error: " in proc.stderr
    assert b"file larger than 256 MiB" in proc.stderr


def test_an_endless_csv_ends_at_the_record_limit(workdir):
    make_trace(workdir, "t", HEADER + b"\n")
    link_to_dev_zero(workdir / "table.csv")
    proc = kmt("entendre", "table.csv", "10", "t.prv")
    assert proc.returncode == 1
    assert b"Error: " in proc.stderr
    assert b"record longer than 64 MiB" in proc.stderr
    assert not (workdir / "table.entender.csv").exists() or (workdir / "table.entender.csv").stat().st_size == 0


@pytest.fixture(scope="module")
def long_line_plain(tmp_path_factory, long_line_gz):
    """The long-line trace uncompressed, written once; tests link it into their directory."""
    path = tmp_path_factory.mktemp("plain") / "t.prv"
    path.write_bytes(gzip.decompress(long_line_gz))
    return path


def limit_address_space(megabytes):
    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (megabytes << 20, megabytes << 20))
    return apply


@pytest.mark.skipif("ASAN_OPTIONS" in os.environ,
                    reason="the sanitizers reserve far more address space than any limit here")
@pytest.mark.parametrize("tool,options", READING_TOOLS, ids=[t for t, _ in READING_TOOLS])
def test_running_out_of_memory_is_a_failure_not_an_abort(workdir, long_line_plain, tool, options):
    # Reading up to the long line's end needs more memory than the limit leaves. A plain trace,
    # so that no gzip thread is started: their stacks alone would depend on the core count.
    make_trace(workdir, "t", None)
    os.link(long_line_plain, workdir / "t.prv")
    before = entries(workdir)
    proc = kmt(tool, *options, "t.prv", preexec_fn=limit_address_space(80))
    assert proc.returncode == 1, proc.stderr[-2000:]
    assert b"Error: " in proc.stderr
    after = entries(workdir)
    for name, content in before.items():
        assert after[name] == content, name
    if tool == "separar":
        assert set(after) == set(before), "the output directory is rolled back"


# TMPDIR for a run in directory d: no directory at all, or a path through a regular file.
@pytest.mark.parametrize("tmpdir", [lambda d: "/nonexistent", lambda d: d / "t.pcf" / "x"],
                         ids=["missing", "through-a-file"])
@pytest.mark.parametrize("tool,options", [("tallar", ["--start", "0", "--end", "100"]),
                                          ("separar", ["-p", "mpi", "--keep-others"])])
def test_a_temporary_directory_that_takes_no_file_changes_no_report(workdir, tool, options, tmpdir):
    bad = [b"2:1:1:1:1:%d:x" % i for i in range(30)]
    body = HEADER + b"\n" + b"".join(b"2:1:1:1:1:%d:10:1\n" % i + line + b"\n" for i, line in enumerate(bad))
    runs = {}
    for name, env in [("usual", None), ("nowhere", {"TMPDIR": str(tmpdir(workdir / "nowhere"))})]:
        make_trace(workdir / name, "t", body)
        proc = kmt(tool, *options, "t.prv", cwd=workdir / name, env=env)
        assert proc.returncode == 0, proc.stderr
        runs[name] = proc.stdout, proc.stderr, (workdir / name / "kelmotra_bad_records.out").read_bytes()
    assert runs["usual"][2] == b"".join(b"non int value: " + line + b"\n" for line in bad)
    assert runs["nowhere"] == runs["usual"]


# A TMPDIR that takes the file but has no room for the bad lines: none at all, or a part of them.
@pytest.mark.parametrize("room", [0, 256 << 10], ids=["full", "fills-up"])
@pytest.mark.parametrize("tool,options", [("tallar", ["--start", "0", "--end", "100"]),
                                          ("separar", ["-p", "mpi", "--keep-others"])])
def test_a_full_temporary_directory_changes_no_report(workdir, small_disk, tool, options, room):
    # About 3.5 MB of report text, more than the whole small disk.
    bad = b"".join(b"2:1:1:1:1:%d:x\n" % i for i in range(200000))
    body = HEADER + b"\n" + bad
    fill(small_disk, room)
    runs = {}
    for name, env in [("usual", None), ("full", {"TMPDIR": str(small_disk)})]:
        make_trace(workdir / name, "t", body)
        proc = kmt(tool, *options, "t.prv", cwd=workdir / name, env=env)
        assert proc.returncode == 0, proc.stderr
        runs[name] = proc.stdout, proc.stderr, (workdir / name / "kelmotra_bad_records.out").read_bytes()
    assert runs["usual"][2] == b"".join(b"non int value: " + line + b"\n" for line in bad.splitlines())
    assert runs["full"] == runs["usual"]
