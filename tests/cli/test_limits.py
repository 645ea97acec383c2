"""Runs as a user on a shared login node would: on a machine out of threads, under an address-space
limit (`ulimit -v`), and on a machine whose many cores make a pass start the most threads it ever
does (32 workers and 32 deflate threads), also with ten million unparsable lines and no temporary
directory to keep them. Whatever the shortage, a program ends with its whole result or with a clean
failure (status 1 and one final "Error: " line), never a hang, an abort or an internal failure, and
separar leaves nothing behind when it fails.

The machine's shape comes from tests/faults/fault_shim.c: KMT_FAULT_CPUS makes it look larger,
KMT_FAULT_THREADS refuses threads past a count."""
import concurrent.futures
import functools
import hashlib
import os
import resource
import shutil
import subprocess

import pytest

from conftest import (TWO_TASKS_HEADER, TWO_TASKS_PCF, TWO_TASKS_ROW,
                      entries, leftovers, preload_env, read_records, run, write_trace)



@functools.lru_cache(maxsize=None)
def body():
    """About 8 MB of records: many blocks of a pass, so that every thread a pass can use starts."""
    lines = [TWO_TASKS_HEADER, b"2:1:1:1:1:10:50000003:31", b"2:1:1:1:1:20:50000003:0",
             b"2:1:1:2:1:12:50000003:31", b"2:1:1:2:1:30:50000003:0"]
    for i in range(150000):
        time, task = 100 + 10 * i, i % 2 + 1
        lines.append(b"1:1:1:%d:1:%d:%d:1" % (task, time, time + 7))
        lines.append(b"2:1:1:%d:1:%d:50000001:%d" % (task, time, i % 3 + 1))
    return b"".join(line + b"\n" for line in lines)


TOOLS = {
    "tallar": ("tallar", "-s", "0", "-e", "1000000"),
    "tallar-c": ("tallar", "-c", "-s", "0", "-e", "1000000"),
    "comprovar": ("comprovar",),
    "sincronitzar": ("sincronitzar", "--event", "50000003:31"),
    "unir": ("unir", "-t", "50000001"),
    "separar": ("separar", "-p", "mpi", "--keep-others"),
}
CASES = [(tool, compressed) for tool in TOOLS for compressed in (False, True)
         if not (tool == "tallar-c" and compressed)]


def case_id(case):
    tool, compressed = case
    return tool + ("-gz" if compressed else "")


def make_inputs(directory, compressed):
    return write_trace(directory, "t", body(), compressed, TWO_TASKS_PCF, TWO_TASKS_ROW).name


def outputs(directory, before):
    """What a run added beside its inputs: every new entry with its record text for traces."""
    added = {}
    for name, digest in entries(directory).items():
        if name in before:
            continue
        path = directory / name
        added[name] = read_records(path) if ".prv" in name and path.is_file() else digest
    return added


def limited(megabytes):
    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (megabytes << 20, megabytes << 20))
    return apply


def run_tool(shim, directory, tool, trace, limit=None, **faults):
    env = preload_env(shim, {"KMT_FAULT_" + name.upper(): str(value) for name, value in faults.items()})
    return run("kmt", *TOOLS[tool], trace, cwd=directory, env=env, timeout=90,
               preexec_fn=limited(limit) if limit else None)


def assert_clean_failure(proc):
    err = proc.stderr.decode(errors="replace")
    assert proc.returncode == 1, (proc.returncode, err[-2000:])
    # The error's debug form may run over several lines; nothing but it follows its start.
    assert err.count("Error: ") == 1 and ("\n" + err).count("\nError: ") == 1, err[-2000:]


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    """Each case's outputs from a run with every thread it asks for, made once."""
    made = {}
    for tool, compressed in CASES:
        directory = tmp_path_factory.mktemp(case_id((tool, compressed)))
        trace = make_inputs(directory, compressed)
        before = entries(directory)
        proc = run("kmt", *TOOLS[tool], trace, cwd=directory)
        assert proc.returncode == 0, proc.stderr
        made[(tool, compressed)] = outputs(directory, before)
    return made


@pytest.mark.parametrize("tool,compressed", CASES, ids=[case_id(c) for c in CASES])
def test_a_machine_out_of_threads_gives_the_same_outputs(tmp_path, shim, reference, tool, compressed):
    # 0: not even the signal thread starts; then a pass gets some of its threads and not the rest.
    for threads in (0, 1, 2, 5):
        directory = tmp_path / str(threads)
        trace = make_inputs(directory, compressed)
        before = entries(directory)
        proc = run_tool(shim, directory, tool, trace, cpus=16, threads=threads)
        assert proc.returncode == 0, (threads, proc.stderr[-2000:])
        assert outputs(directory, before) == reference[(tool, compressed)], threads


# From far below what any run needs to well above it.
CAPS = [32, 48, 64, 80, 96, 128, 160, 192, 224, 256, 320, 512]


@pytest.mark.skipif("ASAN_OPTIONS" in os.environ,
                    reason="the sanitizers reserve far more address space than any limit here")
@pytest.mark.parametrize("tool,compressed", CASES, ids=[case_id(c) for c in CASES])
def test_an_address_space_limit_ends_in_success_or_a_clean_failure(tmp_path, shim, reference, tool, compressed):
    def one(cap):
        directory = tmp_path / str(cap)
        trace = make_inputs(directory, compressed)
        before = entries(directory)
        return directory, before, run_tool(shim, directory, tool, trace, limit=cap, cpus=64)

    # Each run alone in its directory; a few at a time keeps the scan short.
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = dict(zip(CAPS, pool.map(one, CAPS)))
    for cap, (directory, before, proc) in results.items():
        if cap >= 256:
            assert proc.returncode == 0, (cap, proc.stderr[-2000:])
        if proc.returncode == 0:
            assert outputs(directory, before) == reference[(tool, compressed)], cap
            continue
        assert_clean_failure(proc)
        assert not leftovers(directory), cap
        if tool == "separar":
            assert entries(directory) == before, (cap, "the trace is rolled back")


