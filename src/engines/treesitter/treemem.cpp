/*
 * Meters tree-sitter's heap use per thread and shares one process-wide budget among parses. The
 * allocator hooks feed a thread's live count, and growth past the limit raises that thread's
 * cancel flag. A reservation sets the limit and clears the flag, so it must be created and
 * destroyed on the parsing thread.
 */
#include "engines/treesitter/treemem.hpp"

#include <malloc.h>
#include <tree_sitter/api.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace zn::ts {
namespace {

// The bytes tree-sitter holds that this thread allocated (less what it
// freed), and the mark past which its parse is cancelled (0: none).
thread_local int64_t t_tree_live = 0;
thread_local int64_t t_tree_limit = 0;
thread_local size_t t_tree_cancel = 0;

inline void tree_note(int64_t delta) {
  t_tree_live += delta;
  if (t_tree_limit != 0 && t_tree_live > t_tree_limit) t_tree_cancel = 1;
}

void* tree_malloc(size_t size) {
  void* p = std::malloc(size);
  if (p != nullptr) tree_note(static_cast<int64_t>(::malloc_usable_size(p)));
  return p;
}

void* tree_calloc(size_t count, size_t size) {
  void* p = std::calloc(count, size);
  if (p != nullptr) tree_note(static_cast<int64_t>(::malloc_usable_size(p)));
  return p;
}

void* tree_realloc(void* old, size_t size) {
  // Read before realloc, which may release the old block. If realloc fails, that block stays
  // allocated and the count stays as it was.
  const int64_t before = old != nullptr ? static_cast<int64_t>(::malloc_usable_size(old)) : 0;
  void* p = std::realloc(old, size);
  if (p != nullptr) tree_note(static_cast<int64_t>(::malloc_usable_size(p)) - before);
  return p;
}

void tree_free(void* p) {
  if (p == nullptr) return;
  t_tree_live -= static_cast<int64_t>(::malloc_usable_size(p));
  std::free(p);
}

std::mutex g_tree_mutex;
std::condition_variable g_tree_room;
size_t g_tree_reserved = 0;        // guarded by g_tree_mutex
TreeMemoryBounds g_tree_bounds{};  // guarded by g_tree_mutex

}  // namespace

void count_tree_memory() {
  static std::once_flag once;
  std::call_once(once, [] { ts_set_allocator(tree_malloc, tree_calloc, tree_realloc, tree_free); });
}

const size_t* tree_memory_cancel_flag() { return &t_tree_cancel; }

TreeMemoryReservation::TreeMemoryReservation(size_t file_bytes) {
  {
    std::unique_lock lock(g_tree_mutex);
    const TreeMemoryBounds& b = g_tree_bounds;
    // Dividing first keeps the product from overflowing. With the default bounds, a 10 MiB file
    // reserves 1600 + 32 = 1632 MiB, so a second one waits: 3264 exceeds 2048.
    const size_t per_byte = file_bytes > b.at_once / b.per_file_byte ? b.at_once : file_bytes * b.per_file_byte;
    bound_ = std::min(b.at_once, per_byte + b.per_file);
    g_tree_room.wait(lock, [&] { return g_tree_reserved == 0 || g_tree_reserved + bound_ <= b.at_once; });
    g_tree_reserved += bound_;
  }
  t_tree_cancel = 0;
  // Relative to what the thread already holds, such as its cached parsers, so only growth from
  // here counts against the bound.
  t_tree_limit = t_tree_live + static_cast<int64_t>(bound_);
}

TreeMemoryReservation::~TreeMemoryReservation() {
  t_tree_limit = 0;
  t_tree_cancel = 0;
  {
    std::lock_guard lock(g_tree_mutex);
    g_tree_reserved -= bound_;
  }
  // Waiters need different amounts, so all of them wake and recheck the room.
  g_tree_room.notify_all();
}

bool TreeMemoryReservation::exceeded() const { return t_tree_cancel != 0; }

size_t tree_memory_reserved_for_testing() {
  std::lock_guard lock(g_tree_mutex);
  return g_tree_reserved;
}

void set_tree_memory_bounds_for_testing(const TreeMemoryBounds& bounds) {
  std::lock_guard lock(g_tree_mutex);
  g_tree_bounds = bounds;
}

}  // namespace zn::ts
