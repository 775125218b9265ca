// jemalloc's own calls, looked up in the running process: the test objects
// are shared by a build that links jemalloc and one that does not, so they
// cannot name its symbols. Each returns a failure where jemalloc is absent;
// the tests ask zn::testing::on_jemalloc() first.
#pragma once

#include <dlfcn.h>

#include <cstddef>

namespace zn::testing {

namespace jemalloc_detail {
template <typename F>
F lookup(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_DEFAULT, name));
}
}  // namespace jemalloc_detail

inline int je_mallctl(const char* name, void* old_value, std::size_t* old_length, void* new_value,
                      std::size_t new_length) {
  using Fn = int (*)(const char*, void*, std::size_t*, void*, std::size_t);
  static const Fn fn = jemalloc_detail::lookup<Fn>("mallctl");
  return fn == nullptr ? -1 : fn(name, old_value, old_length, new_value, new_length);
}

inline void* je_mallocx(std::size_t size, int flags) {
  using Fn = void* (*)(std::size_t, int);
  static const Fn fn = jemalloc_detail::lookup<Fn>("mallocx");
  return fn == nullptr ? nullptr : fn(size, flags);
}

inline void je_dallocx(void* block, int flags) {
  using Fn = void (*)(void*, int);
  static const Fn fn = jemalloc_detail::lookup<Fn>("dallocx");
  if (fn != nullptr) fn(block, flags);
}

// jemalloc's flag forms (jemalloc.h's MALLOCX_ARENA and MALLOCX_TCACHE_NONE).
inline int je_arena_flag(unsigned arena) { return static_cast<int>((arena + 1) << 20); }
inline constexpr int kJeTcacheNone = 1 << 8;

}  // namespace zn::testing
