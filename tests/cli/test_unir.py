"""kmt unir end to end: one numbering of event values across traces by their .pcf names, the new
.pcf, .row and record files beside each trace, the options, and every failure with its final
"Error: " line."""
import gzip
import os
import re
import unicodedata

import pytest

from conftest import BANNER, assert_failed_with, assert_ok, kmt, lines, os_text, run_on_terminal, write_trace

HEADER = b"#Paraver (01/01/2026 at 00:00):1000_ns:0:1:1(2:1)"
ROW = b"LEVEL THREAD SIZE 2\nTHREAD 1.1.1\nTHREAD 1.1.2\n"

OPTIONS = (b"DEFAULT_OPTIONS\n\nLEVEL               THREAD\nUNITS               NANOSEC\n"
           b"LOOK_BACK           100\nSPEED               1\nFLAG_ICONS          ENABLED\n"
           b"NUM_OF_STATE_COLORS 1000\nYMAX_SCALE          37\n\n\n")
STATES = b"STATES\n0 Idle\n1 Running\n\n\nSTATES_COLOR\n0 {117,195,255}\n1 {0,0,255}\n\n\n"


def block(types, values, semantic=b"State"):
    """An EVENT_TYPE block in the layout the tool writes: types, then values ascending."""
    text = b"EVENT_TYPE\n" + b"".join(b"0 %d %s\n" % (t, semantic) for t in types)
    if values:
        text += b"VALUES\n" + b"".join(b"%d   %s\n" % (v, n) for v, n in sorted(values.items()))
    return text + b"\n\n"


OTHER = block([20], {7: b"seven"}, b"Other")
PCF_1 = OPTIONS + STATES + block([10], {1: b"Running", 2: b"Waiting"}) + OTHER
PCF_2 = OPTIONS + block([10], {1: b"Sleeping", 4: b"Waiting"})
# Trace 1 names first: Running 1, Waiting 2; trace 2 adds Sleeping as 3.
UNIFIED = block([10], {1: b"Running", 2: b"Waiting", 3: b"Sleeping"})


RECORDS_2 = lines(
    HEADER,
    b"2:0:1:1:1:5000:10:1:20:7",       # 10:1 is Sleeping, now 3; type 20 is not unified
    b"2:0:1:1:2:6000:10:4",            # Waiting, now 2
    b"2:0:1:1:1:7000:10:0:10:99",      # 0 and an unnamed value stay
    b"1:1:1:1:1:0:1500:1",
    b"3:1:1:1:1:150:150:1:1:1:2:180:180:64:7",
    b"c:1:1:2:1:2",
)
TRANSLATED_2 = lines(
    HEADER,
    b"2:0:1:1:1:5000:10:3:20:7",
    b"2:0:1:1:2:6000:10:2",
    b"2:0:1:1:1:7000:10:0:10:99",
    b"1:1:1:1:1:0:1500:1",
    b"3:1:1:1:1:150:150:1:1:1:2:180:180:64:7",
    b"c:1:1:2:1:2",
)
RECORDS_1 = lines(HEADER, b"2:0:1:1:1:100:10:2:10:1")


def make_trace(directory, name, body, pcf, compressed=False, row=ROW):
    """Writes name.prv (or name.prv.gz), name.pcf and name.row; returns the typed trace path."""
    return write_trace(directory, name, body, compressed, pcf, row).name


def make_pair(directory, compressed_2=False):
    return (make_trace(directory, "t1", RECORDS_1, PCF_1),
            make_trace(directory, "t2", RECORDS_2, PCF_2, compressed=compressed_2))


def unir(*args, **kwargs):
    return kmt("unir", *args, **kwargs)


def assert_failed(proc, error):
    assert_failed_with(proc, b"Error: KmtUnirError(" + error + b")\n")


def outputs(directory, sufix="juntar"):
    return sorted(p.name for p in directory.iterdir() if f".{sufix}." in p.name)


# ---- Joining ----

