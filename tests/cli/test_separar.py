"""kmt separar end to end: the outputs of each profile, the useful states and "others" in their
directory, the notes on empty outputs, --reuse and --force, the rollback of a failed trace, and
every failure with its final "Error: " line, on plain and gzip traces."""
import errno
import functools
import gzip
import os
import shutil

import pytest

from conftest import (BANNER, assert_failed_with, assert_ok, kmt, lines, os_text, read_records, run_on_terminal,
                      write_trace)

HEADER = b"#Paraver (01/01/2026 at 00:00):1000000_ns:0:1:1(2:1)"
COMMUNICATOR = b"c:1:1:2:1:2"
PCF = b"DEFAULT_OPTIONS\n\nLEVEL               THREAD\nUNITS               NANOSEC\n"
ROW = b"LEVEL THREAD SIZE 2\nTHREAD 1.1.1\nTHREAD 1.1.2\n"


make_trace = functools.partial(write_trace, pcf=PCF, row=ROW)


def separar(*args, **kwargs):
    return kmt("separar", *args, **kwargs)


def note(name):
    return b"Info: " + name.encode() + b" contained no record. And was delted.\n"


def os_debug(code, kind):
    return f'Os {{ code: {code}, kind: {kind}, message: "{os.strerror(code)}" }}'.encode()


def assert_failed(proc, error, stdout=BANNER):
    assert_failed_with(proc, b"Error: " + error + b"\n", stdout)


def tree(directory):
    """Every entry under `directory`: a file's bytes, None for a directory, "-> target" for a
    symbolic link (never followed: some point at /dev/full)."""
    out = {}
    for path in sorted(directory.rglob("*")):
        rel = str(path.relative_to(directory))
        if path.is_symlink():
            out[rel] = "-> " + os.readlink(path)
        elif path.is_dir():
            out[rel] = None
        else:
            out[rel] = path.read_bytes()
    return out


# ---- Outputs and routing ----

# Each line is one case of the routing; the comments say where its parts go with
# -p mpi,lopwen,flushing --useful 5 --keep-others.
MIXED = lines(
    HEADER,                                          # every output
    COMMUNICATOR,                                    # every output
    b"2:0:1:1:1:100:50000001:3:81000:7:40000003:1",  # split over mpi, lopwen, flushing
    b"2:0:1:1:1:110:50000002:1:42000050:9",          # mpi, and the counter pair to others
    b"2:0:1:1:1:120:81000:1:50000001:2:82000:3",     # lopwen 81000 and 82000, mpi 50000001
    b"2:0:1:1:1:130:59000001:4",                     # just above the mpi range: others
    b"2:0:1:1:1:140",                                # no pairs: used up by the first profile
    b"1:0:1:1:1:1000:6000:1",                        # useful: exactly 5000
    b"1:0:1:1:1:1000:5999:1",                        # one short: others
    b"1:0:1:1:1:1000:9000:2",                        # not Running: others
    b"3:0:1:1:1:10:11:0:1:2:1:12:13:64:5",           # communication: others
)
MIXED_OUTPUTS = {
    "t.mpi.prv": lines(HEADER, COMMUNICATOR, b"2:0:1:1:1:100:50000001:3", b"2:0:1:1:1:110:50000002:1",
                       b"2:0:1:1:1:120:50000001:2"),
    "t.lopwen.prv": lines(HEADER, COMMUNICATOR, b"2:0:1:1:1:100:81000:7", b"2:0:1:1:1:120:81000:1:82000:3"),
    "t.flushing.prv": lines(HEADER, COMMUNICATOR, b"2:0:1:1:1:100:40000003:1"),
    "t.useful_5us.prv": lines(HEADER, COMMUNICATOR, b"1:0:1:1:1:1000:6000:1"),
    "t.others.prv": lines(HEADER, COMMUNICATOR, b"2:0:1:1:1:110:42000050:9", b"2:0:1:1:1:130:59000001:4",
                          b"1:0:1:1:1:1000:5999:1", b"1:0:1:1:1:1000:9000:2",
                          b"3:0:1:1:1:10:11:0:1:2:1:12:13:64:5"),
}


