#!/usr/bin/env python3
"""CPU time and peak resident memory of a short-lived program, over several runs.

    cpu_per_run.py [-n RUNS] [--label TEXT] -- COMMAND [ARG...]

Runs COMMAND RUNS times (default 20), one after another, its output discarded, and prints
one line: the mean, lowest and highest CPU time of a run (user + system, as the kernel
accounts it to the child), the mean split into user and system, and the largest peak
resident set. The kernel carries a process's peak across exec, so a child's peak is never
below what this launcher had resident when it forked: that floor is printed beside it, and a
peak at the floor says only "no more than this". A run that exits non-zero is reported (the figures still count it). Nothing
is asserted: the line is for a person or a CI log to read.
"""
import argparse
import os
import resource
import subprocess
import sys


def measure(command, runs):
    cpu_ms, user_ms, sys_ms, peak_kib, failed = [], [], [], 0, 0
    for _ in range(runs):
        proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            failed += 1
        user_ms.append(usage.ru_utime * 1000)
        sys_ms.append(usage.ru_stime * 1000)
        cpu_ms.append((usage.ru_utime + usage.ru_stime) * 1000)
        peak_kib = max(peak_kib, usage.ru_maxrss)  # KiB on Linux
    return cpu_ms, user_ms, sys_ms, peak_kib, failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("-n", "--runs", type=int, default=20)
    parser.add_argument("--label", default=None)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command or args.runs < 1:
        parser.error("a command and at least one run are needed")
    cpu_ms, user_ms, sys_ms, peak_kib, failed = measure(command, args.runs)
    mean = lambda xs: sum(xs) / len(xs)
    label = args.label or " ".join(command)
    note = f"; {failed} run(s) exited non-zero" if failed else ""
    floor_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(f"{label}: {mean(cpu_ms):.1f} ms CPU a run (user {mean(user_ms):.1f} + system "
          f"{mean(sys_ms):.1f}; lowest {min(cpu_ms):.1f}, highest {max(cpu_ms):.1f}; "
          f"{args.runs} runs), peak resident {peak_kib} KiB (launcher's floor {floor_kib} KiB)"
          f"{note}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
