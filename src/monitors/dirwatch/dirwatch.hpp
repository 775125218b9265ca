// The repository's file watcher: a recursive watch of one directory tree whose
// changes reach a callback on the event loop, debounced per path.
//
// DebouncedEventHandler turns the observer's raw events into FileEvent
// records. The cheap work runs on the observer thread: the skip rule, the
// ignore and include globs, the conversion. What survives is handed to the
// loop, where a path is delivered once it has been quiet for the debounce
// window, with the newest event seen for it, as a list of one record.
// FileWatcher owns the handler and, while it runs, the observer.
//
// Filtering, for a path below the watched root:
//   1. the shared skip rule on the path relative to the root (a file's own
//      name is never judged as a directory name), then
//   2. the ignore globs, the first match drops the path, then
//   3. the include globs, a path that none matches is dropped.
// Globs are shell-style, case-sensitive, "*" crossing "/", and are matched
// against the file's name, its path relative to the root and its full path.
// A move is dropped only when both its source and its destination are
// dropped: an editor's save that renames a temporary (ignored) file onto a
// source file reaches the callback as a move onto the source file. Directory
// events never reach the callback.
//
// Gaps: when the observer may have missed changes (queue overflow, a lost
// watch, a directory moved out of the tree, a system watch limit), the gap
// callback (if set) is called on the loop, debounced like a path, so that
// its owner can run a delta pass. After a watch limit the watcher watches
// nothing (degraded()) and the owner lives on delta passes alone.
//
// Threads and lifecycle of FileWatcher:
//   Stopped --start()--> Running --stop()--> Stopped (start again at will).
//   start() and stop() belong to one owning thread, normally the loop's. The
//   callback and the gap callback run on the loop thread (or, when no loop is
//   bound, at once on the observer thread, undebounced). Once stop() has
//   returned on the loop thread, neither callback is called again for
//   anything observed before the stop; stop() from another thread makes the
//   same promise for every delivery that starts after it returns. The bound
//   rt::Loop must outlive the watcher.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kit/json.hpp"
#include "monitors/dirwatch/file_event.hpp"
#include "monitors/dirwatch/inotify.hpp"
#include "runtime/async.hpp"

namespace zn {

// Told that changes may have gone unseen; called on the loop thread.
using WatchGapCallback = std::function<void(WatchGap gap, const std::string& detail)>;

// The watcher's own ignore globs, always in force after the caller's.
inline constexpr std::array<std::string_view, 14> DEFAULT_IGNORE_PATTERNS = {
    "*.pyc", "*.pyo",  "*.class",           "*.o",       "*.so",       "*.dll", "*.swp", "*.swo", "*~",
    "*.log", "*.lock", "package-lock.json", "yarn.lock", "poetry.lock"};

class DebouncedEventHandler : public WatchHandler, public std::enable_shared_from_this<DebouncedEventHandler> {
 public:
  // An absent or empty ignore list is empty; an absent or empty include list
  // is {"*"}. `root_path` is the watched root the skip rule judges paths
  // against (empty: paths are judged as they stand).
  DebouncedEventHandler(FileEventCallback callback, int64_t debounce_ms = 500,
                        std::optional<std::vector<std::string>> ignore_patterns = std::nullopt,
                        std::optional<std::vector<std::string>> include_patterns = std::nullopt,
                        std::filesystem::path root_path = {});

  // Binds the handler to a loop (nullptr: unbound). Not while an observer
  // delivers to it.
  void set_loop(rt::Loop* loop) { loop_.store(loop); }
  rt::Loop* loop() const { return loop_.load(); }
  // Set before the observer starts.
  void set_gap_callback(WatchGapCallback callback) { gap_callback_ = std::move(callback); }

  // Observer thread.
  void on_created(const WatchEvent& event) override { _handle_event(event); }
  void on_modified(const WatchEvent& event) override { _handle_event(event); }
  void on_deleted(const WatchEvent& event) override { _handle_event(event); }
  void on_moved(const WatchEvent& event) override { _handle_event(event); }
  void on_gap(WatchGap gap, const std::string& detail) override;
  bool skip_directory(std::string_view rel_dir) const override;

  // Whether events for `path` are dropped. Any thread.
  bool _should_ignore(std::string_view path) const;
  // The record for one observer event; absent for a directory event.
  std::optional<FileEvent> _create_event(const WatchEvent& event) const;
  // Filters, converts and hands over one observer event.
  void _handle_event(const WatchEvent& event);

  // Loop thread: starts or restarts the window of `key` with `event`.
  void _schedule_debounce(std::string key, FileEvent event);
  // Loop thread: discards every event waiting out its window.
  void cancel_pending();
  // Any thread: every hand-over made before this call is dropped when it
  // reaches the loop, and nothing scheduled before it is delivered.
  void _close_epoch() { epoch_.fetch_add(1); }

