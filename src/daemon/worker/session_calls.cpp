// tools/call: one MCP tool call from refusal checks to the content envelope,
// with duplicate-call suppression; and the status.update broadcast.
//
// Duplicate suppression keeps, per (client, tool, arguments digest), the
// response of the latest completed, successful, non-mutating call; an
// identical call of the same client arriving less than _DEDUP_WINDOW_S after
// it completed gets that response without running the tool. A mutating call
// (the catalogue's _is_mutation) first drops every response kept for its
// client, so a read after a change is never served from before it. Nor is
// one after indexing work has started or ended since the kept call began (a
// save taken in, its dependents bound): the status of an index being
// written must not read "ready" with the counts of before the save.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <tuple>
#include <utility>

#include "daemon/worker/detail.hpp"
#include "daemon/worker/indexing.hpp"
#include "daemon/worker/worker.hpp"
#include "kit/digest.hpp"
#include "kit/json.hpp"
#include "kit/repr.hpp"
#include "replyshape/replyshape.hpp"
#include "security/scanner.hpp"
#include "storage/database/database.hpp"
#include "storage/repository/repository.hpp"
#include "toolbench/health.hpp"
#include "toolbench/hints.hpp"
#include "toolbench/toolbench.hpp"
#include "toolshape/toolshape.hpp"
#include "utils/timing.hpp"

