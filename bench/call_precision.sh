#!/usr/bin/env bash
# call_precision.sh REPO_DIR [call_precision.py options...]
#
# Copies the Python tree REPO_DIR to a temporary git repository, indexes it
# with index_bench (INDEX_BENCH, default build/release/ beside this script's
# checkout; with BASELINE, another build's index_bench, as well, on the same
# copy) and prints, per edge resolution, how many of a sample of the index's
# call edges jedi (Debian's python3-jedi) sends to the same definition:
# right, wrong, unknown and the precision right / (right + wrong). Each
# build's lines are labelled with its program; the cores and the load
# average before the runs come first.
set -euo pipefail

if [ $# -lt 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 REPO_DIR [call_precision.py options...]" >&2
  exit 2
fi
repo="$(cd "$1" && pwd)"
shift
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bench="${INDEX_BENCH:-$here/build/release/index_bench}"
[ -x "$bench" ] || { echo "$0: index_bench not found at $bench (set INDEX_BENCH)" >&2; exit 2; }
python3 -c 'import jedi' 2>/dev/null || { echo "$0: jedi not found (apt-get install python3-jedi)" >&2; exit 2; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# Named after the tree, so that its imports of itself by absolute name
# (`from parso.utils import ...`) are read from the copy.
copy="$work/$(basename "$repo")"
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

builds=()
[ -n "${BASELINE:-}" ] && builds+=("$BASELINE")
builds+=("$bench")
for build in "${builds[@]}"; do
  rm -rf "$copy/memory/codebase-index"
  db="$work/index.db"
  "$build" --full-only --db "$db" "$copy" >"$work/index.log" 2>&1 || { cat "$work/index.log" >&2; exit 1; }
  python3 "$here/bench/call_precision.py" --db "$db" --root "$copy" --origin "$repo" --label "$build" "$@"
  rm -f "$db" "$db-wal" "$db-shm"
done
