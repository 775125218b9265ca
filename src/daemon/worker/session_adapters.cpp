// The worker's tool adapters: the worker-side end of each of the 14 tools.
// While the worker has no repository an adapter answers with the tool's
// placeholder; otherwise it hands the arguments to the tool dispatcher
// (toolbench.hpp), which applies the catalogue's defaults and picks the
// handler, on the blocking pool so the loop keeps serving keepalive and the
// other clients meanwhile. The status tool has an adapter of its own
// (session_methods.cpp): its actions are the worker's operations.
//
// Besides the repository and its root, a call gets what only the worker
// holds: a fresh context-pack builder for the context tool, the embedding
// engine and the decision client; a semantic search's query is embedded on
// the pool thread before the dispatcher runs.
#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "config/config.hpp"
#include "daemon/worker/detail.hpp"
#include "daemon/worker/indexing.hpp"
#include "daemon/worker/worker.hpp"
#include "engines/decision/decision.hpp"
#include "engines/embedding/embedding.hpp"
#include "replyshape/replyshape.hpp"
#include "storage/repository/repository.hpp"
#include "toolbench/toolbench.hpp"
#include "workers/contextforge/contextforge.hpp"
#include "workers/indexer/indexer.hpp"

namespace zn {

using kit::Json;

RepoWorker::Handler RepoWorker::_tool_adapter(std::string_view tool_name) {
  static constexpr std::array<std::pair<std::string_view, Handler>, 14> table{{
      {"status", &RepoWorker::_handle_status},
      {"search", &RepoWorker::_handle_search},
      {"symbol", &RepoWorker::_handle_symbol},
      {"file", &RepoWorker::_handle_file},
      {"files", &RepoWorker::_handle_files},
      {"architecture", &RepoWorker::_handle_architecture},
      {"git", &RepoWorker::_handle_git},
      {"quality", &RepoWorker::_handle_quality},
      {"context", &RepoWorker::_handle_context},
      {"tests", &RepoWorker::_handle_tests},
      {"explore", &RepoWorker::_handle_explore},
      {"remember", &RepoWorker::_handle_remember},
      {"wiki", &RepoWorker::_handle_wiki},
      {"config", &RepoWorker::_handle_config},
  }};
  for (const auto& [name, handler] : table) {
    if (name == tool_name) return handler;
  }
  return nullptr;
}

std::optional<Json> RepoWorker::_check_repository(std::string_view tool_name) const {
  if (repository_) return std::nullopt;
  return get_empty_response(tool_name);
}

rt::Awaitable<Json> RepoWorker::_dispatch_off_loop(std::string tool_name, Json arguments) {
  if (auto empty = _check_repository(tool_name)) co_return std::move(*empty);
  // The job holds the repository, engine and client, so neither a stop nor
  // a cancelled call can release them under the job.
  auto job = [parts = _tool_parts(), tool_name = std::move(tool_name), arguments = std::move(arguments)](
                 std::stop_token stop) { return _dispatch_with(parts, tool_name, arguments, stop); };
  co_return co_await _run_blocking(std::move(job));
}

RepoWorker::ToolParts RepoWorker::_tool_parts() const {
  ToolParts parts{repository_, embedding_engine_, decision_client_, repo_root};
  // Sampled on the loop, which owns the counter and the indexer's statistics.
  parts.indexing = indexing_ && indexing_->indexing_in_progress_now() > 0;
  if (parts.indexing && indexer_) parts.progress = indexer_->stats.progress();
  return parts;
}

Json RepoWorker::_dispatch_with(const ToolParts& parts, const std::string& tool_name, const Json& arguments,
                                std::stop_token stop) {
  ToolContext context{*parts.repository, parts.repo_root};
  context.stop = std::move(stop);
  context.embedding_engine = parts.embedding_engine.get();
  context.decision_client = parts.decision_client.get();
  std::optional<ContextBuilder> contextforge;
  if (tool_name == "context") {
    context.contextforge = &contextforge.emplace(*parts.repository);
    contextforge->set_indexing_status(parts.indexing, parts.progress);
  }
  if (parts.indexing) {
    context.index_state.status = "indexing";
    context.index_state.progress = parts.progress;
  }
  _embed_semantic_query(context, tool_name, arguments);
  return dispatch_tool(context, tool_name, arguments);
}

std::shared_ptr<DecisionClient> RepoWorker::_make_decision_client(const config::Config& cfg) {
  try {
    return std::make_shared<DecisionClient>(
        build_decision_client_from_config(cfg, std::make_shared<DecisionCacheOf<Repository>>(*repository_)));
  } catch (const std::invalid_argument& e) {
    // A base URL of another scheme: the features that need the model stay
    // off, the worker still serves.
    worker_detail::logger().warning(fmt::format("Decision client unavailable: {}", e.what()));
    return nullptr;
  }
}

rt::Awaitable<Json> RepoWorker::_handle_search(Json params) { return _dispatch_off_loop("search", std::move(params)); }
rt::Awaitable<Json> RepoWorker::_handle_symbol(Json params) { return _dispatch_off_loop("symbol", std::move(params)); }
rt::Awaitable<Json> RepoWorker::_handle_file(Json params) { return _dispatch_off_loop("file", std::move(params)); }
rt::Awaitable<Json> RepoWorker::_handle_files(Json params) { return _dispatch_off_loop("files", std::move(params)); }
rt::Awaitable<Json> RepoWorker::_handle_architecture(Json params) {
  return _dispatch_off_loop("architecture", std::move(params));
}
rt::Awaitable<Json> RepoWorker::_handle_git(Json params) { return _dispatch_off_loop("git", std::move(params)); }
rt::Awaitable<Json> RepoWorker::_handle_quality(Json params) {
  return _dispatch_off_loop("quality", std::move(params));
}
rt::Awaitable<Json> RepoWorker::_handle_context(Json params) {
  return _dispatch_off_loop("context", std::move(params));
}
rt::Awaitable<Json> RepoWorker::_handle_tests(Json params) { return _dispatch_off_loop("tests", std::move(params)); }
rt::Awaitable<Json> RepoWorker::_handle_explore(Json params) {
  return _dispatch_off_loop("explore", std::move(params));
}
rt::Awaitable<Json> RepoWorker::_handle_remember(Json params) {
  return _dispatch_off_loop("remember", std::move(params));
}
// The wiki tool (wiki.cpp) and the config tool (config.cpp)
// have adapters of their own.

}  // namespace zn
