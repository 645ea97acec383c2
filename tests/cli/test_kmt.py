"""The main program kmt: banner first, command-line rules, subcommand dispatch, exit statuses."""
import os
import pty
import subprocess

import pytest

from conftest import BANNER, BIN, kmt, write_trace

ESC = b"\x1b"
STYLED_BANNER = (
    ESC + b"[1;33m!!!\nWarning: This command is beeing deprecated and will be removed in the furure!"
    + ESC + b"[0m\nYou can use instead:\n" + ESC + b"[1m\tkmt unir --help" + ESC + b"[0m"
    + b"\nThis new version also includes other command line tools which you can check by:\n"
    + ESC + b"[1m\tkmt --help" + ESC + b"[0m\n\n"
)
HEADER = b"#Paraver (01/01/2026 at 00:00):1000_ns:0:1:1(1:1)\n"


def make_trace(directory, name, body=HEADER + b"2:1:1:1:1:3:1:1\n2:1:1:1:1:9:1:1\n"):
    write_trace(directory, name, body, pcf=b"DEFAULT_OPTIONS\n", row=b"LEVEL THREAD SIZE 1\n")


def outputs(directory):
    return sorted(p.name for p in directory.iterdir() if ".chop." in p.name)


# ---- Banner, help, version ----

def test_banner_text_is_exact():
    assert BANNER == (
        b"!!!\nWarning: This command is beeing deprecated and will be removed in the furure!\n"
        b"You can use instead:\n\tkmt unir --help\n"
        b"This new version also includes other command line tools which you can check by:\n"
        b"\tkmt --help\n\n")


def test_no_argument_shows_help_on_stderr_with_status_2():
    proc = kmt()
    assert proc.returncode == 2
    assert proc.stdout == BANNER
    assert b"Usage: kmt" in proc.stderr and b"tallar" in proc.stderr


@pytest.mark.parametrize("args", [["--help"], ["-h"], ["help"]])
def test_help_follows_the_banner_on_stdout(args):
    proc = kmt(*args)
    assert proc.returncode == 0
    assert proc.stderr == b""
    assert proc.stdout.startswith(BANNER)
    help_text = proc.stdout[len(BANNER):].decode()
    assert "A set of tools to manipulate paraver traces." in help_text
    assert "Usage: kmt" in help_text
    assert "Chop a trace with a start and end time" in help_text
    assert "the traces to process" in help_text


@pytest.mark.parametrize("args", [["help", "tallar"], ["tallar", "--help"], ["t", "-h"], ["chop", "--help"]])
def test_subcommand_help(args):
    proc = kmt(*args)
    assert proc.returncode == 0
    assert proc.stdout.startswith(BANNER)
    help_text = proc.stdout[len(BANNER):].decode()
    for text in ["Chop a trace with a start and end time", "--start <START>", "--end <END>", "--sufix <SUFIX>",
                 "--compress", "--break-state", "--discard-first-state", "--discard-last-state",
                 "--discard_boundary_events", "start time of the cutter", "the sufix to use for the new files"]:
        assert text in help_text, text


@pytest.mark.parametrize("flag", ["--version", "-V"])
def test_version(flag):
    proc = kmt(flag)
    assert proc.returncode == 0
    assert proc.stderr == b""
    assert proc.stdout == BANNER + b"kelmotra 0.1.0\n"


# ---- Command-line rules ----

@pytest.mark.parametrize("args, fragment", [
    (["tallar", "--end", "5", "a.prv"], b"--start <START>"),
    (["tallar", "-s", "x", "-e", "5"], b"invalid value 'x' for '--start <START>': invalid digit found in string"),
    (["tallar", "-s", "1", "-e", "5", "--sufix", "a", "--sufix", "b"],
     b"the argument '--sufix <SUFIX>' cannot be used multiple times"),
    # An unknown option is the first trace, and the options after it traces too.
    (["tallar", "--bogus", "-s", "1", "-e", "5"], b"--start <START>"),
    (["nosuch"], b"subcommand"),
    (["a.prv", "tallar", "-s", "1", "-e", "5"], b"subcommand"),
    (["tallar", "-s", "1", "-e", "5", ""], b"error:"),
    (["tallar", "-s", "1", "-e", "5", "a.prv", ""], b"error:"),
])
def test_command_line_errors_follow_the_banner_with_status_2(workdir, args, fragment):
    make_trace(workdir, "a")
    proc = kmt(*args)
    assert proc.returncode == 2, proc.stderr
    assert proc.stdout == BANNER
    assert proc.stderr.startswith(b"error: ")
    assert fragment in proc.stderr
    assert b"Usage: kmt" in proc.stderr
    assert outputs(workdir) == []


@pytest.mark.parametrize("alias", ["tallar", "t", "chop"])
def test_aliases_run_the_chop_tool(workdir, alias):
    make_trace(workdir, "a")
    proc = kmt(alias, "-s", "1", "-e", "5", "a.prv")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == BANNER
    assert (workdir / "a.chop.prv").read_bytes() == HEADER + b"2:1:1:1:1:3:1:1\n"


def test_no_trace_runs_the_tool_on_an_empty_list(workdir):
    proc = kmt("tallar", "-s", "1", "-e", "5")
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, BANNER, b"")
    assert list(workdir.iterdir()) == []


def test_every_argument_after_the_first_trace_is_a_trace(workdir):
    make_trace(workdir, "a")
    proc = kmt("tallar", "-s", "1", "-e", "5", "a.prv", "-c")
    # -c is the trace "-c", so compression stays off and its missing records end the run.
    assert proc.returncode == 1
    assert proc.stderr == (b"Error: KmtTallarError(creating prv reader for event finding\n\nCaused by:\n"
                           b"    file not found -c.prv)\n")
    assert outputs(workdir) == ["a.chop.pcf", "a.chop.prv", "a.chop.row"]


