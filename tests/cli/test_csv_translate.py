"""kmt entendre and kmtlabel end to end: a tab-separated table translated into the value names of
one event type in a trace's .pcf, written as a comma-separated copy beside it; every failure with
its chain, and the rows written before a failure kept in the output."""
import os

import pytest

from conftest import BANNER, banner, kmt, run

PCF = (b"DEFAULT_OPTIONS\n\nLEVEL               THREAD\nUNITS               NANOSEC\n"
       b"LOOK_BACK           100\nSPEED               1\nFLAG_ICONS          ENABLED\n"
       b"NUM_OF_STATE_COLORS 1000\nYMAX_SCALE          37\n\n\n"
       b"EVENT_TYPE\n0 4 Other\nVALUES\n7 Not this one\n\n\n"
       b"EVENT_TYPE\n0 5 Phase\n0 6 Also phase\nVALUES\n0 Zero\n7 Seven\n12 Run, fast\n"
       b"13 Say \"hi\"\n\n\n"
       b"EVENT_TYPE\n0 5 Later block\nVALUES\n8 Eight\n\n\n"
       b"EVENT_TYPE\n0 9 No values\n\n\n")


def fixture(directory, table, pcf=PCF, name="data.tsv"):
    """Writes the table and t.pcf (no records: only the .pcf is ever read)."""
    (directory / name).write_bytes(table)
    if pcf is not None:
        (directory / "t.pcf").write_bytes(pcf)
    return name


def translate(*args, program="kmt"):
    return kmt("entendre", *args) if program == "kmt" else run(program, *args)


def error_text(chain):
    return f"Error: KmtEntendreError({chain})\n".encode()


# A table that uses every reader rule: a byte-order mark, a quoted header field holding a tab, a
# header field holding a comma, CR LF and LF line ends, blank lines, hex and signed orderings, and
# values that are floats, words and zeros.
TABLE = (b"\xef\xbb\xbftime\t\"a\tb\"\tc,d\r\n"
         b"\r\n"
         b"3\t0\t12\r\n"
         b"0x10\t7.9\t-3\n"
         b"\n\n"
         b"+7\tnan\t13\n"
         b"8\t0.5\t+7e0\n")
TRANSLATED = (b"time,a\tb,\"c,d\"\n"
              b"3,-,\"Run, fast\"\n"
              b"16,Seven,-\n"
              b"7,-,\"Say \"\"hi\"\"\"\n"
              b"8,-,Seven\n")


@pytest.mark.parametrize("program, args", [
    ("kmt", ["entendre"]),
    ("kmt", ["e"]),
    ("kmtlabel", []),
])
def test_translates_every_value_into_its_name(workdir, program, args):
    fixture(workdir, TABLE)
    proc = run(program, *args, "data.tsv", "5", "t.prv")
    expected_banner = BANNER if program == "kmt" else banner("entendre")
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, expected_banner, b"")
    assert (workdir / "data.entender.csv").read_bytes() == TRANSLATED
    assert (workdir / "data.tsv").read_bytes() == TABLE
    assert not (workdir / "t.prv").exists()


@pytest.mark.parametrize("trace", ["t.prv", "t.prv.gz", "t", "t.txt"])
def test_only_the_pcf_of_the_trace_is_read(workdir, trace):
    fixture(workdir, b"t\tv\n1\t7\n")
    proc = kmt("e", "data.tsv", "6", trace)
    assert proc.returncode == 0, proc.stderr
    assert (workdir / "data.entender.csv").read_bytes() == b"t,v\n1,Seven\n"


@pytest.mark.parametrize("name, output", [
    ("data", "data.entender.csv"),
    ("a.b.c", "a.b.entender.csv"),
    (".hidden", ".hidden.entender.csv"),
    ("x.entender.csv", "x.entender.entender.csv"),
])
def test_the_output_replaces_the_extension(workdir, name, output):
    fixture(workdir, b"t\tv\n1\t7\n", name=name)
    assert kmt("e", name, "5", "t.prv").returncode == 0
    assert (workdir / output).read_bytes() == b"t,v\n1,Seven\n"
    assert (workdir / name).read_bytes() == b"t\tv\n1\t7\n"


def test_an_output_beside_the_table_in_another_directory(workdir):
    (workdir / "in.d").mkdir()
    fixture(workdir, b"t\tv\n1\t7\n", name="in.d/table.tsv")
    assert kmt("e", "in.d/table.tsv", "5", "t.prv").returncode == 0
    assert (workdir / "in.d" / "table.entender.csv").read_bytes() == b"t,v\n1,Seven\n"


