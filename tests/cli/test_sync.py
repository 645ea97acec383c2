"""kmt sincronitzar: shifting each task so that its reference event ends with the latest one."""
import functools
import gzip
import os
import random
import stat

import pytest

import conftest
from conftest import BANNER, error_line, kmt, read_records, run_on_terminal

HEADER = "#Paraver (01/01/2024 at 00:00):1000_ns:0:1:3(1:1,1:1,1:1)"
PCF = "DEFAULT_OPTIONS\n\nLEVEL               THREAD\n"
ROW = "LEVEL TASK SIZE 3\nt1\nt2\nt3\n"

# Task 1's reference event runs 100-500, task 2's 120-800: task 1 moves 300 later, task 2 stays.
# Task 3 has no span and takes task 2's shift; the bad line is dropped and reported nowhere.
LINES = [
    HEADER,
    "c:1:1:3:1:2:3",
    "1:1:1:1:1:10:20:1",
    "2:1:1:1:1:100:50000003:31",
    "2:2:1:2:1:120:40000000:5:50000003:31",
    "1:1:1:1:1:0:1500",
    "2:1:1:1:1:500:50000003:0",
    "3:1:1:1:1:600:600:2:1:2:1:650:650:64:9",
    "3:2:1:2:1:700:701:1:1:1:1:710:711:32:8",
    "2:2:1:2:1:800:50000003:0",
    "2:1:1:1:2:900:50000003:31:50000003:0",
    "1:1:1:3:1:950:960:2",
]
SYNCED = [
    HEADER,
    "c:1:1:3:1:2:3",
    "1:1:1:1:1:310:320:1",
    "2:1:1:1:1:400:50000003:31",
    "2:2:1:2:1:120:40000000:5:50000003:31",
    "2:1:1:1:1:800:50000003:0",
    "3:1:1:1:1:900:900:2:1:2:1:650:650:64:9",
    "3:2:1:2:1:700:701:1:1:1:1:1010:1011:32:8",
    "2:2:1:2:1:800:50000003:0",
    "2:1:1:1:2:1200:50000003:31:50000003:0",
    "1:1:1:3:1:950:960:2",
]


def text(lines):
    return ("\n".join(lines) + "\n").encode()


# Every trace here has the same .pcf and .row unless a test leaves one out.
write_trace = functools.partial(conftest.write_trace, pcf=PCF, row=ROW)


def files(directory):
    return sorted(p.name for p in directory.iterdir())


def chain(outer, *causes):
    """The final stderr line for a failure whose chain is `outer` over `causes`."""
    body = outer
    if len(causes) == 1:
        body += "\n\nCaused by:\n    " + causes[0]
    elif causes:
        body += "\n\nCaused by:" + "".join(f"\n{i:>5}: {c}" for i, c in enumerate(causes))
    return f"Error: KmtSincronitzarError({body})\n"


def assert_fails(proc, expected):
    assert proc.returncode == 1, proc.stderr
    assert proc.stdout == BANNER
    assert error_line(proc) == expected


# ---------------------------------------------------------------------------------------------
# Shifting and outputs.

@pytest.mark.parametrize("compressed", [False, True], ids=["plain", "gzip"])
def test_shifts_every_task_to_the_latest_end(workdir, compressed):
    write_trace(workdir, "t", LINES, compressed)
    given = "t.prv.gz" if compressed else "t.prv"
    proc = kmt("sincronitzar", given)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == BANNER  # the dropped bad line is reported nowhere
    assert proc.stderr == b""  # no terminal: no spinner, no bar
    output = workdir / ("t.sync.prv.gz" if compressed else "t.sync.prv")
    assert read_records(output) == text(SYNCED)
    assert (workdir / "t.sync.pcf").read_text() == PCF
    assert (workdir / "t.sync.row").read_text() == ROW


@pytest.mark.parametrize(
    "inputs, typed, options, outputs",
    [
        (("t", False), "t.prv", ["--sufix", "aligned"], ["t.aligned.prv", "t.aligned.pcf", "t.aligned.row"]),
        (("t", True), "t.prv.gz", [], ["t.sync.prv.gz", "t.sync.pcf", "t.sync.row"]),
        (("t", True), "t.gz", [], ["t.sync.prv.gz", "t.sync.pcf", "t.sync.row"]),
        (("t", False), "t.prv", ["--compress"], ["t.sync.prv.gz", "t.sync.pcf", "t.sync.row"]),
        (("t", False), "t", ["-c"], ["t.sync.prv.gz", "t.sync.pcf", "t.sync.row"]),
        (("a.b", False), "a.b.prv", [], ["a.b.sync.prv", "a.b.sync.pcf", "a.b.sync.row"]),
    ],
)
def test_names_the_outputs_after_the_base_and_suffix(workdir, inputs, typed, options, outputs):
    base, compressed = inputs
    write_trace(workdir, base, LINES, compressed)
    before = set(files(workdir))
    proc = kmt("sync", *options, typed)
    assert proc.returncode == 0, proc.stderr
    assert sorted(set(files(workdir)) - before) == sorted(outputs)
    assert read_records(workdir / outputs[0]) == text(SYNCED)


