#!/usr/bin/env python3
"""Precision and recall of the index's Java call edges against the compiler.

java_call_precision.py --db INDEX.db --calls CALLS.tsv [--label L] [--show N]

CALLS.tsv is what bench/java_calls/JavaCalls.java prints for the same tree:
per call site (a method invocation, an instance creation, a method
reference) the method the compiler binds it to and, when that method is among
the sources, its declaration's lines. An index "call" edge from symbol S to
symbol T is judged by the compiler's sites in S's lines whose called name is
T's name (a constructor's is its class's):

  right     one of them goes to T (T's lines hold the called declaration; for
            `new X(...)` of a class without a written constructor, T is X)
  dispatch  none goes to T, but T overrides one's target (a virtual call
            that may reach T at run time, not the compiler's binding)
  wrong     they go elsewhere: another definition of the sources, or a
            method outside them ("outside" counts those: the JDK's)
  nocall    the compiler has no call of that name there (a field read, a
            type's name taken for a call): the compiler sees every call of
            a tree it attributes without errors, so this is wrong too

Prints per resolution: edges, right, dispatch, wrong (outside), nocall,
precision = right / (right + dispatch + wrong + nocall) and, with dispatch
counted right, precision_dispatch. Then the recall: of the compiler's sites
that call a method of the sources, how many the index has a call edge for
from a symbol holding the site's line to that method ("found"), how many of
those only by name ("unique"/"ambiguous"), per site kind; for `new X(...)`
an edge of any kind to the class X counts (the index records a creation as a
use of the type). Last, one JSON object.
"""

import argparse
import bisect
import json
import sqlite3
import sys
import time

BOUND = ("local", "import", "model")


