"""The standalone programs kmtcheck and kmtjoin: their banners, command lines and the behaviour of
an empty command line (kmtlabel has its own tests with the CSV tool)."""
import pytest

from conftest import banner, run, write_trace

PCF = b"STATES\n0 Idle\n\nSTATES_COLOR\n0 {117,195,255}\n"


def test_kmtcheck_without_arguments_checks_nothing_and_succeeds(workdir):
    proc = run("kmtcheck")
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, banner("comprovar"), b"")


@pytest.mark.parametrize("program, subcommand", [("kmtcheck", "comprovar"), ("kmtjoin", "unir")])
def test_version_names_the_program(program, subcommand):
    proc = run(program, "--version")
    assert proc.returncode == 0
    assert proc.stdout == banner(subcommand) + f"{program} 0.1.0\n".encode()


def test_kmtjoin_banner_is_the_banner_of_kmt_and_needs_a_mode(workdir):
    proc = run("kmtjoin")
    assert proc.returncode == 2
    assert proc.stdout == banner("unir")
    err = proc.stderr.decode()
    assert err.startswith("error: ") and "--types" in err and "--profile" in err
    assert "Usage: kmtjoin" in err


def test_kmtcheck_help_shows_the_about_text_with_its_period():
    proc = run("kmtcheck", "--help")
    assert proc.returncode == 0
    assert b"Check that a trace is not ill-formated.\n" in proc.stdout
    assert run("kmtcheck", "help").returncode == 1  # no help subcommand: "help" is a trace path


def test_kmtcheck_options_come_before_the_traces(workdir):
    write_trace(workdir, "t", b"#Paraver\n1:1\n2:1:1:1:1:5\n1:1:1:1:1:0\n", pcf=PCF)
    exhaustive = run("kmtcheck", "-e", "t.prv")
    assert exhaustive.returncode == 1
    assert exhaustive.stdout.endswith(b"     6 value missing: 1:1\n     2 value missing: 1:1:1:1:1:0\n")
    # After a trace, -e is a trace path too: default mode, then "-e.prv" is missing.
    default = run("kmtcheck", "t.prv", "-e")
    assert default.returncode == 1
    assert default.stdout.endswith(b"     6 value missing: 1:1\n")
    assert default.stderr.decode().startswith(
        "Error: KmtComprovarError(generating trace reader\n\nCaused by:\n    file not found -e.prv)")
