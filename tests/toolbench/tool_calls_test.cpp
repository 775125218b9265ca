// Every tool, every action, through the one dispatch entry, over an index the
// real indexer built from the shop fixture project.
//
// Two kinds of cases:
//  - Valid calls: the rows of `valid_calls()` below, at least one per action
//    of every tool (a test checks that none is missing). Each row names what
//    its answer must be.
//  - Malformed calls, generated from the catalogue for every tool: each
//    parameter with a value of the wrong type, an unknown action (a made-up
//    name, another letter case, an empty text, a number, null), each required
//    argument missing, arguments that are no object.
// Every answer must be a JSON object; no call may throw.
//
// For whoever adds an action: give it a row with what the handler answers
// (`golden("calls/<tool>_<action>.json")` for a worked call, written with
// ZN_UPDATE_GOLDEN=1 and reviewed), and rows for its other paths (refusals,
// empty results). The generated cases need no rows. The fixture project is no
// git repository: the git-backed actions answer with git's refusal here (their
// worked calls over a real repository are in routes_test.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "kit/repr.hpp"
#include "kit/text.hpp"
#include "toolbench/toolbench.hpp"
#include "toolbench/tools_fixture.hpp"
#include "workers/contextforge/contextforge.hpp"

namespace zn {
namespace {

using kit::Json;
using testing_support::expect_golden;
using testing_support::IndexedShop;
using Names = std::vector<std::string>;

// ---- expectations ------------------------------------------------------------

struct Expect {
  std::string label;
  std::function<void(const Json& result)> check;
};

// Some JSON object, nothing more said (for rows whose answer depends on the
// machine, such as timings).
[[maybe_unused]] Expect any_result() {
  return {"any result", [](const Json&) {}};
}

// Exactly this object (member order included).
Expect exactly(Json expected) {
  return {"exactly " + expected.dump(),
          [expected](const Json& result) { EXPECT_EQ(kit::json_dumps(result), kit::json_dumps(expected)); }};
}

// Exactly {"error": text}.
Expect refusal(const std::string& text) { return exactly(Json{{"error", text}}); }

// The text of the result equals the golden file (tests/data/tools/<name>).
Expect golden(const std::string& name) {
  return {"golden " + name, [name](const Json& result) { expect_golden(result, name); }};
}

// A git listing's failure (git's own words differ between versions), with
// the tool's hints and an empty list.
Expect git_failed(const std::string& listing) {
  return {"git failed", [listing](const Json& result) {
            ASSERT_EQ(result.size(), 3u) << result.dump();
            EXPECT_EQ(result.at("error").get<std::string>().rfind(listing + " failed (exit status ", 0), 0u);
            EXPECT_EQ(result.at("tests"), Json::array());
            EXPECT_TRUE(result.contains("next_steps"));
          }};
}

// The timing statistics: a list of per-tool entries (their figures depend on
// the machine).
Expect timing_stats() {
  return {"timing statistics", [](const Json& result) {
            ASSERT_EQ(result.size(), 2u) << result.dump();
            EXPECT_TRUE(result.at("tools").is_array());
            EXPECT_TRUE(result.contains("next_steps"));
          }};
}

// A recalled memory (its timestamps are the clock's).
Expect memory_recalled(const std::string& key, const std::string& value) {
  return {"recalled " + key, [key, value](const Json& result) {
            ASSERT_EQ(result.size(), 6u) << result.dump();
            EXPECT_EQ(result["found"], true);
            EXPECT_EQ(result["key"], key);
            EXPECT_EQ(result["value"], value);
            EXPECT_EQ(result["category"], "general");
            EXPECT_EQ(result["created_at"].get<std::string>().size(), 19u);
          }};
}

// A memory list holding exactly these keys.
Expect memories_listed(const Names& keys) {
  return {"memories " + kit::join(keys, ","), [keys](const Json& result) {
            EXPECT_EQ(result["total_count"], keys.size()) << result.dump();
            EXPECT_EQ(result["returned"], keys.size());
            EXPECT_EQ(result["truncated"], false);
            Names listed;
            for (const Json& memory : result["memories"]) listed.push_back(memory["key"]);
            EXPECT_EQ(listed, keys);
          }};
}

// The unknown-action refusal of a tool, worded from the catalogue.
std::string unknown_action_text(const std::string& tool, const Json& action) {
  const Param* param = TOOLSHAPE.at(tool).find_param("action");
  const std::string prefix = tool == "status" ? "Unknown status action: " : "Unknown action: ";
  return prefix + kit::text_form(action) + ". Must be one of: " + kit::join(*param->enum_, ", ");
}

// These members of the result, whatever else it holds.
Expect holds(Json members) {
  return {"holds " + members.dump(), [members](const Json& result) {
            for (const auto& [key, value] : members.items()) EXPECT_EQ(result.value(key, Json()), value) << key;
          }};
}

// These members and no error: a lookup that found what it was asked for,
// even with nothing to list.
Expect found_without_error(Json members) {
  return {"found " + members.dump(), [members](const Json& result) {
            EXPECT_FALSE(result.contains("error")) << result.dump();
            for (const auto& [key, value] : members.items()) EXPECT_EQ(result.value(key, Json()), value) << key;
          }};
}

// A wiki call without models or configuration: what needs them is unavailable.
Expect wiki_unavailable(const std::string& message) {
  return exactly(Json{{"status", "unavailable"}, {"message", message}});
}
constexpr const char* kAgentUnavailable = "wiki agent actions require the embedding engine and configuration";

// ---- valid calls -----------------------------------------------------------------

struct ValidCall {
  std::string tool;
  Json arguments;
  Expect expect;
};

const std::vector<ValidCall>& valid_calls() {
  static const std::vector<ValidCall> rows{
      // status
      {"status", {{"action", "check"}}, golden("calls/status_check.json")},
      {"status",
       {{"action", "reindex"}, {"paths", Json::array({"app/services/orders.py"})}, {"clear_existing", true}},
       golden("calls/status_reindex.json")},
      {"status",
       {{"action", "reindex"}},
       exactly({{"_requires_reindex", true}, {"paths", nullptr}, {"clear_existing", false}})},
      {"status", {{"action", "perf_stats"}}, timing_stats()},
      {"status", {{"action", "report"}}, exactly({{"_requires_report", true}})},
      // search
      {"search", {{"action", "symbols"}, {"query", "user"}}, golden("calls/search_symbols.json")},
      {"search", {{"action", "code"}, {"query", "def "}, {"is_regex", false}}, golden("calls/search_code.json")},
      {"search", {{"action", "definition"}, {"query", "UserService"}}, golden("calls/search_definition.json")},
      {"search", {{"action", "symbols"}, {"query", " | "}}, golden("calls/search_symbols_blank_terms.json")},
      {"search",
       {{"action", "symbols"}, {"query", "area"}, {"limit", 1}, {"offset", 1}},
       golden("calls/search_symbols_paged.json")},
      {"search", {{"action", "symbols"}, {"query", ""}}, golden("calls/search_symbols_empty.json")},
      {"search", {{"action", "code"}, {"query", "("}, {"is_regex", true}}, golden("calls/search_code_bad_regex.json")},
      {"search", {{"action", "code"}, {"query", ""}}, golden("calls/search_code_empty.json")},
      {"search", {{"action", "definition"}, {"query", ""}}, golden("calls/search_definition_empty.json")},
      // No engine in this context: the note says so.
      {"search", {{"action", "semantic"}, {"query", "place an order"}}, golden("calls/search_semantic_no_engine.json")},
      {"search", {{"action", "semantic"}, {"query", "  "}}, golden("calls/search_semantic_blank.json")},
      // symbol
      {"symbol", {{"action", "detail"}, {"fqn", "core.accounts.USER"}}, golden("calls/symbol_detail.json")},
      {"symbol",
       {{"action", "references"}, {"fqn", "app.services.customers.find_customer"}},
       golden("calls/symbol_references.json")},
      {"symbol",
       {{"action", "callers"}, {"fqn", "app.services.customers.find_customer"}, {"depth", 2}},
       golden("calls/symbol_callers.json")},
      {"symbol",
       {{"action", "hierarchy"}, {"fqn", "web.shapes.Polygon"}, {"direction", "both"}},
       golden("calls/symbol_hierarchy.json")},
      {"symbol", {{"action", "detail"}, {"fqn", "no.such.Symbol"}}, golden("calls/symbol_detail_missing.json")},
      {"symbol",
       {{"action", "callers"}, {"fqn", "no.such.Symbol"}, {"offset", 5}},
       golden("calls/symbol_callers_missing.json")},
      {"symbol", {{"action", "references"}, {"fqn", ""}}, golden("calls/symbol_references_empty.json")},
      // A name the index does not hold is said to be missing; an unreferenced one is not.
      {"symbol",
       {{"action", "references"}, {"fqn", "no.such.Symbol"}},
       holds({{"references", Json::array()}, {"total_count", 0}, {"error", "Symbol not found: no.such.Symbol"}})},
      {"symbol",
       {{"action", "references"}, {"fqn", "app.services.customers.CustomerService._audit"}},
       found_without_error({{"references", Json::array()}, {"total_count", 0}})},
      {"symbol", {{"action", "hierarchy"}, {"fqn", ""}}, golden("calls/symbol_hierarchy_empty.json")},
      {"symbol",
       {{"action", "similar"}, {"fqn", "app.services.customers.find_customer"}, {"similarity_threshold", 0.2}},
       golden("calls/symbol_similar.json")},
      {"symbol", {{"action", "similar"}, {"fqn", ""}}, golden("calls/symbol_similar_empty.json")},
      // file
      {"file",
       {{"action", "symbols"}, {"path", "app/services/orders.py"}, {"kinds", Json::array({"function"})}},
       golden("calls/file_symbols.json")},
      {"file", {{"action", "imports"}, {"path", "app/services/orders.py"}}, golden("calls/file_imports.json")},
      {"file", {{"action", "symbols"}, {"path", "no/such.py"}}, golden("calls/file_symbols_missing.json")},
      {"file", {{"action", "imports"}, {"path", ""}}, golden("calls/file_imports_empty.json")},
      {"file",
       {{"action", "imports"}, {"path", "no/such.py"}},
       exactly({{"imports", Json::array()},
                {"external_dependencies", Json::array()},
                {"error", "File not found: no/such.py"},
                {"next_steps",
                 {{{"tool", "symbol"}, {"reason", "Get full details for a specific symbol"}},
                  {{"tool", "file"}, {"reason", "Check imports or related files"}}}}})},
      {"file",
       {{"action", "imports"}, {"path", "docs/guide.md"}},
       found_without_error({{"imports", Json::array()}, {"external_dependencies", Json::array()}})},
      {"files", {{"pattern", "app/[x"}}, golden("calls/files_bad_pattern.json")},
      {"file", {{"action", "related"}, {"path", "app/services/orders.py"}}, golden("calls/file_related.json")},
      {"file", {{"action", "related"}, {"path", ""}}, golden("calls/file_related_empty.json")},
      // files
      {"files", {{"pattern", "**/*.py"}, {"include_stats", true}}, golden("calls/files.json")},
      // architecture
      {"architecture", {{"action", "components"}}, golden("calls/architecture_components.json")},
      {"architecture", {{"action", "dependencies"}}, golden("calls/architecture_dependencies.json")},
      {"architecture", {{"action", "endpoints"}, {"limit", 10}}, golden("calls/architecture_endpoints.json")},
      {"architecture",
       {{"action", "dependencies"}, {"component", "no-such-component"}},
       golden("calls/architecture_dependencies_filtered.json")},
      // A filter that names no component is refused, not taken for an empty
      // scope; a component the index holds filters without an error.
      {"quality",
       {{"action", "dead_code"}, {"component", "nowhere"}},
       holds({{"dead_symbols", Json::array()}, {"total_count", 0}, {"error", "Unknown component: nowhere"}})},
      {"quality",
       {{"action", "duplicates"}, {"component", "nowhere"}},
       holds({{"duplicate_groups", Json::array()}, {"total_count", 0}, {"error", "Unknown component: nowhere"}})},
      {"search",
       {{"action", "code"}, {"query", "def "}, {"component", "nowhere"}},
       holds({{"matches", Json::array()}, {"total_count", 0}, {"error", "Unknown component: nowhere"}})},
      {"files",
       {{"component", "nowhere"}},
       holds({{"files", Json::array()}, {"total_count", 0}, {"error", "Unknown component: nowhere"}})},
      {"quality", {{"action", "dead_code"}, {"component", "services"}}, found_without_error({{"total_count", 1}})},
      {"quality",
       {{"action", "duplicates"}, {"component", "services"}, {"min_lines", 1}, {"similarity_threshold", 0.3}},
       found_without_error({})},
      {"search", {{"action", "code"}, {"query", "def "}, {"component", "services"}}, found_without_error({})},
      {"files", {{"component", "services"}}, found_without_error({})},
      {"architecture", {{"action", "dependencies"}, {"component", "services"}}, found_without_error({})},
      // git
      {"git", {{"action", "changes"}}, golden("calls/git_changes_no_repository.json")},
      {"git", {{"action", "hotspots"}, {"group_by", "component"}}, golden("calls/git_hotspots.json")},
      {"git", {{"action", "diff"}}, golden("calls/git_diff_no_repository.json")},
      // quality
      {"quality", {{"action", "dead_code"}}, golden("calls/quality_dead_code.json")},
      {"quality", {{"action", "dead_code"}, {"limit", 2}, {"offset", 1}}, golden("calls/quality_dead_code_paged.json")},
      {"quality",
       {{"action", "duplicates"}, {"min_lines", 1}, {"similarity_threshold", 0.3}},
       golden("calls/quality_duplicates.json")},
      {"quality", {{"action", "circular_deps"}, {"level", "file"}}, golden("calls/quality_circular_deps.json")},
      {"quality", {{"action", "circular_deps"}}, golden("calls/quality_circular_deps_components.json")},
      {"quality",
       {{"action", "impact"}, {"fqn", "app.services.customers.find_customer"}, {"depth", 9}, {"include_tests", true}},
       golden("calls/quality_impact.json")},
      {"quality",
       {{"action", "impact"}, {"fqn", "no.such.Symbol"}, {"depth", 0}},
       golden("calls/quality_impact_missing.json")},
      {"quality", {{"action", "impact"}, {"fqn", ""}}, refusal("fqn is required for impact analysis")},
      {"quality",
       {{"action", "impact"}, {"fqn", "app.services.customers.CustomerService._audit"}},
       found_without_error({{"direct_callers", Json::array()}, {"impact_score", 0.0}})},
      // context
      {"context",
       {{"action", "task"}, {"task", "add a discount to orders"}, {"token_budget", 16000}},
       golden("calls/context_task.json")},
      {"context", {{"action", "task"}, {"task", ""}}, refusal("task is required for task context")},
      {"context",
       {{"action", "task"}, {"task", "orders"}, {"component_filter", "no-such-component"}},
       golden("calls/context_task_unknown_component.json")},
      {"context", {{"action", "delta"}}, golden("calls/context_delta_no_repository.json")},
      {"context", {{"action", "docs"}, {"include", Json::array({"readme"})}}, golden("calls/context_docs.json")},
      {"context", {{"action", "docs"}, {"token_budget", 500}}, golden("calls/context_docs_additional.json")},
      {"context",
       {{"action", "trace"},
        {"trace",
         "Traceback (most recent call last):\n  File \"/srv/app/services/orders.py\", line 5, in place_order\n"
         "  File \"app/services/customers.py\", line 99\n  at main (web/gone.ts:3:1)\nValueError: boom"},
        {"include_callers", true}},
       golden("calls/context_trace.json")},
      {"context", {{"action", "trace"}, {"trace", "no frames here"}}, golden("calls/context_trace_no_frames.json")},
      {"context", {{"action", "trace"}, {"trace", ""}}, refusal("trace is required for trace mapping")},
      // tests
      {"tests",
       {{"action", "recommended"},
        {"changed_files", Json::array({"app/services/customers.py", "tests/test_a.py", "app/services/customers.py"})}},
       golden("calls/tests_recommended.json")},
      {"tests",
       {{"action", "recommended"}, {"changed_files", Json::array()}},
       golden("calls/tests_recommended_none.json")},
      // A changed file the index does not hold is named; the others are
      // still answered.
      {"tests",
       {{"action", "recommended"}, {"changed_files", Json::array({"no/such.py"})}},
       holds({{"tests", Json::array()}, {"total_count", 0}, {"error", "File not found: no/such.py"}})},
      {"tests",
       {{"action", "recommended"},
        {"changed_files", Json::array({"no/such.py", "tests/test_a.py", "gone.rs", "no/such.py"})}},
       holds({{"total_count", 1}, {"error", "File not found: no/such.py, gone.rs"}})},
      {"tests", {{"action", "recommended"}}, git_failed("git diff --name-only HEAD")},
      {"tests", {{"action", "for_file"}, {"path", "app/services/orders.py"}}, golden("calls/tests_for_file.json")},
      {"tests", {{"action", "for_file"}, {"path", ""}}, refusal("path is required for for_file action")},
      {"tests",
       {{"action", "for_file"}, {"path", "no/such.py"}},
       holds({{"tests", Json::array()}, {"total_count", 0}, {"error", "File not found: no/such.py"}})},
      {"tests",
       {{"action", "for_file"}, {"path", "docs/guide.md"}},
       found_without_error({{"tests", Json::array()}, {"total_count", 0}})},
      {"tests",
       {{"action", "code_for_test"}, {"path", "tests/test_gone.py"}},
       holds({{"source_files", Json::array()}, {"total_count", 0}, {"error", "File not found: tests/test_gone.py"}})},
      {"tests", {{"action", "code_for_test"}, {"path", "tests/test_a.py"}}, golden("calls/tests_code_for_test.json")},
      {"tests",
       {{"action", "code_for_test"}, {"path", "app/services/orders.py"}},
       golden("calls/tests_code_for_test_not_a_test.json")},
      {"tests", {{"action", "code_for_test"}}, refusal("path is required for code_for_test action")},
      // explore
      {"explore", {{"query", "how are orders placed"}}, golden("calls/explore.json")},
      {"explore", {{"query", "find customer"}, {"depth", "deep"}}, golden("calls/explore_deep.json")},
      {"explore", {{"query", "What tools do you have?"}}, golden("calls/explore_tools.json")},
      {"explore", {{"query", "how does the"}}, golden("calls/explore_no_keywords.json")},
      {"explore", {{"query", "order"}, {"token_budget", 0}}, golden("calls/explore_no_budget.json")},
      // remember
      {"remember",
       {{"action", "store"}, {"key", "k"}, {"value", "v"}},
       exactly({{"stored", true},
                {"key", "k"},
                {"category", "general"},
                {"hint", "Recall later with remember(action='recall', key='k')"}})},
      {"remember", {{"action", "recall"}, {"key", "k"}}, memory_recalled("k", "v")},
      {"remember", {{"action", "list"}}, memories_listed(Names{"k"})},
      {"remember", {{"action", "list"}, {"category", "other"}}, memories_listed(Names{})},
      {"remember", {{"action", "forget"}, {"key", "k"}}, exactly({{"forgotten", true}, {"key", "k"}})},
      {"remember", {{"action", "forget"}, {"key", "k"}}, exactly({{"forgotten", false}, {"key", "k"}})},
      {"remember", {{"action", "recall"}, {"key", "  "}}, refusal("'key' is required (non-empty) for recall action")},
      // wiki
      {"wiki",
       {{"action", "ask"}, {"query", "how are orders placed"}},
       holds({{"mode", "rag"}, {"answer", nullptr}, {"note", "No embedding available to search the wiki."}})},
      {"wiki",
       {{"action", "generate"}},
       wiki_unavailable("generate requires the embedding engine and configuration; use the daemon (it runs "
                        "generation in the background).")},
      {"wiki", {{"action", "status"}}, holds({{"built", false}, {"branch", "main"}, {"pages", 0}})},
      {"wiki", Json::object(), holds({{"built", false}, {"stale_pages", Json::array()}})},
      {"wiki", {{"action", "list"}}, holds({{"pages", Json::array()}, {"total_count", 0}})},
      {"wiki",
       {{"action", "read"}, {"page_id", "overview"}},
       exactly({{"error", "Wiki page not found: overview"}, {"page_id", "overview"}})},
      {"wiki", {{"action", "export"}}, holds({{"status", "ok"}, {"pages", 0}, {"markdown_bundle", ""}})},
      {"wiki", {{"action", "lint"}}, holds({{"branch", "main"}, {"findings", Json::array()}})},
      {"wiki", {{"action", "plan"}, {"replan", true}}, wiki_unavailable(kAgentUnavailable)},
      {"wiki", {{"action", "page_context"}, {"page_id", "overview"}}, wiki_unavailable(kAgentUnavailable)},
      {"wiki",
       {{"action", "save_page"}, {"page_id", "overview"}, {"content", "# Overview"}},
       wiki_unavailable(kAgentUnavailable)},
      // config
      {"config", {{"action", "list"}}, golden("calls/config_list.json")},
      {"config", {{"action", "get"}, {"section", "wiki"}, {"key", "enabled"}}, golden("calls/config_get.json")},
      {"config",
       {{"action", "set"}, {"section", "wiki"}, {"key", "enabled"}, {"value", "true"}},
       golden("calls/config_set.json")},
      {"config", {{"action", "get"}, {"section", "wiki"}}, refusal("section and key are required for action='get'")},
      {"config", {{"action", "set"}, {"key", "enabled"}}, refusal("section and key are required for action='set'")},
      {"config",
       {{"action", "set"}, {"section", "wiki"}, {"key", "enabled"}},
       refusal("value is required for action='set'")},
      {"config",
       {{"action", "get"}, {"section", "wiki"}, {"key", "no_such_key"}},
       golden("calls/config_get_unknown.json")},
      {"config", {{"action", "reset"}, {"section", "wiki"}, {"key", "enabled"}}, golden("calls/config_reset.json")},
  };
  return rows;
}

// The first valid row of a tool: the base that malformed calls are made from.
const ValidCall& base_call(const std::string& tool) {
  for (const ValidCall& row : valid_calls()) {
    if (row.tool == tool) return row;
  }
  throw std::runtime_error("no valid call for " + tool);
}

// A value of another JSON type than the parameter's, and how the refusal names it.
std::vector<std::pair<Json, std::string>> wrong_values(const Param& param) {
  if (param.type == "string") return {{Json(42), "integer"}, {Json::array({"x"}), "array"}};
  if (param.type == "integer") return {{Json("many"), "string"}, {Json(2.5), "number"}, {Json(true), "boolean"}};
  if (param.type == "number") return {{Json("high"), "string"}};
  if (param.type == "boolean") return {{Json("yes"), "string"}, {Json(1), "integer"}};
  if (param.type == "array") return {{Json("a,b"), "string"}, {Json::array({"a", 1}), "array of integer"}};
  return {};
}

std::string expected_type(const Param& param) {
  return param.type == "array" ? "array of " + *param.items_type : param.type;
}

// ---- the fixture -------------------------------------------------------------------

class ToolCallsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shop_ = new IndexedShop();
    // The config tool reads the user's global file: give it one of its own.
    ::setenv("XDG_CONFIG_HOME", (shop_->root() / "xdg").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete shop_;
    shop_ = nullptr;
  }

