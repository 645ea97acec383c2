"""The .pcf and .row copies beside an output, and the join tool's new .pcf, when they cannot be
made: the error names the real cause (a full disk is "No space left on device", a directory or
FIFO at the output path is named as such), nothing waits on a FIFO, and no partial copy or
temporary file is left behind."""
import os
import stat

import pytest

from conftest import leftovers, run, snapshot, write_trace
from test_faults import PCF, ROW, faulty, records

NO_SPACE = b"No space left on device (os error 28)"
STORAGE_FULL = b"code: 28, kind: StorageFull"


def make_inputs(directory, pcf=PCF, row=ROW):
    write_trace(directory, "t", records(50), pcf=pcf, row=row)


CHOP = ("kmt", "tallar", "-s", "0", "-e", "1000000")
SYNC = ("kmt", "sincronitzar")
JOIN = ("kmt", "unir", "-t", "50000001")
SPLIT = ("kmt", "separar", "-p", "mpi")

# (command, output path, what the final error line holds)
FULL_DISK = [
    (CHOP, "t.chop.pcf", b"copying pcf file\n\nCaused by:\n    " + NO_SPACE),
    (CHOP, "t.chop.row", b"copying row file\n\nCaused by:\n    " + NO_SPACE),
    (SYNC, "t.sync.pcf", b"copying pcf file\n\nCaused by:\n    " + NO_SPACE),
    (SYNC, "t.sync.row", b"copying row file\n\nCaused by:\n    " + NO_SPACE),
    (JOIN, "t.juntar.pcf", b"writing pcf\n\nCaused by:\n    " + NO_SPACE),
    (JOIN, "t.juntar.row", b"copying row file\n\nCaused by:\n    " + NO_SPACE),
    (SPLIT, "t.partials/t.mpi.pcf", b"CopyingAuxFiles(CopyAuxFilesError(Os { " + STORAGE_FULL),
    (SPLIT, "t.partials/t.mpi.row", b"CopyingAuxFiles(CopyAuxFilesError(Os { " + STORAGE_FULL),
]


@pytest.mark.parametrize("command, target, error", FULL_DISK, ids=[c[1] for c in FULL_DISK])
def test_full_disk_while_copying_names_it(workdir, shim, command, target, error):
    make_inputs(workdir)
    inputs = snapshot(workdir)
    # Room for five bytes of the copy: a short write, then the full disk.
    proc = faulty(shim, command[0], [*command[1:], "t.prv"], workdir, files=f"{workdir}/{target}", space=5)
    assert proc.returncode == 1, proc.stderr
    assert error in proc.stderr, proc.stderr
    assert not (workdir / target).exists()
    assert leftovers(workdir) == []
    assert snapshot(workdir).items() >= inputs.items()


# A .pcf (or .row) larger than what is left on the 2 MiB disk once the inputs are on it.
BIG_PCF = PCF + b"EVENT_TYPE\n0 60000001 Big\nVALUES\n" + b"".join(b"%d v%d\n" % (i, i) for i in range(120000)) + b"\n\n"
BIG_ROW = ROW + b"".join(b"name %d\n" % i for i in range(150000))


@pytest.mark.parametrize("command, big, target, error", [
    (CHOP, "pcf", "t.chop.pcf", b"copying pcf file\n\nCaused by:\n    " + NO_SPACE),
    (SYNC, "row", "t.sync.row", b"copying row file\n\nCaused by:\n    " + NO_SPACE),
    (JOIN, "pcf", "t.juntar.pcf", b"writing pcf\n\nCaused by:\n    " + NO_SPACE),
    (SPLIT, "pcf", "t.partials", b"CopyingAuxFiles(CopyAuxFilesError(Os { " + STORAGE_FULL),
], ids=["chop", "sync", "join", "split"])
def test_real_disk_that_fills_up_while_copying(small_disk, command, big, target, error):
    make_inputs(small_disk, pcf=BIG_PCF if big == "pcf" else PCF, row=BIG_ROW if big == "row" else ROW)
    inputs = snapshot(small_disk)
    proc = run(*command, "t.prv", cwd=small_disk)
    assert proc.returncode == 1, proc.stderr
    assert error in proc.stderr, proc.stderr
    assert not (small_disk / target).exists()
    assert leftovers(small_disk) == []
    assert snapshot(small_disk).items() >= inputs.items()


# (command, output path, what stands there, the error's last link)
SPECIAL = [
    (CHOP, "t.chop.pcf", "directory", b"copying pcf file\n\nCaused by:\n    t.chop.pcf is a directory"),
    (CHOP, "t.chop.pcf", "fifo", b"copying pcf file\n\nCaused by:\n    t.chop.pcf is a FIFO"),
    (CHOP, "t.chop.row", "fifo", b"copying row file\n\nCaused by:\n    t.chop.row is a FIFO"),
    (SYNC, "t.sync.pcf", "fifo", b"copying pcf file\n\nCaused by:\n    t.sync.pcf is a FIFO"),
    (SYNC, "t.sync.row", "directory", b"copying row file\n\nCaused by:\n    t.sync.row is a directory"),
    (JOIN, "t.juntar.pcf", "fifo", b"Creating pcf file: t.juntar.pcf\n\nCaused by:\n    t.juntar.pcf is a FIFO"),
    (("kmtjoin", "-t", "50000001"), "t.juntar.row", "fifo",
     b"copying row file\n\nCaused by:\n    t.juntar.row is a FIFO"),
]


@pytest.mark.parametrize("command, target, kind, error", SPECIAL, ids=[f"{c[1]}-{c[2]}" for c in SPECIAL])
def test_special_file_at_an_output_path_is_named_and_left_alone(workdir, command, target, kind, error):
    make_inputs(workdir)
    if kind == "directory":
        (workdir / target).mkdir()
    else:
        os.mkfifo(workdir / target)
    inputs = snapshot(workdir)
    proc = run(*command, "t.prv", cwd=workdir, timeout=30)  # opening a FIFO to write would wait for ever
    assert proc.returncode == 1, proc.stderr
    assert error + b")\n" in proc.stderr, proc.stderr
    if kind == "directory":
        assert list((workdir / target).iterdir()) == []
    else:
        assert stat.S_ISFIFO(os.lstat(workdir / target).st_mode)
    assert leftovers(workdir) == []
    assert snapshot(workdir).items() >= inputs.items()


def test_split_replaces_a_fifo_at_an_output_pcf_without_waiting_on_it(workdir):
    # The filter's copies are staged and renamed into place, so a FIFO there is replaced, never
    # opened; a directory there is refused (test_separar).
    make_inputs(workdir)
    (workdir / "t.partials").mkdir()
    os.mkfifo(workdir / "t.partials" / "t.mpi.pcf")
    proc = run(*SPLIT, "--reuse", "t.prv", cwd=workdir, timeout=30)
    assert proc.returncode == 0, proc.stderr
    assert (workdir / "t.partials" / "t.mpi.pcf").read_bytes() == PCF
    assert leftovers(workdir) == []


def test_copy_is_refused_when_its_source_is_a_fifo(workdir):
    make_inputs(workdir)
    (workdir / "t.row").unlink()
    os.mkfifo(workdir / "t.row")
    proc = run(*CHOP, "t.prv", cwd=workdir, timeout=30)  # opening a FIFO to read would wait for a writer
    assert proc.returncode == 1, proc.stderr
    assert b"copying row file\n\nCaused by:\n    t.row is a FIFO)\n" in proc.stderr
    assert not (workdir / "t.chop.row").exists()
