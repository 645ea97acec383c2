"""The report of unparsable lines in a working directory that others share: runs side by side,
directories and reports the user may or may not write, and entries next to the report. The
report is written in place, one run at a time: what a run leaves is one run's whole list, and no
other entry of the directory is touched."""
import fcntl
import os
import pathlib
import shutil
import signal
import stat
import subprocess
import tempfile
import time

import pytest

from conftest import BIN, as_unprivileged, os_text, plain_env, run, snapshot, write_trace

REPORT = "kelmotra_bad_records.out"
HEADER = b"#Paraver (01/01/2026 at 00:00):1000000_ns:0:1:2(1:1,1:1)"
PCF = (b"DEFAULT_OPTIONS\n\nLEVEL               THREAD\nUNITS               NANOSEC\n"
       b"LOOK_BACK           100\nSPEED               1\nFLAG_ICONS          ENABLED\n"
       b"NUM_OF_STATE_COLORS 1000\nYMAX_SCALE          37\n\n\n"
       b"EVENT_TYPE\n0 50000001 MPI Point-to-point\nVALUES\n0 Outside MPI\n1 MPI_Send\n\n\n")
ROW = b"LEVEL TASK SIZE 2\nt1\nt2\n"

TOOLS = {
    "separar": ["separar", "-p", "mpi"],
    "tallar": ["tallar", "-s", "0", "-e", "1000000"],
}


def body(mark, bad):
    """Records with `bad` unparsable lines among them, each naming `mark`, so that the report
    tells which trace it lists."""
    lines = [HEADER]
    for i in range(bad):
        lines.append(b"2:1:1:1:1:%d:50000001:1" % (100 + i))
        lines.append(b"1:1:1:1:1:%d:%s" % (i, mark.encode()))
    return b"".join(line + b"\n" for line in lines)


def expected_report(mark, bad):
    return b"".join(b"non int value: 1:1:1:1:1:%d:%s\n" % (i, mark.encode()) for i in range(bad))


