// The programs' heap: jemalloc with the settings the build fixes, wherever
// the build links it, and glibc's allocator under the sanitizers.
#include "runtime/heap.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/flavour.hpp"
#include "support/jemalloc_calls.hpp"

namespace zn::rt {
namespace {

using zn::testing::je_dallocx;
using zn::testing::je_mallctl;
using zn::testing::je_mallocx;
using zn::testing::on_jemalloc;

#define ZN_NEEDS_JEMALLOC() \
  if (!on_jemalloc()) GTEST_SKIP() << "this build keeps glibc's allocator"

template <typename T>
T option(const char* name) {
  T value{};
  size_t size = sizeof(value);
  EXPECT_EQ(je_mallctl(name, &value, &size, nullptr, 0), 0) << name;
  return value;
}

TEST(HeapTest, TheProgramsRunOnJemallocWithTheBuildsSettings) {
  ZN_NEEDS_JEMALLOC();
  // Linked but not in use, or in use with its defaults, would both pass
  // every other test while the parsers and the peak memory lose what the
  // allocator was chosen for.
  EXPECT_TRUE(heap_is_jemalloc());
  EXPECT_EQ(option<unsigned>("opt.narenas"), 16u);
  EXPECT_EQ(option<ssize_t>("opt.dirty_decay_ms"), 1000);
  EXPECT_EQ(option<ssize_t>("opt.muzzy_decay_ms"), 0);
  EXPECT_TRUE(option<bool>("opt.background_thread"));
}

TEST(HeapTest, ReleasingTheFreeHeapHandsBackFreedPages) {
  ZN_NEEDS_JEMALLOC();
  // An arena of the test's own that never purges by itself (jemalloc's
  // background threads would otherwise race the count): 64 MiB in blocks of
  // 64 KiB taken from it, touched and freed past the thread cache stay its
  // dirty pages until released.
  unsigned arena = 0;
  size_t size = sizeof(arena);
  ASSERT_EQ(je_mallctl("arenas.create", &arena, &size, nullptr, 0), 0);
  ssize_t never = -1;
  const std::string decay = "arena." + std::to_string(arena) + ".dirty_decay_ms";
  ASSERT_EQ(je_mallctl(decay.c_str(), nullptr, nullptr, &never, sizeof(never)), 0);
  constexpr size_t kBlock = size_t{64} << 10;
  const int flags = zn::testing::je_arena_flag(arena) | zn::testing::kJeTcacheNone;
  std::vector<char*> blocks;
  for (int i = 0; i < 1024; ++i) {
    auto* block = static_cast<char*>(je_mallocx(kBlock, flags));
    ASSERT_NE(block, nullptr);
    for (size_t at = 0; at < kBlock; at += 4096) block[at] = 1;
    blocks.push_back(block);
  }
  for (char* block : blocks) je_dallocx(block, flags);
  const std::string dirty = "stats.arenas." + std::to_string(arena) + ".pdirty";
  auto dirty_pages = [&dirty] {
    uint64_t epoch = 1;
    size_t length = sizeof(epoch);
    EXPECT_EQ(je_mallctl("epoch", &epoch, &length, &epoch, sizeof(epoch)), 0);
    size_t pages = 0;
    length = sizeof(pages);
    EXPECT_EQ(je_mallctl(dirty.c_str(), &pages, &length, nullptr, 0), 0);
    return pages;
  };
  const size_t before = dirty_pages();
  ASSERT_GE(before, size_t{1024} * kBlock / 4096 / 2) << "the freed blocks should be dirty pages first";
  release_free_heap();
  EXPECT_EQ(dirty_pages(), 0u) << "dirty pages before the release: " << before;
}

TEST(HeapTest, ASanitizedBuildKeepsGlibcsAllocator) {
  if (on_jemalloc()) GTEST_SKIP() << "this build runs on jemalloc";
  EXPECT_FALSE(heap_is_jemalloc());
  release_free_heap();  // glibc's trim: nothing to check but that it returns
}

}  // namespace
}  // namespace zn::rt
