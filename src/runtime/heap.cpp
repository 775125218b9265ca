#include "runtime/heap.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#ifdef ZN_HAVE_JEMALLOC
#include <jemalloc/jemalloc.h>

// Read by jemalloc when it starts (the build asks the linker to keep this
// object in every program; see CMakeLists.txt). Why not its defaults:
//  - narenas: four arenas per CPU, each holding the pages its threads
//    freed until they decay, made a full pass over the Go standard library
//    on 15 cores peak at about 650 MiB against 350 with glibc; sixteen
//    arenas keep the parser threads' speed.
//  - background_thread, dirty_decay_ms: freed pages go back to the system
//    within about a second (the peak of that pass then stays within 10-15%
//    of glibc's, and below it on two cores), purged by jemalloc's own
//    threads. Purged by the threads that free them, as jemalloc does
//    without its threads, the same decay cost the pass 20,000 purges in
//    its parser threads, each of which stops all of the process's threads
//    to flush their address translations; a purge at the end of a pass
//    held "ready" back 60 ms on Go.
const char* malloc_conf = "narenas:16,background_thread:true,dirty_decay_ms:1000";
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace zn::rt {

bool heap_is_jemalloc() {
#ifdef ZN_HAVE_JEMALLOC
  // Linking jemalloc does not make it the process's malloc (a library whose
  // malloc came first in the search order would win): a block taken from
  // plain malloc must show in jemalloc's count of this thread's bytes.
  constexpr size_t kProbeBytes = size_t{1} << 16;
  uint64_t before = 0;
  uint64_t after = 0;
  size_t size = sizeof(uint64_t);
  if (mallctl("thread.allocated", &before, &size, nullptr, 0) != 0) return false;
  void* volatile block = std::malloc(kProbeBytes);
  size = sizeof(uint64_t);
  const int read = mallctl("thread.allocated", &after, &size, nullptr, 0);
  std::free(block);
  return read == 0 && after - before >= kProbeBytes;
#else
  return false;
#endif
}

void release_free_heap() {
#ifdef ZN_HAVE_JEMALLOC
  // Every arena's unused dirty pages, at once rather than at the decay's pace.
  static_assert(MALLCTL_ARENAS_ALL == 4096, "the name below spells MALLCTL_ARENAS_ALL");
  mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
#endif
#ifdef __GLIBC__
  // glibc's heap: the whole process's without jemalloc, SQLite's with it
  // (src/storage/database/database.cpp says why).
  malloc_trim(0);
#endif
}

}  // namespace zn::rt
