#!/usr/bin/env bash
# report_cli_bench.sh REPO_DIR [BASELINE_PROGRAM]
#
# What a user waits for on `zelto-norvak report`: the command end to end
# (reading the index, opening the database, the report's queries and git
# history, writing REPORT.md and graph.json), over a fresh index of a copy of
# REPO_DIR. The copy is a new git repository (all files in one commit),
# indexed by `start` with a daemon of its own (HOME, XDG folders and socket
# folder under the work folder, so no other daemon serves it); the daemon is
# stopped before anything is timed. With BASELINE_PROGRAM (another build's
# zelto-norvak), a second copy is indexed by that build the same way, and the
# two builds' report commands run in interleaved pairs.
#
# PROGRAM names this build's program (default build/release/zelto-norvak
# beside this script), PAIRS the number of runs of each (default 5) and
# CPUS the cores the timed commands may use (default 2,3: two cores). Prints
# each run, then one JSON object: the medians, each pair's ratio (this build
# over the baseline), the cores and the load before and after.
set -euo pipefail

if [ $# -lt 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 REPO_DIR [BASELINE_PROGRAM]" >&2
  exit 2
fi
corpus="$(cd "$1" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program="${PROGRAM:-$here/build/release/zelto-norvak}"
baseline="${2:-}"
pairs="${PAIRS:-5}"
cpus="${CPUS:-2,3}"
[ -x "$program" ] || { echo "$0: no program at $program (set PROGRAM)" >&2; exit 2; }
[ -z "$baseline" ] || [ -x "$baseline" ] || { echo "$0: no program at $baseline" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/report-cli-bench.XXXXXX")"
cleanup() {
  for side in new old; do
    [ -d "$work/$side/home" ] || continue
    local bin="$program"
    [ "$side" = old ] && bin="$baseline"
    (isolate "$side" && "$bin" daemon stop >/dev/null 2>&1) || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

isolate() {
  export HOME="$work/$1/home" XDG_CONFIG_HOME="$work/$1/home/.config" \
    XDG_STATE_HOME="$work/$1/home/.local/state" NORVAK_TEST_SOCKET_BASE="$work/$1/sock"
  mkdir -p "$HOME" "$NORVAK_TEST_SOCKET_BASE"
}

# Copies the corpus to $work/SIDE/repo, commits it and indexes it with BIN.
index_copy() {
  local side="$1" bin="$2" repo="$work/$1/repo"
  mkdir -p "$work/$side"
  cp -r "$corpus" "$repo"
  # Bytecode and an earlier index are no part of the corpus.
  find "$repo" -name __pycache__ -prune -exec rm -rf {} +
  rm -rf "$repo/memory" "$repo/.git"
  git -C "$repo" init -q
  git -C "$repo" add -A
  git -C "$repo" -c user.email=bench@localhost -c user.name=bench commit -qm corpus
  (
    isolate "$side"
    cd "$repo"
    "$bin" start >/dev/null
    local waited=0
    until "$bin" status 2>/dev/null | grep -q '^Index: *ready'; do
      sleep 1
      waited=$((waited + 1))
      [ $waited -lt 1800 ] || { echo "$0: $side: the index was not ready in 30 minutes" >&2; exit 1; }
    done
    "$bin" daemon stop >/dev/null 2>&1 || true
  )
}

# The wall seconds of one report command of BIN in SIDE's copy.
time_report() {
  local side="$1" bin="$2"
  (
    isolate "$side"
    cd "$work/$side/repo"
    local start end
    start=$(date +%s.%N)
    taskset -c "$cpus" "$bin" report >/dev/null
    end=$(date +%s.%N)
    awk -v s="$start" -v e="$end" 'BEGIN {printf "%.3f\n", e - s}'
  )
}

index_copy new "$program"
[ -z "$baseline" ] || index_copy old "$baseline"

load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
new_times=()
old_times=()
ratios=()
for i in $(seq 1 "$pairs"); do
  t_new=$(time_report new "$program")
  new_times+=("$t_new")
  if [ -n "$baseline" ]; then
    t_old=$(time_report old "$baseline")
    old_times+=("$t_old")
    ratios+=("$(awk -v n="$t_new" -v o="$t_old" 'BEGIN {printf "%.3f", n / o}')")
    echo "pair $i: this build ${t_new}s, baseline ${t_old}s" >&2
  else
    echo "run $i: ${t_new}s" >&2
  fi
done
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
list() { local IFS=,; echo "[$*]"; }
cores=$(taskset -c "$cpus" nproc)
printf '{"corpus": "%s", "pairs": %s, "cores": %s, "cpus": "%s", "report_s": %s, "report_median_s": %s' \
  "$corpus" "$pairs" "$cores" "$cpus" "$(list "${new_times[@]}")" "$(median "${new_times[@]}")"
if [ -n "$baseline" ]; then
  printf ', "baseline_report_s": %s, "baseline_median_s": %s, "ratios": %s' \
    "$(list "${old_times[@]}")" "$(median "${old_times[@]}")" "$(list "${ratios[@]}")"
fi
printf ', "loadavg_before": "%s", "loadavg_after": "%s"}\n' "$load_before" "$load_after"
