#!/usr/bin/env bash
# java_call_precision.sh REPO_DIR [java_call_precision.py options...] [-- javac options...]
#
# Copies the Java tree REPO_DIR to a temporary git repository, indexes it
# with index_bench (INDEX_BENCH, default build/release/ beside this script's
# checkout; with BASELINE, another build's index_bench, as well, on the same
# copy), attributes the copy with the JDK's compiler (bench/java_calls/
# JavaCalls.java, compiled here with javac; no class files of the tree are
# written) and prints, per edge resolution, how many of the index's call
# edges go where the compiler binds the call (right, dispatch, wrong, nocall,
# precision), then the recall of the compiler's calls of the tree's own
# methods. The javac options after `--` are handed to the compiler as they
# stand, with @ROOT replaced by the copy's path: a package of the JDK's own
# sources is compiled as a patch of its module, e.g.
#
#   unzip -q "$JAVA_HOME/lib/src.zip" 'java.base/java/util/concurrent/*' -d /tmp/jdk
#   bench/java_call_precision.sh /tmp/jdk/java.base -- --patch-module java.base=@ROOT
#
# The compiler's diagnostics are counted (a tree that does not attribute
# cleanly leaves calls unbound, which the figures then miss). Each build's
# lines are labelled with its program; the cores and the load average come
# first.
set -euo pipefail

if [ $# -lt 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 REPO_DIR [java_call_precision.py options...] [-- javac options...]" >&2
  exit 2
fi
repo="$(cd "$1" && pwd)"
shift
py_args=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do py_args+=("$1"); shift; done
[ $# -gt 0 ] && shift
javac_args=("$@")
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bench="${INDEX_BENCH:-$here/build/release/index_bench}"
[ -x "$bench" ] || { echo "$0: index_bench not found at $bench (set INDEX_BENCH)" >&2; exit 2; }
command -v javac >/dev/null && command -v java >/dev/null ||
  { echo "$0: javac/java not found (apt-get install openjdk-17-jdk-headless)" >&2; exit 2; }
command -v python3 >/dev/null || { echo "$0: python3 not found" >&2; exit 2; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
copy="$work/repo"
mkdir -p "$copy"
cp -a "$repo/." "$copy"
rm -rf "$copy/.git" "$copy/memory/codebase-index"
(
  cd "$copy"
  git init -q
  git add -A
  git -c gc.auto=0 -c maintenance.auto=false -c user.name=bench -c user.email=bench@localhost commit -qm corpus
)
sync
echo "cores $(nproc) load $(cut -d' ' -f1 /proc/loadavg)"

mkdir -p "$work/classes"
javac -d "$work/classes" "$here/bench/java_calls/JavaCalls.java"
resolved=()
for arg in ${javac_args[@]+"${javac_args[@]}"}; do resolved+=("${arg//@ROOT/$copy}"); done
began=$(date +%s%N)
java -cp "$work/classes" JavaCalls "$copy" ${resolved[@]+"${resolved[@]}"} >"$work/calls.tsv" 2>"$work/javac.log" || true
echo "compiler: $(grep -c '^call' "$work/calls.tsv") call sites, $(grep -c '^decl' "$work/calls.tsv") methods," \
  "$(grep -c ': error:' "$work/javac.log" || true) errors, $(( ($(date +%s%N) - began) / 1000000 )) ms"
if [ -n "${KEEP_CALLS:-}" ]; then cp "$work/calls.tsv" "$KEEP_CALLS"; fi

builds=()
[ -n "${BASELINE:-}" ] && builds+=("$BASELINE")
builds+=("$bench")
for build in "${builds[@]}"; do
  rm -rf "$copy/memory/codebase-index"
  db="$work/index.db"
  "$build" --full-only --db "$db" "$copy" >"$work/index.log" 2>&1 || { cat "$work/index.log" >&2; exit 1; }
  python3 "$here/bench/java_call_precision.py" --db "$db" --calls "$work/calls.tsv" --label "$build" \
    ${py_args[@]+"${py_args[@]}"}
  rm -f "$db" "$db-wal" "$db-shm"
done
