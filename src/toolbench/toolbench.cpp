/*
 * Takes a tool call from its name and JSON arguments to the handler that answers it. A static
 * table maps each tool to its actions; dispatch_tool resolves name handles, checks the arguments
 * against the tool's schema, picks the route, runs its precondition and then its handler. The
 * handler's result passes through hints, name handles and redaction, in that order, before it is
 * returned. Errors in the call itself come back as JSON answers, so a caller has to look for
 * "error" in the result.
 */
#include "toolbench/toolbench.hpp"

#include <algorithm>
#include <map>
#include <string>

#include "config/config.hpp"
#include "kit/repr.hpp"
#include "kit/text.hpp"
#include "replyshape/replyshape.hpp"
#include "security/scanner.hpp"
#include "toolbench/handlers.hpp"
#include "toolbench/handles.hpp"
#include "toolbench/hints.hpp"

namespace zn {

using kit::Json;

namespace {

// ---- handlers owned by the dispatcher itself ---------------------------------

// status "reindex" and "report" ask the caller to do the work (re-index,
// regenerate the repository report); the worker carries them out.
Json status_reindex(ToolContext&, const ToolArgs& args) {
  // Nothing is indexed here; the result is a request whose flag the caller must act on.
  Json result = Json::object();
  result["_requires_reindex"] = true;
  auto paths = args.list("paths");
  // Null says that no paths were given, which stays distinct from a list that is empty.
  result["paths"] = paths ? Json(*paths) : Json(nullptr);
  result["clear_existing"] = args.flag("clear_existing");
  return result;
}

Json status_report(ToolContext&, const ToolArgs&) { return Json{{"_requires_report", true}}; }


// ---- route tables ---------------------------------------------------------------

using RouteTable = std::map<std::string, std::vector<ActionRoute>, std::less<>>;

// The table is built on the first call, once even if threads race for it, and is not changed
// afterwards. Rows are positional: action, handler, whether next-step hints are added,
// precondition. That is why true is spelled out wherever a precondition follows. A null action
// marks a tool that takes none, such as files. Row order is also the order in which an
// unknown-action error names the choices.
const RouteTable& routes() {
  static const RouteTable table{
      {"status",
       {{"check", status_check_action},
        {"reindex", status_reindex, false},
        {"perf_stats", status_perf_stats_action},
        {"report", status_report, false}}},
      {"search",
       {{"symbols", search_symbols_action},
        {"code", search_code_action},
        {"definition", search_definition_action},
        {"semantic", search_semantic_action, false}}},
      {"symbol",
       {{"detail", symbol_detail_action},
        {"references", symbol_references_action},
        {"callers", symbol_callers_action},
        {"hierarchy", symbol_hierarchy_action},
        {"similar", symbol_similar_action}}},
      {"file", {{"symbols", file_symbols_action}, {"imports", file_imports_action}, {"related", file_related_action}}},
      {"files", {{nullptr, files_action}}},
      {"architecture",
       {{"components", architecture_components_action},
        {"dependencies", architecture_dependencies_action},
        {"endpoints", architecture_endpoints_action}}},
      {"git", {{"changes", git_changes_action}, {"hotspots", git_hotspots_action}, {"diff", git_diff_action}}},
      {"quality",
       {{"dead_code", quality_dead_code_action},
        {"duplicates", quality_duplicates_action},
        {"circular_deps", quality_circular_deps_action},
        {"impact", quality_impact_action, true, quality_impact_precondition}}},
      {"context",
       {{"task", context_task_action, true, context_task_precondition},
        {"delta", context_delta_action, true, context_delta_precondition},
        {"docs", context_docs_action, true, context_docs_precondition},
        {"trace", context_trace_action, true, context_trace_precondition}}},
      {"tests",
       {{"recommended", tests_recommended_action, true, tests_recommended_precondition},
        {"for_file", tests_for_file_action, true, tests_for_file_precondition},
        {"code_for_test", tests_code_for_test_action, true, tests_code_for_test_precondition}}},
      {"explore", {{nullptr, explore_action}}},
      {"remember",
       {{"store", remember_action},
        {"recall", remember_action},
        {"list", remember_action},
        {"forget", remember_action}}},
      {"wiki",
       {{"ask", wiki_action, false},
        {"generate", wiki_action, false},
        {"status", wiki_action, false},
        {"list", wiki_action, false},
        {"read", wiki_action, false},
        {"export", wiki_action, false},
        {"lint", wiki_action, false},
        {"plan", wiki_action, false},
        {"page_context", wiki_action, false},
        {"save_page", wiki_action, false}}},
      {"config",
       {{"list", config_list_action},
        {"get", config_get_action},
        {"set", config_set_action, false},
        {"reset", config_reset_action, false}}},
  };
  return table;
}

}  // namespace

// Turns the configured token budget into a character limit; a null config means the built-in
// defaults.
size_t answer_char_limit(const config::Config* config) {
  static const config::Config defaults;
  const auto& setting = (config ? *config : defaults).context.max_answer_tokens;
  int64_t tokens = setting.value();
  // A file may hold any value: the key's range holds here as well.
  if (auto range = config::_numeric_range("context", "max_answer_tokens")) {
    // Clamping has to come before the conversion to size_t below: that type is unsigned, so an
    // unclamped -1 would become an enormous limit.
    tokens = std::clamp(tokens, static_cast<int64_t>(range->min), static_cast<int64_t>(range->max));
  }
  return static_cast<size_t>(tokens) * ANSWER_CHARS_PER_TOKEN;
}

// The pointer leads into the static table and stays valid for the rest of the run; null means that
// the tool has no routes. The table's transparent comparison lets a string_view be looked up
// without building a string.
const std::vector<ActionRoute>* tool_routes(std::string_view tool_name) {
  auto it = routes().find(tool_name);
  return it == routes().end() ? nullptr : &it->second;
}

Json _unknown_action(std::string_view tool_name, const Json& action) {
  std::vector<std::string> names;
  if (const auto* table = tool_routes(tool_name)) {
    for (const ActionRoute& route : *table) {
      // Routes without an action hold a null pointer, from which no string may be built.
      if (route.action) names.emplace_back(route.action);
    }
  }
  const char* prefix = tool_name == "status" ? "Unknown status action: " : "Unknown action: ";
  return Json{{"error", prefix + kit::text_form(action) + ". Must be one of: " + kit::join(names, ", ")}};
}

// Each early return gives the agent a JSON answer and skips the handler as well as the steps after
// it. The order matters, since each step relies on what the one before has established.
Json dispatch_tool(ToolContext& context, std::string_view tool_name, const Json& given) {
  const ToolSchema* schema = find_tool_schema(tool_name);
  const std::vector<ActionRoute>* table = tool_routes(tool_name);
  // A tool needs both a schema and routes; adding it to just one of the two leaves it unknown
  // here.
  if (!schema || !table) return Json{{"error", "Unknown tool: " + std::string(tool_name)}};
  // A redacted fqn or path that an answer handed out finds what it stands for.
  const Json arguments = resolve_name_handles(context.repository, given);
  // The check sees the resolved arguments, not the ones given, so the schema judges the same
  // values that the handler will read.
  if (auto refusal = ToolArgs::check(*schema, arguments)) return std::move(*refusal);

  const ToolArgs args(*schema, arguments);
  const Json action = args.action();
  const ActionRoute* chosen = nullptr;
  for (const ActionRoute& route : *table) {
    // Exact, case-sensitive match; an action that is no text matches nothing.
    if (route.action == nullptr ? action.is_null()
                                : (action.is_string() && action.get<std::string>() == route.action)) {
      chosen = &route;
      break;
    }
  }
  // No route matched, for instance "List" where the table has "list".
  if (!chosen) return _unknown_action(tool_name, action);

  // Preconditions run after the schema check, so they can read arguments that have already passed
  // it. A refusal becomes the whole answer.
  if (chosen->precondition) {
    if (auto refusal = chosen->precondition(context, args)) return std::move(*refusal);
  }
  Json result = chosen->handler(context, args);
  // Routes marked false, such as the wiki actions and status "reindex", return without hints.
  if (chosen->hints) _add_next_steps(result, tool_name, action);
  hand_out_name_handles(context.repository, result);
  // Results carry repository text (snippets, signatures, docstrings, code
  // lines, documents, pages): no credential in it reaches the agent.
  redact_secrets_in(result);
  // A step that adds text to the result belongs above the redaction, because nothing looks at the
  // result after it.
  return result;
}

}  // namespace zn
