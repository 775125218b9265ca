// The tests' way to the indexer's private helpers: one forwarding function
// per helper, under the helper's own name. Only tests and benchmarks include
// this; the program never defines the friend.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "workers/indexer/edge_work.hpp"
#include "workers/indexer/indexer.hpp"
#include "workers/indexer/pipeline_detail.hpp"

namespace zn {

// Each static member passes its arguments to a private member of Indexer and hands the result
// back, so a test drives the same code a pass runs. The struct holds no state: whatever a call
// changes, it changes in the Indexer given as `ix`, and the helpers that are static in Indexer
// take none. A few members do more than forward, such as wrapping a hook, packing edge work, or
// taking the indexer's mutex before reading a cached field.
struct IndexerTestAccess {
  using Path = std::filesystem::path;

  // ---- progress, reading and parsing ----
  static rt::Awaitable<void> _invoke_progress_callback(Indexer& ix) { return ix._invoke_progress_callback(); }
  static std::string _read_file_no_follow(const Path& path) { return Indexer::_read_file_no_follow(path); }
  static ParsedFileResult _parse_file_only(Indexer& ix, const Path& path) { return ix._parse_file_only(path); }

  // ---- single files and insertion ----
  static bool _index_file_impl(Indexer& ix, const Path& path) { return ix._index_file_impl(path); }
  // The EdgeCreationInfo it may return is the element type _create_edges_range takes, so a test
  // can index files first and bind their edges in a separate step. Check the optional before
  // collecting it.
  static std::optional<EdgeCreationInfo> _index_file_impl_deferred(Indexer& ix, const Path& path) {
    return ix._index_file_impl_deferred(path);
  }
  // The default for `create_edges` is set here and always passed on explicitly, so a default
  // changed in Indexer does not reach tests through this call. It also differs between these
  // wrappers: true here, false in _insert_batch_with_isolation, and none in
  // _insert_parsed_result_sync.
  static InsertResult _insert_parsed_result_sync_safe(Indexer& ix, const ParsedFileResult& result,
                                                      bool create_edges = true) {
    return ix._insert_parsed_result_sync_safe(result, create_edges);
  }
  static InsertResult _insert_parsed_result_sync(Indexer& ix, const ParsedFileResult& result, bool create_edges) {
    return ix._insert_parsed_result_sync(result, create_edges);
  }
  static BatchInsertResult _insert_batch_with_isolation(Indexer& ix, const std::vector<ParsedFileResult>& results,
                                                        bool create_edges = false) {
    return ix._insert_batch_with_isolation(results, create_edges);
  }
  static void _write_batch(Indexer& ix, const std::vector<ParsedFileResult>& results, bool create_edges,
                           pipeline_detail::BatchJournal& journal) {
    ix._write_batch(results, create_edges, journal);
  }
  // The form that moves the stored files' references into their edge work.
  static void _write_batch_moving(Indexer& ix, std::vector<ParsedFileResult>& results, bool create_edges,
                                  pipeline_detail::BatchJournal& journal) {
    // `results` must stay a non-const reference: its constness is all that picks this overload of
    // _write_batch over the one _write_batch calls with the same arguments. Adding const would
    // still compile and would quietly test the copying form instead.
    ix._write_batch(results, create_edges, journal);
  }

