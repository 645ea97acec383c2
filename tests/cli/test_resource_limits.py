"""Programs under the resource limits of a login node or a batch job. Past a file-size limit
(`ulimit -f`) a write fails as on a full disk: the program fails with its "Error: " line, which
names the error, and separar undoes its trace. A soft CPU-time limit (`ulimit -S -t`) asks the
program to stop, as SIGTERM does: separar undoes its trace, the other tools end at once, and the run
ends by SIGXCPU without the core file that signal's default action writes."""
import errno
import functools
import gzip
import os
import resource
import signal
import subprocess
import time

import pytest

from conftest import (BIN, TWO_TASKS_HEADER, TWO_TASKS_PCF, TWO_TASKS_ROW, entries, kmt, leftovers, os_text,
                      plain_env, write_trace)

DEADLINE = 60  # seconds; a program still running then is a hang


def records(pairs):
    """`pairs` of a state and an MPI event, alternating between the two tasks; no header."""
    out = []
    for i in range(pairs):
        at, task = 100 + 10 * i, i % 2 + 1
        out.append(b"1:1:1:%d:1:%d:%d:1\n2:1:1:%d:1:%d:50000001:%d\n" % (task, at, at + 7, task, at, i % 3 + 1))
    return b"".join(out)


def trace_body(pairs):
    return TWO_TASKS_HEADER + b"\n" + records(pairs)


# ---- A file-size limit ----

LIMIT = 64 << 10  # bytes each file may grow to

LARGE = trace_body(20000)  # about 1 MB: every trace output, even compressed, is past the limit
SMALL = trace_body(50)     # every trace output fits
# Copies past the limit beside trace outputs that fit.
BIG_PCF = TWO_TASKS_PCF + b"EVENT_TYPE\n0 60000001 Big\nVALUES\n" + b"".join(b"%d v%d\n" % (i, i) for i in range(20000))
BIG_ROW = TWO_TASKS_ROW + b"".join(b"name %d\n" % i for i in range(20000))
# A report of unparsable lines past the limit: 20000 lines of "7 value missing: 1".
UNPARSABLE = SMALL + b"1\n" * 20000
# A table whose translation is past the limit.
TABLE = b"time\tvalue\n" + b"".join(b"%d\t%d\n" % (i, i % 4) for i in range(20000))

SPLIT = ("separar", "-p", "mpi", "--keep-others")
CHOP = ("tallar", "-s", "0", "-e", "18446744073709551615")

# id: (arguments, record body, .pcf, .row, the step the error names, or None). Where the trace
# outputs fit, the one file past the limit is the one that fails.
FILE_SIZE_CASES = {
    "separar": (SPLIT, LARGE, TWO_TASKS_PCF, TWO_TASKS_ROW, None),
    "separar --compress": ((*SPLIT, "--compress"), LARGE, TWO_TASKS_PCF, TWO_TASKS_ROW, None),
    "separar .pcf": (SPLIT, SMALL, BIG_PCF, TWO_TASKS_ROW, b"CopyingAuxFiles("),
    "separar .row": (SPLIT, SMALL, TWO_TASKS_PCF, BIG_ROW, b"CopyingAuxFiles("),
    "separar report": (SPLIT, UNPARSABLE, TWO_TASKS_PCF, TWO_TASKS_ROW, None),
    "tallar": (CHOP, LARGE, TWO_TASKS_PCF, TWO_TASKS_ROW, None),
    "tallar -c": ((*CHOP, "-c"), LARGE, TWO_TASKS_PCF, TWO_TASKS_ROW, None),
    "tallar .pcf": (CHOP, SMALL, BIG_PCF, TWO_TASKS_ROW, b"copying pcf file"),
    "tallar .row": (CHOP, SMALL, TWO_TASKS_PCF, BIG_ROW, b"copying row file"),
    # The new .pcf, written on a worker thread.
    "unir .pcf": (("unir", "-t", "50000001"), SMALL, BIG_PCF, TWO_TASKS_ROW, b"writing pcf"),
    "entendre": (("entendre", "table.tsv", "50000001"), SMALL, TWO_TASKS_PCF, TWO_TASKS_ROW, None),
}


def names_efbig(err):
    """Whether the error names EFBIG, in its display or in its debug form."""
    return os_text(errno.EFBIG) in err or (b"code: %d," % errno.EFBIG in err and b'"File too large"' in err)


def file_size_limited():
    # As a shell's `ulimit -f` does; the child starts with SIGXFSZ's default action, as from a shell.
    _, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (LIMIT, hard))