def overlaps(a_start, a_end, b_start, b_end):
    return a_start <= b_end and b_start <= a_end


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--db", required=True)
    ap.add_argument("--calls", required=True)
    ap.add_argument("--label", default="")
    ap.add_argument("--show", type=int, default=0, help="print this many wrong edges and missed sites of each kind")
    args = ap.parse_args()
    began = time.time()

    sites_by_file = {}  # file -> sorted [(line, site)]
    overrides = {}  # (file, start) of a declaration -> set of "Owner#name/n" it overrides
    decl_key = {}  # (file, start) -> "Owner#name/n"
    n_sites = 0
    with open(args.calls, encoding="utf-8") as f:
        for raw in f:
            cols = raw.rstrip("\n").split("\t")
            if cols[0] == "call" and len(cols) == 13:
                site = {
                    "file": cols[1], "line": int(cols[2]), "kind": cols[3], "owner": cols[4], "name": cols[5],
                    "params": int(cols[6]), "dfile": cols[7], "dstart": int(cols[8]), "dend": int(cols[9]),
                    "ofile": cols[10], "ostart": int(cols[11]), "oend": int(cols[12]),
                }
                site["called"] = site["owner"].split(".")[-1] if site["name"] == "<init>" else site["name"]
                sites_by_file.setdefault(site["file"], []).append((site["line"], n_sites, site))
                n_sites += 1
            elif cols[0] == "decl" and len(cols) == 8:
                key = (cols[1], int(cols[2]))
                decl_key[key] = f"{cols[4]}#{cols[5]}/{cols[6]}"
                overrides[key] = set() if cols[7] == "-" else set(cols[7].split(";"))
    for entries in sites_by_file.values():
        entries.sort()

    db = sqlite3.connect(args.db)
    symbols = {}
    for sid, name, kind, start, end, path in db.execute(
            "SELECT s.id, s.name, s.kind, s.start_line, s.end_line, f.path FROM symbols s "
            "JOIN files f ON f.id = s.file_id WHERE f.path LIKE '%.java'"):
        symbols[sid] = {"id": sid, "name": name.split("#")[0], "kind": kind, "start": start, "end": end, "file": path}
    all_edges = db.execute("SELECT e.source_id, e.target_id, e.resolution, e.kind FROM edges e").fetchall()
    all_edges = [(s, t, r, k) for s, t, r, k in all_edges if s in symbols and t in symbols]
    edges = [(s, t, r) for s, t, r, k in all_edges if k == "call"]

    def sites_in(path, start, end):
        entries = sites_by_file.get(path, [])
        at = bisect.bisect_left(entries, (start, -1))
        while at < len(entries) and entries[at][0] <= end:
            yield entries[at][2]
            at += 1

    def goes_to(site, target):
        if target["file"] == site["dfile"] and target["kind"] == "method" and \
                overlaps(target["start"], target["end"], site["dstart"], site["dend"]):
            return True
        # `new X()` of a class whose constructor the compiler wrote: X itself.
        return site["kind"] == "new" and target["kind"] != "method" and target["file"] == site["ofile"] and \
            target["start"] == site["ostart"]

    def is_class_of(site, target):
        return target["kind"] != "method" and target["file"] == site["ofile"] and target["start"] == site["ostart"]

    def dispatches_to(site, target):
        if target["kind"] != "method" or site["name"] == "<init>":
            return False
        wanted = f"{site['owner']}#{site['name']}/{site['params']}"
        for line in range(target["start"], target["start"] + 3):
            if wanted in overrides.get((target["file"], line), ()):
                return True
        return False

    results = {}
    shown = {}
    for source_id, target_id, resolution in edges:
        source, target = symbols[source_id], symbols[target_id]
        candidates = [s for s in sites_in(source["file"], source["start"], source["end"])
                      if s["called"] == target["name"]]
        outside = False
        if not candidates:
            verdict = "nocall"
        elif any(goes_to(s, target) for s in candidates):
            verdict = "right"
        elif any(dispatches_to(s, target) for s in candidates):
            verdict = "dispatch"
        else:
            verdict = "wrong"
            outside = all(s["dfile"] == "-" for s in candidates)
        counts = results.setdefault(resolution, {"edges": 0, "right": 0, "dispatch": 0, "wrong": 0, "outside": 0,
                                                 "nocall": 0})
        counts["edges"] += 1
        counts[verdict] += 1
        counts["outside"] += outside
        if verdict in ("wrong", "nocall") and shown.get((resolution, verdict), 0) < args.show:
            shown[(resolution, verdict)] = shown.get((resolution, verdict), 0) + 1
            went = [f"{s['owner']}#{s['name']}/{s['params']}@{s['dfile']}:{s['dstart']}" for s in candidates[:3]]
            print(f"  {verdict} {resolution}: {source['file']}:{source['start']}-{source['end']} -> "
                  f"{target['file']}:{target['start']} {target['name']}; compiler: {went}")
    for resolution in sorted(results):
        counts = results[resolution]
        judged = counts["right"] + counts["dispatch"] + counts["wrong"] + counts["nocall"]
        counts["precision"] = round(counts["right"] / judged, 3) if judged else None
        counts["precision_dispatch"] = round((counts["right"] + counts["dispatch"]) / judged, 3) if judged else None
        print(f"{args.label} {resolution:10} edges {counts['edges']:6}  right {counts['right']:5}  dispatch "
              f"{counts['dispatch']:4}  wrong {counts['wrong']:5} ({counts['outside']:4} outside)  nocall {counts['nocall']:5}"
              f"  precision "
              f"{counts['precision']}  precision_dispatch {counts['precision_dispatch']}")

    # Recall: the compiler's calls of the sources' methods the index has.
    by_source_file = {}
    for source_id, target_id, resolution, kind in all_edges:
        if kind == "call" or symbols[target_id]["kind"] != "method":
            by_source_file.setdefault(symbols[source_id]["file"], []).append((source_id, target_id, resolution, kind))
    recall = {}
    for path, entries in sites_by_file.items():
        file_edges = by_source_file.get(path, [])
        for _, _, site in entries:
            if site["dfile"] == "-":
                continue
            counts = recall.setdefault(site["kind"], {"sites": 0, "found": 0, "found_by_name_only": 0})
            counts["sites"] += 1
            found = [r for s, t, r, k in file_edges
                     if symbols[s]["start"] <= site["line"] <= symbols[s]["end"] and (k == "call" or site["kind"] == "new")
                     and (goes_to(site, symbols[t]) or (site["kind"] == "new" and is_class_of(site, symbols[t])))]
            if found:
                counts["found"] += 1
                if not any(r in BOUND for r in found):
                    counts["found_by_name_only"] += 1
            elif shown.get(("missed", site["kind"]), 0) < args.show:
                shown[("missed", site["kind"])] = shown.get(("missed", site["kind"]), 0) + 1
                print(f"  missed {site['kind']}: {path}:{site['line']} {site['owner']}#{site['name']}/"
                      f"{site['params']} -> {site['dfile']}:{site['dstart']}")
    total = {"sites": 0, "found": 0, "found_by_name_only": 0}
    for kind in sorted(recall):
        counts = recall[kind]
        counts["recall"] = round(counts["found"] / counts["sites"], 3) if counts["sites"] else None
        for k in total:
            total[k] += counts[k]
        print(f"{args.label} recall {kind:5} sites {counts['sites']:6}  found {counts['found']:6}  "
              f"by_name_only {counts['found_by_name_only']:5}  recall {counts['recall']}")
    total["recall"] = round(total["found"] / total["sites"], 3) if total["sites"] else None
    print(f"{args.label} recall all   sites {total['sites']:6}  found {total['found']:6}  "
          f"by_name_only {total['found_by_name_only']:5}  recall {total['recall']}")
    sys.stdout.flush()
    print(json.dumps({"label": args.label, "edges": len(edges), "compiler_sites": n_sites,
                      "seconds": round(time.time() - began, 1), "kinds": results,
                      "recall": dict(recall, all=total)}))


if __name__ == "__main__":
    main()