  // One call; fails the test when it throws or answers with no object.
  static Json call(const std::string& tool, const Json& arguments) {
    ContextBuilder contextforge(shop_->repo());
    ToolContext context{shop_->repo(), shop_->root()};
    context.contextforge = &contextforge;
    Json result;
    EXPECT_NO_THROW(result = dispatch_tool(context, tool, arguments)) << tool << " " << arguments.dump();
    EXPECT_TRUE(result.is_object()) << tool << " " << arguments.dump() << " -> " << result.dump();
    return result;
  }

  static IndexedShop* shop_;
};

IndexedShop* ToolCallsTest::shop_ = nullptr;

// ---- the cases ---------------------------------------------------------------------

TEST_F(ToolCallsTest, EveryActionOfEveryToolHasAValidCall) {
  for (const auto& [tool, schema] : TOOLSHAPE) {
    const Param* action = schema.find_param("action");
    const Names actions = action ? *action->enum_ : Names{""};
    for (const std::string& name : actions) {
      bool covered = false;
      for (const ValidCall& row : valid_calls()) {
        covered |= row.tool == tool && (!action || row.arguments.value("action", "") == name);
      }
      EXPECT_TRUE(covered) << "no valid call for " << tool << " " << name;
    }
  }
}

TEST_F(ToolCallsTest, RoutesFollowTheCatalogue) {
  for (const auto& [tool, schema] : TOOLSHAPE) {
    const std::vector<ActionRoute>* routes = tool_routes(tool);
    ASSERT_NE(routes, nullptr) << tool;
    Names names;
    for (const ActionRoute& route : *routes) names.push_back(route.action ? route.action : "");
    const Param* action = schema.find_param("action");
    EXPECT_EQ(names, action ? *action->enum_ : Names{""}) << tool;
  }
}

TEST_F(ToolCallsTest, ValidCalls) {
  for (const ValidCall& row : valid_calls()) {
    SCOPED_TRACE(row.tool + " " + row.arguments.dump() + " (" + row.expect.label + ")");
    const Json result = call(row.tool, row.arguments);
    row.expect.check(result);
  }
}

TEST_F(ToolCallsTest, UnknownActions) {
  for (const auto& [tool, schema] : TOOLSHAPE) {
    const Param* param = schema.find_param("action");
    if (!param) continue;
    const std::string first = param->enum_->front();
    for (const Json& action :
         {Json("no_such_action"), Json(kit::to_upper(first)), Json(""), Json(5), Json(nullptr), Json::array({first})}) {
      SCOPED_TRACE(tool + " " + action.dump());
      Json arguments = base_call(tool).arguments;
      arguments["action"] = action;
      const Json result = call(tool, arguments);
      EXPECT_EQ(result, Json({{"error", unknown_action_text(tool, action)}}));
    }
  }
  // Worded like the other tools' texts: a number as written, null as None.
  EXPECT_EQ(call("status", {{"action", 5}})["error"],
            "Unknown status action: 5. Must be one of: check, reindex, perf_stats, report");
  EXPECT_EQ(call("search", {{"action", nullptr}, {"query", "x"}})["error"],
            "Unknown action: None. Must be one of: symbols, code, definition, semantic");
  // remember without an action runs the empty action, which is unknown.
  EXPECT_EQ(call("remember", Json::object())["error"], "Unknown action: . Must be one of: store, recall, list, forget");
}

TEST_F(ToolCallsTest, ArgumentsOfTheWrongType) {
  for (const auto& [tool, schema] : TOOLSHAPE) {
    for (const Param& param : schema.params) {
      if (param.name == "action") continue;  // a malformed action is an unknown action
      for (const auto& [value, got] : wrong_values(param)) {
        SCOPED_TRACE(tool + "." + param.name + " = " + value.dump());
        Json arguments = base_call(tool).arguments;
        arguments[param.name] = value;
        const Json result = call(tool, arguments);
        EXPECT_EQ(result, Json({{"error", "Invalid value for '" + param.name + "': expected " + expected_type(param) +
                                              ", got " + got}}));
      }
    }
  }
}

TEST_F(ToolCallsTest, MissingRequiredArguments) {
  for (const ValidCall& row : valid_calls()) {
    for (const Param& param : TOOLSHAPE.at(row.tool).params) {
      if (!param.required || !row.arguments.contains(param.name)) continue;
      SCOPED_TRACE(row.tool + " " + row.arguments.dump() + " without " + param.name);
      Json arguments = row.arguments;
      arguments.erase(param.name);
      const Json result = call(row.tool, arguments);
      if (param.name == "action") {
        // The tool's default action runs instead.
        Json defaulted = row.arguments;
        defaulted["action"] = _DEFAULT_ACTIONS.at(row.tool);
        EXPECT_EQ(result, call(row.tool, defaulted));
      }
    }
  }
}

TEST_F(ToolCallsTest, NullsAndUnknownMembersAreHarmless) {
  for (const ValidCall& row : valid_calls()) {
    SCOPED_TRACE(row.tool + " " + row.arguments.dump());
    Json arguments = row.arguments;
    for (const Param& param : TOOLSHAPE.at(row.tool).params) {
      if (param.name != "action" && !arguments.contains(param.name)) arguments[param.name] = nullptr;
    }
    arguments["no_such_parameter"] = Json::array({1, 2});
    row.expect.check(call(row.tool, arguments));
  }
}

// A config file the loader cannot use at all (a converted key that holds no
// value of its kind, no UTF-8) is named in the answer, as the status names
// it, and is no internal error.
TEST_F(ToolCallsTest, AConfigFileThatCannotBeUsedIsNamed) {
  const std::filesystem::path file = shop_->root() / "memory" / "codebase-index" / "config.yaml";
  std::string kept;
  const bool existed = std::filesystem::exists(file);
  if (existed) {
    std::ifstream in(file, std::ios::binary);
    kept.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  struct Case {
    std::string text;
    std::string what;
  };
  const std::vector<Case> cases = {
      {"decision:\n  timeout_s: soon\n", "config key decision.timeout_s holds 'soon', which is not a valid float"},
      {"index:\n  debounce_ms: \xff\n", "it is not valid UTF-8 text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
    const std::string expected = "The config file " + file.string() + " cannot be used: " + c.what +
                                 ". Fix it, or remove it to use the defaults.";
    EXPECT_EQ(call("config", {{"action", "get"}, {"section", "decision"}, {"key", "timeout_s"}}),
              Json({{"error", expected}}));
    EXPECT_EQ(call("config", {{"action", "list"}}), Json({{"error", expected}}));
  }
  if (existed) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << kept;
  } else {
    std::filesystem::remove(file);
  }
}

TEST_F(ToolCallsTest, MalformedCalls) {
  EXPECT_EQ(call("nope", Json::object()), Json({{"error", "Unknown tool: nope"}}));
  EXPECT_EQ(call("", Json::object()), Json({{"error", "Unknown tool: "}}));
  EXPECT_EQ(call("Search", Json::object()), Json({{"error", "Unknown tool: Search"}}));
  EXPECT_EQ(call("search", Json::array({1})), Json({{"error", "Invalid arguments: expected an object, got array"}}));
  EXPECT_EQ(call("files", Json("x")), Json({{"error", "Invalid arguments: expected an object, got string"}}));
  // Null arguments are an empty object: status runs its default action.
  EXPECT_EQ(call("status", nullptr), call("status", Json::object()));
  // An integral float is the integer it stands for.
  EXPECT_EQ(call("architecture", {{"action", "endpoints"}, {"limit", 10.0}}),
            call("architecture", {{"action", "endpoints"}, {"limit", 10}}));
}

}  // namespace
}  // namespace zn
