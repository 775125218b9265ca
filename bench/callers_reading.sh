#!/usr/bin/env bash
# callers_reading.sh python|java REPO_DIR [callers_reading.py options...] [-- javac options...]
#
# Copies REPO_DIR to a temporary git repository, indexes it with a worker of
# the real program (ZELTO_NORVAK, default build/release/zelto-norvak beside
# this script's checkout; its daemon runs in the temporary folder, with its
# own HOME, state and socket folders, and is stopped at the end), takes the
# ten busiest functions/methods of the worker's index and judges every
# caller `zelto-norvak query symbol --action callers` lists for them, then
# the recall against a grep of the name's call sites (bench/callers_reading.py
# says how). Python lines are judged by jedi, Java lines by the compiler
# (bench/java_calls/JavaCalls.java, built here with javac, given the javac
# options after `--`, @ROOT standing for the copy). Lines no judge can settle
# take their verdict from JUDGMENTS (default bench/callers_judgments/
# <basename of REPO_DIR>.tsv), lines read by a person. For Python, the
# origin of the copy (REPO_DIR) is handed to jedi's mapping, so a tree that
# imports itself by its absolute name is judged on the copy.
set -euo pipefail

if [ $# -lt 2 ] || { [ "$1" != python ] && [ "$1" != java ]; } || [ ! -d "$2" ]; then
  echo "usage: $0 python|java REPO_DIR [callers_reading.py options...] [-- javac options...]" >&2
  exit 2
fi
lang="$1"
repo="$(cd "$2" && pwd)"
shift 2
py_args=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do py_args+=("$1"); shift; done
[ $# -gt 0 ] && shift
javac_args=("$@")
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
zn="${ZELTO_NORVAK:-$here/build/release/zelto-norvak}"
[ -x "$zn" ] || { echo "$0: zelto-norvak not found at $zn (set ZELTO_NORVAK)" >&2; exit 2; }
judgments="${JUDGMENTS:-$here/bench/callers_judgments/$(basename "$repo").tsv}"
if [ "$lang" = python ]; then
  python3 -c 'import jedi' 2>/dev/null || { echo "$0: jedi not found (apt-get install python3-jedi)" >&2; exit 2; }
else
  command -v javac >/dev/null && command -v java >/dev/null ||
    { echo "$0: javac/java not found (apt-get install openjdk-17-jdk-headless)" >&2; exit 2; }
fi

work="$(mktemp -d)"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_STATE_HOME="$work/home/.local/state"
export NORVAK_TEST_SOCKET_BASE="$work/sock"
mkdir -p "$HOME" "$NORVAK_TEST_SOCKET_BASE"
cleanup() {
  "$zn" daemon stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
copy="$work/$(basename "$repo")"
mkdir -p "$copy"
cp -a "$repo/." "$copy"
rm -rf "$copy/.git" "$copy/memory/codebase-index"
find "$copy" -name __pycache__ -prune -exec rm -rf {} +
(
  cd "$copy"
  git init -q
  git add -A
  git -c gc.auto=0 -c maintenance.auto=false -c user.name=bench -c user.email=bench@localhost commit -qm corpus
)
echo "cores $(nproc) load $(cut -d' ' -f1 /proc/loadavg) program $zn"

extra=()
if [ "$lang" = java ]; then
  mkdir -p "$work/classes"
  javac -d "$work/classes" "$here/bench/java_calls/JavaCalls.java"
  resolved=()
  for arg in ${javac_args[@]+"${javac_args[@]}"}; do resolved+=("${arg//@ROOT/$copy}"); done
  java -cp "$work/classes" JavaCalls "$copy" ${resolved[@]+"${resolved[@]}"} >"$work/calls.tsv" 2>"$work/javac.log" || true
  echo "compiler: $(grep -c '^call' "$work/calls.tsv") call sites, $(grep -c ': error:' "$work/javac.log" || true) errors"
  extra+=(--calls "$work/calls.tsv")
else
  extra+=(--origin "$repo")
fi

"$zn" --repo-root "$copy" start >/dev/null
for _ in $(seq 1 600); do
  "$zn" --repo-root "$copy" status 2>/dev/null | grep -q '^Index: *ready' && break
  sleep 1
done
"$zn" --repo-root "$copy" status 2>/dev/null | grep -E '^(Index|Files):'
python3 "$here/bench/callers_reading.py" --root "$copy" --db "$copy/memory/codebase-index/index.db" --zn "$zn" \
  --lang "$lang" --judgments "$judgments" --label "$(basename "$repo")" "${extra[@]}" ${py_args[@]+"${py_args[@]}"}
