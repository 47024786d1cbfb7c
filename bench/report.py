#!/usr/bin/env python3
"""Summarises a results file of bench/run.sh.

    report.py RESULTS.tsv

For each profile, page cache (cold or warm) and scenario, every tool's
median wall seconds and median CPU seconds (user + system), and the
installer's ratio of wall time to each peer and to the scenario's floors (the
median of the ratios of the same round), in an update also the ratio of the
installer updating from a package directory updated in place; the
installer's peak resident memory (the largest of its rounds). Then every
target, met or not, and the machine's core count. When RESULTS-syscalls.tsv lies
beside (a run with --strace): the system calls per regular file of the
package tree of every tool in every scenario, and each tool's commonest
calls in a fresh install. Exits 1 when a command failed or left a tree that
differs from the package.
"""

import csv
import os
import statistics
import sys
from collections import defaultdict

SCENARIOS = ("fresh", "rerun", "update")
SCENARIO_NAMES = {"fresh": "fresh install", "rerun": "unchanged re-run",
                  "update": "update v1 to v2"}
CACHES = ("cold", "warm")
# "rsync" is rsync -a --checksum, "rsync-a" rsync with its own quick check
# (size and time); "inplace" the installer updating from a package directory
# updated in place; "stat" the floor of a check by identity alone.
TOOLS = ("installer", "inplace", "tar", "cp", "rsync-a", "rsync", "floor",
         "stat")
INSTALLERS = ("installer", "inplace")
# appctl's commands on the application the update left (version 2 installed,
# version 1 kept), beside the installer's fresh install of the same tree.
APPCTL = "appctl"
APPCTL_TOOLS = ("rollback", "remove", "verify")
APPCTL_RSS_TARGET_KB = 32 * 1024
# The tools traced with --strace ("inplace" in an update only).
TRACED = ("installer", "inplace", "tar", "cp", "rsync-a", "rsync")
# (scenario, caches, peer or floor, the largest ratio of the installer's wall
# time to it); in an update, for the installer from either package tree.
TARGETS = (
    ("fresh", CACHES, "tar", 0.7),
    ("rerun", ("cold",), "rsync", 0.2),
    ("rerun", CACHES, "rsync-a", 1.0),
    ("rerun", ("warm",), "stat", 1.3),
    ("update", CACHES, "rsync", 0.5),
    ("update", CACHES, "rsync-a", 1.0),
)
TARGET_NAMES = {("fresh", "installer"): "fresh install",
                ("rerun", "installer"): "unchanged re-run",
                ("update", "installer"): "update v1 to v2",
                ("update", "inplace"): "update in place"}
RSS_TARGET_KB = 16 * 1024
COLUMNS = {"profile", "scenario", "cache", "tool", "round", "seconds",
           "user_s", "sys_s", "status", "verified", "rss_kb"}
TOP_CALLS = 5


def tool_name(tool, scenario):
    """The command a tool stands for, as the report names it."""
    sync = "" if scenario == "rerun" else " && sync"
    floor = {"fresh": "floor: 1 file && sync", "rerun": "floor: read both",
             "update": "floor: changed && sync"}[scenario]
    return {"installer": "installer", "inplace": "installer, pkg in place",
            "tar": "tar -xf && sync", "cp": "cp -a && sync",
            "rsync-a": "rsync -a" + sync,
            "rsync": "rsync -a --checksum" + sync, "floor": floor,
            "stat": "floor: stat both"}[tool]


def median_ratio(a, b):
    """The median of a[r] / b[r] over the rounds both have, or None."""
    rounds = sorted(set(a) & set(b))
    return statistics.median(a[r] / b[r] for r in rounds) if rounds else None


