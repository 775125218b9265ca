// The repository worker's construction, start and stop, its components and
// its activity stamp; the indexing side is its WorkerIndexing.
#include "daemon/worker/worker.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <chrono>
#include <system_error>

#include "config/config.hpp"
#include "daemon/worker/detail.hpp"
#include "daemon/worker/indexing.hpp"
#include "engines/decision/decision.hpp"
#include "engines/embedding/embedding.hpp"
#include "engines/http.hpp"
#include "engines/llm/llm.hpp"
#include "engines/treesitter/treesitter.hpp"
#include "exceptions/exceptions.hpp"
#include "kit/datetime.hpp"
#include "kit/indexfolder.hpp"
#include "kit/repr.hpp"
#include "storage/database/database.hpp"
#include "storage/database/walcheckpoint.hpp"
#include "storage/repository/repository.hpp"
#include "toolbench/health.hpp"
#include "utils/process.hpp"
#include "workers/edgesettle.hpp"
#include "workers/indexer/indexer.hpp"

namespace zn {

using kit::Json;

namespace worker_detail {

log::Logger& logger() {
  static log::Logger& l = log::get_logger("zelto_norvak.workers.worker");
  return l;
}

}  // namespace worker_detail

namespace {

using worker_detail::logger;

std::filesystem::path resolve_root(const std::filesystem::path& root) {
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(root), ec);
  return ec ? std::filesystem::absolute(root).lexically_normal() : resolved;
}

// How often the log is copied while the worker serves: each tool call
// commits a page or two of health record, so even a burst of calls leaves a
// short log between two rounds, and an idle worker wakes a few times a
// second for a check that does no I/O.
constexpr std::chrono::milliseconds SERVING_CHECKPOINT_PERIOD{100};

std::string local_now_iso() { return kit::isoformat(kit::unix_now(), false, false); }

// Seconds of client silence before the idle optimisation may run: the
// environment's NORVAK_IDLE_TIMEOUT (an empty value counts as set), else the
// repository's configuration, where the config tool stores this per-repository
// key (its own file when it has one, else the global file). Nothing is seeded
// here: construction creates nothing on disk.
double resolve_idle_timeout(const std::filesystem::path& repo_root) {
  const config::Config cfg = config::load_effective_config(repo_root, false);
  std::string text = kit::float_repr(cfg.daemon.background_optimization_idle_s.value());
  if (const char* env = std::getenv("NORVAK_IDLE_TIMEOUT"); env != nullptr) text = env;
  const std::optional<double> seconds = kit::parse_float(text);
  if (!seconds) throw InvalidValueError(fmt::format("could not convert string to float: '{}'", text));
  return *seconds;
}

}  // namespace

RepoWorker::RepoWorker(const std::filesystem::path& root)
    : repo_root(resolve_root(root)),
      socket_path(transport::get_socket_path(repo_root)),
      data_dir(repo_root / "memory" / "codebase-index"),
      idle_timeout_s(resolve_idle_timeout(repo_root)),
      sessions_idle_(std::make_unique<rt::Event>()) {
  sessions_idle_->set();
  // No program of a repository this process serves is ever started by name.
  add_served_folder(repo_root);
}

RepoWorker::~RepoWorker() { remove_served_folder(repo_root); }

// ---- activity ----------------------------------------------------------------------

void RepoWorker::_update_activity() {
  last_activity_time_ = kit::unix_now();
  last_activity = local_now_iso();
}

// ---- components -------------------------------------------------------------------

