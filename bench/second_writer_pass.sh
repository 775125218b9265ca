#!/usr/bin/env bash
# A first pass on a git tree while a second process (python3's sqlite3)
# takes the index's write lock again and again (1.5 s held, 0.3 s free)
# for the length of the pass: the pass must end complete, equal to a clean
# index of the tree (compared as bench/fullsize_proof.sh compares), with
# SQLite's checks clean. Give a second build directory to run the same
# beside it (an older build, for a figure before/after).
#
#   bench/second_writer_pass.sh WORK_DIR REPO BUILD_DIR [BUILD_DIR ...]
set -u
work=$1
repo=$2
shift 2
mkdir -p "$work"
source <(sed -n '/^dump() {/,/^}/p' "$(dirname "$0")/fullsize_proof.sh")
cat >"$work/hold.py" <<'PY'
import os, sqlite3, sys, time
path, seconds = sys.argv[1], float(sys.argv[2])
while not os.path.exists(path):
    time.sleep(0.01)
time.sleep(0.5)
c = sqlite3.connect(path, isolation_level=None, timeout=30)
held = 0
end = time.time() + seconds
while time.time() < end:
    try:
        c.execute('BEGIN IMMEDIATE')
        c.execute("INSERT OR REPLACE INTO memories (key, value) VALUES ('theirs', ?)", (str(held),))
        time.sleep(1.5)
        c.execute('COMMIT')
        held += 1
    except sqlite3.Error as e:
        print('writer:', e)
        try:
            c.execute('ROLLBACK')
        except sqlite3.Error:
            pass
    time.sleep(0.3)
print('held', held)
PY
rm -rf "$work/clean"
mkdir -p "$work/clean"
"$(echo "$1")/lifecycle_crash_child" "$repo" "$work/clean" 2>/dev/null
dump "$work/clean/index.db" >"$work/clean.rows"
echo "clean: $(wc -l <"$work/clean.rows") rows; cores $(nproc); load $(cut -d' ' -f1-3 /proc/loadavg)"
n=0
for build in "$@"; do
  n=$((n + 1))
  d="$work/beside-$n"
  rm -rf "$d"
  mkdir -p "$d"
  python3 "$work/hold.py" "$d/index.db" 20 >"$d.writer" 2>&1 &
  writer=$!
  t=$(date +%s.%N)
  "$build/lifecycle_crash_child" "$repo" "$d" 2>"$d.log"
  rc=$?
  took=$(echo "$(date +%s.%N) - $t" | bc)
  wait "$writer"
  dump "$d/index.db" >"$d.rows"
  if cmp -s "$d.rows" "$work/clean.rows"; then verdict=equal; else verdict=DIFFERENT; fi
  echo "$build: rc=$rc ${took}s $verdict rows=$(wc -l <"$d.rows") files=$(sqlite3 "$d/index.db" 'SELECT COUNT(*) FROM files') integrity=$(sqlite3 "$d/index.db" 'PRAGMA integrity_check' | head -1) fk_violations=$(sqlite3 "$d/index.db" 'PRAGMA foreign_key_check' | wc -l) writer: $(tail -1 "$d.writer")"
done
