// The data-access object over one open index: every reader and writer of the
// index goes through a `Repository` or its `db()`.
//
// The repository is one façade with parts behind it; each part takes the
// Database and has one job, and the façade's methods (the names callers
// know) forward to them:
//
//   part                 header / sources                               holds
//   -------------------  ---------------------------------------------  --------------------------------
//   IndexStore           store.hpp; files.cpp,                          files, components, symbols,
//                        graph.cpp                                      edges, pending references
//   Navigation           navigation.hpp;                                symbol search, definitions,
//                        search.cpp,                                    references, callers, type
//                        navigation.cpp                                 hierarchies, imports, file listing
//   CodeSearch           codesearch.hpp/.cpp                            text and regex search of the
//                                                                       working tree
//   VectorStore          vectors.hpp/.cpp                               symbol embeddings, wiki chunks
//   WikiStore            wiki.hpp/.cpp                                  wiki pages, wiki state, decision
//                                                                       cache
//   RepositoryAnalyses   analyses*.hpp/.cpp                             the code-graph and change
//                                                                       analyses
//
// The façade itself (repository.cpp) owns the Database and the query cache,
// and keeps the lifecycle operations; the shared helpers, records and request
// structs are in common.hpp, the statement helpers of the parts in
// detail.hpp.
//
// Contract:
//  1. The repository owns its Database from construction on: `close()` closes
//     it, and nobody closes `db()` separately. After `close()` every operation
//     that runs SQL fails with "Database not connected. Call connect() first.";
//     the caches keep working.
//  2. No store operation opens a transaction unless its comment says so. A
//     statement joins the transaction the calling thread has open, otherwise
//     it commits by itself. Callers needing several operations to be atomic
//     open `db().transaction()` around them (never suspending a coroutine
//     inside it).
//  3. The repository has no lock of its own; its parts' caches (the symbol
//     catalogue of pattern search, the symbol vector indexes) and the query
//     cache each have a mutex, and every statement holds the database lock.
//     One repository is shared by all threads of its worker.
//  4. Lists that become SQL IN-lists are bound in slices of at most 900
//     values, so no statement exceeds SQLite's host-parameter limit however
//     large the index grows.
//  5. The query cache is never cleared by the repository's own writes: the
//     indexing passes clear it after every pass and the forced re-index after
//     the swap. The per-model symbol vector index cache is emptied whenever a
//     symbol vector is stored and when the index tables are swapped.
//  6. Look-ups that find nothing return absent; operations given an empty list
//     return an empty result without running a statement.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kit/json.hpp"
#include "models/component.hpp"
#include "models/edge.hpp"
#include "models/file.hpp"
#include "models/symbol.hpp"
#include "storage/cache.hpp"
#include "storage/database/database.hpp"
#include "storage/repository/analyses.hpp"
#include "storage/repository/codesearch.hpp"
#include "storage/repository/common.hpp"
#include "storage/repository/navigation.hpp"
#include "storage/repository/store.hpp"
#include "storage/repository/vectors.hpp"
#include "storage/repository/wiki.hpp"

namespace zn {

class Repository {
 public:
  // Documentation suffixes that code search leaves out when asked for source only.
  static inline const std::unordered_set<std::string_view>& DOC_EXTENSIONS = CodeSearch::DOC_EXTENSIONS;

  // Takes ownership of a connected Database (not tested); runs no SQL. Throws
  // std::invalid_argument when NORVAK_CACHE_TTL is not a number.
  explicit Repository(std::shared_ptr<Database> db);
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

  Database& db() const { return *db_; }
  const std::shared_ptr<Database>& db_ptr() const { return db_; }
  QueryCache& query_cache() { return query_cache_; }

  // ---- object and lifecycle (repository.cpp) ----
  void close();
  void clear_query_cache();
  kit::Json get_query_cache_stats();
  Counts get_stats();
  // file_count, symbol_count, error_count (the recorded indexing errors).
  Counts get_statistics();
  OptimizationTimings run_optimization();
  // The database's swap; also empties the symbol vector index cache, whose ids
  // the swap renumbers.
  Counts swap_index_from(const std::filesystem::path& staging_path);
  // Deletes every edge, symbol and file (three autocommit statements);
  // components stay.
  void clear_all();

  // ==== IndexStore ====================================================================