  // Loop thread: number of paths waiting out their window.
  size_t pending_count() const { return pending_.size(); }

  double debounce_s() const { return debounce_s_; }
  const std::vector<std::string>& ignore_patterns() const { return ignore_patterns_; }
  const std::vector<std::string>& include_patterns() const { return include_patterns_; }

 private:
  using Clock = std::chrono::steady_clock;
  // A key no path can have (paths hold no NUL): the gap notice.
  static constexpr std::string_view kGapKey{"\0gap", 4};

  struct Pending {
    std::optional<FileEvent> event;
    std::optional<std::pair<WatchGap, std::string>> gap;
    uint64_t epoch = 0;
    std::multimap<Clock::time_point, std::string>::iterator slot;
  };

  void _hand_over(std::string key, Pending pending);
  void _schedule(std::string key, Pending pending);
  void _deliver(Pending pending);
  static rt::Awaitable<void> _debounce_fire(std::shared_ptr<DebouncedEventHandler> self, uint64_t generation);
  // The path below the root, when `path` lies below it.
  std::optional<std::string_view> _relative(std::string_view path) const;

  // Fixed after construction.
  const FileEventCallback callback_;
  const double debounce_s_;
  const Clock::duration window_;
  const std::vector<std::string> ignore_patterns_;
  const std::vector<std::string> include_patterns_;
  const std::string root_;  // without a trailing "/"
  // Set before the observer starts, read by it.
  std::atomic<rt::Loop*> loop_{nullptr};
  WatchGapCallback gap_callback_;
  std::atomic<uint64_t> epoch_{0};
  // Loop thread only.
  std::unordered_map<std::string, Pending> pending_;
  std::multimap<Clock::time_point, std::string> order_;  // deadline -> key
  rt::TaskHandle timer_;
  uint64_t timer_generation_ = 0;
};

class FileWatcher {
 public:
  // Stores the settings and builds the handler; watches nothing yet. The
  // ignore globs are the caller's (absent or empty: none) followed by
  // DEFAULT_IGNORE_PATTERNS; absent or empty include globs are {"*"}.
  FileWatcher(std::filesystem::path root_path, FileEventCallback callback, int64_t debounce_ms = 500,
              std::optional<std::vector<std::string>> ignore_patterns = std::nullopt,
              std::optional<std::vector<std::string>> include_patterns = std::nullopt);
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Binds the handler to `loop` (nullptr: the loop of the calling thread, if
  // any; without one an earlier binding stays, else events are delivered
  // undebounced on the observer thread) and starts watching. Does nothing
  // when running. A root that cannot be watched raises zn::OsError (the
  // watcher stays stopped); a system watch limit does not raise: the watcher
  // runs degraded, and the gap callback hears of it.
  void start(rt::Loop* loop = nullptr);
  // Stops the observer (its thread is joined; it wakes at once), discards
  // the events waiting out their window and marks the watcher stopped. Does
  // nothing when stopped.
  void stop();
  bool is_running() const { return running_; }
  // Whether a system limit left the running watcher without watches.
  bool degraded() const { return observer_ != nullptr && observer_->degraded(); }

  // Set before start().
  void set_gap_callback(WatchGapCallback callback) { handler_->set_gap_callback(std::move(callback)); }

  const std::filesystem::path& root_path() const { return root_path_; }
  int64_t debounce_ms() const { return debounce_ms_; }
  const std::vector<std::string>& ignore_patterns() const { return handler_->ignore_patterns(); }
  const std::vector<std::string>& include_patterns() const { return handler_->include_patterns(); }
  const DebouncedEventHandler& handler() const { return *handler_; }
  // Directories watched now (0 when stopped or degraded).
  size_t watched_directories() const { return observer_ ? observer_->watched_directories() : 0; }

 private:
  void _cancel_pending_debounce();

  // Fixed after construction.
  const std::filesystem::path root_path_;
  const int64_t debounce_ms_;
  const std::shared_ptr<DebouncedEventHandler> handler_;
  // Owning thread only.
  std::unique_ptr<InotifyObserver> observer_;
  bool running_ = false;
};

// A watcher from a settings map: "debounce_ms" (default 500),
// "ignore_patterns" and "include_patterns" (lists of globs; default none).
// An absent or null `config` is an empty map; other keys are ignored. A value
// of the wrong type raises std::invalid_argument naming the key.
FileWatcher create_dirwatch(std::filesystem::path root_path, FileEventCallback callback,
                            const std::optional<kit::Json>& config = std::nullopt);

}  // namespace zn