def test_outputs_replace_older_files_and_copies_keep_the_source_modes(workdir):
    write_trace(workdir, "t", LINES)
    os.chmod(workdir / "t.pcf", 0o600)
    (workdir / "t.sync.prv").write_bytes(b"x" * 10000)
    (workdir / "t.sync.pcf").write_text("an older, longer configuration\n" * 10)
    proc = kmt("sincronitzar", "t.prv")
    assert proc.returncode == 0, proc.stderr
    assert (workdir / "t.sync.prv").read_bytes() == text(SYNCED)
    assert (workdir / "t.sync.pcf").read_text() == PCF
    assert stat.S_IMODE((workdir / "t.sync.pcf").stat().st_mode) == 0o600


def test_event_and_occurrence_choose_the_reference(workdir):
    # Task 1: the second 7:5 of the task (thread 2) opens, a 7:0 before it changes nothing and
    # a third occurrence does not move the start. Task 2 ends at 1000, the latest end.
    write_trace(workdir, "t", [
        HEADER,
        "2:1:1:1:1:100:7:5",
        "2:1:1:1:1:150:7:0",
        "2:1:1:1:2:200:7:5",
        "2:1:1:1:1:250:7:5",
        "2:1:1:1:1:400:7:0",
        "2:1:1:2:1:300:7:5:7:5",
        "2:1:1:2:1:1000:7:0",
        "1:1:1:1:1:0:50:1",
    ])
    proc = kmt("sincronitzar", "--event", "7:5", "-o", "+2", "t.prv")
    assert proc.returncode == 0, proc.stderr
    assert (workdir / "t.sync.prv").read_bytes() == text([
        HEADER,
        "2:1:1:1:1:700:7:5",
        "2:1:1:1:1:750:7:0",
        "2:1:1:1:2:800:7:5",
        "2:1:1:1:1:850:7:5",
        "2:1:1:1:1:1000:7:0",
        "2:1:1:2:1:300:7:5:7:5",
        "2:1:1:2:1:1000:7:0",
        "1:1:1:1:1:600:650:1",
    ])


def test_traces_are_synced_in_turn_until_the_first_failure(workdir):
    write_trace(workdir, "a", LINES)
    write_trace(workdir, "c", LINES, compressed=True)
    proc = kmt("sincronitzar", "a.prv", "b.prv", "c.prv.gz")
    assert_fails(proc, chain("creating prv reader for event finding", "file not found b.prv"))
    assert read_records(workdir / "a.sync.prv") == text(SYNCED)
    assert not list(workdir.glob("c.sync.*"))


def test_no_trace_is_a_success(workdir):
    proc = kmt("sincronitzar")
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, BANNER, b"")


# ---------------------------------------------------------------------------------------------
# Failures, each with its whole chain.

REF = "building reference event"
TYPE = "expected a u64 when parsing event type"
VALUE = "expected a u64 when parsing event value"


@pytest.mark.parametrize(
    "event, causes",
    [
        ("50000003", ["parsing value from event"]),
        ("x", [TYPE, "invalid digit found in string"]),
        ("-1:2", [TYPE, "invalid digit found in string"]),
        ("18446744073709551616:1", [TYPE, "number too large to fit in target type"]),
        ("1:", [VALUE, "cannot parse integer from empty string"]),
        ("1:x", [VALUE, "invalid digit found in string"]),
        ("1:2:3", ["event does not follow TYPE:VALUE format"]),
    ],
)
@pytest.mark.parametrize("traces", [[], ["missing.prv"]], ids=["no trace", "before any trace"])
def test_bad_event_text_fails_before_any_trace(workdir, event, causes, traces):
    proc = kmt("sincronitzar", "--event", event, *traces)
    assert_fails(proc, chain(REF, *causes))
    assert files(workdir) == []


@pytest.mark.parametrize("sufix", ["", "out/x", "/"])
def test_suffix_that_would_write_onto_the_inputs_is_refused(workdir, sufix):
    write_trace(workdir, "t", LINES)
    before = {p.name: p.read_bytes() for p in workdir.iterdir()}
    proc = kmt("sincronitzar", "--sufix", sufix, "t.prv")
    assert proc.returncode == 1, proc.stderr
    assert proc.stdout == BANNER
    assert error_line(proc).startswith("Error: KmtSincronitzarError(")
    assert {p.name: p.read_bytes() for p in workdir.iterdir()} == before


