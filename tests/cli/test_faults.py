"""Faults injected end to end through every program: outputs that cannot be created, a file system
that fills up, files whose close reports a late write error, a standard output that takes nothing,
gzip traces cut short, and inputs that disappear between two steps of a run. Whatever the fault,
the program fails with a status and an error that name it, reports nothing as done, and leaves
every input as it was.

Most faults come from tests/faults/fault_shim.c, a small library preloaded into the program; it is
built once per session with the system's C compiler."""
import dataclasses
import errno
import gzip
import os
import pathlib
import random
import shutil
import subprocess
import tempfile
import zlib

import pytest

from conftest import (BIN, as_unprivileged, banner, leftovers, os_text, preload_env, run, snapshot,
                      write_trace)

# ---- The inputs every tool runs on ----

HEADER = b"#Paraver (01/01/2026 at 00:00):1000000_ns:0:1:2(1:1,1:1)"
PCF = (b"DEFAULT_OPTIONS\n\nLEVEL               THREAD\nUNITS               NANOSEC\n"
       b"LOOK_BACK           100\nSPEED               1\nFLAG_ICONS          ENABLED\n"
       b"NUM_OF_STATE_COLORS 1000\nYMAX_SCALE          37\n\n\n"
       b"STATES\n0 Idle\n1 Running\n\n\nSTATES_COLOR\n0 {117,195,255}\n1 {0,0,255}\n\n\n"
       b"EVENT_TYPE\n0 50000001 MPI Point-to-point\nVALUES\n0 Outside MPI\n1 MPI_Send\n2 MPI_Recv\n"
       b"3 MPI_Bcast\n\n\n"
       b"EVENT_TYPE\n0 50000003 Phase\nVALUES\n31 Main\n\n\n")
ROW = b"LEVEL TASK SIZE 2\nt1\nt2\n"


def records(count):
    """A trace every tool accepts: one reference span per task for the sync tool, then `count`
    pairs of a state and an MPI event (the type the join, filter and CSV tools are given)."""
    lines = [HEADER, b"2:1:1:1:1:10:50000003:31", b"2:1:1:1:1:20:50000003:0",
             b"2:1:1:2:1:12:50000003:31", b"2:1:1:2:1:30:50000003:0"]
    for i in range(count):
        time, task = 100 + 10 * i, i % 2 + 1
        lines.append(b"1:1:1:%d:1:%d:%d:1" % (task, time, time + 7))
        lines.append(b"2:1:1:%d:1:%d:50000001:%d" % (task, time, i % 3 + 1))
    return b"".join(line + b"\n" for line in lines)


# More than one write buffer of records, so record files are also written in the middle of a pass.
BODY = records(6000)
TABLE = b"time\tvalue\n" + b"".join(b"%d\t%d\n" % (i, i % 4) for i in range(6000))


def make_inputs(directory, compressed=False, body=BODY):
    """t.prv (or t.prv.gz), t.pcf, t.row and the table data.tsv; returns the trace's name."""
    trace = write_trace(directory, "t", body, compressed, PCF, ROW)
    (directory / "data.tsv").write_bytes(TABLE)
    return trace.name


def assert_inputs_kept(before, directory, gone=()):
    after = snapshot(directory)
    kept = {name: after.get(name) for name in before if name not in gone}
    assert kept == {name: digest for name, digest in before.items() if name not in gone}


# ---- The programs ----

@dataclasses.dataclass(frozen=True)
class Tool:
    program: str
    args: tuple
    error: bytes          # how its final "Error: " line begins
    subcommand: str       # the one the banner names

    def argv(self, trace):
        return [self.program, *self.args, trace]

    @property
    def banner(self):
        return banner(self.subcommand)


