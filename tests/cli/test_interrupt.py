"""Programs told to stop part-way (SIGINT, SIGTERM, SIGHUP). The filter tool undoes the trace it was
splitting, as on any failure, and then ends by the signal: nothing half-made is left and a file it
moved aside is back. Signals that come together (timeout's two, a process group's) are one request;
only a later one ends the filter tool at once, and a request while the report of unparsable lines
is written does not wait for its end. The other tools end at once and keep their partial trace
output, but never a half-written .pcf or .row copy, nor a temporary file."""
import errno
import os
import shutil
import select
import signal
import stat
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


def stop_signals_as(ignored=()):
    """What the child does before it runs the program: the stop signals get their default actions
    but those `ignored`, however the tests themselves were started (a program keeps a signal it
    inherits ignored, as `nohup` makes SIGHUP)."""
    def prepare():
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN if sig in ignored else signal.SIG_DFL)
    return prepare


def start(argv, cwd, env=None, group=False, ignored=()):
    """Starts a built program; `group` makes it the leader of a process group of its own."""
    out = open(cwd / ".stdout", "wb")
    err = open(cwd / ".stderr", "wb")
    with out, err:
        return subprocess.Popen([str(BIN / argv[0]), *argv[1:]], cwd=cwd, env=plain_env(env),
                                stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                preexec_fn=stop_signals_as(ignored), start_new_session=group)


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


def signal_group_twice(proc, sig):
    """A terminal's Ctrl-C or a scheduler at a time limit: every process of the group is signalled.
    The two come apart enough for the program to take them one by one, well within one burst."""
    os.killpg(proc.pid, sig)
    time.sleep(0.05)
    os.killpg(proc.pid, sig)


SENDS = {
    "kill": lambda proc, sig: os.kill(proc.pid, sig),
    "group burst": signal_group_twice,
}


