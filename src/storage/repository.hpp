// The data-access object over one open index: every reader and writer of the
// index goes through a `Repository` or its `db()`.
//
// Stores (one .cpp each): files and components (repository_files.cpp),
// symbols, edges and pending references (repository_graph.cpp), symbol
// embeddings and wiki chunks (repository_vectors.cpp), wiki pages, wiki state
// and the decision cache (repository_wiki.cpp); the object itself, the path
// helpers and the result records in repository.cpp. The read queries of the
// navigation tools: symbol search, definitions and references
// (repository_search.cpp), callers, type hierarchies, imports and the file
// listing (repository_navigation.cpp), and code search over the working tree
// (repository_codesearch.cpp).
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
//  3. The repository has no lock of its own besides its two caches' mutexes;
//     every statement holds the database lock. One repository is shared by
//     all threads of its worker.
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
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engines/embedding.hpp"
#include "kit/json.hpp"
#include "models/component.hpp"
#include "models/edge.hpp"
#include "models/file.hpp"
#include "models/symbol.hpp"
#include "storage/cache.hpp"
#include "storage/database.hpp"

namespace zn {

// ---- path and pattern helpers ------------------------------------------------------

// The canonical index path: backslashes become "/", then lexical POSIX
// normalisation ("." and empty components dropped, ".." folded, "" -> ".").
std::string _normalize_path(std::string_view path);
// A broad LIKE pattern for a path glob (no ESCAPE clause): "**/*", "**/",
// "**" and "*" become "%", in that order; nothing else is translated.
std::string _glob_to_like(std::string_view pattern);
// A LIKE pattern matching exactly `path` under ESCAPE '\'.
std::string _escape_like_pattern(std::string_view path);
// The entries (JSON objects carrying a path under `path_key`) that are source
// code: by the indexed language when `file_lookup` holds the path (exact
// text), else by the path's extension. Input order is kept.
std::vector<kit::Json> filter_source_files(const std::vector<kit::Json>& files,
                                           const std::map<std::string, File>& file_lookup,
                                           const std::string& path_key = "path");

// ---- result records ------------------------------------------------------------------
// Plain mutable values; equality compares every field in order.

struct Reference {
  std::string file_path{};
  int64_t line = 0;
  std::string context{};
  std::optional<kit::Json> caller_symbol{};  // {"name", "kind", "fqn"}
  std::optional<std::string> usage_type{};   // call, import, type_annotation, inheritance, reference
  bool operator==(const Reference&) const = default;
};

struct ApiEndpoint {
  std::string method{};
  std::string path{};
  std::string handler{};
  std::string file_path{};
  int64_t line = 0;
  bool operator==(const ApiEndpoint&) const = default;
};

struct ComponentInfo {
  int64_t id = 0;
  std::string name{};
  std::string layer{};
  std::string path_pattern{};
  int64_t file_count = 0;
  int64_t symbol_count = 0;
  bool operator==(const ComponentInfo&) const = default;
};

struct DeadSymbol {
  std::string fqn{};
  std::string name{};
  std::string kind{};
  std::string file{};
  int64_t line = 0;
  bool operator==(const DeadSymbol&) const = default;
};

struct CircularDependency {
  std::vector<std::string> nodes{};
  std::string type{};  // "component" or "file"
  bool operator==(const CircularDependency&) const = default;
};

struct ImpactAnalysis {
  std::string fqn{};
  std::vector<kit::Json> direct_callers{};  // {"id","name","kind","fqn","line","file","depth"}
  std::vector<kit::Json> transitive_callers{};
  std::vector<std::string> affected_files{};
  std::vector<std::string> affected_components{};
  std::vector<std::string> affected_tests{};
  double impact_score = 0.0;
  int64_t depth = 0;
  bool operator==(const ImpactAnalysis&) const = default;
};

// A pending reference as written: (file_id, source_symbol_id, target_name, line, kind).
struct PendingReferenceInput {
  int64_t file_id = 0;
  int64_t source_symbol_id = 0;
  std::string target_name{};
  int64_t line = 0;
  std::string kind{};
  bool operator==(const PendingReferenceInput&) const = default;
};

// A stored pending reference: the row id, then the input fields.
struct PendingReference {
  int64_t id = 0;
  int64_t file_id = 0;
  int64_t source_symbol_id = 0;
  std::string target_name{};
  int64_t line = 0;
  std::string kind{};
  bool operator==(const PendingReference&) const = default;
};

struct OptimizationTimings {
  double analyze_ms = 0;
  double optimize_ms = 0;
  double total_ms = 0;
};

// The optional fields of a wiki page write; every one left out stores its
// default (a rewrite replaces the whole row).
struct WikiPageFields {
  std::string description{};
  std::string importance = "medium";
  std::string level = "module";
  std::optional<std::string> parent_section{};
  std::string rel_path{};
  std::optional<std::vector<std::string>> source_files{};
  std::optional<kit::Json> source_hashes{};  // object of text -> text
  std::optional<std::vector<std::string>> symbols{};
  std::optional<std::vector<std::string>> related_pages{};
  std::optional<kit::Json> citations{};  // array of objects
  std::optional<std::string> content_hash{};
  std::optional<std::string> model{};
  std::string status = "built";
  std::string summary{};
  std::optional<std::string> build_cache{};  // stored as given
};

// The values of a wiki state write; left-out ones store their defaults.
struct WikiStateFields {
  std::optional<std::string> last_built_at{};
  std::optional<std::string> last_commit{};
  int64_t changed_since_build = 0;
  std::optional<std::string> model{};
  int64_t page_count = 0;
  std::optional<std::string> manifest_hash{};
};

// The twenty columns every wiki page read selects, in `_row_to_wiki_page` order.
inline constexpr const char* _WIKI_PAGE_COLUMNS =
    "id, branch, page_id, title, description, importance, level, parent_section, rel_path, source_files, "
    "source_hashes, symbols, related_pages, citations, content_hash, model, status, summary, generated_at, "
    "build_cache";

// The page map of one row (twenty keys in column order, JSON columns decoded).
kit::Json _row_to_wiki_page(const Row& row);
// The stored build cache as a map; absent (with a warning for a bad value)
// when it is absent, empty, malformed or not a JSON object. Never throws.
std::optional<kit::Json> _decode_build_cache(const std::optional<std::string>& raw);

// ---- navigation results ------------------------------------------------------------
// What the search and navigation queries hand back. Plain values owned by the
// caller; JSON entries keep their keys in the documented order.

// One page of symbols: at most `limit` symbols in rank order, the number of
// all matches, and whether a further match follows the page.
struct SymbolPage {
  std::vector<Symbol> symbols{};
  int64_t total_count = 0;
  bool truncated = false;
  bool operator==(const SymbolPage&) const = default;
};

// One page of callers; entries {"id","file_id","name","kind","fqn","line",
// "file","depth"}.
struct CallerPage {
  std::vector<kit::Json> callers{};
  int64_t total_count = 0;
  bool truncated = false;
  bool operator==(const CallerPage&) const = default;
};

// References to one symbol; `total_count` counts every incoming edge.
struct ReferencePage {
  std::vector<Reference> references{};
  int64_t total_count = 0;
  bool operator==(const ReferencePage&) const = default;
};

// One page of indexed files; entries {"path","language","component"[,
// "symbol_count"]}. `error` holds the message of a malformed glob, and the
// page is then empty.
struct FileListing {
  std::vector<kit::Json> files{};
  int64_t total_count = 0;
  bool truncated = false;
  std::optional<std::string> error{};
  bool operator==(const FileListing&) const = default;
};

// Largest file code search reads, the indexer's default size limit: larger
// files are skipped (and counted), never loaded.
inline constexpr size_t SEARCH_CODE_MAX_FILE_BYTES = 10485760;

// ---- the repository --------------------------------------------------------------------

class Repository {
 public:
  // Documentation suffixes that code search leaves out when asked for source only.
  static const std::unordered_set<std::string_view> DOC_EXTENSIONS;

