// The worker's method table and the methods that answer without a tool
// dispatcher: the MCP handshake, tools/list, ping, worker.status, and the
// status tool with its index status, performance statistics and report.
#include <fmt/format.h>

#include <array>
#include <string_view>
#include <utility>

#include "daemon/worker/detail.hpp"
#include "daemon/worker/indexing.hpp"
#include "daemon/worker/worker.hpp"
#include "engines/decision/decision.hpp"
#include "engines/embedding/embedding.hpp"
#include "engines/llm/llm.hpp"
#include "kit/indexfolder.hpp"
#include "kit/repr.hpp"
#include "kit/version.hpp"
#include "models/status.hpp"
#include "replyshape/replyshape.hpp"
#include "security/scanner.hpp"
#include "storage/repository/repository.hpp"
#include "toolbench/handlers.hpp"
#include "toolbench/health.hpp"
#include "toolbench/toolbench.hpp"
#include "toolshape/toolshape.hpp"
#include "utils/gitkit.hpp"
#include "utils/timing.hpp"
#include "workers/indexer/indexer.hpp"
#include "workers/reportwright/reportwright.hpp"

namespace zn {

using kit::Json;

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
  if (method.empty()) return nullptr;
  if (method == "ping") return &RepoWorker::_handle_ping;
  if (method == "worker.status") return &RepoWorker::_handle_worker_status;
  return _tool_adapter(method);
}

rt::Awaitable<Json> RepoWorker::_handle_mcp_initialize(Json) {
  co_return Json{{"protocolVersion", "2024-11-05"},
                 {"capabilities", Json{{"tools", Json::object()}}},
                 {"serverInfo", Json{{"name", "zelto-norvak"}, {"version", kVersion}}}};
}

rt::Awaitable<Json> RepoWorker::_handle_mcp_initialized(Json) { co_return Json::object(); }

rt::Awaitable<Json> RepoWorker::_handle_mcp_tools_list(Json params) {
  std::string profile = "full";
  if (params.is_object() && !params.empty()) {
    if (params.contains("profile") && params["profile"].is_string()) profile = params["profile"].get<std::string>();
  } else if (!transport::_is_empty(params)) {
    throw std::invalid_argument("tools/list params must be an object");
  }
  co_return Json{{"tools", get_mcp_tools_list(profile)}};
}

rt::Awaitable<Json> RepoWorker::_handle_ping(Json) {
  co_return Json{{"pong", true}, {"repo_path", repo_root.string()}};
}

