// The inotify observer (see inotify.hpp).
//
// The observer thread owns every piece of watch state: the inotify
// descriptor, the map between watch descriptors and directory paths, the
// rename waiting for its pair. Nothing here takes a lock; the owner reaches
// the thread only through the stop flag and the eventfd that wakes its poll.
//
// Pairing renames: the kernel queues the two halves of one rename next to
// each other, so a MOVED_FROM is paired only with a MOVED_TO of the same
// cookie that comes right after it. Any other event in between means the
// source left the tree, and the source is settled before that event is
// reported, so "moved away, then a new file of the same name" arrives in the
// order it happened. A MOVED_FROM that ends a read waits at most
// kPairWait for the next read before it is settled the same way.
#include "monitors/dirwatch/inotify.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "exceptions/exceptions.hpp"
#include "kit/log.hpp"
#include "runtime/pool.hpp"

namespace zn {
namespace {

log::Logger& dirwatch_inotify_log() { return log::get_logger("zelto_norvak.monitors.inotify"); }

using Clock = std::chrono::steady_clock;

// How long a rename source that ends a read waits for its pair.
constexpr auto kPairWait = std::chrono::milliseconds(20);

constexpr uint32_t kWatchMask = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// Raised inside the observer when a system limit is reached.
struct LimitReached {
  std::string detail;
};

// The limit `err` met while watching `path`.
LimitReached limit_reached(int err, const std::string& path) {
  return LimitReached{fmt::format("{} (watching {})", std::strerror(err), path)};
}

bool is_limit_errno(int err) { return err == ENOSPC || err == EMFILE || err == ENFILE; }

// SIZE_MAX: no limit of our own.
std::atomic<size_t> test_watch_limit{SIZE_MAX};

std::string join_rel(std::string_view rel, std::string_view name) {
  if (rel.empty()) return std::string(name);
  std::string out;
  out.reserve(rel.size() + 1 + name.size());
  out.append(rel).push_back('/');
  out.append(name);
  return out;
}

// `rel` is `base` or lies below it.
bool is_within(std::string_view rel, std::string_view base) {
  return rel == base || (rel.size() > base.size() && rel.starts_with(base) && rel[base.size()] == '/');
}

}  // namespace

std::string_view watch_event_kind_text(WatchEventKind kind) {
  switch (kind) {
    case WatchEventKind::CREATED:
      return "created";
    case WatchEventKind::MODIFIED:
      return "modified";
    case WatchEventKind::DELETED:
      return "deleted";
    case WatchEventKind::MOVED:
      return "moved";
  }
  return "";
}

std::string_view watch_gap_text(WatchGap gap) {
  switch (gap) {
    case WatchGap::kOverflow:
      return "event queue overflow";
    case WatchGap::kLostWatch:
      return "watch lost";
    case WatchGap::kMovedOut:
      return "directory moved out of the tree";
    case WatchGap::kRootGone:
      return "watched root removed or moved";
    case WatchGap::kWatchLimit:
      return "inotify limit reached";
  }
  return "";
}

// ---------------------------------------------------------------------------
// The observer's working state, used by the observer thread alone once
// start() has handed it over.

class InotifyObserver::Run {
 public:
  Run(InotifyObserver& owner, kit::Fd inotify_fd)
      : owner_(owner),
        handler_(*owner.handler_),
        root_(owner.root_),
        fd_(std::move(inotify_fd)),
        watch_limit_(test_watch_limit.load()) {}

  int fd() const { return fd_.get(); }

  // The root's watch, on the starting thread. Raises OsError or LimitReached.
  void watch_root() {
    check_limit(root_);
    const int wd = ::inotify_add_watch(fd_.get(), root_.c_str(), kWatchMask);
    if (wd < 0) {
      const int err = errno;
      if (is_limit_errno(err)) throw limit_reached(err, root_);
      throw OsError(err, root_);
    }
    map(wd, "");
  }