def test_a_header_alone_gives_the_header_and_an_existing_output_is_replaced(workdir):
    fixture(workdir, b"time\tvalue\n")
    (workdir / "data.entender.csv").write_bytes(b"old content that is longer than the header\n")
    proc = kmt("e", "data.tsv", "5", "t.prv")
    assert (proc.returncode, proc.stderr) == (0, b"")
    assert (workdir / "data.entender.csv").read_bytes() == b"time,value\n"


def test_the_first_block_listing_the_type_gives_the_names(workdir):
    # Type 5 is also listed by a later block that names 8; that block is never used.
    fixture(workdir, b"t\tv\n1\t8\n")
    proc = kmt("e", "data.tsv", "5", "t.prv")
    assert proc.stderr == error_text("Translating record\n\nCaused by:\n    translating value")
    # A block without values names nothing, but zeros still become "-".
    fixture(workdir, b"t\tv\n1\t0\n")
    assert kmt("e", "data.tsv", "9", "t.prv").returncode == 0
    assert (workdir / "data.entender.csv").read_bytes() == b"t,v\n1,-\n"


def test_output_bigger_than_the_write_buffer(workdir):
    rows = b"".join(b"%d\t7\t12\t0\n" % i for i in range(5000))
    fixture(workdir, b"n\ta\tb\tc\n" + rows)
    assert kmt("e", "data.tsv", "5", "t.prv").returncode == 0
    expected = b"n,a,b,c\n" + b"".join(b'%d,Seven,"Run, fast",-\n' % i for i in range(5000))
    assert (workdir / "data.entender.csv").read_bytes() == expected


# --- Command line ---------------------------------------------------------------------------

def test_kmtlabel_without_arguments_names_both_positionals(workdir):
    proc = run("kmtlabel")
    assert proc.returncode == 2
    assert proc.stdout == banner("entendre")
    err = proc.stderr.decode()
    assert err.startswith("error: ")
    assert "CSV_FILE" in err and "EVENT_TYPE" in err and "Usage: kmtlabel" in err


def test_kmtlabel_needs_exactly_one_trace(workdir):
    fixture(workdir, b"t\tv\n1\t7\n")
    proc = run("kmtlabel", "data.tsv", "5")
    assert (proc.returncode, proc.stdout) == (1, banner("entendre"))
    assert proc.stderr == error_text("Not suported with multiple traces")


def test_kmtlabel_version_and_help():
    version = run("kmtlabel", "--version")
    assert (version.returncode, version.stdout) == (0, banner("entendre") + b"kmtlabel 0.1.0\n")
    help_text = run("kmtlabel", "--help")
    assert help_text.returncode == 0
    assert b"Translate values from a csv file based on pcf information" in help_text.stdout
    assert b"The file to translate" in help_text.stdout
    assert b"The event type to use for the translation" in help_text.stdout


def test_kmt_help_lists_entendre_after_unir():
    out = kmt("--help").stdout.decode()
    assert "Translate values from a csv file based on pcf information [aliases: e]" in out
    assert out.index("unir") < out.index("entendre") < out.index("comprovar")


@pytest.mark.parametrize("args, message", [
    (["data.tsv", "x", "t.prv"], "error: invalid value 'x' for '<EVENT_TYPE>': invalid digit found in string"),
    (["data.tsv", "-1", "t.prv"], "error: unexpected argument '-1' found"),
    (["data.tsv", "18446744073709551616", "t.prv"],
     "error: invalid value '18446744073709551616' for '<EVENT_TYPE>': number too large to fit in target type"),
    (["-x", "5", "t.prv"], "error: unexpected argument '-x' found"),
    (["data.tsv"], "error: the following required arguments were not provided:\n  <EVENT_TYPE>"),
])
def test_command_line_errors(workdir, args, message):
    proc = kmt("entendre", *args)
    assert (proc.returncode, proc.stdout) == (2, BANNER)
    assert proc.stderr.decode().startswith(message + "\n")
    assert not (workdir / "data.entender.csv").exists()