rt::Awaitable<Json> RepoWorker::_handle_worker_status(Json) {
  size_t count = 0;
  {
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
  const Json action = params.is_object() && params.contains("action") ? params["action"] : Json("check");
  Json answer;
  const std::string name = action.is_string() ? action.get<std::string>() : std::string();
  if (action.is_string() && name == "check") {
    answer = co_await _handle_index_status(std::move(params));
  } else if (action.is_string() && name == "reindex") {
    answer = co_await _handle_force_reindex(std::move(params));
  } else if (action.is_string() && name == "perf_stats") {
    answer = co_await _handle_get_tool_performance_stats(std::move(params));
  } else if (action.is_string() && name == "report") {
    answer = co_await _handle_generate_report();
  } else {
    answer = Json{{"error", "Unknown status action: " + kit::text_form(action) +
                                ". Must be one of: check, reindex, perf_stats, report"}};
  }
  // The status names the branch, the suffixes of files it does not index,
  // settings and paths: redacted as every answer is, for the tool and for
  // the command line, which asks this method directly.
  redact_secrets_in(answer);
  co_return answer;
}

rt::Awaitable<Json> RepoWorker::_handle_index_status(Json) {
  if (!repository_) {
    IndexStatusFields fields;
    fields.status = "not_initialized";
    fields.health = "unknown";
    co_return build_index_status_response(fields);
  }
  IndexState state;
  bool indexing = false;
  std::optional<std::string> error;
  if (indexing_) {
    // One consistent sample of the counter and the indexer's statistics: no
    // suspension between the counter's read and the statistics' below.
    indexing = co_await indexing_->index_passes_in_progress() > 0;
    error = indexing_->last_reindex_error() ? indexing_->last_reindex_error() : indexing_->last_pass_error();
    state.failure = indexing_->failure_report();
    // "ready" only for an index that is complete: one a failed or killed
    // pass left incomplete is in error until it has been rebuilt.
    if (!error && indexing_->index_incomplete()) error = state.failure.value("health_reason", std::string());
    if (indexer_) {
      const IndexStats& stats = indexer_->stats;
      if (indexing) {
        state.progress = stats.progress();
        state.phase = stats.phase_description();
        state.phase_detail = stats.phase_progress_detail();
      }
      state.last_index = stats.get_last_index_info();
      state.last_updated = stats.last_updated ? stats.last_updated : stats.last_index_completed_at;
      // What the index cannot show yet: the failures of the pass under way,
      // and those it could not record.
      state.indexing_errors = std::max(indexing ? stats.errors : 0, indexer_->unrecorded_failures());
    }
    if (!indexing_->last_edge_resolution().is_null()) state.edge_resolution = indexing_->last_edge_resolution();
  }
  state.status = indexing ? "indexing" : (error ? "error" : "ready");
  auto repository = repository_;
  std::optional<LanguageCoverage> coverage;
  if (indexer_) coverage = indexer_->language_coverage();
  // The counts are SQL, and what is checked out (and which tracked files no
  // indexed language covers) is git's to say: all leave the loop.
  // The chat service only where one is set up (for Copilot that asks for a
  // credential, which reads files: off the loop too).
  auto job = [repository, state, root = repo_root, engine = embedding_engine_, coverage, llm = llm_client_,
              decision = decision_client_]() mutable {
    state.branch = describe_checkout(root);
    if (coverage) state.unindexed_files = coverage->count_unindexed_tracked_files();
    Json report = handle_index_status(*repository, state);
    if (llm && llm->is_configured()) report["chat"] = llm->health();
    if (decision && decision->is_configured()) report["decision"] = decision->health();
    return std::pair{std::move(report), engine ? embedding_status(*repository, *engine) : Json(nullptr)};
  };
  auto [report, embedding] = co_await _run_blocking(std::move(job));
  if (state.status == "error" && error && !report.contains("error")) report["error"] = *error;
  // The index folder swapped for a link while serving (met by a write, or
  // looked at now): nothing more is written there, and the status says so
  // until the worker starts again.
  std::optional<std::string> refused;
  try {
    kit::check_index_folder(repo_root);
  } catch (const kit::IndexFolderError& e) {
    refused = e.what();
  }
  if (refused) {
    if (report.value("status", std::string()) != "indexing") report["status"] = "error";
    report["health"] = "unhealthy";
    report["error"] = *refused;
    report["health_reason"] = *refused;
    report["session_hint"] =
        "The index folder cannot be used: answers come from the index as it was when that happened, and REPORT.md "
        "is not kept up to date.";
  }
  if (moved_aside_) report["moved_aside"] = *moved_aside_;
  // The index's other files (the report agents are sent to, the error
  // log): a failure to write one says which and why, beside the index's own
  // health.
  if (Json errors = index_write_errors(repo_root); !errors.empty()) report["write_errors"] = std::move(errors);
  if (indexing_) {
    // Why a rebuild nobody asked for runs, and a re-index waiting its turn.
    if (indexing_->rebuild_reason()) report["rebuild_reason"] = *indexing_->rebuild_reason();
    if (indexing_->reindex_queued()) report["reindex_queued"] = true;
    // Saves no longer reach the index at once: said, with what takes them.
    if (const std::optional<std::string> stopped = indexing_->watcher_stopped()) {
      report["file_watcher"] = Json{{"state", "stopped"},
                                    {"reason", *stopped},
                                    {"fallback", fmt::format("saved files are indexed by the delta check, every {:g} s",
                                                             indexing_->delta_check_interval_s())}};
    }
  }
  if (!embedding.is_null()) report["embedding"] = std::move(embedding);
  // A wiki build under way shows, with how far it got.
  if (_wiki_build_in_flight()) report["wiki_build"] = _wiki_build_report();
  co_return report;
}

rt::Awaitable<Json> RepoWorker::_handle_get_tool_performance_stats(Json) {
  Json tools = timing_.get_all_stats();
  int64_t total = 0;
  for (const Json& entry : tools) {
    if (entry.contains("count") && entry["count"].is_number_integer()) total += entry["count"].get<int64_t>();
  }
  Json result{{"tools", std::move(tools)}, {"total_calls", total}};
  if (tool_health_) {
    std::shared_ptr<ToolHealthTracker> tracker = tool_health_;
    auto repository = repository_;  // keeps the tracker's database open
    auto job = [tracker, repository] { return tracker->get_health_summary(); };
    result["tool_health"] = co_await _run_blocking(std::move(job));
  }
  co_return result;
}

rt::Awaitable<Json> RepoWorker::_handle_generate_report() {
  if (auto empty = _check_repository("status")) co_return std::move(*empty);
  auto repository = repository_;
  auto root = repo_root;
  auto job = [repository, root] { return report_result(*repository, root); };
  co_return co_await _run_blocking(std::move(job));
}

}  // namespace zn
