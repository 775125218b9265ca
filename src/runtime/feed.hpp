// Threads that take numbered work from one publishing thread, which never
// waits on them.
//
// Why not a ThreadPool: posting to a pool signals its condition variable, and
// glibc's signal can wait until waiters woken earlier have run. When those
// waiters run at a lowered priority on a loaded machine, the poster (an event
// loop) stalls for as long as they wait for a core: measured, over 100 ms.
// Here the publisher only stores a count and wakes a futex, which never waits
// for the woken thread.
//
// Contract:
//  1. Work comes in lanes; lane k holds items 0, 1, 2, … . `publish(k, n)`
//     (one publishing thread) makes items below n claimable; n only grows.
//  2. Each item runs exactly once, on one of the feed's threads, in
//     increasing order within its lane as far as starts go; a free thread
//     takes from the lowest-numbered lane that has a claimable item.
//  3. `close()` ends claiming: items not yet claimed never run; those in
//     hand finish. `join()` (and the destructor, which closes first) waits
//     for the threads to end. Both may be called from any thread but a feed
//     thread, and more than once.
//  4. The work function must not throw; it is called from several threads
//     at once.
//  5. With an admission semaphore, a thread holds one of its units from
//     before it claims an item until it finds none (then it gives the unit
//     back and waits) or ends: at most that many threads work at a time,
//     and a thread that finishes an item goes on to the next one without
//     handing over to another thread. A work function that waits for
//     something may give its thread's unit back meanwhile and must take one
//     again before it returns.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <semaphore>
#include <thread>
#include <vector>

namespace zn::rt {

class Feed {
 public:
  using Work = std::function<void(size_t lane, size_t item)>;

  Feed(size_t threads, size_t lanes, Work work, std::counting_semaphore<>* admission = nullptr);
  ~Feed();
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  void publish(size_t lane, size_t count);
  void close();
  void join();

 private:
  struct Lane {
    std::atomic<size_t> published{0};
    std::atomic<size_t> claimed{0};
  };
  // The lane and item claimed, or false when nothing is claimable.
  bool claim(size_t& lane, size_t& item);
  void run();

  Work work_;
  std::counting_semaphore<>* const admission_;
  std::unique_ptr<Lane[]> lanes_;
  size_t lane_count_;
  std::atomic<bool> closed_{false};
  // Bumped after every publication and on close; idle threads wait on it.
  std::atomic<uint32_t> generation_{0};
  std::vector<std::thread> threads_;
};

}  // namespace zn::rt