def test_two_traces_get_one_numbering_in_records_and_pcf(workdir):
    t1, t2 = make_pair(workdir, compressed_2=True)
    assert_ok(unir("-t", "10", t1, t2))
    assert outputs(workdir) == ["t1.juntar.pcf", "t1.juntar.prv", "t1.juntar.row",
                                "t2.juntar.pcf", "t2.juntar.prv.gz", "t2.juntar.row"]
    # Trace 1 already holds the numbers its names get.
    assert (workdir / "t1.juntar.prv").read_bytes() == RECORDS_1
    assert gzip.decompress((workdir / "t2.juntar.prv.gz").read_bytes()) == TRANSLATED_2
    # The chosen types' blocks move to the end as the unified block; the rest keeps its order.
    assert (workdir / "t1.juntar.pcf").read_bytes() == OPTIONS + STATES + OTHER + UNIFIED
    assert (workdir / "t2.juntar.pcf").read_bytes() == OPTIONS + UNIFIED
    assert (workdir / "t2.juntar.row").read_bytes() == ROW


def test_alias_and_compress_and_sufix_name_the_outputs(workdir):
    t1, t2 = make_pair(workdir)
    assert_ok(kmt("u", "-c", "--sufix", "j2", "-t", "10", t1, t2))
    assert outputs(workdir, "j2") == ["t1.j2.pcf", "t1.j2.prv.gz", "t1.j2.row",
                                      "t2.j2.pcf", "t2.j2.prv.gz", "t2.j2.row"]
    assert gzip.decompress((workdir / "t2.j2.prv.gz").read_bytes()) == TRANSLATED_2


def test_records_pass_in_their_printed_form_and_bad_lines_are_dropped(workdir):
    body = (HEADER + b"\r\n" + b"2:0:+1:01:1:5:10:1\r\n" + b"2:0:1:1:1:5\n" + b"1:1:1:1:1:0:x:1\n"
            + b"# comment\n" + b"2:0:1:1:1:9:10:4")
    make_trace(workdir, "t", body, PCF_2)
    proc = unir("-t", "10", "t.prv")
    assert_ok(proc)
    assert (workdir / "t.juntar.prv").read_bytes() == lines(
        HEADER, b"2:0:1:1:1:5:10:1", b"2:0:1:1:1:5", b"# comment", b"2:0:1:1:1:9:10:2")


def test_trace_without_the_types_is_copied_and_its_pcf_still_gets_the_group(workdir):
    t1 = make_trace(workdir, "t1", RECORDS_1, PCF_1)
    make_trace(workdir, "t3", RECORDS_2, OPTIONS + OTHER)
    assert_ok(unir("-t", "10", t1, "t3.prv"))
    assert (workdir / "t3.juntar.prv").read_bytes() == RECORDS_2
    assert (workdir / "t3.juntar.pcf").read_bytes() == OPTIONS + OTHER + block([10], {1: b"Running", 2: b"Waiting"})


def test_missing_row_is_no_failure(workdir):
    make_trace(workdir, "t", RECORDS_2, PCF_2, row=None)
    assert_ok(unir("-t", "10", "t.prv"))
    assert outputs(workdir) == ["t.juntar.pcf", "t.juntar.prv"]


def test_row_copy_takes_the_source_mode_and_replaces_an_older_output(workdir):
    make_trace(workdir, "t", RECORDS_2, PCF_2)
    os.chmod(workdir / "t.row", 0o640)
    (workdir / "t.juntar.row").write_bytes(b"an older and longer row file\n")
    os.chmod(workdir / "t.juntar.row", 0o600)
    (workdir / "t.juntar.prv").write_bytes(RECORDS_2 * 3)
    assert_ok(unir("-t", "10", "t.prv"))
    assert (workdir / "t.juntar.row").read_bytes() == ROW
    assert (workdir / "t.juntar.row").stat().st_mode & 0o777 == 0o640
    # The older, longer record output is truncated.
    assert (workdir / "t.juntar.prv").read_bytes() == RECORDS_2.replace(b"6000:10:4", b"6000:10:2")


def test_no_traces_writes_nothing(workdir):
    assert_ok(unir("-t", "10"))
    assert list(workdir.iterdir()) == []


