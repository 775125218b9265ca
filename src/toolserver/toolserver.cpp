// The standalone server's lifecycle, its tool registration and call
// handling, its dispatch and its lazily built model clients; the forced
// re-index and the status actions are in reindex.cpp, the records
// in records.cpp.
#include "toolserver/toolserver.hpp"
#include "security/scanner.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <chrono>

#include "config/config.hpp"
#include "daemon/manager/manager.hpp"
#include "daemon/shim/shim.hpp"
#include "engines/decision/decision.hpp"
#include "engines/embedding/embedding.hpp"
#include "engines/llm/llm.hpp"
#include "exceptions/exceptions.hpp"
#include "kit/log.hpp"
#include "kit/repr.hpp"
#include "kit/text.hpp"
#include "logwire/logwire.hpp"
#include "replyshape/replyshape.hpp"
#include "service/service.hpp"
#include "storage/database/database.hpp"
#include "storage/repository/repository.hpp"
#include "toolbench/toolbench.hpp"
#include "toolbench/wiki.hpp"
#include "toolshape/toolshape.hpp"
#include "utils/gitkit.hpp"
#include "utils/timing.hpp"
#include "workers/contextforge/contextforge.hpp"
#include "workers/indexer/indexer.hpp"
#include "workers/indexer/staging_index.hpp"
#include "workers/reportwright/reportwright.hpp"
#include "workers/wikiwright/types.hpp"