BAD_LINE_REPORT = b"7 value missing: 1\n"  # what each of the unparsable lines below gives
BAD_LINES = 10_000_000


@functools.lru_cache(maxsize=None)
def bad_lines_body():
    """Ten million of the shortest unparsable lines: many per block, the most a block can hold."""
    return TWO_TASKS_HEADER + b"\n" + b"1\n" * BAD_LINES


@pytest.mark.skipif("ASAN_OPTIONS" in os.environ,
                    reason="the sanitizers reserve far more address space than any limit here")
@pytest.mark.parametrize("tool", ["tallar", "separar"])
def test_ten_million_bad_lines_fit_the_limit_on_many_cores(tmp_path, shim, tool):
    # TMPDIR names no directory and the file in /tmp fails its first write, as on a full disk:
    # memory holds what it may of the report text, and the rest goes beside the report.
    trace = write_trace(tmp_path, "t", bad_lines_body(), False, TWO_TASKS_PCF, TWO_TASKS_ROW).name
    env = preload_env(shim, {"KMT_FAULT_CPUS": "64", "KMT_FAULT_FILES": "/tmp/#", "KMT_FAULT_SPACE": "0",
                             "TMPDIR": "/nonexistent"})
    proc = run("kmt", *TOOLS[tool], trace, cwd=tmp_path, env=env, timeout=90, preexec_fn=limited(256))
    assert proc.returncode == 0, proc.stderr[-2000:]
    report = tmp_path / "kelmotra_bad_records.out"
    assert report.stat().st_size == len(BAD_LINE_REPORT) * BAD_LINES
    with open(report, "rb") as lines:
        piece = BAD_LINE_REPORT * 65536
        while chunk := lines.read(len(piece)):
            assert chunk == piece[:len(chunk)]
    assert not leftovers(tmp_path)


# Runs a program in the directory $1 under `ulimit -v $2` where /tmp takes no file: read-only in a
# mount namespace of the run's own. The directory is mounted again on itself, writable, for the
# /tmp it may lie in.
WITHOUT_TMP = ('mount --bind /tmp /tmp && mount -o remount,bind,ro /tmp && mount --bind "$1" "$1" && '
               'mount -o remount,bind,rw "$1" && cd "$1" && ulimit -v "$2" && shift 2 && exec "$@"')


def without_tmp(directory, limit=None):
    """The command words that run a program in `directory` under `limit` MiB of address space
    (no limit for None) where /tmp takes no file."""
    return [shutil.which("unshare") or "unshare", "-m" if os.geteuid() == 0 else "-rm", "sh", "-c", WITHOUT_TMP,
            "without-tmp", str(directory), str(limit << 10) if limit else "unlimited"]


def can_take_tmp_away(directory):
    if shutil.which("unshare") is None:
        return False
    probe = subprocess.run(without_tmp(directory) + ["sh", "-c", "test ! -w /tmp && test -w ."], cwd=directory,
                           capture_output=True)
    return probe.returncode == 0


HELD_LINES = 3_000_000  # about 57 MB of report text, most of what memory may hold


@pytest.mark.skipif("ASAN_OPTIONS" in os.environ,
                    reason="the sanitizers reserve far more address space than any limit here")
@pytest.mark.parametrize("tool", ["tallar", "separar"])
def test_bad_lines_without_a_temporary_directory_need_little_more_memory(tmp_path, shim, tool):
    # The smallest limit, in steps of 4 MiB, under which the run passes with a temporary directory.
    # Without one the text waits in memory only while the rest of the run keeps room, then beside
    # the report: the run passes 16 MiB above that limit, where memory has room for little or none
    # of the text, far above it, where it holds part, and without a limit, where it holds all.
    source = write_trace(tmp_path / "trace", "t", TWO_TASKS_HEADER + b"\n" + b"1\n" * HELD_LINES, False,
                         TWO_TASKS_PCF, TWO_TASKS_ROW).parent
    if not can_take_tmp_away(source):
        pytest.skip("no mount namespace to take /tmp away in")
    env = preload_env(shim, {"KMT_FAULT_CPUS": "64"})

    def one(name, limit, tmp):
        directory = tmp_path / name
        directory.mkdir()
        for path in source.iterdir():
            os.link(path, directory / path.name)
        before = entries(directory)
        if tmp:
            (tmp_path / "tmp").mkdir(exist_ok=True)
            proc = run("kmt", *TOOLS[tool], "t.prv", cwd=directory, env={**env, "TMPDIR": str(tmp_path / "tmp")},
                       timeout=90, preexec_fn=limited(limit) if limit else None)
        else:
            proc = run("kmt", *TOOLS[tool], "t.prv", cwd=directory, env={**env, "TMPDIR": "/nonexistent"},
                       timeout=90, prefix=without_tmp(directory, limit))
        made = outputs(directory, before) if proc.returncode == 0 else None
        shutil.rmtree(directory)  # a report of 57 MB a run
        if made is None:
            assert_clean_failure(proc)
            return None
        return proc.stdout, proc.stderr, made

    limit = next((cap for cap in range(32, 257, 4) if one(f"with-{cap}", cap, True)), None)
    assert limit is not None, "no run passes with a temporary directory"
    reference = one("with", None, True)
    report = reference[2]["kelmotra_bad_records.out"]
    assert report == hashlib.sha256(BAD_LINE_REPORT * HELD_LINES).hexdigest()
    for cap in (limit + 16, limit + 96, None):
        assert one(f"without-{cap}", cap, False) == reference, cap
