// The repository worker's construction, start and stop, its components, its
// activity stamp, its indexing counter and its tracked background tasks.
#include "workers/worker.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "config.hpp"
#include "engines/embedding.hpp"
#include "engines/treesitter.hpp"
#include "exceptions.hpp"
#include "kit/datetime.hpp"
#include "storage/database.hpp"
#include "storage/repository.hpp"
#include "toolbench_health.hpp"
#include "workers/indexer.hpp"
#include "workers/worker_detail.hpp"

namespace zn {

using kit::Json;

namespace worker_detail {

// The reference is looked up on the first call and kept in a static, whose initialisation C++
// makes thread-safe.
log::Logger& logger() {
  static log::Logger& l = log::get_logger("zelto_norvak.workers.worker");
  return l;
}

}  // namespace worker_detail

namespace {

using worker_detail::logger;

// Symlinks in the existing part of the path are resolved, and a tail that does not exist is
// tolerated. If resolution fails, the path is only made absolute and tidied as text. The path
// checks in _handle_force_reindex compare text, so they rely on this normal form.
std::filesystem::path resolve_root(const std::filesystem::path& root) {
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(root), ec);
  return ec ? std::filesystem::absolute(root).lexically_normal() : resolved;
}

std::string local_now_iso() { return kit::isoformat(kit::unix_now(), false, false); }

}  // namespace

// The socket path and data directory are computed from the resolved root, so repo_root must be
// declared before them in the class: members are initialised in declaration order.
RepoWorker::RepoWorker(const std::filesystem::path& root)
    : repo_root(resolve_root(root)),
      socket_path(transport::get_socket_path(repo_root)),
      data_dir(repo_root / "memory" / "codebase-index"),
      _sessions_idle(std::make_unique<rt::Event>()) {
  // With no session yet, the event has to start set; otherwise a stop() before the first client
  // would wait forever.
  _sessions_idle->set();
}

// Destroying a unique_ptr member needs its complete type, which the includes above supply for
// components such as Indexer and TreeSitterEngine.
RepoWorker::~RepoWorker() = default;

// ---- activity, indexing counter, tracked tasks ----------------------------------

void RepoWorker::_update_activity() {
  _last_activity_time = kit::unix_now();
  last_activity = local_now_iso();
}

// A count, not a flag, so overlapping passes are each represented. Each call needs a matching
// _finish_indexing().
rt::Awaitable<void> RepoWorker::_start_indexing() {
  auto guard = co_await _indexing_lock.scoped_lock();
  ++_indexing_in_progress;
}

rt::Awaitable<void> RepoWorker::_finish_indexing() {
  auto guard = co_await _indexing_lock.scoped_lock();
  // Clamped so an unmatched finish leaves 0. At -1, the next start would only bring the count to 0
  // and a running pass would look idle to the "> 0" test.
  _indexing_in_progress = std::max<int64_t>(0, _indexing_in_progress - 1);
}

// The handle is kept so that stop() can cancel the task and wait for it; the caller gets a handle
// to the same task. Outside a running loop this throws before the body is spawned.
rt::TaskHandle RepoWorker::_spawn_bg_task(rt::Awaitable<void> body) {
  // Finished tasks leave the set here, so it holds only work in flight.
  std::erase_if(_bg_tasks, [](const rt::TaskHandle& t) { return t.done(); });
  rt::Loop* loop = rt::Loop::current();
  if (loop == nullptr) throw std::logic_error("_spawn_bg_task outside a running Loop");
  rt::Task<void> task = loop->spawn(std::move(body));
  _bg_tasks.push_back(task);
  return task;
}

// Returns true when shutdown was signalled and false when the full time passed. With a timeout of
// 5, a signal after 2 seconds gives true at once, and no signal gives false after 5. Before
// start() has made the event, it is a plain sleep.
rt::Awaitable<bool> RepoWorker::_sleep_or_shutdown(double timeout) {
  if (!_shutdown_event) {
    co_await rt::sleep(transport::detail::seconds_to_duration(timeout));
    co_return false;
  }
  if (_shutdown_event->is_set()) co_return true;
  try {
    co_await rt::wait_for(_shutdown_event->wait(), transport::detail::seconds_to_duration(timeout));
    co_return true;
  } catch (const rt::TimeoutError&) {
    co_return false;
  }
}

