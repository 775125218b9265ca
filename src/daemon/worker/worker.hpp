// The repository worker: one object per repository inside the daemon, which
// owns the repository's index components, serves the repository's Unix socket
// and runs one client session per connection on it.
//
// Files of the worker:
//   worker.cpp                   construction, start/stop, component set-up,
//                                activity; the indexing side (initial index,
//                                file watching, loops, background passes,
//                                forced re-index) is the WorkerIndexing it
//                                owns (indexing.hpp)
//   session.cpp                  the client session loop, keepalive and
//                                message handling (JSON-RPC over frames)
//   session_methods.cpp          the method table, the MCP handshake,
//                                tools/list, ping, the status tool and
//                                worker.status
//   session_calls.cpp            tools/call: health gate, duplicate-call
//                                suppression, timing, hints, envelope; and
//                                the status.update broadcast
//   session_adapters.cpp         the tool adapters (repository check, the
//                                dispatch of a tool off the event loop)
//   wiki.cpp                     background wiki builds, the schedule loop
//                                and change trigger, branch look-ups, the
//                                wiki tool
//   config.cpp                   the config tool and the restart a change
//                                needs (through the daemon's control socket)
//
// Lifecycle (one transition function each):
//   constructed --start--> serving --stop--> stopped
// `start` opens the index, builds the components, starts the initial index
// (full when the index holds no file, else delta; the file watcher and the
// delta loop follow it), listens, and starts the idle optimisation loop.
// `stop` stops listening (a client connecting again reaches the daemon, and
// through it the next worker), lets a config change that asked for this stop
// answer, ends the indexing side (watcher, loops, retries, indexing task,
// background tasks), closes every client connection, waits for every session
// to end and closes the index; every step runs even when an
// earlier one failed, and the first failure is raised at the end. A start
// that fails runs `stop` before it raises, so nothing of it runs on. A
// stopped worker is not started again; `stop` may be called on a worker
// whose `start` never ran or failed, and twice.
//
// Sessions: each connection has a reader, which answers keepalive messages
// and cancellations at once and queues everything else, and a runner, which
// handles the queued messages one after another in arrival order. A request
// that runs for minutes therefore never silences the session's pongs, and a
// client's "notifications/cancelled" reaches the call it names: the call is
// cancelled through the runtime, its pool job told to stop (ToolContext::stop)
// and given up, and no answer is sent for it. The same happens to the calls
// of a session that ends (the client went, or the worker stops).
//
// Threads: every member is for the event loop's thread (an rt::Loop must be
// current: tool calls leave the loop through its blocking pool). Blocking work
// (every tool's SQL, the health records, serialisation of results, the
// repository report) runs on the pool and never blocks keepalive or other
// clients. A job owns what it uses (the Repository, the engines, the health
// tracker are shared with it), never the worker: a cancelled call gives its
// job up, and the job may outlive the worker.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kit/datetime.hpp"
#include "kit/json.hpp"
#include "runtime/async.hpp"
#include "transport/protocol.hpp"
#include "transport/socket.hpp"
#include "utils/timing.hpp"

namespace zn {

namespace config {
struct Config;
}
class Repository;
class Indexer;
class TreeSitterEngine;
class ToolHealthTracker;
class WalCheckpointer;
class EmbeddingEngine;
struct EmbeddingEngineOptions;
class DecisionClient;
struct IndexStats;
class WorkerIndexing;
struct PlacedDirwatch;
class LLMClient;
struct OpenedIndex;
class WikiBuildProgress;
namespace http {
class CancelToken;
}

// The window of duplicate-call suppression, in seconds.
inline constexpr double _DEDUP_WINDOW_S = 0.5;
// Cache size above which entries older than twice the window are pruned.
inline constexpr size_t _DEDUP_MAX_ENTRIES = 200;

class RepoWorker {
 public:
  // Longest wait for one client's status notification.
  static constexpr double BROADCAST_TIMEOUT_S = 5.0;

  // Resolves the root (absolute, links resolved) and derives the socket and
  // data paths; reads the idle time-out (NORVAK_IDLE_TIMEOUT, else the
  // repository's daemon.background_optimization_idle_s; a value that is no
  // number raises InvalidValueError). Creates nothing on disk.
  explicit RepoWorker(const std::filesystem::path& repo_root);
  ~RepoWorker();
  RepoWorker(const RepoWorker&) = delete;
  RepoWorker& operator=(const RepoWorker&) = delete;

