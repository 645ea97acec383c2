"""Inputs are never outputs: every tool refuses, before it creates, truncates, moves or deletes
anything, a path it would write that is one of the run's input files under another name (a
symbolic or hard link, or another trace of the same run). The refusal names both paths, leaves
every input byte for byte as it was and leaves nothing behind. Also the sync tool's refusal of a
record file it cannot read twice, and the filter tool's empty suffix."""
import os

import pytest

from conftest import BANNER, entries, kmt, write_trace

HEADER = b"#Paraver (01/01/2024 at 00:00):1000_ns:0:1:2(1:1,1:1)"
# Both tasks have a complete reference event (50000003:31), so every tool would go on.
RECORDS = b"".join(line + b"\n" for line in [
    HEADER,
    b"2:1:1:1:1:100:50000003:31",
    b"2:2:1:2:1:120:50000003:31",
    b"1:1:1:1:1:100:400:1",
    b"2:1:1:1:1:500:50000003:0",
    b"2:2:1:2:1:800:50000003:0",
])
# More than ten unparsable lines: the chop and filter tools write the bad-records report file.
BAD_RECORDS = RECORDS + b"1:1\n" * 11
PCF = b"EVENT_TYPE\n0 50000003 MPI\nVALUES\n31 Send\n"
ROW = b"LEVEL TASK SIZE 2\nt1\nt2\n"


def make_trace(directory, name="t", body=RECORDS, compressed=False):
    """Writes name.prv (or name.prv.gz), name.pcf and name.row; returns the typed trace path."""
    return write_trace(directory, name, body, compressed, PCF, ROW).name


def link(kind, target, name):
    """A symbolic link `name` to `target` (as written, relative to the link's directory), or a
    hard link, for which `target` is relative to the current directory."""
    if kind == "symlink":
        os.symlink(target, name)
    else:
        os.link(os.path.normpath(os.path.join(os.path.dirname(name), target)), name)


def assert_refused(proc, wrapper, output, input_):
    assert proc.returncode == 1, proc.stderr.decode(errors="replace")
    assert proc.stdout == BANNER
    assert proc.stderr == (b"Error: " + wrapper + b"(refusing to write " + output.encode()
                           + b": it is the input " + input_.encode() + b")\n")


def run_refused(workdir, args, wrapper, output, input_):
    """Runs the tool and checks the refusal, that no input changed and that nothing was left."""
    before = entries(workdir)
    proc = kmt(*args)
    assert_refused(proc, wrapper, output, input_)
    assert entries(workdir) == before


# ---- The trace outputs of the chop, sync and join tools ----

TRACE_TOOLS = {
    "tallar": (["tallar", "-s", "0", "-e", "1000"], "chop", b"KmtTallarError"),
    "sincronitzar": (["sincronitzar"], "sync", b"KmtSincronitzarError"),
    "unir": (["unir", "-t", "50000003"], "juntar", b"KmtUnirError"),
}


@pytest.mark.parametrize("tool", list(TRACE_TOOLS))
@pytest.mark.parametrize("kind", ["symlink", "hardlink"])
@pytest.mark.parametrize("output, target", [
    ("prv", "t.prv"),
    ("prv.gz", "t.prv.gz"),
    # Every output is checked against every input, not only against the one of its kind.
    ("pcf", "t.prv"),
    ("row", "t.pcf"),
])
def test_output_that_is_a_link_to_an_input_is_refused(workdir, tool, kind, output, target):
    args, sufix, wrapper = TRACE_TOOLS[tool]
    trace = make_trace(workdir, compressed=target.endswith(".gz"))
    link(kind, target, f"t.{sufix}.{output}")
    run_refused(workdir, [*args, trace], wrapper, f"t.{sufix}.{output}", target)


