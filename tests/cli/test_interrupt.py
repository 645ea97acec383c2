"""Programs told to stop part-way (SIGINT, SIGTERM, SIGHUP). The filter tool undoes the trace it was
splitting, as on any failure, and then ends by the signal: nothing half-made is left and a file it
moved aside is back. The other tools end at once and keep their partial trace output, but never a
half-written .pcf or .row copy, nor a temporary file."""
import errno
import os
import signal
import subprocess
import time

import pytest

from conftest import BIN, leftovers, plain_env, preload_env, snapshot, write_trace
from test_faults import PCF, ROW, records

SIGNALS = [pytest.param(s, id=s.name) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)]
DEADLINE = 30  # seconds; a program still running then is a hang


def ended_by(returncode, sig):
    """Killed by the signal, or its conventional exit status."""
    return returncode in (-sig, 128 + sig)


def start(argv, cwd, env=None):
    out = open(cwd / ".stdout", "wb")
    err = open(cwd / ".stderr", "wb")
    with out, err:
        return subprocess.Popen([str(BIN / argv[0]), *argv[1:]], cwd=cwd, env=plain_env(env),
                                stdin=subprocess.DEVNULL, stdout=out, stderr=err)


def finish(proc, cwd, deadline=DEADLINE):
    """Waits for the program; returns (status, stderr) and removes the captured streams."""
    try:
        proc.wait(timeout=deadline)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        pytest.fail("the program did not end")
    err = (cwd / ".stderr").read_bytes()
    (cwd / ".stdout").unlink()
    (cwd / ".stderr").unlink()
    return proc.returncode, err


def wait_until(condition, proc):
    end = time.monotonic() + DEADLINE
    while not condition():
        assert proc.poll() is None, "the program ended before the point of interruption"
        assert time.monotonic() < end, "the program never reached the point of interruption"
        time.sleep(0.01)


# ---- The filter tool rolls back ----

def open_writer(fifo, proc):
    """The write end of the FIFO once the program opened it for reading; non-blocking."""
    end = time.monotonic() + DEADLINE
    while True:
        try:
            return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as error:
            assert error.errno == errno.ENXIO, error  # no reader yet
        assert proc.poll() is None, "the program ended before it read the trace"
        assert time.monotonic() < end, "the program never opened the trace"
        time.sleep(0.01)


def feed(fd, data, proc):
    """Writes `data` as the program reads it; False once the program has stopped reading."""
    end = time.monotonic() + DEADLINE
    while data:
        try:
            data = data[os.write(fd, data):]
        except BlockingIOError:
            if proc.poll() is not None:
                return False
            assert time.monotonic() < end, "the program stopped reading but did not end"
            time.sleep(0.01)
        except BrokenPipeError:
            return False
    return True


SPLIT_SETUPS = {
    # name: (extra options, what stands at t.partials before the run)
    "fresh": ((), None),
    # An earlier output comes back whole, not beside a partial trace file that would look complete.
    "reuse": (("--reuse",), {"t.mpi.prv": b"earlier records\n", "t.mpi.pcf": b"earlier pcf\n", "notes": b"mine\n"}),
    "force over a file": (("--force",), b"the user's file, not a directory\n"),
}


def prepare(directory, setup):
    write_trace(directory, "t", None, pcf=PCF, row=ROW)
    standing = SPLIT_SETUPS[setup][1]
    if isinstance(standing, dict):
        (directory / "t.partials").mkdir()
        for name, data in standing.items():
            (directory / "t.partials" / name).write_bytes(data)
    elif standing is not None:
        (directory / "t.partials").write_bytes(standing)