def expected_tree(outputs, compressed=False):
    out = {}
    for name, body in outputs.items():
        base = name[:-len(".prv")]
        out[name + (".gz" if compressed else "")] = body
        out[base + ".pcf"] = PCF
        out[base + ".row"] = ROW
    return out


@pytest.mark.parametrize("compressed", [False, True], ids=["plain", "gzip"])
def test_each_output_takes_its_part_of_every_record(workdir, compressed):
    trace = make_trace(workdir, body=MIXED, compressed=compressed)
    assert_ok(separar("-p", "mpi,lopwen,flushing", "--useful", "5", "--keep-others", trace.name))
    out = workdir / "t.partials"
    assert {n: read_records(out / n) for n in tree(out)} == expected_tree(MIXED_OUTPUTS, compressed)


def test_without_options_only_an_empty_others_trace_is_left(workdir):
    make_trace(workdir, body=MIXED)
    assert_ok(separar("t.prv"))
    assert tree(workdir / "t.partials") == {"t.others.prv": b""}
    # The same command again refuses the directory and leaves it as it was.
    assert_failed(separar("t.prv"), b"CreatingDirectory(AlreadyExists)")
    assert tree(workdir / "t.partials") == {"t.others.prv": b""}


def test_empty_others_of_a_gzip_trace_is_an_empty_gzip_stream(workdir):
    make_trace(workdir, body=MIXED, compressed=True)
    assert_ok(separar("-p", "mpi", "t.prv.gz"))
    out = workdir / "t.partials"
    assert sorted(tree(out)) == ["t.mpi.pcf", "t.mpi.prv.gz", "t.mpi.row", "t.others.prv.gz"]
    assert gzip.decompress((out / "t.others.prv.gz").read_bytes()) == b""


@pytest.mark.parametrize("compressed, options, name", [
    (False, [], "t.mpi.prv"),
    (False, ["--compress"], "t.mpi.prv.gz"),
    (True, [], "t.mpi.prv.gz"),
    (True, ["-c"], "t.mpi.prv.gz"),
])
def test_compression_follows_the_input_and_compress_turns_it_on(workdir, compressed, options, name):
    trace = make_trace(workdir, body=MIXED, compressed=compressed)
    assert_ok(separar("-p", "mpi", *options, trace.name))
    out = workdir / "t.partials" / name
    assert read_records(out) == MIXED_OUTPUTS["t.mpi.prv"]
    if name.endswith(".gz"):
        assert out.read_bytes()[:2] == b"\x1f\x8b"


def test_outputs_go_beside_the_trace_not_into_the_current_directory(workdir):
    make_trace(workdir / "traces", body=MIXED)
    (workdir / "cwd").mkdir()
    assert_ok(separar("-p", "mpi", "../traces/t.prv", cwd=workdir / "cwd"))
    assert sorted(tree(workdir / "traces" / "t.partials")) == ["t.mpi.pcf", "t.mpi.prv", "t.mpi.row", "t.others.prv"]
    assert list((workdir / "cwd").iterdir()) == []


def test_sufix_and_profile_aliases_name_the_directory_and_outputs(workdir):
    make_trace(workdir, body=MIXED)
    assert_ok(kmt("filter", "--sufix", "split", "--profile", "open-mp", "t.prv", cwd=workdir),
              stdout=BANNER + note("omp"))
    assert sorted(tree(workdir / "t.split")) == ["t.others.prv"]
    make_trace(workdir, name="u", body=MIXED)
    assert_ok(kmt("s", "-p", "counters", "u.prv"))
    assert read_records(workdir / "u.partials" / "u.counters.prv") == lines(
        HEADER, COMMUNICATOR, b"2:0:1:1:1:110:42000050:9")


def test_a_profile_named_twice_makes_one_output(workdir):
    make_trace(workdir, body=MIXED)
    assert_ok(separar("-p", "mpi,mpi", "-p", "mpi", "--keep-others", "t.prv"))
    out = workdir / "t.partials"
    assert sorted(tree(out)) == ["t.mpi.pcf", "t.mpi.prv", "t.mpi.row", "t.others.pcf", "t.others.prv", "t.others.row"]
    assert read_records(out / "t.mpi.prv") == MIXED_OUTPUTS["t.mpi.prv"]


