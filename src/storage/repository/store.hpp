// The index's own rows behind the repository: files and components
// (files.cpp), symbols, edges and pending references
// (graph.cpp). Every reader and writer of these tables goes
// through this part, by way of the `Repository` façade.
//
// Contract:
//  1. Stateless: every call runs its statements on the Database it was given
//     (owned by the façade), each taking the database lock by itself. No call
//     opens a transaction; statements join the one the calling thread has
//     open, if any.
//  2. Paths are stored exactly as the caller gives them: the indexer gives
//     them as git lists them, and a listed name may hold a backslash or any
//     other byte. Look-ups and deletion by path try the given text first and
//     then its normal form (`_normalize_path`), so an agent's "./src/x.py"
//     still finds "src/x.py". Nothing is stored under a rewritten path: the
//     next pass would see the listed file as missing from the index and the
//     stored one as gone from the tree, and delete and add it back forever.
//     The indexer, which holds listed paths only, looks its files up with
//     `get_file_by_listed_path` (the exact text, no second spelling), so a
//     new "a\b.py" is never taken for the stored "a/b.py". A name that is not
//     UTF-8 is also found as answers show it (each bad byte as U+FFFD, or in
//     kit's reversible form): the name an answer lists opens its file.
//  3. Lists that become SQL IN-lists are bound in slices of at most 900.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "models/component.hpp"
#include "models/edge.hpp"
#include "models/file.hpp"
#include "models/symbol.hpp"
#include "storage/database/database.hpp"
#include "storage/repository/common.hpp"

namespace zn {

class IndexStore {
 public:
  explicit IndexStore(Database& db) : db_(db) {}
  IndexStore(const IndexStore&) = delete;
  IndexStore& operator=(const IndexStore&) = delete;

  // ---- files ----
  std::optional<File> get_file_by_path(const std::string& path);
  std::optional<File> get_file_by_listed_path(const std::string& path);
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
  // The stored paths whose last component is one of `file_names` (compared
  // exactly), in path order: one scan of the files table, whatever the number
  // of names.
  std::vector<std::string> get_paths_named(const std::set<std::string>& file_names);

  // ---- symbols ----
  // The stored fqn first; then, for one holding U+FFFD, the one symbol of a
  // file whose name is not UTF-8 that answers list so (as paths are found).
  std::optional<Symbol> get_symbol_by_fqn(const std::string& fqn);
  std::optional<Symbol> get_symbol_by_id(int64_t symbol_id);
  int64_t insert_symbol(const Symbol& symbol);
  void insert_symbols_batch(const std::vector<Symbol>& symbols);
  // The same, returning the id of each stored row in the order given.
  std::vector<int64_t> insert_symbols_batch_ids(const std::vector<Symbol>& symbols);
  // The same for rows of one file, stored under `file_id` whatever file id
  // the given symbols carry (the parser's, not yet a row's), except that a
  // row whose qualified name is held already (by any file, or by an earlier
  // row of the same call) is left out: its id is 0.
  std::vector<int64_t> insert_file_symbols_unless_taken(int64_t file_id, const std::vector<const Symbol*>& symbols);
  // Rows gathered for one statement: a write group's many files store their
  // symbols with one INSERT ... SELECT, which takes SQLite about a fifth less
  // than a statement per row (whose per-statement work, most likely the
  // sequence and the foreign key bookkeeping, it does once). The rows wait in
  // memory (the database's writer alone stages) and go in the order staged;
  // preparing a stage drops what an earlier one left.
  void prepare_symbol_stage();
  void stage_file_symbols(int64_t file_id, const std::vector<const Symbol*>& symbols);
  // The id the next stored symbol row gets (the table's sequence).
  int64_t next_symbol_id();
  // Moves every staged row into symbols, in one statement, and empties the
  // stage: (rows stored, id of the last). A name held already fails the
  // whole statement (IntegrityError) and stores none.
  std::pair<int64_t, int64_t> move_staged_symbols();
  std::vector<Symbol> get_symbols_by_file(int64_t file_id);
  void delete_symbols_by_file(int64_t file_id);
  // A file's symbol rows, (id, fqn), in id order.
  std::vector<std::pair<int64_t, std::string>> get_symbol_ids_and_fqns_by_file(int64_t file_id);
  // The same with each row's name and export flag: what the candidates a
  // reference weighs are searched and ranked by.
  struct SymbolKey {
    int64_t id = 0;
    std::string fqn;
    std::string name;
    bool is_export = false;
  };
  std::vector<SymbolKey> get_symbol_keys_by_file(int64_t file_id);
  // Rewrites every column of row ids[i] but its file and qualified name
  // from symbols[i].
  void rewrite_symbol_rows(const std::vector<int64_t>& ids, const std::vector<const Symbol*>& symbols);
  // The file's symbols with an id above `last_kept_id` (their edges, pending
  // references and embeddings go with them).
  void delete_symbols_of_file_after(int64_t file_id, int64_t last_kept_id);
  // Deletes the vector of every row ids[i] whose text (name, signature,
  // docstring, body digest) symbols[i] changes; call before the rows are
  // rewritten. Returns the number of vectors deleted.
  int64_t delete_embeddings_of_changed_rows(const std::vector<int64_t>& ids, const std::vector<const Symbol*>& symbols);
  // Edges into the file's symbols whose source is in another file (with
  // `after_id`, into its rows with a larger id alone).
  void delete_edges_into_file_from_elsewhere(int64_t file_id);
  void delete_edges_into_file_from_elsewhere(int64_t file_id, int64_t after_id);
  std::optional<Symbol> get_symbol_by_name_in_file(const std::string& name, int64_t file_id);