namespace zn {

using kit::Json;
using transport::FramedProtocol;
using worker_detail::logger;

namespace {

Json text_response(std::string text, bool is_error) {
  Json response{{"content", Json::array({Json{{"type", "text"}, {"text", std::move(text)}}})}};
  if (is_error) response["isError"] = true;
  return response;
}

// MD5 of the arguments' JSON text with sorted keys: compares arguments
// inside the process, no security role.
std::string arguments_digest(const Json& arguments) {
  kit::JsonStyle style;
  style.sort_keys = true;
  std::string text;
  try {
    text = kit::json_dumps(arguments, style);
  } catch (const kit::JsonError&) {
    text = kit::text_form(arguments);
  }
  return kit::md5_hex(text);
}

// The health record is bookkeeping kept in the index: an index the disk or
// the file system will not let be written must not fail the call it
// records (the call says what is wrong, when it writes itself).
template <class Record>
void record_health(ToolHealthTracker* health, Record&& record) {
  if (!health) return;
  try {
    record(*health);
  } catch (const DatabaseError& e) {
    if (!is_storage_failure(e)) throw;
    logger().debug(fmt::format("Tool health not recorded: {}", e.what()));
  }
}

// What the blocking pool gives back for a finished tool: the envelope, or
// the failure's text.
struct Finished {
  Json response;
  std::optional<std::string> failure;
};

// Hints, the answer's bound, the health record and the envelope of a tool's
// result. Runs on the blocking pool: the health record is SQL and the result
// may be large.
Finished finish_call(Json result, const std::string& tool_name, const Json& action, ToolHealthTracker* health,
                     size_t answer_chars) {
  _add_next_steps(result, tool_name, action);
  // The tools that make their own trips (status, wiki, config) answer
  // without the dispatcher's redaction.
  redact_secrets_in(result);
  record_health(health, [&](ToolHealthTracker& tracker) { tracker.record_success(tool_name); });
  try {
    std::string text = answer_text(result, answer_chars);
    // A result that is the tool's own failure ({"error": ...}) is marked as
    // one; it is still no failure of the tool's health.
    return {text_response(std::move(text), is_error_result(result)), std::nullopt};
  } catch (const std::exception& e) {
    record_health(health, [&](ToolHealthTracker& tracker) { tracker.record_error(tool_name, e.what()); });
    return {text_response(std::string("Tool error: ") + e.what(), true), std::string(e.what())};
  }
}

Json disabled_response(const std::string& name, const std::optional<std::string>& last_error) {
  Json notice{
      {"error", "Tool '" + name + "' is temporarily disabled due to repeated errors"},
      {"last_error", last_error ? Json(*last_error) : Json(nullptr)},
      {"hint", "Tool will auto-re-enable after 10 minutes. Use status(action=\"perf_stats\") to check status."}};
  return text_response(kit::json_dumps(notice), true);
}

// A tool call's outcome as the pool hands it back to the loop.
struct JobOutcome {
  Json response;
  std::optional<std::string> failure;  // the call counts as an error
  bool disabled = false;               // refused by the health gate: not timed, not counted
  bool timed = false;                  // the tool ran to a result
  double duration_ms = 0.0;
};

// Health gate, tool, hints, health record and envelope in one trip to the
// pool.
template <class Body>
JobOutcome run_tool_job(ToolHealthTracker* health, const std::string& name, const Json& action, Body& body,
                        size_t answer_chars) {
  JobOutcome out;
  bool disabled = false;
  std::optional<std::string> last_error;
  record_health(health,
                [&](ToolHealthTracker& tracker) { std::tie(disabled, last_error) = tracker.is_disabled(name); });
  if (disabled) {
    out.response = disabled_response(name, last_error);
    out.disabled = true;
    return out;
  }
  const auto start = std::chrono::steady_clock::now();
  Json result;
  try {
    result = body();
  } catch (const std::exception& e) {
    // A call told to stop is no failure of the tool: nobody waits for it.
    if (rt::is_cancellation(e)) throw;
    record_health(health, [&](ToolHealthTracker& tracker) { tracker.record_error(name, e.what()); });
    out.response = text_response(std::string("Tool error: ") + e.what(), true);
    out.failure = e.what();
    return out;
  }
  out.timed = true;
  out.duration_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  Finished finished = finish_call(std::move(result), name, action, health, answer_chars);
  out.response = std::move(finished.response);
  out.failure = std::move(finished.failure);
  return out;
}

}  // namespace

void RepoWorker::_forget_client_results(int64_t client_id) {
  try {
    std::vector<DedupKey> keys;
    for (const auto& [key, entry] : dedup_cache_) {
      if (std::get<0>(key) == client_id) keys.push_back(key);
    }
    for (const auto& key : keys) dedup_cache_.erase(key);
  } catch (const std::exception&) {
    logger().exception(fmt::format("Dedup-cache cleanup failed for client {}", client_id), log::WARNING);
  }
}

uint64_t RepoWorker::_index_state() const { return indexing_ ? indexing_->work_changes() : 0; }

void RepoWorker::_remember_result(const DedupKey& key, double completed_at, std::shared_ptr<const Json> response,
                                  uint64_t index_state) {
  dedup_cache_.insert_or_assign(key, DedupEntry{completed_at, std::move(response), index_state});
  dedup_order_.emplace_back(completed_at, key);
  // Items left by replaced or forgotten entries go when the order holds
  // twice as many as the cache (plus a margin): rebuilt from the entries.
  if (dedup_order_.size() <= 2 * (dedup_cache_.size() + _DEDUP_MAX_ENTRIES)) return;
  dedup_order_.clear();
  for (const auto& [kept, entry] : dedup_cache_) dedup_order_.emplace_back(entry.completed_at, kept);
  std::stable_sort(dedup_order_.begin(), dedup_order_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

void RepoWorker::_prune_results(double cutoff) {
  while (!dedup_order_.empty() && dedup_order_.front().first <= cutoff) {
    const auto& [completed_at, key] = dedup_order_.front();
    if (auto it = dedup_cache_.find(key); it != dedup_cache_.end() && it->second.completed_at == completed_at) {
      dedup_cache_.erase(it);
    }
    dedup_order_.pop_front();
  }
}

rt::Awaitable<Json> RepoWorker::_handle_mcp_tools_call(Json params, int64_t client_id) {
  if (!params.is_object()) throw std::invalid_argument("tools/call params must be an object");
  const std::string name =
      params.contains("name") && params["name"].is_string() ? params["name"].get<std::string>() : std::string();
  Json arguments = params.contains("arguments") ? params["arguments"] : Json::object();
  const Handler adapter = _tool_adapter(name);
  if (adapter == nullptr) co_return text_response("Unknown tool: " + name, true);

  const Json action = arguments.is_object() && arguments.contains("action") ? arguments["action"] : Json(nullptr);
  const bool mutation = _is_mutation(name, action);
  const DedupKey key{client_id, name, arguments_digest(arguments)};
  double now = transport::monotonic();
  const uint64_t index_state = _index_state();
  if (mutation) {
    _forget_client_results(client_id);
  } else if (auto hit = dedup_cache_.find(key); hit != dedup_cache_.end()) {
    if (now - hit->second.completed_at < _DEDUP_WINDOW_S && hit->second.index_state == index_state) {
      co_return *hit->second.response;
    }
  }

  if (dedup_cache_.size() > _DEDUP_MAX_ENTRIES) {
    const size_t before = dedup_cache_.size();
    const double cutoff = now - 2 * _DEDUP_WINDOW_S;
    _prune_results(cutoff);
    logger().debug(fmt::format("Pruned dedup cache: {} -> {} entries", before, dedup_cache_.size()));
  }

  _update_activity();
  {
    auto guard = co_await active_requests_lock_.scoped_lock();
    ++active_requests_;
    requests_changed_->set();
  }
  struct InFlight {
    RepoWorker& worker;
    ~InFlight() {
      // The counter is plain loop-thread state: changing it needs no await,
      // so it is restored however the call ends (cancellation included).
      worker._update_activity();
      worker.active_requests_ = std::max<int64_t>(0, worker.active_requests_ - 1);
      worker.requests_changed_->set();
    }
  } in_flight{*this};

  // The health gate, the tool, its health record and the serialisation are
  // SQL or heavy: they run on the pool, so a long query never holds up the
  // loop. Tools the dispatcher serves make one trip there; the status, wiki
  // and config tools, whose actions involve the worker's own operations
  // (builds, locks, restarts), make their own trips. A cancelled call gives
  // its trip up: the job holds the tracker and the index it records into.
  std::shared_ptr<ToolHealthTracker> health = tool_health_;
  auto repository = repository_;  // keeps the tracker's database open
  const size_t answer_chars = answer_char_limit(config_.get());
  JobOutcome outcome;
  const bool own_trips = adapter == &RepoWorker::_handle_status || adapter == &RepoWorker::_handle_wiki ||
                         adapter == &RepoWorker::_handle_config;
  if (!own_trips && repository) {
    auto job = [health, name, action, parts = _tool_parts(), arguments, answer_chars](std::stop_token stop) {
      auto body = [&]() { return _dispatch_with(parts, name, arguments, stop); };
      return run_tool_job(health.get(), name, action, body, answer_chars);
    };
    outcome = co_await _run_blocking(std::move(job));
  } else {
    if (health) {
      auto gate = [health, name, repository] {
        std::pair<bool, std::optional<std::string>> state{false, std::nullopt};
        record_health(health.get(), [&](ToolHealthTracker& tracker) { state = tracker.is_disabled(name); });
        return state;
      };
      auto [disabled, last_error] = co_await _run_blocking(std::move(gate));
      if (disabled) co_return disabled_response(name, last_error);
    }
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::string> failure;
    Json result;
    try {
      result = co_await (this->*adapter)(arguments);
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
      failure = e.what();
    }
    if (failure) {
      if (health) {
        auto record = [health, name, message = *failure, repository] {
          record_health(health.get(), [&](ToolHealthTracker& tracker) { tracker.record_error(name, message); });
        };
        co_await _run_blocking(std::move(record));
      }
      outcome.response = text_response("Tool error: " + *failure, true);
      outcome.failure = failure;
    } else {
      outcome.timed = true;
      outcome.duration_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      auto finish = [result = std::move(result), name, action, health, repository, answer_chars]() mutable {
        return finish_call(std::move(result), name, action, health.get(), answer_chars);
      };
      Finished finished = co_await _run_blocking(std::move(finish));
      outcome.response = std::move(finished.response);
      outcome.failure = std::move(finished.failure);
    }
  }
  if (outcome.disabled) co_return std::move(outcome.response);

  // This repository's timings (perf_stats), and the process's.
  TimingCollector& timing = timing_;
  TimingCollector& process = get_timing_collector();
  if (outcome.timed) {
    timing.record(name, outcome.duration_ms);
    process.record(name, outcome.duration_ms);
    if (outcome.duration_ms > transport::LATENCY_WARNING_THRESHOLD_MS) {
      logger().warning(fmt::format("Slow tool call: {} (action={}) client {} took {:.1f}ms", name,
                                   action.is_null() ? "None" : kit::text_form(action), client_id, outcome.duration_ms));
    }
  }
  if (outcome.failure) {
    timing.record_error(name);
    process.record_error(name);
    co_return std::move(outcome.response);
  }
  if (!mutation) {
    _remember_result(key, transport::monotonic(), std::make_shared<const Json>(outcome.response), index_state);
  }
  co_return std::move(outcome.response);
}

// ---- status.update -----------------------------------------------------------------

namespace {

// One client's copy of a broadcast; true when it was written in time. Touches
// nothing of the worker: an abandoned send may outlive the broadcast.
rt::Awaitable<bool> send_to_client(std::shared_ptr<FramedProtocol> client, Json status) {
  const auto client_id = static_cast<int64_t>(reinterpret_cast<intptr_t>(client.get()));
  std::string failure;
  try {
    co_await rt::wait_for(client->send_notification("status.update", std::move(status)),
                          transport::detail::seconds_to_duration(RepoWorker::BROADCAST_TIMEOUT_S));
    co_return true;
  } catch (const rt::TimeoutError&) {
    logger().warning(fmt::format("Broadcast timeout for client {}", client_id));
    co_return false;
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    failure = e.what();
  }
  logger().warning(fmt::format("Failed to broadcast to client {}: {}", client_id, failure));
  co_return false;
}

rt::Awaitable<void> close_quietly(std::shared_ptr<FramedProtocol> client) { co_await client->close(); }

}  // namespace

rt::Awaitable<void> RepoWorker::broadcast_status(Json status) {
  std::vector<std::shared_ptr<FramedProtocol>> snapshot;
  {
    auto guard = co_await clients_lock_.scoped_lock();
    snapshot = clients_;
  }
  if (snapshot.empty()) co_return;
  auto executor = co_await asio::this_coro::executor;
  std::vector<rt::Task<bool>> sends;
  sends.reserve(snapshot.size());
  for (const auto& client : snapshot) sends.push_back(rt::spawn(executor, send_to_client(client, status)));
  std::vector<std::shared_ptr<FramedProtocol>> failed;
  for (size_t i = 0; i < sends.size(); ++i) {
    bool ok = false;
    try {
      ok = co_await sends[i].join();
    } catch (const std::exception&) {
      // The send ended without its own result (its task was cancelled): that
      // client is dropped. A cancellation of this broadcast itself surfaces
      // at the next await, which throws from then on.
    }
    if (!ok) failed.push_back(snapshot[i]);
  }
  if (failed.empty()) co_return;
  logger().warning(fmt::format("Broadcast dropped {}/{} clients", failed.size(), snapshot.size()));
  auto guard = co_await clients_lock_.scoped_lock();
  for (const auto& client : failed) {
    auto it = std::find(clients_.begin(), clients_.end(), client);
    if (it == clients_.end()) continue;
    clients_.erase(it);
    try {
      co_await rt::wait_for(close_quietly(client), std::chrono::seconds(1));
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
    }
  }
}

}  // namespace zn
