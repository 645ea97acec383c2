"""kmt tallar end to end: the window, its options, the outputs beside the trace, the report of
unparsable lines and every failure with its final "Error: " line."""
import functools
import gzip
import os
import pathlib
import shutil
import tempfile

import pytest

from conftest import (BANNER, as_unprivileged, assert_failed_with, assert_ok, kmt, lines, os_text,
                      write_trace)

HEADER = b"#Paraver (01/01/2026 at 00:00):1000_ns:0:1:1(2:1)"
PCF = b"DEFAULT_OPTIONS\n\nLEVEL               THREAD\nUNITS               NANOSEC\n"
ROW = b"LEVEL THREAD SIZE 2\nTHREAD 1.1.1\nTHREAD 1.1.2\n"
GZIP_HEADER = bytes([0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF])


make_trace = functools.partial(write_trace, pcf=PCF, row=ROW)


def chop(*args, start=100, end=200, **kwargs):
    return kmt("tallar", "--start", start, "--end", end, *args, **kwargs)


def assert_failed(proc, error, stdout=BANNER):
    assert_failed_with(proc, b"Error: KmtTallarError(" + error + b")\n", stdout)


# ---- The window ----

# One record of each case of the window [100, 200], with what each option set makes of it.
WINDOW_TRACE = lines(
    HEADER,
    b"# a comment, kept verbatim",
    b"c:1:1:2:1:2",
    b"2:1:1:1:1:99:5:1",
    b"2:1:1:1:1:100:5:1:6:2",
    b"2:1:1:1:1:200:5:1",
    b"2:1:1:1:1:201:5:1",
    b"3:1:1:1:1:150:1:1:1:2:1:250:170:64:7",
    b"3:1:1:1:1:120:10:1:1:2:1:180:900:64:7",
    b"1:1:1:1:1:100:200:1",
    b"1:1:1:1:1:50:100:2",
    b"1:1:1:1:1:200:300:3",
    b"1:1:1:1:1:50:99:4",
    b"1:1:1:1:1:201:300:5",
    b"1:1:1:1:1:50:300:6",
)
KEPT_ALWAYS = [HEADER, b"# a comment, kept verbatim", b"c:1:1:2:1:2",
               b"2:1:1:1:1:100:5:1:6:2", b"2:1:1:1:1:200:5:1",
               b"3:1:1:1:1:120:10:1:1:2:1:180:900:64:7", b"1:1:1:1:1:100:200:1"]
FIRST_KEPT = b"1:1:1:1:1:50:100:2"
FIRST_CUT = b"1:1:1:1:1:100:100:2"
LAST_KEPT = b"1:1:1:1:1:200:300:3"
LAST_CUT = b"1:1:1:1:1:200:200:3"


@pytest.mark.parametrize("options, first, last", [
    ([], FIRST_KEPT, LAST_KEPT),
    (["--discard_boundary_events"], FIRST_KEPT, LAST_KEPT),
    (["--break-state"], FIRST_CUT, LAST_CUT),
    (["--discard-first-state"], None, LAST_KEPT),
    (["--discard-last-state"], FIRST_KEPT, None),
    (["--break-state", "--discard-first-state"], None, LAST_CUT),
    (["--break-state", "--discard-last-state"], FIRST_CUT, None),
    (["--discard-first-state", "--discard-last-state", "--break-state"], None, None),
])
def test_window_keeps_cuts_and_drops_by_the_table(workdir, options, first, last):
    make_trace(workdir, body=WINDOW_TRACE)
    assert_ok(chop(*options, "t.prv"))
    expected = []
    for line in WINDOW_TRACE.splitlines():
        if line == FIRST_KEPT:
            expected += [first] if first else []
        elif line == LAST_KEPT:
            expected += [last] if last else []
        elif line in KEPT_ALWAYS:
            expected.append(line)
    # Compared as lists of lines, so that a failure shows the odd line plainly.
    assert (workdir / "t.chop.prv").read_bytes().split(b"\n") == expected + [b""]
    assert (workdir / "t.chop.pcf").read_bytes() == PCF
    assert (workdir / "t.chop.row").read_bytes() == ROW
    assert (workdir / "t.prv").read_bytes() == WINDOW_TRACE