  // Takes ownership of a connected Database (not tested); runs no SQL. Throws
  // std::invalid_argument when NORVAK_CACHE_TTL is not a number.
  explicit Repository(std::shared_ptr<Database> db);
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

  Database& db() const { return *db_; }
  const std::shared_ptr<Database>& db_ptr() const { return db_; }
  QueryCache& query_cache() { return query_cache_; }

  // ---- object and lifecycle ----
  void close();
  void clear_query_cache();
  kit::Json get_query_cache_stats();
  Counts get_stats();
  // file_count, symbol_count, error_count (always 0).
  Counts get_statistics();
  OptimizationTimings run_optimization();
  // The database's swap; also empties the symbol vector index cache, whose ids
  // the swap renumbers.
  Counts swap_index_from(const std::filesystem::path& staging_path);
  // Deletes every edge, symbol and file (three autocommit statements);
  // components stay.
  void clear_all();

  // ---- files ----
  std::optional<File> get_file_by_path(const std::string& path);
  std::optional<File> get_file_by_id(int64_t file_id);
  std::map<int64_t, File> get_files_by_ids(const std::vector<int64_t>& file_ids);
  std::map<std::string, File> get_files_by_paths(const std::vector<std::string>& paths);
  int64_t insert_file(const File& file);
  void update_file(const File& file);
  void delete_file(int64_t file_id);
  void delete_file_by_path(const std::string& path);
  std::vector<File> get_all_files();
  int64_t get_file_count();
  std::vector<File> get_files_by_component(std::optional<int64_t> component_id);
  std::map<std::string, std::string> get_file_content_hashes();