@pytest.mark.parametrize(
    "typed, message",
    [("t.prv", "file not found t.prv"), ("t.gz", "file not found t.prv.gz"), ("dir/t.prv", "file not found dir/t.prv")],
)
def test_missing_trace(workdir, typed, message):
    proc = kmt("sincronitzar", typed)
    assert_fails(proc, chain("creating prv reader for event finding", message))


@pytest.mark.parametrize(
    "options, lines",
    [
        ([], [HEADER, "2:1:1:1:1:100:50000003:30", "2:1:1:1:1:200:50000003:0"]),
        ([], [HEADER, "2:1:1:1:1:100:50000003:31", "2:1:1:1:1:200:50000004:0"]),  # never closed
        (["-o", "0"], LINES),
        (["-o", "3"], LINES),
        (["--event", "50000003:0"], LINES),  # the closing values count as occurrences
    ],
    ids=["no occurrence", "not closed", "occurrence 0", "too few occurrences", "value 0"],
)
@pytest.mark.parametrize("compressed", [False, True], ids=["plain", "gzip"])
def test_no_complete_reference_event_leaves_no_output(workdir, options, lines, compressed):
    write_trace(workdir, "t", lines, compressed)
    proc = kmt("sincronitzar", *options, "t.prv.gz" if compressed else "t.prv")
    assert_fails(proc, chain("finding earlier end time"))
    assert not list(workdir.glob("t.sync.*"))


def test_output_that_cannot_be_created(workdir):
    write_trace(workdir, "t", LINES)
    (workdir / "t.sync.prv").mkdir()
    proc = kmt("sincronitzar", "t.prv")
    assert proc.returncode == 1
    err = error_line(proc)
    assert err.startswith("Error: KmtSincronitzarError(creating prv writer\n\nCaused by:\n"
                          "    0: creating output prv file\n    1: ")
    assert err.endswith(" (os error 21))\n")
    assert (workdir / "t.sync.prv").is_dir() and not (workdir / "t.sync.pcf").exists()


def test_task_without_shift_fails_after_the_records_before_it(workdir):
    # Only tasks 1 and 2 have spans: task 20 is more than nine numbers above them.
    write_trace(workdir, "t", [
        HEADER,
        "2:1:1:1:1:100:50000003:31",
        "2:1:1:2:1:120:50000003:31",
        "2:1:1:1:1:500:50000003:0",
        "2:1:1:2:1:800:50000003:0",
        "1:1:1:1:1:10:20:1",
        "2:1:1:20:1:900:1:1",
        "1:1:1:1:1:30:40:1",
    ])
    proc = kmt("sincronitzar", "t.prv")
    assert_fails(proc, chain("error finding shift info for task: 20"))
    assert (workdir / "t.sync.prv").read_bytes() == text([
        HEADER,
        "2:1:1:1:1:400:50000003:31",
        "2:1:1:2:1:120:50000003:31",
        "2:1:1:1:1:800:50000003:0",
        "2:1:1:2:1:800:50000003:0",
        "1:1:1:1:1:310:320:1",
    ])
    assert not (workdir / "t.sync.pcf").exists()


def test_task_zero_without_span_fails_after_ten_lookups(workdir):
    write_trace(workdir, "t", [HEADER, "2:1:1:1:1:1:50000003:31:50000003:0", "1:1:1:0:1:0:5:1"])
    proc = kmt("sincronitzar", "t.prv")
    assert_fails(proc, chain("error finding shift info for task: 0"))


def test_shifted_time_beyond_64_bits_is_refused(workdir):
    write_trace(workdir, "t", [
        HEADER,
        "2:1:1:1:1:100:50000003:31", "2:1:1:1:1:500:50000003:0",
        "2:1:1:2:1:100:50000003:31", "2:1:1:2:1:800:50000003:0",
        "1:1:1:1:1:0:18446744073709551315:1",  # ends exactly at the largest time
        "1:1:1:1:1:0:18446744073709551316:1",
    ])
    proc = kmt("sincronitzar", "t.prv")
    assert_fails(proc, chain(
        "shifting time 18446744073709551316 of task 1 by 300 goes beyond 18446744073709551615"))
    assert (workdir / "t.sync.prv").read_bytes().endswith(b"\n1:1:1:1:1:300:18446744073709551615:1\n")


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize(
    "repeat, outer",
    [(1, "flushing prv file"), (20000, "writing record")],
    ids=["on completion", "while writing"],
)
def test_output_that_cannot_be_written(workdir, repeat, outer):
    write_trace(workdir, "t", LINES[:-1] + LINES[2:] * repeat)
    os.symlink("/dev/full", workdir / "t.sync.prv")
    proc = kmt("sincronitzar", "t.prv")
    assert_fails(proc, chain(outer, "No space left on device (os error 28)"))