@pytest.mark.parametrize("start, end, kept", [
    # start > end: only the lines that are no records survive.
    (201, 99, [HEADER, b"# a comment, kept verbatim", b"c:1:1:2:1:2"]),
    # start == end: what touches the instant, with crossing states cut onto it.
    (200, 200, [HEADER, b"# a comment, kept verbatim", b"c:1:1:2:1:2", b"2:1:1:1:1:200:5:1",
                b"1:1:1:1:1:200:200:1", b"1:1:1:1:1:200:200:3"]),
    # The whole range of times: every record, no state crossing an edge.
    (0, 18446744073709551615, WINDOW_TRACE.splitlines()),
])
def test_degenerate_windows(workdir, start, end, kept):
    make_trace(workdir, body=WINDOW_TRACE)
    assert_ok(chop("--break-state", "t.prv", start=start, end=end))
    assert (workdir / "t.chop.prv").read_bytes() == lines(*kept)


def test_records_come_out_in_the_printers_form(workdir):
    body = (HEADER + b"\r\n"
            + b"2:1:1:1:1:+0150:5:3\r\n"
            + b"1:01:1:1:1:00120:+180:7\n"
            + b"12:not:a:record\n"
            + b"# latin-1 \xe9t\xe9, not UTF-8\n"
            + b"\n"
            + b"2:1:1:1:1:160:5:4")  # the last line has no line end
    make_trace(workdir, body=body)
    assert_ok(chop("t.prv"))
    assert (workdir / "t.chop.prv").read_bytes() == lines(
        HEADER, b"2:1:1:1:1:150:5:3", b"1:1:1:1:1:120:180:7", b"12:not:a:record",
        b"# latin-1 \xe9t\xe9, not UTF-8", b"", b"2:1:1:1:1:160:5:4")


def test_empty_trace_gives_empty_output_and_still_copies(workdir):
    make_trace(workdir, body=b"")
    assert_ok(chop("t.prv"))
    assert (workdir / "t.chop.prv").read_bytes() == b""
    assert (workdir / "t.chop.pcf").read_bytes() == PCF
    assert (workdir / "t.chop.row").read_bytes() == ROW


def test_traces_are_chopped_in_order_and_copies_take_source_permissions(workdir):
    make_trace(workdir / "a", body=lines(HEADER, b"2:1:1:1:1:150:1:1"))
    make_trace(workdir / "b", body=lines(HEADER, b"2:1:1:1:1:250:1:1"))
    os.chmod(workdir / "a" / "t.pcf", 0o640)
    os.chmod(workdir / "a" / "t.row", 0o600)
    # An older, longer copy is replaced, and its mode with it.
    (workdir / "a" / "t.chop.pcf").write_bytes(PCF * 10)
    os.chmod(workdir / "a" / "t.chop.pcf", 0o666)
    assert_ok(chop("a/t.prv", "b/t.prv"))
    assert (workdir / "a" / "t.chop.prv").read_bytes() == lines(HEADER, b"2:1:1:1:1:150:1:1")
    assert (workdir / "b" / "t.chop.prv").read_bytes() == lines(HEADER)
    assert (workdir / "a" / "t.chop.pcf").read_bytes() == PCF
    assert os.stat(workdir / "a" / "t.chop.pcf").st_mode & 0o777 == 0o640
    assert os.stat(workdir / "a" / "t.chop.row").st_mode & 0o777 == 0o600


def test_existing_longer_output_is_truncated(workdir):
    make_trace(workdir, body=lines(HEADER))
    (workdir / "t.chop.prv").write_bytes(b"x" * 100000)
    assert_ok(chop("t.prv"))
    assert (workdir / "t.chop.prv").read_bytes() == lines(HEADER)


# ---- Compression and names ----

CHOPPED = lines(HEADER, b"2:1:1:1:1:150:1:1")
SOURCE = lines(HEADER, b"2:1:1:1:1:150:1:1", b"2:1:1:1:1:250:1:1")