// ---- components -------------------------------------------------------------------

void RepoWorker::_init_components() {
  // The schema is created and migrated before the Repository exists, because the components built
  // below read through it.
  auto db = std::make_shared<Database>(data_dir / "index.db");
  db->connect();
  db->create_schema();
  db->migrate_schema();
  _repository = std::make_shared<Repository>(db);
  _tool_health = std::make_unique<ToolHealthTracker>(*_repository);
  const config::Config cfg = config::load_effective_config(repo_root);
  _embedding_engine = std::make_shared<EmbeddingEngine>(embedding_config_from(cfg));
  _embedding_engine->warm_up_async();
  _decision_client = _make_decision_client(cfg);
  _indexer = std::make_unique<Indexer>(*_repository, repo_root);
  // The callback captures this worker, so the indexer must not outlive it. It returns the
  // coroutine for the indexer to await.
  _indexer->set_progress_callback([this](IndexStats& stats) { return _on_indexing_progress(stats); });
  _treesitter_engine = std::make_unique<TreeSitterEngine>();
}

void RepoWorker::_cleanup_components() {
  // The indexer refers to the repository: it goes first.
  _indexer.reset();
  _treesitter_engine.reset();
  _decision_client.reset();
  // The repository is null if _init_components() never got as far as making it, or if a clean-up
  // has already run; then there is nothing to close.
  if (_repository) {
    _repository->close();
    _repository.reset();
  }
}

// INDEXING COMPONENT: the stand-in below runs one plain pass (full when the
// index holds no files, else incremental) and reports it. The indexing
// orchestration replaces `_run_initial_index`, `_on_indexing_progress` and
// `_handle_force_reindex` with its own; `start` and `stop` mark where it is
// started and stopped.
rt::Awaitable<void> RepoWorker::_on_indexing_progress(IndexStats& stats) {
  // The stats are a reference to counters that a running pass keeps changing. They are copied into
  // the message before the suspension, so a client sees values from a single moment.
  Json status = Json::object();
  status["type"] = "index_progress";
  status["files_processed"] = stats.files_processed;
  status["total_files"] = stats.total_files;
  status["percent"] = stats.progress();
  status["files_added"] = stats.files_added;
  status["files_updated"] = stats.files_updated;
  status["symbols_added"] = stats.symbols_added;
  status["errors"] = stats.errors;
  co_await broadcast_status(std::move(status));
}

rt::Awaitable<void> RepoWorker::_run_initial_index() {
  // An empty outcome means failure. The result and the error text are carried out of the try block
  // because C++ forbids co_await inside a catch handler.
  std::optional<Json> outcome;
  std::string failure;
  co_await _start_indexing();
  try {
    const bool empty = _repository->get_file_count() == 0;
    // A reference cannot be bound later, so the wrapper lets either branch supply the stats
    // without copying them.
    std::optional<std::reference_wrapper<IndexStats>> ran;
    if (empty) {
      ran.emplace(co_await _indexer->full_index());
    } else {
      ran.emplace(co_await _indexer->delta_index());
    }
    IndexStats& stats = ran->get();
    outcome = Json{{"type", "initial_index_complete"},     {"files_processed", stats.files_processed},
                   {"files_added", stats.files_added},     {"files_updated", stats.files_updated},
                   {"files_deleted", stats.files_deleted}, {"symbols_added", stats.symbols_added}};
  } catch (const std::exception& e) {
    // Cancellation is passed on, so a pass ended by stop() is neither logged nor broadcast as a
    // failure.
    if (rt::is_cancellation(e)) throw;
    failure = e.what();
    logger().exception(fmt::format("Initial index failed: {}", failure));
  }
  // Lowered before the broadcast, so the pass is no longer counted while its result is being sent.
  co_await _finish_indexing();
  if (outcome) {
    co_await broadcast_status(std::move(*outcome));
  } else {
    Json failed{{"type", "initial_index_failed"}, {"error", failure}};
    co_await broadcast_status(std::move(failed));
  }
}