void RepoWorker::_init_components(OpenedIndex opened, const config::Config& cfg,
                                  rt::Task<std::shared_ptr<PlacedDirwatch>> placing) {
  if (opened.set_aside) moved_aside_ = opened.set_aside->to_dict();
  repository_ = std::make_shared<Repository>(std::move(opened.db));
  checkpointer_ = std::make_unique<WalCheckpointer>(repository_->db(), SERVING_CHECKPOINT_PERIOD);
  tool_health_ = std::make_shared<ToolHealthTracker>(*repository_);
  // The index section's timings are the repository's: a change of them
  // restarts the worker, which read them at its start.
  const WorkerTimings configured = WorkerTimings::from_config(cfg);
  debounce_ms = configured.debounce_ms;
  syntax_retry_delay_s = configured.syntax_retry_delay_s;
  delta_check_interval_s = configured.delta_check_interval_s;
  embedding_engine_ = std::make_shared<EmbeddingEngine>(
      embedding_config_from(cfg), embedding_options_ ? *embedding_options_ : EmbeddingEngineOptions{});
  embedding_engine_->warm_up_async();
  // Decision answers are cached in this repository's index; null when the
  // configuration cannot make a client (the features that need it stay off).
  decision_client_ = _make_decision_client(cfg);
  config_ = std::make_shared<const config::Config>(cfg);
  // The pause between automatic builds (wiki.min_interval_s,
  // schedule_interval_s) outlives a restart: the last build is as old as
  // the newest page it wrote.
  try {
    const std::optional<Row> newest =
        repository_->db().fetchone("SELECT CAST(strftime('%s', MAX(generated_at)) AS INTEGER) FROM wiki_pages");
    // Never later than now: a page dated ahead of the clock holds no build
    // back for longer than the pause.
    if (newest && !is_null((*newest)[0])) {
      last_wiki_build_time_ = std::min(static_cast<double>(as_int((*newest)[0])), wall_clock_());
    }
  } catch (const std::exception& e) {
    logger().debug(fmt::format("last wiki build time not read: {}", e.what()));
  }
  try {
    llm_client_ = std::make_shared<LLMClient>(build_llm_client_from_config(cfg));
  } catch (const std::invalid_argument& e) {
    // A base URL of another scheme: the wiki's model paths stay off.
    logger().warning(fmt::format("Chat client unavailable: {}", e.what()));
  }
  index_config_ = std::make_shared<const config::Config>(cfg);
  IndexerOptions indexer_options;
  indexer_options.config = index_config_.get();
  indexer_ = std::make_unique<Indexer>(*repository_, repo_root, indexer_options);
  treesitter_engine_ = std::make_unique<TreeSitterEngine>();
  _make_indexing(cfg);
  // Queued behind creation: it may wait for the embedding back end to load.
  indexing_->_schedule_embedding_migration_check();
  indexing_->adopt_dirwatch(std::move(placing));
  // Runs beside the rest of start; the watcher and the delta loop follow it.
  indexing_->start_initial_index();
}

void RepoWorker::_make_indexing(const config::Config& /*config*/) {
  WorkerIndexingParts parts;
  parts.repo_root = repo_root;
  parts.data_dir = data_dir;
  parts.repository = repository_.get();
  parts.indexer = indexer_.get();
  parts.treesitter_engine = treesitter_engine_.get();
  parts.embedding_engine = embedding_engine_.get();
  parts.config = index_config_.get();
  WorkerTimings timings;
  timings.debounce_ms = debounce_ms;
  timings.syntax_retry_delay_s = syntax_retry_delay_s;
  timings.delta_check_interval_s = delta_check_interval_s;
  timings.idle_timeout_s = idle_timeout_s;
  WorkerIndexingHooks hooks;
  hooks.broadcast_status = [this](Json status) { return broadcast_status(std::move(status)); };
  hooks.last_activity_time = [this] { return last_activity_time_; };
  hooks.active_requests = [this]() -> rt::Awaitable<int64_t> {
    auto guard = co_await active_requests_lock_.scoped_lock();
    co_return active_requests_;
  };
  // The model is shown source text: the pass needs the feature and the
  // consent to send source, and the resolver checks both again itself.
  std::shared_ptr<DecisionClient> client = decision_client_;
  hooks.edge_resolution_enabled = [client] {
    return client && client->feature_enabled("resolve_edges") && client->config().send_source;
  };
  hooks.resolve_ambiguous_edges = [client](Repository& repository,
                                           const std::filesystem::path& root) -> WorkerIndexingHooks::EdgeResolveApply {
    if (!client) return {};
    auto answers = std::make_shared<ResolveAnswers>(ask_ambiguous_edges(repository, root, *client));
    return [&repository, answers] {
      const ResolveSummary summary = apply_edge_answers(repository, std::move(*answers));
      return EdgeResolveCounts{summary.rebound, summary.external, summary.status()};
    };
  };
  hooks.maybe_trigger_wiki = [this](std::optional<std::vector<std::string>> changed_files,
                                    std::optional<int64_t> change_count) {
    return _maybe_trigger_wiki(std::move(changed_files), change_count);
  };
  hooks.wiki_schedule_loop = [this] { return _wiki_schedule_loop(); };
  indexing_ = std::make_unique<WorkerIndexing>(std::move(parts), timings, std::move(hooks));
}

