#!/usr/bin/env python3
"""Caller precision and recall of busy symbols, judged by reading.

caller_tables.py --repo TREE [--bin ZELTO_NORVAK] [--top N] [--symbol FQN ...]
                   [--verdicts FILE] [--show] [--label TEXT]

TREE is a git working tree that a running worker has indexed (its index is
TREE/memory/codebase-index/index.db; `zelto-norvak start` in TREE makes one).
The busy symbols are the functions and methods with the most distinct
callers in the index (or those named by --symbol). For each, the callers
come from the callers tool itself (`zelto-norvak query symbol --action
callers`), and every listed caller's lines that name the symbol (`name(`,
`.name`) are printed with --show, one site a line, for a reader to judge.

Recall is measured against a grep of the tree: every `name(` (or, for a
method, `.name(`) in the symbol's language outside its own definition line.
A grep site counts as found when a listed caller's lines hold it.

Verdicts come from the reader, in FILE (tab-separated, `#` comments):
    SYMBOL_FQN  FILE:LINE  R|W       one site read and judged
    SYMBOL_FQN  re:REGEX   R|W       every site of that symbol whose text
                                     matches REGEX, searched in
                                     `FILE:LINE: TEXT` (written after reading
                                     them all; the first matching rule wins
                                     after the exact lines)
A caller is right when one of its sites is judged R; wrong when all its
sites are W or it has no site naming the symbol; unjudged otherwise. A grep
site judged R is a real call site.

Prints, first, the cores and the load; then one table per tree: symbol,
listed, right, wrong, by_name_only among them, wrong ones not marked
by_name_only, unjudged, real grep sites, found, and the number of distinct lines read.
"""

import argparse
import json
import os
import re
import sqlite3
import subprocess
import sys

LANGUAGE_EXTENSIONS = {
    "javascript": (".js", ".mjs", ".cjs", ".jsx"),
    "typescript": (".ts", ".tsx", ".mts", ".cts"),
    "go": (".go",),
    "ruby": (".rb",),
    "rust": (".rs",),
    "python": (".py",),
}


def family(path):
    for language, extensions in LANGUAGE_EXTENSIONS.items():
        if path.endswith(extensions):
            # JS and TS call each other: one family.
            return "js" if language in ("javascript", "typescript") else language
    return ""


def short_name(name):
    return name.split("#")[0]


def call_pattern(name, language, method):
    bare = re.escape(name)
    if language == "ruby":
        # Ruby calls need no parentheses: a bare word or `.name` is a call.
        return re.compile(r"(?:(?<=\.)|(?<![\w@$:.]))" + bare + r"(?![\w?!=])(?!\s*=[^=~>])")
    if language == "rust":
        generic = r"(?:::<[^>]*>)?"
    elif language == "js":
        generic = r"(?:<[^()]*>)?"
    elif language == "go":
        generic = r"(?:\[[^()]*\])?"
    else:
        generic = ""
    lead = r"(?<=[.])" if method and language != "rust" else r"(?<![\w$])"
    if language == "rust" and method:
        lead = r"(?<=[.:])"
    # A JS tagged template (`tag\`...\``) is a call too.
    opening = r"\s*(?:\(|`)" if language == "js" else r"\s*\("
    return re.compile(lead + bare + generic + opening)


def definition_like(text, name, language):
    n = re.escape(name)
    forms = {
        "go": r"^\s*func\s*(\([^)]*\)\s*)?" + n + r"\b",
        "js": r"^\s*(export\s+)?(default\s+)?(async\s+)?(function\s*\*?\s*" + n + r"\b|(static\s+|get\s+|set\s+|async\s+|public\s+|private\s+|protected\s+|readonly\s+|override\s+)*" + n + r"\s*(<[^()]*>)?\s*\([^)]*\)\s*(:[^{]*)?\{\s*$)",
        "ruby": r"^\s*def\s+(self\.)?" + n + r"\b",
        "rust": r"^\s*(pub(\([^)]*\))?\s+)?(const\s+)?(async\s+)?(unsafe\s+)?fn\s+" + n + r"\b",
        "python": r"^\s*(async\s+)?def\s+" + n + r"\b",
    }
    form = forms.get(language)
    return bool(form and re.search(form, text))