@pytest.mark.parametrize("compressed, typed, options, output", [
    (True, "t.prv.gz", [], "t.chop.prv.gz"),
    (True, "t.gz", [], "t.chop.prv.gz"),
    (True, "t.prv.gz", ["--compress"], "t.chop.prv.gz"),
    (False, "t.prv", ["-c"], "t.chop.prv.gz"),
    (False, "t", [], "t.chop.prv"),
    (False, "t.pcf", [], "t.chop.prv"),
])
def test_compression_follows_the_input_and_compress_turns_it_on(workdir, compressed, typed, options, output):
    make_trace(workdir, body=SOURCE, compressed=compressed)
    assert_ok(chop(*options, typed))
    data = (workdir / output).read_bytes()
    if output.endswith(".gz"):
        assert data[:10] == GZIP_HEADER
        assert gzip.decompress(data) == CHOPPED
        assert not (workdir / "t.chop.prv").exists()
    else:
        assert data == CHOPPED
        assert not (workdir / "t.chop.prv.gz").exists()
    assert (workdir / "t.chop.pcf").read_bytes() == PCF
    assert (workdir / "t.chop.row").read_bytes() == ROW


def test_gzip_input_of_several_members_is_read_to_the_end(workdir):
    make_trace(workdir, body=None)
    (workdir / "t.prv.gz").write_bytes(
        gzip.compress(lines(HEADER, b"2:1:1:1:1:150:1:1")) + gzip.compress(lines(b"2:1:1:1:1:160:1:1")))
    assert_ok(chop("t.prv.gz"))
    assert gzip.decompress((workdir / "t.chop.prv.gz").read_bytes()) == lines(
        HEADER, b"2:1:1:1:1:150:1:1", b"2:1:1:1:1:160:1:1")


def test_large_gzip_trace_round_trips(workdir):
    records = [b"2:1:1:1:%d:%d:50000001:%d" % (i % 4 + 1, i, i % 7) for i in range(60000)]
    make_trace(workdir, body=lines(HEADER, *records), compressed=True)
    assert_ok(chop("t.prv.gz", start=1000, end=49999))
    assert gzip.decompress((workdir / "t.chop.prv.gz").read_bytes()) == lines(HEADER, *records[1000:50000])


def test_sufix_names_the_outputs_beside_the_trace(workdir):
    make_trace(workdir / "run", body=SOURCE)
    assert_ok(chop("--sufix", "cut", "run/t.prv"))
    assert (workdir / "run" / "t.cut.prv").read_bytes() == CHOPPED
    assert (workdir / "run" / "t.cut.pcf").read_bytes() == PCF
    assert (workdir / "run" / "t.cut.row").read_bytes() == ROW
    assert not (workdir / "t.cut.prv").exists()


@pytest.mark.parametrize("sufix", ["", "a/b", "/", "../x"])
def test_sufix_that_would_write_onto_or_away_from_the_inputs_is_refused(workdir, sufix):
    make_trace(workdir, body=SOURCE)
    before = sorted(p.name for p in workdir.iterdir())
    proc = chop("--sufix", sufix, "t.prv")
    assert proc.returncode == 1
    assert proc.stdout == BANNER
    err = proc.stderr.decode()
    assert err.startswith("Error: KmtTallarError(") and err.endswith(")\n") and err.count("\n") >= 1
    assert "sufix" in err.lower() or "suffix" in err.lower()
    assert sorted(p.name for p in workdir.iterdir()) == before
    assert (workdir / "t.prv").read_bytes() == SOURCE
    assert (workdir / "t.pcf").read_bytes() == PCF
    assert (workdir / "t.row").read_bytes() == ROW


def test_refused_sufix_touches_no_file_even_for_a_missing_trace(workdir):
    proc = chop("--sufix", "", "none.prv")
    assert proc.returncode == 1
    assert b"file not found" not in proc.stderr
    assert list(workdir.iterdir()) == []


# ---- Unparsable lines ----

def report_line(error, line):
    return error.ljust(15).encode() + b": " + line + b"\n"