  // ---- files ----
  // The file stored under `path`, else under its normal form (an agent's
  // "./src/x.py" finds "src/x.py").
  std::optional<File> get_file_by_path(const std::string& path) { return store_.get_file_by_path(path); }
  // The file stored under exactly `path`: the look-up of the indexer, whose
  // paths are listed ones (a new "a\b.py" is not the stored "a/b.py").
  std::optional<File> get_file_by_listed_path(const std::string& path) { return store_.get_file_by_listed_path(path); }
  std::optional<File> get_file_by_id(int64_t file_id) { return store_.get_file_by_id(file_id); }
  std::map<int64_t, File> get_files_by_ids(const std::vector<int64_t>& file_ids) {
    return store_.get_files_by_ids(file_ids);
  }
  std::map<std::string, File> get_files_by_paths(const std::vector<std::string>& paths) {
    return store_.get_files_by_paths(paths);
  }
  int64_t insert_file(const File& file) { return store_.insert_file(file); }
  void update_file(const File& file) { store_.update_file(file); }
  void delete_file(int64_t file_id) { store_.delete_file(file_id); }
  void delete_file_by_path(const std::string& path) { store_.delete_file_by_path(path); }
  std::vector<File> get_all_files() { return store_.get_all_files(); }
  int64_t get_file_count() { return store_.get_file_count(); }
  std::vector<File> get_files_by_component(std::optional<int64_t> component_id) {
    return store_.get_files_by_component(component_id);
  }
  std::map<std::string, std::string> get_file_content_hashes() { return store_.get_file_content_hashes(); }
  std::vector<std::string> get_paths_named(const std::set<std::string>& file_names) {
    return store_.get_paths_named(file_names);
  }

  // ---- symbols ----
  std::optional<Symbol> get_symbol_by_fqn(const std::string& fqn) { return store_.get_symbol_by_fqn(fqn); }
  std::optional<Symbol> get_symbol_by_id(int64_t symbol_id) { return store_.get_symbol_by_id(symbol_id); }
  int64_t insert_symbol(const Symbol& symbol) { return store_.insert_symbol(symbol); }
  void insert_symbols_batch(const std::vector<Symbol>& symbols) { store_.insert_symbols_batch(symbols); }
  std::vector<int64_t> insert_symbols_batch_ids(const std::vector<Symbol>& symbols) {
    return store_.insert_symbols_batch_ids(symbols);
  }
  std::vector<int64_t> insert_file_symbols_unless_taken(int64_t file_id, const std::vector<const Symbol*>& symbols) {
    return store_.insert_file_symbols_unless_taken(file_id, symbols);
  }
  void prepare_symbol_stage() { store_.prepare_symbol_stage(); }
  void stage_file_symbols(int64_t file_id, const std::vector<const Symbol*>& symbols) {
    store_.stage_file_symbols(file_id, symbols);
  }
  int64_t next_symbol_id() { return store_.next_symbol_id(); }
  std::pair<int64_t, int64_t> move_staged_symbols() { return store_.move_staged_symbols(); }
  std::vector<Symbol> get_symbols_by_file(int64_t file_id) { return store_.get_symbols_by_file(file_id); }
  void delete_symbols_by_file(int64_t file_id) { store_.delete_symbols_by_file(file_id); }
  void delete_symbols_for_file(int64_t file_id) { store_.delete_symbols_by_file(file_id); }
  std::vector<std::pair<int64_t, std::string>> get_symbol_ids_and_fqns_by_file(int64_t file_id) {
    return store_.get_symbol_ids_and_fqns_by_file(file_id);
  }
  std::vector<IndexStore::SymbolKey> get_symbol_keys_by_file(int64_t file_id) {
    return store_.get_symbol_keys_by_file(file_id);
  }
  void rewrite_symbol_rows(const std::vector<int64_t>& ids, const std::vector<const Symbol*>& symbols) {
    store_.rewrite_symbol_rows(ids, symbols);
  }
  void delete_symbols_of_file_after(int64_t file_id, int64_t last_kept_id) {
    store_.delete_symbols_of_file_after(file_id, last_kept_id);
  }
  // The symbols keep their ids: a cached vector index would still hold
  // their old vectors.
  void delete_embeddings_of_changed_rows(const std::vector<int64_t>& ids, const std::vector<const Symbol*>& symbols) {
    if (store_.delete_embeddings_of_changed_rows(ids, symbols) > 0) vectors_.clear_index_cache();
  }
  void delete_edges_into_file_from_elsewhere(int64_t file_id) { store_.delete_edges_into_file_from_elsewhere(file_id); }
  void delete_edges_into_file_from_elsewhere(int64_t file_id, int64_t after_id) {
    store_.delete_edges_into_file_from_elsewhere(file_id, after_id);
  }
  std::vector<Edge> keep_stored_outgoing_edges(int64_t file_id, std::vector<Edge> edges) {
    return store_.keep_stored_outgoing_edges(file_id, std::move(edges));
  }
  std::optional<Symbol> get_symbol_by_name_in_file(const std::string& name, int64_t file_id) {
    return store_.get_symbol_by_name_in_file(name, file_id);
  }