def test_version_after_the_subcommand_is_a_trace(workdir):
    proc = kmt("tallar", "-s", "1", "-e", "5", "--version")
    assert proc.returncode == 1
    assert proc.stdout == BANNER
    assert proc.stderr.endswith(b"file not found --version.prv)\n")


def test_dash_argument_that_is_no_option_is_a_trace(workdir):
    make_trace(workdir, "-x")
    proc = kmt("tallar", "-s", "1", "-e", "5", "-x.prv")
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, BANNER, b"")
    assert (workdir / "-x.chop.prv").read_bytes() == HEADER + b"2:1:1:1:1:3:1:1\n"


def test_options_after_double_dash_are_traces(workdir):
    make_trace(workdir, "-c")
    proc = kmt("tallar", "-s", "1", "-e", "5", "--", "-c")
    assert (proc.returncode, proc.stderr) == (0, b"")
    assert outputs(workdir) == ["-c.chop.pcf", "-c.chop.prv", "-c.chop.row"]


def test_same_trace_twice_is_chopped_twice(workdir):
    make_trace(workdir, "a", body=HEADER + b"1:1:x\n")
    proc = kmt("tallar", "-s", "1", "-e", "5", "a.prv", "a.prv")
    assert proc.returncode == 0
    assert proc.stdout == BANNER + b"non int value  : 1:1:x\n" * 2


def test_non_utf8_trace_path_is_passed_as_is(workdir):
    name = os.fsdecode(b"r\xe9s")
    make_trace(workdir, name)
    proc = subprocess.run([str(BIN / "kmt"), "tallar", "-s", "1", "-e", "5", os.fsencode(name) + b".prv"],
                          capture_output=True, env={**os.environ, "NO_COLOR": "1"})
    assert proc.returncode == 0, proc.stderr
    assert (workdir / (name + ".chop.prv")).exists()


# ---- Failure line and exit statuses ----

def test_failing_tool_ends_with_one_error_line_and_status_1(workdir):
    proc = kmt("chop", "-s", "1", "-e", "5", "missing.prv.gz")
    assert proc.returncode == 1
    assert proc.stdout == BANNER
    assert proc.stderr == (b"Error: KmtTallarError(creating prv reader for event finding\n\nCaused by:\n"
                           b"    file not found missing.prv.gz)\n")


@pytest.mark.parametrize("args", [["tallar", "-s", "1", "-e", "5", "a.prv"], ["--bogus"], ["--version"], []])
def test_banner_that_cannot_be_written_is_an_internal_failure(workdir, args):
    make_trace(workdir, "a")
    with open("/dev/full", "wb") as full:
        proc = kmt(*args, cwd=workdir, stdout=full)
    assert proc.returncode == 101
    assert proc.stderr != b"" and b"Error: " not in proc.stderr and b"Usage" not in proc.stderr
    assert outputs(workdir) == []


def test_banner_into_a_closed_pipe_or_closed_stdout_is_an_internal_failure(workdir):
    make_trace(workdir, "a")
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        proc = kmt("tallar", "-s", "1", "-e", "5", "a.prv", cwd=workdir, stdout=write_end)
    finally:
        os.close(write_end)
    assert proc.returncode == 101
    closed = subprocess.run(["/bin/sh", "-c", 'exec "$0" "$@" >&-', str(BIN / "kmt"), "tallar", "-s", "1",
                             "-e", "5", "a.prv"], capture_output=True, cwd=workdir,
                            env={**os.environ, "NO_COLOR": "1"})
    assert closed.returncode == 101
    assert outputs(workdir) == []


# ---- Styling ----

def _banner_with_env(env_changes, tty=False):
    env = {k: v for k, v in os.environ.items() if k not in ("CLICOLOR_FORCE", "CLICOLOR", "NO_COLOR")}
    env.update(env_changes)
    if not tty:
        return subprocess.run([str(BIN / "kmt"), "--version"], capture_output=True, env=env).stdout
    leader, follower = pty.openpty()
    try:
        proc = subprocess.run([str(BIN / "kmt"), "--version"], stdout=follower, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, env=env)
        assert proc.returncode == 0
        os.close(follower)
        follower = -1
        data = b""
        while True:
            try:
                chunk = os.read(leader, 4096)
            except OSError:  # the terminal reports EIO once the writer is gone and all is read
                break
            if not chunk:
                break
            data += chunk
        return data.replace(b"\r\n", b"\n")
    finally:
        os.close(leader)
        if follower >= 0:
            os.close(follower)


@pytest.mark.parametrize("env, tty, styled", [
    ({}, False, False),
    ({"NO_COLOR": "1"}, False, False),
    ({"CLICOLOR_FORCE": "1"}, False, True),
    ({"CLICOLOR_FORCE": "1", "NO_COLOR": "1"}, False, True),
    ({"CLICOLOR_FORCE": "0"}, False, False),
    ({"CLICOLOR_FORCE": "0", "NO_COLOR": "1"}, True, False),
    ({}, True, True),
    ({"CLICOLOR": "1"}, True, True),
    ({"CLICOLOR": "0"}, True, False),
    ({"NO_COLOR": "1"}, True, False),
])
def test_banner_styling_follows_the_environment_and_the_terminal(env, tty, styled):
    out = _banner_with_env(env, tty)
    expected = STYLED_BANNER if styled else BANNER
    assert out.startswith(expected), out
    assert out[len(expected):] == b"kelmotra 0.1.0\n"