@pytest.mark.parametrize("useful, state, taken", [
    ("5", b"1:0:1:1:1:1000:6000:1", True),
    ("5", b"1:0:1:1:1:1000:5999:1", False),
    ("0", b"1:0:1:1:1:6000:1000:1", True),   # end before begin lasts 0
    ("5", b"1:0:1:1:1:6000:1000:1", False),
    # N x 1000 saturates: it would wrap to 384 and take a state of 1000.
    ("18446744073709552", b"1:0:1:1:1:0:1000:1", False),
    ("18446744073709551615", b"1:0:1:1:1:0:18446744073709551615:1", True),
])
def test_useful_states_last_at_least_the_duration(workdir, useful, state, taken):
    make_trace(workdir, body=lines(HEADER, state))
    name = f"useful_{useful}us"
    proc = separar("--useful", useful, "t.prv")
    assert_ok(proc, stdout=BANNER + (b"" if taken else note(name)))
    out = workdir / "t.partials"
    if taken:
        assert read_records(out / f"t.{name}.prv") == lines(HEADER, state)
        assert (out / f"t.{name}.pcf").read_bytes() == PCF
    else:
        assert sorted(tree(out)) == ["t.others.prv"]


def test_empty_outputs_get_a_note_in_output_order_and_are_deleted(workdir):
    make_trace(workdir, body=lines(HEADER, b"2:0:1:1:1:100:50000001:3"))
    proc = separar("-p", "lopwen,mpi,flushing", "-u", "1", "--keep-others", "t.prv")
    assert_ok(proc, stdout=BANNER + note("lopwen") + note("flushing") + note("useful_1us"))
    # "others" received only the header: removed silently.
    assert sorted(tree(workdir / "t.partials")) == ["t.mpi.pcf", "t.mpi.prv", "t.mpi.row"]


def test_notes_are_bold_yellow_when_styling_is_on(workdir):
    make_trace(workdir, body=lines(HEADER))
    proc = separar("-p", "lopwen", "t.prv", env={"CLICOLOR_FORCE": "1"})
    assert proc.returncode == 0
    assert proc.stdout.endswith(b"\x1b[1;33m" + note("lopwen")[:-1] + b"\x1b[0m\n")


def test_traces_are_split_in_order_and_an_empty_list_does_nothing(workdir):
    assert_ok(separar("-p", "mpi"))
    assert list(workdir.iterdir()) == []
    make_trace(workdir / "a", body=lines(HEADER, b"2:0:1:1:1:1:50000001:1"))
    make_trace(workdir / "b", body=lines(HEADER))
    assert_ok(separar("-p", "mpi", "a/t.prv", "b/t.prv"), stdout=BANNER + note("mpi"))
    assert read_records(workdir / "a" / "t.partials" / "t.mpi.prv") == lines(HEADER, b"2:0:1:1:1:1:50000001:1")
    assert sorted(tree(workdir / "b" / "t.partials")) == ["t.others.prv"]


def test_unparsable_lines_are_reported_before_the_notes(workdir):
    make_trace(workdir, body=lines(HEADER, b"1:1:1:1:1:0:1500", b"2:0:1:1:1:1:50000001:1"))
    proc = separar("-p", "mpi,lopwen", "t.prv")
    assert_ok(proc, stdout=BANNER + b"1 value missing: 1:1:1:1:1:0:1500\n" + note("lopwen"))


def test_progress_bar_is_drawn_on_a_terminal_stderr_only(workdir):
    make_trace(workdir, body=MIXED)
    status, stdout, drawn = run_on_terminal(["separar", "-p", "mpi", "t.prv"], workdir)
    assert status == 0
    assert stdout == BANNER
    assert b"t.partials done" in drawn and b"100%" in drawn


# ---- --reuse and --force ----