def test_options_that_change_the_numbering(workdir):
    pcf = OPTIONS + block([10], {5: b"b", 7: b"a"}) + block([20], {1: b"p"})
    make_trace(workdir, "t", lines(b"2:0:1:1:1:1:10:5:10:7:20:1"), pcf)
    cases = [
        (["-t", "10", "-t", "20"], b"2:0:1:1:1:1:10:1:10:2:20:1",
         block([10], {1: b"b", 2: b"a"}) + block([20], {1: b"p"})),
        (["--sort-values-by-name", "-t", "10"], b"2:0:1:1:1:1:10:2:10:1:20:1",
         block([20], {1: b"p"}) + block([10], {1: b"a", 2: b"b"})),
        (["--no-overlap-types", "-t", "10", "-t", "20"], b"2:0:1:1:1:1:10:1:10:2:20:3",
         block([10], {1: b"b", 2: b"a"}) + block([20], {3: b"p"})),
        (["--no-squash-values", "-t", "10"], b"2:0:1:1:1:1:10:5:10:7:20:1",
         block([20], {1: b"p"}) + block([10], {5: b"b", 7: b"a"})),
    ]
    for options, record, groups in cases:
        assert_ok(unir(*options, "t.prv"))
        assert (workdir / "t.juntar.prv").read_bytes() == record + b"\n", options
        assert (workdir / "t.juntar.pcf").read_bytes() == OPTIONS + groups, options


def test_overlapping_types_become_one_group_that_the_records_follow(workdir):
    pcf = OPTIONS + block([10], {5: b"a"}) + block([20], {6: b"b"}, b"Twenty") + block([30], {7: b"c"}, b"Thirty")
    make_trace(workdir, "t", lines(b"2:0:1:1:1:1:10:5:20:6:30:7"), pcf)
    assert_ok(unir("-t", "10", "-t", "30", "-t", "20,10", "t.prv"))
    assert (workdir / "t.juntar.prv").read_bytes() == b"2:0:1:1:1:1:10:2:20:1:30:1\n"
    merged = b"EVENT_TYPE\n0 10 State\n0 20 Twenty\nVALUES\n1   b\n2   a\n\n\n"
    assert (workdir / "t.juntar.pcf").read_bytes() == OPTIONS + merged + block([30], {1: b"c"}, b"Thirty")


def pcf_names(text):
    """Type -> {value: name} over the EVENT_TYPE blocks of a .pcf; a type in two blocks fails."""
    names = {}
    for chunk in text.split(b"EVENT_TYPE\n")[1:]:
        types, values, in_values = [], {}, False
        for line in chunk.split(b"\n"):
            if not line.strip():
                break
            if line == b"VALUES":
                in_values = True
            elif in_values:
                value, name = line.split(None, 1)
                values[int(value)] = name
            else:
                types.append(int(line.split()[1]))
        for t in types:
            assert t not in names, f"type {t} is in two blocks"
            names[t] = values
    return names


def event_pairs(records):
    for line in records.splitlines():
        fields = line.split(b":")
        if fields[0] == b"2":
            yield from zip(map(int, fields[6::2]), map(int, fields[7::2]))


# Groups that share no type but meet in one block, of a trace's .pcf or of the base .pcf.
BLOCK_MEETINGS = {
    "trace block": (["-t", "10", "-t", "20", "--no-overlap-types"],
                    [block([10, 20], {5: b"b", 7: b"a"}),
                     block([10], {1: b"a", 3: b"c"}) + block([20], {2: b"b", 4: b"d"})], None),
    "lopwen": (["-p", "lopwen", "--no-overlap-types"],
               [block([81000], {1: b"u"}) + block([81005, 82000], {3: b"x", 9: b"y"})], None),
    "base names crosswise": (["-t", "10", "-t", "20"], [block([10, 20], {1: b"y", 2: b"x"})],
                             block([10], {1: b"x", 2: b"y"}) + block([20], {1: b"y", 2: b"x"})),
    "base block": (["-t", "10", "-t", "20", "--no-overlap-types"],
                   [block([10], {1: b"y", 5: b"z"}) + block([20], {2: b"x", 7: b"w"})],
                   block([10, 20], {1: b"x", 2: b"y"})),
}