// Follows the same pattern as _run_initial_index, but always does a full pass, over the given
// paths if there are any.
rt::Awaitable<void> RepoWorker::_run_reindex(std::optional<std::vector<std::filesystem::path>> paths) {
  std::optional<Json> outcome;
  std::string failure;
  co_await _start_indexing();
  try {
    IndexStats& stats = (co_await _indexer->full_index(std::move(paths))).get();
    outcome = Json{{"type", "reindex_complete"},
                   {"files_processed", stats.files_processed},
                   {"symbols_added", stats.symbols_added},
                   {"errors", stats.errors}};
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    failure = e.what();
    logger().exception(fmt::format("Reindex failed: {}", failure));
    // Kept after the task ends; _handle_force_reindex clears it when it accepts the next request.
    _last_reindex_error = failure;
  }
  co_await _finish_indexing();
  if (outcome) {
    co_await broadcast_status(std::move(*outcome));
  } else {
    Json failed{{"type", "reindex_failed"}, {"error", failure}};
    co_await broadcast_status(std::move(failed));
  }
}

// All input is checked before the lock is taken and before anything is cleared, so a refused
// request leaves the index as it was. The reply only says whether a pass was started; its result
// arrives later as a broadcast from _run_reindex.
rt::Awaitable<Json> RepoWorker::_handle_force_reindex(Json params) {
  if (auto empty = _check_repository("force_reindex")) co_return std::move(*empty);
  if (!params.is_object()) params = Json::object();
  // Only a JSON true counts. A string "true" or the number 1 leaves the existing index in place.
  const bool clear_existing = params.contains("clear_existing") && params["clear_existing"].is_boolean() &&
                              params["clear_existing"].get<bool>();
  std::optional<std::vector<std::filesystem::path>> paths;
  if (params.contains("paths") && params["paths"].is_array()) {
    // An empty array yields an engaged but empty list, which is distinct from the nullopt of a
    // request without paths.
    paths.emplace();
    for (const Json& entry : params["paths"]) {
      if (!entry.is_string()) co_return Json{{"status", "failed"}, {"message", "Path outside repository"}};
      const std::filesystem::path given(entry.get<std::string>());
      const std::filesystem::path full = given.is_absolute() ? given : repo_root / given;
      // Every existing component of the path is checked, so a link cannot
      // lead the pass out of the working tree.
      std::filesystem::path walked;
      // With root /work/repo and entry src/a.cpp, walked grows from / to /work/repo/src/a.cpp.
      // Only prefixes longer than the root can be refused, here the last two, so links above the
      // root do no harm. Components that do not exist are not links and pass.
      for (const auto& part : full.lexically_normal()) {
        walked /= part;
        std::error_code ec;
        if (std::filesystem::is_symlink(std::filesystem::symlink_status(walked, ec)) && !ec &&
            walked.string().size() > repo_root.string().size()) {
          co_return Json{{"status", "failed"}, {"message", "Symlinks are not allowed in paths"}};
        }
      }
      // With root /work/repo, "../other/a" becomes /work/other/a, whose relative form starts with
      // ".." and is refused, while "src/../lib/x" becomes lib/x and is accepted. An empty result
      // means no relative path exists.
      const auto relative = full.lexically_normal().lexically_relative(repo_root);
      if (relative.empty() || *relative.begin() == "..") {
        co_return Json{{"status", "failed"}, {"message", "Path outside repository"}};
      }
      paths->push_back(full.lexically_normal());
    }
  }
  {
    auto guard = co_await _indexer_lock.scoped_lock();
    // The lock is held from this test to the spawn, so two requests cannot both start a pass. Both
    // conditions count: a task just spawned may not have raised the counter yet, and the counter
    // also covers passes not held in this handle.
    const bool running = _indexer_task.valid() && !_indexer_task.done();
    if (running || _indexing_in_progress > 0) {
      co_return Json{{"status", "in_progress"}, {"message", "Indexing already in progress"}};
    }
    _last_reindex_error.reset();
    // Clearing waits until no pass is known to be running, so it cannot remove rows under one.
    if (clear_existing) _repository->clear_all();
    auto executor = co_await asio::this_coro::executor;
    _indexer_task = rt::spawn(executor, _run_reindex(std::move(paths)));
  }
  co_return Json{
      {"status", "accepted"}, {"message", "Reindexing started in background"}, {"clear_existing", clear_existing}};
}

