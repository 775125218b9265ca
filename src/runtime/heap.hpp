// The process's heap allocator: which one the program runs on, and handing
// its free memory back to the system.
//
// Contract:
//  0. A build without sanitizers links every program against jemalloc
//     (ZN_HAVE_JEMALLOC), whose malloc takes the place of glibc's for the
//     whole process (SQLite, tree-sitter, the C++ library). Its settings are
//     fixed in heap.cpp and read by jemalloc when it starts, before main.
//     A sanitized build keeps glibc's allocator under the sanitizer's.
//  1. `heap_is_jemalloc()` says whether this process's malloc is jemalloc's
//     (not merely whether the build linked it).
//  2. SQLite's memory stays glibc's under jemalloc too (see
//     src/storage/database/database.cpp).
//  3. `release_free_heap()` returns the free memory of every thread's arena,
//     in both heaps, to the system; any thread may call it, and it holds no
//     lock of ours. Each call stops all of the process's threads for a
//     moment, so callers ration it (glibc's builds call it after a large
//     parse only while the process holds more than its budget).
#pragma once

namespace zn::rt {

bool heap_is_jemalloc();

void release_free_heap();

}  // namespace zn::rt
