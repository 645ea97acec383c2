"""make install end to end: the four programs land in $(DESTDIR)$(PREFIX)/bin and run from there."""
import os
import subprocess

from conftest import BANNER, BIN, ROOT

PROGRAMS = ["kmt", "kmtcheck", "kmtjoin", "kmtlabel"]


def test_make_install_into_destdir_runs_from_there(tmp_path):
    stage = tmp_path / "stage"
    prefix = "/opt/kmt"
    # The build the suite runs against is the one installed (plain or sanitized).
    done = subprocess.run(
        ["make", "--no-print-directory", "-C", str(ROOT), "install",
         f"BUILD={BIN.parent}", f"DESTDIR={stage}", f"PREFIX={prefix}"],
        capture_output=True, timeout=600,
    )
    assert done.returncode == 0, done.stdout.decode() + done.stderr.decode()

    bindir = stage / "opt" / "kmt" / "bin"
    installed = sorted(p.name for p in bindir.iterdir())
    assert installed == PROGRAMS
    # Nothing but the programs: no libraries, headers or tests anywhere under the stage.
    everything = sorted(str(p.relative_to(stage)) for p in stage.rglob("*") if p.is_file())
    assert everything == [f"opt/kmt/bin/{name}" for name in PROGRAMS]

    env = {k: v for k, v in os.environ.items() if k not in ("CLICOLOR_FORCE", "CLICOLOR")}
    env["NO_COLOR"] = "1"
    version = subprocess.run([str(bindir / "kmt"), "--version"], capture_output=True, env=env, timeout=60)
    assert version.returncode == 0
    assert version.stdout == BANNER + b"kelmotra 0.1.0\n"

    work = tmp_path / "work"
    work.mkdir()
    (work / "t.prv").write_bytes(
        b"#Paraver (01/01/2026 at 00:00):1000_ns:0:1:1(1:1)\n"
        b"2:0:1:1:1:50:7:1\n2:0:1:1:1:150:7:2\n2:0:1:1:1:250:7:3\n")
    (work / "t.pcf").write_bytes(b"DEFAULT_OPTIONS\n\nLEVEL               THREAD\n")
    (work / "t.row").write_bytes(b"LEVEL THREAD SIZE 1\nTHREAD 1.1.1\n")
    chop = subprocess.run([str(bindir / "kmt"), "tallar", "-s", "100", "-e", "200", "t.prv"],
                          cwd=work, capture_output=True, env=env, timeout=60)
    assert chop.returncode == 0, chop.stderr
    assert (work / "t.chop.prv").read_bytes() == (
        b"#Paraver (01/01/2026 at 00:00):1000_ns:0:1:1(1:1)\n2:0:1:1:1:150:7:2\n")
    assert (work / "t.chop.pcf").read_bytes() == (work / "t.pcf").read_bytes()
    assert (work / "t.chop.row").read_bytes() == (work / "t.row").read_bytes()
