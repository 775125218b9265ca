// What the worker indexing sources share: the worker's logger and failure
// text.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "daemon/worker/detail.hpp"
#include "daemon/worker/indexing.hpp"
#include "kit/log.hpp"

namespace zn::worker_indexing_detail {

// The worker module's logger.
using worker_detail::logger;

// Where a file watcher's reports go: held in order until the indexing side
// attaches, then handed straight on. Loop thread only (the watcher delivers
// its events and gaps there, after their debounce window).
class DirwatchSink {
 public:
  void events(std::vector<FileEvent> events);
  void gap(WatchGap gap, const std::string& detail);
  // Hands on what was held, in order, then everything that follows.
  void attach(FileEventCallback on_events, WatchGapCallback on_gap);

 private:
  struct Gap {
    WatchGap gap;
    std::string detail;
  };
  FileEventCallback on_events_;
  WatchGapCallback on_gap_;
  std::vector<std::variant<std::vector<FileEvent>, Gap>> held_;
};
// Lowers the component's indexing counter: the clean-up of every counted
// job (with_cleanup), so that it runs however the job ends, a cancellation
// included.
rt::Awaitable<void> finish_counter(WorkerIndexing* self);

// The message of a failure ("unknown error" for a non-standard one).
std::string exception_message(const std::exception_ptr& error);

// One pass of `indexer` writing the live index in several transactions,
// under the interrupted-pass marker; it counts as succeeded only when told
// so, so a failure or a cancellation keeps the marker. A pass whose writes
// the database refused (a full disk) ran to its end without storing what it
// read: succeeded() raises that as the pass's failure.
class LivePass {
 public:
  LivePass(WorkerIndexing& owner, Indexer& indexer) : owner_(owner), indexer_(indexer) {
    indexer_.take_write_failure();  // one from before this pass
    owner_._begin_live_pass();
  }
  ~LivePass() { owner_._end_live_pass(succeeded_, whole_); }
  LivePass(const LivePass&) = delete;
  LivePass& operator=(const LivePass&) = delete;
  // `whole`: the pass was a full pass of every file into an index that held
  // none (see WorkerIndexing::_end_live_pass).
  void succeeded(bool whole = false) {
    if (auto refused = indexer_.take_write_failure()) {
      throw std::runtime_error("The index could not be written: " + *refused);
    }
    succeeded_ = true;
    whole_ = whole;
  }

 private:
  WorkerIndexing& owner_;
  Indexer& indexer_;
  bool succeeded_ = false;
  bool whole_ = false;
};

}  // namespace zn::worker_indexing_detail