class Results:
    """The rounds of one results file, by profile, cache, scenario, tool."""

    def __init__(self, path):
        with open(path) as f:
            reader = csv.DictReader(f, delimiter="\t")
            rows = list(reader)
        lacking = COLUMNS - set(reader.fieldnames or ())
        if lacking:
            sys.exit(f"report.py: {path}: no column "
                     f"{', '.join(sorted(lacking))} (a results file of an "
                     "older run.sh?)")
        self.wall = defaultdict(dict)  # (p, cache, scenario, tool) -> round
        self.cpu = defaultdict(dict)
        self.rss = defaultdict(list)  # (p, cache, scenario) -> installer KB
        self.failures = []
        # The (profile, cache, scenario) that the run measured at all.
        self.ran = {(r["profile"], r["cache"], r["scenario"]) for r in rows}
        # The machine's cores, as run.sh wrote them (older files lack them).
        self.cores = sorted({r["cores"] for r in rows if r.get("cores")})
        for r in rows:
            key = (r["profile"], r["cache"], r["scenario"], r["tool"])
            if (r["status"] != "0" or r["seconds"] == "NA"
                    or r["verified"] == "no"):
                self.failures.append(
                    f"{' '.join(key)} round {r['round']}: status "
                    f"{r['status']}, verified {r['verified']}")
                continue
            self.wall[key][r["round"]] = float(r["seconds"])
            self.cpu[key][r["round"]] = float(r["user_s"]) + float(r["sys_s"])
            if r["tool"] in INSTALLERS and r["rss_kb"] != "NA":
                self.rss[key[:3]].append(int(r["rss_kb"]))
                self.rss[key].append(int(r["rss_kb"]))
            elif r["tool"] in APPCTL_TOOLS and r["rss_kb"] != "NA":
                self.rss[key].append(int(r["rss_kb"]))
        self.profiles = list(dict.fromkeys(r["profile"] for r in rows))
        self.caches = [c for c in CACHES if any(r["cache"] == c for r in rows)]

    def peak_kb(self, p, cache, scenarios=SCENARIOS):
        """The installer's largest peak memory over scenarios, or None."""
        peaks = [kb for sc in scenarios for kb in self.rss[(p, cache, sc)]]
        return max(peaks) if peaks else None


def mb(kb):
    return f"{kb / 1024:.1f} MB" if kb is not None else "NA"


def ratio_text(inst, wall, tool):
    ratio = median_ratio(inst, wall) if inst else None
    return "-" if tool in INSTALLERS or ratio is None else f"{ratio:.2f}"


def print_times(res):
    head = (f"{'profile':8}{'cache':6}{'scenario':9}{'tool':28}{'wall s':>9}"
            f"{'cpu s':>9}{'inst/tool':>10}{'inpl/tool':>10}{'peak RSS':>10}")
    print(head)
    print("-" * len(head))
    for p in res.profiles:
        for cache in res.caches:
            for sc in SCENARIOS:
                inst = res.wall.get((p, cache, sc, "installer"), {})
                inplace = res.wall.get((p, cache, sc, "inplace"), {})
                for tool in TOOLS:
                    wall = res.wall.get((p, cache, sc, tool))
                    if not wall:
                        continue
                    cpu = res.cpu[(p, cache, sc, tool)]
                    rss = res.rss.get((p, cache, sc, tool))
                    inplace_text = (ratio_text(inplace, wall, tool)
                                    if inplace else "")
                    line = (f"{p:8}{cache:6}{sc:9}{tool_name(tool, sc):28}"
                            f"{statistics.median(wall.values()):9.3f}"
                            f"{statistics.median(cpu.values()):9.3f}"
                            f"{ratio_text(inst, wall, tool):>10}"
                            f"{inplace_text:>10}"
                            f"{mb(max(rss)) if rss else '':>10}")
                    print(line.rstrip())
            print_appctl_times(res, p, cache)


def print_appctl_times(res, p, cache):
    """appctl's rows: each command's wall and CPU seconds and peak memory,
    after the installer's fresh install of the same tree and, as inst/tool,
    the ratio of that install's wall time to the command's."""
    if not any(res.wall.get((p, cache, APPCTL, t)) for t in APPCTL_TOOLS):
        return
    inst = res.wall.get((p, cache, "fresh", "installer"), {})
    rows = [("installer", "fresh", "install (fresh, same tree)")]
    rows += [(t, APPCTL, f"appctl {t}") for t in APPCTL_TOOLS]
    for tool, sc, name in rows:
        wall = res.wall.get((p, cache, sc, tool))
        if not wall:
            continue
        cpu = res.cpu[(p, cache, sc, tool)]
        rss = res.rss.get((p, cache, sc, tool))
        ratio = ratio_text(inst, wall, tool) if sc == APPCTL else "-"
        print(f"{p:8}{cache:6}{APPCTL:9}{name:28}"
              f"{statistics.median(wall.values()):9.3f}"
              f"{statistics.median(cpu.values()):9.3f}{ratio:>10}{'':10}"
              f"{mb(max(rss)) if rss else '':>10}")


