// The handlers behind the tool routes of toolbench.cpp, one file per tool or
// concern:
//   navigation.cpp              search (symbols, code, definition), symbol
//                               (detail, references, callers, hierarchy),
//                               file (symbols, imports), files; snippets
//   architecture.cpp            architecture (components, dependencies,
//                               endpoints) and the endpoint heuristic
//   status.cpp                  status check (the index status report)
//   git.cpp                     git (changes, hotspots, diff)
//   analyses.cpp                quality (dead_code, duplicates, circular_deps,
//                               impact), symbol similar, file related, tests
//                               for_file and code_for_test
//   semantic.cpp                search semantic (embeddings, decision re-ranking)
//   changes.cpp                 the branch-diff paging loop, tests recommended
//   context.cpp                 context task and delta (the context packs)
//   trace.cpp                   context trace (stack traces to symbols)
//   docs.cpp                    context docs (the documentation pack)
//   explore.cpp                 explore (keywords, symbols, outlines, callers)
//   remember.cpp                remember (store, recall, list, forget)
//   config.cpp                  config (list, get, set, reset)
//   wiki*.cpp                   wiki (wiki.hpp)
//
// Every handler takes the call's context and checked arguments and returns
// one result object. What an agent can get wrong (an empty required value, a
// name the index does not hold) is answered inside the result; exceptions are
// left to the caller, which counts them against the tool's health.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kit/json.hpp"
#include "toolbench/tables.hpp"
#include "toolbench/toolbench.hpp"