@pytest.mark.parametrize("setup", list(SPLIT_SETUPS))
@pytest.mark.parametrize("sig", SIGNALS)
def test_interrupted_split_leaves_nothing_half_made(workdir, setup, sig):
    prepare(workdir, setup)
    before = snapshot(workdir)
    options = SPLIT_SETUPS[setup][0]
    argv = ["kmt", "separar", "-p", "mpi", "--keep-others", *options, "t.prv"]
    # The trace comes through a FIFO, so the pass waits for records that the test gives it.
    os.mkfifo(workdir / "t.prv")
    proc = start(argv, workdir)
    fd = open_writer(workdir / "t.prv", proc)
    try:
        body = records(4000)
        half = body.index(b"\n", len(body) // 2) + 1
        assert feed(fd, body[:half], proc)
        assert (workdir / "t.partials" / "t.mpi.prv").exists()
        os.kill(proc.pid, sig)
        # More records, until the program gives up reading; it must not wait for their end.
        while feed(fd, body[half:], proc):
            pass
    finally:
        os.close(fd)
    status, err = finish(proc, workdir)
    assert ended_by(status, sig), (status, err)
    assert b"Error: " not in err
    (workdir / "t.prv").unlink()
    assert snapshot(workdir) == before
    assert (workdir / "t.partials").is_dir() == (setup == "reuse")
    assert leftovers(workdir) == []

    # Nothing stands in the way of the same run, uninterrupted.
    (workdir / "t.prv").write_bytes(records(50))
    proc = start(argv, workdir)
    status, err = finish(proc, workdir)
    assert status == 0, err
    assert (workdir / "t.partials" / "t.mpi.pcf").read_bytes() == PCF


def test_second_signal_ends_a_split_that_waits_on_its_input(workdir):
    # The first signal waits for the pass to reach a record; a trace that gives none would hold
    # the run for ever, so a second signal ends it at once.
    prepare(workdir, "fresh")
    os.mkfifo(workdir / "t.prv")
    proc = start(["kmt", "separar", "-p", "mpi", "t.prv"], workdir)
    fd = open_writer(workdir / "t.prv", proc)
    try:
        assert feed(fd, records(100), proc)
        os.kill(proc.pid, signal.SIGINT)
        os.kill(proc.pid, signal.SIGTERM)
        status, err = finish(proc, workdir)
    finally:
        os.close(fd)
    # Ended by one of them, whichever the signal thread took second.
    assert ended_by(status, signal.SIGTERM) or ended_by(status, signal.SIGINT), (status, err)


# ---- The other tools leave no half-written copy ----

# A .pcf with many values: more than one copy buffer, and still one the join tool reads.
BIG_PCF = PCF + b"EVENT_TYPE\n0 60000001 Big\nVALUES\n" + b"".join(b"%d v%d\n" % (i, i) for i in range(20000)) + b"\n\n"
BIG_ROW = ROW + b"".join(b"name %d\n" % i for i in range(20000))

COPIES = [
    ("kmt", ("tallar", "-s", "0", "-e", "1000000"), "t.chop.pcf"),
    ("kmt", ("tallar", "-s", "0", "-e", "1000000"), "t.chop.row"),
    ("kmt", ("sincronitzar",), "t.sync.pcf"),
    ("kmt", ("sincronitzar",), "t.sync.row"),
    ("kmt", ("unir", "-t", "50000001"), "t.juntar.pcf"),   # the new .pcf, written on a worker thread
    ("kmtjoin", ("-t", "50000001"), "t.juntar.row"),
]


@pytest.mark.parametrize("earlier", [None, b"an earlier copy\n"], ids=["new", "replacing"])
@pytest.mark.parametrize("program, args, target", COPIES, ids=[c[2] for c in COPIES])
def test_interrupted_copy_leaves_no_partial_file(workdir, pause_shim, program, args, target, earlier):
    write_trace(workdir, "t", records(200), pcf=BIG_PCF, row=BIG_ROW)
    if earlier is not None:
        (workdir / target).write_bytes(earlier)
    inputs = snapshot(workdir)
    mark = workdir.parent / (workdir.name + ".held")
    env = preload_env(pause_shim, {"KMT_PAUSE_FILES": f"{workdir}/{target}", "KMT_PAUSE_MARK": str(mark)})
    proc = start([program, *args, "t.prv"], workdir, env)
    wait_until(mark.exists, proc)
    os.kill(proc.pid, signal.SIGTERM)
    status, err = finish(proc, workdir)
    assert ended_by(status, signal.SIGTERM), (status, err)
    if earlier is None:
        assert not (workdir / target).exists()
    assert snapshot(workdir).items() >= inputs.items()  # inputs, and an earlier copy, as they were
    assert leftovers(workdir) == []