TOOLS = {
    "tallar": Tool("kmt", ("tallar", "-s", "0", "-e", "18446744073709551615"), b"Error: KmtTallarError(", "unir"),
    "comprovar": Tool("kmt", ("comprovar",), b"Error: KmtComprovarError(", "unir"),
    "kmtcheck": Tool("kmtcheck", ("--exhaustive",), b"Error: KmtComprovarError(", "comprovar"),
    "sincronitzar": Tool("kmt", ("sincronitzar",), b"Error: KmtSincronitzarError(", "unir"),
    "unir": Tool("kmt", ("unir", "-t", "50000001"), b"Error: KmtUnirError(", "unir"),
    "kmtjoin": Tool("kmtjoin", ("-t", "50000001"), b"Error: KmtUnirError(", "unir"),
    # The filter tool's errors are enumerations: the final line begins with the kind.
    "separar": Tool("kmt", ("separar", "-p", "mpi", "--keep-others"), b"Error: ", "unir"),
    "separar-no-others": Tool("kmt", ("separar", "-p", "mpi"), b"Error: ", "unir"),
    "entendre": Tool("kmt", ("entendre", "data.tsv", "50000001"), b"Error: KmtEntendreError(", "unir"),
    "kmtlabel": Tool("kmtlabel", ("data.tsv", "50000001"), b"Error: KmtEntendreError(", "entendre"),
}


def names_os_error(err, code):
    """Whether the error shows the OS error `code` in its display or its debug form."""
    return os_text(code) in err or f"code: {code},".encode() in err


def assert_failed(proc, tool, *fragments):
    """The status, one final "Error: " line of the tool holding every fragment, and the banner
    alone on stdout: nothing is reported as done."""
    err = proc.stderr
    assert proc.returncode == 1, err.decode(errors="replace")
    assert err.startswith(tool.error) and err.endswith(b")\n"), err
    assert err.count(b"Error: ") == 1, err
    for fragment in fragments:
        assert fragment in err, (fragment, err)
    assert proc.stdout == tool.banner


def faulty(shim, tool_or_program, args, cwd, **faults):
    """Runs a program with the fault library and the faults given as KMT_FAULT_<NAME>=value."""
    env = preload_env(shim, {"KMT_FAULT_" + name.upper(): str(value) for name, value in faults.items()})
    if isinstance(tool_or_program, Tool):
        return run(*tool_or_program.argv(args), cwd=cwd, env=env)
    return run(tool_or_program, *args, cwd=cwd, env=env)


def clear_outputs(directory, inputs):
    """Removes everything a run left beside the inputs."""
    for path in sorted(directory.iterdir()):
        if path.name in inputs:
            continue
        if path.is_dir() and not path.is_symlink():
            shutil.rmtree(path)
        else:
            path.unlink()


def plain_and_gzip(*rows):
    """Each row (tool name first) once with a plain and once with a gzip trace; the CSV tool reads
    no records, so it takes the plain one alone."""
    params = []
    for row in rows:
        row = row if isinstance(row, tuple) else (row,)
        for compressed in (False, True):
            if compressed and row[0] in ("entendre", "kmtlabel"):
                continue
            words = [str(part) for part in row if isinstance(part, (str, int))]
            params.append(pytest.param(*row, compressed, id="-".join(words + ["gzip" if compressed else "plain"])))
    return params


# ---- A file system that fills up ----

# The output steps each tool's error may name when the disk is full. Output reaches the disk from
# buffers and worker threads, in an order that may differ from run to run, so the step named is
# not always the one of the write that met the full disk.
COPIES = (b"copying pcf file", b"copying row file")
FULL_DISK_STEPS = {
    "tallar": (b"writing record", b"flushing prv file", *COPIES),
    "sincronitzar": (b"writing record", b"flushing prv file", *COPIES),
    "unir": (b"Translating trace\n\nCaused by:\n    0: Writing record", b"flushing prv file", b"writing pcf",
             b"copying row file"),
    "separar": (b"Anyhow(finishing output ", b"Anyhow(writting record", b"CopyingAuxFiles("),
    "separar-no-others": (b"Anyhow(finishing output ", b"Anyhow(writting record", b"CopyingAuxFiles("),
    "entendre": (b"Writting record", b"flushing csv output file"),
}


def write_log(shim, tool, trace, directory, log):
    """The writes a good run makes into `directory`, in order: (bytes, path)."""
    proc = faulty(shim, tool, trace, directory, files=f"{directory}/", space=1 << 40, log=log)
    assert proc.returncode == 0, proc.stderr
    writes = [line.split(" ", 1) for line in log.read_text().splitlines()]
    log.unlink()
    return [(int(size), path) for size, path in writes]