namespace zn {

class Symbol;
class ContextBuilder;
class DecisionClient;
class EmbeddingEngine;
struct ContextPackRequest;
struct DuplicateQuery;

// ---- navigation -------------------------------------------------------------------
kit::Json search_symbols_action(ToolContext& context, const ToolArgs& args);
kit::Json search_code_action(ToolContext& context, const ToolArgs& args);
kit::Json search_definition_action(ToolContext& context, const ToolArgs& args);
kit::Json symbol_detail_action(ToolContext& context, const ToolArgs& args);
kit::Json symbol_references_action(ToolContext& context, const ToolArgs& args);
kit::Json symbol_callers_action(ToolContext& context, const ToolArgs& args);
kit::Json symbol_hierarchy_action(ToolContext& context, const ToolArgs& args);
kit::Json file_symbols_action(ToolContext& context, const ToolArgs& args);
kit::Json file_imports_action(ToolContext& context, const ToolArgs& args);
kit::Json files_action(ToolContext& context, const ToolArgs& args);

// The symbol search as the tools call it: "%" in the query makes it one LIKE
// pattern as written; otherwise "|" separates substrings. Snippets only with
// a repository root.
struct SymbolSearchArgs {
  std::string query;
  std::optional<std::string> kind{};
  int64_t limit = 20;
  int64_t offset = 0;
  bool include_snippets = false;
  std::optional<std::filesystem::path> repo_root{};
  std::optional<bool> source_only{};  // absent: true exactly when a kind is given
};
kit::Json handle_search_symbols(Repository& repository, const SymbolSearchArgs& request);

// Lines start_line..end_line (from 1, both included, at most max_lines) of
// the file, trailing white space removed; absent when the file cannot be
// read. The file is read with no link followed, as a regular file, capped,
// and only when `file_path` lies under `root`.
std::optional<std::string> _extract_snippet(const std::filesystem::path& root, const std::string& file_path,
                                            int64_t start_line, int64_t end_line, int64_t max_lines = 30);

// ---- architecture -----------------------------------------------------------------
kit::Json architecture_components_action(ToolContext& context, const ToolArgs& args);
kit::Json architecture_dependencies_action(ToolContext& context, const ToolArgs& args);
kit::Json architecture_endpoints_action(ToolContext& context, const ToolArgs& args);
kit::Json handle_get_components(Repository& repository);
bool _is_api_endpoint(const Symbol& symbol, const std::optional<std::string>& file_path);

// ---- status -----------------------------------------------------------------------
kit::Json status_check_action(ToolContext& context, const ToolArgs& args);
kit::Json status_perf_stats_action(ToolContext& context, const ToolArgs& args);
kit::Json handle_index_status(Repository& repository, const IndexState& state);
// What of the index folder's files beside the index could not be written,
// one text each naming the file and why: the report's last generation
// (while no later one succeeded) and the writes in place refused since
// (the error log, a rebuild's staging file: kit::index_file_refusals).
// Empty when none. The status's "write_errors"; both servers add it.
kit::Json index_write_errors(const std::filesystem::path& repo_root);
// The engine's health (EmbeddingEngine::health) with, once its back end is
// settled, "symbols": {"embedded", "total"}: of the symbols that get
// vectors, how many have one of that back end. Blocking (SQL).
kit::Json embedding_status(Repository& repository, const EmbeddingEngine& engine);

// ---- git --------------------------------------------------------------------------
kit::Json git_changes_action(ToolContext& context, const ToolArgs& args);
kit::Json git_hotspots_action(ToolContext& context, const ToolArgs& args);
kit::Json git_diff_action(ToolContext& context, const ToolArgs& args);

// ---- analyses ---------------------------------------------------------------------
// The handlers with a required fqn or path answer an empty one with their
// guard payload ({"error": "FQN is required"} or "Path is required", beside
// the empty list of their result) and query nothing.
kit::Json handle_get_dead_code(Repository& repository, const std::optional<std::string>& component = std::nullopt,
                               int64_t limit = 100, int64_t offset = 0);
kit::Json handle_get_duplicate_code(Repository& repository, const DuplicateQuery& query);
kit::Json handle_find_circular_dependencies(Repository& repository, const std::string& level = "component");
kit::Json handle_analyze_impact(Repository& repository, const std::string& fqn, int64_t depth = 3,
                                bool include_tests = false);
kit::Json handle_find_similar(Repository& repository, const std::string& fqn, double similarity_threshold = 0.5,
                              int64_t limit = 10);
kit::Json handle_get_related_files(Repository& repository, const std::string& path,
                                   const std::optional<std::vector<std::string>>& relationship_types = std::nullopt);
kit::Json handle_get_tests_for(Repository& repository, const std::string& path, bool include_indirect = false);
kit::Json handle_get_code_for_test(Repository& repository, const std::string& path);
// A component filter that names no component of the index is the agent's
// mistake, not an empty scope: `empty` (the action's empty answer) with
// "error": "Unknown component: <name>" (the words of the context task pack).
// Absent when the filter is absent, empty or known.
std::optional<kit::Json> _unknown_component(Repository& repository, const std::optional<std::string>& component,
                                            kit::Json empty);

// What the reference answers about `symbol` (references, callers, impact)
// cannot show: the entries of their "left_out" member, in dead code's words
// and shape ({"language", "kinds", "reason"}), when the symbol's language
// records no name for some form of its uses; empty when its uses are
// recorded, or there is no symbol.
kit::Json _unrecorded_uses(Repository& repository, const std::optional<Symbol>& symbol);

// A lookup that finds nothing says so: `result` with "error": "File not
// found: <path>" added when its list under `list` is empty, it carries no
// error of its own and the index holds no file at `path`.
kit::Json _unless_indexed(Repository& repository, const std::string& path, kit::Json result, const char* list);

kit::Json quality_dead_code_action(ToolContext& context, const ToolArgs& args);
kit::Json quality_duplicates_action(ToolContext& context, const ToolArgs& args);
kit::Json quality_circular_deps_action(ToolContext& context, const ToolArgs& args);
std::optional<kit::Json> quality_impact_precondition(ToolContext& context, const ToolArgs& args);
kit::Json quality_impact_action(ToolContext& context, const ToolArgs& args);
kit::Json symbol_similar_action(ToolContext& context, const ToolArgs& args);
kit::Json file_related_action(ToolContext& context, const ToolArgs& args);
std::optional<kit::Json> tests_for_file_precondition(ToolContext& context, const ToolArgs& args);
kit::Json tests_for_file_action(ToolContext& context, const ToolArgs& args);
std::optional<kit::Json> tests_code_for_test_precondition(ToolContext& context, const ToolArgs& args);
kit::Json tests_code_for_test_action(ToolContext& context, const ToolArgs& args);

// ---- semantic search --------------------------------------------------------------
// (Its shortlist, weak-ranking and question-version constants live with the
// other tool tables, in toolbench/tables.hpp.)

struct SemanticSearchArgs {
  std::string query;
  std::optional<std::vector<double>> query_embedding{};
  EmbeddingEngine* embedding_engine = nullptr;
  int64_t limit = 20;
  const DecisionClient* decision_client = nullptr;
  // The engine's failure to embed the query: the answer then names it.
  std::optional<std::string> query_embedding_error{};
};
// {"action": "semantic", "query", "results", "total"[, "backend"][, "note"]
// [, "decisions"]}. Only a DecisionError (or an undecodable reply) of the
// re-ranking request is absorbed, into `decisions`; other failures propagate.
// When the query could not be embedded: {"action", "query", "results" (empty),
// "total" 0, "error" (the service, its host and the failure, and what still
// works), "embedding" (the engine's health), "available_instead"}.
kit::Json handle_search_semantic(Repository& repository, const SemanticSearchArgs& request);
// How an answer names the embedding back end of an engine's health (see
// EmbeddingEngine::health): "the embedding service '<backend>' at <host>",
// or "the embedding back end '<backend>'" for one without a service.
std::string _embedding_service_name(const kit::Json& health);
// The option id of this very candidate (by identity) in `ids`, or "".
std::string _id_of(const std::vector<std::pair<std::string, const Symbol*>>& ids, const Symbol& symbol);
kit::Json search_semantic_action(ToolContext& context, const ToolArgs& args);

// ---- change sets --------------------------------------------------------------------
// The branch diff gathered page by page: its file records in the diff's
// order, its error (records of earlier pages kept), whether a capped
// collection left files out, and the base it compared against (the detected
// one when none was named).
struct ChangedFiles {
  std::vector<kit::Json> files{};
  std::optional<std::string> error{};
  bool truncated = false;
  std::optional<std::string> base_branch{};
};
// Pages of `page_size` until the diff has no more, a page is empty, or
// `max_files` records are held; with `enforce_cap` the list is cut to
// `max_files` and `truncated` tells whether files were left out, without it
// the last page is kept whole.
ChangedFiles _collect_changed_files(Repository& repository, const std::filesystem::path& repo_root,
                                    const std::optional<std::string>& base_branch,
                                    const std::optional<std::string>& head_branch, bool include_symbols,
                                    bool enforce_cap, int64_t page_size = 200, int64_t max_files = 1000);
// The recommended-tests rule of a test file: a tests/test/__tests__/spec/specs
// directory, a "test_" file name, or a stem ending in _test/.test/_spec/.spec
// (any letter case, either slash).
bool _is_test_file(std::string_view path);
// The change set is `changed_files` when given (even empty), else the working
// tree's changes (git), else the paths of the diff against `base_branch`;
// the project's own files (the index folder, the wiki) are never among the
// changes git gives. A change set from git is said in the answer:
// "changes_from" ("working_tree" or "base_branch", with the "base_branch"
// compared), and a "note" when a base branch was given but the working
// tree's changes were analysed. A git listing that fails or times out is an
// error result.
kit::Json handle_get_recommended_tests(Repository& repository, const std::filesystem::path& repo_root,
                                       const std::optional<std::vector<std::string>>& changed_files = std::nullopt,
                                       const std::optional<std::string>& base_branch = std::nullopt,
                                       bool include_transitive = true, int64_t limit = 50);
std::optional<kit::Json> tests_recommended_precondition(ToolContext& context, const ToolArgs& args);
kit::Json tests_recommended_action(ToolContext& context, const ToolArgs& args);

// ---- context ----------------------------------------------------------------------
// The budget of one call of the context tool and the characters counted as a
// token, as the repository's settings in force at this call give them: the
// call's token_budget, else context.default_token_budget; with `capped` (the
// packs: task, delta, docs) at most context.max_token_budget. Settings that
// cannot be read give the defaults.
struct PackBudget {
  int64_t tokens = 800;
  double chars_per_token = 4.0;
};
PackBudget context_pack_budget(const ToolContext& context, const ToolArgs& args, bool capped = true);
// Tokens of a value: the characters of its display text (repr), divided by 4.
int64_t _estimate_tokens(const kit::Json& value);
// Each distinct file of the trace is looked up once. `stop` is checked before
// each frame: raised, the mapping ends with rt::Cancelled.
kit::Json handle_map_trace_to_symbols(Repository& repository, const std::string& trace, bool include_callers = false,
                                      int64_t token_budget = 2000,
                                      const std::optional<std::filesystem::path>& repo_root = std::nullopt,
                                      const std::stop_token& stop = {});
std::optional<kit::Json> context_trace_precondition(ToolContext& context, const ToolArgs& args);
kit::Json context_trace_action(ToolContext& context, const ToolArgs& args);

kit::Json handle_build_doc_pack(const std::filesystem::path& repo_root,
                                const std::optional<std::vector<std::string>>& include, int64_t token_budget = 2000,
                                double chars_per_token = 4.0);
std::optional<kit::Json> context_docs_precondition(ToolContext& context, const ToolArgs& args);
kit::Json context_docs_action(ToolContext& context, const ToolArgs& args);

kit::Json handle_build_context_pack(ContextBuilder& contextforge, const ContextPackRequest& request);
std::optional<kit::Json> context_task_precondition(ToolContext& context, const ToolArgs& args);
kit::Json context_task_action(ToolContext& context, const ToolArgs& args);

struct DeltaPackArgs {
  std::filesystem::path repo_root;
  std::optional<std::string> base_branch{};    // absent: the repository's default branch
  std::optional<std::string> target_branch{};  // absent: the checked-out branch
  int64_t token_budget = 4000;
  // Characters counted as one token when the pack is measured.
  double chars_per_token = 4.0;
  bool include_call_graph = true;
  bool include_snippets = false;
  bool source_only = true;
};
// Changed symbols (55 % of the budget), changed paths (5 %), direct callers
// (30 %) and, on request, the opening lines of changed files read below the
// root without following links.
kit::Json handle_build_delta_context_pack(Repository& repository, const DeltaPackArgs& request);
std::optional<kit::Json> context_delta_precondition(ToolContext& context, const ToolArgs& args);
kit::Json context_delta_action(ToolContext& context, const ToolArgs& args);

// ---- explore ----------------------------------------------------------------------
std::vector<std::string> _extract_keywords(const std::string& query);
std::vector<std::string> _unique_files_from_symbols(const kit::Json& symbols);
kit::Json handle_explore(Repository& repository, const std::string& query, const std::string& scope = "module",
                         const std::string& depth = "standard", int64_t token_budget = 2000);
kit::Json explore_action(ToolContext& context, const ToolArgs& args);

// ---- remember ---------------------------------------------------------------------
// `category` absent: "general" for a store, every category for a list.
kit::Json handle_remember(Repository& repository, const std::string& action, const std::optional<std::string>& key,
                          const std::optional<std::string>& value, const std::optional<std::string>& category);
kit::Json remember_action(ToolContext& context, const ToolArgs& args);

// ---- wiki (wiki*.cpp) ----------------------------------------------------
// The arguments of the call over the caller's settled parts (ToolContext::wiki),
// then handle_wiki; its status, read and lint results carry the hints.
kit::Json wiki_action(ToolContext& context, const ToolArgs& args);

// ---- config -----------------------------------------------------------------------
kit::Json config_list_action(ToolContext& context, const ToolArgs& args);
kit::Json config_get_action(ToolContext& context, const ToolArgs& args);
kit::Json config_set_action(ToolContext& context, const ToolArgs& args);
kit::Json config_reset_action(ToolContext& context, const ToolArgs& args);

}  // namespace zn
