#!/usr/bin/env bash
# compare.sh REPO_DIR [index_bench options...]
#
# Copies REPO_DIR to a temporary git repository (all files committed), times
# `ctags -R` (Debian's universal-ctags) over the copy, runs index_bench on the
# same copy, and prints index_bench's output followed, as the last line, by
# one JSON object: index_bench's fields plus ctags_s, ratio_vs_ctags
# (full_index_s / ctags_s; the pass without its REPORT.md refresh),
# ratio_with_report, cores and the load average before the runs.
#
# INDEX_BENCH names the index_bench program (default: build/release/index_bench
# beside this script's checkout).
set -euo pipefail

if [ $# -lt 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 REPO_DIR [index_bench options...]" >&2
  exit 2
fi
repo="$(cd "$1" && pwd)"
shift
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bench="${INDEX_BENCH:-$here/build/release/index_bench}"
[ -x "$bench" ] || { echo "$0: index_bench not found at $bench (set INDEX_BENCH)" >&2; exit 2; }
command -v ctags >/dev/null || { echo "$0: ctags not found (apt-get install universal-ctags)" >&2; exit 2; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
copy="$work/repo"
cp -a "$repo/." "$copy"
# Without the index data an earlier run may have left in the corpus (its
# graph.json is a megabyte ctags would read too).
rm -rf "$copy/.git" "$copy/memory/codebase-index"
(
  cd "$copy"
  git init -q
  git add -A
  # No automatic gc: after a commit of thousands of loose objects git starts
  # a detached `gc --auto`, whose packing would run beside both timed runs.
  git -c gc.auto=0 -c maintenance.auto=false -c user.name=bench -c user.email=bench@localhost commit -qm corpus
)

# The copy and its commit leave hundreds of megabytes to write back; let the
# disk settle so that neither timed run pays for them.
sync

load_before="$(cut -d' ' -f1 /proc/loadavg)"
cores="$(nproc)"

start="$(date +%s.%N)"
ctags -R -f "$work/tags" "$copy" 2>/dev/null
end="$(date +%s.%N)"
ctags_s="$(python3 -c "print(round($end - $start, 3))")"

bench_out="$("$bench" "$@" "$copy")"
echo "$bench_out"
BENCH_JSON="$(printf '%s\n' "$bench_out" | tail -n 1)" CTAGS_S="$ctags_s" CORES="$cores" LOAD="$load_before" \
python3 - <<'EOF'
import json, os
figures = json.loads(os.environ["BENCH_JSON"])
ctags_s = float(os.environ["CTAGS_S"])
figures["ctags_s"] = ctags_s
figures["ratio_vs_ctags"] = round(figures["full_index_s"] / ctags_s, 2) if ctags_s > 0 else None
if "full_index_with_report_s" in figures:
    figures["ratio_with_report"] = round(figures["full_index_with_report_s"] / ctags_s, 2) if ctags_s > 0 else None
figures["cores"] = int(os.environ["CORES"])
figures["load_before"] = float(os.environ["LOAD"])
print(json.dumps(figures, separators=(",", ":")))
EOF