def load_verdicts(path):
    exact, rules = {}, {}
    if not path or not os.path.exists(path):
        return exact, rules
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            parts = line.split("\t")
            if len(parts) < 3:
                continue
            fqn, where, verdict = parts[0], parts[1], parts[2].strip()
            if where.startswith("re:"):
                rules.setdefault(fqn, []).append((re.compile(where[3:]), verdict))
            else:
                exact[(fqn, where)] = verdict
    return exact, rules


def comment_line(text):
    t = text.lstrip()
    return t.startswith(("//", "/*", "* ", "#")) or t == "*"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repo", required=True)
    ap.add_argument("--bin", default=os.environ.get("ZN_BIN", "zelto-norvak"))
    ap.add_argument("--top", type=int, default=10)
    ap.add_argument("--symbol", action="append", default=[])
    ap.add_argument("--verdicts", default="")
    ap.add_argument("--show", action="store_true", help="print every site (listed and grep) with its verdict")
    ap.add_argument("--label", default="")
    args = ap.parse_args()
    root = os.path.realpath(args.repo)
    db = sqlite3.connect("file:" + os.path.join(root, "memory/codebase-index/index.db") + "?mode=ro", uri=True)
    exact, rules = load_verdicts(args.verdicts)

    if args.symbol:
        chosen = []
        for fqn in args.symbol:
            row = db.execute(
                "SELECT s.id, s.fqn, s.name, s.kind, f.path, s.start_line, s.end_line FROM symbols s "
                "JOIN files f ON f.id = s.file_id WHERE s.fqn = ? LIMIT 1", (fqn,)).fetchone()
            if row:
                chosen.append(row)
    else:
        chosen = db.execute(
            "SELECT t.id, t.fqn, t.name, t.kind, f.path, t.start_line, t.end_line FROM edges e "
            "JOIN symbols t ON t.id = e.target_id JOIN files f ON f.id = t.file_id "
            "WHERE e.kind = 'call' AND t.kind IN ('function', 'method') "
            "GROUP BY t.id ORDER BY COUNT(DISTINCT e.source_id) DESC, t.fqn LIMIT ?", (args.top,)).fetchall()

    tracked = subprocess.run(["git", "-C", root, "ls-files", "-z"], capture_output=True, check=True).stdout
    files = [p for p in tracked.decode().split("\0") if p and not p.startswith("memory/")]
    texts = {}

    def lines_of(path):
        if path not in texts:
            try:
                with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                    texts[path] = f.read().split("\n")
            except OSError:
                texts[path] = []
        return texts[path]

    def verdict(fqn, where, text):
        if (fqn, where) in exact:
            return exact[(fqn, where)]
        for pattern, value in rules.get(fqn, []):
            if pattern.search(f"{where}: {text}"):
                return value
        return "?"

    print(f"cores {os.cpu_count()} load {open('/proc/loadavg').read().split()[0]} tree {root} {args.label}".rstrip())
    rows_out = []
    read_lines = set()
    for sid, fqn, name, kind, path, start, end in chosen:
        language = family(path)
        bare = short_name(name)
        method = kind == "method"
        pattern = call_pattern(bare, language, method)
        # In a listed caller every mention is shown: a caller whose only
        # mention is no call is judged by reading that line.
        mention = re.compile(r"(?<![\w$@])" + re.escape(bare) + r"(?![\w$])")
        callers, name_only_count, offset, reply = [], 0, 0, {}
        while True:  # the tool pages at 200
            answer = subprocess.run(
                [args.bin, "--repo-root", root, "query", "symbol", "--action", "callers", "--fqn", fqn,
                 "--limit", "200", "--offset", str(offset)], capture_output=True, text=True)
            try:
                reply = json.loads(answer.stdout)
            except json.JSONDecodeError:
                print(f"{fqn}: no answer: {answer.stdout[:200]} {answer.stderr[:200]}", file=sys.stderr)
                break
            if "error" in reply:
                print(f"{fqn}: {reply['error']}", file=sys.stderr)
            page = reply.get("callers", [])
            callers += page
            offset += len(page)
            if not page or not reply.get("has_more"):
                break
        spans = []  # (file, start, end) of each listed caller
        right = wrong = name_only = unjudged = wrong_marked = 0
        if args.show:
            print(f"\n## {fqn} ({kind} {path}:{start}) listed {len(callers)}")
        for caller in callers:
            c_file, c_line, c_fqn = caller.get("file"), caller.get("line"), caller.get("fqn")
            row = db.execute(
                "SELECT s.start_line, s.end_line FROM symbols s JOIN files f ON f.id = s.file_id "
                "WHERE s.fqn = ? AND f.path = ? AND s.start_line = ? LIMIT 1", (c_fqn, c_file, c_line)).fetchone()
            outside = None
            if c_fqn == c_file:
                # Code at the top of the file: the caller is the file itself,
                # and its lines are those no other symbol of the file holds.
                c_line, c_end = 1, len(lines_of(c_file))
                outside = set(range(1, c_end + 1))
                for start_line, end_line in db.execute(
                        "SELECT s.start_line, s.end_line FROM symbols s JOIN files f ON f.id = s.file_id "
                        "WHERE f.path = ? AND s.fqn != ?", (c_file, c_file)):
                    outside.difference_update(range(start_line, end_line + 1))
            elif row:
                c_end = row[1]
            else:
                c_end = c_line
            spans.append((c_file, c_line, c_end, outside))
            text = lines_of(c_file)
            sites = []
            for n in range(max(1, c_line), min(len(text), c_end) + 1):
                if outside is not None and n not in outside:
                    continue
                if mention.search(text[n - 1]) and not comment_line(text[n - 1]) and not (c_file == path and n == start):
                    sites.append((n, text[n - 1]))
            marks = [verdict(fqn, f"{c_file}:{n}", t) for n, t in sites]
            for n, _ in sites:
                read_lines.add((c_file, n))
            if "R" in marks:
                right += 1
                judged = "R"
            elif not sites or all(m == "W" for m in marks):
                wrong += 1
                judged = "W"
            else:
                unjudged += 1
                judged = "?"
            if caller.get("by_name_only"):
                name_only += 1
                wrong_marked += judged == "W"
            if args.show:
                tag = " by_name_only" if caller.get("by_name_only") else ""
                print(f"  caller {judged} {c_fqn} {c_file}:{c_line}-{c_end}{tag}" + ("" if sites else " (no site)"))
                for (n, t), m in zip(sites, marks):
                    print(f"    {m} {c_file}:{n}: {t.strip()[:160]}")
        # The grep: every call-like site of the name in the symbol's language.
        real = found = 0
        grep_unjudged = 0
        if args.show:
            print(f"  grep sites:")
        for other in files:
            if family(other) != language:
                continue
            for n, t in enumerate(lines_of(other), 1):
                if comment_line(t) or not pattern.search(t) or (other == path and n == start) or definition_like(t, bare, language):
                    continue
                m = verdict(fqn, f"{other}:{n}", t)
                read_lines.add((other, n))
                held = any(f == other and s <= n <= e and (o is None or n in o) for f, s, e, o in spans)
                if m == "R":
                    real += 1
                    found += held
                elif m == "?":
                    grep_unjudged += 1
                if args.show and (m != "W" or held):
                    print(f"    {m} {'found' if held else 'MISSED'} {other}:{n}: {t.strip()[:160]}")
        rows_out.append((fqn, len(callers), right, wrong, name_only, wrong - wrong_marked, unjudged, real, found, grep_unjudged))

    print(f"\n| symbol | listed | right | wrong | by_name_only | wrong not marked | unjudged | real grep sites | found | grep unjudged |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    totals = [0] * 9
    for row in rows_out:
        print("| `" + row[0] + "` | " + " | ".join(str(v) for v in row[1:]) + " |")
        totals = [a + b for a, b in zip(totals, row[1:])]
    print("| total | " + " | ".join(str(v) for v in totals) + " |")
    print(f"lines read (distinct sites shown): {len(read_lines)}")


if __name__ == "__main__":
    main()