  // ---- edges ----
  int64_t insert_edge(const Edge& edge) { return store_.insert_edge(edge); }
  void insert_edges_batch(const std::vector<Edge>& edges) { store_.insert_edges_batch(edges); }
  static void append_first_of_each_key(std::vector<Edge> edges, std::vector<Edge>& rows) {
    IndexStore::append_first_of_each_key(std::move(edges), rows);
  }
  void insert_edge_rows(const std::vector<Edge>& rows) { store_.insert_edge_rows(rows); }
  void delete_edges_for_file(int64_t file_id) { store_.delete_edges_for_file(file_id); }
  int64_t save_incoming_edges_as_pending(int64_t target_file_id) {
    return store_.save_incoming_edges_as_pending(target_file_id);
  }
  int64_t save_incoming_edges_as_pending(int64_t target_file_id, int64_t after_id) {
    return store_.save_incoming_edges_as_pending(target_file_id, after_id);
  }
  int64_t get_incoming_edge_count(int64_t symbol_id) { return store_.get_incoming_edge_count(symbol_id); }
  // (target symbol, edge) per edge leaving the symbol; edges carry the
  // four-column defaults (resolution "legacy", no confidence).
  std::vector<std::pair<Symbol, Edge>> get_outgoing_edges(int64_t symbol_id) {
    return store_.get_outgoing_edges(symbol_id);
  }
  // (source symbol, edge) per edge reaching the symbol.
  std::vector<std::pair<Symbol, Edge>> get_references_to(int64_t symbol_id) {
    return store_.get_references_to(symbol_id);
  }
  void delete_edge(int64_t edge_id) { store_.delete_edge(edge_id); }
  // A new target equal to the edge's own source would be a self-reference,
  // which no edge may be: the edge is deleted instead.
  void rebind_edge(int64_t edge_id, int64_t target_id, const std::string& resolution,
                   std::optional<double> confidence) {
    store_.rebind_edge(edge_id, target_id, resolution, confidence);
  }
  // {"id","name","kind","path","signature","fqn","start_line"} of classes, functions and
  // methods of production files named exactly `name`, by path then line.
  std::vector<kit::Json> find_definitions(const std::string& name, int64_t limit = 30) {
    return store_.find_definitions(name, limit);
  }
  // {"edge_id","kind","source_id","source_name","source_kind","source_path",
  //  "start_line","end_line","target_id","target_name"} of ambiguous edges
  // whose source lies in production code.
  std::vector<kit::Json> list_ambiguous_edges() { return store_.list_ambiguous_edges(); }
  // The row list_ambiguous_edges gives for the edge of that id, wherever
  // its source lies; absent when no edge has that id or it is no longer
  // ambiguous.
  std::optional<kit::Json> get_ambiguous_edge(int64_t edge_id) { return store_.get_ambiguous_edge(edge_id); }

  // ---- pending references ----
  int64_t insert_pending_reference(int64_t file_id, int64_t source_symbol_id, const std::string& target_name,
                                   int64_t line, const std::string& kind) {
    return store_.insert_pending_reference(file_id, source_symbol_id, target_name, line, kind);
  }
  void insert_pending_references_batch(const std::vector<PendingReferenceInput>& refs) {
    store_.insert_pending_references_batch(refs);
  }
  std::vector<PendingReference> get_pending_references_by_names(const std::vector<std::string>& names) {
    return store_.get_pending_references_by_names(names);
  }
  void delete_pending_references(const std::vector<int64_t>& ids) { store_.delete_pending_references(ids); }
  void delete_pending_references_for_file(int64_t file_id) { store_.delete_pending_references_for_file(file_id); }

