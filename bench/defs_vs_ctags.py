#!/usr/bin/env python3
"""defs_vs_ctags.py: the definitions a full index stores against universal-ctags's.

    bench/defs_vs_ctags.py [--index-bench PATH] [--examples N] [--json] NAME=SOURCE [NAME=SOURCE ...]

SOURCE is a folder (a Debian package's sources, such as
/usr/lib/python3/dist-packages/django) or `npm:PACKAGE@VERSION[/SUBDIR]`, an
npm package fetched with `npm pack` into the temporary folder and unpacked
there (`npm:yargs@18/build` is the package's build/ folder). Each project is copied to a
temporary folder, indexed there by `index_bench --full-only --db DB`, and
the same files (those the index stored) are given to `ctags` (Debian's
universal-ctags) with `--output-format=json`. The functions, methods and
types of both sides are compared per project, language and kind: a
definition is its file, its name and its kind's group ("callable": functions,
methods, generators, accessors; "type": classes, interfaces, structs, traits,
enums, type aliases), each name counted once per file and group (repeats,
overloads and ordinal names are one), lines not compared (ctags gives the
name's line, the index the declaration's first line). ctags's own inventions
are left out: its names for anonymous functions (`AnonymousFunction...`),
Go's blank identifier `_` (which declares nothing: `func _()`, `type _ int`)
and, in JavaScript, the object literals it calls classes (a "class" whose
line declares none). The table
gives, per group, ctags's count, the index's, those both have, and what each
side has that the other lacks, with examples of each. `--json` adds one JSON
object per project as the last lines.

INDEX_BENCH (or --index-bench) names the program (default:
build/release/index_bench beside this script's checkout). Nothing is
written outside the temporary folder.
"""

import argparse
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile

# The index's kinds, grouped.
OURS = {
    "function": "callable",
    "method": "callable",
    "class": "type",
    "interface": "type",
    "type": "type",
    "enum": "type",
    "module": "type",
}

# ctags's kinds (long names, `--fields=+K`), grouped per language; a kind
# not named here (variables, constants, fields, imports, packages, enum
# members) is no function, method or type and is not compared.
CTAGS = {
    "JavaScript": {
        "function": "callable",
        "method": "callable",
        "generator": "callable",
        "getter": "callable",
        "setter": "callable",
        "class": "type",
    },
    "TypeScript": {
        "function": "callable",
        "method": "callable",
        "generator": "callable",
        "class": "type",
        "interface": "type",
        "enum": "type",
        "alias": "type",
    },
    "Python": {"function": "callable", "member": "callable", "class": "type"},
    "Go": {
        "func": "callable",
        "methodSpec": "callable",
        "type": "type",
        "struct": "type",
        "interface": "type",
        "talias": "type",
    },
    "Rust": {
        "function": "callable",
        "method": "callable",
        "struct": "type",
        "interface": "type",
        "enum": "type",
        "typedef": "type",
        "module": "type",
    },
    "PHP": {"function": "callable", "class": "type", "interface": "type", "trait": "type"},
    "Ruby": {"method": "callable", "singletonMethod": "callable", "class": "type", "module": "type"},
    "Java": {
        "method": "callable",
        "class": "type",
        "interface": "type",
        "enum": "type",
        "annotation": "type",
    },
}

# The index's language names for ctags's.
LANGUAGE = {
    "javascript": "JavaScript",
    "typescript": "TypeScript",
    "tsx": "TypeScript",
    "python": "Python",
    "go": "Go",
    "rust": "Rust",
    "ruby": "Ruby",
    "java": "Java",
    "php": "PHP",
}


def fetch_npm(spec, work):
    """Unpacks `npm pack PACKAGE@VERSION` below `work`; returns the folder SUBDIR names."""
    # A scoped package (`@scope/name@1`) holds one "/" of its own.
    parts = spec.split("/")
    taken = 2 if spec.startswith("@") else 1
    package, subdir = "/".join(parts[:taken]), "/".join(parts[taken:])
    fetched = os.path.join(work, "npm")
    os.makedirs(fetched, exist_ok=True)
    run = subprocess.run(["npm", "pack", "--silent", package], cwd=fetched, capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"npm pack {package} failed: {run.stderr[-2000:]}")
    tarball = os.path.join(fetched, run.stdout.strip().splitlines()[-1])
    shutil.unpack_archive(tarball, fetched)
    return os.path.join(fetched, "package", subdir)