@pytest.mark.parametrize("tool, traces, links, output, input_", [
    # The output of the first trace is the second trace itself.
    ("tallar", ["a.prv", "a.chop.prv"], [], "a.chop.prv", "a.chop.prv"),
    ("sincronitzar", ["a.prv", "a.sync.prv"], [], "a.sync.prv", "a.sync.prv"),
    # An output of the first trace is a link to a file of the second.
    ("tallar", ["a.prv", "b.prv"], [("b.row", "a.chop.pcf")], "a.chop.pcf", "b.row"),
    ("sincronitzar", ["a.prv", "b.prv"], [("b.pcf", "a.sync.row")], "a.sync.row", "b.pcf"),
])
def test_output_of_one_trace_that_is_an_input_of_another_is_refused(workdir, tool, traces, links, output,
                                                                     input_):
    args, _, wrapper = TRACE_TOOLS[tool]
    for trace in traces:
        make_trace(workdir, trace[:-len(".prv")])
    for target, name in links:
        os.symlink(target, name)
    run_refused(workdir, [*args, *traces], wrapper, output, input_)


# ---- The filter tool: its directory, the outputs in it and their staging paths ----

@pytest.mark.parametrize("kind", ["symlink", "hardlink"])
@pytest.mark.parametrize("name, target", [
    ("t.mpi.prv", "t.prv"),
    ("t.mpi.prv.gz", "t.prv.gz"),
    # Made empty and left there without --keep-others.
    ("t.others.prv", "t.prv"),
    ("t.mpi.row", "t.pcf"),
    # Where a copy onto an existing .pcf is staged, and where an empty output is moved aside.
    ("t.mpi.pcf.temp", "t.row"),
    ("t.mpi.prv.temp", "t.prv"),
])
def test_reused_directory_holding_a_link_to_an_input_is_refused(workdir, kind, name, target):
    trace = make_trace(workdir, compressed=target.endswith(".gz"))
    (workdir / "t.partials").mkdir()
    link(kind, "../" + target, f"t.partials/{name}")
    run_refused(workdir, ["separar", "--reuse", "-p", "mpi", trace], b"Anyhow", f"t.partials/{name}", target)


@pytest.mark.parametrize("args, compressed, output, input_", [
    # The output directory's path is one of the trace's own files: --force would move it aside.
    (["--force", "--sufix", "pcf"], False, "t.pcf", "t.pcf"),
    (["--force", "--sufix", "row"], False, "t.row", "t.row"),
    (["--force", "--sufix", "prv"], False, "t.prv", "t.prv"),
    (["--force", "--sufix", "prv.gz"], True, "t.prv.gz", "t.prv.gz"),
    (["--sufix", "pcf"], False, "t.pcf", "t.pcf"),
])
def test_output_directory_that_is_a_file_of_the_trace_is_refused(workdir, args, compressed, output, input_):
    trace = make_trace(workdir, compressed=compressed)
    run_refused(workdir, ["separar", *args, trace], b"Anyhow", output, input_)


def test_forced_directory_whose_aside_path_is_an_input_is_refused(workdir):
    trace = make_trace(workdir)
    (workdir / "t.partials").write_bytes(b"in the way\n")
    os.symlink("t.prv", "t.partials.temp")
    run_refused(workdir, ["separar", "--force", trace], b"Anyhow", "t.partials.temp", "t.prv")


def test_filter_output_that_is_a_later_trace_is_refused(workdir):
    make_trace(workdir, "a")
    make_trace(workdir / "a.partials", "a.others")
    run_refused(workdir, ["separar", "--reuse", "a.prv", "a.partials/a.others.prv"], b"Anyhow",
                "a.partials/a.others.prv", "a.partials/a.others.prv")


@pytest.mark.parametrize("compressed", [False, True])
def test_filter_with_an_empty_suffix_writes_into_a_directory_named_after_the_base(workdir, compressed):
    trace = make_trace(workdir / "traces", compressed=compressed)
    before = entries(workdir / "traces")
    proc = kmt("separar", "--sufix", "", "-p", "mpi", f"traces/{trace}")
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    ext = "prv.gz" if compressed else "prv"
    assert sorted(os.listdir(workdir / "traces" / "t")) == sorted(
        [f"t.mpi.{ext}", "t.mpi.pcf", "t.mpi.row", f"t.others.{ext}"])
    assert (workdir / "traces" / "t" / "t.mpi.pcf").read_bytes() == PCF
    after = entries(workdir / "traces")
    made = {k for k in after if k == "t" or k.startswith(os.path.join("t", ""))}
    assert {k: after[k] for k in set(after) - made} == before


