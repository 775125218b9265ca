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
# With --sqlite-floor it then runs parse_bench over the copy with as many
# threads as the CPUs this process may use, and adds parse_s, pass_vs_parse
# (full_index_s / parse_s), floor_s (discovery, the parse alone and SQLite's
# own tail: what no pass of this schema can go below) and floor_vs_ctags.
#
# INDEX_BENCH and PARSE_BENCH name the programs (default: build/release/
# beside this script's checkout).
#
# RUNS=N (default 1) interleaves N runs of ctags and of index_bench (and of
# BASELINE, another build's index_bench, when set) on the same copy, the
# index data removed before each pass, and prints the medians: the pass,
# each phase, the serial tail (edge indexes and pending references) and its
# share of the pass, ctags and the ratio, for each build. Run it under
# `taskset -c 0,1` for two cores; `cores` is what the process may use.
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
parse_bench="${PARSE_BENCH:-$here/build/release/parse_bench}"
with_floor=0
for option in "$@"; do [ "$option" = --sqlite-floor ] && with_floor=1; done
if [ $with_floor = 1 ] && [ ! -x "$parse_bench" ]; then
  echo "$0: parse_bench not found at $parse_bench (set PARSE_BENCH)" >&2
  exit 2
fi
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

runs="${RUNS:-1}"
if [ "$runs" -gt 1 ] || [ -n "${BASELINE:-}" ]; then
  builds=("$bench")
  if [ -n "${BASELINE:-}" ]; then
    [ -x "$BASELINE" ] || { echo "$0: BASELINE is not a program: $BASELINE" >&2; exit 2; }
    builds=("$BASELINE" "$bench")
  fi
  lines="$work/runs.jsonl"
  : >"$lines"
  for ((run = 1; run <= runs; run++)); do
    # Nor may ctags read what the last pass left in the copy (its graph.json
    # and report would count against ctags).
    rm -rf "$copy/memory/codebase-index"
    sync
    start="$(date +%s.%N)"
    ctags -R -f "$work/tags" "$copy" 2>/dev/null
    end="$(date +%s.%N)"
    rm -f "$work/tags"
    sync
    printf '{"build":"ctags","run":%d,"seconds":%s}\n' "$run" "$(python3 -c "print(round($end - $start, 3))")" >>"$lines"
    for build in "${builds[@]}"; do
      rm -rf "$copy/memory/codebase-index"
      out="$("$build" "$@" "$copy" | tail -n 1)"
      sync
      printf '{"build":"%s","run":%d,"figures":%s}\n' "$build" "$run" "$out" >>"$lines"
    done
    tail -n $((${#builds[@]} + 1)) "$lines"
  done
  LINES_FILE="$lines" CORES="$cores" LOAD="$load_before" python3 - <<'EOF'
import json, os, statistics
rows = [json.loads(line) for line in open(os.environ["LINES_FILE"])]
ctags = [r["seconds"] for r in rows if r["build"] == "ctags"]
load_after = float(open("/proc/loadavg").read().split()[0])
median = lambda values: round(statistics.median(values), 3)
summary = {"runs": len(ctags), "cores": int(os.environ["CORES"]), "load_before": float(os.environ["LOAD"]),
           "load_after": load_after, "ctags_s": median(ctags), "builds": {}}
for build in dict.fromkeys(r["build"] for r in rows if r["build"] != "ctags"):
    figures = [r["figures"] for r in rows if r["build"] == build]
    phases = {}
    for name in dict.fromkeys(p for f in figures for p in f["phases"]):
        phases[name] = median([f["phases"].get(name, 0.0) for f in figures])
    tail = [f["phases"].get("edge_indexes", 0.0) + f["phases"].get("pending_refs", 0.0) for f in figures]
    summary["builds"][build] = {
        "full_index_s": median([f["full_index_s"] for f in figures]),
        "all_s": [f["full_index_s"] for f in figures],
        "phases": phases,
        "serial_tail_s": median(tail),
        "serial_tail_share": median([t / f["full_index_s"] for t, f in zip(tail, figures) if f["full_index_s"] > 0]),
        # Each pass against the ctags run just before it.
        "ratio_vs_ctags": median([f["full_index_s"] / c for f, c in zip(figures, ctags) if c > 0]),
        "files": figures[-1]["files"], "symbols": figures[-1]["symbols"], "edges": figures[-1]["edges"],
        "pending_refs": figures[-1]["pending_refs"],
    }
print(json.dumps(summary, separators=(",", ":")))
EOF
  exit 0
fi

start="$(date +%s.%N)"
ctags -R -f "$work/tags" "$copy" 2>/dev/null
end="$(date +%s.%N)"
ctags_s="$(python3 -c "print(round($end - $start, 3))")"
# Nor should the pass pay for the tags file ctags leaves to write back.
sync

bench_out="$("$bench" "$@" "$copy")"
echo "$bench_out"
parse_out='{}'
if [ $with_floor = 1 ]; then
  # The pass's report is no source file; the parse covers the corpus alone.
  rm -rf "$copy/memory/codebase-index"
  parse_out="$("$parse_bench" "$copy" "$cores" 2>/dev/null | tail -n 1)"
fi
BENCH_JSON="$(printf '%s\n' "$bench_out" | tail -n 1)" PARSE_JSON="$parse_out" CTAGS_S="$ctags_s" CORES="$cores" \
LOAD="$load_before" python3 - <<'EOF'
import json, os
figures = json.loads(os.environ["BENCH_JSON"])
parse = json.loads(os.environ["PARSE_JSON"])
ctags_s = float(os.environ["CTAGS_S"])
figures["ctags_s"] = ctags_s
figures["ratio_vs_ctags"] = round(figures["full_index_s"] / ctags_s, 2) if ctags_s > 0 else None
if "full_index_with_report_s" in figures:
    figures["ratio_with_report"] = round(figures["full_index_with_report_s"] / ctags_s, 2) if ctags_s > 0 else None
if "seconds" in parse and "sqlite_floor" in figures:
    parse_s = parse["seconds"]
    figures["parse_s"] = round(parse_s, 3)
    figures["pass_vs_parse"] = round(figures["full_index_s"] / parse_s, 2) if parse_s > 0 else None
    floor_s = figures["phases"].get("discovery", 0) + parse_s + figures["sqlite_floor"]["tail_s"]
    figures["floor_s"] = round(floor_s, 3)
    figures["floor_vs_ctags"] = round(floor_s / ctags_s, 2) if ctags_s > 0 else None
figures["cores"] = int(os.environ["CORES"])
figures["load_before"] = float(os.environ["LOAD"])
print(json.dumps(figures, separators=(",", ":")))
EOF