def index_definitions(index_bench, corpus, work):
    copy = os.path.join(work, "repo")
    shutil.copytree(corpus, copy, symlinks=True)
    db = os.path.join(work, "index.db")
    run = subprocess.run([index_bench, "--full-only", "--db", db, copy], capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"index_bench failed on {corpus}: {run.stderr[-2000:]}")
    connection = sqlite3.connect(db)
    files = {}
    defs = set()
    for path, language in connection.execute("SELECT path, language FROM files"):
        files[path] = language
    for path, name, kind in connection.execute(
        "SELECT f.path, s.name, s.kind FROM symbols s JOIN files f ON f.id = s.file_id"
    ):
        group = OURS.get(kind)
        language = LANGUAGE.get(files.get(path, ""))
        if group and language:
            defs.add((language, group, path, name))
    connection.close()
    return copy, files, defs


def ctags_definitions(copy, files):
    listed = [path for path, language in files.items() if language in LANGUAGE]
    if not listed:
        return set()
    run = subprocess.run(
        ["ctags", "--output-format=json", "--fields=+nKl", "--extras=-F", "-L", "-", "-f", "-"],
        cwd=copy,
        input="\n".join(listed) + "\n",
        capture_output=True,
        text=True,
    )
    if run.returncode != 0:
        sys.exit(f"ctags failed: {run.stderr[-2000:]}")
    defs = set()
    for line in run.stdout.splitlines():
        try:
            tag = json.loads(line)
        except ValueError:
            continue
        if tag.get("_type") != "tag":
            continue
        language = tag.get("language", "")
        group = CTAGS.get(language, {}).get(tag.get("kind", ""))
        # ctags names the file's own language from its suffix; the index
        # reads .ts and .tsx as one family.
        if not group or tag["name"].startswith("AnonymousFunction"):
            continue
        if language == "Go" and tag["name"] == "_":
            continue
        if language == "JavaScript" and tag.get("kind") == "class" and "class" not in tag.get("pattern", ""):
            continue
        defs.add((language, group, tag["path"], tag["name"]))
    return defs


def compare(name, ours, theirs, examples):
    rows = []
    keys = sorted({(k[0], k[1]) for k in ours | theirs})
    for language, group in keys:
        mine = {k for k in ours if k[:2] == (language, group)}
        other = {k for k in theirs if k[:2] == (language, group)}
        both = mine & other
        only_ctags = other - mine
        only_ours = mine - other
        rows.append(
            {
                "project": name,
                "language": language,
                "group": group,
                "ctags": len(other),
                "index": len(mine),
                "both": len(both),
                "ctags_only": len(only_ctags),
                "index_only": len(only_ours),
                "ctags_only_examples": [f"{k[2]}:{k[3]}" for k in sorted(only_ctags)[:examples]],
                "index_only_examples": [f"{k[2]}:{k[3]}" for k in sorted(only_ours)[:examples]],
            }
        )
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument(
        "--index-bench",
        default=os.environ.get("INDEX_BENCH", os.path.join(here, "build", "release", "index_bench")),
    )
    parser.add_argument("--examples", type=int, default=5)
    parser.add_argument("--json", action="store_true")
    parser.add_argument("corpora", nargs="+", metavar="NAME=SOURCE")
    args = parser.parse_args()
    if not os.access(args.index_bench, os.X_OK):
        sys.exit(f"index_bench not found at {args.index_bench} (set INDEX_BENCH)")
    if shutil.which("ctags") is None:
        sys.exit("ctags not found (apt-get install universal-ctags)")
    all_rows = []
    for corpus in args.corpora:
        name, _, source = corpus.partition("=")
        with tempfile.TemporaryDirectory() as work:
            directory = fetch_npm(source[len("npm:"):], work) if source.startswith("npm:") else source
            if not directory or not os.path.isdir(directory):
                sys.exit(f"not NAME=DIR or NAME=npm:PACKAGE@VERSION: {corpus}")
            copy, files, ours = index_definitions(args.index_bench, directory, work)
            theirs = ctags_definitions(copy, files)
        all_rows += compare(name, ours, theirs, args.examples)
    print(f"cores {os.cpu_count()}, load {open('/proc/loadavg').read().split()[0]}")
    print(f"{'project':<16} {'language':<11} {'group':<9} {'ctags':>7} {'index':>7} {'both':>7} "
          f"{'ctags-only':>10} {'index-only':>10}")
    for row in all_rows:
        print(f"{row['project']:<16} {row['language']:<11} {row['group']:<9} {row['ctags']:>7} {row['index']:>7} "
              f"{row['both']:>7} {row['ctags_only']:>10} {row['index_only']:>10}")
    for row in all_rows:
        if row["ctags_only_examples"]:
            print(f"  {row['project']} {row['language']} {row['group']} ctags only: "
                  + ", ".join(row["ctags_only_examples"]))
        if row["index_only_examples"]:
            print(f"  {row['project']} {row['language']} {row['group']} index only: "
                  + ", ".join(row["index_only_examples"]))
    if args.json:
        for row in all_rows:
            print(json.dumps(row, sort_keys=True))


if __name__ == "__main__":
    main()