  // ---- components and file paths ----
  std::optional<Component> get_component_by_name(const std::string& name) { return store_.get_component_by_name(name); }
  std::optional<Component> get_component_by_id(int64_t component_id) {
    return store_.get_component_by_id(component_id);
  }
  int64_t insert_component(const Component& component) { return store_.insert_component(component); }
  // Every component with its counts, ordered by name.
  std::vector<ComponentInfo> get_all_components(bool exclude_test_files = false) {
    return store_.get_all_components(exclude_test_files);
  }
  Counts get_component_stats(int64_t component_id) { return store_.get_component_stats(component_id); }
  std::optional<Component> get_component_for_file(const File& file) { return store_.get_component_for_file(file); }
  std::optional<std::string> get_file_path_for_symbol(const Symbol& symbol) {
    return store_.get_file_path_for_symbol(symbol);
  }
  std::map<int64_t, std::string> get_file_paths_batch(const std::vector<Symbol>& symbols) {
    return store_.get_file_paths_batch(symbols);
  }

  // ==== VectorStore ===================================================================

  void store_symbol_embedding(int64_t symbol_id, const std::vector<double>& embedding, const std::string& model_name) {
    vectors_.store_symbol_embedding(symbol_id, embedding, model_name);
  }
  std::vector<Symbol> get_symbols_without_embedding(const std::string& model_name, int64_t limit = 2000) {
    return vectors_.get_symbols_without_embedding(model_name, limit);
  }
  EmbeddingCoverage symbol_embedding_coverage(const std::string& model_name) {
    return vectors_.symbol_embedding_coverage(model_name);
  }
  std::vector<Symbol> search_symbols_by_embedding(const std::vector<double>& query_embedding,
                                                  const std::string& model_name, int64_t top_k = 10) {
    return vectors_.search_symbols_by_embedding(query_embedding, model_name, top_k);
  }
  // Builds and caches the model's symbol vector index ahead of the first
  // search; false when the model has no vectors.
  bool load_symbol_vector_index(const std::string& model_name) { return vectors_.load_symbol_index(model_name); }
  std::optional<int64_t> symbol_embedding_dimension(const std::string& model_name) {
    return vectors_.symbol_embedding_dimension(model_name);
  }
  // Chunk maps: "content" and "embedding" required; "anchor", "heading",
  // "citations", "token_count" optional. Replaces the page's chunks in one
  // transaction and returns how many were stored.
  int64_t replace_wiki_chunks(int64_t page_fk, const std::string& branch, const std::vector<kit::Json>& chunks,
                              const std::string& model_name) {
    return vectors_.replace_wiki_chunks(page_fk, branch, chunks, model_name);
  }
  std::optional<int64_t> wiki_chunk_dimension(const std::string& branch) {
    return vectors_.wiki_chunk_dimension(branch);
  }
  // {"page_id","title","rel_path","heading","content","citations","similarity"}.
  std::vector<kit::Json> search_wiki_chunks(const std::vector<double>& query_embedding, const std::string& branch,
                                            int64_t top_k = 20) {
    return vectors_.search_wiki_chunks(query_embedding, branch, top_k);
  }
  // Test hook: models that currently have a cached symbol vector index.
  size_t cached_vector_indexes_for_testing() const { return vectors_.cached_indexes_for_testing(); }

  // ==== WikiStore =====================================================================

  // ---- wiki pages ----
  int64_t upsert_wiki_page(const std::string& branch, const std::string& page_id, const std::string& title,
                           const WikiPageFields& fields = {}) {
    return wiki_.upsert_wiki_page(branch, page_id, title, fields);
  }
  std::vector<kit::Json> get_wiki_pages(const std::string& branch) { return wiki_.get_wiki_pages(branch); }
  std::optional<kit::Json> get_wiki_page(const std::string& branch, const std::string& page_id) {
    return wiki_.get_wiki_page(branch, page_id);
  }
  bool delete_wiki_page(const std::string& branch, const std::string& page_id) {
    return wiki_.delete_wiki_page(branch, page_id);
  }
  bool has_wiki_pages() { return wiki_.has_wiki_pages(); }

  // ---- wiki state ----
  std::optional<kit::Json> get_wiki_state(const std::string& branch) { return wiki_.get_wiki_state(branch); }
  void upsert_wiki_state(const std::string& branch, const WikiStateFields& fields = {}) {
    wiki_.upsert_wiki_state(branch, fields);
  }
  int64_t bump_wiki_changed(const std::string& branch, int64_t count) { return wiki_.bump_wiki_changed(branch, count); }

