#include "runtime/pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace zn::rt {

unsigned cpu_pool_helpers() {
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp(cores - 1, 1u, 7u);
}

ThreadPool& cpu_pool() {
  static ThreadPool pool(cpu_pool_helpers());
  return pool;
}

void parallel_for(size_t n, const std::function<void(size_t)>& body, size_t serial_below) {
  if (n < serial_below || n < 2) {
    for (size_t i = 0; i < n; ++i) body(i);
    return;
  }
  // Shared with the helpers, which may start after the loop has returned
  // (a busy pool): they then find `closed` and leave without touching `body`.
  struct Shared {
    std::atomic<size_t> next{0};
    size_t n = 0;
    const std::function<void(size_t)>* body = nullptr;
    std::mutex mutex;
    std::condition_variable idle;
    int active = 0;       // guarded by mutex
    bool closed = false;  // guarded by mutex
  };
  auto shared = std::make_shared<Shared>();
  shared->n = n;
  shared->body = &body;
  auto work = [](Shared& s) {
    for (size_t i = s.next.fetch_add(1); i < s.n; i = s.next.fetch_add(1)) (*s.body)(i);
  };
  // About eight items per helper at least: more helpers than that only wait.
  const size_t helpers = std::min<size_t>(cpu_pool_helpers(), n / 8 + 1);
  for (size_t h = 0; h < helpers; ++h) {
    asio::post(cpu_pool(), [shared, work] {
      {
        std::lock_guard lock(shared->mutex);
        if (shared->closed) return;
        ++shared->active;
      }
      work(*shared);
      std::lock_guard lock(shared->mutex);
      if (--shared->active == 0) shared->idle.notify_all();
    });
  }
  work(*shared);
  std::unique_lock lock(shared->mutex);
  shared->closed = true;
  shared->idle.wait(lock, [&] { return shared->active == 0; });
}

}  // namespace zn::rt