@pytest.mark.parametrize("case", list(FILE_SIZE_CASES))
def test_file_size_limit_fails_the_run_as_a_full_disk_does(workdir, case):
    args, body, pcf, row, step = FILE_SIZE_CASES[case]
    write_trace(workdir, "t", body, pcf=pcf, row=row)
    (workdir / "table.tsv").write_bytes(TABLE)
    before = entries(workdir)
    proc = kmt(*args, "t.prv", cwd=workdir, preexec_fn=file_size_limited)
    err = proc.stderr.decode(errors="replace")
    assert proc.returncode == 1, (proc.returncode, err[-2000:])
    assert err.startswith("Error: ") and err.count("Error: ") == 1, err[-2000:]
    assert names_efbig(proc.stderr), err
    if step is not None:
        assert step in proc.stderr, err
    assert leftovers(workdir) == []
    if args[0] == "separar":
        # Undone, a report beside it included: the run can simply be made again.
        assert entries(workdir) == before
    else:
        assert entries(workdir).items() >= before.items()
    # A copy is whole or not there at all.
    for copy, text in (("t.chop.pcf", pcf), ("t.chop.row", row), ("t.juntar.row", row)):
        assert not (workdir / copy).exists() or (workdir / copy).read_bytes() == text, copy


# ---- A soft CPU-time limit ----

@functools.lru_cache(maxsize=None)
def busy_trace():
    """A gzip trace that takes a pass several CPU seconds to split or chop (inflating it and
    deflating the outputs): 150 MB of records kept in 31 MB, as many copies of one gzip member."""
    member = gzip.compress(records(5000), 1)
    return gzip.compress(TWO_TASKS_HEADER + b"\n") + member * 600


def cores_go_to_a_program():
    """Whether the kernel hands core files to a program, which then gets one whatever
    RLIMIT_CORE says."""
    with open("/proc/sys/kernel/core_pattern", "rb") as pattern:
        return pattern.read(1) == b"|"


def cpu_time_limited():
    # One CPU second, as `ulimit -S -t 1`, under a hard limit far off; and core files allowed as
    # large as may be, so that a core the signal left would show.
    _, hard = resource.getrlimit(resource.RLIMIT_CPU)
    resource.setrlimit(resource.RLIMIT_CPU, (1, hard))
    _, core = resource.getrlimit(resource.RLIMIT_CORE)
    resource.setrlimit(resource.RLIMIT_CORE, (core, core))
    signal.signal(signal.SIGXCPU, signal.SIG_DFL)


def run_for_status(args, cwd, err_path):
    """Runs kmt under the CPU-time limit; returns its raw wait status, which tells a core dump."""
    with open(err_path, "wb") as err:
        proc = subprocess.Popen([str(BIN / "kmt"), *args], cwd=cwd, env=plain_env(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err, preexec_fn=cpu_time_limited)
    end = time.monotonic() + DEADLINE
    while True:
        pid, status = os.waitpid(proc.pid, os.WNOHANG)
        if pid:
            proc.returncode = os.waitstatus_to_exitcode(status)  # reaped here, not by Popen
            return status
        if time.monotonic() > end:
            proc.kill()
            proc.wait()
            pytest.fail("the program did not end")
        time.sleep(0.01)


USERS_FILE = b"the user's file, not a directory\n"

# id: (arguments, what stands at t.partials before the run)
CPU_TIME_CASES = {
    "separar": (SPLIT, None),
    "separar --force over a file": ((*SPLIT, "--force"), USERS_FILE),
    "tallar": (CHOP, None),
}


@pytest.mark.parametrize("case", list(CPU_TIME_CASES))
def test_cpu_time_limit_stops_the_run_by_sigxcpu_without_a_core_file(tmp_path, case):
    _, hard = resource.getrlimit(resource.RLIMIT_CPU)
    if hard != resource.RLIM_INFINITY and hard < 30:
        pytest.skip("the hard CPU-time limit would kill the run before it could wind down")
    args, standing = CPU_TIME_CASES[case]
    directory = tmp_path / "run"
    directory.mkdir()
    (directory / "t.prv.gz").write_bytes(busy_trace())
    write_trace(directory, "t", None, pcf=TWO_TASKS_PCF, row=TWO_TASKS_ROW)
    if standing is not None:
        (directory / "t.partials").write_bytes(standing)
    before = entries(directory)

    status = run_for_status([*args, "t.prv.gz"], directory, tmp_path / "stderr")
    err = (tmp_path / "stderr").read_text(errors="replace")
    assert os.waitstatus_to_exitcode(status) == -signal.SIGXCPU, (status, err[-2000:])
    assert "Error: " not in err
    assert not os.WCOREDUMP(status) or cores_go_to_a_program()
    assert [p.name for p in directory.iterdir() if p.name.startswith("core")] == []
    assert leftovers(directory) == []
    if args[0] == "separar":
        assert entries(directory) == before
    else:
        # The partial trace output stays, as on SIGTERM; no copy was started.
        assert entries(directory).items() >= before.items()
        assert not (directory / "t.chop.pcf").exists() and not (directory / "t.chop.row").exists()
