#!/usr/bin/env bash
# Full-size proof of the index's storage: on each git tree given, a first
# pass, a rebuild (a whole new index through the staging file, swapped in),
# a first pass killed with SIGKILL half way and the pass a restart runs,
# and a rebuild killed while its swap runs and the pass a restart runs; each
# ends equal to the clean index of the first pass, compared by content on
# stable columns (ids differ after a rebuild), and passes SQLite's
# integrity_check and foreign_key_check.
#
# The indexing is that of a starting worker (tests/lifecycle/crash_child,
# the program the crash tests run). The moment of the swap is found from
# outside: while the live connection has the staging file attached, the
# process holds one more descriptor of the staging file than while it
# builds it (its lock, its connection and its checkpointer's: three). The
# generation left by the kill tells whether the swap had committed (1) or
# not (0).
#
#   bench/fullsize_proof.sh BUILD_DIR WORK_DIR NAME=REPO [NAME=REPO ...]
#
# Prints one line per step; exits 1 when any step differs.
set -u
build=$1
work=$2
shift 2
child="$build/lifecycle_crash_child"
[ -x "$child" ] || { echo "no $child (build the target lifecycle_crash_child)"; exit 2; }
mkdir -p "$work"
failed=0

dump() {  # the rows of an index that a clean index must equal
  sqlite3 "$1" <<'SQL' | LC_ALL=C sort
SELECT 'file|' || path || '|' || language || '|' || content_hash FROM files;
SELECT 'symbol|' || f.path || '|' || s.fqn || '|' || s.name || '|' || s.kind || '|' || s.start_line || '|' ||
       s.end_line || '|' || IFNULL(s.signature, 'NULL') || '|' || s.is_export || '|' ||
       IFNULL(s.docstring, 'NULL') || '|' || IFNULL(s.body_digest, 'NULL')
  FROM symbols s JOIN files f ON f.id = s.file_id;
SELECT 'edge|' || s.fqn || '|' || t.fqn || '|' || e.kind || '|' || e.resolution || '|' || IFNULL(e.confidence, 'NULL')
  FROM edges e JOIN symbols s ON s.id = e.source_id JOIN symbols t ON t.id = e.target_id;
SELECT 'pending|' || s.fqn || '|' || p.target_name || '|' || p.line || '|' || p.kind
  FROM pending_references p JOIN symbols s ON s.id = p.source_symbol_id;
SELECT 'component|' || name || '|' || layer || '|' || path_pattern FROM components;
SQL
}

checks() {  # integrity_check, then the count of foreign_key_check rows
  local ok fk
  ok=$(sqlite3 "$1" "PRAGMA integrity_check" | head -1)
  fk=$(sqlite3 "$1" "PRAGMA foreign_key_check" | wc -l)
  echo "integrity=$ok fk_violations=$fk"
}

counts() {
  sqlite3 "$1" "SELECT 'files=' || (SELECT COUNT(*) FROM files) || ' symbols=' || (SELECT COUNT(*) FROM symbols) ||
    ' edges=' || (SELECT COUNT(*) FROM edges) || ' pending=' || (SELECT COUNT(*) FROM pending_references) ||
    ' components=' || (SELECT COUNT(*) FROM components)"
}

now() { date +%s.%N; }
since() { echo "$(now) - $1" | bc; }

compare() {  # NAME STEP DATA_DIR SECONDS
  local db="$3/index.db" rows verdict
  rows=$(dump "$db" | tee "$3.rows" | wc -l)
  if cmp -s "$3.rows" "$expected"; then verdict=equal; else verdict=DIFFERENT; failed=1; fi
  local c; c=$(checks "$db")
  case "$c" in "integrity=ok fk_violations=0") ;; *) failed=1 ;; esac
  printf '%s %-22s %-9s rows=%s %s %s time=%.1fs\n' "$1" "$2" "$verdict" "$rows" "$c" "$(counts "$db")" "$4"
}

fds_on() {  # descriptors the process holds on one file
  local n=0 link
  for link in /proc/"$1"/fd/*; do
    [ "$(readlink "$link" 2>/dev/null)" = "$2" ] && n=$((n + 1))
  done
  echo $n
}

for spec in "$@"; do
  name=${spec%%=*}
  repo=${spec#*=}
  base="$work/$name"
  rm -rf "$base"
  mkdir -p "$base"
  echo "== $name: $(git -C "$repo" ls-files | wc -l) files; cores $(nproc); load $(cut -d' ' -f1-3 /proc/loadavg)"

  # First pass: the clean index.
  mkdir -p "$base/clean"
  t=$(now)
  "$child" "$repo" "$base/clean" 2>"$base/clean.log" || { echo "$name first pass failed"; failed=1; continue; }
  first=$(since "$t")
  expected="$base/expected.rows"
  dump "$base/clean/index.db" >"$expected"
  compare "$name" "first-pass" "$base/clean" "$first"

  # Rebuild of a complete index.
  mkdir -p "$base/rebuild"
  cp "$base/clean/index.db" "$base/rebuild/"
  t=$(now)
  "$child" "$repo" "$base/rebuild" rebuild 2>"$base/rebuild.log" || { echo "$name rebuild failed"; failed=1; }
  compare "$name" "rebuild" "$base/rebuild" "$(since "$t")"

  # A first pass killed half way, then the restart's pass.
  mkdir -p "$base/killed-pass"
  "$child" "$repo" "$base/killed-pass" 2>"$base/killed-pass.log" &
  pid=$!
  sleep "$(echo "$first / 2" | bc -l)"  # the moment of the kill
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  left=$(checks "$base/killed-pass/index.db")
  t=$(now)
  "$child" "$repo" "$base/killed-pass" 2>>"$base/killed-pass.log" || { echo "$name restart failed"; failed=1; }
  compare "$name" "killed-pass+restart" "$base/killed-pass" "$(since "$t")"
  echo "$name   (left by the kill: $left)"

  # A rebuild killed while its swap runs, then the restart's pass: once
  # as soon as the swap is seen, once a little later.
  for when in early late; do
  mkdir -p "$base/killed-swap-$when"
  cp "$base/clean/index.db" "$base/killed-swap-$when/"
  staging=$(readlink -f "$base/killed-swap-$when")/index.db.reindex-staging
  "$child" "$repo" "$base/killed-swap-$when" rebuild 2>"$base/killed-swap-$when.log" &
  pid=$!
  seen=0
  while kill -0 "$pid" 2>/dev/null; do
    if [ "$(fds_on "$pid" "$staging")" -ge 4 ]; then
      seen=1
      break
    fi
  done
  # Somewhere inside the swap: at once, or a fraction of the time a swap
  # takes here.
  [ "$seen" = 1 ] && [ "$when" = late ] && sleep "$((RANDOM % 2)).$((RANDOM % 10))"
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  left="$(checks "$base/killed-swap-$when/index.db") generation=$(sqlite3 "$base/killed-swap-$when/index.db" 'PRAGMA user_version')"
  t=$(now)
  "$child" "$repo" "$base/killed-swap-$when" 2>>"$base/killed-swap-$when.log" || { echo "$name restart failed"; failed=1; }
  compare "$name" "killed-swap-$when+restart" "$base/killed-swap-$when" "$(since "$t")"
  echo "$name   (swap seen: $seen; left by the kill: $left)"
  done
done
exit $failed