@pytest.mark.parametrize("case", BLOCK_MEETINGS)
def test_every_new_value_keeps_the_name_of_the_old_one(workdir, case):
    options, pcfs, base = BLOCK_MEETINGS[case]
    if base is not None:
        (workdir / "base.pcf").write_bytes(base)
        options = options + ["--base-pcf", "base.pcf"]
    traces = []
    for i, pcf in enumerate(pcfs):
        # One record per named value, and one holding every named pair at once.
        pairs = [b"%d:%d" % (t, v) for t, values in pcf_names(pcf).items() for v in values]
        body = lines(HEADER, *(b"2:0:1:1:1:5:" + p for p in pairs), b"2:0:1:1:1:6:" + b":".join(pairs))
        traces.append(make_trace(workdir, f"t{i}", body, OPTIONS + pcf))
    assert_ok(unir(*options, *traces))
    for i, pcf in enumerate(pcfs):
        names_in = pcf_names(pcf)
        names_out = pcf_names((workdir / f"t{i}.juntar.pcf").read_bytes())
        old = list(event_pairs((workdir / f"t{i}.prv").read_bytes()))
        new = list(event_pairs((workdir / f"t{i}.juntar.prv").read_bytes()))
        assert [t for t, _ in old] == [t for t, _ in new]
        for (t, v), (_, w) in zip(old, new):
            assert names_out.get(t, {}).get(w) == names_in[t][v], (f"t{i}", t, v, w)


def test_profile_lopwen_and_its_repetition(workdir):
    pcf = OPTIONS + block([81000, 81999], {4: b"x"}, b"Lop") + block([82000], {9: b"y"}, b"Wen")
    make_trace(workdir, "t", lines(b"2:0:1:1:1:1:81999:4:82000:9"), pcf)
    for options in (["-p", "lopwen"], ["-p", "lopwen", "--profile", "lopwen"]):
        assert_ok(unir(*options, "t.prv"))
        assert (workdir / "t.juntar.prv").read_bytes() == b"2:0:1:1:1:1:81999:1:82000:1\n"
        assert (workdir / "t.juntar.pcf").read_bytes() == (
            OPTIONS + block([81000, 81999], {1: b"x"}, b"Lop") + block([82000], {1: b"y"}, b"Wen"))


def test_base_pcf_fixes_the_numbers_and_names(workdir):
    (workdir / "base.pcf").write_bytes(block([10, 11], {1: b"x", 2: b"Waiting"}, b"Base") + OTHER)
    make_trace(workdir, "t", RECORDS_2, PCF_2)
    assert_ok(unir("--base-pcf", "base.pcf", "-t", "10", "t.prv"))
    assert (workdir / "t.juntar.pcf").read_bytes() == OPTIONS + block(
        [10, 11], {1: b"x", 2: b"Waiting", 3: b"Sleeping"}, b"Base")
    assert (workdir / "t.juntar.prv").read_bytes() == TRANSLATED_2


def drawn_on_terminal(workdir, *args, columns=80):
    """What a good run of kmt draws on a terminal `columns` wide."""
    status, _, drawn = run_on_terminal(args, workdir, columns)
    assert status == 0
    return drawn.decode(errors="replace")


def screen_after(drawn, columns):
    """The rows a terminal `columns` wide shows after `drawn`: a small model of wrapping (wide
    characters move whole to the next row), cursor up, carriage return, line feed and erase
    below."""
    rows, row, column = [[]], 0, 0
    for token in re.findall(r"\x1b\[(\d*)([A-Za-z])|(.)", drawn, re.S):
        count, command, char = token
        if command == "A":
            row = max(0, row - int(count or 1))
        elif command == "J":
            del rows[row][column:]
            del rows[row + 1:]
        elif command:
            pass  # styling
        elif char == "\r":
            column = 0
        elif char == "\n":
            row += 1
        else:
            width = 2 if unicodedata.east_asian_width(char) in "WF" else 1
            if column + width > columns:
                row, column = row + 1, 0
            while len(rows) <= row:
                rows.append([])
            line = rows[row]
            line.extend(" " * (column + width - len(line)))
            line[column:column + width] = [char] + [""] * (width - 1)
            column += width
    return ["".join(line) for line in rows]


