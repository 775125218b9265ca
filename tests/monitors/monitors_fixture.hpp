// Shared pieces of the monitor tests: a thread-safe log of delivered file
// events that a test waits on with a time limit, and small file helpers.
// For tests only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "monitors/dirwatch/dirwatch.hpp"
#include "runtime/async.hpp"

namespace zn {
// gtest output of a record.
inline void PrintTo(const FileEvent& e, std::ostream* os) {
  *os << file_event_type_value(e.event_type) << " " << e.path;
  if (e.old_path) *os << " from " << *e.old_path;
  if (e.is_directory) *os << " (directory)";
}
}  // namespace zn

namespace zn::testing {

using namespace std::chrono_literals;

// Generous: the machine may be busy with other builds.
inline constexpr auto kWaitLimit = std::chrono::seconds(15);

class EventLog {
 public:
  FileEventCallback callback() {
    return [this](std::vector<FileEvent> events) {
      std::lock_guard lock(mutex_);
      calls_.push_back(events);
      for (auto& e : events) events_.push_back({std::move(e), std::chrono::steady_clock::now()});
      changed_.notify_all();
    };
  }
  WatchGapCallback gap_callback() {
    return [this](WatchGap gap, const std::string& detail) {
      std::lock_guard lock(mutex_);
      gaps_.emplace_back(gap, detail);
      changed_.notify_all();
    };
  }

  // Waits until `done` holds for the events so far; false at the limit.
  bool wait_until(const std::function<bool(const std::vector<FileEvent>&)>& done,
                  std::chrono::steady_clock::duration limit = kWaitLimit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(plain()); });
  }
  // Waits for an event on `path` (any type); false at the limit.
  bool wait_for_path(const std::filesystem::path& path, std::chrono::steady_clock::duration limit = kWaitLimit) {
    return wait_until(
        [&](const std::vector<FileEvent>& events) {
          for (const auto& e : events)
            if (e.path == path) return true;
          return false;
        },
        limit);
  }
  bool wait_for_gap(std::chrono::steady_clock::duration limit = kWaitLimit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return !gaps_.empty(); });
  }

  std::vector<FileEvent> events() const {
    std::lock_guard lock(mutex_);
    return plain();
  }
  std::vector<std::vector<FileEvent>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::pair<WatchGap, std::string>> gaps() const {
    std::lock_guard lock(mutex_);
    return gaps_;
  }
  // When the event on `path` was delivered (the first one).
  std::optional<std::chrono::steady_clock::time_point> delivered_at(const std::filesystem::path& path) const {
    std::lock_guard lock(mutex_);
    for (const auto& [e, at] : events_)
      if (e.path == path) return at;
    return std::nullopt;
  }
  // Events other than those on `except`.
  std::vector<FileEvent> events_except(const std::filesystem::path& except) const {
    std::vector<FileEvent> out;
    for (auto& e : events())
      if (e.path != except) out.push_back(e);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    events_.clear();
    gaps_.clear();
  }

 private:
  std::vector<FileEvent> plain() const {
    std::vector<FileEvent> out;
    for (const auto& [e, at] : events_) out.push_back(e);
    return out;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<FileEvent>> calls_;
  std::vector<std::pair<FileEvent, std::chrono::steady_clock::time_point>> events_;
  std::vector<std::pair<WatchGap, std::string>> gaps_;
};

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline FileEvent ev(FileEventType type, const std::filesystem::path& path,
                    std::optional<std::filesystem::path> old_path = std::nullopt) {
  return FileEvent{type, path, false, std::move(old_path)};
}

// On the loop: waits until `event` is set; false when `limit` passes first.
inline rt::Awaitable<bool> set_within(rt::Event& event, std::chrono::steady_clock::duration limit = kWaitLimit) {
  try {
    co_await rt::wait_for(event.wait(), limit);
  } catch (const rt::TimeoutError&) {
    co_return false;
  }
  co_return true;
}

inline WatchEvent watch_event(WatchEventKind kind, std::string src, std::optional<std::string> dest = std::nullopt,
                              bool is_directory = false) {
  return WatchEvent{kind, std::move(src), std::move(dest), is_directory};
}

}  // namespace zn::testing