def start(args, cwd, prefix=()):
    return subprocess.Popen([*prefix, str(BIN / "kmt"), *[str(a) for a in args]], cwd=cwd, env=plain_env(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def outputs_of(name, directory, trace):
    return [directory / f"{trace}.partials"] if name == "separar" else [directory / f"{trace}.chop.prv"]


# ---- Runs side by side ----

def test_runs_side_by_side_leave_one_whole_list(workdir):
    # Enough lines that the reports take a while, so the runs meet at the file.
    bad = 40000
    names = [("separar", f"s{i}") for i in range(6)] + [("tallar", f"c{i}") for i in range(2)]
    for _, trace in names:
        write_trace(workdir, trace, body(trace, bad), pcf=PCF, row=ROW)
    lists = {expected_report(trace, bad) for _, trace in names}
    for round_ in range(8):
        (workdir / REPORT).write_bytes(b"the report of an earlier batch\n" * 10)
        procs = [start([*TOOLS[name], f"{trace}.prv"], workdir) for name, trace in names]
        for proc, (name, trace) in zip(procs, names):
            out, err = proc.communicate(timeout=120)
            assert proc.returncode == 0, (name, trace, err)
        assert (workdir / REPORT).read_bytes() in lists, f"round {round_}: the report mixes runs"
        assert sorted(p.name for p in workdir.iterdir() if p.name.startswith(REPORT)) == [REPORT]
        for name, trace in names:
            for output in outputs_of(name, workdir, trace):
                shutil.rmtree(output) if output.is_dir() else output.unlink()


# ---- Entries next to the report ----

@pytest.mark.parametrize("name", TOOLS)
@pytest.mark.parametrize("kind", ["file", "directory"])
def test_an_entry_named_like_a_moved_report_is_left_alone(workdir, name, kind):
    write_trace(workdir, "t", body("t", 20), pcf=PCF, row=ROW)
    (workdir / REPORT).write_bytes(b"earlier\n" * 100)
    aside = workdir / (REPORT + ".temp")
    if kind == "file":
        aside.write_bytes(b"a user's own file\n")
    else:
        aside.mkdir()
        (aside / "inside").write_bytes(b"kept\n")
    before = snapshot(aside) if kind == "directory" else aside.read_bytes()
    proc = run("kmt", *TOOLS[name], "t.prv", cwd=workdir)
    assert proc.returncode == 0, proc.stderr
    assert (workdir / REPORT).read_bytes() == expected_report("t", 20)
    assert (snapshot(aside) if kind == "directory" else aside.read_bytes()) == before


# ---- Rights on the directory and on the report ----

@pytest.fixture
def shared_dirs():
    """A trace in a directory anyone may write, and a working directory beside it, outside
    pytest's private tree so that an unprivileged user can reach both."""
    base = pathlib.Path(tempfile.mkdtemp(prefix="kmt-report-"))
    os.chmod(base, 0o755)
    traces, current = base / "traces", base / "current"
    write_trace(traces, "t", body("t", 20), pcf=PCF, row=ROW)
    current.mkdir()
    os.chmod(traces, 0o777)
    try:
        yield traces, current
    finally:
        for path in [base, *base.rglob("*")]:
            if path.is_dir() and not path.is_symlink():
                os.chmod(path, 0o755)
        shutil.rmtree(base)


NOBODY = 65534


@pytest.mark.parametrize("name", TOOLS)
@pytest.mark.parametrize("case, dir_mode, report_mode, report_owner, fails", [
    # The user may write the report but not the directory's entries.
    ("read-only directory", 0o555, 0o666, 0, False),
    # Another user's report, open to all, in a directory like /tmp.
    ("sticky directory", 0o1777, 0o666, 0, False),
    # A report kept from writing, in a directory anyone may change: another user's, or the user's own.
    ("protected report", 0o777, 0o444, 0, True),
    ("own protected report", 0o777, 0o444, NOBODY, True),
])
def test_report_is_written_in_place_with_the_users_rights(shared_dirs, name, case, dir_mode, report_mode,
                                                            report_owner, fails):
    traces, current = shared_dirs
    report = current / REPORT
    earlier = b"the report of an earlier run\n"
    report.write_bytes(earlier)
    os.chmod(report, report_mode)
    os.chown(report, report_owner, report_owner)
    os.chmod(current, dir_mode)
    prefix = as_unprivileged(current)
    if prefix is None or os.geteuid() != 0:
        pytest.skip("needs to run the programs as another user")
    proc = run("kmt", *TOOLS[name], traces / "t.prv", cwd=current, prefix=prefix)
    info = os.stat(report)
    assert (stat.S_IMODE(info.st_mode), info.st_uid) == (report_mode, report_owner), "owner and mode stay"
    assert sorted(os.listdir(current)) == [REPORT]
    if fails:
        assert proc.returncode == 1, proc.stderr
        assert (b"Opening error file: kelmotra_bad_records.out\n\nCaused by:\n    " + os_text(13)) in proc.stderr
        assert report.read_bytes() == earlier
        if name == "separar":
            assert not (traces / "t.partials").exists()
    else:
        assert proc.returncode == 0, proc.stderr
        assert report.read_bytes() == expected_report("t", 20)


# ---- Waiting for the file ----

@pytest.mark.parametrize("stop", [None, signal.SIGTERM])
def test_run_waits_for_the_report_another_run_holds(workdir, stop):
    write_trace(workdir, "t", body("t", 20), pcf=PCF, row=ROW)
    earlier = b"the list of the run holding the report\n"
    (workdir / REPORT).write_bytes(earlier)
    with open(workdir / REPORT, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        proc = start([*TOOLS["separar"], "t.prv"], workdir)
        # A small trace: by now the run waits at the report (else the stop comes earlier, and
        # is taken all the same).
        time.sleep(0.5)
        assert proc.poll() is None, "wrote the report another run holds"
        if stop:
            proc.send_signal(stop)
            proc.communicate(timeout=60)
            assert proc.returncode == -stop
            assert (workdir / REPORT).read_bytes() == earlier
            assert not (workdir / "t.partials").exists()
            return
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, err
    assert (workdir / REPORT).read_bytes() == expected_report("t", 20)


def test_report_written_whole_stays_when_the_trace_fails_after_it(workdir):
    # The .pcf to copy is missing: separar fails after its report and undoes the trace, not the list.
    write_trace(workdir, "t", body("t", 20), row=ROW)
    proc = run("kmt", *TOOLS["separar"], "t.prv", cwd=workdir)
    assert proc.returncode == 1
    assert b"Error: CopyingAuxFiles(" in proc.stderr
    assert not (workdir / "t.partials").exists()
    assert (workdir / REPORT).read_bytes() == expected_report("t", 20)