# ---- The CSV tool ----

@pytest.mark.parametrize("kind", ["symlink", "hardlink"])
@pytest.mark.parametrize("target", ["d.csv", "t.pcf", "t.prv"])
def test_csv_output_that_is_a_link_to_an_input_is_refused(workdir, kind, target):
    make_trace(workdir)
    (workdir / "d.csv").write_bytes(b"time\tmpi\n1\t31\n")
    link(kind, target, "d.entender.csv")
    run_refused(workdir, ["entendre", "d.csv", "50000003", "t.prv"], b"KmtEntendreError", "d.entender.csv",
                target)


# ---- The bad-records report ----

@pytest.mark.parametrize("args, wrapper, name", [
    (["tallar", "-s", "0", "-e", "1000"], b"KmtTallarError", "kelmotra_bad_records.out"),
    (["separar"], b"Anyhow", "kelmotra_bad_records.out"),
])
@pytest.mark.parametrize("kind", ["symlink", "hardlink"])
@pytest.mark.parametrize("target", ["t.prv", "t.pcf"])
def test_report_file_that_is_a_link_to_an_input_is_refused(workdir, args, wrapper, name, kind, target):
    trace = make_trace(workdir, body=BAD_RECORDS)
    link(kind, target, name)
    run_refused(workdir, [*args, trace], wrapper, name, target)


# ---- A record file the sync tool cannot read twice ----

NOT_REGULAR = (b"Error: KmtSincronitzarError(creating prv reader for event finding\n\nCaused by:\n"
               b"    t.prv is not a regular file; the trace is read twice)\n")


@pytest.mark.parametrize("record_file", ["fifo", "pipe", "device"])
def test_sync_refuses_a_record_file_that_is_not_a_regular_file(workdir, record_file):
    make_trace(workdir)
    os.unlink("t.prv")
    read_end, write_end = os.pipe()
    try:
        if record_file == "fifo":
            os.mkfifo("t.prv")
        elif record_file == "pipe":
            os.symlink("/dev/stdin", "t.prv")
            os.write(write_end, RECORDS)  # a whole trace waits in the pipe
        else:
            os.symlink("/dev/null", "t.prv")
        os.close(write_end)
        write_end = None
        before = entries(workdir)
        # Opening a FIFO without a writer blocks: a hang fails the test (TimeoutExpired).
        proc = kmt("sincronitzar", "t.prv", stdin=read_end, timeout=20)
    finally:
        os.close(read_end)
        if write_end is not None:
            os.close(write_end)
    assert proc.returncode == 1, proc.stderr.decode(errors="replace")
    assert proc.stdout == BANNER
    assert proc.stderr == NOT_REGULAR
    assert entries(workdir) == before


def test_sync_refuses_a_later_record_file_before_its_outputs(workdir):
    make_trace(workdir, "a")
    make_trace(workdir)
    os.unlink("t.prv")
    os.mkfifo("t.prv")
    proc = kmt("sincronitzar", "a.prv", "t.prv", timeout=20)
    assert proc.returncode == 1
    assert proc.stderr == NOT_REGULAR
    assert not list(workdir.glob("t.sync.*"))
    assert (workdir / "a.sync.pcf").read_bytes() == PCF


def test_sync_keeps_the_failure_of_a_missing_record_file(workdir):
    proc = kmt("sincronitzar", "none.prv", timeout=20)
    assert proc.returncode == 1
    assert proc.stderr == (b"Error: KmtSincronitzarError(creating prv reader for event finding\n\nCaused by:\n"
                           b"    file not found none.prv)\n")
    assert list(workdir.iterdir()) == []