def test_the_event_type_takes_a_plus_and_the_full_range(workdir):
    fixture(workdir, b"t\tv\n1\t7\n")
    assert kmt("e", "data.tsv", "+5", "t.prv").returncode == 0
    proc = kmt("e", "data.tsv", "18446744073709551615", "t.prv")
    assert proc.stderr == error_text(
        "getting event translation map for event\n\nCaused by:\n    finding event type in pcf")


def test_after_the_first_trace_everything_is_a_trace(workdir):
    fixture(workdir, b"t\tv\n1\t7\n")
    proc = kmt("e", "data.tsv", "5", "t.prv", "--help")
    assert proc.stderr == error_text("Not suported with multiple traces")


# --- Failures -------------------------------------------------------------------------------

@pytest.mark.parametrize("traces", [[], ["t.prv", "t.prv"]])
def test_any_trace_count_but_one_opens_nothing(workdir, traces):
    # No table at all: it is never opened, and no output appears.
    (workdir / "t.pcf").write_bytes(PCF)
    proc = kmt("e", "missing.tsv", "5", *traces)
    assert (proc.returncode, proc.stdout) == (1, BANNER)
    assert proc.stderr == error_text("Not suported with multiple traces")
    assert sorted(os.listdir(workdir)) == ["t.pcf"]


OS_ENOENT = "No such file or directory (os error 2)"

PCF_FAILURES = [
    ("/", PCF, "trace path has no file name: /"),
    ("t.prv", None, f"reading the pcf file\n\nCaused by:\n    {OS_ENOENT}"),
    ("t.prv", b"EVENT_TYPE\n0 5 Caf\xe9\n", "reading the pcf file\n\nCaused by:\n    stream did not contain valid UTF-8"),
    ("t.prv", b"FOO\n", "parssing the pcf file\n\nCaused by:\n     --> 1:1\n      |\n    1 | FOO\n      | ^---\n"
                       "      |\n      = expected pcf"),
    ("t.prv", b"EVENT_TYPE\n0 99999999999999999999 x\n",
     "processing pcf file\n\nCaused by:\n    0: parsing event grup\n    1: converting to integer\n"
     "    2: number too large to fit in target type"),
    ("t.prv", b"EVENT_TYPE\n0 4 Other\nVALUES\n5 Five\n",
     "getting event translation map for event\n\nCaused by:\n    finding event type in pcf"),
]


@pytest.mark.parametrize("trace, pcf, chain", PCF_FAILURES)
def test_pcf_failures_come_before_the_table_is_opened(workdir, trace, pcf, chain):
    if pcf is not None:
        (workdir / "t.pcf").write_bytes(pcf)
    proc = kmt("e", "missing.tsv", "5", trace)
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, BANNER, error_text(chain))
    assert not (workdir / "missing.entender.csv").exists()


def test_a_missing_table_creates_no_output(workdir):
    (workdir / "t.pcf").write_bytes(PCF)
    proc = kmt("e", "data.tsv", "5", "t.prv")
    assert proc.stderr == error_text(f"Opening csv file: file.csv\n\nCaused by:\n    {OS_ENOENT}")
    assert not (workdir / "data.entender.csv").exists()


def test_an_output_that_cannot_be_created(workdir):
    fixture(workdir, b"t\tv\n1\t7\n")
    (workdir / "data.entender.csv").mkdir()
    proc = kmt("e", "data.tsv", "5", "t.prv")
    assert proc.returncode == 1
    err = proc.stderr.decode()
    assert err.startswith("Error: KmtEntendreError(Creating csv output file: file.entender.csv\n\nCaused by:\n    ")
    assert "(os error 21))" in err