namespace zn {

using kit::Json;
namespace fs = std::filesystem;

namespace {

log::Logger& toolserver_log() { return log::get_logger("zelto_norvak.toolserver"); }

// The argument map as logs show it: key names only, since values may carry
// secrets or source text.
std::string argument_keys(const Json& arguments) {
  if (!arguments.is_object()) return "{}";
  std::vector<std::string> keys;
  for (auto it = arguments.begin(); it != arguments.end(); ++it) keys.push_back(it.key());
  return "{keys: " + kit::join(keys, ", ") + "}";
}

std::string error_reply(const std::string& message, const std::string& tool) {
  Json reply = Json::object();
  reply["error"] = message;
  reply["tool"] = tool;
  return kit::json_dumps(reply);
}

// The argument of `key` when present (null included), else `fallback`.
Json arg(const Json& arguments, const char* key, Json fallback) {
  if (arguments.is_object()) {
    auto it = arguments.find(key);
    if (it != arguments.end()) return *it;
  }
  return fallback;
}

rt::Awaitable<std::vector<mcp::ToolDefinition>> ready(std::vector<mcp::ToolDefinition> tools) { co_return tools; }

}  // namespace

// ---- construction and lifecycle --------------------------------------------------------------

MCPServer::MCPServer(std::shared_ptr<Repository> repo, std::optional<fs::path> root)
    : repository(std::move(repo)),
      repo_root(std::move(root)),
      contextforge(std::make_unique<ContextBuilder>(*repository)),
      server("norvak") {
  _setup_tools();
}

MCPServer::~MCPServer() = default;

void MCPServer::_setup_tools() {
  server.list_tools([this] { return ready(list_tools()); });
  server.call_tool(
      [this](std::string name, Json arguments) { return call_tool_result(std::move(name), std::move(arguments)); });
}

rt::Awaitable<void> MCPServer::run() { co_await run_on(STDIN_FILENO, STDOUT_FILENO); }

rt::Awaitable<void> MCPServer::run_on(int in_fd, int out_fd) {
  auto executor = co_await asio::this_coro::executor;
  mcp::StdioTransport transport(executor, in_fd, out_fd);
  co_await server.run(transport.read_stream(), transport.write_stream(), server.create_initialization_options());
  // Replies already handed to the writer leave before the transport goes.
  co_await transport.write_stream().flush(5.0);
}

void MCPServer::start_prewarm() {
  rt::Loop* loop = rt::Loop::current();
  if (loop == nullptr || (_prewarm_task.valid() && !_prewarm_task.done())) return;
  _prewarm_task = rt::spawn(loop->executor(), _prewarm_navigation());
}

rt::Awaitable<void> MCPServer::_prewarm_navigation() {
  auto self = shared_from_this();
  try {
    auto work = [repo = repository] { repo->prewarm_navigation(); };
    co_await rt::run_blocking(std::move(work));
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    toolserver_log().debug(fmt::format("navigation prewarm failed: {}", e.what()));
  }
}

rt::Awaitable<void> MCPServer::cleanup() {
  if (_prewarm_task.valid() && !_prewarm_task.done()) {
    _prewarm_task.cancel();
    try {
      co_await _prewarm_task.join();
    } catch (const std::exception& e) {
      if (!rt::is_cancellation(e)) throw;
    }
  }
  _prewarm_task = {};
  if (!_indexing_task.valid() || _indexing_task.done()) co_return;
  toolserver_log().info("Cancelling running indexing task");
  _indexing_task.cancel();
  try {
    co_await _indexing_task.join();
  } catch (const std::exception& e) {
    if (!rt::is_cancellation(e)) throw;
  }
  _indexing_task = {};
}

rt::Awaitable<void> MCPServer::wait_reindex() {
  if (!_indexing_task.valid()) co_return;
  try {
    co_await _indexing_task.join();
  } catch (const std::exception& e) {
    if (!rt::is_cancellation(e)) throw;
  }
}

void MCPServer::set_status(const std::string& status, const std::string& branch, int64_t progress) {
  {
    std::lock_guard lock(state_lock_);
    status_ = status;
    branch_ = branch;
    indexing_progress_ = progress;
  }
  contextforge->set_indexing_status(status == "indexing", progress);
}

MCPServer::IndexState MCPServer::_index_state() const {
  std::lock_guard lock(state_lock_);
  return IndexState{status_, branch_, indexing_progress_, last_reindex_error_, indexer_stats_};
}

void MCPServer::_copy_indexer_stats() {
  std::shared_ptr<Indexer> indexer;
  {
    std::lock_guard lock(state_lock_);
    indexer = indexer_;
  }
  // Read here, on the loop that the pass writes them on; the copy is what
  // the pool reads.
  std::shared_ptr<const IndexStats> copy = indexer ? std::make_shared<const IndexStats>(indexer->stats) : nullptr;
  std::lock_guard lock(state_lock_);
  indexer_stats_ = std::move(copy);
}

void MCPServer::_set_reindex_error(std::optional<std::string> error) {
  std::lock_guard lock(state_lock_);
  last_reindex_error_ = std::move(error);
}

void MCPServer::_set_indexer(std::shared_ptr<Indexer> indexer) {
  {
    std::lock_guard lock(state_lock_);
    indexer_ = std::move(indexer);
  }
  _copy_indexer_stats();
}

std::shared_ptr<Indexer> MCPServer::indexer_for_testing() const {
  std::lock_guard lock(state_lock_);
  return indexer_;
}

std::string MCPServer::status() const { return _index_state().status; }
std::string MCPServer::branch() const { return _index_state().branch; }
int64_t MCPServer::indexing_progress() const { return _index_state().progress; }

// ---- registration and call handling --------------------------------------------------------

std::vector<mcp::ToolDefinition> MCPServer::list_tools() const {
  std::vector<mcp::ToolDefinition> tools;
  for (const Json& item : get_mcp_tools_list()) {
    mcp::ToolDefinition tool;
    tool.name = item["name"].get<std::string>();
    tool.description = item["description"].get<std::string>();
    tool.input_schema = item["inputSchema"];
    if (item.contains("annotations")) tool.annotations = item["annotations"];
    tools.push_back(std::move(tool));
  }
  return tools;
}

rt::Awaitable<std::vector<mcp::TextContent>> MCPServer::call_tool(std::string name, Json arguments) {
  mcp::CallToolResult called = co_await call_tool_result(std::move(name), std::move(arguments));
  co_return std::move(called.content);
}

rt::Awaitable<mcp::CallToolResult> MCPServer::call_tool_result(std::string name, Json arguments) {
  std::string text;
  bool failed = false;
  try {
    const size_t answer_chars = _answer_chars();
    // The start of a re-index spawns its task on the loop and owns the
    // loop's task handle: it runs here, and is quick.
    const bool on_loop =
        name == "status" && arguments.is_object() && arguments.contains("action") && arguments["action"] == "reindex";
    if (on_loop) {
      Json result = _handle_tool_call(name, arguments);
      text = answer_text(result, answer_chars);
      failed = is_error_result(result);
    } else {
      // The status check reports the pass's statistics, which only the loop
      // may read: copied now, before the call leaves it.
      if (name == "status") _copy_indexer_stats();
      // Everything else works on the pool, so the loop goes on serving, and
      // a call the client cancels is told to stop and given up: its answer
      // is never sent. The job holds the server, so it can finish on its
      // own. (A named local: a lambda made inside the awaited expression of
      // a coroutine is destroyed twice by this compiler.)
      auto job = [self = shared_from_this(), name, arguments, answer_chars](std::stop_token stop) {
        Json result = self->_handle_tool_call(name, arguments, stop);
        std::string answer = answer_text(result, answer_chars);
        // A result that is the tool's own failure goes out marked as one
        // (an answer too large to cut to size included).
        return std::pair<std::string, bool>(std::move(answer), is_error_result(result));
      };
      std::pair<std::string, bool> answered = co_await rt::run_blocking_stoppable(std::move(job));
      text = std::move(answered.first);
      failed = answered.second;
    }
  } catch (const std::invalid_argument& e) {
    toolserver_log().warning(fmt::format("Tool {} validation error: {}", name, e.what()));
    text = error_reply(e.what(), name);
    failed = true;
  } catch (const DatabaseError& e) {
    // An index the file system will not let be written is named with its
    // cause; what else SQLite says stays in the log.
    toolserver_log().exception(fmt::format("Tool {} unexpected error", name));
    text = error_reply(is_read_only(e) ? std::string(e.what()) : std::string("An internal error occurred"), name);
    failed = true;
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    toolserver_log().exception(fmt::format("Tool {} unexpected error", name));
    text = error_reply("An internal error occurred", name);
    failed = true;
  }
  co_return mcp::CallToolResult{{mcp::TextContent{std::move(text)}}, failed};
}

size_t MCPServer::_answer_chars() {
  if (!answer_chars_) {
    std::optional<config::Config> cfg;
    try {
      cfg = repo_root ? config::load_effective_config(*repo_root, false) : config::load_global_config();
    } catch (const std::exception& e) {
      toolserver_log().warning(fmt::format("Answer size limit at its default: {}", e.what()));
    }
    answer_chars_ = answer_char_limit(cfg ? &*cfg : nullptr);
  }
  return *answer_chars_;
}

Json MCPServer::_handle_tool_call(const std::string& name, const Json& arguments, std::stop_token stop) {
  TimingCollector& collector = get_timing_collector();
  const auto start = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  try {
    Json result = _dispatch_tool(name, arguments, std::move(stop));
    // The status, config and wiki actions answer without the dispatcher's
    // redaction.
    redact_secrets_in(result);
    collector.record(name, elapsed_ms());
    return result;
  } catch (const std::exception&) {
    const double duration = elapsed_ms();
    collector.record_error(name);
    toolserver_log().exception(
        fmt::format("Tool {} failed after {:.2f}ms with args: {}", name, duration, argument_keys(arguments)));
    throw;
  }
}

// ---- dispatch --------------------------------------------------------------------------------

Json MCPServer::_dispatch_tool(const std::string& name, const Json& arguments, std::stop_token stop) {
  if (find_tool_schema(name) == nullptr) throw std::invalid_argument("Unknown tool: " + name);
  const Json args = arguments.is_object() ? arguments : Json::object();
  // The wiki reads none of the index state.
  if (name == "wiki") return _handle_wiki(args, std::move(stop));
  ToolContext context{*repository, repo_root};
  const IndexState state = _index_state();
  context.index_state.status = state.status;
  context.index_state.branch = state.branch;
  context.index_state.progress = state.progress;
  // Handlers that loop over much input stop when the caller gives up.
  context.stop = stop;
  // The context tool's packs ("task", "delta") are built by the server's own
  // builder, which knows whether a re-index runs.
  context.contextforge = contextforge.get();

  if (name == "status") {
    const Json action = arg(args, "action", "check");
    const std::string chosen = action.is_string() ? action.get<std::string>() : std::string();
    if (action.is_string() && chosen == "check") return _handle_index_status();
    if (action.is_string() && chosen == "reindex") return _handle_force_reindex(args);
    if (action.is_string() && chosen == "perf_stats") return _handle_get_tool_performance_stats();
    if (action.is_string() && chosen == "report") {
      if (!repo_root) return Json{{"error", "repo_root not configured; cannot generate report"}};
      return report_result(*repository, *repo_root);
    }
    return Json{{"error", "Unknown status action: " + (action.is_string() ? chosen : kit::text_form(action))}};
  }
  if (name == "search" && arg(args, "action", nullptr) == "semantic") {
    // The query is embedded by the engine that embedded the symbols, and the
    // decision client may re-rank; both are built on first use.
    std::shared_ptr<EmbeddingEngine> engine;
    std::shared_ptr<DecisionClient> decision;
    {
      std::lock_guard lock(components_lock_);
      _ensure_search_components_locked();
      engine = embedding_engine_;
      decision = decision_client_;
    }
    context.embedding_engine = engine.get();
    context.decision_client = decision.get();
    _embed_semantic_query(context, name, args);
    return dispatch_tool(context, name, args);
  }
  if (name == "explore") return _handle_explore(args);
  if (name == "remember") return _handle_remember(args);
  if (name == "config") {
    Json result = dispatch_tool(context, name, args);
    const Json action = arg(args, "action", nullptr);
    if (action.is_string() && (action == "set" || action == "reset") && result.is_object() &&
        result.contains("restart_target")) {
      const std::string target = kit::text_form(result["restart_target"]);
      result["restarted"] = false;
      const std::optional<std::string> overridden = config_override_note(result);
      result["note"] = overridden         ? *overridden
                       : target == "none" ? std::string("Saved; takes effect on the next operation.")
                                          : "Saved. restart_target=" + target +
                                                "; the standalone MCP server does not auto-restart \u2014 restart "
                                                "it to apply this change.";
    }
    return result;
  }
  return dispatch_tool(context, name, args);
}

// ---- wiki, explore, remember ----------------------------------------------------------------

Json MCPServer::_handle_wiki(const Json& arguments, std::stop_token stop) {
  if (!repo_root) return Json{{"error", "repo_root is required for the wiki tool"}};
  _ensure_wiki_components();
  // Held for the call: a concurrent first call cannot swap them under it.
  std::shared_ptr<const config::Config> cfg;
  std::shared_ptr<EmbeddingEngine> engine;
  std::shared_ptr<LLMClient> llm;
  std::shared_ptr<DecisionClient> decision;
  {
    std::lock_guard lock(components_lock_);
    cfg = global_config_;
    engine = embedding_engine_;
    llm = llm_client_;
    decision = decision_client_;
  }
  const Json action = arg(arguments, "action", "status");
  const Json branch_arg = arg(arguments, "branch", nullptr);
  if (!branch_arg.is_null() && !branch_arg.is_string()) throw std::invalid_argument("branch must be a string");
  std::optional<std::string> branch = normalize_branch_name(
      branch_arg.is_string() ? std::optional<std::string_view>(branch_arg.get_ref<const std::string&>())
                             : std::nullopt);
  if (!branch || branch->empty()) branch = get_default_branch(*repo_root);
  if (branch->empty()) branch = "main";

  WikiRequest settled;
  if (action == "generate") {
    settled.build_progress = std::make_shared<WikiBuildProgress>();
    std::lock_guard lock(components_lock_);
    wiki_progress_ = settled.build_progress;
    wiki_progress_branch_ = *branch;
  } else if (action == "status") {
    std::lock_guard lock(components_lock_);
    if (wiki_progress_branch_ == *branch) settled.build_progress = wiki_progress_;
  }
  settled.repo_root = *repo_root;
  settled.branch = *branch;
  settled.wiki_dir = wiki_dir_for(*repo_root, *branch);
  const Json query = arg(arguments, "query", nullptr);
  if (action == "ask" && query.is_string() && !query.get_ref<const std::string&>().empty() && engine) {
    // A failed embedding service is named in the answer, not raised.
    WikiQueryVector vector = _embed_wiki_query(*engine, query.get<std::string>());
    settled.query_embedding = std::move(vector.vector);
    settled.query_embedding_error = std::move(vector.failure);
  }
  settled.top_k = cfg->wiki.retrieval_top_k.value();
  settled.llm_client = llm.get();
  settled.embedding_engine = engine.get();
  settled.decision_client = decision.get();
  settled.wiki_config = &cfg->wiki;
  settled.generation_config = &cfg->generation;
  settled.deep_max_steps = cfg->wiki.deep_research_max_steps.value();
  ToolContext context{*repository, repo_root};
  context.wiki = &settled;
  context.stop = std::move(stop);
  Json checked = arguments.is_object() ? arguments : Json::object();
  // A negative offset counts as the start; the catalogue's check would refuse it.
  if (auto it = checked.find("offset"); it != checked.end() && it->is_number_integer() && it->get<int64_t>() < 0) {
    *it = 0;
  }
  return dispatch_tool(context, "wiki", checked);
}

Json MCPServer::_handle_explore(const Json& arguments) {
  try {
    const ExploreRequest request = ExploreRequest::from_arguments(arguments);
    ToolContext context{*repository, repo_root};
    Json checked = Json::object();
    checked["query"] = request.query;
    checked["scope"] = request.scope;
    checked["depth"] = request.depth;
    checked["token_budget"] = request.token_budget;
    return dispatch_tool(context, "explore", checked);
  } catch (const ValidationError& e) {
    return Json{{"error", std::string("Invalid request: ") + e.what()}};
  }
}

Json MCPServer::_handle_remember(const Json& arguments) {
  try {
    const RememberRequest request = RememberRequest::from_arguments(arguments);
    ToolContext context{*repository, repo_root};
    Json checked = Json::object();
    checked["action"] = request.action;
    if (request.key) checked["key"] = *request.key;
    if (request.value) checked["value"] = *request.value;
    // Only a category the agent names filters a list.
    if (arguments.contains("category")) checked["category"] = request.category;
    return dispatch_tool(context, "remember", checked);
  } catch (const ValidationError& e) {
    return Json{{"error", std::string("Invalid request: ") + e.what()}};
  }
}

// ---- lazily built model clients ---------------------------------------------------------------

void MCPServer::_ensure_wiki_components() {
  // Held while building: the builds only read files and the environment,
  // and a second caller must not build a component twice.
  std::lock_guard lock(components_lock_);
  _ensure_search_components_locked();
  if (!llm_client_) llm_client_ = std::make_shared<LLMClient>(build_llm_client_from_config(*global_config_));
}

void MCPServer::_ensure_search_components_locked() {
  if (!global_config_) {
    global_config_ = std::make_shared<const config::Config>(repo_root ? config::load_effective_config(*repo_root, false)
                                                                      : config::load_global_config());
  }
  if (!embedding_engine_) {
    embedding_engine_ = std::make_shared<EmbeddingEngine>(
        embedding_config_from(*global_config_), embedding_options_ ? *embedding_options_ : EmbeddingEngineOptions{});
  }
  if (!decision_client_) {
    auto cache = std::make_shared<DecisionCacheOf<Repository>>(*repository);
    try {
      decision_client_ = std::make_shared<DecisionClient>(build_decision_client_from_config(*global_config_, cache));
    } catch (const std::invalid_argument& e) {
      // A base URL of another scheme: re-ranking stays off, search still works.
      toolserver_log().warning(fmt::format("Decision client unavailable: {}", e.what()));
    }
  }
}

std::shared_ptr<const config::Config> MCPServer::global_config() const {
  std::lock_guard lock(components_lock_);
  return global_config_;
}
std::shared_ptr<EmbeddingEngine> MCPServer::embedding_engine() const {
  std::lock_guard lock(components_lock_);
  return embedding_engine_;
}
void MCPServer::set_embedding_options_for_testing(EmbeddingEngineOptions options) {
  std::lock_guard lock(components_lock_);
  embedding_options_ = std::make_shared<const EmbeddingEngineOptions>(std::move(options));
}
std::shared_ptr<LLMClient> MCPServer::llm_client() const {
  std::lock_guard lock(components_lock_);
  return llm_client_;
}
std::shared_ptr<DecisionClient> MCPServer::decision_client() const {
  std::lock_guard lock(components_lock_);
  return decision_client_;
}

// ---- entry -----------------------------------------------------------------------------------

namespace {

// The race of the session against the shutdown event: the first to end
// ends the other, which is cancelled and waited for.
rt::Awaitable<void> run_with_shutdown(std::shared_ptr<MCPServer> server, std::shared_ptr<rt::Event> shutdown, int in_fd,
                                      int out_fd) {
  auto executor = co_await asio::this_coro::executor;
  rt::Task<void> serving = rt::spawn(executor, server->run_on(in_fd, out_fd));
  if (!shutdown) {
    co_await serving.join();
    co_return;
  }
  auto wait_shutdown = [](std::shared_ptr<rt::Event> event) -> rt::Awaitable<void> { co_await event->wait(); };
  rt::Task<void> stopping = rt::spawn(executor, wait_shutdown(shutdown));
  std::vector<rt::TaskHandle> racers;
  racers.push_back(serving);
  racers.push_back(stopping);
  co_await rt::wait_first_completed(std::move(racers));
  std::exception_ptr failure;
  std::vector<rt::Task<void>*> both;
  both.push_back(&serving);
  both.push_back(&stopping);
  for (rt::Task<void>* task : both) {
    if (task->done()) continue;
    task->cancel();
    try {
      co_await task->join();
    } catch (const std::exception& e) {
      if (!rt::is_cancellation(e) && !failure) failure = std::current_exception();
    }
  }
  if (serving.done() && !serving.cancelled() && !failure) {
    // A session that failed on its own (standard input or output could not
    // be used) is no normal end: it reaches the caller, which reports it.
    try {
      serving.result();
    } catch (const std::exception& e) {
      if (!rt::is_cancellation(e)) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// The top of the working tree that `folder` lies in, as git names it;
// absent when git names none (no repository, a bare one, the inside of a
// git directory) or the folder is that top itself.
std::optional<fs::path> enclosing_working_tree(const fs::path& folder) {
  try {
    const GitResult top = run_git_command(folder, {"rev-parse", "--show-toplevel"});
    std::string text = top.stdout_text;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (top.returncode != 0 || text.empty()) return std::nullopt;
    std::error_code ec;
    if (fs::equivalent(text, folder, ec)) return std::nullopt;
    return fs::path(text);
  } catch (const std::exception&) {
    // A folder git cannot be started in, or a name git writes in another
    // encoding: no root to name.
    return std::nullopt;
  }
}

// The daemon's test of a repository root, whose messages a bare clone and a
// plain folder get; a folder inside a working tree is refused as well (the
// index, the wiki and the report belong to the root), but named as what it
// is, with the root to serve instead.
void validate_served_root(const fs::path& root) {
  try {
    daemon::DaemonManager::_validate_repo_path(root.string());
  } catch (const InvalidValueError& e) {
    if (!kit::starts_with(e.what(), "Path is not a git repository")) throw;
    const std::optional<fs::path> top = enclosing_working_tree(root);
    if (!top) throw;
    std::error_code ec;
    const fs::path shown = fs::canonical(root, ec);
    throw InvalidValueError(fmt::format(
        "Path is a subfolder of the git repository at {}, not its root: {}. Start the server at the "
        "repository's root.",
        top->string(), ec ? root.string() : shown.string()));
  }
}

}  // namespace

rt::Awaitable<void> run_toolserver_on(ServiceManager& manager, int in_fd, int out_fd) {
  // Only a git working tree is served, as by the daemon and every command:
  // the index folder of a bare clone or a plain folder is never made.
  validate_served_root(manager.repo_root);
  // Never an index behind a planted link of the index folder.
  config::verify_data_dir(manager.repo_root);
  const fs::path db_path = manager.data_dir / "index.db";
  OpenedIndex opened = open_index_database(db_path);
  // A rebuild killed before its end left its staging database behind.
  StagingIndex::remove_leftovers(db_path);
  std::shared_ptr<Repository> repository = std::make_shared<Repository>(std::move(opened.db));
  auto server = std::make_shared<MCPServer>(repository, manager.repo_root);
  if (opened.set_aside) server->moved_aside = opened.set_aside->to_dict();
  const std::optional<std::string>& recorded = manager.context.state.branch;
  server->set_status("ready", recorded && !recorded->empty() ? *recorded : std::string("main"));
  server->start_prewarm();
  std::shared_ptr<rt::Event> shutdown = manager.context.shutdown_event;
  auto serve = [](std::shared_ptr<MCPServer> s, std::shared_ptr<rt::Event> e, int in, int out) -> rt::Awaitable<void> {
    co_await run_with_shutdown(std::move(s), std::move(e), in, out);
  };
  // Clean-up and close follow whatever ended the session.
  auto finish = [](std::shared_ptr<MCPServer> s, std::shared_ptr<Repository> r) -> rt::Awaitable<void> {
    try {
      co_await s->cleanup();
    } catch (...) {
      r->close();
      throw;
    }
    r->close();
  };
  co_await rt::with_cleanup(serve(server, shutdown, in_fd, out_fd), finish(server, repository),
                            std::chrono::seconds(30));
}

rt::Awaitable<void> run_toolserver(ServiceManager& manager) {
  co_await run_toolserver_on(manager, STDIN_FILENO, STDOUT_FILENO);
}

namespace {

rt::Awaitable<int> toolserver_main_async(fs::path repo_root) {
  ServiceManager manager(repo_root);
  const std::optional<std::string> branch = resolve_display_branch(repo_root);
  if (!co_await manager.start(std::nullopt, branch)) {
    std::fprintf(stderr, "zelto-norvak: the standalone server for %s did not start (see the log above)\n",
                 repo_root.c_str());
    co_return 1;
  }
  int status = 0;
  try {
    co_await run_toolserver(manager);
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    toolserver_log().exception("Standalone server failed");
    std::fprintf(stderr, "zelto-norvak: the standalone server failed: %s\n", e.what());
    status = 1;
  }
  co_await manager.stop();
  if (status != 0) manager.record_crash();
  co_return status;
}

}  // namespace

int toolserver_main(const fs::path& repo_root) {
  auto to_stderr = std::make_shared<logwire::StderrHandler>(
      [](const log::LogRecord& record) { return log::format_record(record, true); });
  to_stderr->set_level(log::INFO);
  log::root_logger().add_handler(to_stderr);
  log::root_logger().set_level(log::INFO);
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(fs::absolute(repo_root), ec);
  if (ec || !fs::is_directory(root, ec)) {
    std::fprintf(stderr, "zelto-norvak: %s is not a directory\n", repo_root.c_str());
    return 1;
  }
  // The daemon's own test, with its message, before the service state or
  // anything else is written: a bare clone or a plain folder is refused.
  try {
    validate_served_root(root);
  } catch (const InvalidValueError& e) {
    std::fprintf(stderr, "zelto-norvak: the standalone server for %s did not start: %s\n", repo_root.c_str(), e.what());
    return 1;
  }
  try {
    rt::Loop loop;
    const int status = loop.run_until_complete(toolserver_main_async(root));
    // A wiki call given up at the end may still run on a worker thread; it
    // must not keep the process.
    rt::exit_unless_blocking_idle(loop, status, std::chrono::seconds(5));
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zelto-norvak: the standalone server could not start: %s\n", e.what());
    return 1;
  }
}

}  // namespace zn