  // ---- symbols ----
  std::optional<Symbol> get_symbol_by_fqn(const std::string& fqn);
  std::optional<Symbol> get_symbol_by_id(int64_t symbol_id);
  int64_t insert_symbol(const Symbol& symbol);
  void insert_symbols_batch(const std::vector<Symbol>& symbols);
  std::vector<Symbol> get_symbols_by_file(int64_t file_id);
  void delete_symbols_by_file(int64_t file_id);
  void delete_symbols_for_file(int64_t file_id);
  std::optional<Symbol> get_symbol_by_name_in_file(const std::string& name, int64_t file_id);

  // ---- edges ----
  int64_t insert_edge(const Edge& edge);
  void insert_edges_batch(const std::vector<Edge>& edges);
  void delete_edges_for_file(int64_t file_id);
  int64_t save_incoming_edges_as_pending(int64_t target_file_id);
  int64_t get_incoming_edge_count(int64_t symbol_id);
  // (target symbol, edge) per edge leaving the symbol; edges carry the
  // four-column defaults (resolution "legacy", no confidence).
  std::vector<std::pair<Symbol, Edge>> get_outgoing_edges(int64_t symbol_id);
  // (source symbol, edge) per edge reaching the symbol.
  std::vector<std::pair<Symbol, Edge>> get_references_to(int64_t symbol_id);
  void delete_edge(int64_t edge_id);
  // A new target equal to the edge's own source would be a self-reference,
  // which no edge may be: the edge is deleted instead.
  void rebind_edge(int64_t edge_id, int64_t target_id, const std::string& resolution, std::optional<double> confidence);
  // {"id","name","kind","path","signature","fqn"} of classes, functions and
  // methods of production files named exactly `name`, by path then line.
  std::vector<kit::Json> find_definitions(const std::string& name, int64_t limit = 30);
  // {"edge_id","kind","source_id","source_name","source_kind","source_path",
  //  "start_line","end_line","target_id","target_name"} of ambiguous edges
  // whose source lies in production code.
  std::vector<kit::Json> list_ambiguous_edges();

  // ---- pending references ----
  int64_t insert_pending_reference(int64_t file_id, int64_t source_symbol_id, const std::string& target_name,
                                   int64_t line, const std::string& kind);
  void insert_pending_references_batch(const std::vector<PendingReferenceInput>& refs);
  std::vector<PendingReference> get_pending_references_by_names(const std::vector<std::string>& names);
  void delete_pending_references(const std::vector<int64_t>& ids);
  void delete_pending_references_for_file(int64_t file_id);