def test_terminal_shows_the_bar_and_the_spinners(workdir):
    make_trace(workdir, "t", RECORDS_2, PCF_2)
    text = drawn_on_terminal(workdir, "unir", "-t", "10", "t.prv")
    for expected in ("Processing t.prv", "t.juntar.prv done.", "100%",
                     "Writting pcf...", "Writting row...", "Flusshing...", "\u280f"):
        assert expected in text, (expected, text)


def test_a_large_trace_on_a_terminal_gives_the_same_files(workdir):
    # Over 4 MiB of records: on a terminal the compressed output is finished on a thread of its
    # own while the spinner turns.
    body = RECORDS_2[RECORDS_2.index(b"\n") + 1:]
    make_trace(workdir, "t", HEADER + b"\n" + body * 40_000, PCF_2)
    text = drawn_on_terminal(workdir, "unir", "-c", "-t", "10", "t.prv")
    assert "Flusshing..." in text
    on_terminal = {p.name: p.read_bytes() for p in workdir.glob("t.juntar.*")}
    for path in workdir.glob("t.juntar.*"):
        path.unlink()
    assert_ok(unir("-c", "-t", "10", "t.prv"))
    assert {p.name: p.read_bytes() for p in workdir.glob("t.juntar.*")} == on_terminal
    assert sorted(on_terminal) == ["t.juntar.pcf", "t.juntar.prv.gz", "t.juntar.row"]


def test_terminal_bar_counts_columns_of_wide_characters(workdir):
    short = make_trace(workdir, "\u6570", RECORDS_2, PCF_2)
    # Its running line wraps over three rows of 80 columns but holds only 139 characters.
    long = make_trace(workdir, "\u6570" * 60, RECORDS_2, PCF_2)
    text = drawn_on_terminal(workdir, "unir", "-t", "10", short, long, columns=80)
    # "数" takes two of the 40 columns of the message field.
    assert re.search("(?<! ) {23}Processing \u6570\\.prv \\[", text), text
    assert re.search("(?<! ) {21}\u6570\\.juntar\\.prv done\\. \\[", text), text
    # Each redraw clears every row of the line before it: no running line is left on screen.
    screen = screen_after(text, 80)
    assert not [row for row in screen if "Processing" in row or "eta:" in row], screen
    assert sum("done. [" in row for row in screen) == 2, screen


def test_nothing_is_drawn_when_stderr_is_no_terminal(workdir):
    make_trace(workdir, "t", RECORDS_2, PCF_2)
    assert_ok(unir("-t", "10", "t.prv"))


# ---- Command line ----

@pytest.mark.parametrize("args", [
    [],
    ["-c", "t.prv"],
    ["-t", "1", "-p", "lopwen"],
    ["-p", "Lopwen"],
    ["-t", "1", "--no-overlap-types", "--no-squash-values"],
    ["-t", "1", "--sort-values-by-name", "--no-squash-values"],
    ["-t", "1", "--sufix", "a", "--sufix", "b"],
    ["-t", "1", "-c", "-c"],
    ["-t"],
])
def test_command_line_errors(workdir, args):
    proc = unir(*args)
    assert proc.returncode == 2
    assert proc.stdout == BANNER
    assert proc.stderr.startswith(b"error: ")
    assert list(workdir.iterdir()) == []


def test_profile_error_lists_the_possible_values(workdir):
    proc = unir("-p", "Lopwen")
    assert b"draskel" in proc.stderr and b"lopwen" in proc.stderr


def test_help_shows_the_long_help(workdir):
    proc = unir("--help")
    assert proc.returncode == 0
    text = proc.stdout.decode()
    assert "If two groups overlap, this will result in a single, bigger group." in text
    assert "its assumed that the pcf already has the values squashed" in text
    assert "sort event values in the same grouyp by name" in text


# ---- Failures ----

@pytest.mark.parametrize("types, cause", [
    ("5-x", b"invalid digit found in string"),
    ("", b"cannot parse integer from empty string"),
    ("1,", b"cannot parse integer from empty string"),
    ("18446744073709551616", b"number too large to fit in target type"),
])
def test_bad_types_list_fails_before_any_file_is_touched(workdir, types, cause):
    make_trace(workdir, "t", RECORDS_2, None)
    proc = unir("-t", "1", "-t", types, "t.prv")
    assert_failed(proc, b"expects a list of integers (e.g. 1-100,80)\n\nCaused by:\n    " + cause)
    assert outputs(workdir) == []


