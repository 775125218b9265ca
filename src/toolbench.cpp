/*
 * Turns a tool name and JSON arguments into one result object. dispatch_tool needs the name in
 * both the schema catalogue and the route table, has the arguments checked, then matches the
 * action against the tool's routes and calls the handler found. Next-step hints are added last and
 * only where the route allows them, so the dispatcher's own refusals return without reaching that
 * step. The route table is the one piece of shared data here, and nothing writes to it after it is
 * built.
 */
#include "toolbench.hpp"

#include <map>
#include <string>

#include "kit/repr.hpp"
#include "kit/text.hpp"
#include "toolbench_hints.hpp"

namespace zn {

using kit::Json;

namespace {

// ---- handlers owned by the dispatcher itself ---------------------------------

// status "reindex" and "report" ask the caller to do the work (re-index,
// regenerate the repository report); the worker carries them out.
Json status_reindex(ToolContext&, const ToolArgs& args) {
  Json result = Json::object();
  result["_requires_reindex"] = true;
  auto paths = args.list("paths");
  // An absent list is sent as null, which the caller can tell apart from an empty array.
  result["paths"] = paths ? Json(*paths) : Json(nullptr);
  result["clear_existing"] = args.flag("clear_existing");
  return result;
}

Json status_report(ToolContext&, const ToolArgs&) { return Json{{"_requires_report", true}}; }

// Until the wiki's actions are part of the build, every wiki call is answered
// like an unknown action: a result, so the tool stays healthy.
Json wiki_interim(ToolContext&, const ToolArgs& args) { return _unknown_action("wiki", args.action()); }

// ---- route tables ---------------------------------------------------------------

using RouteTable = std::map<std::string, std::vector<ActionRoute>, std::less<>>;

// The table is built on the first call, which C++ makes safe when several threads arrive at once.
const RouteTable& routes() {
  // The order within a tool is the order its refusal lists the actions in. A null name stands for
  // a call without an action, and a third value of false keeps hints off the result.
  static const RouteTable table{
      {"status",
       {{"check", nullptr},
        {"reindex", status_reindex, false},
        {"perf_stats", nullptr},
        {"report", status_report, false}}},
      {"search", {{"symbols", nullptr}, {"code", nullptr}, {"definition", nullptr}, {"semantic", nullptr, false}}},
      {"symbol",
       {{"detail", nullptr},
        {"references", nullptr},
        {"callers", nullptr},
        {"hierarchy", nullptr},
        {"similar", nullptr}}},
      {"file", {{"symbols", nullptr}, {"imports", nullptr}, {"related", nullptr}}},
      {"files", {{nullptr, nullptr}}},
      {"architecture", {{"components", nullptr}, {"dependencies", nullptr}, {"endpoints", nullptr}}},
      {"git", {{"changes", nullptr}, {"hotspots", nullptr}, {"diff", nullptr}}},
      {"quality", {{"dead_code", nullptr}, {"duplicates", nullptr}, {"circular_deps", nullptr}, {"impact", nullptr}}},
      {"context", {{"task", nullptr}, {"delta", nullptr}, {"docs", nullptr}, {"trace", nullptr}}},
      {"tests", {{"recommended", nullptr}, {"for_file", nullptr}, {"code_for_test", nullptr}}},
      {"explore", {{nullptr, nullptr}}},
      {"remember", {{"store", nullptr}, {"recall", nullptr}, {"list", nullptr}, {"forget", nullptr}}},
      {"wiki",
       {{"ask", wiki_interim},
        {"generate", wiki_interim},
        {"status", wiki_interim},
        {"list", wiki_interim},
        {"read", wiki_interim},
        {"export", wiki_interim},
        {"lint", wiki_interim},
        {"plan", wiki_interim},
        {"page_context", wiki_interim},
        {"save_page", wiki_interim}}},
      {"config", {{"list", nullptr}, {"get", nullptr}, {"set", nullptr}, {"reset", nullptr}}},
  };
  return table;
}

Json not_built(std::string_view tool_name, const char* action) {
  std::string what = action ? "The '" + std::string(action) + "' action of the " + std::string(tool_name) + " tool"
                            : "The " + std::string(tool_name) + " tool";
  return Json{{"error", what + " is not available in this build"}};
}

}  // namespace

const std::vector<ActionRoute>* tool_routes(std::string_view tool_name) {
  // The map's std::less<> comparator lets find take a string_view without building a std::string.
  auto it = routes().find(tool_name);
  return it == routes().end() ? nullptr : &it->second;
}

Json _unknown_action(std::string_view tool_name, const Json& action) {
  std::vector<std::string> names;
  if (const auto* table = tool_routes(tool_name)) {
    for (const ActionRoute& route : *table) {
      // The null name of a tool without actions must be skipped, as a string cannot be built from
      // a null pointer.
      if (route.action) names.emplace_back(route.action);
    }
  }
  const char* prefix = tool_name == "status" ? "Unknown status action: " : "Unknown action: ";
  return Json{{"error", prefix + kit::text_form(action) + ". Must be one of: " + kit::join(names, ", ")}};
}

Json dispatch_tool(ToolContext& context, std::string_view tool_name, const Json& arguments) {
  const ToolSchema* schema = find_tool_schema(tool_name);
  const std::vector<ActionRoute>* table = tool_routes(tool_name);
  if (!schema || !table) return Json{{"error", "Unknown tool: " + std::string(tool_name)}};
  // The check has to come before ToolArgs is built, since handlers read values through it without
  // checking them again.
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
  // Both tests come before the handler call: chosen may be null, and so may the handler of a route
  // that was found.
  if (!chosen) return _unknown_action(tool_name, action);
  if (!chosen->handler) return not_built(tool_name, chosen->action);

  Json result = chosen->handler(context, args);
  if (chosen->hints) _add_next_steps(result, tool_name, action);
  return result;
}

}  // namespace zn
