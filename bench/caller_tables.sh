#!/usr/bin/env bash
# caller_tables.sh TREE...
#
# For each git working tree TREE (a copy of a real project, committed): starts
# its worker with ZN_BIN (default build/release/zelto-norvak beside this
# script's checkout), waits until its index is ready, then prints the callers
# table (caller_tables.py with bench/caller_verdicts/<name>.tsv, the
# reader's verdicts) and the trace-frame counts (trace_frames.py with
# bench/trace_frames/<name>.txt), where those files exist; <name> is the
# tree's folder name. Run it with HOME, XDG_*_HOME and NORVAK_TEST_SOCKET_BASE
# pointing at folders of your own, so that the daemon it starts is yours
# alone; stop it with `zelto-norvak daemon stop`.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${ZN_BIN:-$here/build/release/zelto-norvak}"
[ -x "$bin" ] || { echo "$0: zelto-norvak not found at $bin (set ZN_BIN)" >&2; exit 2; }
echo "cores $(nproc) load $(cut -d' ' -f1 /proc/loadavg) bin $bin"
for tree in "$@"; do
  tree="$(cd "$tree" && pwd)"
  name="$(basename "$tree")"
  (cd "$tree" && "$bin" start >/dev/null)
  for _ in $(seq 1 600); do
    (cd "$tree" && "$bin" status 2>/dev/null | grep -q '^Index: *ready') && break
    sleep 1
  done
  echo "### $name"
  if [ -f "$here/bench/caller_verdicts/$name.tsv" ]; then
    python3 "$here/bench/caller_tables.py" --repo "$tree" --bin "$bin" \
      --verdicts "$here/bench/caller_verdicts/$name.tsv" 2>/dev/null | sed -n '/^| symbol/,$p'
  fi
  if [ -f "$here/bench/trace_frames/$name.txt" ]; then
    python3 "$here/bench/trace_frames.py" --repo "$tree" --bin "$bin" --frames "$here/bench/trace_frames/$name.txt"
  fi
done
