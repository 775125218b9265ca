#!/usr/bin/env python3
"""Trace frames mapped by the trace tool, counted right / foreign / wrong.

trace_frames.py --repo TREE --frames FILE [--bin ZELTO_NORVAK] [--show]

TREE is a git working tree a running worker has indexed (`zelto-norvak
start` in TREE). FILE holds one frame a line, as its runtime prints it,
after what the answer should be and a tab:
    PATH      the frame is the repository's own file PATH (a checkout or an
              install of this project elsewhere)
    foreign   the frame is another project's (a dependency's folder)
    none      no indexed file is that frame's (the answer maps it nowhere,
              or says it matched on the file name alone)
Every frame is sent alone through `zelto-norvak query context --action
trace`. A frame is right when the answer maps it to PATH, foreign when the
answer says it is another project's and it is, named when the answer maps
the project's own frame to PATH but says it matched on the file name alone
(a copy whose folder and manifests name no project), unclaimed when another
project's frame is mapped to no file (no claim, but no reason given), and
wrong otherwise (mapped to a file it is not, without saying it matched on
the file name alone, or judged foreign while it is the project's own).
Prints the cores and the load, then the counts.
"""

import argparse
import json
import os
import subprocess


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repo", required=True)
    ap.add_argument("--frames", required=True)
    ap.add_argument("--bin", default=os.environ.get("ZN_BIN", "zelto-norvak"))
    ap.add_argument("--show", action="store_true")
    args = ap.parse_args()
    root = os.path.realpath(args.repo)
    cases = []
    with open(args.frames, encoding="utf-8") as f:
        for raw in f:
            line = raw.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            expected, frame = line.split("\t", 1)
            cases.append((expected, frame))
    print("| tree | frames | own file right | own file, name alone said | foreign said | foreign unclaimed | none right | wrong |")
    print(f"cores {os.cpu_count()} load {open('/proc/loadavg').read().split()[0]} tree {root}")
    right = named = foreign = unclaimed = none_right = wrong = 0
    for expected, frame in cases:
        answer = subprocess.run([args.bin, "--repo-root", root, "query", "context", "--action", "trace",
                                 "--trace", frame], capture_output=True, text=True)
        reply = json.loads(answer.stdout)
        matches = reply.get("matches", [])
        match = matches[0] if matches else {}
        mapped = match.get("file") if match.get("matched") or match.get("reason") == "No symbol found at this line" else None
        name_only = "match_note" in match
        said_foreign = bool(match.get("foreign"))
        if expected == "foreign":
            verdict = "foreign" if said_foreign else ("unclaimed" if mapped is None else "wrong")
        elif expected == "none":
            verdict = "right" if (mapped is None and not said_foreign) or name_only else "wrong"
        else:
            verdict = ("right" if not name_only else "named") if mapped == expected else "wrong"
        right += verdict == "right" and expected != "none"
        none_right += verdict == "right" and expected == "none"
        foreign += verdict == "foreign"
        wrong += verdict == "wrong"
        unclaimed += verdict == "unclaimed"
        named += verdict == "named"
        if args.show or verdict == "wrong":
            got = "foreign" if said_foreign else (mapped or "nothing") + (" (file name alone)" if name_only else "")
            print(f"  {verdict:7} want {expected:30} got {got:40} {frame.strip()[:140]}")
    print(f"| {os.path.basename(root)} | {len(cases)} | {right} | {named} | {foreign} | {unclaimed} | {none_right} | {wrong} |")


if __name__ == "__main__":
    main()
