"""kmt comprovar end to end: the ill-formed lines listed right-aligned, the .pcf checks in their
order, the default and exhaustive modes and their exit statuses."""
import gzip

import pytest

from conftest import BANNER, banner, error_line, kmt, run, write_trace

PCF = (b"DEFAULT_OPTIONS\n\nLEVEL               THREAD\nUNITS               NANOSEC\n"
       b"LOOK_BACK           100\nSPEED               1\nFLAG_ICONS          ENABLED\n"
       b"NUM_OF_STATE_COLORS 1000\nYMAX_SCALE          37\n\n\n"
       b"STATES\n0 Idle\n1 Running\n\nSTATES_COLOR\n0 {117,195,255}\n1 {0,0,255}\n\n\n"
       b"EVENT_TYPE\n0 50000001 MPI Point-to-point\nVALUES\n0 Outside MPI\n1 MPI_Send\n\n\n")
HEADER = b"#Paraver (01/01/2026 at 00:00):1000_ns:0:1:1(2:1)\n"
GOOD = HEADER + b"c:1:1\n1:1:1:1:1:0:100:1\n2:1:1:1:1:50:50000001:1\n3:1:1:1:1:10:11:1:1:2:1:20:21:8:1\n"


def make(directory, name, body, pcf=PCF, compressed=False):
    return write_trace(directory, name, body, compressed, pcf).name


def test_empty_list_prints_nothing_and_succeeds(workdir):
    proc = kmt("comprovar")
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, BANNER, b"")


@pytest.mark.parametrize("compressed", [False, True])
def test_well_formed_trace_prints_nothing(workdir, compressed):
    trace = make(workdir, "t", GOOD, compressed=compressed)
    proc = kmt("c", trace)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, BANNER, b"")


BAD = GOOD + b"1:1:1:1:1:0:1500\r\n2:1:1:1:1:x:5:1\n3:1\n"


@pytest.mark.parametrize("flag, listed", [
    # The default mode stops at the first ill-formed line, CR LF stripped.
    ([], b"     1 value missing: 1:1:1:1:1:0:1500\n"),
    (["--exhaustive"], b"     1 value missing: 1:1:1:1:1:0:1500\n"
                       b"       non int value: 2:1:1:1:1:x:5:1\n"
                       b"    13 value missing: 3:1\n"),
])
def test_ill_formed_lines_are_listed_right_aligned(workdir, flag, listed):
    trace = make(workdir, "t", BAD)
    proc = kmt("comprovar", *flag, trace)
    assert proc.stdout == BANNER + listed
    assert proc.stderr == b""
    assert proc.returncode == (1 if flag else 0)


def test_default_mode_goes_on_with_the_next_traces(workdir):
    first = make(workdir, "a", BAD)
    second = make(workdir, "b", GOOD + b"1:1\n")
    proc = kmt("comprovar", first, second)
    assert proc.returncode == 0
    assert proc.stdout == BANNER + b"     1 value missing: 1:1:1:1:1:0:1500\n     6 value missing: 1:1\n"


def test_exhaustive_mode_stops_after_the_first_ill_formed_trace(workdir):
    first = make(workdir, "a", BAD)
    proc = kmt("comprovar", "-e", first, "missing.prv")
    assert proc.returncode == 1
    assert proc.stdout.count(b"value") == 3 and b"non int value" in proc.stdout
    assert proc.stderr == b""  # no "Error: " line, and the missing second trace is never opened


def test_pcf_failure_wins_over_the_exhaustive_exit(workdir):
    trace = make(workdir, "t", BAD, pcf=None)
    proc = kmt("comprovar", "-e", trace)
    assert proc.returncode == 1
    assert proc.stdout.startswith(BANNER + b"     1 value missing")
    assert error_line(proc).startswith(
        "Error: KmtComprovarError(Reading pcf file\n\nCaused by:\n    No such file or directory (os error 2))")


@pytest.mark.parametrize("pcf, expected", [
    (None, "Error: KmtComprovarError(Reading pcf file\n\nCaused by:\n    No such file or directory (os error 2))\n"),
    (b"STATES\n0 Idle \xff\n", "Error: KmtComprovarError(Reading pcf file\n\nCaused by:\n"
                               "    stream did not contain valid UTF-8)\n"),
    (b"FOO\n", "Error: KmtComprovarError(Error parsing pcf\n\nCaused by:\n     --> 1:1\n"),
    (b"STATES\n1 NoColour\n", "Error: KmtComprovarError(Parsing pcf file\n\nCaused by:\n"
                              "    state with name (1, NoColour) to have Color)\n"),
])
def test_pcf_failures_carry_their_context(workdir, pcf, expected):
    trace = make(workdir, "t", GOOD, pcf=pcf)
    proc = kmt("comprovar", trace)
    assert proc.returncode == 1
    assert error_line(proc).startswith(expected)


def test_missing_trace_fails_with_the_derived_path(workdir):
    proc = kmt("comprovar", "t.gz")
    assert proc.returncode == 1
    assert error_line(proc) == ("Error: KmtComprovarError(generating trace reader\n\nCaused by:\n"
                                "    file not found t.prv.gz)\n")


def test_damaged_gzip_is_a_failure_after_the_lines_before_it(workdir):
    data = gzip.compress(BAD * 2000)
    (workdir / "t.prv.gz").write_bytes(data[: len(data) // 2])
    (workdir / "t.pcf").write_bytes(PCF)
    proc = kmt("comprovar", "-e", "t.prv.gz")
    assert proc.returncode == 1
    assert b"     1 value missing: 1:1:1:1:1:0:1500\n" in proc.stdout
    assert error_line(proc).startswith("Error: KmtComprovarError(reading trace t.prv.gz\n")


def test_no_row_file_is_needed_and_other_lines_are_never_ill_formed(workdir):
    trace = make(workdir, "t", HEADER + b"# comment\n\n12:whatever\n c:1\n:\n")
    assert not (workdir / "t.row").exists()
    proc = kmt("comprovar", "-e", trace)
    assert (proc.returncode, proc.stdout) == (0, BANNER)