def test_reuse_writes_into_an_existing_directory(workdir):
    make_trace(workdir, body=MIXED)
    out = workdir / "t.partials"
    out.mkdir()
    (out / "notes.txt").write_bytes(b"mine")
    (out / "t.mpi.prv").write_bytes(b"older and longer output" * 100)
    (out / "t.mpi.pcf").write_bytes(b"old pcf")
    assert_ok(separar("--reuse", "-p", "mpi", "t.prv"))
    assert tree(out) == {"notes.txt": b"mine", "t.mpi.prv": MIXED_OUTPUTS["t.mpi.prv"], "t.mpi.pcf": PCF,
                         "t.mpi.row": ROW, "t.others.prv": b""}


def test_reuse_refuses_a_file_in_place_of_the_directory(workdir):
    make_trace(workdir, body=MIXED)
    (workdir / "t.partials").write_bytes(b"a file")
    assert_failed(separar("--reuse", "t.prv"), b"CreatingDirectory(ItsNotADir)")
    assert (workdir / "t.partials").read_bytes() == b"a file"


def test_force_moves_a_file_aside_and_drops_it_on_success(workdir):
    make_trace(workdir, body=MIXED)
    (workdir / "t.partials").write_bytes(b"a file")
    assert_ok(separar("--force", "-p", "mpi", "t.prv"))
    assert sorted(tree(workdir / "t.partials")) == ["t.mpi.pcf", "t.mpi.prv", "t.mpi.row", "t.others.prv"]
    assert not (workdir / "t.partials.temp").exists()


def test_force_replaces_a_symbolic_link_and_leaves_its_target(workdir):
    make_trace(workdir, body=MIXED)
    (workdir / "elsewhere").mkdir()
    (workdir / "elsewhere" / "kept").write_bytes(b"kept")
    os.symlink("elsewhere", workdir / "t.partials")
    assert_ok(separar("-f", "-p", "mpi", "t.prv"))
    assert not (workdir / "t.partials").is_symlink()
    assert sorted(tree(workdir / "t.partials")) == ["t.mpi.pcf", "t.mpi.prv", "t.mpi.row", "t.others.prv"]
    assert tree(workdir / "elsewhere") == {"kept": b"kept"}


def test_force_never_removes_a_directory(workdir):
    make_trace(workdir, body=MIXED)
    (workdir / "t.partials").mkdir()
    (workdir / "t.partials" / "earlier").write_bytes(b"earlier")
    proc = separar("--force", "t.prv")
    assert_failed(proc, b"CreatingDirectory(Io(" + os_debug(errno.EISDIR, "IsADirectory") + b"))")
    assert tree(workdir / "t.partials") == {"earlier": b"earlier"}


# ---- Failures and rollback ----

def test_missing_trace_rolls_back_the_directory_and_stops_the_run(workdir):
    make_trace(workdir, name="good", body=MIXED)
    proc = separar("-p", "mpi", "none.prv", "good.prv")
    assert_failed(proc, b'ReadingParaverTrace(FileNotFound("none.prv"))')
    assert not (workdir / "none.partials").exists()
    assert not (workdir / "good.partials").exists()


def test_missing_compressed_trace_names_the_derived_path(workdir):
    assert_failed(separar("t.gz"), b'ReadingParaverTrace(FileNotFound("t.prv.gz"))')
    assert list(workdir.iterdir()) == []


def test_traces_done_before_a_failure_keep_their_outputs(workdir):
    make_trace(workdir, name="good", body=MIXED)
    proc = separar("-p", "mpi", "good.prv", "none.prv")
    assert proc.returncode == 1
    assert sorted(tree(workdir / "good.partials")) == [
        "good.mpi.pcf", "good.mpi.prv", "good.mpi.row", "good.others.prv"]


def test_record_file_that_is_a_dangling_loop_cannot_be_checked(workdir):
    os.symlink("t.prv", workdir / "t.prv")
    proc = separar("t.prv")
    assert_failed(proc, b"ReadingParaverTrace(Anyhow(reading file metadata\n\nCaused by:\n    "
                  + os_text(errno.ELOOP) + b"))")
    assert not (workdir / "t.partials").exists()


