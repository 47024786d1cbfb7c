#!/usr/bin/env python3
"""Turns one syscall summary of "strace -c" into rows of a results file.

    syscalls.py PROFILE SCENARIO TOOL FILES SUMMARY

Prints one tab-separated line per system call of SUMMARY, and one for its
total: profile, scenario, tool, files (the regular files of the package
tree, which the report divides by), syscall, calls. bench/run.sh appends
them to RESULTS-syscalls.tsv under the header
"profile scenario tool files syscall calls".
"""

import re
import sys

# "% time  seconds  usecs/call  calls  [errors]  syscall": the errors column
# is blank when a call never failed.
ROW = re.compile(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\S+)\s*$")


def parse_summary(text):
    """Returns {syscall: calls}, with the summary's own "total"."""
    calls = {}
    for line in text.splitlines():
        m = ROW.match(line)
        if m:
            calls[m.group(2)] = int(m.group(1))
    return calls


def main():
    if len(sys.argv) != 6:
        sys.exit("usage: syscalls.py PROFILE SCENARIO TOOL FILES SUMMARY")
    profile, scenario, tool, files, summary = sys.argv[1:]
    with open(summary) as f:
        calls = parse_summary(f.read())
    if "total" not in calls:
        sys.exit(f"syscalls.py: {summary}: no syscall summary")
    for name, n in calls.items():
        print(f"{profile}\t{scenario}\t{tool}\t{files}\t{name}\t{n}")


if __name__ == "__main__":
    main()
