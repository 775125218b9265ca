#include "toolbench/health.hpp"

#include <cmath>

#include "kit/datetime.hpp"
#include "kit/text.hpp"
#include "security/names.hpp"
#include "storage/repository/repository.hpp"
#include "toolbench/tables.hpp"

namespace zn {

using kit::Json;

namespace {

// Longest last-error message kept, in characters.
constexpr size_t kLastErrorChars = 500;

// The statements keep one shape: the current time is bound (as seconds since
// the epoch) where SQLite would otherwise read its own clock.
constexpr const char* kRecordSuccess =
    "INSERT INTO tool_health (tool_name, call_count, error_count, updated_at) "
    "VALUES (?, 1, 0, datetime(?, 'unixepoch')) "
    "ON CONFLICT(tool_name) DO UPDATE SET call_count = call_count + 1, error_count = 0, disabled_at = NULL, "
    "updated_at = datetime(?, 'unixepoch')";

// Calls of a tool in good health counted in memory, added in one statement:
// the same row as that many success records would leave.
constexpr const char* kRecordCountedCalls =
    "INSERT INTO tool_health (tool_name, call_count, error_count, updated_at) "
    "VALUES (?, ?, 0, datetime(?, 'unixepoch')) "
    "ON CONFLICT(tool_name) DO UPDATE SET call_count = call_count + excluded.call_count, error_count = 0, "
    "disabled_at = NULL, updated_at = excluded.updated_at";

// In the update branch the columns on the right-hand side are the row's
// values before the update, so error_count + 1 is the new count.
constexpr const char* kRecordError =
    "INSERT INTO tool_health (tool_name, call_count, error_count, last_error, disabled_at, updated_at) "
    "VALUES (?, 1, 1, ?, CASE WHEN 1 >= ? THEN datetime(?, 'unixepoch') ELSE NULL END, datetime(?, 'unixepoch')) "
    "ON CONFLICT(tool_name) DO UPDATE SET call_count = call_count + 1, error_count = error_count + 1, "
    "last_error = ?, disabled_at = CASE WHEN error_count + 1 >= ? THEN datetime(?, 'unixepoch') ELSE disabled_at END, "
    "updated_at = datetime(?, 'unixepoch')";

// Strictly more than ten minutes: a tool asked about exactly ten minutes
// after it was disabled is still disabled.
constexpr const char* kReenable =
    "UPDATE tool_health SET error_count = 0, disabled_at = NULL, updated_at = datetime(?, 'unixepoch') "
    "WHERE tool_name = ? AND disabled_at IS NOT NULL AND disabled_at < datetime(?, 'unixepoch', '-10 minutes')";

constexpr const char* kReadState = "SELECT disabled_at, last_error FROM tool_health WHERE tool_name = ?";

// The state as kReenable would leave it, read without writing: a disabled
// tool whose cool-down is over reads as enabled.
constexpr const char* kReadStateAfterCoolDown =
    "SELECT CASE WHEN disabled_at < datetime(?, 'unixepoch', '-10 minutes') THEN NULL ELSE disabled_at END, "
    "last_error FROM tool_health WHERE tool_name = ?";

constexpr const char* kSummary =
    "SELECT tool_name, call_count, error_count, last_error, disabled_at, updated_at FROM tool_health "
    "ORDER BY error_count DESC, call_count DESC";

Json text_or_null(const SqlValue& value) {
  auto text = opt_text(value);
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

ToolHealthTracker::ToolHealthTracker(Repository& repository, Clock clock)
    : repo_(repository), clock_(clock ? std::move(clock) : Clock(kit::unix_now)) {}

int64_t ToolHealthTracker::_now() const { return static_cast<int64_t>(std::floor(clock_())); }

// Erases the entry once its row holds the calls: a failed write keeps them
// counted for the next flush.
ToolHealthTracker::CountedMap::iterator ToolHealthTracker::_write_counted_locked(CountedMap::iterator it) {
  repo_.db().execute_aside(kRecordCountedCalls, {it->first, it->second.calls, it->second.last_at});
  return counted_.erase(it);
}

void ToolHealthTracker::_flush_locked() {
  for (auto it = counted_.begin(); it != counted_.end();) it = _write_counted_locked(it);
}

// The counts are bookkeeping: while a pass's transaction holds the index
// they stay in memory (a call never waits for it), for the next flush.
void ToolHealthTracker::_flush_if_free_locked() {
  for (auto it = counted_.begin(); it != counted_.end();) {
    if (!repo_.db().try_execute_aside(kRecordCountedCalls, {it->first, it->second.calls, it->second.last_at})) return;
    it = counted_.erase(it);
  }
}

void ToolHealthTracker::record_success(std::string_view tool_name) {
  std::lock_guard lock(mutex_);
  const double clock_now = clock_();
  const int64_t now = static_cast<int64_t>(std::floor(clock_now));
  if (!healthy_.contains(tool_name)) {
    // A change of state (a first call, errors reset, enabled again): written
    // at once, unless a pass's transaction holds the index: then it is a
    // counted call (whose row is the one a success leaves), and the next
    // success writes the change.
    if (repo_.db().try_execute_aside(kRecordSuccess, {std::string(tool_name), now, now})) {
      healthy_.emplace(tool_name);
      return;
    }
  }
  if (counted_.empty()) counted_since_ = clock_now;
  CountedCalls& counted = counted_[std::string(tool_name)];
  counted.calls += 1;
  counted.last_at = now;
  if (clock_now - counted_since_ >= kCountedCallsSeconds) _flush_if_free_locked();
}

void ToolHealthTracker::record_error(std::string_view tool_name, std::string_view error) {
  std::lock_guard lock(mutex_);
  // The tool's earlier calls reach the row before this one does.
  if (auto counted = counted_.find(tool_name); counted != counted_.end()) _write_counted_locked(counted);
  if (auto healthy = healthy_.find(tool_name); healthy != healthy_.end()) healthy_.erase(healthy);
  const int64_t now = _now();
  // Error texts name files and symbols, and are shown again: redacted before the cut.
  const std::string message = redact_then_shorten(error, kLastErrorChars, kLastErrorChars, "");
  const int64_t threshold = _ERROR_DISABLE_THRESHOLD;
  repo_.db().execute_aside(kRecordError,
                     {std::string(tool_name), message, threshold, now, now, message, threshold, now, now});
}

std::pair<bool, std::optional<std::string>> ToolHealthTracker::is_disabled(std::string_view tool_name) {
  std::lock_guard lock(mutex_);
  // A tool in good health has no cool-down to end and is not disabled.
  if (healthy_.contains(tool_name)) return {false, std::nullopt};
  const int64_t now = _now();
  std::optional<ResultRow> row;
  if (repo_.db().try_execute_aside(kReenable, {now, std::string(tool_name), now})) {
    row = repo_.db().fetchone(kReadState, {std::string(tool_name)});
  } else {
    // A pass's transaction holds the index: the gate reads the state
    // beside it, and the next look writes the end of a cool-down.
    row = repo_.db().read_now([&](Database& db) {
      return db.fetchone(kReadStateAfterCoolDown, {now, std::string(tool_name)});
    });
  }
  if (!row || is_null((*row)[0])) return {false, std::nullopt};
  return {true, opt_text((*row)[1])};
}

void ToolHealthTracker::flush() {
  std::lock_guard lock(mutex_);
  _flush_locked();
}

Json ToolHealthTracker::get_health_summary() {
  std::lock_guard lock(mutex_);
  _flush_locked();
  Json summary = Json::array();
  for (const ResultRow& row : repo_.db().fetchall(kSummary)) {
    Json entry = Json::object();
    entry["tool_name"] = as_text(row[0]);
    entry["call_count"] = as_int(row[1]);
    entry["error_count"] = as_int(row[2]);
    entry["last_error"] = text_or_null(row[3]);
    entry["disabled"] = !is_null(row[4]);
    entry["disabled_at"] = text_or_null(row[4]);
    entry["updated_at"] = text_or_null(row[5]);
    summary.push_back(std::move(entry));
  }
  return summary;
}

}  // namespace zn