@pytest.mark.parametrize("missing", ["pcf", "row"])
def test_missing_pcf_or_row_rolls_back_when_an_output_needs_it(workdir, missing):
    make_trace(workdir, body=MIXED, **{missing: None})
    proc = separar("-p", "mpi", "t.prv")
    assert_failed(proc, b"CopyingAuxFiles(CopyAuxFilesError(" + os_debug(errno.ENOENT, "NotFound") + b"))")
    assert not (workdir / "t.partials").exists()


def test_missing_pcf_is_not_needed_when_no_output_took_anything(workdir):
    make_trace(workdir, body=lines(HEADER), pcf=None, row=None)
    assert_ok(separar("-p", "mpi", "t.prv"), stdout=BANNER + note("mpi"))
    assert tree(workdir / "t.partials") == {"t.others.prv": b""}


def test_rollback_under_reuse_keeps_what_was_there(workdir):
    make_trace(workdir, body=lines(HEADER, b"2:0:1:1:1:1:50000001:1"), row=None)
    out = workdir / "t.partials"
    out.mkdir()
    (out / "t.mpi.pcf").write_bytes(b"old pcf")
    (out / "t.lopwen.prv").write_bytes(b"old lopwen")
    proc = separar("--reuse", "-p", "lopwen,mpi", "t.prv")
    assert_failed(proc, b"CopyingAuxFiles(CopyAuxFilesError(" + os_debug(errno.ENOENT, "NotFound") + b"))",
                  stdout=BANNER + note("lopwen"))
    # As before the run: its trace files are gone, the earlier one is back, copies are undone.
    assert tree(out) == {"t.lopwen.prv": b"old lopwen", "t.mpi.pcf": b"old pcf"}


def test_rollback_puts_back_the_file_that_force_moved_aside(workdir):
    make_trace(workdir, body=MIXED, pcf=None)
    (workdir / "t.partials").write_bytes(b"a file")
    proc = separar("--force", "-p", "mpi", "t.prv")
    assert_failed(proc, b"CopyingAuxFiles(CopyAuxFilesError(" + os_debug(errno.ENOENT, "NotFound") + b"))")
    assert (workdir / "t.partials").read_bytes() == b"a file"
    assert not (workdir / "t.partials.temp").exists()


@pytest.mark.parametrize("data", [
    lines(HEADER),                                                  # not gzip at all
    gzip.compress(MIXED * 50)[:-40],                                # cut short
    gzip.compress(MIXED)[:-8] + b"\0\0\0\0" + gzip.compress(MIXED)[-4:],  # wrong checksum
], ids=["not-gzip", "truncated", "bad-crc"])
def test_damaged_gzip_trace_fails_and_rolls_back(workdir, data):
    make_trace(workdir, body=None)
    (workdir / "t.prv.gz").write_bytes(data)
    proc = separar("-p", "mpi", "t.prv.gz")
    assert proc.returncode == 1
    assert proc.stdout == BANNER
    assert proc.stderr.startswith(b"Error: Anyhow(reading trace t.prv.gz\n\nCaused by:")
    assert proc.stderr.endswith(b")\n") and proc.stderr.count(b"Error: ") == 1
    assert not (workdir / "t.partials").exists()


def test_output_that_cannot_be_created(workdir):
    make_trace(workdir, body=MIXED)
    (workdir / "t.partials").mkdir()
    (workdir / "t.partials" / "t.mpi.prv").mkdir()
    proc = separar("--reuse", "-p", "mpi", "t.prv")
    assert_failed(proc, b"Anyhow(creating prv writer\n\nCaused by:\n    0: creating output prv file\n    1: "
                  + os_text(errno.EISDIR) + b")")
    assert tree(workdir / "t.partials") == {"t.mpi.prv": None}


def test_write_failure_of_a_full_disk_rolls_back(workdir):
    # More output than any write buffer holds, so a record's write meets the full disk.
    make_trace(workdir, body=lines(HEADER, *[b"2:0:1:1:1:%d:50000001:1" % i for i in range(200000)]))
    out = workdir / "t.partials"
    out.mkdir()
    os.symlink("/dev/full", out / "t.mpi.prv")
    proc = separar("--reuse", "-p", "mpi", "t.prv")
    assert_failed(proc, b"Anyhow(writting record\n\nCaused by:\n    " + os_text(errno.ENOSPC) + b")")
    assert sorted(tree(out)) == ["t.mpi.prv"]  # the link written through stays; the run's own file is gone


