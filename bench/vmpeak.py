#!/usr/bin/env python3
"""vmpeak.py COMMAND [ARG ...]: runs COMMAND and prints its peak virtual size (VmPeak) and peak
resident size (VmHWM) in MiB, then its exit status, on one line to standard error: "VMPEAK RSS STATUS".

The kernel drops a process's figures once it has exited, and a poll would miss a short peak, so
the command runs under ptrace and the figures are read at its exit stop, when its memory still
stands. Signals are passed on; the command's streams are left alone."""
import ctypes
import os
import signal
import sys

PTRACE_TRACEME, PTRACE_CONT, PTRACE_SETOPTIONS = 0, 7, 0x4200
PTRACE_O_TRACEEXIT, PTRACE_EVENT_EXIT = 0x40, 6

libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]


def figures(pid):
    found = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("VmPeak", "VmHWM"):
                found[key] = int(value.split()[0]) // 1024
    return found.get("VmPeak", 0), found.get("VmHWM", 0)


def main(argv):
    pid = os.fork()
    if pid == 0:
        libc.ptrace(PTRACE_TRACEME, 0, None, None)
        os.execvp(argv[0], argv)
    os.waitpid(pid, 0)  # stopped at its exec
    libc.ptrace(PTRACE_SETOPTIONS, pid, None, ctypes.c_void_p(PTRACE_O_TRACEEXIT))
    libc.ptrace(PTRACE_CONT, pid, None, None)
    peak = rss = 0
    while True:
        _, status = os.waitpid(pid, 0)
        if os.WIFEXITED(status) or os.WIFSIGNALED(status):
            code = os.WEXITSTATUS(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status)
            break
        deliver = 0
        if status >> 8 == (signal.SIGTRAP | (PTRACE_EVENT_EXIT << 8)):
            peak, rss = figures(pid)
        elif os.WIFSTOPPED(status) and os.WSTOPSIG(status) != signal.SIGTRAP:
            deliver = os.WSTOPSIG(status)
        libc.ptrace(PTRACE_CONT, pid, None, ctypes.c_void_p(deliver))
    print(peak, rss, code, file=sys.stderr)
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
