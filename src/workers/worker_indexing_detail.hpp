// What the worker indexing sources share: the worker's logger and failure
// text.
#pragma once

#include <exception>
#include <string>

#include "kit/log.hpp"
#include "workers/worker_indexing.hpp"

namespace zn::worker_indexing_detail {

// The worker module's logger.
log::Logger& logger();
// The message of a failure ("unknown error" for a non-standard one).
std::string exception_message(const std::exception_ptr& error);

// One pass writing the live index in several transactions, under the
// interrupted-pass marker; it counts as succeeded only when told so, so a
// failure or a cancellation keeps the marker.
class LivePass {
 public:
  explicit LivePass(WorkerIndexing& owner) : owner_(owner) { owner_._begin_live_pass(); }
  ~LivePass() { owner_._end_live_pass(succeeded_); }
  LivePass(const LivePass&) = delete;
  LivePass& operator=(const LivePass&) = delete;
  void succeeded() { succeeded_ = true; }

 private:
  WorkerIndexing& owner_;
  bool succeeded_ = false;
};

}  // namespace zn::worker_indexing_detail