  // ---- decision cache (the decision client's cache interface) ----
  // {"model","answers","input_tokens","output_tokens","cost"}, or absent (also
  // for an answers text that does not decode).
  std::optional<kit::Json> get_decision(const std::string& key) { return wiki_.get_decision(key); }
  void put_decision(const std::string& key, const std::string& model, const kit::Json& answers, int64_t input_tokens,
                    int64_t output_tokens, double cost) {
    wiki_.put_decision(key, model, answers, input_tokens, output_tokens, cost);
  }
  // {"decisions","input_tokens","cost_usd"}.
  kit::Json decision_spend() { return wiki_.decision_spend(); }

  // ==== Navigation ====================================================================
  // Read queries over the index for the navigation tools, reference
  // resolution, context packs and the wiki (see navigation.hpp for
  // the part's contract).

  // Symbols whose name matches one of the LIKE patterns (or, with
  // exact_match, equals one of the names), ranked by name tier (100 equal,
  // 80 prefix, 60 contains, 40 other; from the first pattern only, and not in
  // exact mode) + 20 exported + 10 when the fqn holds no "test" in any case,
  // then by name in byte order, then by id. An empty list runs no statement.
  //
  // Pattern mode ranks from an in-memory catalogue of every symbol's name,
  // kind, export flag, test flag and file language, read in one statement
  // and kept until the symbols or files change (their sequences and counts,
  // the source files' count and id sum, the index generation and the schema
  // version are checked on every call; symbol rows are never updated in
  // place). The count and the page come from one snapshot.
  SymbolPage search_symbols(const SymbolSearchRequest& request) { return navigation_.search_symbols(request); }
  // The same answer from the count and page statements themselves (LIKE
  // over every symbol row). search_symbols uses it for exact names and for
  // patterns near SQLite's LIKE length limit; pattern mode otherwise ranks
  // from an in-memory catalogue that gives the same rows.
  SymbolPage _search_symbols_statement(const SymbolSearchRequest& request) {
    return navigation_._search_symbols_statement(request);
  }
  // Exported symbols of source-language files in name order; files whose path
  // ends with one of `exclude_extensions` (ASCII case ignored) are left out.
  // Without `with_total` the page comes without its total count (0), which
  // costs a pass over every exported symbol.
  SymbolPage get_exported_symbols(const std::optional<std::string>& kind = std::nullopt, int64_t limit = 100,
                                  int64_t offset = 0,
                                  const std::optional<std::vector<std::string>>& exclude_extensions = std::nullopt,
                                  bool with_total = true) {
    return navigation_.get_exported_symbols(kind, limit, offset, exclude_extensions, with_total);
  }

  // Every symbol named exactly `name` with its confidence (0.5 + 0.2 exported
  // + 0.3 in `context_file` + 0.15 in that file's component, at most 1.0),
  // best first; ties keep exported-first, then path order.
  std::vector<std::pair<Symbol, double>> find_definition(
      const std::string& name, const std::optional<std::string>& context_file = std::nullopt) {
    return navigation_.find_definition(name, context_file);
  }

  // Symbols whose call edges reach the symbol, directly (depth 1, never
  // cached) or over up to five levels (cached under "callers:..."), by
  // distance, path, line (and id). `depth` is clamped to 1..5 and `limit` to
  // 1..200. A transitive answer is counted and paged from one snapshot.
  CallerPage get_callers(const CallerRequest& request) { return navigation_.get_callers(request); }
  CallerPage _get_callers_uncached(const CallerRequest& request) { return navigation_._get_callers_uncached(request); }
  // Reads what the busy walks (callers, references) order their thousands of
  // edges by, and the catalogue of pattern search, now rather than on the
  // first such call: a server calls it when the index becomes ready, off its
  // event loop. The reference graph of the busiest analyses (impact, tests of
  // a file) is read with them.
  void prewarm_navigation() {
    navigation_.prewarm();
    analyses_.prewarm();
  }
  // The reference graph part of prewarm_navigation alone.
  void prewarm_analyses() { analyses_.prewarm(); }