  // The directories below the root, before start() returns, so that every
  // change after it is seen. Raises LimitReached.
  //
  // Level by level, each level's directories spread over the CPU pool:
  // listing thousands of small directories one after another was most of a
  // watcher's start, which a first index waits for (Django's 2,556 took
  // 41-50 ms on one thread, 14-20 ms on eight). The watches are recorded
  // under a lock, but placed outside it: the kernel takes them one at a time
  // anyway, and threads queueing on a lock of ours for each made the walk of
  // 2,500 sibling directories hardly faster. As in walk(), each directory is
  // watched before it is listed.
  void watch_tree() {
    std::mutex recording;  // the watch tables, and `failure`
    std::exception_ptr failure;
    std::atomic<bool> failed{false};
    // check_limit's room, taken a watch at a time by the threads.
    const size_t room = watch_limit_ > dirs_.size() ? watch_limit_ - dirs_.size() : 0;
    std::atomic<size_t> taken{0};
    std::vector<std::string> level{""};
    while (!level.empty() && !owner_.stop_requested_.load()) {
      std::vector<std::vector<std::string>> below(level.size());
      rt::parallel_for(
          level.size(),
          [&](size_t i) {
            if (failed.load() || owner_.stop_requested_.load()) return;
            try {
              const std::string& rel = level[i];
              const std::string abs = absolute(rel);
              if (!rel.empty()) {
                if (taken.fetch_add(1) >= room) {
                  throw limit_reached(ENOSPC, abs);
                }
                const int wd = place_watch(abs);
                if (wd < 0) {
                  taken.fetch_sub(1);
                  return;
                }
                std::lock_guard lock(recording);
                map(wd, rel);
              }
              thread_local std::unique_ptr<uint64_t[]> entries = std::make_unique<uint64_t[]>(kEntriesWords);
              list(rel, abs, entries.get(), [&](std::string child, bool is_dir) {
                if (is_dir && !handler_.skip_directory(child)) below[i].push_back(std::move(child));
              });
            } catch (...) {
              std::lock_guard lock(recording);
              if (!failure) failure = std::current_exception();
              failed.store(true);
            }
          },
          kSerialListsBelow);
      if (failure) std::rethrow_exception(failure);
      std::vector<std::string> next;
      for (std::vector<std::string>& directories : below) {
        std::move(directories.begin(), directories.end(), std::back_inserter(next));
      }
      level = std::move(next);
    }
  }

  // The observer thread's body.
  void run() {
    try {
      loop();
    } catch (const LimitReached& limit) {
      degrade(limit.detail);
    } catch (const std::exception& e) {
      // Reading the queue failed, or memory ran out: nothing more is seen.
      dirwatch_inotify_log().error(fmt::format("File watch of {} failed: {}", root_, e.what()));
      gap(WatchGap::kLostWatch, e.what());
      release();
    }
  }

  // Gives every watch back and reports the limit.
  void degrade(const std::string& detail) {
    dirwatch_inotify_log().warning(
        fmt::format("File watch of {} stopped: {}; changes are picked up by delta passes only (raise "
                    "fs.inotify.max_user_watches or fs.inotify.max_user_instances to watch again)",
                    root_, detail));
    release();
    owner_.degraded_.store(true);
    gap(WatchGap::kWatchLimit, detail);
  }

 private:
  enum class Emit { kNothing, kCreated, kMoved };

  struct PendingMove {
    uint32_t cookie = 0;
    std::string rel;
    bool is_directory = false;
    Clock::time_point since;
  };

  // ---- the event loop of the thread

