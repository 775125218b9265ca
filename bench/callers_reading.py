#!/usr/bin/env python3
"""Caller precision and recall of the busiest symbols, as an agent gets them.

callers_reading.py --root TREE --db INDEX.db --zn ZELTO_NORVAK --lang python|java
                   [--calls CALLS.tsv] [--judgments FILE] [--top N] [--label L] [--list-unread]

Picks the N functions/methods of the index (INDEX.db, the worker's own) with
the most distinct callers, asks the running worker for each one's callers
(`zelto-norvak query symbol --action callers`, as an agent would) and judges
each listed caller: does a call in it go to that definition? Then greps the
tree for call sites of the name (`name(`) and judges each site the same way;
the real ones are the recall's base, "found" those inside a listed caller.

The judge: for Python, jedi (Debian's python3-jedi) at every place in the
caller where the name is called or reached as `.name`; for Java, the
compiler's bindings (CALLS.tsv, printed by bench/java_calls/JavaCalls.java
for the same tree), which see every call, so Java has no unread line. Where
jedi finds nothing (a receiver it cannot type) the line is unread: its
verdict comes from JUDGMENTS, a file of lines `FILE<TAB>LINE<TAB>NAME<TAB>right|wrong<TAB>why`
written by a person who read the line (FILE:LINE is the call's line; for a
listed caller, a verdict on any of its lines of that name counts). Lines
without a verdict stay unread and are counted apart (--list-unread prints
them with their text, to be read).

Prints one table per project: symbol, listed, right, wrong, dispatch (Java:
the compiler binds the call to a method the symbol overrides; counted as not
right), unread, by_name_only among the listed, right among those by name,
grep sites, real calls (sites the judge or a reader sends to the symbol),
real sites left unread, found, and how the verdicts were reached (judge vs
read). Last, one JSON object.
"""

import argparse
import bisect
import json
import os
import re
import sqlite3
import subprocess
import sys

from jedi_places import jedi_project, stub_place, to_copy


def read_judgments(path):
    out = {}
    if not path or not os.path.exists(path):
        return out
    with open(path, encoding="utf-8") as f:
        for raw in f:
            if raw.startswith("#") or not raw.strip():
                continue
            cols = raw.rstrip("\n").split("\t")
            if len(cols) >= 4 and cols[3] in ("right", "wrong"):
                out[(cols[0], int(cols[1]), cols[2])] = cols[3]
    return out


class Source:
    def __init__(self, root):
        self.root = root
        self.texts = {}

    def lines(self, path):
        if path not in self.texts:
            try:
                with open(os.path.join(self.root, path), encoding="utf-8", errors="replace") as f:
                    self.texts[path] = f.read().split("\n")
            except OSError:
                self.texts[path] = []
        return self.texts[path]


class PythonJudge:
    """Where jedi sends the name at a line: 'right', 'wrong' or None."""

    def __init__(self, root, source, origin=""):
        import jedi
        self.jedi = jedi
        self.root = root
        # The tree the copy was made of: jedi finds an installed package
        # there when the tree imports itself by its absolute name.
        self.origin = origin
        self.source = source
        self.project = jedi_project(jedi, root)
        self.scripts = {}

    @staticmethod
    def pattern(name, target=None):
        # A constructor is called by its class's name (and by `__init__`
        # through super()).
        bare = re.escape(name)
        if target and target.get("class_name"):
            bare = "(?:" + bare + "|" + re.escape(target["class_name"]) + ")"
        return re.compile(r"(?:(?<=\.)" + bare + r"(?!\w))|(?:(?<![\w.])" + bare + r"(?=\s*\())")

    def at(self, path, line_no, name, target):
        text = self.source.lines(path)
        if not (1 <= line_no <= len(text)):
            return None, []
        if path not in self.scripts:
            self.scripts[path] = self.jedi.Script("\n".join(text), path=os.path.join(self.root, path),
                                                  project=self.project)
        went = []
        for m in self.pattern(name, target).finditer(text[line_no - 1]):
            try:
                names = self.scripts[path].goto(line_no, m.start(), follow_imports=True)
            except Exception:  # jedi fails on some inputs: no answer there
                names = []
            for n in names:
                stub = stub_place(n, self.root)
                if stub:
                    went.append(stub)
                    continue
                module = str(n.module_path) if n.module_path else ""
                module = to_copy(module, self.origin, self.root)
                if module == os.path.join(self.root, path) and n.line == line_no:
                    continue  # the name's own definition
                went.append((module, n.line))
        if not went:
            return None, went
        parts = target["fqn"].split(".")
        for module, line, *stub in went:
            if module != os.path.join(self.root, target["file"]):
                continue
            if stub:  # a stub's definition: the same name in the same class
                if line in (target["name"], target.get("class_name")) and \
                        (stub[0] is None or len(parts) < 2 or stub[0] == parts[-2]):
                    return "right", went
            elif line is not None and (target["start"] <= line <= target["end"] or line == target.get("class_line")):
                return "right", went
        return "wrong", went


