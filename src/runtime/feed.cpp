/*
 * Hands numbered items to a fixed set of threads through two counters per lane: publishing raises
 * one, claiming raises the other, and the gap between them is the open work. Idle threads sleep on
 * a generation counter, which a publication that adds items and the close both bump.
 */
#include "runtime/feed.hpp"

namespace zn::rt {

Feed::Feed(size_t threads, size_t lanes, Work work, std::counting_semaphore<>* admission)
    : work_(std::move(work)), admission_(admission), lanes_(std::make_unique<Lane[]>(lanes)), lane_count_(lanes) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

Feed::~Feed() {
  close();
  join();
}

void Feed::publish(size_t lane, size_t count) {
  Lane& target = lanes_[lane];
  const size_t before = target.published.load();
  if (count <= before) return;
  target.published.store(count);
  // A thread that looked for work before the store sees the new generation
  // and looks again instead of sleeping.
  generation_.fetch_add(1);
  if (count - before == 1) {
    generation_.notify_one();
  } else {
    generation_.notify_all();
  }
}

void Feed::close() {
  closed_.store(true);
  generation_.fetch_add(1);
  generation_.notify_all();
}

void Feed::join() {
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

bool Feed::claim(size_t& lane, size_t& item) {
  for (size_t k = 0; k < lane_count_; ++k) {
    Lane& candidate = lanes_[k];
    size_t next = candidate.claimed.load();
    while (next < candidate.published.load()) {
      // A failed exchange reloads next and the bound is checked again: with published 3 and
      // claimed 2, one of two racing threads gets item 2, the other sees 3 and tries the next
      // lane.
      if (candidate.claimed.compare_exchange_weak(next, next + 1)) {
        lane = k;
        item = next;
        return true;
      }
    }
  }
  return false;
}

void Feed::run() {
  bool admitted = false;
  for (;;) {
    // Must be read before the closed flag and the lanes: a bump after this load makes the wait
    // below return at once.
    const uint32_t seen = generation_.load();
    if (closed_.load()) break;
    if (admission_ != nullptr && !admitted) {
      admission_->acquire();
      admitted = true;
      // Closed while this thread waited its turn.
      if (closed_.load()) break;
    }
    size_t lane = 0;
    size_t item = 0;
    if (claim(lane, item)) {
      work_(lane, item);
      continue;
    }
    if (admitted) {
      admission_->release();
      admitted = false;
    }
    generation_.wait(seen);
  }
  if (admitted) admission_->release();
}

}  // namespace zn::rt