@pytest.mark.parametrize("name, compressed", plain_and_gzip(*FULL_DISK_STEPS))
def test_full_file_system_fails_the_run_at_every_write(workdir, tmp_path_factory, shim, name, compressed):
    tool = TOOLS[name]
    data = workdir / "data"
    trace = make_inputs(data, compressed)
    inputs = snapshot(data)
    writes = write_log(shim, tool, trace, data, tmp_path_factory.mktemp("log") / "writes")
    # Each write meets the full disk twice: with no room left at all, and with room for one byte
    # (a short write, then the failing one).
    cases, written = [], 0
    for index, (size, path) in enumerate(writes):
        cases += [(written, index)] + ([(written + 1, index)] if size > 1 else [])
        written += size
    for space, index in cases:
        clear_outputs(data, inputs)
        proc = faulty(shim, tool, trace, data, files=f"{data}/", space=space)
        failed_path = writes[index][1]
        assert proc.returncode == 1, (space, failed_path, proc.stderr)
        assert_failed(proc, tool)
        assert any(step in proc.stderr for step in FULL_DISK_STEPS[name]), (space, failed_path, proc.stderr)
        assert names_os_error(proc.stderr, errno.ENOSPC), proc.stderr
        assert_inputs_kept(inputs, data)
        if name.startswith("separar"):  # rolled back
            assert not (data / "t.partials").exists()


@pytest.mark.parametrize("target, tool, step", [
    ("t.chop.prv", "tallar", b"flushing prv file"),
    ("t.chop.pcf", "tallar", b"copying pcf file"),
    ("t.chop.row", "tallar", b"copying row file"),
    ("t.sync.prv", "sincronitzar", b"flushing prv file"),
    ("t.sync.pcf", "sincronitzar", b"copying pcf file"),
    ("t.sync.row", "sincronitzar", b"copying row file"),
    ("t.juntar.prv", "unir", b"flushing prv file"),
    ("t.juntar.pcf", "unir", b"writing pcf"),
    # A missing .row is skipped, but a copy that cannot be written would leave a damaged output.
    ("t.juntar.row", "unir", b"copying row file"),
    ("t.juntar.row", "kmtjoin", b"copying row file"),
    ("t.partials/t.mpi.prv", "separar", b"finishing output mpi"),
    ("t.partials/t.others.pcf", "separar", b"CopyingAuxFiles("),
    ("t.partials/t.mpi.row", "separar", b"CopyingAuxFiles("),
    ("data.entender.csv", "entendre", b"flushing csv output file"),
    ("data.entender.csv", "kmtlabel", b"flushing csv output file"),
])
def test_late_write_error_reported_by_close_fails_the_run(workdir, shim, target, tool, step):
    trace = make_inputs(workdir)
    inputs = snapshot(workdir)
    proc = faulty(shim, TOOLS[tool], trace, workdir, close=f"{workdir}/{target}")
    assert_failed(proc, TOOLS[tool], step)
    assert names_os_error(proc.stderr, errno.EIO)
    assert_inputs_kept(inputs, workdir)
    if tool == "separar":
        assert not (workdir / "t.partials").exists()


def test_only_the_output_row_fails_while_everything_else_fits(workdir, shim):
    # The .row copy is the join tool's one output whose failure could hide behind the rest.
    trace = make_inputs(workdir)
    proc = faulty(shim, TOOLS["unir"], trace, workdir, files=f"{workdir}/t.juntar.row", space=5)
    assert_failed(proc, TOOLS["unir"], b"copying row file", os_text(errno.ENOSPC))


