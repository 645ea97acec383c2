"""Shared helpers for the end-to-end tests: run a built program and look at its output."""
import os
import pathlib
import subprocess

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


def run(program, *args, cwd=None, env=None, stdin=subprocess.DEVNULL, timeout=120):
    """Runs a built program with plain (unstyled) output; returns the CompletedProcess (bytes)."""
    full_env = {k: v for k, v in os.environ.items() if k not in ("CLICOLOR_FORCE", "CLICOLOR")}
    full_env["NO_COLOR"] = "1"
    if env:
        full_env.update(env)
    return subprocess.run(
        [str(BIN / program), *[str(a) for a in args]],
        cwd=cwd, env=full_env, stdin=stdin, capture_output=True, timeout=timeout,
    )


def kmt(*args, **kwargs):
    return run("kmt", *args, **kwargs)


def error_line(proc):
    """The text after the banner-free final "Error: " on stderr."""
    err = proc.stderr.decode(errors="replace")
    assert "Error: " in err, err
    return err[err.index("Error: "):]


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """A temporary directory that is also the current directory of the programs run."""
    monkeypatch.chdir(tmp_path)
    return tmp_path