def test_completion_failure_of_a_full_disk_rolls_back(workdir):
    make_trace(workdir, body=MIXED)
    out = workdir / "t.partials"
    out.mkdir()
    os.symlink("/dev/full", out / "t.mpi.prv")
    proc = separar("--reuse", "-p", "mpi", "t.prv")
    assert proc.returncode == 1
    assert proc.stdout == BANNER
    assert proc.stderr.startswith(b"Error: Anyhow(finishing output mpi\n\nCaused by:")
    assert proc.stderr.endswith(os_text(errno.ENOSPC) + b")\n")
    assert sorted(tree(out)) == ["t.mpi.prv"]


def test_report_file_that_cannot_be_opened_rolls_back(workdir):
    make_trace(workdir, body=lines(*[b"1:%d" % i for i in range(11)]))
    (workdir / "kelmotra_bad_records.out").mkdir()
    proc = separar("t.prv")
    assert_failed(proc, b"Anyhow(Opening error file: kelmotra_bad_records.out\n\nCaused by:\n    "
                  + os_text(errno.EISDIR) + b")")
    assert not (workdir / "t.partials").exists()


def test_directory_at_an_output_pcf_fails_its_copy_and_rolls_back(workdir):
    make_trace(workdir, body=MIXED)
    out = workdir / "t.partials"
    out.mkdir()
    (out / "t.mpi.pcf").mkdir()  # no commit could rename a copy onto it: refused before staging
    proc = separar("--reuse", "-p", "mpi", "t.prv")
    assert_failed(proc, b"CopyingAuxFiles(CopyAuxFilesError(" + os_debug(errno.EISDIR, "IsADirectory") + b"))")
    assert (out / "t.mpi.pcf").is_dir() and list((out / "t.mpi.pcf").iterdir()) == []
    assert not (out / "t.mpi.pcf.temp").exists()


def test_directory_of_the_trace_must_exist(workdir):
    proc = separar("nowhere/t.prv")
    assert_failed(proc, b"CreatingDirectory(Io(" + os_debug(errno.ENOENT, "NotFound") + b"))")
    assert list(workdir.iterdir()) == []


@pytest.mark.parametrize("trace", ["..", "/"])
def test_trace_path_without_a_file_name(workdir, trace):
    assert_failed(separar(trace), b"Anyhow(generating filtered folder path)")


@pytest.mark.parametrize("sufix", ["a/b", "../x"])
def test_sufix_that_would_write_away_from_the_trace_is_refused(workdir, sufix):
    make_trace(workdir, body=MIXED)
    before = tree(workdir)
    proc = separar("--sufix", sufix, "-p", "mpi", "t.prv")
    assert proc.returncode == 1
    assert proc.stdout == BANNER
    err = proc.stderr.decode()
    assert err.startswith("Error: Anyhow(") and err.endswith(")\n") and err.count("Error: ") == 1
    assert "sufix" in err.lower() or "suffix" in err.lower()
    assert tree(workdir) == before


# ---- Command line ----

@pytest.mark.parametrize("args, text", [
    (["-p", "MPI"], b"[possible values: lopwen, mpi, open-mp, flushing, counters]"),
    (["-p", "mpi, flushing"], b"[possible values: lopwen, mpi, open-mp, flushing, counters]"),
    (["--force", "--reuse"], b"cannot be used with"),
    (["--useful", "-1"], b""),
    (["--useful", "1.5"], b"invalid digit found in string"),
])
def test_command_line_errors(workdir, args, text):
    make_trace(workdir, body=MIXED)
    proc = separar(*args, "t.prv")
    assert proc.returncode == 2
    assert proc.stdout == BANNER
    assert proc.stderr.startswith(b"error: ") and text in proc.stderr
    assert not (workdir / "t.partials").exists()
