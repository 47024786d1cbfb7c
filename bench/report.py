#!/usr/bin/env python3
"""Summarises a results file of bench/run.sh.

    report.py RESULTS.tsv

For each profile and scenario: the median seconds of each tool, the
installer's ratio to each peer (the median of the ratios of the same round),
the target where there is one and whether it is met, and the installer's
peak resident memory (the largest of its rounds). Exits 1 when a command
failed or left a tree that differs from the package.
"""

import csv
import statistics
import sys
from collections import defaultdict

# (scenario, peer) -> the largest ratio installer / peer allowed.
TARGETS = {("fresh", "tar"): 1.5, ("rerun", "rsync"): 1.5,
           ("update", "rsync"): 1.5}
RSS_TARGET_KB = 16 * 1024
SCENARIOS = ("fresh", "rerun", "update")
PEERS = ("tar", "cp", "rsync")
PEER_NAMES = {"tar": "tar -xf && sync", "cp": "cp -a && sync",
              "rsync": "rsync -a --checksum"}


def main():
    rows = list(csv.DictReader(open(sys.argv[1]), delimiter="\t"))
    times = defaultdict(dict)  # (profile, scenario, tool) -> round -> s
    rss = defaultdict(list)
    failures = []
    for r in rows:
        key = (r["profile"], r["scenario"], r["tool"])
        if r["status"] != "0" or r["seconds"] == "NA" or r["verified"] == "no":
            failures.append(f"{' '.join(key)} round {r['round']}: status "
                            f"{r['status']}, verified {r['verified']}")
            continue
        times[key][r["round"]] = float(r["seconds"])
        if r["tool"] == "installer" and r["rss_kb"] != "NA":
            rss[key[:2]].append(int(r["rss_kb"]))

    profiles = list(dict.fromkeys(r["profile"] for r in rows))
    head = (f"{'profile':8}{'scenario':9}{'peer':22}{'peer s':>9}"
            f"{'installer s':>12}{'ratio':>7}{'target':>8}{'met':>5}"
            f"{'peak RSS':>10}")
    print(head)
    print("-" * len(head))
    all_met = True
    for p in profiles:
        for sc in SCENARIOS:
            inst = times.get((p, sc, "installer"))
            if not inst:
                continue
            peak = max(rss[(p, sc)]) if rss[(p, sc)] else None
            rss_text = f"{peak / 1024:.1f} MB" if peak else "NA"
            if peak is None or peak >= RSS_TARGET_KB:
                all_met = False
            for peer in PEERS:
                other = times.get((p, sc, peer))
                if not other:
                    continue
                rounds = sorted(set(inst) & set(other))
                ratio = statistics.median(inst[k] / other[k] for k in rounds)
                target = TARGETS.get((sc, peer))
                met = "-"
                if target is not None:
                    met = "yes" if ratio <= target else "NO"
                    all_met &= ratio <= target
                print(f"{p:8}{sc:9}{PEER_NAMES[peer]:22}"
                      f"{statistics.median(other.values()):9.3f}"
                      f"{statistics.median(inst.values()):12.3f}"
                      f"{ratio:7.2f}"
                      f"{'<=' + str(target) if target else '':>8}{met:>5}"
                      f"{rss_text:>10}")
    print(f"\npeak RSS target: under {RSS_TARGET_KB // 1024} MB for every "
          f"profile; {'all targets met' if all_met else 'not every target met'}")
    if failures:
        print("\nFAILED commands:")
        print("\n".join("  " + f for f in failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