def test_the_widest_range_is_accepted(workdir):
    make_trace(workdir, "t", RECORDS_2, PCF_2)
    assert_ok(unir("-t", "0-18446744073709551615", "t.prv"))
    assert (workdir / "t.juntar.pcf").read_bytes() == OPTIONS + block([10], {1: b"Sleeping", 2: b"Waiting"})
    assert (workdir / "t.juntar.prv").read_bytes().splitlines()[2] == b"2:0:1:1:2:6000:10:2"


def test_draskel_defines_no_types_and_fails_before_reading(workdir):
    proc = unir("-p", "draskel", "missing.prv")
    assert_failed(proc, b"the profile draskel defines no event types; choose them with --types")


@pytest.mark.parametrize("sufix, error", [
    ("", b"the suffix must not be empty: the outputs would overwrite the inputs"),
    ("a/b", b"the suffix must not contain '/': a/b"),
])
def test_sufix_that_would_write_onto_the_inputs_is_refused(workdir, sufix, error):
    make_trace(workdir, "t", RECORDS_2, PCF_2)
    assert_failed(unir("--sufix", sufix, "-t", "10", "t.prv"), error)
    assert sorted(p.name for p in workdir.iterdir()) == ["t.pcf", "t.prv", "t.row"]


def test_output_that_is_another_traces_input_is_refused(workdir):
    make_trace(workdir, "t", RECORDS_2, PCF_2)
    make_trace(workdir, "t.juntar", RECORDS_1, PCF_1)
    before = {p.name: p.read_bytes() for p in workdir.iterdir()}
    proc = unir("-t", "10", "t.prv", "./t.juntar.prv")
    assert_failed(proc, b"refusing to write t.juntar.prv: it is the input ./t.juntar.prv")
    assert {p.name: p.read_bytes() for p in workdir.iterdir()} == before


def test_output_pcf_that_is_the_base_pcf_is_refused(workdir):
    make_trace(workdir, "t", RECORDS_2, PCF_2)
    (workdir / "t.juntar.pcf").write_bytes(PCF_1)
    proc = unir("--base-pcf", "t.juntar.pcf", "-t", "10", "t.prv")
    assert_failed(proc, b"refusing to write t.juntar.pcf: it is the input t.juntar.pcf")
    assert (workdir / "t.juntar.pcf").read_bytes() == PCF_1


def test_pcf_failures_stop_before_any_record_file_is_opened(workdir):
    make_trace(workdir, "bad", RECORDS_2, b"NOT A PCF\n")
    make_trace(workdir, "nopcf", RECORDS_2, None)
    make_trace(workdir, "big", RECORDS_2, b"EVENT_TYPE\n0 18446744073709551616 Big\n")
    (workdir / "latin1.pcf").write_bytes(b"EVENT_TYPE\n0 10 caf\xe9\n")
    make_trace(workdir, "latin1", RECORDS_2, None)
    # A missing .pcf is reported ahead of a malformed one, whatever their order.
    assert_failed(unir("-t", "10", "bad.prv", "nopcf.prv"),
                  b"reading the pcf files\n\nCaused by:\n    " + os_text(2))
    assert_failed(unir("-t", "10", "latin1.prv"),
                  b"reading the pcf files\n\nCaused by:\n    stream did not contain valid UTF-8")
    proc = unir("-t", "10", "bad.prv")
    assert proc.returncode == 1
    assert proc.stderr.startswith(b"Error: KmtUnirError(parssing the pcf file\n\nCaused by:\n     --> 1:1\n")
    assert_failed(unir("-t", "10", "big.prv"),
                  b"converting pcf file\n\nCaused by:\n    0: parsing event grup\n    1: converting to integer\n"
                  b"    2: number too large to fit in target type")
    assert outputs(workdir) == []


