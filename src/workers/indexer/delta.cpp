// The incremental (delta) pass with its sequential variant, the removal of
// vanished files, the report refresh after a pass, and the application of
// single file events.
//
// The loop thread only coordinates: discovery, the modification-time sweep
// over every discovered file, component detection, the sequential variant's
// reading, parsing and writing, and every removal run on threads and are
// awaited, so a pass over a large repository never holds the loop for long.
#include <sys/stat.h>

#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "kit/repr.hpp"
#include "models/record.hpp"
#include "storage/database/database.hpp"
#include "storage/database/plannerstats.hpp"
#include "storage/repository/repository.hpp"
#include "workers/indexer/detail.hpp"
#include "workers/indexer/edge_work.hpp"
#include "workers/indexer/indexer.hpp"
#include "workers/indexer/pipeline_detail.hpp"

namespace zn {

using indexer_detail::logger;
namespace fs = std::filesystem;
namespace pd = pipeline_detail;

namespace {


// The report file the collaborator writes.
fs::path report_file(const fs::path& repo_root) { return repo_root / "memory" / "codebase-index" / "REPORT.md"; }

bool names_regular_file(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// ---- the change test -----------------------------------------------------------------

bool Indexer::_needs_reindex_given(const fs::path& file_path, const std::string& relative_path,
                                   const File* stored) const {
  struct stat st;
  if (::stat(file_path.c_str(), &st) != 0) return false;
  double mtime = indexer_detail::mtime_seconds(st);
  if (!stored) return !_refusal_stands(file_path, relative_path, mtime, static_cast<int64_t>(st.st_size));
  if (!stored->file_mtime()) return true;
  // Stored under a larger limit than this indexer's: read again, the read
  // refuses it, and its rows go.
  if (static_cast<uint64_t>(st.st_size) > max_file_bytes_) return true;
  // Inequality, not a later time: a revert can bring an older time back.
  return *stored->file_mtime() != mtime;
}

// ---- one file of the sequential variant --------------------------------------------------

void Indexer::_index_deferred(const fs::path& file_path, pd::DeferredOutcome& out) {
  const std::string given = file_path.string();
  ParsedFileResult parsed{file_path, "", "", "", 0.0, "", std::nullopt};
  try {
    parsed = _parse_file_only(file_path);
  } catch (const InvalidValueError& e) {
    logger().error(fmt::format("Error indexing {}: {}", given, e.what()));
    error_logger.log_error(given, "index_error", e.what());
    out.errors = 1;
    // Refused and remembered by the parse: its stale rows go once.
    if (auto relative = _relative_path(file_path)) out.files_removed = _drop_refused_rows(*relative) ? 1 : 0;
    return;
  }
  if (parsed.error) {
    const std::string& error = *parsed.error;
    auto rest = [&error](std::string_view prefix) { return error.substr(prefix.size()); };
    if (error == "symlink") {
      logger().debug(fmt::format("Skipping symlink: {}", given));
    } else if (error.starts_with("read_error: ")) {
      error_logger.log_error(given, "read_error", rest("read_error: "));
    } else if (error.starts_with("path_traversal: ")) {
      error_logger.log_error(given, "path_traversal", rest("path_traversal: "));
      if (auto relative = _relative_path(file_path)) out.files_removed = _drop_refused_rows(*relative) ? 1 : 0;
    } else if (error.starts_with("parse_error: ")) {
      error_logger.log_error(given, "parse_error", rest("parse_error: "), {{"language", parsed.language}});
    } else if (error == "generated") {
      // A minified bundle: rows an earlier text left go with it.
      if (auto relative = _relative_path(file_path)) out.files_removed = _drop_refused_rows(*relative) ? 1 : 0;
    }
    // "unsupported_language": skipped without a word.
    out.files_processed = 1;
    return;
  }
  std::string().swap(parsed.content);
  // Warnings belong to a file that is going to be stored, not to one whose
  // content is unchanged.
  auto existing = repository.get_file_by_listed_path(parsed.relative_path);
  if (!(existing && existing->content_hash() == parsed.content_hash)) {
    for (const std::string& message : parsed.parse_errors) {
      error_logger.log_error(given, "parse_warning", message, {{"language", parsed.language}});
    }
  }
  InsertResult inserted = _insert_parsed_result_sync(parsed, false);
  out.files_processed = inserted.files_processed;
  out.files_added = inserted.files_added;
  out.files_updated = inserted.files_updated;
  out.symbols_added = inserted.symbols_added;
  out.written = inserted.edge_info.has_value();
  out.edge_info = std::move(inserted.edge_info);
}

// ---- delta pass -----------------------------------------------------------------------

rt::Awaitable<std::reference_wrapper<IndexStats>> Indexer::delta_index(std::optional<std::vector<fs::path>> among) {
  stats.reset();
  _remember_bound_modules();
  const double total_start = pd::now_seconds();

  // Discovery, with the repository-relative forms of what it found.
  const double discovery_start = pd::now_seconds();
  struct Discovered {
    std::vector<fs::path> disk_files;
    // Each file's path relative to the root (absent outside it), by index.
    std::vector<std::optional<std::string>> relative_paths;
    std::unordered_set<std::string> disk_paths;
  };
  // A named path this root does not hold (another spelling of it, say)
  // could stand for a change below the root: the whole tree is judged then.
  std::unordered_set<std::string> named;
  bool whole_tree = !among;
  if (among) {
    for (const fs::path& path : *among) {
      auto relative = _relative_path(path);
      if (!relative) {
        whole_tree = true;
        break;
      }
      named.insert(std::move(*relative));
    }
  }
  const std::unordered_set<std::string>* scope = whole_tree ? nullptr : &named;
  auto discover = [this, scope] {
    Discovered found;
    found.disk_files = _discover_files(scope);
    found.relative_paths.reserve(found.disk_files.size());
    for (const fs::path& file : found.disk_files) {
      auto relative = _relative_path(file);
      if (relative) found.disk_paths.insert(*relative);
      found.relative_paths.push_back(std::move(relative));
    }
    return found;
  };
  Discovered found = co_await rt::run_blocking(std::move(discover));
  const double discovery_time = pd::now_seconds() - discovery_start;
  co_await rt::yield_to_loop();

  // The stored files (one query), the changed ones (one status call per
  // discovered file, its row found in the map of the stored ones) and their
  // components: on the pool.
  struct Changes {
    std::vector<fs::path> files_to_index;
    std::vector<std::pair<std::string, int64_t>> files_to_delete;
  };
  auto sweep = [this, &found, scope] {
    Changes changes;
    std::vector<File> indexed_files;
    if (scope == nullptr) {
      indexed_files = repository.get_all_files();
    } else {
      // Only the rows of the named paths: a file outside them is neither
      // changed nor vanished for this pass.
      for (const std::string& path : *scope) {
        if (auto stored = repository.get_file_by_listed_path(path)) indexed_files.push_back(std::move(*stored));
      }
    }
    std::unordered_map<std::string_view, const File*> stored_by_path;
    stored_by_path.reserve(indexed_files.size());
    for (const File& file : indexed_files) stored_by_path.emplace(file.path(), &file);
    for (size_t i = 0; i < found.disk_files.size(); ++i) {
      const auto& relative = found.relative_paths[i];
      if (!relative) continue;
      auto row = stored_by_path.find(*relative);
      const File* stored = row == stored_by_path.end() ? nullptr : row->second;
      if (_needs_reindex_given(found.disk_files[i], *relative, stored)) {
        changes.files_to_index.push_back(found.disk_files[i]);
      }
    }
    if (!changes.files_to_index.empty()) _detect_components(changes.files_to_index);
    for (const File& file : indexed_files) {
      if (file.id() && found.disk_paths.count(file.path()) == 0) {
        changes.files_to_delete.emplace_back(file.path(), *file.id());
      }
    }
    return changes;
  };
  Changes changes = co_await rt::run_blocking(std::move(sweep));
  stats.total_files = static_cast<int64_t>(changes.files_to_index.size());
  co_await rt::yield_to_loop();

  // Removals first, one at a time on a thread of their own. Before the
  // indexing, not after it: the references into a removed file become
  // pending references, and the files indexed next (a moved file at its new
  // path, a file taking over the removed one's qualified names) then bind
  // them in this same pass instead of leaving them pending.
  const double delete_start = pd::now_seconds();
  {
    rt::ThreadPool delete_pool(1);
    std::exception_ptr failure;
    try {
      for (size_t i = 0; i < changes.files_to_delete.size(); ++i) {
        const auto& [path, file_id] = changes.files_to_delete[i];
        logger().debug(fmt::format("Removing deleted file from index: {}", path));
        auto remove = [this, id = file_id] {
          rt::name_this_thread("db_delete");
          _delete_file_sync(id);
        };
        co_await rt::run_blocking(delete_pool, std::move(remove));
        stats.files_deleted += 1;
        if (i % 50 == 0) co_await rt::yield_to_loop();
      }
    } catch (...) {
      failure = std::current_exception();
    }
    delete_pool.join();
    if (failure) std::rethrow_exception(failure);
  }
  const double delete_time = pd::now_seconds() - delete_start;

  const double index_start = pd::now_seconds();
  if (static_cast<int64_t>(changes.files_to_index.size()) > delta_streaming_threshold()) {
    co_await _delta_index_streaming(std::move(changes.files_to_index));
  } else {
    co_await _delta_index_sequential(std::move(changes.files_to_index));
  }
  co_await _restore_collision_losers();
  // A scoped pass has not listed the rest of the tree: only a vanished file
  // loses its recorded failure.
  _record_file_outcomes(scope == nullptr ? &found.disk_paths : nullptr);
  _drop_components_left_empty();
  const double index_time = pd::now_seconds() - index_start;

  repository.clear_query_cache();
  const double total_time = pd::now_seconds() - total_start;
  const int64_t files_processed = stats.files_added + stats.files_updated;
  if (files_processed > 0 || stats.errors > 0) {
    stats.record_completion("delta", total_time, files_processed, stats.errors);
  }
  logger().info(fmt::format(
      "Delta index complete: {} added, {} updated, {} deleted, {} symbols, {} edges, {} errors in {:.2f}s (discovery: "
      "{:.2f}s, indexing: {:.2f}s, deletions: {:.2f}s)",
      stats.files_added, stats.files_updated, stats.files_deleted, stats.symbols_added, stats.edges_added, stats.errors,
      total_time, discovery_time, index_time, delete_time));
  stats.last_updated = indexer_detail::local_now_iso();
  co_await _refresh_planner_statistics(false, files_processed + stats.files_deleted);

  if (files_processed > 0 || stats.files_deleted > 0) {
    co_await _refresh_report(false);
  } else if (refresh_report_enabled_ && report_) {
    const fs::path report = report_file(repo_root);
    bool wanted = !names_regular_file(report);
    if (!wanted && report_->refresh_pending) wanted = report_->refresh_pending(repo_root);
    if (wanted) co_await _refresh_report(true);
  }
  co_return std::ref(stats);
}

rt::Awaitable<void> Indexer::_delta_index_sequential(std::vector<fs::path> files_to_index) {
  co_await _index_files_two_phase(std::move(files_to_index), false);
}

rt::Awaitable<void> Indexer::_index_files_two_phase(std::vector<fs::path> files_to_index, bool isolate_failures) {
  PackedEdgeWork edge_work;
  bool pending_done = false;
  std::exception_ptr failure;
  try {
    // Phase 1: every file's row and symbols, their edges deferred.
    for (size_t i = 0; i < files_to_index.size(); ++i) {
      // The outcome lives outside the task: a cancellation that arrives while
      // the file is written still leaves its edge work here.
      auto outcome = std::make_shared<pd::DeferredOutcome>();
      std::exception_ptr file_failure;
      try {
        auto work = [this, path = files_to_index[i], outcome] { _index_deferred(path, *outcome); };
        co_await rt::run_blocking(std::move(work));
      } catch (...) {
        file_failure = std::current_exception();
      }
      stats.files_processed += outcome->files_processed;
      stats.files_added += outcome->files_added;
      stats.files_updated += outcome->files_updated;
      stats.symbols_added += outcome->symbols_added;
      stats.errors += outcome->errors;
      stats.files_deleted += outcome->files_removed;
      if (outcome->written) stats.last_updated = indexer_detail::local_now_iso();
      if (outcome->edge_info) edge_work.add(*outcome->edge_info);
      if (file_failure) {
        if (!isolate_failures) std::rethrow_exception(file_failure);
        _log_index_failure(files_to_index[i], file_failure);
      }
      if (i % 10 == 0) co_await rt::yield_to_loop();
    }

    // Phase 2: edges, once every file's symbols exist.
    stats.finalizing = true;
    stats.finalize_phase = "edges";
    stats.finalize_total = static_cast<int64_t>(edge_work.size());
    stats.finalize_processed = 0;
    for (size_t i = 0; i < edge_work.size(); ++i) {
      auto journal = std::make_shared<pd::EdgeJournal>();
      auto work = [this, infos = &edge_work, i, journal](std::stop_token stop) {
        _create_edges_range(*infos, i, i + 1, *journal, nullptr, std::move(stop));
      };
      co_await rt::run_blocking_asking_stop(std::move(work));
      stats.edges_added += journal->edges;
      stats.finalize_processed = static_cast<int64_t>(i + 1);
      if (i % 50 == 0) co_await rt::yield_to_loop();
    }

    // Phase 3: pending references named by the new symbols.
    stats.finalize_phase = "pending_refs";
    stats.finalize_total = 1;
    stats.finalize_processed = 0;
    {
      auto work = [this, infos = &edge_work] { return _resolve_pending_names_after_moves(*infos); };
      const int64_t resolved = co_await rt::run_blocking(std::move(work));
      stats.edges_added += resolved;
      stats.finalize_processed = 1;
      if (resolved != 0) logger().debug(fmt::format("Resolved {} pending references in delta index", resolved));
    }
    pending_done = true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Files stored above whose edges (or whose names' pending references)
    // were not completed would otherwise lack them until they change again.
    if (!pending_done) _mark_for_reindex(edge_work.file_ids(), pd::kEdgesNotCompleted);
    std::rethrow_exception(failure);
  }
  stats.finalizing = false;
  stats.finalize_phase.clear();
  stats.finalize_total = 0;
  stats.finalize_processed = 0;
}

void Indexer::_log_index_failure(const fs::path& file_path, const std::exception_ptr& failure) {
  std::string message;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    message = e.what();
  }
  logger().error(fmt::format("Error indexing {}: {}", file_path.string(), message));
  error_logger.log_error(file_path.string(), "index_error", message);
  stats.errors += 1;
}

// ---- removal and file events ------------------------------------------------------------

void Indexer::_delete_file_sync(int64_t file_id) {
  // One transaction: a file is removed whole or not at all.
  WriteNotes notes;
  Transaction tx = repository.db().transaction();
  std::optional<std::string> removed_path;
  if (auto stored = repository.get_file_by_id(file_id)) {
    notes.removed.push_back(stored->path());
    removed_path = stored->path();
  }
  _note_moved_names(repository.get_symbol_keys_by_file(file_id), {});
  repository.save_incoming_edges_as_pending(file_id);
  repository.delete_symbols_for_file(file_id);
  repository.delete_edges_for_file(file_id);
  repository.delete_file(file_id);
  if (removed_path) _drop_components_left_empty(*removed_path);
  tx.commit();
  _publish(std::move(notes));
}

rt::Awaitable<bool> Indexer::delete_file(fs::path file_path) {
  auto relative = _relative_path(file_path);
  if (!relative) {
    throw InvalidValueError(fmt::format("{} is not in the subpath of {}", kit::repr_str(file_path.string()),
                                        kit::repr_str(repo_root.string())));
  }
  auto stored = repository.get_file_by_listed_path(*relative);
  if (!stored || !stored->id() || *stored->id() == 0) co_return false;
  _remember_bound_modules();
  _delete_file_sync(*stored->id());
  // The edges into other symbols of its names may bind elsewhere now.
  stats.edges_added += _resolve_pending_names_after_moves(PackedEdgeWork());
  stats.files_deleted += 1;
  _restore_collision_losers_now();
  _record_file_outcomes();
  co_return true;
}

rt::Awaitable<void> Indexer::handle_events(std::vector<FileEvent> events) {
  for (FileEvent& event : events) {
    switch (event.event_type) {
      case FileEventType::DELETED: {
        auto relative = _relative_path(event.path);
        if (!relative) break;  // outside the repository: dropped
        if (repository.get_file_by_listed_path(*relative)) {
          fs::path path = event.path;
          co_await delete_file(std::move(path));
        }
        break;
      }
      case FileEventType::CREATED:
      case FileEventType::MODIFIED: {
        fs::path path = event.path;
        co_await index_file(std::move(path));
        break;
      }
      case FileEventType::MOVED: {
        if (event.old_path) {
          fs::path old_path = *event.old_path;
          co_await delete_file(std::move(old_path));
        }
        fs::path path = event.path;
        co_await index_file(std::move(path));
        break;
      }
    }
  }
}

rt::Awaitable<void> Indexer::write_owed_report() {
  if (!report_owed_) co_return;
  report_owed_ = false;
  co_await _refresh_report(true);
}

rt::Awaitable<void> Indexer::_refresh_planner_statistics(bool full_pass, int64_t changed_files) {
  auto refresh = [db = &repository.db(), full_pass, changed_files, threshold = delta_streaming_threshold()] {
    try {
      if (!full_pass && !planner_statistics_due(*db, changed_files, threshold)) return;
      const double start = pd::now_seconds();
      refresh_planner_statistics(*db);
      logger().debug(fmt::format("Planner statistics refreshed in {:.3f}s", pd::now_seconds() - start));
    } catch (const std::exception& e) {
      logger().warning(fmt::format("Planner statistics not refreshed: {}", e.what()));
    }
  };
  co_await rt::run_blocking(std::move(refresh));
}

rt::Awaitable<void> Indexer::_refresh_report(bool force) {
  if (!refresh_report_enabled_) co_return;
  // No report writer in this process: there is nothing to refresh.
  if (!report_ || !report_->write_report) co_return;
  auto write = [report = report_, repository = &repository, root = repo_root, force] {
    report->write_report(*repository, root, force);
  };
  co_await rt::run_blocking(std::move(write));
}

}  // namespace zn
