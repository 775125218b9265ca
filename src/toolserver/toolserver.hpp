// The standalone MCP server: the index of one repository served to one agent
// over the standard input and output of its own process, with no daemon,
// worker or socket in between, and the same 14 tools.
//
// Entry: `run_toolserver` with a started `ServiceManager` (service.hpp). It
// opens "index.db" in the manager's data directory, serves MCP (the facility
// of mcp.hpp) until standard input ends or the manager's shutdown
// event is set, then cancels a running re-index and closes the index. The
// program enters it when ZELTO_NORVAK_TOOLSERVER names a repository root
// (`toolserver_main`); no command of the command line starts it.
//
// Tools: every call runs on the loop's blocking pool with a stop token, so
// the loop goes on serving (pings, cancellations, a re-index) while a tool
// works, and a call the client cancels is told to stop, given up and never
// answered; only the start of a re-index (`status` with action "reindex")
// runs on the loop, which its background task belongs to. The shared
// dispatcher (toolbench.hpp) answers the tools; the server adds its own
// status actions (index status, tool timings, a forced re-index through a
// staging database, the report), the request records of explore and
// remember, and the configuration notes. A tool's failure is a result marked
// "isError" whose one text item holds {"error": ..., "tool": ...}: the
// message of an invalid-value failure or of an index that cannot be
// written, a generic text for anything else (logged with its stack). A
// result the tool itself answers with an "error" member is marked
// "isError" too. Arguments are logged by key names only: their
// values may be secrets or source text.
//
// Threads: the index state (status, branch, progress, the last re-index's
// error and its indexer) is written on the loop thread and read by calls on
// the pool, under `state_lock_`. The indexer's statistics are written by its
// pass on the loop, so a call on the pool never reads them: the loop copies
// them before it hands a status call to the pool. The lazily built model
// clients are built from any thread, under a lock of their own; the rest
// belongs to the loop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "kit/json.hpp"
#include "runtime/async.hpp"
#include "toolserver/mcp.hpp"

namespace zn {

class ContextBuilder;
class DecisionClient;
class EmbeddingEngine;
struct EmbeddingEngineOptions;
class Indexer;
class LLMClient;
class Repository;
class ServiceManager;
class WikiBuildProgress;
struct IndexStats;

// ---- request and response records -------------------------------------------------------

// A record refused its values; the text names the record and each failing
// field with the reason. An invalid-value failure.
class ValidationError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct LastIndexInfo {
  std::string type;  // "full" or "delta"
  std::string completed_at;
  double duration_seconds = 0.0;
  int64_t files_processed = 0;
  std::optional<double> files_per_second{};
  int64_t errors = 0;

  // From the indexer's summary of its last pass; ValidationError on a bad one.
  static LastIndexInfo from_summary(const kit::Json& summary);
  kit::Json model_dump() const;
};

struct IndexStatusResponse {
  std::string status;  // "ready", "indexing", "error", "stopped", "not_initialized"
  std::string health = "healthy";  // or "degraded", "unhealthy"; "unknown" while nothing is indexed
  std::optional<std::string> branch{};
  int64_t progress = 0;  // 0..100
  int64_t files_indexed = 0;
  int64_t symbols_indexed = 0;
  std::optional<std::string> last_updated{};
  int64_t errors_count = 0;
  std::optional<LastIndexInfo> last_index{};
  std::optional<std::string> phase{};
  std::optional<std::string> phase_detail{};

  // Checks the value sets and bounds (ValidationError), then the map of all
  // eleven fields.
  kit::Json model_dump() const;
};

struct ForceReindexRequest {
  std::optional<std::vector<std::string>> paths{};
  bool clear_existing = false;

  // From a tool's whole argument map; other keys are ignored.
  static ForceReindexRequest from_arguments(const kit::Json& arguments);
};

struct ForceReindexResponse {
  std::string status;  // "accepted", "in_progress", "failed"
  std::optional<std::string> message{};
  std::optional<bool> clear_existing{};
  std::optional<std::string> error{};