  // Ancestors (the types it extends or implements) and descendants (the
  // types that extend or implement it) of the symbol named `fqn`, as
  // nested trees `depth` levels deep, each level paged by `limit`, the first
  // also by `offset`. `direction`: "ancestors", "descendants" or "both"; any
  // other value walks neither. Not found: {"error","ancestors","descendants"}.
  // Every result is cached under "hierarchy:...".
  kit::Json get_type_hierarchy(const TypeHierarchyRequest& request) { return navigation_.get_type_hierarchy(request); }
  kit::Json _get_type_hierarchy_uncached(const TypeHierarchyRequest& request) {
    return navigation_._get_type_hierarchy_uncached(request);
  }
  // Level results: {"items", "total_count", "has_more"}.
  kit::Json _get_type_ancestors(int64_t symbol_id, int64_t depth, int64_t limit, int64_t offset = 0,
                                int64_t current_depth = 0) {
    return navigation_._get_type_ancestors(symbol_id, depth, limit, offset, current_depth);
  }
  kit::Json _get_type_descendants(int64_t symbol_id, int64_t depth, int64_t limit, int64_t offset = 0,
                                  int64_t current_depth = 0) {
    return navigation_._get_type_descendants(symbol_id, depth, limit, offset, current_depth);
  }

  // Incoming edges of the symbol named `fqn` as references, by path and the
  // referencing symbol's start line; without `limit` every one (and `offset`
  // is not applied).
  ReferencePage get_references(const std::string& fqn, std::optional<int64_t> limit = std::nullopt,
                               int64_t offset = 0) {
    return navigation_.get_references(fqn, limit, offset);
  }
  // The reference a usage example is drawn from: the first of get_references'
  // order whose usage type is "call", else the first one; none for an
  // unknown or unreferenced symbol. Reads one row on the busiest targets.
  std::optional<Reference> get_usage_reference(const std::string& fqn) { return navigation_.get_usage_reference(fqn); }
  // Incoming edges per usage type, in the order the grouped rows come; edge
  // kinds that share a usage type are added together.
  Counts get_reference_usage_counts(const std::string& fqn) { return navigation_.get_reference_usage_counts(fqn); }
  // Every exported function and method as a "GET" endpoint named after it.
  std::vector<ApiEndpoint> get_api_endpoints() { return navigation_.get_api_endpoints(); }
  // The symbols of one file by start line (eleven columns, body_digest
  // included); without private ones: exported only, no leading "_".
  std::vector<Symbol> get_symbols_by_path(const std::string& path, bool include_private = true,
                                          const std::optional<std::vector<std::string>>& kinds = std::nullopt) {
    return navigation_.get_symbols_by_path(path, include_private, kinds);
  }
  FileSymbolPage get_file_symbols_page(int64_t file_id, const std::optional<std::vector<std::string>>& kinds,
                                       bool include_private, int64_t limit, int64_t offset) {
    return navigation_.get_file_symbols_page(file_id, kinds, include_private, limit, offset);
  }
  static std::string _edge_kind_to_usage_type(const std::optional<std::string>& edge_kind) {
    return Navigation::_edge_kind_to_usage_type(edge_kind);
  }

  // {"imports": [{"name","fqn","line"[,"resolved_path"]}], "external_dependencies": []}
  // for the import edges leaving the file's symbols, each imported symbol
  // once, by the importing symbol's start line.
  kit::Json get_file_imports(const std::string& path, bool resolve_internal = true) {
    return navigation_.get_file_imports(path, resolve_internal);
  }

  // Indexed files in path order, filtered by path prefix, glob (matched on
  // the whole path; "*" and "**" cross "/"), component and source languages.
  FileListing list_indexed_files(const FileListingRequest& request = {}) {
    return navigation_.list_indexed_files(request);
  }
  // "INVALID_PATTERN: ..." for unbalanced or empty brackets, else absent.
  static std::optional<std::string> _validate_fnmatch_pattern(const std::string& pattern) {
    return Navigation::_validate_fnmatch_pattern(pattern);
  }
  static std::string _glob_to_sql_like(const std::string& pattern) { return Navigation::_glob_to_sql_like(pattern); }
  static std::string _normalize_fnmatch_pattern(const std::string& pattern) {
    return Navigation::_normalize_fnmatch_pattern(pattern);
  }

  // ==== CodeSearch ====================================================================