@pytest.mark.parametrize("missing, outer", [("pcf", "copying pcf file"), ("row", "copying row file")])
def test_copy_failures_keep_what_was_written(workdir, missing, outer):
    write_trace(workdir, "t", LINES, **{missing: None})
    proc = kmt("sincronitzar", "t.prv")
    assert_fails(proc, chain(outer, "No such file or directory (os error 2)"))
    assert (workdir / "t.sync.prv").read_bytes() == text(SYNCED)
    assert (workdir / "t.sync.pcf").exists() == (missing == "row")
    assert not (workdir / "t.sync.row").exists()


@pytest.mark.parametrize(
    "damage",
    [b"not gzip data\n", gzip.compress(text(LINES))[:-30]],
    ids=["not gzip", "truncated"],
)
def test_read_failure_is_the_traces_failure(workdir, damage):
    write_trace(workdir, "t", LINES)
    (workdir / "t.prv.gz").write_bytes(damage)
    proc = kmt("sincronitzar", "t.prv.gz")
    assert proc.returncode == 1
    assert error_line(proc).startswith("Error: KmtSincronitzarError(reading trace t.prv.gz\n\nCaused by:\n")
    assert not list(workdir.glob("t.sync.*"))


# ---------------------------------------------------------------------------------------------
# Command line and terminal.

@pytest.mark.parametrize(
    "args, first_line",
    [
        (["-o", "x"], "error: invalid value 'x' for '--occurence <N>': invalid digit found in string"),
        (["--sufix", "a", "--sufix", "b"], "error: the argument '--sufix <SUFIX>' cannot be used multiple times"),
    ],
)
def test_command_line_errors(workdir, args, first_line):
    proc = kmt("sincronitzar", *args, "t.prv")
    assert proc.returncode == 2
    assert proc.stdout == BANNER
    assert proc.stderr.decode().splitlines()[0] == first_line


def test_help_lists_the_options(workdir):
    proc = kmt("sync", "--help")
    assert proc.returncode == 0
    help_text = proc.stdout[len(BANNER):].decode()
    for piece in ["--event <TYPE:VALUE>", "reference event used to syncronize the trace",
                  "--occurence <N>", "use the N occurenve of the event",
                  "--compress", "compress the output traces with gzip",
                  "--sufix <SUFIX>", "the sufix to use for the new files"]:
        assert piece in help_text
    top = kmt("--help").stdout.decode()
    assert "Synchonize paraver traces based on a reference event" in top


def test_terminal_shows_the_spinner_and_the_bar(workdir):
    write_trace(workdir, "t", LINES, compressed=True)
    status, _, drawn = run_on_terminal(["sincronitzar", "t.prv.gz"], workdir)
    shown = drawn.decode(errors="replace")
    assert status == 0
    assert "Finding reference event..." in shown
    assert "Syncronizing t.prv.gz" in shown
    assert "t.sync.prv.gz done." in shown
    assert "100%" in shown


def large_trace_text():
    """LINES and 5 MB of states after them, which gzip compresses to more than 4/3 MiB (random
    values): on a terminal, the first pass runs on a thread of its own while the spinner turns."""
    draw = random.Random(7)
    states = (f"1:1:1:{1 + i % 2}:1:{i}:{i + draw.randrange(10**9)}:{draw.randrange(10**9)}\n"
              for i in range(150_000))
    return text(LINES) + "".join(states).encode()


@pytest.mark.parametrize("damaged", [False, True], ids=["whole", "truncated"])
def test_a_large_trace_ends_on_a_terminal_as_elsewhere(workdir, damaged):
    prv = write_trace(workdir, "t", large_trace_text(), compressed=True)
    if damaged:
        prv.write_bytes(prv.read_bytes()[:-30])
    status, _, drawn = run_on_terminal(["sincronitzar", "t.prv.gz"], workdir)
    on_terminal = {p.name: p.read_bytes() for p in workdir.glob("t.sync.*")}
    for path in workdir.glob("t.sync.*"):
        path.unlink()
    proc = kmt("sincronitzar", "t.prv.gz")
    elsewhere = {p.name: p.read_bytes() for p in workdir.glob("t.sync.*")}
    assert (status, proc.returncode) == (proc.returncode, 1 if damaged else 0), proc.stderr
    assert on_terminal == elsewhere
    assert len(elsewhere) == (0 if damaged else 3)
    shown = drawn.decode(errors="replace").replace("\r\n", "\n")
    assert "Finding reference event..." in shown
    if damaged:
        assert error_line(proc).startswith("Error: KmtSincronitzarError(reading trace t.prv.gz\n")
        assert error_line(proc) in shown
