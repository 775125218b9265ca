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
// For whoever adds a handler: change the expectation of its row from
// `not_built()` to what the handler answers (`golden("calls/<tool>_<action>.json")`
// for a worked call, written with ZN_UPDATE_GOLDEN=1 and reviewed), and add
// rows for its other paths (refusals, empty results). The generated cases need
// no rows.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kit/repr.hpp"
#include "kit/text.hpp"
#include "toolbench.hpp"
#include "tools/tools_fixture.hpp"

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

// The answer of an action whose handler is not part of the build yet.
Expect not_built() {
  return {"not built", [](const Json& result) {
            ASSERT_EQ(result.size(), 1u) << result.dump();
            EXPECT_NE(result.at("error").get<std::string>().find("is not available in this build"), std::string::npos);
          }};
}

// The unknown-action refusal of a tool, worded from the catalogue.
std::string unknown_action_text(const std::string& tool, const Json& action) {
  const Param* param = TOOLSHAPE.at(tool).find_param("action");
  const std::string prefix = tool == "status" ? "Unknown status action: " : "Unknown action: ";
  return prefix + kit::text_form(action) + ". Must be one of: " + kit::join(*param->enum_, ", ");
}

// Until the wiki's handlers arrive, each wiki call answers like an unknown action.
Expect wiki_interim(const std::string& action) { return refusal(unknown_action_text("wiki", action)); }

// ---- valid calls -----------------------------------------------------------------

struct ValidCall {
  std::string tool;
  Json arguments;
  Expect expect;
};

const std::vector<ValidCall>& valid_calls() {
  static const std::vector<ValidCall> rows{
      // status
      {"status", {{"action", "check"}}, not_built()},
      {"status",
       {{"action", "reindex"}, {"paths", Json::array({"app/services/orders.py"})}, {"clear_existing", true}},
       golden("calls/status_reindex.json")},
      {"status",
       {{"action", "reindex"}},
       exactly({{"_requires_reindex", true}, {"paths", nullptr}, {"clear_existing", false}})},
      {"status", {{"action", "perf_stats"}}, not_built()},
      {"status", {{"action", "report"}}, exactly({{"_requires_report", true}})},
      // search
      {"search", {{"action", "symbols"}, {"query", "user"}}, not_built()},
      {"search", {{"action", "code"}, {"query", "def "}, {"is_regex", false}}, not_built()},
      {"search", {{"action", "definition"}, {"query", "UserService"}}, not_built()},
      {"search", {{"action", "semantic"}, {"query", "place an order"}}, not_built()},
      // symbol
      {"symbol", {{"action", "detail"}, {"fqn", "core.accounts.USER"}}, not_built()},
      {"symbol", {{"action", "references"}, {"fqn", "core.accounts.USER"}}, not_built()},
      {"symbol", {{"action", "callers"}, {"fqn", "core.accounts.USER"}, {"depth", 2}}, not_built()},
      {"symbol", {{"action", "hierarchy"}, {"fqn", "core.accounts.USER"}, {"direction", "both"}}, not_built()},
      {"symbol", {{"action", "similar"}, {"fqn", "core.accounts.USER"}, {"similarity_threshold", 0.4}}, not_built()},
      // file
      {"file",
       {{"action", "symbols"}, {"path", "app/services/orders.py"}, {"kinds", Json::array({"function"})}},
       not_built()},
      {"file", {{"action", "imports"}, {"path", "app/services/orders.py"}}, not_built()},
      {"file", {{"action", "related"}, {"path", "app/services/orders.py"}}, not_built()},
      // files
      {"files", {{"pattern", "**/*.py"}, {"include_stats", true}}, not_built()},
      // architecture
      {"architecture", {{"action", "components"}}, not_built()},
      {"architecture", {{"action", "dependencies"}}, not_built()},
      {"architecture", {{"action", "endpoints"}, {"limit", 10}}, not_built()},
      // git
      {"git", {{"action", "changes"}}, not_built()},
      {"git", {{"action", "hotspots"}, {"group_by", "component"}}, not_built()},
      {"git", {{"action", "diff"}}, not_built()},
      // quality
      {"quality", {{"action", "dead_code"}}, not_built()},
      {"quality", {{"action", "duplicates"}, {"min_lines", 3}}, not_built()},
      {"quality", {{"action", "circular_deps"}, {"level", "file"}}, not_built()},
      {"quality", {{"action", "impact"}, {"fqn", "core.accounts.USER"}}, not_built()},
      // context
      {"context", {{"action", "task"}, {"task", "add a discount to orders"}}, not_built()},
      {"context", {{"action", "delta"}}, not_built()},
      {"context", {{"action", "docs"}, {"include", Json::array({"readme"})}}, not_built()},
      {"context", {{"action", "trace"}, {"trace", "File \"app/services/orders.py\", line 3"}}, not_built()},
      // tests
      {"tests", {{"action", "recommended"}, {"changed_files", Json::array({"app/services/orders.py"})}}, not_built()},
      {"tests", {{"action", "for_file"}, {"path", "app/services/orders.py"}}, not_built()},
      {"tests", {{"action", "code_for_test"}, {"path", "tests/test_a.py"}}, not_built()},
      // explore
      {"explore", {{"query", "how are orders placed"}}, not_built()},
      // remember
      {"remember", {{"action", "store"}, {"key", "k"}, {"value", "v"}}, not_built()},
      {"remember", {{"action", "recall"}, {"key", "k"}}, not_built()},
      {"remember", {{"action", "list"}}, not_built()},
      {"remember", {{"action", "forget"}, {"key", "k"}}, not_built()},
      // wiki
      {"wiki", {{"action", "ask"}, {"query", "how are orders placed"}}, wiki_interim("ask")},
      {"wiki", {{"action", "generate"}}, wiki_interim("generate")},
      {"wiki", {{"action", "status"}}, wiki_interim("status")},
      {"wiki", Json::object(), wiki_interim("status")},
      {"wiki", {{"action", "list"}}, wiki_interim("list")},
      {"wiki", {{"action", "read"}, {"page_id", "overview"}}, wiki_interim("read")},
      {"wiki", {{"action", "export"}}, wiki_interim("export")},
      {"wiki", {{"action", "lint"}}, wiki_interim("lint")},
      {"wiki", {{"action", "plan"}, {"replan", true}}, wiki_interim("plan")},
      {"wiki", {{"action", "page_context"}, {"page_id", "overview"}}, wiki_interim("page_context")},
      {"wiki",
       {{"action", "save_page"}, {"page_id", "overview"}, {"content", "# Overview"}},
       wiki_interim("save_page")},
      // config
      {"config", {{"action", "list"}}, not_built()},
      {"config", {{"action", "get"}, {"section", "wiki"}, {"key", "enabled"}}, not_built()},
      {"config", {{"action", "set"}, {"section", "wiki"}, {"key", "enabled"}, {"value", "true"}}, not_built()},
      {"config", {{"action", "reset"}, {"section", "wiki"}, {"key", "enabled"}}, not_built()},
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
  static void SetUpTestSuite() { shop_ = new IndexedShop(); }
  static void TearDownTestSuite() {
    delete shop_;
    shop_ = nullptr;
  }

  // One call; fails the test when it throws or answers with no object.
  static Json call(const std::string& tool, const Json& arguments) {
    ToolContext context{shop_->repo(), shop_->root()};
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
