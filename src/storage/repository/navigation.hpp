// The read queries of the navigation tools behind the repository: symbol
// search, exported symbols, definitions, references and usages
// (search.cpp); callers, type hierarchies, file imports and the
// file listing (navigation.cpp).
//
// Contract:
//  1. Synchronous on the caller's thread; each statement takes the database
//     lock by itself, so a count and its page are two reads, not one snapshot,
//     unless a query says it reads both in one transaction.
//  2. Database errors reach the caller. Name patterns and globs become LIKE
//     texts without escaping: "%" and "_" are wildcards and ASCII letters
//     match in any case.
//  3. Only the transitive callers and the type hierarchy use the query cache
//     (owned by the façade); their results can be up to one time-to-live old
//     until the cache is cleared.
//  4. The in-memory symbol catalogue of pattern search, the symbol placement
//     of the busy walks (callers, references) and the ordered references of
//     the few busiest targets are this part's only state, guarded by
//     `catalogue_mutex_`; each is checked against the index on every use and
//     rebuilt when what it was read from changed (see `ReferenceOrder` for
//     what the references are checked against). While the file's change
//     mark stands where it stood at the last check, nothing was written and
//     the check is that comparison alone.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/cache.hpp"
#include "storage/database/database.hpp"
#include "storage/repository/common.hpp"
#include "storage/repository/store.hpp"

namespace zn {

// One page of a file's symbols (see Navigation::get_file_symbols_page).
struct FileSymbolPage {
  std::vector<Symbol> symbols{};
  int64_t total_count = 0;    // every symbol of the file
  int64_t matched_count = 0;  // those the filters keep
};

class Navigation {
 public:
  Navigation(Database& db, IndexStore& store, QueryCache& cache) : db_(db), store_(store), cache_(cache) {}
  Navigation(const Navigation&) = delete;
  Navigation& operator=(const Navigation&) = delete;

  // ---- symbols (search.cpp) ----
  SymbolPage search_symbols(const SymbolSearchRequest& request);
  SymbolPage _search_symbols_statement(const SymbolSearchRequest& request);
  SymbolPage get_exported_symbols(const std::optional<std::string>& kind, int64_t limit, int64_t offset,
                                  const std::optional<std::vector<std::string>>& exclude_extensions,
                                  bool with_total = true);
  std::vector<std::pair<Symbol, double>> find_definition(const std::string& name,
                                                         const std::optional<std::string>& context_file);
  ReferencePage get_references(const std::string& fqn, std::optional<int64_t> limit, int64_t offset);
  std::vector<ResultRow> _exported_page_excluding(const std::string& where, const Params& where_params,
                                                  const std::string& exclusion, const Params& exclusion_params,
                                                  int64_t limit, int64_t offset);
  std::optional<Reference> get_usage_reference(const std::string& fqn);
  Counts get_reference_usage_counts(const std::string& fqn);
  std::vector<ApiEndpoint> get_api_endpoints();
  std::vector<Symbol> get_symbols_by_path(const std::string& path, bool include_private,
                                          const std::optional<std::vector<std::string>>& kinds);
  // The file's symbols that the filters keep (`kinds` when not empty; names
  // with a leading "_" only with `include_private`), `limit` of them after
  // `offset` in id order (the order the index stored them in), with the
  // file's count and the kept count, read in one transaction: no more rows
  // than the page are ever read.
  FileSymbolPage get_file_symbols_page(int64_t file_id, const std::optional<std::vector<std::string>>& kinds,
                                       bool include_private, int64_t limit, int64_t offset);
  static std::string _edge_kind_to_usage_type(const std::optional<std::string>& edge_kind);

  // ---- graph walks and files (navigation.cpp) ----
  CallerPage get_callers(const CallerRequest& request);
  // Builds the symbol placement, the call graph and the catalogue of pattern
  // search now (if the index changed since they were last built), so that the
  // first busy walk or pattern search a served index answers does not pay for
  // them.
  // Safe to call from any thread; takes the database lock.
  void prewarm();
  CallerPage _get_callers_uncached(const CallerRequest& request);
  kit::Json get_type_hierarchy(const TypeHierarchyRequest& request);
  kit::Json _get_type_hierarchy_uncached(const TypeHierarchyRequest& request);
  kit::Json _get_type_ancestors(int64_t symbol_id, int64_t depth, int64_t limit, int64_t offset, int64_t current_depth);
  kit::Json _get_type_descendants(int64_t symbol_id, int64_t depth, int64_t limit, int64_t offset,
                                  int64_t current_depth);
  kit::Json get_file_imports(const std::string& path, bool resolve_internal);
  FileListing list_indexed_files(const FileListingRequest& request);
  static std::optional<std::string> _validate_fnmatch_pattern(const std::string& pattern);
  static std::string _glob_to_sql_like(const std::string& pattern);
  static std::string _normalize_fnmatch_pattern(const std::string& pattern);