  void loop() {
    alignas(inotify_event) char buffer[64 * 1024];
    while (!owner_.stop_requested_.load()) {
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {owner_.wake_fd_.get(), POLLIN, 0}};
      int timeout_ms = -1;
      if (pending_) {
        const auto left = pending_->since + kPairWait - Clock::now();
        timeout_ms = static_cast<int>(
            std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
      }
      const int ready = ::poll(fds, 2, timeout_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "poll");
      }
      if (owner_.stop_requested_.load() || (fds[1].revents & POLLIN)) break;
      if (ready == 0) {
        settle_pending();
        continue;
      }
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        throw std::system_error(errno, std::generic_category(), "read inotify events");
      }
      last_.reset();
      for (ssize_t at = 0; at < n && !owner_.stop_requested_.load();) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        handle(*ev);
      }
    }
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      settle_pending();
      dirwatch_inotify_log().warning(fmt::format("File watch of {}: event queue overflowed", root_));
      // Directories made while events were lost have no watch yet; the gap
      // is reported once the watch is whole again.
      walk("", Emit::kNothing, {});
      gap(WatchGap::kOverflow, "");
      return;
    }
    const bool is_move_to = (ev.mask & IN_MOVED_TO) != 0;
    if (pending_ && !(is_move_to && ev.cookie == pending_->cookie)) settle_pending();

    if (ev.mask & IN_IGNORED) {
      watch_ended(ev.wd);
      return;
    }
    auto it = dirs_.find(ev.wd);
    if (it == dirs_.end()) return;  // a watch already given up
    const std::string dir = it->second;

    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
      if (ev.mask & (IN_DELETE_SELF | IN_UNMOUNT)) expected_end_.insert(ev.wd);
      if (dir.empty()) {
        dirwatch_inotify_log().warning(fmt::format("File watch of {}: the watched directory was removed or moved", root_));
        gap(WatchGap::kRootGone, root_);
      } else if (ev.mask & IN_UNMOUNT) {
        gap(WatchGap::kLostWatch, absolute(dir));
      }
      // A directory below the root moved or deleted is reported by its parent.
      return;
    }
    if (ev.len == 0) return;
    const std::string rel = join_rel(dir, ev.name);
    const bool is_dir = (ev.mask & IN_ISDIR) != 0;

    if (ev.mask & IN_CREATE) {
      if (is_dir) {
        emit(WatchEventKind::CREATED, rel, std::nullopt, true);
        if (!handler_.skip_directory(rel)) walk(rel, Emit::kCreated, {});
      } else {
        emit(WatchEventKind::CREATED, rel, std::nullopt, false);
      }
    } else if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
      emit(WatchEventKind::MODIFIED, rel, std::nullopt, is_dir);
    } else if (ev.mask & IN_DELETE) {
      // A deleted directory's own watch ends with IN_DELETE_SELF / IN_IGNORED.
      emit(WatchEventKind::DELETED, rel, std::nullopt, is_dir);
    } else if (ev.mask & IN_MOVED_FROM) {
      pending_ = PendingMove{ev.cookie, rel, is_dir, Clock::now()};
    } else if (is_move_to) {
      if (pending_) {
        PendingMove from = std::move(*pending_);
        pending_.reset();
        moved_within(from.rel, rel, is_dir);
      } else {
        moved_in(rel, is_dir);
      }
    }
  }

  // A rename source whose destination is outside the tree.
  void settle_pending() {
    if (!pending_) return;
    PendingMove from = std::move(*pending_);
    pending_.reset();
    emit(WatchEventKind::DELETED, from.rel, std::nullopt, from.is_directory);
    if (from.is_directory && unwatch_below(from.rel) > 0) gap(WatchGap::kMovedOut, absolute(from.rel));
  }

  void moved_in(const std::string& rel, bool is_dir) {
    emit(WatchEventKind::CREATED, rel, std::nullopt, is_dir);
    if (is_dir && !handler_.skip_directory(rel)) walk(rel, Emit::kCreated, {});
  }

  void moved_within(const std::string& from, const std::string& to, bool is_dir) {
    emit(WatchEventKind::MOVED, from, to, is_dir);
    if (!is_dir) return;
    if (handler_.skip_directory(to)) {
      // Its files left the watched part of the tree; they are not listed one
      // by one from an unwatched place.
      if (unwatch_below(from) > 0) gap(WatchGap::kMovedOut, absolute(from));
      return;
    }
    // Old names of the watches below the source: the walk of the destination
    // maps the same watch descriptors (same directories) to their new names;
    // what it does not reach any more is given up.
    std::vector<int> old;
    for (const auto& [wd, rel] : dirs_) {
      if (is_within(rel, from)) old.push_back(wd);
    }
    for (int wd : old) forget(wd);
    walk(to, Emit::kMoved, from);
    for (int wd : old) {
      if (!dirs_.contains(wd)) remove_watch(wd);
    }
  }

  // ---- the watch map

  // Watches the directory `start` and every directory below it that is not
  // skipped (depth first, without recursion). With Emit::kCreated every other entry found is
  // reported as created; with Emit::kMoved as moved from the same place below
  // `moved_from`. Checks the stop flag between entries.
  void walk(const std::string& start, Emit emit_kind, const std::string& moved_from) {
    std::vector<std::string> queue{start};
    while (!queue.empty() && !owner_.stop_requested_.load()) {
      std::string rel = std::move(queue.back());
      queue.pop_back();
      const std::string abs = absolute(rel);
      if (!rel.empty() && add_watch(rel, abs) < 0) continue;
      list(rel, abs, entries_.get(), [&](std::string child, bool is_dir) {
        if (is_dir) {
          if (!handler_.skip_directory(child)) queue.push_back(std::move(child));
        } else if (emit_kind == Emit::kCreated) {
          emit(WatchEventKind::CREATED, child, std::nullopt, false);
        } else if (emit_kind == Emit::kMoved) {
          emit(WatchEventKind::MOVED, moved_from + child.substr(start.size()), child, false);
        }
      });
    }
  }

  // Calls visit(path below the root, is a directory) for each entry of the
  // directory at `rel` (`abs` from the root), read into `entries` (kEntriesWords long). Checks the
  // stop flag between entries. Nothing when it cannot be opened (gone again,
  // or not ours to read).
  template <class Visit>
  void list(const std::string& rel, const std::string& abs, uint64_t* entries, Visit&& visit) const {
    // The root may be reached through a link its owner chose; below it no
    // link is followed.
    const kit::Fd dir_fd(::open(abs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (rel.empty() ? 0 : O_NOFOLLOW)));
    if (!dir_fd) return;
    // The entries straight from the kernel, many per call: a DIR stream
    // costs two more system calls and an allocation per directory, a sixth
    // of the walk over a tree of thousands of small directories.
    while (!owner_.stop_requested_.load()) {
      const ssize_t got = ::getdents64(dir_fd.get(), entries, kEntriesBytes);
      if (got <= 0) break;  // the end, or the directory went away meanwhile
      const char* const bytes = reinterpret_cast<const char*>(entries);
      for (ssize_t at = 0; at < got && !owner_.stop_requested_.load();) {
        const auto* entry = reinterpret_cast<const dirent64*>(bytes + at);
        at += entry->d_reclen;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool is_dir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
          struct stat st;
          is_dir = ::fstatat(dir_fd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        visit(join_rel(rel, name), is_dir);
      }
    }
  }

  // Returns the watch descriptor, or -1 when the directory cannot be watched
  // (gone, a link, no permission). Raises LimitReached.
  int add_watch(const std::string& rel, const std::string& abs) {
    check_limit(abs);
    const int wd = place_watch(abs);
    if (wd >= 0) map(wd, rel);
    return wd;
  }

  // The kernel's half of add_watch: the watch descriptor, or -1 (the same
  // cases). Raises LimitReached; records nothing.
  int place_watch(const std::string& abs) const {
    const int wd = ::inotify_add_watch(fd_.get(), abs.c_str(), kWatchMask | IN_DONT_FOLLOW);
    if (wd < 0) {
      const int err = errno;
      if (is_limit_errno(err)) throw limit_reached(err, abs);
      if (err != ENOENT && err != ENOTDIR) {
        dirwatch_inotify_log().debug(fmt::format("Not watching {}: {}", abs, std::strerror(err)));
      }
      return -1;
    }
    return wd;
  }

  void check_limit(const std::string& abs) const {
    if (dirs_.size() >= watch_limit_) {
      throw limit_reached(ENOSPC, abs);
    }
  }

  void map(int wd, const std::string& rel) {
    auto it = dirs_.find(wd);
    if (it != dirs_.end()) {
      if (it->second == rel) return;
      wds_.erase(it->second);  // the same directory under a new name
    }
    auto old_wd = wds_.find(rel);
    if (old_wd != wds_.end() && old_wd->second != wd) dirs_.erase(old_wd->second);
    dirs_[wd] = rel;
    wds_[rel] = wd;
    expected_end_.erase(wd);
    owner_.watched_.store(dirs_.size());
  }

  void forget(int wd) {
    auto it = dirs_.find(wd);
    if (it == dirs_.end()) return;
    auto back = wds_.find(it->second);
    if (back != wds_.end() && back->second == wd) wds_.erase(back);
    dirs_.erase(it);
    owner_.watched_.store(dirs_.size());
  }

  void remove_watch(int wd) {
    forget(wd);
    expected_end_.insert(wd);
    ::inotify_rm_watch(fd_.get(), wd);
  }

  // Gives up the watches at and below `rel`; returns how many.
  size_t unwatch_below(const std::string& rel) {
    std::vector<int> gone;
    for (const auto& [wd, dir] : dirs_) {
      if (is_within(dir, rel)) gone.push_back(wd);
    }
    for (int wd : gone) remove_watch(wd);
    return gone.size();
  }

  // IN_IGNORED: the kernel dropped the watch.
  void watch_ended(int wd) {
    const bool expected = expected_end_.erase(wd) > 0;
    auto it = dirs_.find(wd);
    if (it == dirs_.end()) return;
    const std::string rel = it->second;
    forget(wd);
    if (!expected) {
      dirwatch_inotify_log().warning(fmt::format("File watch of {}: lost the watch of {}", root_, absolute(rel)));
      gap(rel.empty() ? WatchGap::kRootGone : WatchGap::kLostWatch, absolute(rel));
    }
  }

  void release() {
    fd_.reset();
    dirs_.clear();
    wds_.clear();
    owner_.watched_.store(0);
  }

  // ---- reporting

  std::string absolute(std::string_view rel) const {
    if (rel.empty()) return root_;
    std::string out = root_;
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(rel);
    return out;
  }

  void emit(WatchEventKind kind, const std::string& rel, const std::optional<std::string>& dest_rel, bool is_dir) {
    WatchEvent event{kind, absolute(rel), std::nullopt, is_dir};
    if (dest_rel) event.dest_path = absolute(*dest_rel);
    // Writes to one file come as runs of identical events; one is enough.
    if (last_ && *last_ == event) return;
    last_ = event;
    try {
      switch (kind) {
        case WatchEventKind::CREATED:
          handler_.on_created(event);
          break;
        case WatchEventKind::MODIFIED:
          handler_.on_modified(event);
          break;
        case WatchEventKind::DELETED:
          handler_.on_deleted(event);
          break;
        case WatchEventKind::MOVED:
          handler_.on_moved(event);
          break;
      }
    } catch (const std::exception& e) {
      dirwatch_inotify_log().error(fmt::format("Error in file event handler for {}: {}", event.src_path, e.what()));
    }
  }

  void gap(WatchGap kind, const std::string& detail) {
    last_.reset();
    try {
      handler_.on_gap(kind, detail);
    } catch (const std::exception& e) {
      dirwatch_inotify_log().error(fmt::format("Error in file event handler ({}): {}", watch_gap_text(kind), e.what()));
    }
  }

  InotifyObserver& owner_;
  WatchHandler& handler_;
  const std::string root_;
  kit::Fd fd_;
  std::unordered_map<int, std::string> dirs_;  // watch descriptor -> directory relative to the root
  std::unordered_map<std::string, int> wds_;   // and back
  std::unordered_set<int> expected_end_;       // watches whose IN_IGNORED is no loss
  std::optional<PendingMove> pending_;
  std::optional<WatchEvent> last_;  // the last event reported from the current read
  const size_t watch_limit_;        // SIZE_MAX: the system's limit alone
  // The walk's buffer for directory entries (8-byte aligned, as they are).
  static constexpr size_t kEntriesBytes = 32 * 1024;
  static constexpr size_t kEntriesWords = kEntriesBytes / sizeof(uint64_t);
  std::unique_ptr<uint64_t[]> entries_ = std::make_unique<uint64_t[]>(kEntriesWords);
  // A level of the first walk with fewer directories is listed on the
  // starting thread alone.
  static constexpr size_t kSerialListsBelow = 8;
};

