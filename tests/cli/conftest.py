"""Shared helpers for the end-to-end tests: run a built program, write the trace files it reads,
and look at what it left behind."""
import fcntl
import gzip
import hashlib
import os
import pathlib
import pty
import select
import shutil
import stat
import struct
import subprocess
import termios

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BIN = pathlib.Path(os.environ.get("KMT_BIN", ROOT / "build" / "bin"))


def banner(subcommand="unir"):
    """The warning banner every program prints first, without styling."""
    return (
        "!!!\nWarning: This command is beeing deprecated and will be removed in the furure!"
        "\nYou can use instead:\n"
        f"\tkmt {subcommand} --help"
        "\nThis new version also includes other command line tools which you can check by:\n"
        "\tkmt --help\n\n"
    ).encode()


BANNER = banner()

# Two tasks, one thread each, and a .pcf naming event type 50000001 (MPI point-to-point): the
# inputs of the runs under limits, whose bodies their tests make.
TWO_TASKS_HEADER = b"#Paraver (01/01/2026 at 00:00):100000000_ns:0:1:2(1:1,1:1)"
TWO_TASKS_PCF = (b"DEFAULT_OPTIONS\n\nLEVEL               THREAD\nUNITS               NANOSEC\n"
                 b"LOOK_BACK           100\nSPEED               1\nFLAG_ICONS          ENABLED\n"
                 b"NUM_OF_STATE_COLORS 1000\nYMAX_SCALE          37\n\n\n"
                 b"EVENT_TYPE\n0 50000001 MPI Point-to-point\nVALUES\n0 Outside MPI\n1 MPI_Send\n"
                 b"2 MPI_Recv\n3 MPI_Bcast\n\n\n")
TWO_TASKS_ROW = b"LEVEL TASK SIZE 2\nt1\nt2\n"


# ---- Running the programs ----

def plain_env(extra=None):
    """The test's environment with styling off, whatever the caller's shell asks for."""
    env = {k: v for k, v in os.environ.items() if k not in ("CLICOLOR_FORCE", "CLICOLOR")}
    env["NO_COLOR"] = "1"
    env.update(extra or {})
    return env


def run(program, *args, cwd=None, env=None, stdin=subprocess.DEVNULL, timeout=120, prefix=(),
        stdout=subprocess.PIPE, preexec_fn=None):
    """Runs a built program with plain (unstyled) output, after the command words of `prefix`
    (a privilege drop, say); returns the CompletedProcess (bytes). Standard error is captured,
    standard output too unless `stdout` says where it goes."""
    return subprocess.run(
        [*prefix, str(BIN / program), *[str(a) for a in args]],
        cwd=cwd, env=plain_env(env), stdin=stdin, stdout=stdout, stderr=subprocess.PIPE, timeout=timeout,
        preexec_fn=preexec_fn,
    )


def kmt(*args, **kwargs):
    return run("kmt", *args, **kwargs)