  kit::Json model_dump() const;
};

struct ToolPerformanceInfo {
  std::string name;
  int64_t count = 0;
  double avg_ms = 0.0;
  double p95_ms = 0.0;
  double min_ms = 0.0;
  double max_ms = 0.0;
  int64_t errors = 0;

  static ToolPerformanceInfo from_stats(const kit::Json& stats);
  kit::Json model_dump() const;
};

struct GetToolPerformanceStatsResponse {
  std::vector<ToolPerformanceInfo> tools;
  kit::Json model_dump() const;
};

struct ExploreRequest {
  std::string query;
  std::string scope = "module";
  std::string depth = "standard";
  int64_t token_budget = 2000;  // 500..8000

  static ExploreRequest from_arguments(const kit::Json& arguments);
};

struct RememberRequest {
  std::string action;  // "store", "recall", "list", "forget"
  std::optional<std::string> key{};
  std::optional<std::string> value{};
  std::string category = "general";

  static RememberRequest from_arguments(const kit::Json& arguments);
};

// ---- the server ------------------------------------------------------------------------

class MCPServer : public std::enable_shared_from_this<MCPServer> {
 public:
  MCPServer(std::shared_ptr<Repository> repository, std::optional<std::filesystem::path> repo_root = std::nullopt);
  ~MCPServer();
  MCPServer(const MCPServer&) = delete;
  MCPServer& operator=(const MCPServer&) = delete;

  // Serves MCP on standard input and output until the session ends.
  rt::Awaitable<void> run();
  // Serves over the given descriptors (tests).
  rt::Awaitable<void> run_on(int in_fd, int out_fd);
  // Stops a running background re-index (and the prewarm of the navigation
  // queries) and waits for them.
  rt::Awaitable<void> cleanup();
  // The index is ready: reads what the busy walks and pattern search work
  // from on the blocking pool, so that no agent call pays for it. Needs a
  // running loop.
  void start_prewarm();
  void set_status(const std::string& status, const std::string& branch, int64_t progress = 100);

  // The tool-list and tool-call handlers registered on `server`.
  std::vector<mcp::ToolDefinition> list_tools() const;
  rt::Awaitable<std::vector<mcp::TextContent>> call_tool(std::string name, kit::Json arguments);
  // The same with the failure mark that the MCP reply carries.
  rt::Awaitable<mcp::CallToolResult> call_tool_result(std::string name, kit::Json arguments);
  // Times the call and runs the dispatcher; failures continue to the caller.
  // `stop`: raised when the caller gives the call up (the wiki's calls, on
  // a worker thread, see it through their ToolContext).
  kit::Json _handle_tool_call(const std::string& name, const kit::Json& arguments, std::stop_token stop = {});
  kit::Json _dispatch_tool(const std::string& name, const kit::Json& arguments, std::stop_token stop = {});
  // The longest answer text (the configuration's answer limit, read once).
  size_t _answer_chars();

  kit::Json _handle_index_status();
  kit::Json _handle_get_tool_performance_stats();
  kit::Json _handle_force_reindex(const kit::Json& arguments);
  kit::Json _handle_wiki(const kit::Json& arguments, std::stop_token stop = {});
  kit::Json _handle_explore(const kit::Json& arguments);
  kit::Json _handle_remember(const kit::Json& arguments);
  // Builds the configuration and the model clients once; safe from any thread.
  void _ensure_wiki_components();
  // The configuration, embedding engine and decision client (absent when the
  // configuration cannot make one); caller holds components_lock_.
  void _ensure_search_components_locked();

  // The staging rebuild: a whole new index beside the live database, swapped
  // in only when it was built.
  rt::Awaitable<IndexStats> _full_reindex_via_staging(std::optional<std::vector<std::filesystem::path>> index_paths);
  static std::vector<std::filesystem::path> _staging_files(const std::filesystem::path& live_db_path);

  std::shared_ptr<Repository> repository;
  std::optional<std::filesystem::path> repo_root;
  std::unique_ptr<ContextBuilder> contextforge;
  // The index file found unusable at start and moved aside, as the index
  // status shows it; absent when the file opened as it was.
  std::optional<kit::Json> moved_aside;
  mcp::StdioServer server;