@pytest.mark.parametrize("earlier", [None, b"the report of an earlier run\n"], ids=["new", "earlier"])
@pytest.mark.parametrize("space", [0, 5])
@pytest.mark.parametrize("name", ["tallar", "separar"])
def test_full_disk_under_the_report_of_unparsable_lines(workdir, shim, name, space, earlier):
    tool = TOOLS[name]
    trace = make_inputs(workdir, body=records(50) + b"1:1\n" * 11)
    inputs = snapshot(workdir)
    if earlier is not None:
        (workdir / "kelmotra_bad_records.out").write_bytes(earlier)
    proc = faulty(shim, tool, trace, workdir, files=f"{workdir}/kelmotra_bad_records.out", space=space)
    assert proc.returncode == 1, proc.stderr
    assert proc.stderr.startswith(tool.error + (b"Anyhow(" if name == "separar" else b""))
    assert b"Writting record in kelmotra_bad_records.out\n\nCaused by:\n    " + os_text(errno.ENOSPC) in proc.stderr
    assert proc.stderr.count(b"Error: ") == 1
    assert_inputs_kept(inputs, workdir)
    assert not (workdir / "t.chop.pcf").exists() and not (workdir / "t.partials").exists()
    if name == "separar":
        # The rollback takes the half-written list away with the trace: a report the run made is
        # removed, an earlier one is left empty.
        if earlier is None:
            assert not (workdir / "kelmotra_bad_records.out").exists()
        else:
            assert (workdir / "kelmotra_bad_records.out").read_bytes() == b""
        assert leftovers(workdir) == []


# A real file system that fills up: the small tmpfs, when this runs as root and may mount one.

def fill(disk, room):
    """Fills the disk with one file, then gives `room` bytes back."""
    block = b"\0" * 65536
    with open(disk / "filler", "wb", buffering=0) as filler:
        try:
            while True:
                filler.write(block)
        except OSError as error:
            assert error.errno == errno.ENOSPC
        if room:
            filler.truncate(max(0, os.fstat(filler.fileno()).st_size - room))


PAGE = 4096


def pages(size):
    return (size + PAGE - 1) // PAGE * PAGE


@pytest.mark.parametrize("room", ["none", "all but a page"])
@pytest.mark.parametrize("name, compressed", [
    ("tallar", False), ("tallar", True), ("sincronitzar", True), ("unir", False), ("unir", True),
    ("separar", False), ("separar", True), ("entendre", False),
])
def test_tmpfs_that_fills_up(workdir, small_disk, name, compressed, room):
    tool = TOOLS[name]
    # The room a good run takes, measured on an ordinary directory with the same inputs.
    scratch = workdir / "scratch"
    trace = make_inputs(scratch, compressed, body=records(3000))
    inputs = set(snapshot(scratch))
    assert run(*tool.argv(trace), cwd=scratch).returncode == 0
    needed = sum(pages(p.stat().st_size) for p in scratch.rglob("*") if p.is_file()
                 and str(p.relative_to(scratch)) not in inputs)
    make_inputs(small_disk, compressed, body=records(3000))
    fill(small_disk, 0 if room == "none" else needed - PAGE)
    before = snapshot(small_disk)
    proc = run(*tool.argv(trace), cwd=small_disk)
    assert_failed(proc, tool)
    assert names_os_error(proc.stderr, errno.ENOSPC), proc.stderr
    assert_inputs_kept(before, small_disk)


# ---- Inputs that cannot be read to their end ----

HALF_TRACE = "half"        # the read fails halfway through the record file
SECOND_PASS = "second"     # halfway through the second reading of it