  // Lines of the indexed files (read from the working tree under the
  // repository root, three levels above the index file) that contain `query`
  // or match it as a regular expression, in path and line order, one page,
  // each with context lines and its innermost enclosing symbol. Completed:
  // {"query","is_regex","matches","total_count","truncated","has_more",
  // "offset"[,"skipped_files"]}; a bad regex, one that hits the engine's
  // limits, or a search that runs past its time limit (10 s by default):
  // {"error","matches","total_count"}. A stop requested on the request's
  // token ends the search with rt::Cancelled.
  //
  // Files are opened without following a final link, only when their
  // directory's real path lies under the root, and only up to
  // SEARCH_CODE_MAX_FILE_BYTES; files refused by these rules are not read
  // and are counted in "skipped_files" (present only when non-zero). Missing
  // or unreadable files are passed over silently. The scan spreads over the
  // process-wide CPU pool (runtime/pool.hpp) with the caller taking part, so a
  // busy pool delays a search but never stalls it.
  kit::Json search_code(const CodeSearchRequest& request) { return code_search_.search_code(request); }
  // {"name","kind","fqn"} of the smallest symbol of the file spanning the
  // line, or absent.
  std::optional<kit::Json> _find_symbol_at_line(int64_t file_id, int64_t line) {
    return code_search_._find_symbol_at_line(file_id, line);
  }

  // ==== code-graph and change analyses =================================================
  // Read-only, on the caller's thread; each statement takes the database lock
  // by itself, so an analysis is not a snapshot. Database errors reach the
  // caller; git failures never do.

  // Component pairs (source's file in one component, target's in another)
  // between which edges of any resolution run, strongest first. Edges from
  // or to a file without a component are not seen.
  std::vector<ComponentDependency> get_component_dependencies(const ComponentDependencyQuery& query = {}) {
    return analyses_.get_component_dependencies(query);
  }
  // Churn hotspots of the window from git: {"since","branch","group_by",
  // "hotspots","total_count","truncated","has_more","offset"[,"hint"]}; file
  // entries {"name","type":"file","commits","additions","deletions",
  // "component","risk_score"} (risk commits/20, at most 1.0), component
  // entries {"name","type":"component","commits","additions","deletions",
  // "files","risk_score"} (risk commits/50). Most commits first; equal counts
  // keep git's order (most recent first). When the period or branch cannot
  // be read, or git fails, the same members with an empty list and "error"
  // first, saying why (git's reason, logged).
  kit::Json get_hotspots(const std::filesystem::path& repo_root, const HotspotQuery& query = {}) {
    return analyses_.get_hotspots(repo_root, query);
  }