def test_up_to_ten_bad_lines_are_listed_on_stdout_and_not_written(workdir):
    bad = [b"1:1:1:1:1:0:1500", b"1:1:1:1:1:0:x", b"2:1:1:1:1", b"3:1:1:1:1:1:1:1:1:1:1:1:1:1:1:1",
           b"1:1:1:1:1:0:1500:2:7", b"2:1:1:1:1:100:5", b"1", b"3", b"1:1:1:1:1:0:-5:2", b"2:1:1:1:1:100:5:1:6:2:"]
    whys = ["1 value missing", "non int value", "3 value missing", "1 value extra", "1 value extra",
            "1 value missing", "7 value missing", "14 value missing", "non int value", "non int value"]
    body = lines(HEADER, *bad[:5]) + b"2:1:1:1:1:150:1:1\r\n" + lines(*bad[5:])
    make_trace(workdir / "sub", body=body)
    proc = chop("sub/t.prv")
    assert_ok(proc, stdout=BANNER + b"".join(report_line(w, b) for w, b in zip(whys, bad)))
    assert (workdir / "sub" / "t.chop.prv").read_bytes() == lines(HEADER, b"2:1:1:1:1:150:1:1")
    assert not (workdir / "kelmotra_bad_records.out").exists()


def test_more_than_ten_bad_lines_go_to_the_report_file_in_the_current_directory(workdir):
    bad = [b"1:1:1:1:1:0:%d" % i for i in range(11)] + [b"2:1:1:1:1:1:x:1"]
    make_trace(workdir / "sub", body=lines(HEADER, *bad, b"2:1:1:1:1:150:1:1"))
    (workdir / "kelmotra_bad_records.out").write_bytes(b"stale line\n" * 1000)
    proc = chop("sub/t.prv")
    assert_ok(proc, stdout=BANNER + b"Warning: several records could not be processes. "
              b"You can find a list of this records in: kelmotra_bad_records.out\n")
    assert (workdir / "kelmotra_bad_records.out").read_bytes() == b"".join(
        [b"1 value missing: " + b + b"\n" for b in bad[:11]] + [b"non int value: 2:1:1:1:1:1:x:1\n"])
    assert not (workdir / "sub" / "kelmotra_bad_records.out").exists()
    assert (workdir / "sub" / "t.chop.prv").read_bytes() == lines(HEADER, b"2:1:1:1:1:150:1:1")


def test_bad_lines_are_reported_per_trace_after_its_pass(workdir):
    make_trace(workdir / "a", body=lines(b"1:x"))
    make_trace(workdir / "b", body=lines(b"2:y"))
    assert_ok(chop("a/t.prv", "b/t.prv"),
              stdout=BANNER + report_line("non int value", b"1:x") + report_line("non int value", b"2:y"))


# ---- Failures ----

def test_missing_trace_fails_before_creating_anything_and_stops_the_run(workdir):
    make_trace(workdir, name="good", body=SOURCE)
    proc = chop("none.prv", "good.prv")
    assert_failed(proc, b"creating prv reader for event finding\n\nCaused by:\n    file not found none.prv")
    assert not (workdir / "none.chop.prv").exists()
    assert not (workdir / "good.chop.prv").exists()


def test_missing_compressed_trace_names_the_derived_path(workdir):
    proc = chop("t.gz")
    assert_failed(proc, b"creating prv reader for event finding\n\nCaused by:\n    file not found t.prv.gz")


def test_traces_done_before_a_failure_keep_their_outputs(workdir):
    make_trace(workdir, name="good", body=SOURCE)
    proc = chop("good.prv", "none.prv")
    assert proc.returncode == 1
    assert (workdir / "good.chop.prv").read_bytes() == CHOPPED
    assert (workdir / "good.chop.row").read_bytes() == ROW


def test_output_that_cannot_be_created(workdir):
    make_trace(workdir, body=SOURCE)
    (workdir / "t.chop.prv").mkdir()
    proc = chop("t.prv")
    assert_failed(proc, b"creating prv writer\n\nCaused by:\n    0: creating output prv file\n    1: "
                  + os_text(21))
    assert not (workdir / "t.chop.pcf").exists()


def test_unwritable_directory():
    # Outside pytest's private tmp tree, so that an unprivileged user can reach it.
    base = tempfile.mkdtemp(prefix="kmt-chop-")
    try:
        os.chmod(base, 0o755)
        directory = pathlib.Path(base) / "ro"
        make_trace(directory, body=SOURCE)
        os.chmod(directory, 0o555)
        prefix = as_unprivileged(base)
        if prefix is None:
            pytest.skip("no way to drop the privilege that ignores file modes")
        proc = kmt("tallar", "-s", "100", "-e", "200", "ro/t.prv", cwd=base, prefix=prefix)
        assert_failed(proc, b"creating prv writer\n\nCaused by:\n    0: creating output prv file\n    1: "
                      + os_text(13))
        assert sorted(p.name for p in directory.iterdir()) == ["t.pcf", "t.prv", "t.row"]
    finally:
        os.chmod(os.path.join(base, "ro"), 0o755)
        shutil.rmtree(base)


