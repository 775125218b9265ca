#!/usr/bin/env python3
"""Precision of the index's call edges against an independent resolver.

call_precision.py --db INDEX.db --root TREE [--origin DIR] [--per-kind N] [--seed S]

Reads the "call" edges of an index made of the Python tree TREE (by
index_bench --db), samples up to N of each resolution ("local", "import",
"unique", "ambiguous", ...) and asks jedi (Debian's python3-jedi), at each
place in the calling symbol where the target's name is written, where that
name goes. An edge is right when one of those places goes to the target (its
file, within its lines), wrong when they go elsewhere (another definition,
a builtin, a module outside the tree), and unknown when jedi finds nothing.
Prints one line per resolution (right, wrong, unknown, precision = right /
(right + wrong)) and, last, one JSON object with the same figures.
"""

import argparse
import json
import os
import random
import re
import sqlite3
import sys
import time

import jedi

from jedi_places import jedi_project, stub_place, to_copy


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--db", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--per-kind", type=int, default=300)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--label", default="")
    ap.add_argument("--show", type=int, default=0, help="print this many wrong edges of each resolution")
    # The tree the copy was made of: jedi finds an installed package there
    # when the tree imports itself by its absolute name.
    ap.add_argument("--origin", default="")
    args = ap.parse_args()
    root = os.path.realpath(args.root)
    origin = os.path.realpath(args.origin) if args.origin else ""

    print(f"judge: jedi {jedi.__version__} ({os.path.dirname(jedi.__file__)})")
    db = sqlite3.connect(args.db)
    rows = db.execute(
        "SELECT e.resolution, s.start_line, s.end_line, sf.path, t.name, t.start_line, t.end_line, tf.path, t.fqn "
        "FROM edges e JOIN symbols s ON s.id = e.source_id JOIN files sf ON sf.id = s.file_id "
        "JOIN symbols t ON t.id = e.target_id JOIN files tf ON tf.id = t.file_id "
        "WHERE e.kind = 'call' AND sf.path LIKE '%.py' ORDER BY e.id").fetchall()
    by_kind = {}
    for row in rows:
        by_kind.setdefault(row[0], []).append(row)
    rng = random.Random(args.seed)
    project = jedi_project(jedi, root)
    sources = {}
    scripts = {}

    def lines_of(path):
        if path not in sources:
            try:
                with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                    sources[path] = f.read()
            except OSError:
                sources[path] = ""
        return sources[path]

    def script_of(path):
        if path not in scripts:
            scripts[path] = jedi.Script(lines_of(path), path=os.path.join(root, path), project=project)
        return scripts[path]

    def judge(row):
        _, s_start, s_end, s_path, name, t_start, t_end, t_path, t_fqn = row
        text = lines_of(s_path).split("\n")
        # Where the name is called or reached as a member: `name(` or `.name`
        # (a parameter or local of that name is no use of the target).
        bare = re.escape(name.split("#")[0])
        pattern = re.compile(r"(?:(?<=\.)" + bare + r"(?![\w]))|(?:(?<![\w.])" + bare + r"(?=\s*\())")
        went = []
        for line_no in range(max(1, s_start), min(len(text), s_end) + 1):
            for m in pattern.finditer(text[line_no - 1]):
                try:
                    names = script_of(s_path).goto(line_no, m.start(), follow_imports=True)
                except Exception:  # jedi fails on some inputs: no answer there
                    names = []
                for n in names:
                    stub = stub_place(n, root)
                    if stub:
                        went.append(stub)
                        continue
                    module = str(n.module_path) if n.module_path else ""
                    module = to_copy(module, origin, root)
                    # A name that goes to itself is written there (a definition,
                    # an assignment's target): no use of anything.
                    if module == os.path.join(root, s_path) and n.line == line_no:
                        continue
                    went.append((module, n.line))
        if not went:
            return "unknown", went
        target = os.path.join(root, t_path)
        parts = t_fqn.split(".")
        for module, line, *stub in went:
            if module != target:
                continue
            if stub:  # a stub's definition: the same name in the same class
                if line == name.split("#")[0] and (stub[0] is None or len(parts) < 2 or stub[0] == parts[-2]):
                    return "right", went
            elif line is not None and t_start <= line <= t_end:
                return "right", went
        return "wrong", went

    results = {}
    began = time.time()
    for kind in sorted(by_kind):
        sample = by_kind[kind]
        if len(sample) > args.per_kind:
            sample = rng.sample(sample, args.per_kind)
        counts = {"right": 0, "wrong": 0, "unknown": 0}
        shown = 0
        for row in sample:
            verdict, went = judge(row)
            counts[verdict] += 1
            if verdict == "wrong" and shown < args.show:
                shown += 1
                print(f"  wrong {kind}: {row[3]}:{row[1]}-{row[2]} {row[4]} -> {row[7]}:{row[5]}; jedi: {went[:3]}")
        judged = counts["right"] + counts["wrong"]
        counts["edges"] = len(by_kind[kind])
        counts["sampled"] = len(sample)
        counts["precision"] = round(counts["right"] / judged, 3) if judged else None
        results[kind] = counts
        print(f"{args.label} {kind:10} edges {counts['edges']:7}  sampled {counts['sampled']:4}  right {counts['right']:4}"
              f"  wrong {counts['wrong']:4}  unknown {counts['unknown']:4}  precision {counts['precision']}")
        sys.stdout.flush()
    print(json.dumps({"label": args.label, "edges": len(rows), "seconds": round(time.time() - began, 1),
                      "kinds": results}))


if __name__ == "__main__":
    main()