  // ---- components and file paths ----
  std::optional<Component> get_component_by_name(const std::string& name);
  std::optional<Component> get_component_by_id(int64_t component_id);
  int64_t insert_component(const Component& component);
  // Every component with its counts, ordered by name.
  std::vector<ComponentInfo> get_all_components(bool exclude_test_files = false);
  Counts get_component_stats(int64_t component_id);
  std::optional<Component> get_component_for_file(const File& file);
  std::optional<std::string> get_file_path_for_symbol(const Symbol& symbol);
  std::map<int64_t, std::string> get_file_paths_batch(const std::vector<Symbol>& symbols);

  // ---- symbol embeddings ----
  void store_symbol_embedding(int64_t symbol_id, const std::vector<double>& embedding, const std::string& model_name);
  std::vector<Symbol> get_symbols_without_embedding(const std::string& model_name, int64_t limit = 2000);
  std::vector<Symbol> search_symbols_by_embedding(const std::vector<double>& query_embedding,
                                                  const std::string& model_name, int64_t top_k = 10);

  // ---- wiki pages ----
  int64_t upsert_wiki_page(const std::string& branch, const std::string& page_id, const std::string& title,
                           const WikiPageFields& fields = {});
  std::vector<kit::Json> get_wiki_pages(const std::string& branch);
  std::optional<kit::Json> get_wiki_page(const std::string& branch, const std::string& page_id);
  bool delete_wiki_page(const std::string& branch, const std::string& page_id);

  // ---- wiki chunks ----
  // Chunk maps: "content" and "embedding" required; "anchor", "heading",
  // "citations", "token_count" optional. Replaces the page's chunks in one
  // transaction and returns how many were stored.
  int64_t replace_wiki_chunks(int64_t page_fk, const std::string& branch, const std::vector<kit::Json>& chunks,
                              const std::string& model_name);
  std::optional<int64_t> wiki_chunk_dimension(const std::string& branch);
  // {"page_id","title","rel_path","heading","content","citations","similarity"}.
  std::vector<kit::Json> search_wiki_chunks(const std::vector<double>& query_embedding, const std::string& branch,
                                            int64_t top_k = 20);

  // ---- wiki state ----
  std::optional<kit::Json> get_wiki_state(const std::string& branch);
  void upsert_wiki_state(const std::string& branch, const WikiStateFields& fields = {});
  int64_t bump_wiki_changed(const std::string& branch, int64_t count);

  // ---- decision cache (the decision client's cache interface) ----
  // {"model","answers","input_tokens","output_tokens","cost"}, or absent (also
  // for an answers text that does not decode).
  std::optional<kit::Json> get_decision(const std::string& key);
  void put_decision(const std::string& key, const std::string& model, const kit::Json& answers, int64_t input_tokens,
                    int64_t output_tokens, double cost);
  // {"decisions","input_tokens","cost_usd"}.
  kit::Json decision_spend();

  // ==== search and navigation ==========================================================
  // Read queries over the index for the navigation tools, reference
  // resolution, context packs and the wiki. Synchronous on the caller's
  // thread; each statement takes the database lock by itself, so a count and
  // its page are two reads, not one snapshot. Database errors reach the
  // caller. Name patterns and globs become LIKE texts without escaping: "%"
  // and "_" are wildcards and ASCII letters match in any case.
  //
  // Only get_callers (depth above 1) and get_type_hierarchy use the query
  // cache; their results can be up to one time-to-live old until
  // clear_query_cache runs.