def test_failed_flush_of_a_full_disk(workdir):
    make_trace(workdir, body=SOURCE)
    os.symlink("/dev/full", workdir / "t.chop.prv")
    proc = chop("t.prv")
    assert_failed(proc, b"flushing prv file\n\nCaused by:\n    " + os_text(28))
    assert not (workdir / "t.chop.pcf").exists()


def test_failed_record_write_of_a_full_disk(workdir):
    # More output than any write buffer holds, so a record's write meets the full disk.
    records = [b"2:1:1:1:1:150:50000001:%d" % i for i in range(200000)]
    make_trace(workdir, body=lines(HEADER, *records))
    os.symlink("/dev/full", workdir / "t.chop.prv")
    proc = chop("t.prv")
    assert_failed(proc, b"writing record\n\nCaused by:\n    " + os_text(28))


@pytest.mark.parametrize("missing, error, left", [
    ("pcf", b"copying pcf file", ["t.chop.prv"]),
    ("row", b"copying row file", ["t.chop.pcf", "t.chop.prv"]),
])
def test_missing_pcf_or_row_fails_after_the_outputs_before_it(workdir, missing, error, left):
    make_trace(workdir, body=SOURCE, **{missing: None})
    make_trace(workdir, name="next", body=SOURCE)
    proc = chop("t.prv", "next.prv")
    assert_failed(proc, error + b"\n\nCaused by:\n    " + os_text(2))
    assert sorted(p.name for p in workdir.glob("*.chop.*")) == left
    assert (workdir / "t.chop.prv").read_bytes() == CHOPPED


def test_report_file_that_cannot_be_opened(workdir):
    make_trace(workdir, body=lines(*[b"1:%d" % i for i in range(11)]))
    (workdir / "kelmotra_bad_records.out").mkdir()
    proc = chop("t.prv")
    assert_failed(proc, b"Opening error file: kelmotra_bad_records.out\n\nCaused by:\n    " + os_text(21))
    assert not (workdir / "t.chop.pcf").exists()


@pytest.mark.parametrize("data", [
    SOURCE,                                                                  # plain text
    gzip.compress(SOURCE * 50)[:-40],                                        # cut short
    gzip.compress(SOURCE)[:-8] + b"\0\0\0\0" + gzip.compress(SOURCE)[-4:],  # wrong checksum
], ids=["not-gzip", "truncated", "bad-crc"])
def test_damaged_gzip_input_is_a_read_failure(workdir, data):
    make_trace(workdir, body=None)
    (workdir / "t.prv.gz").write_bytes(data)
    proc = chop("t.prv.gz")
    assert proc.returncode == 1
    assert proc.stdout == BANNER
    assert proc.stderr.startswith(b"Error: KmtTallarError(reading trace t.prv.gz\n\nCaused by:")
    assert proc.stderr.endswith(b")\n") and proc.stderr.count(b"Error: ") == 1
    assert not (workdir / "t.chop.pcf").exists()


def test_record_file_that_is_a_directory_is_a_read_failure(workdir):
    make_trace(workdir, body=None)
    (workdir / "t.prv").mkdir()
    proc = chop("t.prv")
    assert proc.returncode == 1
    assert proc.stderr.startswith(b"Error: KmtTallarError(reading trace t.prv\n\nCaused by:")
    assert os_text(21) in proc.stderr


@pytest.mark.parametrize("link", ["symlink", "hardlink"])
def test_output_that_is_another_name_of_the_input_is_refused(workdir, link):
    make_trace(workdir, body=SOURCE)
    (os.symlink if link == "symlink" else os.link)("t.prv", workdir / "t.chop.prv")
    proc = chop("t.prv")
    assert_failed(proc, b"refusing to write t.chop.prv: it is the input t.prv")
    assert (workdir / "t.prv").read_bytes() == SOURCE