@pytest.mark.parametrize("send", list(SENDS))
@pytest.mark.parametrize("setup", list(SPLIT_SETUPS))
@pytest.mark.parametrize("sig", SIGNALS)
def test_interrupted_split_leaves_nothing_half_made(workdir, setup, sig, send):
    prepare(workdir, setup)
    before = snapshot(workdir)
    options = SPLIT_SETUPS[setup][0]
    argv = ["kmt", "separar", "-p", "mpi", "--keep-others", *options, "t.prv"]
    # The trace comes through a FIFO, so the pass waits for records that the test gives it.
    os.mkfifo(workdir / "t.prv")
    proc = start(argv, workdir, group=True)
    fd = open_writer(workdir / "t.prv", proc)
    try:
        body = records(4000)
        half = body.index(b"\n", len(body) // 2) + 1
        assert feed(fd, body[:half], proc)
        assert (workdir / "t.partials" / "t.mpi.prv").exists()
        SENDS[send](proc, sig)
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


def test_later_signal_ends_a_split_that_waits_on_its_input(workdir):
    # The first signal waits for the pass to reach a record; a trace that gives none would hold
    # the run for ever, so a signal that comes a moment later, as a second Ctrl-C, ends it at once.
    prepare(workdir, "fresh")
    os.mkfifo(workdir / "t.prv")
    proc = start(["kmt", "separar", "-p", "mpi", "t.prv"], workdir)
    fd = open_writer(workdir / "t.prv", proc)
    try:
        assert feed(fd, records(100), proc)
        os.kill(proc.pid, signal.SIGINT)
        time.sleep(1.5)
        assert proc.poll() is None, "the first signal ended the run before the pass could roll back"
        os.kill(proc.pid, signal.SIGTERM)
        status, err = finish(proc, workdir)
    finally:
        os.close(fd)
    assert ended_by(status, signal.SIGTERM), (status, err)


def test_hangup_ignored_as_nohup_does_stays_ignored(workdir):
    prepare(workdir, "fresh")
    os.mkfifo(workdir / "t.prv")
    proc = start(["kmt", "separar", "-p", "mpi", "t.prv"], workdir, ignored=[signal.SIGHUP])
    fd = open_writer(workdir / "t.prv", proc)
    try:
        body = records(4000)
        half = body.index(b"\n", len(body) // 2) + 1
        assert feed(fd, body[:half], proc)
        os.kill(proc.pid, signal.SIGHUP)
        assert feed(fd, body[half:], proc)
    finally:
        os.close(fd)
    status, err = finish(proc, workdir)
    assert status == 0, err
    assert (workdir / "t.partials" / "t.mpi.pcf").read_bytes() == PCF


# ---- A stop request while the report of unparsable lines is written ----

REPORT_LINES = 2_000_000
REPORT_LINE = b"7 value missing: 1\n"  # each line "1" of the trace below


def read_report(fifo, proc, then):
    """Reads the report from the FIFO as the program writes it; once a MiB has come, calls `then`
    and reads on until the program closes it. Returns the bytes read."""
    fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # the program's open need not wait for it
    got, called = 0, False
    end = time.monotonic() + DEADLINE
    try:
        while time.monotonic() < end:
            select.select([fd], [], [], 0.1)
            try:
                chunk = os.read(fd, 1 << 20)
            except BlockingIOError:
                continue
            if not chunk:
                if got:
                    return got  # the program closed it
                assert proc.poll() is None, "the program ended before it wrote its report"
                time.sleep(0.01)
                continue
            got += len(chunk)
            if got >= 1 << 20 and not called:
                then()
                called = True
        pytest.fail("the report never ended")
    finally:
        os.close(fd)


@pytest.mark.parametrize("tool", [["tallar", "-s", "0", "-e", "1000000"], ["separar", "-p", "mpi", "--keep-others"]],
                         ids=["tallar", "separar"])
def test_stop_request_while_the_report_is_written_ends_it_before_its_end(workdir, tool):
    # The report goes into a FIFO that the test reads, so the program is surely in the middle of
    # it when signalled; everything it writes afterwards is read too, so no write of it can hang.
    write_trace(workdir, "t", records(100) + b"1\n" * REPORT_LINES, pcf=PCF, row=ROW)
    os.mkfifo(workdir / "kelmotra_bad_records.out")
    inputs = snapshot(workdir)
    proc = start(["kmt", *tool, "t.prv"], workdir)
    got = read_report(workdir / "kelmotra_bad_records.out", proc, lambda: os.kill(proc.pid, signal.SIGTERM))
    status, err = finish(proc, workdir)
    assert ended_by(status, signal.SIGTERM), (status, err)
    assert b"Error: " not in err
    assert got < len(REPORT_LINE) * REPORT_LINES, "the rest of the report was not written"
    assert stat.S_ISFIFO(os.lstat(workdir / "kelmotra_bad_records.out").st_mode), "the FIFO is left as it was"
    assert snapshot(workdir).items() >= inputs.items()
    assert leftovers(workdir) == []
    if tool[0] == "separar":
        assert not (workdir / "t.partials").exists()
    else:
        # The partial trace output stays; the copies that come after the report are never started.
        assert (workdir / "t.chop.prv").exists() and not (workdir / "t.chop.pcf").exists()


# ---- timeout, as a user runs it ----

TIMEOUT = shutil.which("timeout")
MOMENTS = 8  # interrupted runs per setup, spread over an uninterrupted run and a little past it


def long_trace(directory):
    """A trace that keeps the filter tool busy for a moment: one block of records many times over."""
    header, _, block = records(5000).partition(b"\n")
    write_trace(directory, "t", header + b"\n" + block * 250, pcf=PCF, row=ROW)


def run_quietly(argv, cwd):
    env = plain_env()
    if "ASAN_OPTIONS" in env:
        # After its signal timeout sends SIGCONT to the group, which cancels the SIGSTOP by which
        # LeakSanitizer's exit-time check stops each thread: a signal at the program's very end
        # then leaves that check waiting for ever. Leaks are checked by every other test.
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    return subprocess.run(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, preexec_fn=stop_signals_as(), timeout=DEADLINE)


@pytest.mark.skipif(TIMEOUT is None, reason="no timeout program")
@pytest.mark.parametrize("force", [False, True], ids=["fresh", "force over a file"])
def test_timeout_at_any_moment_finishes_or_leaves_nothing(workdir, force):
    # timeout signals the program, then the whole process group it made: two signals within
    # microseconds, which are one request; the run rolls back.
    long_trace(workdir)
    inputs = snapshot(workdir)
    users = b"the user's file, not a directory\n"
    partials = workdir / "t.partials"
    argv = [str(BIN / "kmt"), "separar", "-p", "mpi", "--keep-others", "--compress",
            *(["--force"] if force else []), "t.prv"]

    def reset():
        if partials.is_dir():
            shutil.rmtree(partials)
        elif partials.exists():
            partials.unlink()
        if force:
            partials.write_bytes(users)

    reset()
    begin = time.monotonic()
    proc = run_quietly(argv, workdir)
    duration = time.monotonic() - begin
    assert proc.returncode == 0, proc.stderr
    whole = snapshot(partials)

    rolled_back = 0
    for i in range(MOMENTS):
        reset()
        moment = duration * 1.2 * (i + 0.5) / MOMENTS
        proc = run_quietly([TIMEOUT, "-s", "TERM", f"{moment:.3f}", *argv], workdir)
        where = f"signalled at {moment:.3f} s of a {duration:.3f} s run: status {proc.returncode}"
        assert b"Error: " not in proc.stderr, (where, proc.stderr)
        assert leftovers(workdir) == [], where
        if partials.is_dir():
            # Finished; or signalled once the outputs were committed, when they are whole too.
            assert proc.returncode in (0, 124), where
            assert snapshot(partials) == whole, where
            continue
        assert proc.returncode == 124, where
        if force:
            assert partials.read_bytes() == users, where
        else:
            assert not partials.exists(), where
        rolled_back += 1
    assert rolled_back > 0, "no run was signalled before it finished"
    assert snapshot(workdir).items() >= inputs.items()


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


@pytest.mark.parametrize("threads", ["signal thread", "no thread"])
@pytest.mark.parametrize("earlier", [None, b"an earlier copy\n"], ids=["new", "replacing"])
@pytest.mark.parametrize("program, args, target", COPIES, ids=[c[2] for c in COPIES])
def test_interrupted_copy_leaves_no_partial_file(workdir, pause_shim, shim, program, args, target, earlier,
                                                 threads):
    write_trace(workdir, "t", records(200), pcf=BIG_PCF, row=BIG_ROW)
    if earlier is not None:
        (workdir / target).write_bytes(earlier)
    inputs = snapshot(workdir)
    mark = workdir.parent / (workdir.name + ".held")
    env = preload_env(pause_shim, {"KMT_PAUSE_FILES": f"{workdir}/{target}", "KMT_PAUSE_MARK": str(mark)})
    if threads == "no thread":
        # Out of threads (`ulimit -u`): a handler takes the signal on the thread held in the copy.
        env.update({"LD_PRELOAD": f"{pause_shim} {shim}", "KMT_FAULT_THREADS": "0"})
    proc = start([program, *args, "t.prv"], workdir, env)
    wait_until(mark.exists, proc)
    os.kill(proc.pid, signal.SIGTERM)
    status, err = finish(proc, workdir)
    assert ended_by(status, signal.SIGTERM), (status, err)
    if earlier is None:
        assert not (workdir / target).exists()
    assert snapshot(workdir).items() >= inputs.items()  # inputs, and an earlier copy, as they were
    assert leftovers(workdir) == []


@pytest.mark.parametrize("threads", ["signal thread", "no thread"])
def test_later_signal_ends_a_split_held_in_a_copy_without_its_temporary(workdir, pause_shim, shim, threads):
    # The first signal waits for the copy to notice it; a copy held for ever is ended by a
    # second signal a moment later, at once, and its temporary goes with it.
    write_trace(workdir, "t", records(200), pcf=BIG_PCF, row=BIG_ROW)
    inputs = snapshot(workdir)
    mark = workdir.parent / (workdir.name + ".held")
    env = preload_env(pause_shim, {"KMT_PAUSE_FILES": f"{workdir}/t.partials/t.mpi.row", "KMT_PAUSE_MARK": str(mark)})
    if threads == "no thread":
        env.update({"LD_PRELOAD": f"{pause_shim} {shim}", "KMT_FAULT_THREADS": "0"})
    proc = start(["kmt", "separar", "-p", "mpi", "t.prv"], workdir, env)
    wait_until(mark.exists, proc)
    os.kill(proc.pid, signal.SIGINT)
    time.sleep(1.5)
    assert proc.poll() is None, "the first signal ended the run before the copy could fail"
    os.kill(proc.pid, signal.SIGTERM)
    status, err = finish(proc, workdir)
    assert ended_by(status, signal.SIGTERM), (status, err)
    assert snapshot(workdir).items() >= inputs.items()
    assert leftovers(workdir) == []