  // Symbols whose name matches one of the LIKE patterns (or, with
  // exact_match, equals one of the names), ranked by name tier (100 equal,
  // 80 prefix, 60 contains, 40 other; from the first pattern only, and not in
  // exact mode) + 20 exported + 10 when the fqn holds no "test" in any case,
  // then by name in byte order, then by id. An empty list runs no statement.
  // An empty `kind` means every kind. A braced list of texts needs an
  // explicit std::vector<std::string>.
  //
  // Pattern mode ranks from an in-memory catalogue of every symbol's name,
  // kind, export flag, test flag and file language, read in one statement
  // and kept until the symbols or files change (their sequences and counts,
  // the source files' count and id sum, the index generation and the schema
  // version are checked on every call; symbol rows are never updated in
  // place). The count and the page come from one snapshot.
  SymbolPage search_symbols(const std::string& query, const std::optional<std::string>& kind = std::nullopt,
                            int64_t limit = 20, int64_t offset = 0, bool source_only = true, bool exact_match = false);
  SymbolPage search_symbols(const std::vector<std::string>& query,
                            const std::optional<std::string>& kind = std::nullopt, int64_t limit = 20,
                            int64_t offset = 0, bool source_only = true, bool exact_match = false);
  // The same answer from the count and page statements themselves (LIKE
  // over every symbol row). search_symbols uses it for exact names and for
  // patterns near SQLite's LIKE length limit; pattern mode otherwise ranks
  // from an in-memory catalogue that gives the same rows.
  SymbolPage _search_symbols_statement(const std::vector<std::string>& query, const std::optional<std::string>& kind,
                                       int64_t limit, int64_t offset, bool source_only, bool exact_match);
  // Exported symbols of source-language files in name order; files whose path
  // ends with one of `exclude_extensions` (ASCII case ignored) are left out.
  SymbolPage get_exported_symbols(const std::optional<std::string>& kind = std::nullopt, int64_t limit = 100,
                                  int64_t offset = 0,
                                  const std::optional<std::vector<std::string>>& exclude_extensions = std::nullopt);

  // Every symbol named exactly `name` with its confidence (0.5 + 0.2 exported
  // + 0.3 in `context_file` + 0.15 in that file's component, at most 1.0),
  // best first; ties keep exported-first, then path order.
  std::vector<std::pair<Symbol, double>> find_definition(const std::string& name,
                                                         const std::optional<std::string>& context_file = std::nullopt);

  // Symbols whose call edges reach `symbol_id`, directly (depth 1, never
  // cached) or over up to five levels (cached under "callers:..."), by
  // distance, path, line (and id). `depth` is clamped to 1..5 and `limit` to
  // 1..200. A transitive answer is counted and paged from one snapshot.
  CallerPage get_callers(int64_t symbol_id, int64_t depth = 1, int64_t limit = 50, int64_t offset = 0,
                         bool source_only = true);
  CallerPage _get_callers_uncached(int64_t symbol_id, int64_t depth, int64_t limit, int64_t offset,
                                   bool source_only = true);

  // Ancestors (targets of type edges) and descendants (classes and
  // interfaces whose type edges point here) of the symbol named `fqn`, as
  // nested trees `depth` levels deep, each level paged by `limit`, the first
  // also by `offset`. `direction`: "ancestors", "descendants" or "both"; any
  // other value walks neither. Not found: {"error","ancestors","descendants"}.
  // Every result is cached under "hierarchy:...".
  kit::Json get_type_hierarchy(const std::string& fqn, const std::string& direction = "both", int64_t depth = 3,
                               int64_t limit = 50, int64_t offset = 0);
  kit::Json _get_type_hierarchy_uncached(const std::string& fqn, const std::string& direction, int64_t depth,
                                         int64_t limit, int64_t offset);
  // Level results: {"items", "total_count", "has_more"}.
  kit::Json _get_type_ancestors(int64_t symbol_id, int64_t depth, int64_t limit, int64_t offset = 0,
                                int64_t current_depth = 0);
  kit::Json _get_type_descendants(int64_t symbol_id, int64_t depth, int64_t limit, int64_t offset = 0,
                                  int64_t current_depth = 0);

  // Incoming edges of the symbol named `fqn` as references, by path and the
  // referencing symbol's start line; without `limit` every one (and `offset`
  // is not applied).
  ReferencePage get_references(const std::string& fqn, std::optional<int64_t> limit = std::nullopt, int64_t offset = 0);
  // Incoming edges per usage type, in the order the grouped rows come; edge
  // kinds that share a usage type are added together.
  Counts get_reference_usage_counts(const std::string& fqn);
  // Every exported function and method as a "GET" endpoint named after it.
  std::vector<ApiEndpoint> get_api_endpoints();
  // The symbols of one file by start line (eleven columns, body_digest
  // included); without private ones: exported only, no leading "_".
  std::vector<Symbol> get_symbols_by_path(const std::string& path, bool include_private = true,
                                          const std::optional<std::vector<std::string>>& kinds = std::nullopt);
  static std::string _edge_kind_to_usage_type(const std::optional<std::string>& edge_kind);