// ---------------------------------------------------------------------------

InotifyObserver::InotifyObserver() = default;

InotifyObserver::~InotifyObserver() {
  stop();
  join();
}

void InotifyObserver::schedule(std::shared_ptr<WatchHandler> handler, std::string root) {
  if (handler_) throw std::logic_error("InotifyObserver::schedule called twice");
  // "/a/b/" and "/a/b" name one root; paths below it get one separator.
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  handler_ = std::move(handler);
  root_ = std::move(root);
}

void InotifyObserver::start() {
  if (!handler_) throw std::logic_error("InotifyObserver::start without schedule");
  if (run_ || thread_.joinable() || degraded_.load()) throw std::logic_error("InotifyObserver started twice");
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) throw OsError(errno);
  wake_fd_.reset(wake);

  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    if (!is_limit_errno(err)) throw OsError(err);
    run_ = std::make_unique<Run>(*this, kit::Fd());
    run_->degrade(fmt::format("{} (creating an inotify instance)", std::strerror(err)));
    return;
  }
  run_ = std::make_unique<Run>(*this, kit::Fd(fd));
  try {
    run_->watch_root();
    run_->watch_tree();
  } catch (const LimitReached& limit) {
    run_->degrade(limit.detail);
    return;
  } catch (...) {
    run_.reset();
    throw;
  }
  thread_ = std::thread([this] { run_->run(); });
}

void InotifyObserver::stop() {
  if (stop_requested_.exchange(true)) return;
  if (static_cast<bool>(wake_fd_)) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_.get(), &one, sizeof one);
  }
}

void InotifyObserver::join() {
  if (thread_.joinable()) thread_.join();
}

void InotifyObserver::set_watch_limit_for_testing(std::optional<size_t> limit) {
  test_watch_limit.store(limit.value_or(SIZE_MAX));
}

}  // namespace zn