void RepoWorker::_cleanup_components() {
  // The indexing side refers to the indexer, which refers to the repository:
  // they go in that order.
  indexing_.reset();
  indexer_.reset();
  index_config_.reset();
  treesitter_engine_.reset();
  decision_client_.reset();
  llm_client_.reset();
  config_.reset();
  if (tool_health_ && repository_) {
    // The calls it still counts in memory reach the index before it closes.
    try {
      tool_health_->flush();
    } catch (const std::exception& e) {
      logger().warning(fmt::format("Tool call counts not written: {}", e.what()));
    }
  }
  checkpointer_.reset();
  if (repository_) {
    repository_->close();
    repository_.reset();
  }
}

rt::Awaitable<Json> RepoWorker::_handle_force_reindex(Json params) {
  if (auto empty = _check_repository("force_reindex")) co_return std::move(*empty);
  co_return co_await indexing_->_handle_force_reindex(std::move(params));
}

// ---- start and stop -----------------------------------------------------------------

rt::Awaitable<bool> RepoWorker::start() {
  logger().info(fmt::format("Starting worker for {}", repo_root.string()));
  shutdown_event_ = std::make_unique<rt::Event>();
  std::exception_ptr failure;
  rt::Task<std::shared_ptr<PlacedDirwatch>> placing;
  try {
    // Seeds the repository's own configuration file when it has none.
    const config::Config cfg = config::load_effective_config(repo_root);
    // The watches are placed while the index opens: the walk needs nothing
    // of the index, and the open of a new one mostly waits for the disk (its
    // first sync writes back whatever the file system still holds, a fresh
    // clone included). The watcher thus still runs before the first pass.
    placing = rt::Loop::current()->spawn(
        WorkerIndexing::place_dirwatch(repo_root, WorkerTimings::from_config(cfg).debounce_ms));
    // The index's check reads the whole file, a second or more for the
    // largest repositories: off the loop, which serves the other workers.
    // The folder is checked again right before the index opens in it: the
    // index and its write-ahead log must never land behind a link.
    config::verify_data_dir(repo_root);
    // Sound now: a refusal an earlier worker of this root met is over.
    kit::clear_index_folder_refusal(repo_root);
    auto open = [path = data_dir / "index.db"] { return open_index_database(path); };
    const auto opening = std::chrono::steady_clock::now();
    OpenedIndex opened = co_await rt::run_blocking(std::move(open));
    // What the rest of the start adds to a first answer is measured against this.
    logger().info(
        fmt::format("Index opened and checked in {:.1f} ms",
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - opening).count()));
    // The initial index awaits the placement before its pass; the socket
    // serves meanwhile.
    _init_components(std::move(opened), cfg, std::exchange(placing, {}));
    transport_ = std::make_unique<transport::SocketTransport>(socket_path);
    transport::SocketTransport::ClientHandler handler = [this](transport::StreamReader reader,
                                                               transport::StreamWriter writer) {
      return _handle_client(std::move(reader), std::move(writer));
    };
    co_await transport_->start_server(std::move(handler), false);
    started_at = local_now_iso();
    last_activity = started_at;
    last_activity_time_ = kit::unix_now();
    indexing_->start_optimization_loop();
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;  // the caller stops what was started
    logger().error(fmt::format("Worker start failed for {}: {}", repo_root.string(), e.what()));
    failure = std::current_exception();
    // A transport that never bound owns no socket file: the file at the path,
    // if any, may be another server's, and stop must not remove it.
    if (transport_ && !transport_->is_serving()) transport_.reset();
  }
  if (failure) {
    // Nothing of a failed start may run on: the initial index, the migration
    // check, an open database, a bound socket or a watcher would outlive the
    // worker. A placement still running that no indexing side took ends
    // here, and its watcher with it.
    if (placing.valid() && !placing.done()) {
      try {
        co_await placing.join();
      } catch (const std::exception& e) {
        if (rt::is_cancellation(e)) throw;
      }
    }
    placing = {};
    try {
      co_await stop();
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
      // Each failed step was logged by stop; the start's own failure is the one raised.
    }
    std::rethrow_exception(failure);
  }
  logger().info(fmt::format("Worker started for {} at {}", repo_root.string(), socket_path));
  co_return true;
}