 private:
  // What pattern search needs of every symbol, as of the connection's
  // current state (rebuilt when any write has happened since); call inside a
  // transaction scope.
  struct SymbolCatalogue;
  std::shared_ptr<const SymbolCatalogue> symbol_catalogue(Transaction& tx);
  // Where every symbol sits in the order of the listings (its file's rank in
  // path order, its start line), for ordering thousands of incoming edges
  // without reading their rows; same freshness rule as the catalogue.
  struct SymbolPlacement {
    struct Spot {
      uint32_t file_rank;  // of its file among all files in path order (byte order)
      bool source;         // its file's language is a source language
      int64_t line;        // start_line
    };
    std::string state;  // see index_state
    // Only symbols whose file row exists: the joins of the statements drop
    // the others.
    std::unordered_map<int64_t, Spot> spots;
    const Spot* find(int64_t id) const {
      auto it = spots.find(id);
      return it == spots.end() ? nullptr : &it->second;
    }
  };
  std::shared_ptr<const SymbolPlacement> symbol_placement(Transaction& tx);
  // The sources of every call edge by target, for the walks from busy
  // targets (defined in navigation.cpp); kept while the change
  // mark it was read at stands.
  struct CallGraph;
  std::shared_ptr<const CallGraph> call_graph(Transaction& tx);
  // Every incoming edge of one busy target in page order (path, start line,
  // then the read order), so that each later page of the same target is a
  // slice. Valid while the placement it was ordered by is current and the
  // target's edges are the same set: edge rows are inserted, deleted or
  // moved to another target (never given another source or kind), so their
  // count with two hash sums of their ids (`fingerprint`) tells a changed set.
  struct ReferenceOrder {
    int64_t target_id = 0;
    std::string state;  // of the placement used
    int64_t count = 0;
    int64_t fingerprint = 0;
    struct Hit {
      int64_t id;     // the source symbol
      uint32_t kind;  // index into `kinds`
    };
    std::vector<Hit> hits;  // placed sources only
    std::vector<SqlValue> kinds;
    // The last change mark at which count and fingerprint were found equal
    // to the edges' (guarded by catalogue_mutex_): while the file's mark is
    // still this one, nothing was written since, and the order holds
    // without counting its edges again.
    mutable std::optional<Database::ChangeMark> verified;
  };
  std::shared_ptr<const ReferenceOrder> reference_order(Transaction& tx, int64_t target_id, int64_t count,
                                                        int64_t fingerprint);
  // The count and fingerprint of a target's edges, and its kept order when
  // nothing was written since that order was last found current (then
  // without reading the edges).
  struct CountedReferences {
    int64_t count = 0;
    int64_t fingerprint = 0;
    std::shared_ptr<const ReferenceOrder> kept;
  };
  CountedReferences count_references(Transaction& tx, int64_t target_id);
  // The state of the symbols and files tables both of them are checked
  // against (see symbol_catalogue).
  static std::string index_state(Transaction& tx);
  // index_state, read again only when the file's change mark moved since
  // it was last read.
  std::string current_state(Transaction& tx);
  CallerPage transitive_callers(const CallerRequest& request);
  std::vector<ResultRow> placed_references(Transaction& tx, const CountedReferences& counted, int64_t target_id,
                                           int64_t limit, int64_t offset);
  CallerPage placed_direct_callers(Transaction& tx, const CallerRequest& request, const std::vector<int64_t>& sources);

  // Fixed after construction.
  Database& db_;
  IndexStore& store_;
  QueryCache& cache_;

  // Guarded by catalogue_mutex_: the catalogue of the last pattern search,
  // with the state of the index it was read from.
  mutable std::mutex catalogue_mutex_;
  std::shared_ptr<const SymbolCatalogue> catalogue_;
  std::shared_ptr<const SymbolPlacement> placement_;
  std::shared_ptr<const CallGraph> call_graph_;
  // The last index_state read, and the change mark it was read at.
  std::optional<Database::ChangeMark> state_mark_;
  std::string state_;
  // Most recently used first; at most REFERENCE_ORDERS_KEPT.
  std::vector<std::shared_ptr<const ReferenceOrder>> reference_orders_;
};

}  // namespace zn
