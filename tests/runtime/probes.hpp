// Small coroutines and probes the runtime tests share. For tests only.
#pragma once

#include "runtime/sync.hpp"

namespace zn::rt::testing {

// Sets a flag when destroyed: proves a coroutine's locals were unwound.
struct Sentinel {
  bool* flag;
  ~Sentinel() { *flag = true; }
};

// Waits for an event that is never set; `unwound` turns true as it unwinds.
inline Awaitable<void> hang(Event& never, bool& unwound) {
  Sentinel s{&unwound};
  co_await never.wait();
}

}  // namespace zn::rt::testing