  std::string status() const;
  std::string branch() const;
  int64_t indexing_progress() const;
  bool reindex_running() const { return _indexing_task.valid() && !_indexing_task.done(); }
  // Waits for the background re-index, if one runs (tests).
  rt::Awaitable<void> wait_reindex();
  std::shared_ptr<const config::Config> global_config() const;
  std::shared_ptr<EmbeddingEngine> embedding_engine() const;
  // Options of the embedding engine built on first need (its clock and
  // time-outs); tests set them before the first call.
  void set_embedding_options_for_testing(EmbeddingEngineOptions options);
  std::shared_ptr<LLMClient> llm_client() const;
  std::shared_ptr<DecisionClient> decision_client() const;
  // The indexer of the last re-index (tests; its statistics are the loop's).
  std::shared_ptr<Indexer> indexer_for_testing() const;

 private:
  void _setup_tools();
  rt::Awaitable<void> _run_indexing(bool clear_existing, std::optional<std::vector<std::filesystem::path>> index_paths,
                                    std::shared_ptr<Indexer> indexer);
  rt::Awaitable<void> _write_report_off_loop();
  rt::Awaitable<void> _prewarm_navigation();

  // What a call reads of the index state, taken at once under state_lock_.
  struct IndexState {
    std::string status;
    std::string branch;
    int64_t progress = 100;
    std::optional<std::string> last_reindex_error;
    // The statistics of the last re-index's indexer as the loop last copied
    // them; null before the first re-index.
    std::shared_ptr<const IndexStats> stats;
  };
  IndexState _index_state() const;
  void _set_reindex_error(std::optional<std::string> error);
  void _set_indexer(std::shared_ptr<Indexer> indexer);
  // Loop thread: copies the indexer's statistics for the calls on the pool.
  void _copy_indexer_stats();

  // Written on the loop thread, read from calls on the pool.
  mutable std::mutex state_lock_;
  std::string status_ = "ready";
  // Why the last re-index failed, while the status says "error".
  std::optional<std::string> last_reindex_error_;
  std::string branch_ = "main";
  int64_t indexing_progress_ = 100;
  std::shared_ptr<Indexer> indexer_;
  std::shared_ptr<const IndexStats> indexer_stats_;
  // Loop thread only.
  std::optional<size_t> answer_chars_;
  rt::Task<void> _indexing_task{};
  rt::Task<void> _prewarm_task{};
  // The repository a staging indexer worked on: its statistics stay readable
  // after the rebuild, so what it points at stays alive (closed).
  std::shared_ptr<Repository> indexer_repository_;
  // The configuration the indexers read (they keep a pointer to it).
  std::shared_ptr<const config::Config> index_config_;

  mutable std::mutex components_lock_;
  std::shared_ptr<const config::Config> global_config_;
  std::shared_ptr<EmbeddingEngine> embedding_engine_;
  std::shared_ptr<const EmbeddingEngineOptions> embedding_options_;
  std::shared_ptr<LLMClient> llm_client_;
  std::shared_ptr<DecisionClient> decision_client_;
  // The last wiki build this server ran, and its branch: a status asked
  // while it runs shows how far it got.
  std::shared_ptr<WikiBuildProgress> wiki_progress_;
  std::string wiki_progress_branch_;
};

// Serves the manager's repository until the session ends or the manager's
// shutdown event is set; then cleans up and closes the index.
rt::Awaitable<void> run_toolserver(ServiceManager& manager);
// The same over the given descriptors (tests).
rt::Awaitable<void> run_toolserver_on(ServiceManager& manager, int in_fd, int out_fd);

// The environment variable that makes the program the standalone server of
// the repository it names.
inline constexpr const char* TOOLSERVER_ENV = "ZELTO_NORVAK_TOOLSERVER";

// The program entry of the standalone mode: logging to standard error, the
// service manager started (parent watch, signals), the server run, the
// manager stopped. Returns the exit status: 0 after a normal end, 1 when the
// server could not start (the reason on standard error).
int toolserver_main(const std::filesystem::path& repo_root);

}  // namespace zn