def run_on_terminal(args, cwd, columns=None):
    """Runs kmt with standard error on a pseudo-terminal (`columns` wide when given), where the
    progress output is drawn; returns (status, stdout, what the terminal got)."""
    master, slave = pty.openpty()
    if columns is not None:
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    try:
        proc = subprocess.Popen([str(BIN / "kmt"), *[str(a) for a in args]], cwd=cwd, env=plain_env(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        slave = None
        shown = b""
        while select.select([master], [], [], 60)[0]:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the terminal closed with the program
                break
            if not chunk:
                break
            shown += chunk
        stdout, _ = proc.communicate(timeout=60)
    finally:
        os.close(master)
        if slave is not None:
            os.close(slave)
    return proc.returncode, stdout, shown


def as_unprivileged(directory):
    """The command prefix that runs a program without the power to ignore file modes, or None."""
    if os.geteuid() != 0:
        return []
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        return None
    prefix = [setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"]
    probe = subprocess.run(prefix + [str(BIN / "kmt"), "--version"], cwd=directory, capture_output=True)
    return prefix if probe.returncode == 0 else None


def build_library(tmp_path_factory, name):
    """tests/faults/<name>.c built into a library to preload, or a skip without a C compiler."""
    compiler = next((c for c in ("cc", "gcc", "clang") if shutil.which(c)), None)
    if compiler is None:
        pytest.skip(f"no C compiler to build {name}")
    library = tmp_path_factory.mktemp(name) / f"{name}.so"
    source = ROOT / "tests" / "faults" / f"{name}.c"
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", str(library), str(source), "-ldl", "-lpthread"],
                   check=True, capture_output=True)
    return library


@pytest.fixture(scope="session")
def shim(tmp_path_factory):
    """The fault library (tests/faults/fault_shim.c)."""
    return build_library(tmp_path_factory, "fault_shim")


@pytest.fixture(scope="session")
def pause_shim(tmp_path_factory):
    """The library that holds a program in the middle of a write (tests/faults/pause_shim.c)."""
    return build_library(tmp_path_factory, "pause_shim")


def preload_env(library, extra=None):
    """The environment that preloads `library` into a program, sanitized builds included."""
    env = {"LD_PRELOAD": str(library)}
    # A sanitizer runtime wants to come first among the libraries; the shims only wrap libc calls.
    options = os.environ.get("ASAN_OPTIONS")
    env["ASAN_OPTIONS"] = (options + ":" if options else "") + "verify_asan_link_order=0"
    env.update(extra or {})
    return env


# ---- What the programs say ----

def assert_ok(proc, stdout=BANNER):
    """Status 0, `stdout` exactly and nothing on stderr."""
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    assert proc.stderr == b""
    assert proc.stdout == stdout


def assert_failed_with(proc, stderr, stdout=BANNER):
    """Status 1, `stdout` exactly (the banner and any report) and stderr exactly `stderr`."""
    assert proc.returncode == 1, proc.stderr.decode(errors="replace")
    assert proc.stdout == stdout
    assert proc.stderr == stderr


def error_line(proc):
    """The text after the banner-free final "Error: " on stderr."""
    err = proc.stderr.decode(errors="replace")
    assert "Error: " in err, err
    return err[err.index("Error: "):]


def os_text(code):
    """How an OS error shows in an error chain."""
    return f"{os.strerror(code)} (os error {code})".encode()


# ---- Trace files ----

def lines(*records):
    return b"".join(r + b"\n" for r in records)


def _as_bytes(text):
    return text.encode() if isinstance(text, str) else text


def write_trace(directory, name="t", body=b"", compressed=False, pcf=None, row=None):
    """Writes name.prv (name.prv.gz, gzip-compressed, when `compressed`), name.pcf and name.row,
    making the directory if needed. The body is bytes, a str or a list of lines; None leaves a
    file out. Returns the record file's path."""
    directory.mkdir(parents=True, exist_ok=True)
    prv = directory / (name + (".prv.gz" if compressed else ".prv"))
    if body is not None:
        if isinstance(body, list):
            body = "".join(line + "\n" for line in body) if body and isinstance(body[0], str) else lines(*body)
        body = _as_bytes(body)
        prv.write_bytes(gzip.compress(body) if compressed else body)
    if pcf is not None:
        (directory / (name + ".pcf")).write_bytes(_as_bytes(pcf))
    if row is not None:
        (directory / (name + ".row")).write_bytes(_as_bytes(row))
    return prv


def read_records(path):
    """A record file's text, gunzipped when its name says it is compressed."""
    data = path.read_bytes()
    return gzip.decompress(data) if path.name.endswith(".gz") else data


# ---- What a run left behind ----

def snapshot(directory):
    """Every regular file under `directory` by relative path, with the hash of its bytes."""
    return {str(p.relative_to(directory)): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in sorted(directory.rglob("*")) if p.is_file() and not p.is_symlink()}


def entries(directory):
    """Every entry under `directory`, links not followed: a regular file's hash, a link's
    target, or the kind of anything else (a FIFO is never opened)."""
    out = {}
    for root, dirs, files in os.walk(directory):
        for name in dirs + files:
            path = os.path.join(root, name)
            info = os.lstat(path)
            rel = os.path.relpath(path, directory)
            if stat.S_ISLNK(info.st_mode):
                out[rel] = "-> " + os.readlink(path)
            elif stat.S_ISREG(info.st_mode):
                with open(path, "rb") as f:
                    out[rel] = hashlib.sha256(f.read()).hexdigest()
            else:
                out[rel] = stat.S_IFMT(info.st_mode)
    return out


def leftovers(directory):
    """Temporaries and moved-aside files anywhere below `directory`."""
    return [str(p) for p in directory.rglob("*") if ".kmt-" in p.name or p.name.endswith(".temp")]


# ---- Directories ----

@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """A temporary directory that is also the current directory of the programs run."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def small_disk(tmp_path):
    """A 2 MiB tmpfs, when this runs as root and may mount one: a real file system that fills up."""
    if os.geteuid() != 0 or shutil.which("mount") is None:
        pytest.skip("mounting a tmpfs needs root")
    mount_point = tmp_path / "disk"
    mount_point.mkdir()
    proc = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m,mode=0755", "tmpfs", str(mount_point)],
                          capture_output=True)
    if proc.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + proc.stderr.decode(errors="replace"))
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", "-l", str(mount_point)], capture_output=True)