  // ---- edges ----
  int64_t insert_edge(const Edge& edge);
  // Stores the edges in order, the first of each (source, target, kind)
  // among them; a key already stored keeps its row.
  void insert_edges_batch(const std::vector<Edge>& edges);
  // The two halves of insert_edges_batch, for a writer that gathers several
  // batches into fewer statements: appends to `rows` the first edge of each
  // key of `edges` (repeats are looked for within `edges` only), and writes
  // `rows` in order, in one statement.
  static void append_first_of_each_key(std::vector<Edge> edges, std::vector<Edge>& rows);
  void insert_edge_rows(const std::vector<Edge>& rows);
  // Makes the stored edges from the file's symbols those of `edges` (each
  // key's first): deletes every stored one not among them (by key,
  // resolution and confidence) and returns, in order, the ones still to be
  // inserted.
  std::vector<Edge> keep_stored_outgoing_edges(int64_t file_id, std::vector<Edge> edges);
  void delete_edges_for_file(int64_t file_id);
  int64_t save_incoming_edges_as_pending(int64_t target_file_id);
  int64_t save_incoming_edges_as_pending(int64_t target_file_id, int64_t after_id);
  int64_t get_incoming_edge_count(int64_t symbol_id);
  std::vector<std::pair<Symbol, Edge>> get_outgoing_edges(int64_t symbol_id);
  std::vector<std::pair<Symbol, Edge>> get_references_to(int64_t symbol_id);
  void delete_edge(int64_t edge_id);
  void rebind_edge(int64_t edge_id, int64_t target_id, const std::string& resolution, std::optional<double> confidence);
  std::vector<kit::Json> find_definitions(const std::string& name, int64_t limit);
  std::vector<kit::Json> list_ambiguous_edges();
  std::optional<kit::Json> get_ambiguous_edge(int64_t edge_id);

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
  std::vector<ComponentInfo> get_all_components(bool exclude_test_files);
  Counts get_component_stats(int64_t component_id);
  std::optional<Component> get_component_for_file(const File& file);
  std::optional<std::string> get_file_path_for_symbol(const Symbol& symbol);
  std::map<int64_t, std::string> get_file_paths_batch(const std::vector<Symbol>& symbols);

 private:
  std::vector<File> files_where(const std::string& condition, const Params& params);
  // The row (of `select`, whose `column` is read at `column_at`) of the one
  // stored text that is not UTF-8 and that answers show as `shown` (holding
  // U+FFFD); absent when none or more than one does.
  std::optional<ResultRow> _row_by_shown_text(const std::string& select, const std::string& column, size_t column_at,
                                              const std::string& shown);
  std::optional<Symbol> symbol_where(const std::string& condition, const Params& params);

  // Fixed after construction.
  Database& db_;
  // The symbol stage's rows, as the statement reads them.
  std::vector<Params> staged_symbols_;
};

}  // namespace zn