  // Builds the components, starts the initial index and serves the socket.
  // True once serving; every failure is raised.
  rt::Awaitable<bool> start();
  // The whole stop sequence; true at its end.
  rt::Awaitable<bool> stop();
  // Whether a pass or a wiki build runs, or a re-index waits its turn: what
  // a stop would lose although no client talks to the worker (loop thread).
  bool has_work_under_way() const;
  // The same without wiki builds: a pass running or a re-index waiting
  // (loop thread).
  bool has_index_pass_under_way() const;
  // Whether a client's request is queued or running in one of its sessions
  // (loop thread).
  bool calls_in_flight() const;

  // The worker's own facts: repo_path, socket_path, started_at,
  // last_activity, client_count (the `worker.status` method).
  rt::Awaitable<kit::Json> get_status() { return _handle_worker_status(kit::Json::object()); }

  // Sends {"jsonrpc", "method": "status.update", "params": status} to every
  // registered client at once, each bounded by BROADCAST_TIMEOUT_S; clients
  // whose send failed are dropped and closed. Fails only by cancellation.
  rt::Awaitable<void> broadcast_status(kit::Json status);

  // ---- fixed after construction ----
  const std::filesystem::path repo_root;
  const std::string socket_path;
  const std::filesystem::path data_dir;

  // ---- settings (seconds) ----
  // The first three are the effective configuration's index section, read
  // by start (a change restarts the worker); the keepalive pair may be
  // shortened by tests before start.
  int64_t debounce_ms = 5000;
  double syntax_retry_delay_s = 5.0;
  double delta_check_interval_s = 300.0;
  double keepalive_interval_s = 30.0;
  double keepalive_timeout_s = 90.0;
  double idle_timeout_s = 300.0;

  // ---- activity (written on the loop thread) ----
  std::optional<std::string> started_at;
  std::optional<std::string> last_activity;

 private:
  friend struct RepoWorkerTestAccess;

  // ---- activity ----
  // Stamps `last_activity` (local ISO text) and `last_activity_time_`.
  void _update_activity();

  using Handler = rt::Awaitable<kit::Json> (RepoWorker::*)(kit::Json params);
  using DedupKey = std::tuple<int64_t, std::string, std::string>;
  struct DedupEntry {
    double completed_at;  // monotonic seconds
    std::shared_ptr<const kit::Json> response;
    uint64_t index_state = 0;  // _index_state() as the call began
  };

  // ---- components (worker.cpp) ----
  // Builds the components in order over the opened index (start opens it
  // off the loop: its check reads the whole file) and starts the initial
  // index; no suspension point.
  // `placing` places the file watcher's watches (see WorkerIndexing::adopt_dirwatch).
  void _init_components(OpenedIndex opened, const config::Config& cfg,
                        rt::Task<std::shared_ptr<PlacedDirwatch>> placing);
  // Releases the indexing side, then the indexer, the syntax engine and the
  // index database.
  void _cleanup_components();
  // The indexing side's hooks into this worker.
  void _make_indexing(const config::Config& config);
  // The status tool's "reindex" action (the indexing side's forced re-index).
  rt::Awaitable<kit::Json> _handle_force_reindex(kit::Json params);

  // ---- sessions (session.cpp) ----
  // What a session's reader hands its runner, in arrival order.
  struct QueuedMessage {
    kit::Json message;
    bool undecodable = false;  // a frame whose body did not decode: answered -32700
  };
  // One session's requests: the queue, the one running now, and the runner.
  struct SessionCalls {
    std::deque<QueuedMessage> queue;
    rt::Event wake;  // set when the queue gains a message or closes
    rt::Event room;  // set when the queue has room again
    bool closing = false;
    std::optional<kit::Json> running_id;  // the id of the request running now
    bool running_config_change = false;   // it changes a setting (config set or reset)
    rt::Task<void> running;
    rt::Task<void> runner;
    // A request is queued or running: the client may be silent meanwhile.
    bool busy() const { return !queue.empty() || (running.valid() && !running.done()); }
  };
  rt::Awaitable<void> _handle_client(transport::StreamReader reader, transport::StreamWriter writer);
  rt::Awaitable<void> _session_receive_loop(std::shared_ptr<transport::FramedProtocol> protocol, int64_t client_id,
                                            std::shared_ptr<SessionCalls> calls);
  rt::Awaitable<void> _session_runner(std::shared_ptr<transport::FramedProtocol> protocol, int64_t client_id,
                                      std::shared_ptr<SessionCalls> calls);
  rt::Awaitable<void> _session_end(std::shared_ptr<transport::FramedProtocol> protocol, int64_t client_id);
  rt::Awaitable<void> _send_client_goodbye(transport::FramedProtocol& protocol, std::string reason);
  rt::Awaitable<void> _client_keepalive_sender(std::shared_ptr<transport::FramedProtocol> protocol, int64_t client_id,
                                               std::shared_ptr<SessionCalls> calls);
  // The reader's part: keepalive messages and cancellations at once; false
  // to end the session (the client said goodbye). Everything else is queued.
  rt::Awaitable<bool> _handle_message(transport::FramedProtocol& protocol, const kit::Json& message, int64_t client_id,
                                      SessionCalls& calls);
  // The runner's part: one request or notification through the method table,
  // answered unless it is a notification or is cancelled.
  rt::Awaitable<void> _run_request(std::shared_ptr<transport::FramedProtocol> protocol, QueuedMessage item,
                                   int64_t client_id);
  // "notifications/cancelled": the named request, running or queued, ends
  // without an answer.
  void _cancel_request(SessionCalls& calls, const kit::Json& params, int64_t client_id);