def print_targets(res):
    """Prints each target with its figure; returns whether all are met."""
    print("\ntargets (installer's wall time to the peer's: the median of the "
          "rounds' ratios;\npeak memory: the largest of the installer's runs)")
    all_met = True
    for p in res.profiles:
        for cache in res.caches:
            for sc, caches, peer, limit in TARGETS:
                if cache not in caches or (p, cache, sc) not in res.ran:
                    continue
                for inst in INSTALLERS:
                    if (sc, inst) not in TARGET_NAMES:
                        continue
                    ratio = median_ratio(res.wall.get((p, cache, sc, inst),
                                                      {}),
                                         res.wall.get((p, cache, sc, peer),
                                                      {}))
                    met = ratio is not None and ratio <= limit
                    all_met &= met
                    figure = f"{ratio:.2f}" if ratio is not None else "NA"
                    bound = f"<= {limit} x {tool_name(peer, sc)}"
                    print(f"  {p:6}{cache:6}{TARGET_NAMES[(sc, inst)]:18}"
                          f"{bound:36}{figure:>8}  "
                          f"{'met' if met else 'NOT MET'}")
            peak = res.peak_kb(p, cache)
            ran = any((p, cache, sc) in res.ran for sc in SCENARIOS)
            if not ran:
                peak = None
            met = peak is not None and peak < RSS_TARGET_KB
            all_met &= met or not ran
            if ran:
                print(f"  {p:6}{cache:6}{'peak memory':18}"
                      f"{'< ' + str(RSS_TARGET_KB // 1024) + ' MB':36}"
                      f"{mb(peak):>8}  "
                      f"{'met' if met else 'NOT MET'}")
            for tool in APPCTL_TOOLS:
                runs = res.rss.get((p, cache, APPCTL, tool))
                if not runs:
                    continue
                met = max(runs) < APPCTL_RSS_TARGET_KB
                all_met &= met
                bound = f"< {APPCTL_RSS_TARGET_KB // 1024} MB peak memory"
                print(f"  {p:6}{cache:6}{'appctl ' + tool:18}{bound:36}"
                      f"{mb(max(runs)):>8}  {'met' if met else 'NOT MET'}")
    print("all targets met" if all_met else "not every target met")
    cores = (", ".join(res.cores) if res.cores else
             f"{os.cpu_count()} (this machine's; the results do not say)")
    print(f"cores: {cores}")
    return all_met


def load_syscalls(path):
    """Reads RESULTS-syscalls.tsv: returns {(p, scenario, tool): {syscall:
    calls}} and {(p, scenario): regular files of the package tree}."""
    calls, files = defaultdict(dict), {}
    with open(path) as f:
        for r in csv.DictReader(f, delimiter="\t"):
            calls[(r["profile"], r["scenario"], r["tool"])][r["syscall"]] = \
                int(r["calls"])
            files[(r["profile"], r["scenario"])] = int(r["files"])
    return calls, files


def per_file(n, files):
    return f"{n / files:.2f}" if n is not None and files else "NA"


def print_syscalls(calls, files, profiles):
    print("\nsystem calls per file (strace -f -c of one untimed run;\n"
          "per regular file of the package tree)")
    head = f"{'profile':8}{'tool':11}" + "".join(
        f"{SCENARIO_NAMES[sc]:>18}" for sc in SCENARIOS)
    print(head)
    print("-" * len(head))
    for p in profiles:
        for tool in TRACED:
            if not any(calls.get((p, sc, tool)) for sc in SCENARIOS):
                continue
            cells = (per_file(calls[(p, sc, tool)].get("total"),
                              files.get((p, sc))) for sc in SCENARIOS)
            print(f"{p:8}{tool:11}" + "".join(f"{c:>18}" for c in cells))
    for p in profiles:
        print(f"{p}: {files.get((p, 'fresh'), 'NA')} files, "
              f"{files.get((p, 'update'), 'NA')} in version 2")
    print("\ncommonest calls in a fresh install, per file")
    for p in profiles:
        for tool in TRACED:
            counts = calls[(p, "fresh", tool)]
            top = sorted(((n, name) for name, n in counts.items()
                          if name != "total"), reverse=True)[:TOP_CALLS]
            if top:
                print(f"  {p:6}{tool:11}" + ", ".join(
                    f"{name} {per_file(n, files.get((p, 'fresh')))}"
                    for n, name in top))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: report.py RESULTS.tsv")
    res = Results(sys.argv[1])
    print_times(res)
    print_targets(res)
    syscalls = os.path.splitext(sys.argv[1])[0] + "-syscalls.tsv"
    if os.path.exists(syscalls):
        print_syscalls(*load_syscalls(syscalls), res.profiles)
    if res.failures:
        print("\nFAILED commands:")
        print("\n".join("  " + f for f in res.failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