  // {"imports": [{"name","fqn","line"[,"resolved_path"]}], "external_dependencies": []}
  // for the import edges leaving the file's symbols, each imported symbol
  // once, by the importing symbol's start line.
  kit::Json get_file_imports(const std::string& path, bool resolve_internal = true);

  // Indexed files in path order, filtered by path prefix, glob (matched on
  // the whole path; "*" and "**" cross "/"), component and source languages.
  FileListing list_indexed_files(const std::optional<std::string>& path_prefix = std::nullopt,
                                 const std::optional<std::string>& pattern = std::nullopt,
                                 const std::optional<std::string>& component = std::nullopt, bool include_stats = false,
                                 int64_t limit = 100, int64_t offset = 0, bool source_only = false);
  // "INVALID_PATTERN: ..." for unbalanced or empty brackets, else absent.
  static std::optional<std::string> _validate_fnmatch_pattern(const std::string& pattern);
  static std::string _glob_to_sql_like(const std::string& pattern);
  static std::string _normalize_fnmatch_pattern(const std::string& pattern);

  // Lines of the indexed files (read from the working tree under the
  // repository root, three levels above the index file) that contain `query`
  // or match it as a regular expression, in path and line order, one page,
  // each with context lines and its innermost enclosing symbol. Completed:
  // {"query","is_regex","matches","total_count","truncated","has_more",
  // "offset"[,"skipped_files"]}; a bad regex, or one that hits the engine's
  // limits: {"error","matches","total_count"}.
  //
  // Files are opened without following a final link, only when their
  // directory's real path lies under the root, and only up to
  // SEARCH_CODE_MAX_FILE_BYTES; files refused by these rules are not read
  // and are counted in "skipped_files" (present only when non-zero). Missing
  // or unreadable files are passed over silently. The scan spreads over the
  // process-wide CPU pool (runtime/pool.hpp) with the caller taking part, so a
  // busy pool delays a search but never stalls it.
  kit::Json search_code(const std::string& query, bool is_regex = false,
                        const std::optional<std::string>& file_pattern = std::nullopt,
                        const std::optional<std::string>& component = std::nullopt, bool case_sensitive = true,
                        int64_t context_lines = 2, int64_t limit = 50, int64_t offset = 0, bool source_only = false);
  // {"name","kind","fqn"} of the smallest symbol of the file spanning the
  // line, or absent.
  std::optional<kit::Json> _find_symbol_at_line(int64_t file_id, int64_t line);

  // Test hook: models that currently have a cached symbol vector index.
  size_t cached_vector_indexes_for_testing() const;

 private:
  std::vector<File> files_where(const std::string& condition, const Params& params);
  std::optional<Symbol> symbol_where(const std::string& condition, const Params& params);
  void clear_symbol_embedding_index_cache();
  // What pattern search needs of every symbol, as of the connection's
  // current state (rebuilt when any write has happened since); call inside a
  // transaction scope.
  struct SymbolCatalogue;
  std::shared_ptr<const SymbolCatalogue> symbol_catalogue(Transaction& tx);
  CallerPage transitive_callers(int64_t symbol_id, int64_t depth, int64_t limit, int64_t offset, bool source_only);

  // Fixed after construction.
  const std::shared_ptr<Database> db_;
  QueryCache query_cache_;

  // Guarded by embedding_cache_mutex_. `embedding_cache_epoch_` rises whenever
  // the map is emptied, so a search that read its rows before a store (or a
  // swap) never places its then outdated index.
  mutable std::mutex embedding_cache_mutex_;
  std::unordered_map<std::string, std::shared_ptr<const EmbeddingIndex>> symbol_embedding_index_cache_;
  uint64_t embedding_cache_epoch_ = 0;

  // Guarded by symbol_catalogue_mutex_: the catalogue of the last pattern
  // search, with the state of the index it was read from.
  mutable std::mutex symbol_catalogue_mutex_;
  std::shared_ptr<const SymbolCatalogue> symbol_catalogue_;
};

// Builds a Database on `db_path`, connects it, creates the schema (no
// upgrade) and wraps it in a repository.
std::unique_ptr<Repository> create_repository(const std::filesystem::path& db_path);

}  // namespace zn