  // ---- references ----
  // Binds every file's references through the per-file searches, never the
  // pass-wide snapshot: the reference the snapshot's rows are checked against.
  static void use_reference_edges(Indexer& ix, bool on) { ix.reference_edges_ = on; }
  // Off: a replaced file's rows are all written anew, none kept.
  static void keep_rows_on_rewrite(Indexer& ix, bool on) { ix.keep_rows_on_rewrite_ = on; }
  // Called on the writer thread as each entry's edges are about to be bound;
  // `stop_requested` tells whether the running edge step was asked to stop.
  static void set_edge_entry_hook(Indexer& ix, std::function<void(const std::function<bool()>& stop_requested)> hook) {
    // An empty function has to clear the hook here. Wrapped in the lambda below it would become a
    // non-empty hook, and calling it would throw std::bad_function_call.
    if (!hook) {
      ix.edge_entry_hook_for_tests_ = nullptr;
      return;
    }
    // The lambda owns the caller's hook by move but holds the indexer by reference, which is sound
    // because the indexer itself stores the lambda. Nothing here synchronises the assignment, so
    // set or clear the hook while no pass is running.
    ix.edge_entry_hook_for_tests_ = [&ix, hook = std::move(hook)] {
      // The stop state is read on every call and not once on entry, so a hook that blocks in a
      // loop can poll this and notice a stop requested after it began waiting.
      const std::function<bool()> asked = [&ix] { return ix.edge_stop_.stop_requested(); };
      hook(asked);
    };
  }
  static int64_t _create_edges_from_references(Indexer& ix, const std::vector<ReferenceInfo>& references,
                                               const SymbolIdMap& source_symbols, int64_t file_id,
                                               bool track_pending = true) {
    return ix._create_edges_from_references(references, source_symbols, file_id, track_pending);
  }
  // The edge phase over infos[begin, end), packed as a pass packs them;
  // returns the edges it bound.
  static int64_t _create_edges_range(Indexer& ix, const std::vector<EdgeCreationInfo>& infos, size_t begin,
                                     size_t end) {
    PackedEdgeWork work;
    // Every info is packed, not just the requested range, so that `begin` and `end` keep meaning
    // positions in `infos`. With five infos and the range 2 to 4, all five are added and those at
    // positions 2 and 3 are bound.
    for (const EdgeCreationInfo& info : infos) work.add(info);
    // A fresh journal for each call makes the returned count that of this range alone, not a
    // running total over several calls.
    pipeline_detail::EdgeJournal journal;
    ix._create_edges_range(work, begin, end, journal);
    return journal.edges;
  }
  static int64_t _process_pending_references(Indexer& ix, const std::set<std::string>& names) {
    return ix._process_pending_references(names);
  }
  // The caller supplies the candidates and both lookups; `imported_file_ids` has the type
  // _imported_file_ids returns, so the two can be chained. An empty optional means no target was
  // chosen.
  static std::optional<ResolvedTarget> _resolve_reference_target(const Indexer& ix,
                                                                 const std::vector<Symbol>& candidates,
                                                                 int64_t source_file_id, bool source_is_test,
                                                                 const std::set<int64_t>& imported_file_ids,
                                                                 const std::map<int64_t, File>& files_by_id) {
    return ix._resolve_reference_target(candidates, source_file_id, source_is_test, imported_file_ids, files_by_id);
  }
  static std::set<int64_t> _imported_file_ids(Indexer& ix, const std::vector<ReferenceInfo>& references,
                                              const std::unordered_map<std::string, std::vector<Symbol>>& target_lookup,
                                              const std::string& source_path = "") {
    return ix._imported_file_ids(references, target_lookup, source_path);
  }
  static std::optional<int64_t> _file_id_for_module(Indexer& ix, std::string_view module,
                                                    const std::string& source_path = "") {
    return ix._file_id_for_module(module, source_path);
  }
  static std::optional<std::string> _relative_module_key(std::string_view module, std::string_view source_path) {
    return Indexer::_relative_module_key(module, source_path);
  }
  static std::string _package_qualified(std::string_view stem, const std::unordered_set<std::string>& packages) {
    return Indexer::_package_qualified(stem, packages);
  }
  // The shared pointer keeps the returned index alive for the test even if the indexer later drops
  // or replaces its cached one.
  static std::shared_ptr<const ModuleIndex> _module_index(Indexer& ix) { return ix._module_index(); }
  // Looks at the cache pointer directly instead of asking _module_index, so the check cannot
  // itself cause the index to be built.
  static bool module_index_cached(Indexer& ix) {
    std::lock_guard lock(ix.module_index_mutex_);
    return ix.module_index_cache_ != nullptr;
  }
  // The search within the family of `language`.
  static std::vector<Symbol> _search_symbols_exact(Indexer& ix, const std::string& name, int64_t limit = 10,
                                                   std::string_view language = "python") {
    // The result of language_family is dereferenced unchecked, so `language` must be one that has
    // a family. The same holds for _search_symbols_exact_sql.
    return ix._search_symbols_exact(name, *language_family(language), limit);
  }
  static const std::string& _search_symbols_exact_sql(std::string_view language = "python") {
    return Indexer::_search_symbols_exact_sql(*language_family(language));
  }

  // ---- discovery and components ----
  static std::vector<Path> _discover_files(Indexer& ix) { return ix._discover_files(); }
  // No value and an empty list are distinct answers, so test the optional before reading the
  // result as "no files".
  static std::optional<std::vector<std::string>> _get_git_tracked_files(Indexer& ix) {
    return ix._get_git_tracked_files();
  }
  static bool _is_indexable_file(std::string_view filename, const std::set<std::string>& extensions,
                                 const std::set<std::string>& config_filenames) {
    return Indexer::_is_indexable_file(filename, extensions, config_filenames);
  }
  static std::pair<std::shared_ptr<const GitIgnore>, bool> _load_gitignore(Indexer& ix) { return ix._load_gitignore(); }
  static void _detect_components(Indexer& ix, const std::vector<Path>& paths) { ix._detect_components(paths); }
  static std::optional<int64_t> _find_component_for_path(Indexer& ix, const std::string& relative_path) {
    return ix._find_component_for_path(relative_path);
  }

  // ---- passes ----
  static bool _mark_for_reindex(Indexer& ix, const std::vector<int64_t>& file_ids) {
    // The last two arguments are fixed, so a test chooses only the file ids.
    return ix._mark_for_reindex(file_ids, "test", log::INFO);
  }
  // Bind the result to a reference: a copy would no longer follow the controller the indexer works
  // with.
  static BatchSizeController& _init_batch_controller(Indexer& ix, int64_t repo_file_count) {
    return ix._init_batch_controller(repo_file_count);
  }
  // The name-collision records: loser relative path -> lost fqn -> holder.
  static std::map<std::string, LostNames> lost_names(Indexer& ix) {
    std::lock_guard lock(ix.collisions_mutex_);
    // The copy is complete before the lock is released, so the caller can read it while the
    // indexer goes on changing its records. Being a std::map, it also lists the loser paths in
    // sorted order, which keeps comparisons in tests stable.
    return std::map<std::string, LostNames>(ix.lost_names_.begin(), ix.lost_names_.end());
  }
};

}  // namespace zn
