// One file at a time: the no-follow read, the database-free parse of the
// streaming passes, single-file indexing (with edges at once, or deferred),
// and the insertion of a parsed result in a transaction of its own.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "engines/languages.hpp"
#include "exceptions/exceptions.hpp"
#include "kit/files.hpp"
#include "kit/text.hpp"
#include "models/record.hpp"
#include "storage/database/database.hpp"
#include "storage/repository/repository.hpp"
#include "utils/pathsieve.hpp"
#include "workers/indexer/detail.hpp"
#include "workers/indexer/indexer.hpp"
#include "workers/indexer/pipeline_detail.hpp"
#include "workers/indexer/snapshot.hpp"

namespace zn {

using indexer_detail::logger;

namespace {

// Who holds one qualified name: a point look-up on the name's index, one
// cached statement for every symbol of a pass (a list of names per statement
// made SQLite build and sort a temporary table of the list each time).
constexpr const char* kFqnHoldersSql = "SELECT file_id FROM symbols WHERE fqn = ?";

double stat_mtime(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw OsError(errno, path.string());
  return indexer_detail::mtime_seconds(st);
}

// The same, or none when the status cannot be read (the read then says why).
std::optional<double> stat_mtime_if_any(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return indexer_detail::mtime_seconds(st);
}

// A script whose text is a minified bundle: generated code, left out as
// build folders are (a file named so never gets this far).
bool is_generated_script(std::string_view language, std::string_view content) {
  return (language == "javascript" || language == "typescript" || language == "tsx") && looks_minified(content);
}

ParsedFileResult failed_result(const std::filesystem::path& file_path, std::string error) {
  ParsedFileResult result{file_path, "", "", "", 0.0, "", std::nullopt};
  result.success = false;
  result.error = std::move(error);
  return result;
}

}  // namespace

// ---- reading and parsing ---------------------------------------------------------------

std::optional<std::string> Indexer::get_language(const std::filesystem::path& file_path) {
  return detect_language(file_path.string());
}

bool Indexer::is_supported(const std::filesystem::path& file_path) { return zn::is_supported(file_path.string()); }

std::string Indexer::_read_file_no_follow(const std::filesystem::path& file_path, size_t max_bytes) {
  // The open itself refuses a final symbolic link (O_NOFOLLOW), so the path
  // cannot be swapped for a link between a check and the read; a FIFO is
  // opened without waiting for a writer and then refused.
  try {
    return kit::read_file_nofollow(file_path, max_bytes);
  } catch (const kit::NotRegularFileError& e) {
    throw InvalidValueError(e.what());
  } catch (const kit::FileTooLargeError& e) {
    throw InvalidValueError(e.what());
  }
}

ParsedFileResult Indexer::_parse_file_only(const std::filesystem::path& file_path, std::counting_semaphore<>* cpu_slots,
                                           bool record_refusals) {
  // The boundary comes first: a path outside the repository is not read.
  std::optional<std::pair<std::filesystem::path, std::string>> inside;
  try {
    inside = _inside_repository(file_path);
  } catch (const std::system_error& e) {
    return failed_result(file_path, std::string("read_error: ") + e.what());
  }
  if (!inside) {
    if (auto relative = _relative_path(file_path); relative && record_refusals) {
      _remember_refused(file_path, *relative, true);
    }
    return failed_result(file_path, "path_traversal: File outside repository boundary");
  }
  const auto& [path, relative] = *inside;

  std::string content;
  double mtime = 0.0;
  try {
    // The time before the bytes: a write between the two then leaves a
    // stored time older than the file's, which the next delta pass reads
    // again, never newer bytes' time beside older bytes.
    const std::optional<double> before = stat_mtime_if_any(path);
    content = _read_file_no_follow(path, max_file_bytes_);
    mtime = before ? *before : stat_mtime(path);
  } catch (const SymlinkError&) {
    return failed_result(file_path, "symlink");
  } catch (const InvalidValueError& e) {
    if (record_refusals) {
      _remember_refused(path, relative, false);
      _note_file_failed(relative, "read_error", e.what());
    }
    throw;
  } catch (const std::system_error& e) {
    return failed_result(file_path, std::string("read_error: ") + e.what());
  }
  std::string content_hash = compute_hash(content);

  ParsedFileResult result{file_path, relative, std::move(content), std::move(content_hash), mtime, "", std::nullopt};
  auto language = get_language(file_path);
  if (!language || !is_valid_language(*language)) {
    result.language = language.value_or("");
    result.success = false;
    result.error = "unsupported_language";
    return result;
  }
  result.language = *language;
  if (is_generated_script(*language, result.content)) {
    result.success = false;
    result.error = "generated";
    return result;
  }
  struct Slot {
    std::counting_semaphore<>* slots;
    explicit Slot(std::counting_semaphore<>* s) : slots(s) {
      if (slots) slots->acquire();
    }
    ~Slot() {
      if (slots) slots->release();
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
  } slot(cpu_slots);
  try {
    std::string text = kit::decode_utf8_replace(result.content);
    ParseResult parsed = engine.parse_content(text, *language, relative);
    if (!parsed.errors.empty() && no_parser_languages_.count(*language) == 0) result.parse_errors = parsed.errors;
    result.parse_result = std::move(parsed);
  } catch (const std::exception& e) {
    result.parse_result.reset();
    result.parse_errors.clear();
    result.success = false;
    result.error = std::string("parse_error: ") + e.what();
  }
  return result;
}

// ---- single files ----------------------------------------------------------------------

rt::Awaitable<bool> Indexer::index_file(std::filesystem::path file_path) {
  DependentBinding later;
  const bool ok = _index_file_guarded(file_path, &later);
  if (!later.files.empty()) co_await _bind_dependents_off_loop(std::move(later), file_path);
  _restore_collision_losers_now();
  _record_file_outcomes();
  co_return ok;
}

rt::Awaitable<void> Indexer::_bind_dependents_off_loop(DependentBinding work, std::filesystem::path file_path) {
  bool marked = false;
  if (spanning_write_hooks_.begin) {
    try {
      spanning_write_hooks_.begin();
      marked = true;
    } catch (const std::exception& e) {
      logger().warning(fmt::format("Binding the files that depend on {} without the pass marker: {}",
                                   file_path.string(), e.what()));
    }
  }
  std::string failure;
  int64_t edges = 0;
  bool finished = false;
  // The status names the binding as the phases of a pass that do the same
  // work, with how far it is; what they said before comes back after.
  struct Phase {
    IndexStats& stats;
    bool finalizing;
    std::string phase;
    int64_t total;
    int64_t processed;
    explicit Phase(IndexStats& s)
        : stats(s),
          finalizing(s.finalizing),
          phase(s.finalize_phase),
          total(s.finalize_total),
          processed(s.finalize_processed) {}
    void enter(const char* name, int64_t of) {
      stats.finalizing = true;
      stats.finalize_phase = name;
      stats.finalize_total = of;
      stats.finalize_processed = 0;
    }
    ~Phase() {
      stats.finalizing = finalizing;
      stats.finalize_phase = phase;
      stats.finalize_total = total;
      stats.finalize_processed = processed;
    }
  } phase(stats);
  try {
    phase.enter("edges", static_cast<int64_t>(work.files.size()));
    // Each step on the pool holds no transaction from one step to the next.
    // Its parts live in this frame: a cancellation is delivered only once
    // the step on the pool has ended (run_blocking).
    PackedEdgeWork edge_work;
    auto gather = [this, &work, &edge_work] {
      edge_work = _rebind_work(work.files);
      // Read on a connection of its own: a large index takes a while to
      // read, and the writer's connection is every reader's too.
      if (!edge_work.empty()) _read_edge_snapshot_aside(edge_work);
    };
    co_await rt::run_blocking(std::move(gather));
    std::unique_ptr<indexer_snapshot::BindAhead> binding;  // runs ahead across the stretches
    pipeline_detail::EdgeJournal journal;
    stats.finalize_total = static_cast<int64_t>(edge_work.size());
    for (size_t begin = 0; begin < edge_work.size(); begin += pipeline_detail::kEdgeProgressEvery) {
      const size_t end = std::min(edge_work.size(), begin + pipeline_detail::kEdgeProgressEvery);
      auto stretch = [this, &edge_work, begin, end, &journal, &binding](std::stop_token stop) {
        _create_edges_range(edge_work, begin, end, journal, &binding, std::move(stop));
      };
      co_await rt::run_blocking_asking_stop(std::move(stretch));
      stats.finalize_processed = static_cast<int64_t>(end);
    }
    edges += journal.edges;
    logger().debug(fmt::format("{} files whose references may bind otherwise were bound again", work.files.size()));
    phase.enter("pending_refs", 1);
    auto pending = [this, &work] {
      // That phase's record of what it bound against the index as it
      // stands is of its own work only (see _resolve_pending_names_after_moves).
      settled_edges_.reset();
      const std::vector<std::string_view> names(work.names.begin(), work.names.end());
      return names.empty() ? int64_t{0} : _resolve_pending_names(names);
    };
    edges += co_await rt::run_blocking(std::move(pending));
    finished = true;
  } catch (const std::exception& e) {
    failure = rt::is_cancellation(e) ? std::string("stopped before its end") : std::string(e.what());
    if (!rt::is_cancellation(e)) _note_write_failure(e);
    stats.edges_added += edges;
    logger().error(fmt::format("Error binding again the {} files that depend on {}: {}", work.files.size(),
                               file_path.string(), failure));
    stats.errors += 1;
    if (marked && spanning_write_hooks_.end) spanning_write_hooks_.end(false, failure);
    if (rt::is_cancellation(e)) throw;
    co_return;  // the owner was told: nothing else escapes index_file
  }
  stats.edges_added += edges;
  if (marked && spanning_write_hooks_.end) spanning_write_hooks_.end(finished, failure);
}

bool Indexer::_index_file_guarded(const std::filesystem::path& file_path, DependentBinding* later) {
  if (!is_supported(file_path)) return false;
  std::string failure;
  try {
    return _index_file_impl(file_path, later);
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    failure = e.what();
    _note_write_failure(e);
  }
  logger().error(fmt::format("Error indexing {}: {}", file_path.string(), failure));
  error_logger.log_error(file_path.string(), "index_error", failure);
  stats.errors += 1;
  return false;
}

bool Indexer::_index_file_impl(const std::filesystem::path& file_path, DependentBinding* later) {
  return _index_one_file(file_path, false, later).ok;
}

std::optional<EdgeCreationInfo> Indexer::_index_file_impl_deferred(const std::filesystem::path& file_path) {
  return _index_one_file(file_path, true).edge_info;
}

Indexer::FileOutcome Indexer::_index_one_file(const std::filesystem::path& file_path, bool deferred,
                                              DependentBinding* later) {
  const std::string given = file_path.string();
  auto count_and_skip = [this] {
    stats.files_processed += 1;
    return FileOutcome{};
  };

  // Boundary, before anything is read.
  std::optional<std::pair<std::filesystem::path, std::string>> inside;
  try {
    inside = _inside_repository(file_path);
  } catch (const std::system_error& e) {
    error_logger.log_error(given, "read_error", e.what());
    return count_and_skip();
  }
  if (!inside) {
    error_logger.log_error(given, "path_traversal", "File outside repository boundary");
    if (auto relative = _relative_path(file_path)) {
      _remember_refused(file_path, *relative, true);
      if (_drop_refused_rows(*relative)) stats.files_deleted += 1;
    }
    return count_and_skip();
  }
  const auto& [path, relative] = *inside;

  // Read. The refusals for size and type are not handled here: they reach
  // index_file (an "index_error") or the caller of the deferred variant,
  // once the file's stale rows are gone.
  std::string content;
  double file_mtime = 0.0;
  try {
    const std::optional<double> before = stat_mtime_if_any(path);  // as _parse_file_only
    content = _read_file_no_follow(path, max_file_bytes_);
    file_mtime = before ? *before : stat_mtime(path);
  } catch (const SymlinkError&) {
    logger().debug(fmt::format("Skipping symlink: {}", given));
    return count_and_skip();
  } catch (const InvalidValueError&) {
    _remember_refused(path, relative, false);
    if (_drop_refused_rows(relative)) stats.files_deleted += 1;
    throw;
  } catch (const std::system_error& e) {
    error_logger.log_error(given, "read_error", e.what());
    return count_and_skip();
  }
  std::string content_hash = compute_hash(content);

  // Unchanged content: no parse, no rewrite. Only a changed modification
  // time is stored, so the next pass does not read the file again.
  auto existing = repository.get_file_by_listed_path(relative);
  if (existing && existing->content_hash() == content_hash) {
    if (existing->id() && existing->file_mtime() != file_mtime) {
      repository.update_file(File(existing->id(), existing->path(), existing->language(), existing->content_hash(),
                                  file_mtime, existing->component_id(), existing->indexed_at()));
    }
    _note_file_indexed(relative);
    stats.files_processed += 1;
    return FileOutcome{true, std::nullopt};
  }

  auto language = get_language(file_path);
  if (!language || !is_valid_language(*language)) return count_and_skip();
  if (is_generated_script(*language, content)) {
    // Rows an earlier text left go with it.
    if (_drop_refused_rows(relative)) stats.files_deleted += 1;
    return count_and_skip();
  }

  ParseResult parse_result;
  try {
    std::string text = kit::decode_utf8_replace(content);
    parse_result = engine.parse_content(text, *language, relative);
    if (!parse_result.errors.empty() && no_parser_languages_.count(*language) == 0) {
      for (const auto& error : parse_result.errors) {
        error_logger.log_error(given, "parse_warning", error, {{"language", *language}});
      }
    }
  } catch (const std::exception& e) {
    error_logger.log_error(given, "parse_error", e.what(), {{"language", *language}});
    return count_and_skip();
  }

  if (!deferred) _remember_bound_modules();
  // One transaction for the row, the symbols and (unless deferred) the
  // edges; a failure inside leaves the file's previous state whole.
  int64_t file_id = 0;
  SymbolIdMap inserted_symbols;
  bool kept = false;
  WriteNotes notes;
  DependentBinding left;  // handed to `later` once the write has committed
  {
    Transaction tx = repository.db().transaction();
    const bool replacing = existing && existing->id();
    if (replacing) {
      int64_t existing_id = *existing->id();
      repository.update_file(
          File(existing_id, relative, *language, content_hash, file_mtime, existing->component_id()));
      file_id = existing_id;
      notes.released.push_back(relative);
      stats.files_updated += 1;
    } else {
      auto component_id = _find_component_for_path(relative);
      int64_t inserted_id =
          repository.insert_file(File(std::nullopt, relative, *language, content_hash, file_mtime, component_id));
      if (inserted_id <= 0) {
        tx.commit();
        error_logger.log_error(given, "insert_error", "Failed to insert file record");
        return count_and_skip();
      }
      file_id = inserted_id;
      stats.files_added += 1;
    }
    auto [symbols, symbols_added, rows_kept] =
        _insert_symbols_for_file(file_id, parse_result.symbols, relative, indexer_detail::last_component(file_path),
                                 notes, replacing, _uses_outside_symbols(parse_result));
    stats.symbols_added += symbols_added;
    if (!deferred) {
      stats.edges_added += _create_edges_from_references(parse_result.references, symbols, file_id, true, rows_kept);
      std::set<std::string> names;
      for (const auto& entry : symbols) names.insert(entry.first);
      std::vector<int64_t> dependents = _dependents_to_rebind({file_id}, names);
      if (later != nullptr && dependents.size() > kRebindInTransaction) {
        // Their binding grows with their number: after this commit, off
        // the loop (see index_file). Its pending references follow it, as
        // here.
        left.files = std::move(dependents);
        left.names = std::move(names);
      } else {
        if (!dependents.empty()) stats.edges_added += _rebind_files_of(dependents);
        if (!names.empty()) stats.edges_added += _process_pending_references(names);
      }
    }
    tx.commit();
    inserted_symbols = std::move(symbols);
    kept = rows_kept;
  }
  if (!left.files.empty()) *later = std::move(left);
  _publish(std::move(notes));
  stats.files_processed += 1;
  stats.last_updated = indexer_detail::local_now_iso();
  if (!deferred) return FileOutcome{true, std::nullopt};
  return FileOutcome{true, EdgeCreationInfo{file_id, std::move(parse_result.references), std::move(inserted_symbols),
                                            kept, _kept_writes_of(file_id)}};
}

// ---- parsed-result insertion -------------------------------------------------------------

InsertResult Indexer::_insert_parsed_result_sync_no_tx(const ParsedFileResult& result, bool create_edges,
                                                       bool references_later) {
  InsertResult out;
  if (!result.success || !result.parse_result) return out;

  auto existing = repository.get_file_by_listed_path(result.relative_path);
  if (existing && existing->content_hash() == result.content_hash) {
    if (existing->id() && existing->file_mtime() != result.file_mtime) {
      repository.update_file(File(existing->id(), existing->path(), existing->language(), existing->content_hash(),
                                  result.file_mtime, existing->component_id(), existing->indexed_at()));
    }
    out.files_processed = 1;
    return out;
  }

  int64_t file_id = 0;
  const bool replacing = existing && existing->id();
  if (replacing) {
    int64_t existing_id = *existing->id();
    repository.update_file(File(existing_id, result.relative_path, result.language, result.content_hash,
                                result.file_mtime, existing->component_id()));
    file_id = existing_id;
    out.notes.released.push_back(result.relative_path);
    out.files_updated = 1;
  } else {
    auto component_id = _find_component_for_path(result.relative_path);
    int64_t inserted_id = repository.insert_file(File(std::nullopt, result.relative_path, result.language,
                                                      result.content_hash, result.file_mtime, component_id));
    if (inserted_id <= 0) {
      out.notes.errors.push_back({result.file_path.string(), "insert_error", "Failed to insert file record", {}});
      out.files_processed = 1;
      return out;
    }
    file_id = inserted_id;
    out.files_added = 1;
  }

  auto [inserted_symbols, symbols_added, rows_kept] =
      _insert_symbols_for_file(file_id, result.parse_result->symbols, result.relative_path,
                               indexer_detail::last_component(result.file_path), out.notes, replacing,
                               _uses_outside_symbols(*result.parse_result));
  out.files_processed = 1;
  out.symbols_added = symbols_added;
  if (create_edges) {
    out.edges_added =
        _create_edges_from_references(result.parse_result->references, inserted_symbols, file_id, true, rows_kept);
  } else {
    out.edge_info =
        EdgeCreationInfo{file_id, references_later ? std::vector<ReferenceInfo>{} : result.parse_result->references,
                         std::move(inserted_symbols), rows_kept, _kept_writes_of(file_id)};
  }
  return out;
}

InsertResult Indexer::_insert_parsed_result_sync(const ParsedFileResult& result, bool create_edges,
                                                 bool references_later) {
  Transaction tx = repository.db().transaction();
  const bool outermost = !tx.nested();
  InsertResult out = _insert_parsed_result_sync_no_tx(result, create_edges, references_later);
  tx.commit();
  // Inside a write group the notes wait for the group's commit.
  if (outermost) _publish(std::exchange(out.notes, {}));
  return out;
}

InsertResult Indexer::_insert_parsed_result_sync_safe(const ParsedFileResult& result, bool create_edges,
                                                      bool references_later) {
  std::string error_type;
  std::string prefix;
  std::string message;
  try {
    InsertResult written = _insert_parsed_result_sync(result, create_edges, references_later);
    // Left over only when a caller's transaction encloses this one: there is
    // no later commit of ours to wait for.
    _publish(std::exchange(written.notes, {}));
    return written;
  } catch (const IntegrityError& e) {
    error_type = "db_integrity_error";
    prefix = "Integrity error: ";
    message = e.what();
  } catch (const OperationalError& e) {
    error_type = "db_operational_error";
    prefix = "Operational error: ";
    message = e.what();
    _note_write_failure(e);
  } catch (const std::exception& e) {
    error_type = "db_unexpected_error";
    prefix = "Unexpected error: ";
    message = e.what();
    _note_write_failure(e);
  }
  // The transaction has been rolled back: the file is as it was.
  error_logger.log_error(result.relative_path, error_type, message, {{"language", result.language}});
  InsertResult failed;
  failed.files_processed = 1;
  failed.error = prefix + message;
  failed.file_path = result.relative_path;
  return failed;
}

bool Indexer::_uses_outside_symbols(const ParseResult& parsed) {
  if (parsed.symbols.empty()) return false;  // the placeholder holds them all
  std::vector<std::pair<int64_t, int64_t>> spans;
  spans.reserve(parsed.symbols.size());
  for (const Symbol& s : parsed.symbols) spans.emplace_back(s.start_line(), s.end_line());
  std::sort(spans.begin(), spans.end());
  // The lines held, as disjoint runs.
  std::vector<std::pair<int64_t, int64_t>> runs;
  for (const auto& span : spans) {
    if (!runs.empty() && span.first <= runs.back().second + 1) {
      runs.back().second = std::max(runs.back().second, span.second);
    } else {
      runs.push_back(span);
    }
  }
  for (const ReferenceInfo& ref : parsed.references) {
    if (ref.kind == IMPORT_MODULE_KIND) continue;
    auto after = std::upper_bound(runs.begin(), runs.end(), std::make_pair(ref.line, INT64_MAX));
    if (after == runs.begin() || std::prev(after)->second < ref.line) return true;
  }
  return false;
}

StoredSymbols Indexer::_insert_symbols_for_file(int64_t file_id, const std::vector<Symbol>& parsed_symbols,
                                                const std::string& relative_path, const std::string& filename,
                                                WriteNotes& notes, bool replacing, bool uses_outside) {
  // The parsed symbols are stored as they are, under this file's id: only
  // the placeholder is a symbol of its own.
  const std::string placeholder_fqn = kit::replace_all(relative_path, "\\", "/");
  std::optional<Symbol> placeholder;
  auto make_placeholder = [&]() -> const Symbol* {
    if (!placeholder) {
      placeholder.emplace(std::nullopt, file_id, filename, SymbolKind::FILE, placeholder_fqn, 1, 1, std::nullopt, true);
    }
    return &*placeholder;
  };
  std::vector<const Symbol*> to_insert;
  to_insert.reserve(parsed_symbols.size() + 1);
  // First: the rows a rewrite keeps are a run from the file's start.
  if (parsed_symbols.empty() || uses_outside) to_insert.push_back(make_placeholder());
  for (const Symbol& s : parsed_symbols) to_insert.push_back(&s);

  // A qualified name is unique over the whole index, and two files can
  // produce the same one (foo.py beside foo.pyi, util.js beside util.ts).
  // The file that holds a name keeps it; the second file's colliding
  // definitions are stored under ordinal forms of their names (below), and
  // the plain names are remembered with their holder, so they come back
  // once the holder lets go of them (see _collision_losers_to_restore). The insert
  // itself leaves out each row whose name is held already (the uniqueness
  // constraint refuses it, and the refused row's statement is undone whole,
  // spending no id), and only the rows left out are looked into: a handful
  // in a full pass, where asking for each name first took a statement per
  // symbol.
  //
  // A file replacing its earlier version keeps the rows of the longest run
  // of symbols, from its start, whose qualified names come in the same order
  // as before, rewritten in place: their ids then keep the order a fresh
  // insert would give them (within a file, the order of ids is the parse
  // order, and it breaks ties between a file's candidates for a reference),
  // and their outgoing edges stay where they are still bound the same. Edges
  // into the file from elsewhere become pending references of their sources,
  // so they bind again as they would to new rows: all of them when no row is
  // kept, else those into the rows that go. An edge into a kept row stays:
  // where the rows of its name changed (here or in any other file), the
  // pass binds it again with the other edges of that name (see
  // _note_moved_names); else it is bound as a clean pass binds it (the same
  // candidates, ids and ranking).
  std::unordered_map<std::string, int64_t> symbols_by_fqn;  // fqn -> id of its row stored now
  symbols_by_fqn.reserve(to_insert.size());
  size_t kept = 0;
  std::vector<IndexStore::SymbolKey> before;
  if (replacing) {
    before = repository.get_symbol_keys_by_file(file_id);
    while (keep_rows_on_rewrite_ && kept < before.size() && kept < to_insert.size() &&
           before[kept].fqn == to_insert[kept]->fqn())
      ++kept;
    if (kept == 0) {
      repository.save_incoming_edges_as_pending(file_id);
    } else {
      repository.save_incoming_edges_as_pending(file_id, before[kept - 1].id);
    }
    repository.delete_pending_references_for_file(file_id);
    if (kept == 0) {
      repository.delete_symbols_for_file(file_id);
      repository.delete_edges_for_file(file_id);
    } else {
      repository.delete_edges_into_file_from_elsewhere(file_id, before[kept - 1].id);
      repository.delete_symbols_of_file_after(file_id, before[kept - 1].id);
      std::vector<int64_t> kept_ids;
      kept_ids.reserve(kept);
      for (size_t k = 0; k < kept; ++k) {
        kept_ids.push_back(before[k].id);
        symbols_by_fqn.emplace(before[k].fqn, before[k].id);
      }
      const std::vector<const Symbol*> rewritten(to_insert.begin(), to_insert.begin() + kept);
      // A changed row's vector would describe its old text; an unchanged
      // one's is kept, so that an edit re-embeds only what it changed.
      repository.delete_embeddings_of_changed_rows(kept_ids, rewritten);
      repository.rewrite_symbol_rows(kept_ids, rewritten);
      std::lock_guard lock(kept_writes_mutex_);
      ++kept_writes_[file_id];
    }
  }
  // Beyond the kept rows the file holds no other symbol (a new file, or one
  // whose other rows were just deleted).
  std::vector<int64_t> ids(kept, 0);
  {
    const std::vector<const Symbol*> rest(to_insert.begin() + static_cast<ptrdiff_t>(kept), to_insert.end());
    // The rows of a file that keeps some go in directly, after those staged
    // (rows read or deleted above are this file's own, never staged ones).
    std::optional<std::vector<int64_t>> staged;
    if (symbol_stage_ != nullptr && kept == 0) staged = symbol_stage_->take(file_id, rest);
    if (!staged && symbol_stage_ != nullptr) symbol_stage_->flush();
    const std::vector<int64_t> inserted =
        staged ? std::move(*staged) : repository.insert_file_symbols_unless_taken(file_id, rest);
    ids.insert(ids.end(), inserted.begin(), inserted.end());
  }
  // The names other files hold, each with its holder's path.
  LostNames lost;
  std::unordered_map<int64_t, std::optional<std::string>> paths;  // holder file id -> its path
  Params param(1);
  auto holder_of = [&](const std::string& fqn) -> std::optional<int64_t> {
    param[0] = fqn;
    auto rows = repository.db().fetchall(kFqnHoldersSql, param);
    if (rows.empty()) return std::nullopt;
    return as_int(rows.back()[0]);
  };
  for (size_t k = kept; k < to_insert.size(); ++k) {
    if (ids[k] > 0) continue;
    const std::string& fqn = to_insert[k]->fqn();
    if (lost.count(fqn) != 0) continue;
    const std::optional<int64_t> holder = holder_of(fqn);
    // A second symbol of this file under a name it has just stored.
    if (!holder || *holder == file_id) continue;
    // The path is read once per holding file.
    auto [path, fresh] = paths.try_emplace(*holder);
    if (fresh) {
      if (auto file = repository.get_file_by_id(*holder)) path->second = file->path();
    }
    if (path->second) lost.emplace(fqn, *path->second);
  }
  // Definitions whose names another file holds are stored all the same,
  // under names of their own: the holder keeps the name, and each of this
  // file's takes the first ordinal form of it (`NAME#2`, `NAME#3`, ...) that
  // neither this file nor any other claims, what it encloses following it.
  // The names depend only on what the other files hold, so a pass, a save of
  // either file and the restore after the holder lets go (the lost names
  // are still recorded) agree. The rows just inserted are stored again under
  // these names, in the same order.
  std::vector<Symbol> renamed;
  std::vector<const Symbol*> parsed_order = to_insert;  // as parsed: the names references know
  if (!lost.empty()) {
    if (kept == 0) {
      repository.delete_symbols_for_file(file_id);
    } else {
      repository.delete_symbols_of_file_after(file_id, before[kept - 1].id);
    }
    // The rows just deleted were the last ones numbered: their ids are
    // handed out again, so the ids of every later row are those of a pass
    // that stored these names at once.
    int64_t first_id = 0;
    for (size_t k = kept; k < ids.size(); ++k) {
      if (ids[k] > 0 && (first_id == 0 || ids[k] < first_id)) first_id = ids[k];
    }
    if (first_id > 0) {
      repository.db().execute("UPDATE sqlite_sequence SET seq = ? WHERE name = 'symbols'", {first_id - 1});
    }
    std::unordered_set<std::string> claimed;
    claimed.reserve(to_insert.size() * 2);
    for (const Symbol* s : to_insert) claimed.insert(s->fqn());
    auto held_elsewhere = [&](const std::string& fqn) {
      const std::optional<int64_t> holder = holder_of(fqn);
      return holder && *holder != file_id;
    };
    std::unordered_map<std::string, std::string> moved;  // parsed fqn -> stored fqn
    renamed.reserve(to_insert.size() - kept);
    for (size_t k = kept; k < to_insert.size(); ++k) {
      const Symbol& s = *to_insert[k];
      std::string fqn = s.fqn();
      const std::string_view parent = symbol_fqn::parent(s.fqn(), s.name());
      bool held = lost.count(fqn) != 0;
      if (!parent.empty()) {
        if (auto up = moved.find(std::string(parent)); up != moved.end()) {
          fqn = up->second + s.fqn().substr(parent.size());
          held = claimed.count(fqn) != 0 || held_elsewhere(fqn);
        }
      }
      if (held) {
        // The ordinal goes on the plain name: `NAME#2` of a file's second
        // `NAME` is taken again as `NAME#3`, not `NAME#2#2`.
        std::string base = fqn;
        const size_t digits = base.find_last_not_of("0123456789");
        if (digits != std::string::npos && digits + 1 < base.size() && base[digits] == symbol_fqn::ORDINAL_MARK &&
            std::string_view(base).substr(0, digits).ends_with(s.name())) {
          base.resize(digits);
        }
        int64_t ordinal = 2;
        do {
          fqn = symbol_fqn::with_ordinal(base, ordinal++);
        } while (claimed.count(fqn) != 0 || held_elsewhere(fqn));
      }
      if (fqn != s.fqn()) {
        moved.emplace(s.fqn(), fqn);
        claimed.insert(fqn);
      }
      renamed.emplace_back(s.id(), s.file_id(), s.name(), s.kind(), std::move(fqn), s.start_line(), s.end_line(),
                           s.signature(), s.is_export(), s.docstring(), s.body_digest());
    }
    for (size_t k = kept; k < to_insert.size(); ++k) to_insert[k] = &renamed[k - kept];
    const std::vector<const Symbol*> rest(to_insert.begin() + static_cast<ptrdiff_t>(kept), to_insert.end());
    const std::vector<int64_t> inserted = repository.insert_file_symbols_unless_taken(file_id, rest);
    std::copy(inserted.begin(), inserted.end(), ids.begin() + static_cast<ptrdiff_t>(kept));
  }
  for (size_t k = kept; k < to_insert.size(); ++k) {
    if (ids[k] > 0) symbols_by_fqn.emplace(parsed_order[k]->fqn(), ids[k]);
  }
  // The names whose candidates changed. A new file's only matter where edges
  // exist already (not in a first pass, whose edges come after its files).
  if (replacing || repository.db().fetchone("SELECT 1 FROM edges LIMIT 1")) {
    std::vector<const Symbol*> stored;
    stored.reserve(to_insert.size());
    for (size_t k = 0; k < to_insert.size(); ++k) {
      if (k < kept || ids[k] > 0) stored.push_back(to_insert[k]);
    }
    _note_moved_names(before, stored);
  }
  // What is still left out: a repeated name of this file's own.
  std::vector<std::string> skipped;
  for (size_t k = kept; k < to_insert.size(); ++k) {
    if (ids[k] == 0) skipped.push_back(to_insert[k]->fqn());
  }
  // A file whose every symbol collides still needs a symbol to hold its
  // references: it gets the placeholder a file without symbols gets.
  const bool all_collided = !parsed_symbols.empty() && symbols_by_fqn.empty();
  if (all_collided) {
    const std::vector<const Symbol*> alone{make_placeholder()};
    const std::vector<int64_t> placed = repository.insert_file_symbols_unless_taken(file_id, alone);
    if (placed[0] > 0) symbols_by_fqn.emplace(placeholder_fqn, placed[0]);
  }
  if (!skipped.empty()) {
    notes.warnings.push_back(fmt::format(
        "Skipped {} symbol(s) of {} whose qualified name is already defined elsewhere: {}", skipped.size(),
        relative_path,
        kit::join(std::vector<std::string>(skipped.begin(), skipped.begin() + std::min<size_t>(5, skipped.size())),
                  ", ")));
  }
  if (!lost.empty()) {
    std::vector<std::string> named;
    for (auto it = lost.begin(); it != lost.end() && named.size() < 5; ++it) named.push_back(it->first);
    notes.warnings.push_back(fmt::format(
        "Stored {} symbol(s) of {} under ordinal names, their qualified names being held by other files: {}",
        lost.size(), relative_path, kit::join(named, ", ")));
  }
  notes.stored.emplace_back(relative_path, std::move(lost));
  SymbolIdMap inserted;
  std::unordered_map<std::string, size_t> position;
  auto put = [&](const std::string& name, int64_t id) {
    auto [it, fresh] = position.emplace(name, inserted.size());
    if (fresh) {
      inserted.emplace_back(name, id);
    } else {
      inserted[it->second].second = id;
    }
  };
  for (const Symbol& s : parsed_symbols) {
    auto found = symbols_by_fqn.find(s.fqn());
    if (found != symbols_by_fqn.end()) put(s.name(), found->second);
  }
  if (parsed_symbols.empty() || all_collided) {
    auto found = symbols_by_fqn.find(placeholder_fqn);
    if (found != symbols_by_fqn.end()) put(filename, found->second);
  }
  return {std::move(inserted), static_cast<int64_t>(symbols_by_fqn.size()), kept > 0};
}

// ---- the write group's symbol stage ------------------------------------------------------

Indexer::SymbolStage::SymbolStage(Indexer& indexer) : indexer_(indexer), previous_(indexer.symbol_stage_) {
  if (previous_ != nullptr) previous_->flush();
  indexer_.repository.prepare_symbol_stage();
  indexer_.symbol_stage_ = this;
}

Indexer::SymbolStage::~SymbolStage() { indexer_.symbol_stage_ = previous_; }

std::optional<std::vector<int64_t>> Indexer::SymbolStage::take(int64_t file_id,
                                                               const std::vector<const Symbol*>& symbols) {
  for (const Symbol* symbol : symbols) {
    if (names_.count(symbol->fqn()) != 0) {
      // Which file keeps the name is the direct insert's to say.
      flush();
      return std::nullopt;
    }
  }
  // Read afresh whenever the stage is empty: rows stored directly since (a
  // replaced file's, a file's after a flush) moved the sequence on.
  if (staged_ == 0) next_id_ = indexer_.repository.next_symbol_id();
  std::vector<int64_t> ids(symbols.size(), 0);
  std::vector<const Symbol*> rows;
  rows.reserve(symbols.size());
  for (size_t k = 0; k < symbols.size(); ++k) {
    if (!names_.insert(symbols[k]->fqn()).second) continue;  // an earlier row of this file has it
    rows.push_back(symbols[k]);
    ids[k] = next_id_++;
  }
  indexer_.repository.stage_file_symbols(file_id, rows);
  staged_ += static_cast<int64_t>(rows.size());
  return ids;
}

void Indexer::SymbolStage::flush() {
  if (staged_ == 0) return;
  std::pair<int64_t, int64_t> moved;
  try {
    moved = indexer_.repository.move_staged_symbols();
  } catch (const IntegrityError& e) {
    throw Refused(e.what());
  }
  // Every row stored, under the ids handed out: anything else would leave
  // the group's edge work pointing at other rows.
  if (moved.first != staged_ || moved.second != next_id_ - 1) {
    throw Refused(fmt::format("staged symbols stored as {} rows up to id {}, expected {} up to {}", moved.first,
                              moved.second, staged_, next_id_ - 1));
  }
  staged_ = 0;
  names_.clear();
}

}  // namespace zn
