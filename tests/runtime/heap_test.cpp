// The programs' heap: jemalloc with the settings the build fixes, wherever
// the build links it, and glibc's allocator under the sanitizers.
#include "runtime/heap.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include <sys/types.h>

#ifdef ZN_HAVE_JEMALLOC
#include <jemalloc/jemalloc.h>
#endif

namespace zn::rt {
namespace {

#ifdef ZN_HAVE_JEMALLOC

template <typename T>
T option(const char* name) {
  T value{};
  size_t size = sizeof(value);
  EXPECT_EQ(mallctl(name, &value, &size, nullptr, 0), 0) << name;
  return value;
}

TEST(HeapTest, TheProgramsRunOnJemallocWithTheBuildsSettings) {
  // Linked but not in use, or in use with its defaults, would both pass
  // every other test while the parsers and the peak memory lose what the
  // allocator was chosen for.
  EXPECT_TRUE(heap_is_jemalloc());
  EXPECT_EQ(option<unsigned>("opt.narenas"), 16u);
  EXPECT_EQ(option<ssize_t>("opt.dirty_decay_ms"), 10000);
  EXPECT_EQ(option<ssize_t>("opt.muzzy_decay_ms"), 0);
}

TEST(HeapTest, ReleasingTheFreeHeapHandsBackFreedPages) {
  // 64 MiB in blocks of 64 KiB (above the thread cache, below the size that
  // goes to an arena of its own), touched and freed: they stay as dirty
  // pages of this thread's arena, for up to the decay time, until released.
  constexpr size_t kBlock = size_t{64} << 10;
  std::vector<char*> blocks;
  for (int i = 0; i < 1024; ++i) {
    auto* block = static_cast<char*>(std::malloc(kBlock));
    ASSERT_NE(block, nullptr);
    for (size_t at = 0; at < kBlock; at += 4096) block[at] = 1;
    blocks.push_back(block);
  }
  for (char* block : blocks) std::free(block);
  auto dirty_pages = [] {
    uint64_t epoch = 1;
    size_t size = sizeof(epoch);
    EXPECT_EQ(mallctl("epoch", &epoch, &size, &epoch, sizeof(epoch)), 0);
    size_t pages = 0;
    size = sizeof(pages);
    static_assert(MALLCTL_ARENAS_ALL == 4096, "the name below spells MALLCTL_ARENAS_ALL");
    EXPECT_EQ(mallctl("stats.arenas.4096.pdirty", &pages, &size, nullptr, 0), 0);
    return pages;
  };
  const size_t before = dirty_pages();
  ASSERT_GE(before, kBlock / 4096) << "the freed blocks should be dirty pages first";
  release_free_heap();
  EXPECT_EQ(dirty_pages(), 0u) << "dirty pages before the release: " << before;
}

#else

TEST(HeapTest, ASanitizedBuildKeepsGlibcsAllocator) {
  EXPECT_FALSE(heap_is_jemalloc());
  release_free_heap();  // glibc's trim: nothing to check but that it returns
}

#endif

}  // namespace
}  // namespace zn::rt