  // ---- method table and small methods (session_methods.cpp) ----
  Handler _get_mcp_handler(const std::string& method) const;
  rt::Awaitable<kit::Json> _handle_mcp_initialize(kit::Json params);
  rt::Awaitable<kit::Json> _handle_mcp_initialized(kit::Json params);
  rt::Awaitable<kit::Json> _handle_mcp_tools_list(kit::Json params);
  rt::Awaitable<kit::Json> _handle_ping(kit::Json params);
  rt::Awaitable<kit::Json> _handle_worker_status(kit::Json params);
  rt::Awaitable<kit::Json> _handle_status(kit::Json params);
  rt::Awaitable<kit::Json> _handle_index_status(kit::Json params);
  rt::Awaitable<kit::Json> _handle_get_tool_performance_stats(kit::Json params);
  rt::Awaitable<kit::Json> _handle_generate_report();

  // ---- tools/call (session_calls.cpp) ----
  rt::Awaitable<kit::Json> _handle_mcp_tools_call(kit::Json params, int64_t client_id = 0);
  // Drops every cached result of one client.
  void _forget_client_results(int64_t client_id);
  // Keeps `response` as the latest result of `key`, completed at
  // `completed_at` (monotonic seconds, never earlier than the last one kept),
  // by a call that began in `index_state` (see _index_state).
  void _remember_result(const DedupKey& key, double completed_at, std::shared_ptr<const kit::Json> response,
                        uint64_t index_state = 0);
  // Changes whenever indexing work starts or ends (a pass, a save taken
  // in, the binding of the files that depend on a save): a kept result is
  // handed out again only while this has not changed since its call began.
  uint64_t _index_state() const;
  // Drops every kept result completed at or before `cutoff`, in time order:
  // the work is that of the results dropped, not of all those kept.
  void _prune_results(double cutoff);

  // ---- adapters (session_adapters.cpp) ----
  // The adapter of a tool name (the direct method and tools/call share it).
  static Handler _tool_adapter(std::string_view tool_name);
  std::optional<kit::Json> _check_repository(std::string_view tool_name) const;
  // Runs the tool's dispatcher on the blocking pool.
  rt::Awaitable<kit::Json> _dispatch_off_loop(std::string tool_name, kit::Json arguments);
  // The decision client of the configuration, answering from the index's
  // decision cache; null when the configuration cannot make one.
  std::shared_ptr<DecisionClient> _make_decision_client(const config::Config& cfg);
  // What a tool call gets besides its arguments (read on the loop thread);
  // a job that holds it keeps every part alive through a stop.
  struct ToolParts {
    std::shared_ptr<Repository> repository;
    std::shared_ptr<EmbeddingEngine> embedding_engine;
    std::shared_ptr<DecisionClient> decision_client;
    std::filesystem::path repo_root;
    // The indexing state when the call arrived: packs report it to the agent.
    bool indexing = false;
    int64_t progress = 100;
  };
  ToolParts _tool_parts() const;
  // Dispatches one call on the calling thread, which must be a pool thread:
  // a new context-pack builder for the context tool, and a semantic search's
  // query embedded first.
  // `stop` becomes the call's ToolContext::stop.
  static kit::Json _dispatch_with(const ToolParts& parts, const std::string& tool_name, const kit::Json& arguments,
                                  std::stop_token stop = {});
  rt::Awaitable<kit::Json> _handle_search(kit::Json params);
  rt::Awaitable<kit::Json> _handle_symbol(kit::Json params);
  rt::Awaitable<kit::Json> _handle_file(kit::Json params);
  rt::Awaitable<kit::Json> _handle_files(kit::Json params);
  rt::Awaitable<kit::Json> _handle_architecture(kit::Json params);
  rt::Awaitable<kit::Json> _handle_git(kit::Json params);
  rt::Awaitable<kit::Json> _handle_quality(kit::Json params);
  rt::Awaitable<kit::Json> _handle_context(kit::Json params);
  rt::Awaitable<kit::Json> _handle_tests(kit::Json params);
  rt::Awaitable<kit::Json> _handle_explore(kit::Json params);
  rt::Awaitable<kit::Json> _handle_remember(kit::Json params);
  rt::Awaitable<kit::Json> _handle_wiki(kit::Json params);
  // The wiki tool's generate action: its gates' refusals, or the accepted
  // background build. No suspension point between the in-flight test and
  // the start.
  kit::Json _wiki_generate(const kit::Json& params, const std::optional<std::string>& requested,
                           const std::string& branch);
  rt::Awaitable<kit::Json> _handle_config(kit::Json params);

