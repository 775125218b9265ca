#!/usr/bin/env bash
# Builds the frame fuzzer with clang (libFuzzer + AddressSanitizer + UBSan)
# and runs it for a bounded time. Not part of the CMake build or the test
# suite; optional in CI.
#
#   fuzz/run.sh [seconds=60] [extra libFuzzer flags...]
#
# The corpus grows in build/fuzz/corpus (seeded from fuzz/seeds); crashes
# land in build/fuzz/artifacts.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
shift || true
out="$here/build/fuzz"
mkdir -p "$out/corpus" "$out/artifacts" "$out/obj"

cxx="${CXX_FUZZ:-clang++}"
# Asio 1.22 looks for coroutines in libc++'s experimental header under clang;
# with libstdc++ it must be told that <coroutine> is there.
# UBSan's function check makes clang 14 fail on coroutine frames ("Cannot
# represent a difference across sections"); the other checks stay on.
flags=(-DASIO_HAS_CO_AWAIT=1 -DASIO_HAS_STD_COROUTINE=1 -std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
       -DASIO_STANDALONE -DASIO_DISABLE_STD_ALIGNED_ALLOC -I"$here/src" $(pkg-config --cflags icu-uc))
sources=(
  src/transport/protocol.cpp src/transport/stream.cpp
  src/runtime/cancel.cpp src/runtime/loop.cpp src/runtime/sync.cpp src/runtime/task.cpp src/runtime/timers.cpp
  src/kit/json.cpp src/kit/log.cpp src/kit/text.cpp src/kit/repr.cpp src/kit/digest.cpp src/exceptions.cpp
)

objects=()
for src in "${sources[@]}" fuzz/frame_fuzz.cpp; do
  obj="$out/obj/$(echo "$src" | tr '/' '_').o"
  if [ ! -f "$obj" ] || [ "$here/$src" -nt "$obj" ]; then
    echo "compiling $src"
    "$cxx" "${flags[@]}" -c "$here/$src" -o "$obj"
  fi
  objects+=("$obj")
done
"$cxx" -fsanitize=fuzzer,address,undefined "${objects[@]}" -o "$out/frame_fuzz" \
  -lfmt -lcrypto $(pkg-config --libs icu-uc icu-i18n) -pthread

seeds=()
[ -d "$here/fuzz/seeds" ] && seeds=("$here/fuzz/seeds")
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
exec "$out/frame_fuzz" -max_total_time="$seconds" -max_len=16384 -timeout=20 \
  -artifact_prefix="$out/artifacts/" "$@" "$out/corpus" "${seeds[@]}"
