// The file-system change notification facility under the file watcher: a
// recursive watch of one directory tree on Linux inotify, reporting created,
// modified, deleted and moved entries to a handler from an observer thread of
// its own.
//
// What it adds to raw inotify:
//   1. Recursion. Every directory below the root gets a watch, except those
//      the handler's skip_directory rejects (nothing below them is watched).
//      A directory that appears later (created, or moved in) is watched at
//      once and then scanned, and the files found in it are reported as
//      created, since they may have been made before its watch existed.
//   2. Moves. A rename inside the tree arrives as a pair of events with one
//      cookie and becomes one MOVED event (source and destination). A
//      directory moved inside the tree keeps its watches under the new name,
//      and each file below it is reported as MOVED from its old path. A
//      source without its pair left the tree: a file becomes DELETED, a
//      directory a gap; a destination without a source came from outside: a
//      file becomes CREATED, a directory is watched and scanned as new.
//   3. Gaps. Where changes may have gone unseen (the kernel queue overflowed,
//      a watch was lost, a directory left the tree, the root itself went), the
//      handler's on_gap says so, and its owner should compare the tree with
//      its own records (a delta pass). Overflow also re-walks the tree so
//      that directories made meanwhile are watched.
//   4. Limits. When the system's limit on watches (ENOSPC) or on inotify
//      instances is reached, the observer gives back every watch it holds,
//      reports the gap kWatchLimit once with a warning and watches nothing
//      more: its owner lives on delta passes alone. It never fails for that.
//
// Events carry paths as the root text given to schedule() joined with the
// path below it, in the file system's own bytes. Directory events are
// reported with is_directory set; the handler decides what to keep.
//
// Threads: schedule(), start() on one owning thread; stop() from any thread;
// the destructor stops and joins. The handler's callbacks run on the observer
// thread, one at a time, in the order the kernel reported the changes; an
// exception from a callback is logged and the watch goes on. While start()
// places the first watches, skip_directory is also called from the CPU
// pool's threads (runtime/pool.hpp), several at once.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "kit/files.hpp"

namespace zn {

enum class WatchEventKind { CREATED, MODIFIED, DELETED, MOVED };

// The text of a kind: "created", "modified", "deleted", "moved".
std::string_view watch_event_kind_text(WatchEventKind kind);

struct WatchEvent {
  WatchEventKind kind = WatchEventKind::MODIFIED;
  std::string src_path;
  std::optional<std::string> dest_path;  // MOVED: where the entry went
  bool is_directory = false;

  bool operator==(const WatchEvent&) const = default;
};

// Why changes may have gone unseen.
enum class WatchGap {
  kOverflow,    // the kernel's event queue overflowed
  kLostWatch,   // a watch ended without its directory being removed
  kMovedOut,    // a directory left the tree with whatever it held
  kRootGone,    // the watched root was deleted or moved
  kWatchLimit,  // the system's inotify limits were reached: nothing is watched any more
};

std::string_view watch_gap_text(WatchGap gap);

// The receiving end of an observer. Every callback runs on the observer
// thread.
class WatchHandler {
 public:
  virtual ~WatchHandler() = default;
  virtual void on_created(const WatchEvent& /*event*/) {}
  virtual void on_modified(const WatchEvent& /*event*/) {}
  virtual void on_deleted(const WatchEvent& /*event*/) {}
  virtual void on_moved(const WatchEvent& /*event*/) {}
  virtual void on_gap(WatchGap /*gap*/, const std::string& /*detail*/) {}
  // Whether the directory at `rel_dir` (relative to the root, "/"-separated,
  // never empty) is left unwatched with everything below it.
  virtual bool skip_directory(std::string_view /*rel_dir*/) const { return false; }
};

class InotifyObserver {
 public:
  InotifyObserver();
  // Stops the observer thread and waits for it.
  ~InotifyObserver();
  InotifyObserver(const InotifyObserver&) = delete;
  InotifyObserver& operator=(const InotifyObserver&) = delete;

  // Registers `handler` for the tree at `root` (recursively). Once, before start().
  void schedule(std::shared_ptr<WatchHandler> handler, std::string root);

  // Watches the root and every directory below it on the calling thread (a
  // root that cannot be watched, being missing, not a directory or not
  // readable, raises zn::OsError here), then starts the observer thread that
  // reads the events: every change made after start() returns is seen. A
  // system limit does not raise: the observer is then degraded (see above).
  // Raises std::logic_error without schedule() or when started twice.
  void start();
  // Asks the observer thread to end, without waiting. Any thread; idempotent.
  void stop();
  // Waits for the observer thread to end (stop() first). Not from the
  // observer thread itself (that is, not from a handler callback).
  void join();

  // Whether a system limit ended the watch.
  bool degraded() const { return degraded_.load(); }
  // Number of directories watched now. For tests and figures; approximate
  // while the thread runs.
  size_t watched_directories() const { return watched_.load(); }

  // Test-only: observers started afterwards act as if the system allowed
  // this many watches (absent: the system's own limit), to exercise the
  // degraded path without touching the machine-wide setting.
  static void set_watch_limit_for_testing(std::optional<size_t> limit);

 private:
  class Run;

  // Fixed after schedule().
  std::shared_ptr<WatchHandler> handler_;
  std::string root_;
  // Owned by the starting thread until start() hands them to the thread.
  std::unique_ptr<Run> run_;
  kit::Fd wake_fd_;  // eventfd that ends the thread's poll
  std::thread thread_;
  // Shared with the observer thread.
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> degraded_{false};
  std::atomic<size_t> watched_{0};
};

}  // namespace zn