  // ---- wiki builds and the wiki tool (wiki.cpp) ----
  // The checked-out branch (absent on a detached HEAD or any git failure),
  // the default branch (never empty) and the best of the two. Git runs on
  // the calling thread: a branch switch is seen by the next call.
  std::optional<std::string> _checked_out_branch() const;
  std::string _default_branch() const;
  std::string _current_branch() const;
  rt::Awaitable<bool> _is_idle();
  bool _wiki_agent_maintained(const std::string& branch);
  bool _wiki_build_in_flight() const;
  // A running build as the status reports show it: {"running", "branch",
  // "phase", "pages_done", "pages_planned", "pages_failed", "started_at"}.
  kit::Json _wiki_build_report() const;
  bool _wiki_branch_allowed(const std::optional<std::string>& branch);
  bool _llm_ready() const;
  // The one body of every background build: counted as an indexing job,
  // under the wiki lock, its outcome broadcast as a status.update.
  rt::Awaitable<void> _run_wiki_build(std::string branch,
                                      std::optional<std::vector<std::string>> changed_paths = std::nullopt,
                                      bool force = false, bool replan = false);
  rt::Awaitable<void> _wiki_build_body(std::string branch, std::optional<std::vector<std::string>> changed_paths,
                                       bool force, bool replan);
  // Starts a build task into `wiki_task_`; no suspension point, so a gate
  // tested just before still holds.
  void _start_wiki_build(std::string branch, std::optional<std::vector<std::string>> changed_paths, bool force,
                         bool replan);
  // One tick's gates; true when it started a build.
  rt::Awaitable<bool> _wiki_schedule_tick();
  rt::Awaitable<void> _wiki_schedule_loop();
  rt::Awaitable<void> _maybe_trigger_wiki(std::optional<std::vector<std::string>> changed_files,
                                          std::optional<int64_t> change_count);

  // ---- configuration changes (config.cpp) ----
  // (restarted, note) of the restart a saved change needs.
  rt::Awaitable<std::pair<bool, std::string>> _request_worker_restart();
  rt::Awaitable<std::pair<bool, std::string>> _request_daemon_respawn();
  // After the daemon scheduled this worker's restart: waits until its stop
  // has begun (the old worker serves nothing more from then on), so that
  // the answer comes once the restart has taken.
  rt::Awaitable<std::pair<bool, std::string>> _await_restart();
  // Sends one control request to the daemon; the `status` of its result
  // (absent when the reply carries none) or the failure.
  rt::Awaitable<std::optional<std::string>> _daemon_control(std::string method, kit::Json params);

  // Runs `fn` (which may take a std::stop_token) on the loop's blocking pool
  // and waits for it without blocking the loop; returns its value or raises
  // its failure. A cancellation of the calling task raises the token and
  // gives the job up at once: it runs on to its end with what it owns.
  template <class F>
  auto _run_blocking(F fn) {
    return rt::run_blocking_stoppable(std::move(fn));
  }