// ---- start and stop -----------------------------------------------------------------

rt::Awaitable<bool> RepoWorker::start() {
  logger().info(fmt::format("Starting worker for {}", repo_root.string()));
  // Made before any task is spawned, and anew on each start, so a signal from an earlier stop()
  // does not carry over.
  _shutdown_event = std::make_unique<rt::Event>();
  _init_components();
  // INDEXING COMPONENT starts here (the stand-in runs the initial pass).
  auto executor = co_await asio::this_coro::executor;
  // Spawned, not awaited, so the socket opens without waiting for indexing to finish. The
  // components must already exist, since the pass uses the repository and the indexer.
  _indexer_task = rt::spawn(executor, _run_initial_index());
  _transport = std::make_unique<transport::SocketTransport>(socket_path);
  transport::SocketTransport::ClientHandler handler = [this](transport::StreamReader reader,
                                                             transport::StreamWriter writer) {
    return _handle_client(std::move(reader), std::move(writer));
  };
  co_await _transport->start_server(std::move(handler), false);
  started_at = local_now_iso();
  last_activity = started_at;
  _last_activity_time = kit::unix_now();
  logger().info(fmt::format("Worker started for {} at {}", repo_root.string(), socket_path));
  co_return true;
}

namespace {

// Cancels a task and waits for it, absorbing only its cancellation.
rt::Awaitable<void> cancel_and_await(rt::TaskHandle& handle) {
  // The handle is invalid if start() never got as far as spawning the task.
  if (!handle.valid()) co_return;
  handle.cancel();
  // A handle of an unknown value type: wait until it is done.
  while (!handle.done()) {
    std::vector<rt::TaskHandle> one{handle};
    co_await rt::wait_first_completed(std::move(one));
  }
}

}  // namespace

rt::Awaitable<bool> RepoWorker::stop() {
  logger().info(fmt::format("Stopping worker for {}", repo_root.string()));
  // Set before the first suspension, so whatever runs during the awaits below already sees a
  // stopping worker. The event then wakes tasks waiting in _sleep_or_shutdown.
  _stopping = true;
  if (_shutdown_event) _shutdown_event->set();
  // INDEXING COMPONENT stops here, before the initial pass below.
  co_await cancel_and_await(_indexer_task);
  // All tasks are cancelled before the first is awaited, so they wind down together. Waiting on a
  // separate list matters because _spawn_bg_task may change _bg_tasks during a suspension.
  std::vector<rt::TaskHandle> pending;
  for (auto& task : _bg_tasks) {
    if (!task.done()) {
      task.cancel();
      pending.push_back(task);
    }
  }
  for (auto& task : pending) co_await cancel_and_await(task);
  _bg_tasks.clear();
  {
    auto guard = co_await _clients_lock.scoped_lock();
    // The copied pointers keep each protocol alive while its close is awaited, whatever happens to
    // the list.
    auto snapshot = _clients;
    for (auto& protocol : snapshot) co_await protocol->close();
    _clients.clear();
  }
  // Every session refers to this worker: it must have ended before the worker
  // can go. Closing their connections ends their reads; a tool call in flight
  // ends with its job on the blocking pool.
  co_await _sessions_idle->wait();
  if (_transport) {
    co_await _transport->stop_server();
    _transport.reset();
  }
  // Comes last, because the tasks and sessions ended above use these components.
  _cleanup_components();
  logger().info(fmt::format("Worker stopped for {}", repo_root.string()));
  co_return true;
}

}  // namespace zn
