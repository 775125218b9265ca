#!/usr/bin/env bash
# Builds the libFuzzer targets (the CMake targets of ZN_BUILD_FUZZ: the part
# of the library they reach, instrumented, linked into each fuzzer) with clang and runs
# each for a bounded time, side by side. Needs clang; scripts/test calls it
# after the test suites when clang is there.
#
#   fuzz/run.sh [seconds per fuzzer = 30] [fuzzer names...]
#
# The fuzzers: frame_fuzz (frames and JSON-RPC from a peer), stdin_lines_fuzz
# (the shim's standard-input line reader), tool_args_fuzz (the tool argument
# reader). Each grows its corpus in build/fuzz/corpus/<name> (seeded from
# fuzz/seeds/<name>); a finding lands in build/fuzz/artifacts/ and makes the
# script fail. The last line per fuzzer says how many runs it made.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-30}"
shift || true
names=("$@")
[ ${#names[@]} -eq 0 ] && names=(frame_fuzz stdin_lines_fuzz tool_args_fuzz)
out="$here/build/fuzz"
jobs="${ZN_FUZZ_JOBS:-$(nproc)}"

export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1
cmake -S "$here" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER="${CC_FUZZ:-clang}" -DCMAKE_CXX_COMPILER="${CXX_FUZZ:-clang++}" \
      -DZN_BUILD_FUZZ=ON -DZN_BUILD_TESTS=OFF -DZN_BUILD_BENCH=OFF >/dev/null
cmake --build "$out" -j "$jobs" --target "${names[@]}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The fuzzers run side by side, each for the given time, and report in turn.
status=0
pids=()
for name in "${names[@]}"; do
  corpus="$out/corpus/$name"
  mkdir -p "$corpus" "$out/artifacts"
  seeds=()
  [ -d "$here/fuzz/seeds/${name%_fuzz}" ] && seeds=("$here/fuzz/seeds/${name%_fuzz}")
  echo "== $name (${seconds}s)"
  "$out/$name" -max_total_time="$seconds" -max_len=16384 -timeout=20 -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/$name-" "$corpus" "${seeds[@]}" >"$out/$name.log" 2>&1 &
  pids+=("$!")
done
for i in "${!names[@]}"; do
  name="${names[$i]}"
  log="$out/$name.log"
  if wait "${pids[$i]}"; then
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
    echo "$name: ${runs:-?} runs, no finding"
  else
    status=1
    tail -n 40 "$log"
    echo "$name: FINDING (see $log and $out/artifacts/)"
  fi
done
exit $status
