// The report's locations, its publication and the single writer per
// repository (see reportwright.hpp).
//
// Invariants of a record, kept under the writer's mutex:
//  1. `dirty` is true only while `running` is true;
//  2. `pending` is false while `running` is true: a run clears it when it
//     starts; only the end of a run or the rate limit sets it;
//  3. at most one run per record is in progress, on the thread that started it;
//  4. `completed` rises by one, and `last_write` moves, only when a generation
//     ends; `started` only when one begins; completed <= started.
#include "workers/reportwright/reportwright.hpp"

#include <algorithm>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "kit/files.hpp"
#include "kit/indexfolder.hpp"
#include "kit/log.hpp"
#include "storage/database/database.hpp"
#include "storage/repository/repository.hpp"

namespace zn {

namespace {

log::Logger& reportwright_log() { return log::get_logger("zelto_norvak.workers.reportwright"); }

std::filesystem::path data_dir(const std::filesystem::path& repo_root) {
  return repo_root / "memory" / "codebase-index";
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The report path when a regular file is there, else absent: what a call that
// generated nothing itself hands back.
std::optional<std::filesystem::path> existing(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) return path;
  return std::nullopt;
}

// How often a forced waiter looks at the injected clock while no generation
// ends (a generation's end wakes it at once).
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

}  // namespace

std::filesystem::path report_path(const std::filesystem::path& repo_root) {
  return data_dir(repo_root) / std::string(REPORT_FILENAME);
}

std::filesystem::path graph_path(const std::filesystem::path& repo_root) {
  return data_dir(repo_root) / std::string(GRAPH_FILENAME);
}

std::filesystem::path index_db_path(const std::filesystem::path& repo_root) { return data_dir(repo_root) / "index.db"; }

void _atomic_write(const std::filesystem::path& path, std::string_view content) {
  // Hidden and never taken for the artifact: ".REPORT.md.<random>.tmp". In
  // the index folder it is written beneath the repository root, so a link
  // put in the folder's place is refused, never written through.
  kit::BeneathWriteOptions options;
  options.atomic = {.mode = 0600, .temp_prefix = "." + path.filename().string() + ".", .temp_suffix = ".tmp"};
  kit::write_index_file(path, content, options);
}

std::filesystem::path _write_report_once(Repository& repository, const std::filesystem::path& repo_root) {
  const std::filesystem::path path = report_path(repo_root);
  const std::filesystem::path graph = graph_path(repo_root);
  // The report reads for seconds on a large index, right when a first wiki
  // build starts: on a connection of its own it reads beside the worker's
  // connection instead of taking turns with everything that uses it.
  std::unique_ptr<Repository> own;
  if (std::unique_ptr<Database> db = connect_beside(repository.db())) {
    own = std::make_unique<Repository>(std::shared_ptr<Database>(std::move(db)));
  }
  auto write = [&](Repository& source) {
    // The graph first: the report points at it.
    _atomic_write(graph, serialize_graph(generate_graph(source, repo_root)));
    _atomic_write(path, generate_report(source, repo_root));
  };
  if (!own) {
    write(repository);
  } else {
    try {
      write(*own);
    } catch (const DatabaseError& e) {
      // A damaged index is the shared connection's to find, which the
      // worker's status reads: the report is made again through it.
      if (!is_corruption(e)) throw;
      own.reset();
      write(repository);
    }
  }
  reportwright_log().info(fmt::format("Repo report written to {} (graph: {})", path.string(), graph.string()));
  return path;
}

ReportWriter::ReportWriter(Options options)
    : clock_(options.clock ? std::move(options.clock) : Clock(steady_seconds)),
      generation_(options.generation ? std::move(options.generation) : Generation(_write_report_once)) {}

std::optional<std::filesystem::path> ReportWriter::write_report(Repository& repository,
                                                                const std::filesystem::path& repo_root,
                                                                const WriteReportOptions& options) {
  const std::filesystem::path path = report_path(repo_root);
  std::unique_lock lock(mutex_);
  _ReportState& state = states_[repo_root.string()];
  if (state.running) {
    // The running thread regenerates for this call.
    state.dirty = true;
    if (!options.force) return existing(path);
    return _await_generation(lock, state, state.started + 1, repository, repo_root, options.swallow_errors);
  }
  if (!options.force && state.last_write && clock_() < *state.last_write + _MIN_REGEN_INTERVAL_S) {
    state.pending = true;
    return existing(path);
  }
  state.running = true;
  state.pending = false;
  lock.unlock();
  return _run(state, repository, repo_root, options.swallow_errors);
}

std::optional<std::filesystem::path> ReportWriter::_await_generation(std::unique_lock<std::mutex>& lock,
                                                                     _ReportState& state, uint64_t generation,
                                                                     Repository& repository,
                                                                     const std::filesystem::path& repo_root,
                                                                     bool swallow_errors) {
  const double deadline = clock_() + _FORCED_WAIT_S;
  while (true) {
    if (state.completed >= generation) {
      // The generation asked for, or a later one that covers it too, ended:
      // its real outcome is this call's.
      if (state.last_ok) return report_path(repo_root);
      if (!swallow_errors && state.last_error) std::rethrow_exception(state.last_error);
      return std::nullopt;
    }
    if (!state.running) {
      // The run ended without it (its third generation was done, or one
      // failed): a forced request is never deferred, so this caller runs it.
      state.running = true;
      state.pending = false;
      lock.unlock();
      return _run(state, repository, repo_root, swallow_errors);
    }
    const double now = clock_();
    if (now >= deadline) {
      reportwright_log().warning(fmt::format("Repo report still generating after {:.0f} s; not waiting longer for {}",
                                   _FORCED_WAIT_S, repo_root.string()));
      return std::nullopt;
    }
    const auto left = std::chrono::duration<double>(deadline - now);
    generation_done_.wait_for(lock, std::min<std::chrono::duration<double>>(left, kWaitSlice));
  }
}

std::optional<std::filesystem::path> ReportWriter::_run(_ReportState& state, Repository& repository,
                                                        const std::filesystem::path& repo_root, bool swallow_errors) {
  for (int generations = 1;; ++generations) {
    {
      std::lock_guard lock(mutex_);
      ++state.started;
    }
    std::optional<std::filesystem::path> result;
    std::exception_ptr error;
    std::string details;
    try {
      result = generation_(repository, repo_root);
    } catch (...) {
      error = std::current_exception();
      details = log::current_exception_text();
    }

    std::unique_lock lock(mutex_);
    state.completed = state.started;
    state.last_ok = !error;
    state.last_error = error;
    if (error) {
      // The next forced call, or the next index pass through refresh_pending,
      // retries. Files published by an earlier generation stay.
      state.running = false;
      state.dirty = false;
      state.pending = true;
      lock.unlock();
      generation_done_.notify_all();
      if (!swallow_errors) std::rethrow_exception(error);
      reportwright_log().log(log::WARNING, "Repo report generation failed", details);
      return std::nullopt;
    }
    state.last_write = clock_();
    if (!state.dirty) {
      state.running = false;
      lock.unlock();
      generation_done_.notify_all();
      return result;
    }
    state.dirty = false;
    if (generations >= _MAX_GENERATIONS_PER_RUN) {
      // The trailing request goes to the next flush through refresh_pending
      // (or to a forced caller waiting for it, which runs it itself).
      state.pending = true;
      state.running = false;
      lock.unlock();
      generation_done_.notify_all();
      return result;
    }
    lock.unlock();
    generation_done_.notify_all();
  }
}

bool ReportWriter::refresh_pending(const std::filesystem::path& repo_root) const {
  std::lock_guard lock(mutex_);
  auto it = states_.find(repo_root.string());
  return it != states_.end() && it->second.pending;
}

kit::Json ReportWriter::report_result(Repository& repository, const std::filesystem::path& repo_root) {
  const std::optional<std::filesystem::path> written = write_report(repository, repo_root, {.force = true});
  if (!written) {
    // A folder that may not be written in is said as such.
    if (const std::optional<std::string> refused = kit::index_folder_refused(repo_root))
      return kit::Json{{"error", "report generation failed: " + *refused}};
    // A file it could not write is named with the cause (a link at
    // REPORT.md, a folder that may not be written in).
    if (const std::optional<std::string> failure = last_write_failure(repo_root))
      return kit::Json{{"error", "report generation failed: " + *failure}};
    return kit::Json{{"error", "report generation failed (see log)"}};
  }
  kit::Json out = kit::Json::object();
  out["generated"] = true;
  out["report_path"] = written->string();
  out["graph_path"] = graph_path(repo_root).string();
  return out;
}

std::optional<std::string> ReportWriter::last_write_failure(const std::filesystem::path& repo_root) const {
  std::lock_guard lock(mutex_);
  auto it = states_.find(repo_root.string());
  if (it == states_.end() || it->second.completed == 0 || it->second.last_ok || !it->second.last_error)
    return std::nullopt;
  try {
    std::rethrow_exception(it->second.last_error);
  } catch (const std::system_error& e) {
    // A file that could not be written: the text names it and the cause.
    return std::string(e.what());
  } catch (...) {
    // The generation's own failure (a query): the log has its trace.
    return std::nullopt;
  }
}

std::optional<ReportWriter::StateForTesting> ReportWriter::state_for_testing(
    const std::filesystem::path& repo_root) const {
  std::lock_guard lock(mutex_);
  auto it = states_.find(repo_root.string());
  if (it == states_.end()) return std::nullopt;
  return StateForTesting{it->second.running, it->second.dirty, it->second.pending, it->second.completed};
}

ReportWriter& default_report_writer() {
  static ReportWriter writer;
  return writer;
}

std::optional<std::filesystem::path> write_report(Repository& repository, const std::filesystem::path& repo_root,
                                                  const WriteReportOptions& options) {
  return default_report_writer().write_report(repository, repo_root, options);
}

bool refresh_pending(const std::filesystem::path& repo_root) {
  return default_report_writer().refresh_pending(repo_root);
}

kit::Json report_result(Repository& repository, const std::filesystem::path& repo_root) {
  return default_report_writer().report_result(repository, repo_root);
}

std::optional<std::string> report_failure(const std::filesystem::path& repo_root) {
  const std::optional<std::string> failure = default_report_writer().last_write_failure(repo_root);
  if (!failure) return std::nullopt;
  // The failure names the file it met (the graph is written first): the
  // text says that one, not always REPORT.md.
  const std::string graph = graph_path(repo_root).string();
  if (failure->find(graph) != std::string::npos && failure->find(report_path(repo_root).string()) == std::string::npos)
    return fmt::format("The report's graph {} could not be written: {}", graph, *failure);
  return fmt::format("The report {} could not be written: {}", report_path(repo_root).string(), *failure);
}

}  // namespace zn