class JavaJudge:
    """The compiler's bindings of the calls of a name at a line."""

    def __init__(self, calls_path):
        self.sites = {}
        self.overrides = {}
        with open(calls_path, encoding="utf-8") as f:
            for raw in f:
                cols = raw.rstrip("\n").split("\t")
                if cols[0] == "call" and len(cols) == 13:
                    called = cols[4].split(".")[-1] if cols[5] == "<init>" else cols[5]
                    self.sites.setdefault((cols[1], int(cols[2])), []).append(
                        {"kind": cols[3], "owner": cols[4], "name": cols[5], "params": int(cols[6]),
                         "called": called, "dfile": cols[7], "dstart": int(cols[8]), "dend": int(cols[9])})
                elif cols[0] == "decl" and len(cols) == 8:
                    self.overrides[(cols[1], int(cols[2]))] = set() if cols[7] == "-" else set(cols[7].split(";"))

    def at(self, path, line_no, name, target):
        sites = [s for s in self.sites.get((path, line_no), []) if s["called"] == name]
        if not sites:
            return None, []
        for s in sites:
            if s["dfile"] == target["file"] and s["dstart"] <= target["start"] + 2 and target["start"] <= s["dend"]:
                return "right", sites
        # A virtual call the target overrides may reach it at run time, but
        # the compiler binds it to the method above.
        for line in range(target["start"], target["start"] + 3):
            above = self.overrides.get((target["file"], line), ())
            if any(f"{s['owner']}#{s['name']}/{s['params']}" in above for s in sites):
                return "dispatch", sites
        return "wrong", sites


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--db", required=True)
    ap.add_argument("--zn", required=True)
    ap.add_argument("--lang", choices=("python", "java"), required=True)
    ap.add_argument("--calls", default="")
    ap.add_argument("--judgments", default="")
    ap.add_argument("--top", type=int, default=10)
    ap.add_argument("--label", default="")
    ap.add_argument("--symbols", default="", help="comma-separated fqns to use instead of the busiest")
    ap.add_argument("--list-unread", action="store_true")
    ap.add_argument("--origin", default="", help="the tree the copy was made of (Python)")
    ap.add_argument("--show-wrong", action="store_true",
                    help="print where the judge sent each wrong caller, and the real sites not found")
    args = ap.parse_args()
    root = os.path.realpath(args.root)
    source = Source(root)
    if args.lang == "python":
        judge = PythonJudge(root, source, os.path.realpath(args.origin) if args.origin else "")
    else:
        judge = JavaJudge(args.calls)
    judgments = read_judgments(args.judgments)
    if args.lang == "python":
        print(f"judge: jedi {judge.jedi.__version__} ({os.path.dirname(judge.jedi.__file__)})")
    suffix = ".py" if args.lang == "python" else ".java"

    db = sqlite3.connect(f"file:{args.db}?mode=ro", uri=True)
    kinds = ("function", "method")
    if args.symbols:
        chosen = args.symbols.split(",")
    else:
        chosen = [row[0] for row in db.execute(
            "SELECT t.fqn FROM edges e JOIN symbols t ON t.id = e.target_id JOIN files f ON f.id = t.file_id "
            "WHERE e.kind = 'call' AND t.kind IN (?, ?) AND f.path LIKE ? GROUP BY t.id "
            "ORDER BY COUNT(DISTINCT e.source_id) DESC, t.fqn LIMIT ?", (*kinds, "%" + suffix, args.top))]

    def symbol(fqn):
        row = db.execute("SELECT s.name, s.start_line, s.end_line, f.path FROM symbols s JOIN files f ON "
                         "f.id = s.file_id WHERE s.fqn = ?", (fqn,)).fetchone()
        if row is None:
            return None
        out = {"fqn": fqn, "name": row[0].split("#")[0], "start": row[1], "end": row[2], "file": row[3]}
        if args.lang == "python" and out["name"] == "__init__":
            parent = db.execute("SELECT s.name, s.start_line FROM symbols s WHERE s.fqn = ?",
                                (fqn.rsplit(".", 1)[0],)).fetchone()
            if parent:
                out["class_name"], out["class_line"] = parent
        return out

    def is_definition(text):
        return args.lang == "python" and re.match(r"\s*(async\s+)?def\s", text) is not None

    files = [row[0] for row in db.execute("SELECT path FROM files WHERE path LIKE ?", ("%" + suffix,))]
    table = []
    unread_lines = []
    for fqn in chosen:
        target = symbol(fqn)
        if target is None:
            continue
        name = target["name"]
        reply = subprocess.run([args.zn, "--repo-root", root, "query", "symbol", "--action", "callers", "--fqn", fqn,
                                "--limit", "200"], capture_output=True, text=True, timeout=120)
        try:
            answer = json.loads(reply.stdout or "{}")
        except json.JSONDecodeError:
            answer = {"error": (reply.stdout + reply.stderr)[:300]}
        if "callers" not in answer:
            print(f"  no callers answer for {fqn}: {answer.get('error', reply.stderr[:300])}", file=sys.stderr)
        callers = answer.get("callers", [])
        row = {"symbol": fqn, "listed": len(callers), "right": 0, "wrong": 0, "dispatch": 0, "unread": 0,
               "by_name_only": 0, "by_name_only_right": 0, "judged": 0, "read": 0, "grep_sites": 0, "real": 0, "found": 0,
               "real_unread": 0}
        spans = []
        name_re = (PythonJudge.pattern(name, target) if args.lang == "python"
                   else re.compile(r"(?<![\w])" + re.escape(name) + r"(?=\s*\()|(?<=::)" + re.escape(name) + r"(?!\w)"))
        for caller in callers:
            src = symbol(caller["fqn"]) or {"file": caller.get("file", ""), "start": caller.get("line", 0),
                                            "end": caller.get("line", 0)}
            spans.append((src["file"], src["start"], src["end"]))
            verdict, how = None, None
            lines = source.lines(src["file"])
            places = [n for n in range(max(1, src["start"]), min(len(lines), src["end"]) + 1)
                      if name_re.search(lines[n - 1]) and not is_definition(lines[n - 1])]
            seen_dispatch = False
            for n in places:
                v, _ = judge.at(src["file"], n, name, target)
                if v == "right":
                    verdict, how = "right", "judge"
                    break
                seen_dispatch = seen_dispatch or v == "dispatch"
            if verdict is None and seen_dispatch:
                verdict, how = "dispatch", "judge"
            if verdict is None:
                for n in places:
                    v = judgments.get((src["file"], n, fqn))
                    if v:
                        verdict, how = v, "read"
                        if v == "right":
                            break
            if verdict is None and (args.lang == "java" or (places and all(
                    judge.at(src["file"], n, name, target)[0] in ("wrong", "dispatch") for n in places))):
                verdict, how = "wrong", "judge"
                if args.show_wrong:
                    print(f"  wrong {fqn}: {src['file']}:{src['start']} ->",
                          [judge.at(src["file"], n, name, target)[1][:2] for n in places][:3])
            if verdict is None and not places:
                verdict, how = "wrong", "judge"  # no call of the name in the caller at all
            if verdict is None:
                row["unread"] += 1
                for n in places:
                    unread_lines.append(f"caller\t{src['file']}\t{n}\t{fqn}\t{lines[n - 1].strip()[:140]}")
            else:
                row[verdict] += 1
                row["judged" if how == "judge" else "read"] += 1
            if caller.get("by_name_only"):
                row["by_name_only"] += 1
                row["by_name_only_right"] += verdict == "right"
            elif verdict in ("wrong", "dispatch") and args.show_wrong:
                print(f"  bound but {verdict} {fqn}: {src['file']}:{src['start']}")
        # Recall: the grep's call sites of the name, judged alike.
        for path in files:
            lines = source.lines(path)
            for n, text in enumerate(lines, 1):
                if not name_re.search(text):
                    continue
                stripped = text.strip()
                if is_definition(text):
                    continue
                row["grep_sites"] += 1
                v, _ = judge.at(path, n, name, target)
                if v is None:
                    v = judgments.get((path, n, fqn))
                if v is None and args.lang == "java":
                    v = "wrong"  # the compiler has no call of it there
                if v is None:
                    row["real_unread"] += 1
                    unread_lines.append(f"site\t{path}\t{n}\t{fqn}\t{stripped[:140]}")
                    continue
                if v != "right":
                    continue
                row["real"] += 1
                if any(f == path and s <= n <= e for f, s, e in spans):
                    row["found"] += 1
                elif args.show_wrong:
                    print(f"  missed {fqn}: {path}:{n} {stripped[:100]}")
        table.append(row)

    cols = ("listed", "right", "wrong", "dispatch", "unread", "by_name_only", "by_name_only_right", "grep_sites", "real",
            "real_unread", "found")
    print(f"{args.label} {'symbol':60} " + " ".join(f"{c:>8}" for c in ("listed", "right", "wrong", "dispatch", "unread",
          "by_name", "bn_right", "grep", "real", "r_unread", "found")))
    total = {c: 0 for c in cols + ("judged", "read")}
    for row in table:
        print(f"{args.label} {row['symbol'][-60:]:60} " + " ".join(f"{row[c]:8}" for c in cols))
        for c in total:
            total[c] += row[c]
    print(f"{args.label} {'total':60} " + " ".join(f"{total[c]:8}" for c in cols))
    judged = total["right"] + total["wrong"] + total["dispatch"]
    precision = round(total["right"] / judged, 3) if judged else None
    bound = judged - total["by_name_only"]  # (no unread line among them in the runs)
    bound_right = total["right"] - total["by_name_only_right"]
    bound_precision = round(bound_right / bound, 3) if bound > 0 else None
    recall = round(total["found"] / total["real"], 3) if total["real"] else None
    print(f"{args.label} precision {precision} ({total['right']}/{judged}, {total['unread']} unread)  recall {recall} "
          f"({total['found']}/{total['real']}, {total['real_unread']} grep sites unread)  verdicts: "
          f"{total['judged']} by the judge, {total['read']} read; bound (not by_name_only) {bound_right}/{bound} = "
          f"{bound_precision}")
    if args.list_unread:
        for line in unread_lines:
            print("unread\t" + line)
    sys.stdout.flush()
    print(json.dumps({"label": args.label, "precision": precision, "recall": recall, "total": total,
                      "bound_precision": bound_precision,
                      "symbols": table}))


if __name__ == "__main__":
    main()