# Failures while reading the table: the output exists and keeps the rows written before them.
ROW_FAILURES = [
    (b"", "No header line", b""),
    (b"\n\r\n\n", "No header line", b""),
    (b"t\ta\tb\n1\t7\t0\n2\t12\t7\n3\t7\n",
     "Parsing csv record\n\nCaused by:\n    CSV error: record 3 (line: 4, byte: 19): found record with 2 fields, "
     "but the previous record has 3 fields",
     b"t,a,b\n1,Seven,-\n2,\"Run, fast\",Seven\n"),
    (b"t\ta\n1\t7\n2\t7\t7\n",
     "Parsing csv record\n\nCaused by:\n    CSV error: record 2 (line: 3, byte: 8): found record with 3 fields, "
     "but the previous record has 2 fields",
     b"t,a\n1,Seven\n"),
    # CR LF: each LF is counted with the record after it.
    (b"t\ta\r\n1\t7\r\n2\r\n",
     "Parsing csv record\n\nCaused by:\n    CSV error: record 2 (line: 2, byte: 9): found record with 1 fields, "
     "but the previous record has 2 fields",
     b"t,a\n1,Seven\n"),
    (b"t\ta\n1\t7\n0X10\t7\n",
     "Parsing csv record\n\nCaused by:\n    CSV deserialize error: record 2 (line: 3, byte: 8): field 0: "
     "invalid digit found in string",
     b"t,a\n1,Seven\n"),
    (b"t\ta\n 16\t7\n",
     "Parsing csv record\n\nCaused by:\n    CSV deserialize error: record 1 (line: 2, byte: 4): field 0: "
     "invalid digit found in string",
     b"t,a\n"),
    (b"t\ta\n18446744073709551616\t7\n",
     "Parsing csv record\n\nCaused by:\n    CSV deserialize error: record 1 (line: 2, byte: 4): field 0: "
     "number too large to fit in target type",
     b"t,a\n"),
    (b"t\ta\n\t7\n",
     "Parsing csv record\n\nCaused by:\n    CSV deserialize error: record 1 (line: 2, byte: 4): field 0: "
     "cannot parse integer from empty string",
     b"t,a\n"),
    (b"t\ta\tb\n1\t7\tseven\n",
     "Parsing csv record\n\nCaused by:\n    CSV deserialize error: record 1 (line: 2, byte: 6): field 2: "
     "invalid float literal",
     b"t,a,b\n"),
    (b"t\ta\tb\n1\t\t7\n",
     "Parsing csv record\n\nCaused by:\n    CSV deserialize error: record 1 (line: 2, byte: 6): field 1: "
     "cannot parse float from empty string",
     b"t,a,b\n"),
    (b"time\n1\n",
     "Parsing csv record\n\nCaused by:\n    CSV deserialize error: record 1 (line: 2, byte: 5): "
     "invalid length 1, expected struct Record with 2 elements",
     b"time\n"),
    # The header is copied as bytes; data rows must be UTF-8.
    (b"t\xff\ta\n1\t7\n2\t7\xe9\n",
     "Parsing csv record\n\nCaused by:\n    CSV parse error: record 2 (line 3, field: 1, byte: 9): "
     "invalid utf-8: invalid UTF-8 in field 1 near byte index 1",
     b"t\xff,a\n1,Seven\n"),
    (b"t\ta\n1\t7\n2\t12\n3\t99\n4\t7\n",
     "Translating record\n\nCaused by:\n    translating value",
     b"t,a\n1,Seven\n2,\"Run, fast\"\n"),
]


@pytest.mark.parametrize("table, chain, kept", ROW_FAILURES)
def test_table_failures_keep_the_rows_written_before(workdir, table, chain, kept):
    fixture(workdir, table)
    proc = kmt("e", "data.tsv", "5", "t.prv")
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, BANNER, error_text(chain))
    assert (workdir / "data.entender.csv").read_bytes() == kept


def test_a_table_that_cannot_be_read(workdir):
    (workdir / "t.pcf").write_bytes(PCF)
    (workdir / "dir.tsv").mkdir()
    proc = kmt("e", "dir.tsv", "5", "t.prv")
    assert proc.returncode == 1
    err = proc.stderr.decode()
    assert err.startswith("Error: KmtEntendreError(Reading csv header\n\nCaused by:\n    ")
    assert "(os error 21))" in err
    assert (workdir / "dir.entender.csv").read_bytes() == b""


needs_dev_full = pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
ENOSPC = "No space left on device (os error 28)"


@needs_dev_full
@pytest.mark.parametrize("table, chain", [
    # Small enough for one buffer: the failure comes with the last write.
    (b"t\ta\n1\t7\n", f"flushing csv output file\n\nCaused by:\n    {ENOSPC}"),
    (b"t\ta\n" + b"1\t7\n" * 3000, f"Writting record\n\nCaused by:\n    {ENOSPC}"),
    (b"t" * 9000 + b"\ta\n1\t7\n", f"writting header\n\nCaused by:\n    {ENOSPC}"),
])
def test_write_failures_are_the_runs_failure(workdir, table, chain):
    fixture(workdir, table)
    (workdir / "data.entender.csv").symlink_to("/dev/full")
    proc = kmt("e", "data.tsv", "5", "t.prv")
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, BANNER, error_text(chain))