  // Unexported symbols of production source files that no edge of any kind
  // or resolution targets (not constants or variables, not "main" or
  // "__main__", not dunder names, nothing the runtime or test runner calls
  // by convention, nothing in a Go testdata folder), by path and line: one
  // page, the count of all, and whether a match follows the page.
  DeadCodePage get_dead_code(const DeadCodeQuery& query = {}) { return analyses_.get_dead_code(query); }
  // Why references, callers and impact may miss uses of the symbol: the
  // forms of use its language records no name for (see UnrecordedUses);
  // absent when its uses are recorded by name.
  std::optional<UnrecordedUses> unrecorded_uses(int64_t symbol_id) { return analyses_.unrecorded_uses(symbol_id); }
  // {"file","symbol","kind","count"} per depending file, symbol of `file_path`
  // and edge kind, over evidence-backed edges, largest count first.
  std::vector<kit::Json> get_file_dependencies(const std::string& file_path) {
    return analyses_.get_file_dependencies(file_path);
  }
  // Every distinct (dependent path, depended-on path) over evidence-backed edges.
  std::vector<std::pair<std::string, std::string>> get_file_dependency_edges() {
    return analyses_.get_file_dependency_edges();
  }
  // Groups of components (level "component") or files (any other level)
  // that depend on each other in a circle, over edges of every resolution.
  std::vector<CircularDependency> find_circular_dependencies(const std::string& level = "component") {
    return analyses_.find_circular_dependencies(level);
  }
  static std::vector<std::vector<std::string>> _tarjan_scc(const DependencyGraph& graph) {
    return RepositoryAnalyses::_tarjan_scc(graph);
  }
  // Callers of the symbol over call edges from source files, level by level
  // up to `depth` (clamped to 1..5), with their files, components, test files
  // (with include_tests) and a score of 0..1.
  ImpactAnalysis analyze_impact(const std::string& fqn, int64_t depth = 3, bool include_tests = false) {
    return analyses_.analyze_impact(fqn, depth, include_tests);
  }
  static bool _is_test_file(std::string_view file_path) { return RepositoryAnalyses::_is_test_file(file_path); }
  std::vector<std::string> _get_components_for_files(const std::vector<std::string>& file_paths) {
    return analyses_._get_components_for_files(file_paths);
  }
  double _calculate_impact_score(int64_t affected_file_count, int64_t affected_component_count) {
    return analyses_._calculate_impact_score(affected_file_count, affected_component_count);
  }
  // {"tests": [{"path","imported_symbols" (at most 5 {"fqn","name",
  // "import_line"}),"symbols_count","symbols_truncated"}], "total_count"}:
  // the test files whose symbols import or call the file's (with
  // include_indirect, also those of every file reaching it so, transitively).
  kit::Json get_tests_for(const std::string& path, bool include_indirect = false) {
    return analyses_.get_tests_for(path, include_indirect);
  }
  // {"source_files": [{"path","imported_symbols"}], "total_count"[, "error"]}:
  // the production source files a test file imports or calls into.
  kit::Json get_code_for_test(const std::string& path) { return analyses_.get_code_for_test(path); }
  // {"fqn","similar": [{"fqn","name","kind","file","line","score"}]} or
  // {"error","similar": []}: up to 500 symbols of the same kind scored
  // against the symbol, those at or above the threshold, best first.
  kit::Json find_similar(const std::string& fqn, double similarity_threshold = 0.5, int64_t limit = 10) {
    return analyses_.find_similar(fqn, similarity_threshold, limit);
  }
  static double _name_similarity(std::string_view name1, std::string_view name2) {
    return RepositoryAnalyses::_name_similarity(name1, name2);
  }
  static double _signature_similarity(std::string_view sig1, std::string_view sig2) {
    return RepositoryAnalyses::_signature_similarity(sig1, sig2);
  }
  double _edge_pattern_similarity(int64_t id1, int64_t id2) { return analyses_._edge_pattern_similarity(id1, id2); }
  double _calculate_duplicate_similarity(int64_t id1, int64_t id2, const std::string& name1, const std::string& name2,
                                         const std::string& sig1, const std::string& sig2, int64_t lines1,
                                         int64_t lines2) {
    return analyses_._calculate_duplicate_similarity(id1, id2, name1, name2, sig1, sig2, lines1, lines2);
  }
  // {"duplicate_groups": [{"members": [{"fqn","name","kind","file","lines"}],
  // "avg_similarity","member_count"}], "total_count","truncated","has_more",
  // "offset"[,"hint"]}: look-alike symbols grouped around the largest.
  kit::Json find_duplicates(const DuplicateQuery& query = {}) { return analyses_.find_duplicates(query); }
  // {"path","related": [{"path","relationship","confidence"}]} (at most 20,
  // most confident first) or {"error","related": []}.
  kit::Json get_related_files(const std::string& path,
                              const std::optional<std::vector<std::string>>& relationship_types = std::nullopt) {
    return analyses_.get_related_files(path, relationship_types);
  }
  // {"since","branch","commit_count","files_changed","files": [{"path",
  // "commits","change_types","symbols"}],"total_count","truncated",
  // "has_more","offset"[,"hint"]}: files of the last 500 commits of the
  // window, most-changed first; with "error" first and no files when the
  // period or branch cannot be read or git fails, as for the hotspots.
  kit::Json get_recent_changes(const std::filesystem::path& repo_root, const RecentChangesQuery& query = {}) {
    return analyses_.get_recent_changes(repo_root, query);
  }
  // git's branch diff with the files paged (and optionally source-only and
  // with up to 5 functions and classes each), or git's {"error"} unchanged.
  kit::Json get_branch_diff(const std::filesystem::path& repo_root, const BranchDiffQuery& query = {}) {
    return analyses_.get_branch_diff(repo_root, query);
  }

 private:
  // Fixed after construction. The parts hold references to the Database and
  // to one another, so they are declared (and built) after what they use.
  const std::shared_ptr<Database> db_;
  QueryCache query_cache_;
  IndexStore store_;
  Navigation navigation_;
  CodeSearch code_search_;
  VectorStore vectors_;
  WikiStore wiki_;
  RepositoryAnalyses analyses_;
};

// Builds a Database on `db_path`, connects it, creates the schema (no
// upgrade) and wraps it in a repository.
std::unique_ptr<Repository> create_repository(const std::filesystem::path& db_path);

}  // namespace zn