@pytest.mark.parametrize("base, error", [
    (None, b"reading the base pcf files\n\nCaused by:\n    " + os_text(2)),
    (b"NOT A PCF\n", b"parssing the base pcf file\n\nCaused by:\n     --> 1:1\n"),
    (b"STATES\n1 Running\n", b"converting base pcf file\n\nCaused by:\n    state with name (1, Running) to have Color"),
    (block([10], {1: b"x", 3: b"y"}),
     b"when using squash-values and base-pcf together, the base-pcf must be pre-squshed"),
    (block([10], {1: b"x", 2: b"x"}), b"Fatal: Found repeated semantic in base pcf, last semantic will be used."),
    (block([11], {1: b"x"}), b"the base pcf base.pcf has no event group holding any of the types 10"),
])
def test_base_pcf_failures(workdir, base, error):
    if base is not None:
        (workdir / "base.pcf").write_bytes(base)
    make_trace(workdir, "t", RECORDS_2, PCF_2)
    proc = unir("--base-pcf", "base.pcf", "-t", "10", "t.prv")
    assert proc.returncode == 1
    assert proc.stderr.startswith(b"Error: KmtUnirError(" + error)
    assert outputs(workdir) == []


def test_base_pcf_is_read_even_without_traces(workdir):
    assert_failed(unir("--base-pcf", "base.pcf", "-t", "10"),
                  b"reading the base pcf files\n\nCaused by:\n    " + os_text(2))


def test_missing_record_file_fails_after_the_traces_before_it(workdir):
    t1 = make_trace(workdir, "t1", RECORDS_1, PCF_1)
    (workdir / "gone.pcf").write_bytes(PCF_2)
    proc = unir("-t", "10", t1, "gone.prv", "t1.prv")
    assert_failed(proc, b"Preparing translation\n\nCaused by:\n    0: getting size of gone.prv\n    1: " + os_text(2))
    assert outputs(workdir) == ["t1.juntar.pcf", "t1.juntar.prv", "t1.juntar.row"]


def test_damaged_gzip_trace_is_a_failure(workdir):
    make_trace(workdir, "t", RECORDS_2, PCF_2)
    (workdir / "t.prv.gz").write_bytes(gzip.compress(RECORDS_2 * 100)[:-30])
    proc = unir("-t", "10", "t.prv.gz")
    assert proc.returncode == 1
    assert proc.stderr.startswith(b"Error: KmtUnirError(Translating trace\n\nCaused by:\n    0: reading trace t.prv.gz\n")


@pytest.mark.parametrize("target, error", [
    ("t.juntar.prv", b"Preparing translation\n\nCaused by:\n    0: creating prv writer\n"
                     b"    1: creating output prv file\n    2: " + os_text(21)),
    ("t.juntar.pcf", b"Creating pcf file: t.juntar.pcf\n\nCaused by:\n    t.juntar.pcf is a directory"),
])
def test_output_that_cannot_be_created(workdir, target, error):
    make_trace(workdir, "t", RECORDS_2, PCF_2)
    (workdir / target).mkdir()
    assert_failed(unir("-t", "10", "t.prv"), error)


@pytest.mark.parametrize("target, error", [
    ("t.juntar.prv", b"flushing prv file\n\nCaused by:\n    " + os_text(28)),
    # A device at the .pcf path is refused before any write (the full disk there: test_copy_errors).
    ("t.juntar.pcf", b"Creating pcf file: t.juntar.pcf\n\nCaused by:\n    t.juntar.pcf is a device"),
])
def test_full_disk_is_a_failure(workdir, target, error):
    make_trace(workdir, "t", RECORDS_2, PCF_2)
    os.symlink("/dev/full", workdir / target)
    assert_failed(unir("-t", "10", "t.prv"), error)


def test_record_write_on_a_full_disk(workdir):
    # More output than any write buffer holds, so a block's write meets the full disk.
    records = [b"2:1:1:1:1:150:10:%d" % (i % 5) for i in range(200000)]
    make_trace(workdir, "t", lines(HEADER, *records), PCF_2)
    os.symlink("/dev/full", workdir / "t.juntar.prv")
    assert_failed(unir("-t", "10", "t.prv"), b"Translating trace\n\nCaused by:\n    0: Writing record\n    1: " + os_text(28))