rt::Awaitable<bool> RepoWorker::stop() {
  logger().info(fmt::format("Stopping worker for {}", repo_root.string()));
  stopping_ = true;
  if (shutdown_event_) shutdown_event_->set();
  // Every step runs even when an earlier one failed, so that a failure in one
  // place never leaves a socket, a watcher thread or the database open.
  std::exception_ptr first_failure;
  auto failed = [&](const char* what, const std::exception& e) {
    logger().error(fmt::format("Worker stop for {}: {} failed: {}", repo_root.string(), what, e.what()));
    if (!first_failure) first_failure = std::current_exception();
  };
  // No new client from now on: the socket goes first, so that a client
  // connecting again reaches the daemon, which starts the next worker (a
  // restart's) instead of this one that answers nothing more.
  if (transport_) {
    try {
      co_await transport_->stop_server();
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
      failed("stopping the socket server", e);
    }
    transport_.reset();
  }
  // A config change that asked for this stop answers now, and its session
  // ends with that answer; the rest of the stop waits for it (bounded).
  restart_begun_->set();
  {
    std::vector<rt::TaskHandle> changes;
    for (const auto& [client_id, calls] : client_calls_) {
      if (calls->running_config_change && calls->running.valid() && !calls->running.done())
        changes.push_back(calls->running);
    }
    auto answered = [](std::vector<rt::TaskHandle> tasks) -> rt::Awaitable<void> {
      for (;;) {
        std::erase_if(tasks, [](const rt::TaskHandle& task) { return task.done(); });
        if (tasks.empty()) co_return;
        co_await rt::wait_first_completed(tasks);
      }
    };
    try {
      if (!changes.empty()) co_await rt::wait_for(answered(std::move(changes)), std::chrono::seconds(5));
    } catch (const rt::TimeoutError&) {
      logger().warning("Worker stop: a config change's answer was not written in time");
    }
  }
  // A wiki build first: it counts on the indexing side, which goes next. Its
  // pool job keeps running to its end and holds what it uses.
  if (wiki_task_.valid() && !wiki_task_.done()) {
    // Its chat calls end now rather than at their time-outs.
    if (wiki_cancel_) wiki_cancel_->cancel();
    wiki_task_.cancel();
    try {
      co_await wiki_task_.join();
    } catch (const std::exception& e) {
      if (!rt::is_cancellation(e)) failed("the wiki build", e);
    }
  }
  // The producers of work first: the watcher, the loops, the syntax retries,
  // the indexing task and the background tasks (in that order).
  if (indexing_) {
    try {
      co_await indexing_->stop();
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
      failed("the indexing side", e);
    }
  }
  {
    // Each client hears that the worker stops in order (a goodbye), so it
    // can tell this from a connection that was lost.
    auto guard = co_await clients_lock_.scoped_lock();
    auto snapshot = clients_;
    for (auto& protocol : snapshot) {
      const auto client_id = static_cast<int64_t>(reinterpret_cast<intptr_t>(protocol.get()));
      auto metrics = client_metrics_.find(client_id);
      try {
        co_await protocol->close_in_order("shutdown", metrics != client_metrics_.end() ? &metrics->second : nullptr);
      } catch (const std::exception& e) {
        if (rt::is_cancellation(e)) throw;
        failed("closing a client", e);
      }
    }
    clients_.clear();
  }
  // Every session refers to this worker: it must have ended before the worker
  // can go. Closing their connections ends their reads; the calls they still
  // run or owe an answer to are cancelled, their pool jobs told to stop and
  // given up.
  for (auto& [client_id, calls] : client_calls_) {
    if (calls->runner.valid()) calls->runner.cancel();
  }
  co_await sessions_idle_->wait();
  try {
    _cleanup_components();
  } catch (const std::exception& e) {
    failed("closing the index", e);
  }
  if (first_failure) std::rethrow_exception(first_failure);
  logger().info(fmt::format("Worker stopped for {}", repo_root.string()));
  co_return true;
}

bool RepoWorker::calls_in_flight() const {
  if (active_requests_ > 0) return true;
  return std::any_of(client_calls_.begin(), client_calls_.end(),
                     [](const auto& entry) { return entry.second && entry.second->busy(); });
}

bool RepoWorker::has_index_pass_under_way() const {
  return indexing_ && (indexing_->index_passes_in_progress_now() > 0 || indexing_->indexer_task_running() ||
                       indexing_->reindex_queued());
}

bool RepoWorker::has_work_under_way() const {
  return indexing_ && (indexing_->indexing_in_progress_now() > 0 || indexing_->indexer_task_running() ||
                       indexing_->reindex_queued());
}

}  // namespace zn