  // ---- serving (event-loop thread) ----
  std::unique_ptr<transport::SocketTransport> transport_;
  std::vector<std::shared_ptr<transport::FramedProtocol>> clients_;
  rt::Mutex clients_lock_;
  std::map<int64_t, transport::KeepaliveMetrics> client_metrics_;
  std::map<int64_t, std::map<std::string, double>> client_pending_pings_;
  std::map<int64_t, rt::TaskHandle> client_keepalive_tasks_;
  std::map<int64_t, std::shared_ptr<SessionCalls>> client_calls_;
  std::map<DedupKey, DedupEntry> dedup_cache_;
  // The keys of dedup_cache_ in the order their results completed, with
  // their completion times; an item whose entry was replaced or forgotten
  // since no longer matches it and is passed over.
  std::deque<std::pair<double, DedupKey>> dedup_order_;
  int64_t active_requests_ = 0;
  rt::Mutex active_requests_lock_;
  // Set whenever active_requests_ changes (tests wait on it).
  std::unique_ptr<rt::Event> requests_changed_ = std::make_unique<rt::Event>();
  // Sessions whose task has not ended; `stop` waits for the count to reach 0
  // because a session's task refers to the worker.
  int64_t sessions_running_ = 0;
  std::unique_ptr<rt::Event> sessions_idle_;
  // A config change that restarts this worker answers once the stop has
  // begun (stop sets it); the stop lets the config changes running then
  // write their answers (within a bound) before it closes the sessions.
  std::unique_ptr<rt::Event> restart_begun_ = std::make_unique<rt::Event>();
  // The daemon scheduled this worker's restart for a config change: the stop
  // that follows is a restart, and the last answers say so in their goodbye.
  bool restart_scheduled_ = false;

  // ---- components (created by start, released by stop) ----
  std::shared_ptr<Repository> repository_;
  // The index file this start found unusable and moved aside, as the status
  // shows it (SetAsideIndex::to_dict); absent when the file opened as it was.
  std::optional<kit::Json> moved_aside_;
  // Copies the index's write-ahead log into the file on a thread of its own,
  // so the sync of a checkpoint never runs inside a tool call's commit (the
  // health record every call writes) while the other calls wait for the
  // connection. Released before the repository closes.
  std::unique_ptr<WalCheckpointer> checkpointer_;
  // Shared with the jobs that record a call's health.
  std::shared_ptr<ToolHealthTracker> tool_health_;
  // The timings of this repository's tool calls (status perf_stats): the
  // daemon holds the workers of many repositories in one process.
  TimingCollector timing_;
  std::shared_ptr<EmbeddingEngine> embedding_engine_;
  // Refers to the repository (its decision cache): released before it.
  std::shared_ptr<DecisionClient> decision_client_;
  // The configuration the indexers of this worker follow (what enters the
  // index: languages, the file size limit, parse warnings, git's time
  // limit), as read at start; the indexing side makes the indexers of its
  // re-indexes from it, so it outlives that side.
  std::shared_ptr<const config::Config> index_config_;
  std::unique_ptr<Indexer> indexer_;
  std::unique_ptr<TreeSitterEngine> treesitter_engine_;
  // The indexing side: initial index, watcher, loops, background passes,
  // forced re-index, with the indexing counter and the tracked tasks. Refers
  // to the components above, so it is released before them.
  std::unique_ptr<WorkerIndexing> indexing_;
  // The effective configuration read at start (its wiki and generation
  // sections serve the wiki) and the chat model it names; absent before
  // start. Shared with the jobs that read them.
  std::shared_ptr<const config::Config> config_;
  std::shared_ptr<LLMClient> llm_client_;

  // ---- wiki builds (event-loop thread) ----
  // Held for a whole build and around the agent-session writes.
  rt::Mutex wiki_lock_;
  // The most recent build task; finished handles stay until replaced.
  rt::Task<void> wiki_task_;
  int64_t wiki_changed_counter_ = 0;
  double last_wiki_build_time_ = 0.0;  // wall clock, end of the last good build
  // The build under way (or the last one): how far it got, the token that
  // ends its chat calls, its branch and start; shared with its pool job.
  std::shared_ptr<WikiBuildProgress> wiki_progress_;
  std::shared_ptr<http::CancelToken> wiki_cancel_;
  std::string wiki_build_branch_;
  double wiki_build_started_at_ = 0.0;
  // What the last build of this worker came to, for the wiki status: its
  // branch, outcome ("built", "partial" or "failed"), counts and error.
  std::optional<kit::Json> last_wiki_build_;
  std::function<double()> wall_clock_ = [] { return kit::unix_now(); };
  // The schedule loop's pause between ticks; true once shutdown began. Empty:
  // the indexing side's shutdown-aware sleep. Tests drive ticks through it.
  std::function<rt::Awaitable<bool>(double seconds)> wiki_tick_sleep_;
  // Options of the embedding engine the start builds (its clock and its
  // time-outs); empty: the engine's defaults. Tests set them before start.
  std::shared_ptr<const EmbeddingEngineOptions> embedding_options_;

  // ---- lifecycle ----
  std::unique_ptr<rt::Event> shutdown_event_;
  bool stopping_ = false;
  double last_activity_time_ = 0.0;
};

}  // namespace zn
