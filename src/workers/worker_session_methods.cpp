// The worker's method table and the methods that answer without a tool
// dispatcher: the MCP handshake, tools/list, ping, worker.status, and the
// status tool with its index status, performance statistics and report.
#include <fmt/format.h>

#include <array>
#include <string_view>
#include <utility>

#include "engines/embedding.hpp"
#include "kit/repr.hpp"
#include "models/status.hpp"
#include "replyshape.hpp"
#include "storage/repository.hpp"
#include "toolbench_health.hpp"
#include "toolbench_tables.hpp"
#include "toolshape.hpp"
#include "utils/timing.hpp"
#include "version.hpp"
#include "workers/indexer.hpp"
#include "workers/reportwright.hpp"
#include "workers/worker.hpp"
#include "workers/worker_detail.hpp"
#include "workers/worker_indexing.hpp"

namespace zn {

using kit::Json;

// Names are matched exactly, protocol methods first and tools last. The result is a member pointer
// that message handling calls on this worker; nullptr makes it answer "Method not found", or stay
// silent when the message has no id.
RepoWorker::Handler RepoWorker::_get_mcp_handler(const std::string& method) const {
  static constexpr std::array<std::pair<std::string_view, Handler>, 4> protocol_group{{
      {"initialize", &RepoWorker::_handle_mcp_initialize},
      {"notifications/initialized", &RepoWorker::_handle_mcp_initialized},
      {"tools/list", &RepoWorker::_handle_mcp_tools_list},
      // Message handling calls tools/call itself, with the client id; the
      // entry only makes the method known.
      {"tools/call", &RepoWorker::_handle_mcp_tools_list},
  }};
  for (const auto& [name, handler] : protocol_group) {
    if (name == method) return handler;
  }
  // A message with a missing or null method arrives here as an empty string and must not reach the
  // tool lookup.
  if (method.empty()) return nullptr;
  if (method == "ping") return &RepoWorker::_handle_ping;
  if (method == "worker.status") return &RepoWorker::_handle_worker_status;
  // Any other name is treated as a tool's, and the adapter's answer is passed on unchanged,
  // nullptr included.
  return _tool_adapter(method);
}

// The parameters are ignored, so the same protocol version is announced whatever the client asks
// for.
rt::Awaitable<Json> RepoWorker::_handle_mcp_initialize(Json) {
  co_return Json{{"protocolVersion", "2024-11-05"},
                 {"capabilities", Json{{"tools", Json::object()}}},
                 {"serverInfo", Json{{"name", "zelto-norvak"}, {"version", kVersion}}}};
}

// A notification carries no id, so message handling drops this result; the empty object is sent
// only if a client did supply an id.
rt::Awaitable<Json> RepoWorker::_handle_mcp_initialized(Json) { co_return Json::object(); }

rt::Awaitable<Json> RepoWorker::_handle_mcp_tools_list(Json params) {
  // Missing or empty params, and a profile that is not a string, all keep "full". A non-empty
  // value that is not an object throws, which message handling reports to the client as an
  // internal error.
  std::string profile = "full";
  if (params.is_object() && !params.empty()) {
    if (params.contains("profile") && params["profile"].is_string()) profile = params["profile"].get<std::string>();
  } else if (!transport::_is_empty(params)) {
    throw std::invalid_argument("tools/list params must be an object");
  }
  co_return Json{{"tools", get_mcp_tools_list(profile)}};
}

// Keepalive pings are recognised and answered in message handling before the method lookup, so
// this serves only requests that are not of that form.
rt::Awaitable<Json> RepoWorker::_handle_ping(Json) {
  co_return Json{{"pong", true}, {"repo_path", repo_root.string()}};
}

rt::Awaitable<Json> RepoWorker::_handle_worker_status(Json) {
  size_t count = 0;
  {
    // The lock covers just the reading of the size; the reply is built after its release, so
    // session changes are not held up.
    auto guard = co_await clients_lock_.scoped_lock();
    count = clients_.size();
  }
  co_return Json{{"repo_path", repo_root.string()},
                 {"socket_path", socket_path},
                 {"started_at", started_at ? Json(*started_at) : Json(nullptr)},
                 {"last_activity", last_activity ? Json(*last_activity) : Json(nullptr)},
                 {"client_count", count}};
}

// ---- the status tool -------------------------------------------------------------

rt::Awaitable<Json> RepoWorker::_handle_status(Json params) {
  // Without an action, or with params that are no object, the index check runs. An action that is
  // present but not text, such as 5, skips the branches and is quoted in the error below.
  const Json action = params.is_object() && params.contains("action") ? params["action"] : Json("check");
  if (action.is_string()) {
    // The name refers into the local copy of the action, so it stays valid when params is moved
    // into a handler.
    const auto& name = action.get_ref<const std::string&>();
    if (name == "check") co_return co_await _handle_index_status(std::move(params));
    if (name == "reindex") co_return co_await _handle_force_reindex(std::move(params));
    if (name == "perf_stats") co_return co_await _handle_get_tool_performance_stats(std::move(params));
    if (name == "report") co_return co_await _handle_generate_report();
  }
  // Returned as an ordinary result with an "error" field, not thrown, so the client can read which
  // actions exist.
  co_return Json{{"error", "Unknown status action: " + kit::text_form(action) +
                               ". Must be one of: check, reindex, perf_stats, report"}};
}

namespace {

// The index status report over the worker's sample of its indexing state.
// Stand-in for the tool handlers' report builder: counts, health, progress
// (estimated, and marked so, when the caller has none), the last pass and the
// agent's guidance line.
Json index_status_report(Repository& repository, const std::string& status, std::optional<int64_t> progress,
                         const std::optional<Json>& last_index, const std::optional<std::string>& phase,
                         const std::optional<std::string>& phase_detail) {
  // A statistic the repository does not report stays 0.
  int64_t files = 0, symbols = 0, errors = 0;
  for (const auto& [key, value] : repository.get_statistics()) {
    if (key == "file_count") files = value;
    if (key == "symbol_count") symbols = value;
    if (key == "error_count") errors = value;
  }
  const bool estimated = !progress.has_value();
  // Without a measured value, 120 files give 50 while indexing and 100 otherwise, and an empty
  // index gives 0. A measured 37 is shown as 37.
  const int64_t shown = progress.value_or(files > 0 ? (status == "indexing" ? 50 : 100) : 0);
  IndexStatusFields fields;
  fields.status = status;
  fields.health = std::string(to_string(calculate_health_status(files, errors)));
  fields.progress = shown;
  fields.files_indexed = files;
  fields.symbols_indexed = symbols;
  fields.errors_count = errors;
  fields.phase = phase;
  fields.phase_detail = phase_detail;
  Json report = build_index_status_response(fields);
  report["last_index"] = last_index ? *last_index : Json(nullptr);
  if (status == "indexing") {
    std::string wait = "30 seconds";
    // A fast phase decides first, whatever the percentage. Otherwise 85 suggests 10 seconds, 50
    // suggests 30 and 10 suggests 60. An estimated 50 is printed as "~50%".
    if (phase && _FAST_INDEXING_PHASES.contains(*phase)) {
      wait = "a few seconds";
    } else if (shown >= 80) {
      wait = "10 seconds";
    } else if (shown < 20) {
      wait = "60 seconds";
    }
    report["session_hint"] = fmt::format(
        "Full index in progress ({}{}%). Check status(action=\"check\") again after {} "
        "for completion.",
        estimated ? "~" : "", shown, wait);
  } else {
    report["session_hint"] =
        "For orientation read memory/codebase-index/REPORT.md; for subsystem questions use wiki(action=\"ask\", "
        "query=...).";
  }
  return report;
}

}  // namespace

// The indexing state is sampled on the loop, the counts are read on the blocking pool, and the two
// are joined in one report.
rt::Awaitable<Json> RepoWorker::_handle_index_status(Json) {
  // There is nothing to count without a repository, so the answer is built here and no job is
  // queued.
  if (!repository_) {
    IndexStatusFields fields;
    fields.status = "not_initialized";
    fields.health = "unknown";
    co_return build_index_status_response(fields);
  }
  bool indexing = false;
  std::optional<int64_t> progress;
  std::optional<Json> last_index;
  std::optional<std::string> phase, phase_detail;
  std::optional<std::string> error;
  if (indexing_) {
    // One consistent sample of the counter and the indexer's statistics: no
    // suspension between the counter's read and the statistics' below.
    indexing = co_await indexing_->indexing_in_progress() > 0;
    error = indexing_->last_reindex_error();
    if (indexer_) {
      // Progress and phase are filled in only during a pass. When idle they stay empty, so a ready
      // index with files shows as 100. The last pass is reported in both cases.
      if (indexing) {
        progress = indexer_->stats.progress();
        phase = indexer_->stats.phase_description();
        phase_detail = indexer_->stats.phase_progress_detail();
      }
      last_index = indexer_->stats.get_last_index_info();
    }
  }
  // A running pass outranks an earlier failure, so a retry shows as "indexing" and the old error
  // stays out of the report until the pass ends.
  const std::string status = indexing ? "indexing" : (error ? "error" : "ready");
  // The job holds its own shared pointer and copies of the sample, so the pool thread reads no
  // worker members and the Repository object outlives the job.
  auto repository = repository_;
  // The counts are SQL: they leave the loop.
  auto job = [repository, status, progress, last_index, phase, phase_detail] {
    return index_status_report(*repository, status, progress, last_index, phase, phase_detail);
  };
  Json report = co_await _run_blocking(std::move(job));
  if (status == "error" && error) report["error"] = *error;
  if (embedding_engine_) report["embedding"] = embedding_engine_->health();
  co_return report;
}

rt::Awaitable<Json> RepoWorker::_handle_get_tool_performance_stats(Json) {
  Json tools = get_timing_collector().get_all_stats();
  int64_t total = 0;
  // Entries without an integer count are skipped: counts of 3 and 4 beside an entry with none give
  // 7. The sum must be taken before tools is moved into the result.
  for (const Json& entry : tools) {
    if (entry.contains("count") && entry["count"].is_number_integer()) total += entry["count"].get<int64_t>();
  }
  Json result{{"tools", std::move(tools)}, {"total_calls", total}};
  if (tool_health_) {
    // The tracker stays owned by the worker, so the job gets a plain pointer to it. Without a
    // tracker the "tool_health" key is left out.
    ToolHealthTracker* tracker = tool_health_.get();
    auto repository = repository_;  // keeps the tracker's database open
    auto job = [tracker, repository] { return tracker->get_health_summary(); };
    result["tool_health"] = co_await _run_blocking(std::move(job));
  }
  co_return result;
}

rt::Awaitable<Json> RepoWorker::_handle_generate_report() {
  if (auto empty = _check_repository("status")) co_return std::move(*empty);
  // The repository pointer and the root are copied, so building the report on the pool does not
  // reach back into the worker.
  auto repository = repository_;
  auto root = repo_root;
  auto job = [repository, root] { return report_result(*repository, root); };
  co_return co_await _run_blocking(std::move(job));
}

}  // namespace zn
