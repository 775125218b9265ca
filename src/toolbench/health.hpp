// Tool health: per tool name, how often the tool was called and how many of
// its latest calls failed in a row. After _ERROR_DISABLE_THRESHOLD (5)
// consecutive failures the tool is taken out of service until a cool-down of
// 10 minutes has passed (or one of its calls already in flight succeeds).
// The record lives in the `tool_health` table of the repository's index, so
// it is per repository, survives restarts and is left alone by full
// re-indexes.
//
// States of one tool (rows are never deleted):
//   enabled  (no row, or disabled_at NULL)
//     --record_success--> enabled, error count 0
//     --record_error, new count < 5--> enabled, error count + 1
//     --record_error, new count >= 5--> disabled, disabled_at = now
//   disabled (disabled_at set)
//     --is_disabled more than 10 minutes after disabled_at--> enabled, count 0
//     --record_success--> enabled, count 0
//     --record_error--> disabled, disabled_at = now (the cool-down restarts)
//
// Contract: every change of state (a first call, an error count, a tool
// disabled or enabled again) is written synchronously, each statement on its
// own under the database lock (autocommit). Database failures reach the
// caller. Only the call counter of a tool in good health (its row stored
// with error count 0 and not disabled) is added up in memory: a write per
// call would be a log commit per call, which under many clients queued every
// other call behind the disk. Those calls reach the row (call_count and
// updated_at, as if written one by one) at the first of: a call a second or
// more after the oldest of them, an error of that tool, get_health_summary,
// flush. A tool in good health is answered by is_disabled without a query.
// Times are the UTC text SQLite's datetime() writes ("YYYY-MM-DD HH:MM:SS",
// whole seconds) of the tracker's clock, so a test can move time without
// waiting. One tracker per worker; its operations may run on any thread (the
// worker's pool jobs run them side by side) and are serialised by the
// tracker's own lock, taken before the database's.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "kit/json.hpp"

namespace zn {

class Repository;

class ToolHealthTracker {
 public:
  // Seconds since the epoch.
  using Clock = std::function<double()>;

  // Keeps the repository (which must outlive the tracker); touches nothing.
  explicit ToolHealthTracker(Repository& repository, Clock clock = {});

  // One more call and error count 0; re-enables a disabled tool at once.
  // `last_error` stays.
  void record_success(std::string_view tool_name);
  // One more call and one more consecutive error; keeps the first 500
  // characters of the message as the last error; disables the tool when the
  // count reaches the threshold (every further error restarts the cool-down).
  void record_error(std::string_view tool_name, std::string_view error);
  // (true, last error) while the tool is disabled, else (false, absent).
  // First re-enables the tool (error count 0) when it was disabled more than
  // 10 minutes ago. Creates no row.
  std::pair<bool, std::optional<std::string>> is_disabled(std::string_view tool_name);
  // Every row, most errors first, then most calls: {"tool_name",
  // "call_count", "error_count", "last_error", "disabled", "disabled_at",
  // "updated_at"}. `disabled` reflects the stored state: a tool whose
  // cool-down ran out but that was not asked about since still shows true.
  kit::Json get_health_summary();
  // Writes the calls still counted in memory; the worker calls it before it
  // closes the index.
  void flush();

  // How long calls of a tool in good health may be counted in memory, in
  // seconds of the tracker's clock.
  static constexpr double kCountedCallsSeconds = 1.0;

 private:
  // Calls of a tool in good health not written yet.
  struct CountedCalls {
    int64_t calls = 0;
    int64_t last_at = 0;  // whole seconds of the latest of them
  };

  // Whole seconds of the clock, bound into datetime(?, 'unixepoch').
  int64_t _now() const;
  using CountedMap = std::map<std::string, CountedCalls, std::less<>>;

  // Writes the counted calls of the tool at `it` and forgets them.
  CountedMap::iterator _write_counted_locked(CountedMap::iterator it);
  // Writes the counted calls of every tool.
  void _flush_locked();
  void _flush_if_free_locked();

  // Fixed after construction.
  Repository& repo_;
  const Clock clock_;

  std::mutex mutex_;
  // Tools whose stored row has error count 0 and is not disabled, as this
  // tracker last wrote it (the tracker is the table's one writer while the
  // worker runs).
  std::set<std::string, std::less<>> healthy_;
  CountedMap counted_;
  // The clock when the oldest counted call was counted (meaningful while
  // counted_ holds any).
  double counted_since_ = 0;
};

}  // namespace zn
