// The handlers behind the tool routes of toolbench.cpp, one file per tool or
// concern:
//   toolbench_navigation.cpp    search (symbols, code, definition), symbol
//                               (detail, references, callers, hierarchy),
//                               file (symbols, imports), files; snippets
//   toolbench_architecture.cpp  architecture (components, dependencies,
//                               endpoints) and the endpoint heuristic
//   toolbench_status.cpp        status check (the index status report)
//   toolbench_git.cpp           git hotspots
//   toolbench_trace.cpp         context trace (stack traces to symbols)
//   toolbench_docs.cpp          context docs (the documentation pack)
//   toolbench_explore.cpp       explore (keywords, symbols, outlines, callers)
//   toolbench_remember.cpp      remember (store, recall, list, forget)
//   toolbench_config.cpp        config (list, get, set, reset)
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
#include "toolbench.hpp"

namespace zn {

class Symbol;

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

// ---- git --------------------------------------------------------------------------
kit::Json git_hotspots_action(ToolContext& context, const ToolArgs& args);

// ---- context ----------------------------------------------------------------------
// Tokens of a value: the characters of its display text (repr), divided by 4.
int64_t _estimate_tokens(const kit::Json& value);
kit::Json handle_map_trace_to_symbols(Repository& repository, const std::string& trace, bool include_callers = false,
                                      int64_t token_budget = 2000,
                                      const std::optional<std::filesystem::path>& repo_root = std::nullopt);
std::optional<kit::Json> context_trace_precondition(ToolContext& context, const ToolArgs& args);
kit::Json context_trace_action(ToolContext& context, const ToolArgs& args);

kit::Json handle_build_doc_pack(const std::filesystem::path& repo_root,
                                const std::optional<std::vector<std::string>>& include, int64_t token_budget = 2000);
std::optional<kit::Json> context_docs_precondition(ToolContext& context, const ToolArgs& args);
kit::Json context_docs_action(ToolContext& context, const ToolArgs& args);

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

// ---- config -----------------------------------------------------------------------
kit::Json config_list_action(ToolContext& context, const ToolArgs& args);
kit::Json config_get_action(ToolContext& context, const ToolArgs& args);
kit::Json config_set_action(ToolContext& context, const ToolArgs& args);
kit::Json config_reset_action(ToolContext& context, const ToolArgs& args);

}  // namespace zn