@pytest.mark.parametrize("name, target, after, fragments, compressed", plain_and_gzip(
    ("tallar", "t.prv", HALF_TRACE, [b"reading trace t.prv"]),
    ("comprovar", "t.prv", HALF_TRACE, [b"reading trace t.prv"]),
    ("kmtcheck", "t.prv", HALF_TRACE, [b"reading trace t.prv"]),
    ("sincronitzar", "t.prv", HALF_TRACE, [b"reading trace t.prv"]),
    ("sincronitzar", "t.prv", SECOND_PASS, [b"reading trace t.prv"]),
    ("unir", "t.prv", HALF_TRACE, [b"Translating trace\n\nCaused by:\n    0: reading trace t.prv"]),
    ("separar", "t.prv", HALF_TRACE, [b"Anyhow(reading trace t.prv"]),
    ("comprovar", "t.pcf", 100, [b"Reading pcf file"]),
    ("unir", "t.pcf", 100, [b"reading the pcf files"]),
    ("entendre", "t.pcf", 100, [b"reading the pcf file"]),
    ("tallar", "t.pcf", 0, [b"copying pcf file"]),
    ("sincronitzar", "t.row", 0, [b"copying row file"]),
    ("separar", "t.row", 0, [b"CopyingAuxFiles("]),
    # A .row that opens but breaks while it is copied leaves a damaged copy: that fails the run.
    ("unir", "t.row", 5, [b"copying row file"]),
    ("entendre", "data.tsv", 0, [b"Reading csv header"]),
    ("kmtlabel", "data.tsv", 1000, [b"Parsing csv record"]),
))
def test_input_that_cannot_be_read_to_its_end(workdir, shim, name, target, after, fragments, compressed):
    tool = TOOLS[name]
    trace = make_inputs(workdir, compressed)
    target = target.replace("t.prv", trace)
    size = (workdir / trace).stat().st_size
    after = {HALF_TRACE: size // 2, SECOND_PASS: size + size // 2}.get(after, after)
    inputs = snapshot(workdir)
    proc = faulty(shim, tool, trace, workdir, read=f"{workdir}/{target}", read_after=after)
    assert_failed(proc, tool, *[f.replace(b"t.prv", trace.encode()) for f in fragments])
    assert names_os_error(proc.stderr, errno.EIO)
    assert_inputs_kept(inputs, workdir)
    assert not (workdir / "t.partials").exists()
    if target == trace:  # a trace read in part gets no .pcf and .row beside its output
        assert not [p for p in workdir.iterdir() if p.suffix in (".pcf", ".row") and p.name not in inputs]


# ---- Outputs that cannot be created ----

@pytest.fixture
def shared_tree():
    """A directory outside pytest's private tree, so that an unprivileged user can reach it."""
    base = pathlib.Path(tempfile.mkdtemp(prefix="kmt-faults-"))
    os.chmod(base, 0o755)
    try:
        yield base
    finally:
        for path in [base, *base.rglob("*")]:
            if path.is_dir() and not path.is_symlink():
                os.chmod(path, 0o755)
        shutil.rmtree(base)


# Without write permission in the trace's directory (the chop tool has its own test of this).
@pytest.mark.parametrize("name, fragments, compressed", plain_and_gzip(
    ("sincronitzar", [b"creating prv writer\n\nCaused by:\n    0: creating output prv file"]),
    ("unir", [b"Preparing translation\n\nCaused by:\n    0: creating prv writer"]),
    ("kmtjoin", [b"Preparing translation\n\nCaused by:\n    0: creating prv writer"]),
    ("separar", [b"CreatingDirectory(Io("]),
    ("entendre", [b"Creating csv output file: file.entender.csv"]),
    ("kmtlabel", [b"Creating csv output file: file.entender.csv"]),
))
def test_directory_without_write_permission(shared_tree, name, fragments, compressed):
    tool = TOOLS[name]
    directory = shared_tree / "ro"
    trace = make_inputs(directory, compressed)
    tool = dataclasses.replace(tool, args=tuple("ro/data.tsv" if a == "data.tsv" else a for a in tool.args))
    os.chmod(directory, 0o555)
    prefix = as_unprivileged(shared_tree)
    if prefix is None:
        pytest.skip("no way to drop the privilege that ignores file modes")
    inputs = snapshot(directory)
    proc = run(*tool.argv("ro/" + trace), cwd=shared_tree, prefix=prefix)
    assert_failed(proc, tool, *fragments)
    assert names_os_error(proc.stderr, errno.EACCES)
    assert snapshot(directory) == inputs


# The report of unparsable lines goes into the current directory, which may be read-only while the
# trace's directory is not.
@pytest.mark.parametrize("name, fragments", [
    ("tallar", [b"Opening error file: kelmotra_bad_records.out"]),
    ("separar", [b"Anyhow(Opening error file: kelmotra_bad_records.out"]),
])
def test_report_file_in_a_current_directory_without_write_permission(shared_tree, name, fragments):
    tool = TOOLS[name]
    traces, current = shared_tree / "rw", shared_tree / "ro"
    trace = make_inputs(traces, body=BODY + b"1:1\n" * 11)
    current.mkdir()
    os.chmod(traces, 0o777)
    os.chmod(current, 0o555)
    prefix = as_unprivileged(shared_tree)
    if prefix is None:
        pytest.skip("no way to drop the privilege that ignores file modes")
    inputs = snapshot(traces)
    proc = run(*tool.argv("../rw/" + trace), cwd=current, prefix=prefix)
    assert_failed(proc, tool, *fragments)
    assert names_os_error(proc.stderr, errno.EACCES)
    assert_inputs_kept(inputs, traces)
    assert not (traces / "t.chop.pcf").exists() and not (traces / "t.partials").exists()
    assert list(current.iterdir()) == []


# ---- Standard output ----

# Every program and subcommand; the chop tool's banner has its own tests.
BANNER_RUNS = {
    "comprovar": ("kmt", ["comprovar", "t.prv"], "unir"),
    "entendre": ("kmt", ["entendre", "data.tsv", "50000001", "t.prv"], "unir"),
    "sincronitzar": ("kmt", ["sincronitzar", "t.prv"], "unir"),
    "separar": ("kmt", ["separar", "-p", "mpi", "t.prv"], "unir"),
    "unir": ("kmt", ["unir", "-t", "50000001", "t.prv"], "unir"),
    "kmtcheck": ("kmtcheck", ["t.prv"], "comprovar"),
    "kmtjoin": ("kmtjoin", ["-t", "50000001", "t.prv"], "unir"),
    "kmtlabel": ("kmtlabel", ["data.tsv", "50000001", "t.prv"], "entendre"),
    "kmtcheck-version": ("kmtcheck", ["--version"], "comprovar"),
    "kmtlabel-no-arguments": ("kmtlabel", [], "entendre"),
}


@pytest.mark.parametrize("stdout", ["/dev/full", "closed pipe", "closed"])
@pytest.mark.parametrize("name", list(BANNER_RUNS))
def test_banner_that_cannot_be_written_stops_before_any_work(workdir, name, stdout):
    program, args, _ = BANNER_RUNS[name]
    make_inputs(workdir)
    inputs = snapshot(workdir)
    if stdout == "/dev/full":
        if not os.path.exists("/dev/full"):
            pytest.skip("no /dev/full")
        with open("/dev/full", "wb") as full:
            proc = run(program, *args, cwd=workdir, stdout=full)
    elif stdout == "closed pipe":
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            proc = run(program, *args, cwd=workdir, stdout=write_end)
        finally:
            os.close(write_end)
    else:
        proc = subprocess.run(["/bin/sh", "-c", 'exec "$0" "$@" >&-', str(BIN / program), *args],
                              stderr=subprocess.PIPE, cwd=workdir, env={**os.environ, "NO_COLOR": "1"})
    assert proc.returncode == 101, proc.stderr
    assert proc.stderr != b"" and b"Error: " not in proc.stderr and b"Usage" not in proc.stderr
    assert snapshot(workdir) == inputs


def test_banner_cut_short_stops_before_any_work(workdir, shim):
    make_inputs(workdir)
    inputs = snapshot(workdir)
    proc = faulty(shim, "kmt", ["unir", "-t", "50000001", "t.prv"], workdir, stdout=10)
    assert proc.returncode == 101
    assert proc.stdout == banner()[:10]
    assert b"Error: " not in proc.stderr
    assert snapshot(workdir) == inputs


def make_bad_traces(directory):
    """bad.prv with two unparsable lines, many.prv with eleven (they go to the report file)."""
    write_trace(directory, "bad", HEADER + b"\n1:2\n1:3\n", pcf=PCF, row=ROW)
    write_trace(directory, "many", HEADER + b"\n" + b"1:2\n" * 11, pcf=PCF, row=ROW)


# After the banner: help, version, listed lines, warnings and notes that cannot be written.
@pytest.mark.parametrize("program, args, subcommand", [
    ("kmt", ["--help"], "unir"),
    ("kmt", ["--version"], "unir"),
    ("kmt", ["help", "separar"], "unir"),
    ("kmt", ["sincronitzar", "--help"], "unir"),
    ("kmtjoin", ["--help"], "unir"),
    ("kmtlabel", ["--version"], "entendre"),
    ("kmtcheck", ["--help"], "comprovar"),
    ("kmt", ["tallar", "-s", "0", "-e", "9", "bad.prv"], "unir"),     # the unparsable lines
    ("kmt", ["tallar", "-s", "0", "-e", "9", "many.prv"], "unir"),    # the report file's warning
    ("kmt", ["comprovar", "bad.prv"], "unir"),
    ("kmt", ["comprovar", "--exhaustive", "bad.prv"], "unir"),
    ("kmtcheck", ["bad.prv"], "comprovar"),
    ("kmt", ["separar", "-p", "lopwen", "t.prv"], "unir"),            # the note on an empty output
    ("kmt", ["separar", "-p", "mpi", "many.prv"], "unir"),
])
def test_message_after_the_banner_that_cannot_be_written(workdir, shim, program, args, subcommand):
    make_inputs(workdir)
    make_bad_traces(workdir)
    inputs = snapshot(workdir)
    proc = faulty(shim, program, args, workdir, stdout=len(banner(subcommand)))
    assert proc.returncode == 101, proc.stderr
    assert proc.stdout == banner(subcommand)
    assert b"stdout" in proc.stderr and b"Error: " not in proc.stderr
    assert_inputs_kept(inputs, workdir)


# A tool that fails after a message it could not print: both failures are told.
@pytest.mark.parametrize("program, args, error", [
    ("kmt", ["tallar", "-s", "0", "-e", "9", "bad.prv", "missing.prv"],
     b"Error: KmtTallarError(creating prv reader for event finding\n\nCaused by:\n    file not found missing.prv)\n"),
    ("kmt", ["comprovar", "bad.prv", "missing.prv"],
     b"Error: KmtComprovarError(generating trace reader\n\nCaused by:\n    file not found missing.prv)\n"),
    ("kmt", ["separar", "-p", "lopwen", "t.prv", "missing.prv"], b'Error: ReadingParaverTrace(FileNotFound("missing.prv"))\n'),
])
def test_failure_after_a_message_that_cannot_be_written_is_not_lost(workdir, shim, program, args, error):
    make_inputs(workdir)
    make_bad_traces(workdir)
    inputs = snapshot(workdir)
    proc = faulty(shim, program, args, workdir, stdout=len(banner()))
    assert proc.returncode == 101, proc.stderr
    assert error in proc.stderr
    assert b"stdout" in proc.stderr
    assert_inputs_kept(inputs, workdir)


# ---- Gzip traces cut short ----

def gzip_member(data, pieces):
    """One gzip member of `data` with a full flush after each of `pieces` parts, so that its
    deflate blocks end on known bytes; returns the member and those ends."""
    encoder = zlib.compressobj(6, zlib.DEFLATED, 31)
    member, ends = b"", []
    step = len(data) // pieces
    for i in range(pieces):
        member += encoder.compress(data[i * step:(i + 1) * step if i < pieces - 1 else len(data)])
        member += encoder.flush(zlib.Z_FULL_FLUSH)
        ends.append(len(member))
    return member + encoder.flush(), ends


def cut_points(members):
    """Where to cut a file made of `members` (each a (member, block ends) pair): every byte of the
    headers, every block end and the byte before its empty stored block, every byte of the last
    block's end and of the trailers, and a fixed sample of offsets. The end of a member that
    another follows is left out: the file is then a whole gzip file of fewer members."""
    cuts, start = set(), 0
    for member, ends in members:
        cuts.update(start + k for k in range(10))
        cuts.update(start + e for e in ends)
        cuts.update(start + e - 5 for e in ends)
        cuts.update(start + len(member) - k for k in range(1, 10))
        start += len(member)
    total = start
    cuts.update(random.Random(8).sample(range(total), 24))
    boundaries, start = set(), 0
    for member, _ in members[:-1]:
        start += len(member)
        boundaries.add(start)
    return sorted(c for c in cuts if 0 <= c < total and c not in boundaries)


GZIP_BODY = records(400)
GZIP_MEMBERS = [gzip_member(GZIP_BODY[:len(GZIP_BODY) // 2], 4), gzip_member(GZIP_BODY[len(GZIP_BODY) // 2:], 2)]
GZIP_TRACE = b"".join(member for member, _ in GZIP_MEMBERS)


def test_the_cut_file_is_whole_before_it_is_cut():
    assert gzip.decompress(GZIP_TRACE) == GZIP_BODY


@pytest.mark.parametrize("name", ["tallar", "comprovar", "kmtcheck", "sincronitzar", "unir", "kmtjoin",
                                  "separar"])
def test_gzip_trace_cut_short_is_a_read_failure(workdir, name):
    tool = TOOLS[name]
    make_inputs(workdir)
    (workdir / "t.prv").unlink()
    inputs = set(snapshot(workdir)) | {"t.prv.gz"}
    cuts = cut_points(GZIP_MEMBERS)
    # Every tool reads through the same gzip reader: two tools take every cut, the others (some
    # waiting for workers that are polled every 300 ms) every sixth.
    for cut in cuts if name in ("tallar", "comprovar") else cuts[::6]:
        (workdir / "t.prv.gz").write_bytes(GZIP_TRACE[:cut])
        before = snapshot(workdir)
        proc = run(*tool.argv("t.prv.gz"), cwd=workdir)
        assert proc.returncode == 1, (cut, proc.stderr)
        assert_failed(proc, tool, b"reading trace t.prv.gz")
        assert_inputs_kept(before, workdir)
        # No copy beside a damaged output: a trace with its .pcf and .row looks done.
        made = set(snapshot(workdir)) - inputs
        assert not {n for n in made if n.endswith((".pcf", ".row"))}, (cut, made)
        assert not (workdir / "t.partials").exists()
        clear_outputs(workdir, inputs)


# ---- Inputs that disappear between steps ----

@pytest.mark.parametrize("name, vanish, fragments, compressed", plain_and_gzip(
    # The sync tool reads the trace twice: it is gone for the second pass.
    ("sincronitzar", "t.prv:2", [b"creating prv reader for event finding", os_text(errno.ENOENT)]),
    ("sincronitzar", "t.pcf:1", [b"copying pcf file", os_text(errno.ENOENT)]),
    ("tallar", "t.row:1", [b"copying row file", os_text(errno.ENOENT)]),
    ("separar", "t.pcf:1", [b"CopyingAuxFiles(CopyAuxFilesError(Os { code: 2, kind: NotFound"]),
    ("separar", "t.row:1", [b"CopyingAuxFiles(CopyAuxFilesError(Os { code: 2, kind: NotFound"]),
    ("unir", "t.pcf:1", [b"reading the pcf files", os_text(errno.ENOENT)]),
    ("unir", "t.prv:1", [b"Preparing translation", os_text(errno.ENOENT)]),
    ("comprovar", "t.pcf:1", [b"Reading pcf file", os_text(errno.ENOENT)]),
    ("entendre", "t.pcf:1", [b"reading the pcf file", os_text(errno.ENOENT)]),
    ("entendre", "data.tsv:1", [b"Opening csv file: file.csv", os_text(errno.ENOENT)]),
))
def test_input_that_disappears_between_steps(workdir, shim, name, vanish, fragments, compressed):
    tool = TOOLS[name]
    trace = make_inputs(workdir, compressed, body=records(50))
    file = vanish.split(":")[0].replace("t.prv", trace)
    inputs = snapshot(workdir)
    proc = faulty(shim, tool, trace, workdir, vanish=vanish.replace("t.prv", trace))
    assert_failed(proc, tool, *fragments)
    assert not (workdir / file).exists()
    assert_inputs_kept(inputs, workdir, gone=(file,))
    assert not (workdir / "t.partials").exists()


def test_row_that_disappears_is_skipped_by_the_join_tool(workdir, shim):
    trace = make_inputs(workdir, body=records(50))
    proc = faulty(shim, TOOLS["unir"], trace, workdir, vanish="t.row:1")
    assert proc.returncode == 0, proc.stderr
    assert (workdir / "t.juntar.prv").exists() and not (workdir / "t.juntar.row").exists()
