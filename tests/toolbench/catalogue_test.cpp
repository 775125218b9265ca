// The tool catalogue: the parameter tables, the descriptions and tiers, and
// the two forms derived from them (the MCP tools list with its input schemas,
// and the command-line options of the query command). The tools lists per
// profile are pinned by golden files whose text is exactly what agents read.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "toolbench/tools_fixture.hpp"
#include "toolblurbs/toolblurbs.hpp"
#include "toolshape/toolshape.hpp"

namespace zn {
namespace {

using kit::Json;
using testing_support::expect_golden;
using Names = std::vector<std::string>;

const Names kToolOrder{"status",  "search",  "symbol", "file",    "files",    "architecture", "git",
                       "quality", "context", "tests",  "explore", "remember", "wiki",         "config"};

Names keys_of(const Json& object) {
  Names names;
  for (const auto& [key, value] : object.items()) names.push_back(key);
  return names;
}

const Param& param_of(const std::string& tool, const std::string& name) {
  const Param* p = TOOLSHAPE.at(tool).find_param(name);
  if (!p) throw std::runtime_error(tool + " has no " + name);
  return *p;
}

// ---- the parameter tables ------------------------------------------------------

TEST(ToolCatalogue, FourteenToolsInOneOrderEverywhere) {
  EXPECT_EQ(ALL_TOOLS, kToolOrder);
  Names shape, blurbs;
  for (const auto& [name, schema] : TOOLSHAPE) {
    shape.push_back(name);
    EXPECT_EQ(schema.name, name);
  }
  for (const auto& [name, blurb] : TOOLBLURBS) blurbs.push_back(name);
  EXPECT_EQ(shape, kToolOrder);
  EXPECT_EQ(blurbs, kToolOrder);
}

TEST(ToolCatalogue, ParameterCountsAndActions) {
  struct Row {
    std::string tool;
    size_t params;
    Names actions;  // empty: no action parameter
  };
  const std::vector<Row> rows{
      {"status", 3, {"check", "reindex", "perf_stats", "report"}},
      {"search", 12, {"symbols", "code", "definition", "semantic"}},
      {"symbol", 8, {"detail", "references", "callers", "hierarchy", "similar"}},
      // limit and offset page a file's symbols.
      {"file", 8, {"symbols", "imports", "related"}},
      {"files", 7, {}},
      {"architecture", 5, {"components", "dependencies", "endpoints"}},
      {"git", 10, {"changes", "hotspots", "diff"}},
      {"quality", 12, {"dead_code", "duplicates", "circular_deps", "impact"}},
      {"context", 13, {"task", "delta", "docs", "trace"}},
      {"tests", 7, {"recommended", "for_file", "code_for_test"}},
      {"explore", 4, {}},
      {"remember", 4, {"store", "recall", "list", "forget"}},
      {"wiki",
       13,
       {"ask", "generate", "status", "list", "read", "export", "lint", "plan", "page_context", "save_page"}},
      {"config", 4, {"list", "get", "set", "reset"}},
  };
  size_t total = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tool);
    const ToolSchema& schema = TOOLSHAPE.at(row.tool);
    EXPECT_EQ(schema.params.size(), row.params);
    total += schema.params.size();
    if (row.actions.empty()) {
      EXPECT_EQ(schema.find_param("action"), nullptr);
    } else {
      const Param& action = schema.params.front();
      EXPECT_EQ(action.name, "action");
      EXPECT_EQ(action.type, "string");
      EXPECT_TRUE(action.required);
      EXPECT_EQ(action.enum_, row.actions);
    }
  }
  EXPECT_EQ(total, 110u);
}

TEST(ToolCatalogue, RequiredParametersAreFewAndArraysAreArraysEverywhere) {
  std::set<std::string> required;
  std::set<std::string> arrays, scalars;
  for (const auto& [tool, schema] : TOOLSHAPE) {
    for (const Param& p : schema.params) {
      if (p.required && p.name != "action") required.insert(tool + "." + p.name);
      if (p.type == "array") {
        arrays.insert(p.name);
        EXPECT_EQ(p.items_type, "string") << tool << "." << p.name;
      } else {
        scalars.insert(p.name);
        EXPECT_FALSE(p.items_type) << tool << "." << p.name;
      }
      if (p.name == "offset") {
        EXPECT_EQ(p.default_, Json(0)) << tool;
        EXPECT_EQ(p.minimum, Json(0)) << tool;
        EXPECT_FALSE(p.maximum) << tool;
      }
    }
  }
  EXPECT_EQ(required, (std::set<std::string>{"search.query", "explore.query", "symbol.fqn", "file.path"}));
  const std::set<std::string> expected_arrays{"paths",        "kinds",   "relationship_types",
                                              "prefer_kinds", "include", "changed_files"};
  EXPECT_EQ(arrays, expected_arrays);
  EXPECT_EQ(get_array_params(), expected_arrays);
  for (const std::string& name : arrays) EXPECT_EQ(scalars.count(name), 0u) << name;
}

TEST(ToolCatalogue, SharedNamesKeepTheirOwnDefaultsAndBounds) {
  struct Row {
    std::string tool, param, type;
    std::optional<Json> default_, minimum, maximum;
  };
  const std::vector<Row> rows{
      {"search", "limit", "integer", Json(20), Json(1), Json(200)},
      {"symbol", "limit", "integer", Json(50), Json(1), Json(200)},
      {"architecture", "limit", "integer", Json(50), Json(1), Json(200)},
      {"git", "limit", "integer", Json(50), Json(1), Json(200)},
      {"tests", "limit", "integer", Json(50), Json(1), Json(200)},
      {"wiki", "limit", "integer", Json(50), Json(1), Json(200)},
      {"files", "limit", "integer", Json(100), Json(1), Json(500)},
      {"file", "limit", "integer", Json(200), Json(1), Json(1000)},
      {"quality", "limit", "integer", Json(100), Json(1), Json(500)},
      // No default of its own: a call without it takes the configured
      // context.default_token_budget.
      {"context", "token_budget", "integer", std::nullopt, Json(100), Json(16000)},
      {"explore", "token_budget", "integer", Json(2000), Json(500), Json(8000)},
      {"wiki", "token_budget", "integer", Json(6000), Json(500), Json(20000)},
      {"symbol", "depth", "integer", Json(1), Json(1), Json(10)},
      {"quality", "depth", "integer", Json(3), Json(1), Json(5)},
      {"explore", "depth", "string", Json("standard"), std::nullopt, std::nullopt},
      {"symbol", "similarity_threshold", "number", Json(0.5), Json(0.0), Json(1.0)},
      {"quality", "similarity_threshold", "number", Json(0.7), Json(0.0), Json(1.0)},
      // Bounds without a default too.
      {"wiki", "top_k", "integer", std::nullopt, Json(1), Json(50)},
      // Unset, unlike every other source_only: symbol search decides by itself.
      {"search", "source_only", "boolean", std::nullopt, std::nullopt, std::nullopt},
      {"git", "since", "string", Json("7d"), std::nullopt, std::nullopt},
      // No fixed default: the repository's default branch is detected.
      {"git", "base_branch", "string", std::nullopt, std::nullopt, std::nullopt},
      {"context", "base_branch", "string", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tool + "." + row.param);
    const Param& p = param_of(row.tool, row.param);
    EXPECT_EQ(p.type, row.type);
    EXPECT_EQ(p.default_, row.default_);
    EXPECT_EQ(p.minimum, row.minimum);
    EXPECT_EQ(p.maximum, row.maximum);
  }
  // Floating-point bounds stay floating-point.
  EXPECT_TRUE(param_of("symbol", "similarity_threshold").minimum->is_number_float());
  EXPECT_TRUE(param_of("search", "limit").minimum->is_number_integer());
}

TEST(ToolCatalogue, BooleanDefaults) {
  const std::set<std::string> true_by_default{
      "search.case_sensitive", "file.include_private",       "file.resolve_internal",   "symbol.source_only",
      "context.source_only",   "context.include_call_graph", "tests.include_transitive"};
  for (const auto& [tool, schema] : TOOLSHAPE) {
    for (const Param& p : schema.params) {
      if (p.type != "boolean") continue;
      const std::string name = tool + "." + p.name;
      if (name == "search.source_only") {
        EXPECT_FALSE(p.default_);
      } else {
        EXPECT_EQ(p.default_, Json(true_by_default.count(name) > 0)) << name;
      }
    }
  }
  // Every section the configuration tool takes, the decision section too.
  EXPECT_EQ(param_of("config", "section").enum_,
            (Names{"index", "branches", "context", "service", "daemon", "generation", "wiki", "decision"}));
}

TEST(ToolCatalogue, SmallTables) {
  EXPECT_TRUE(PARAM_NAME_MAPPINGS.empty());
  EXPECT_EQ(_PROFILE_TIERS.at("full"), std::nullopt);
  EXPECT_EQ(_PROFILE_TIERS.at("core"), (std::set<std::string>{"core"}));
  EXPECT_EQ(_PROFILE_TIERS.at("minimal"), (std::set<std::string>{"core"}));
  EXPECT_EQ(_MUTATION_ACTIONS.size(), 4u);
}

TEST(ToolCatalogue, MutationTest) {
  struct Row {
    std::string tool;
    Json action;
    bool mutates;
  };
  const std::vector<Row> rows{
      {"status", "reindex", true},  {"remember", "store", true},     {"remember", "forget", true},
      {"wiki", "generate", true},   {"wiki", "save_page", true},     {"config", "set", true},
      {"config", "reset", true},    {"status", "check", false},      {"status", "report", false},
      {"config", "SET", false},     {"wiki", "export", false},       {"wiki", "lint", false},
      {"wiki", "plan", false},      {"wiki", "page_context", false}, {"remember", "recall", false},
      {"files", "reindex", false},  {"explore", "store", false},     {"status", nullptr, false},
      {"remember", Json(5), false}, {"nope", "set", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(_is_mutation(row.tool, row.action), row.mutates) << row.tool << " " << row.action.dump();
  }
  EXPECT_FALSE(_is_mutation("status"));
}

// ---- descriptions --------------------------------------------------------------

TEST(ToolDescriptions, TextsAndTiers) {
  EXPECT_EQ(get_full_description("files"),
            "List indexed files with filtering.\nReturns: file paths, paginated.\nEx: files(pattern=\"**/*.py\")");
  EXPECT_EQ(get_full_description("nope"), "");
  EXPECT_EQ(get_full_description(""), "");
  EXPECT_EQ(TOOLBLURBS.at("files").short_(), "List indexed files with filtering.");
  EXPECT_EQ(TOOLBLURBS.at("wiki").short_(),
            "Zevo-dezu: ask questions, generate/update, lint, or read the codebase wiki.");
  EXPECT_EQ(ToolDescription{"one line"}.short_(), "one line");
  EXPECT_EQ(ToolDescription{""}.short_(), "");
  EXPECT_EQ(ToolDescription{"x"}.tier, "core");

  Names extended;
  for (const auto& [name, blurb] : TOOLBLURBS) {
    EXPECT_EQ(blurb.full(), blurb.description);
    EXPECT_EQ(blurb.description.back() != '\n', true) << name;
    if (blurb.tier == "extended") extended.push_back(name);
  }
  EXPECT_EQ(extended, (Names{"architecture", "quality", "context", "tests", "wiki", "config"}));
  EXPECT_EQ(_all_tiers(), (std::set<std::string>{"core", "extended"}));

  auto annotations = TOOLBLURBS.at("status").annotations();
  EXPECT_TRUE(annotations.empty());
  annotations["x"] = "y";
  EXPECT_TRUE(TOOLBLURBS.at("status").annotations().empty());
}

// ---- the MCP tools list ---------------------------------------------------------

TEST(ToolsList, GoldenPerProfile) {
  expect_golden(get_mcp_tools_list(), "tools_list_full.json");
  expect_golden(get_mcp_tools_list("core"), "tools_list_core.json");
}

TEST(ToolsList, ProfilesAndFallbacks) {
  const Json full = get_mcp_tools_list("full");
  const Json core = get_mcp_tools_list("core");
  ASSERT_EQ(full.size(), 14u);
  ASSERT_EQ(core.size(), 8u);
  EXPECT_EQ(get_mcp_tools_list("minimal"), core);
  EXPECT_EQ(get_mcp_tools_list(""), full);
  EXPECT_EQ(get_mcp_tools_list("everything"), full);
  Names names;
  for (const Json& entry : core) names.push_back(entry["name"]);
  EXPECT_EQ(names, (Names{"status", "search", "symbol", "file", "files", "git", "explore", "remember"}));
  for (const Json& entry : full) {
    EXPECT_EQ(keys_of(entry), (Names{"name", "description", "inputSchema", "annotations"}));
    EXPECT_EQ(entry["annotations"], Json::object());
  }
}

TEST(ToolsList, InputSchemas) {
  // The worked example: the schema of status.
  EXPECT_EQ(kit::json_dumps(get_mcp_schema("status")),
            "{\"type\": \"object\", \"properties\": {\"action\": {\"type\": \"string\", \"description\": \"Action: "
            "'check' (index status), 'reindex' (force reindex), 'perf_stats' (tool timing metrics), 'report' "
            "(regenerate REPORT.md)\", \"enum\": [\"check\", \"reindex\", \"perf_stats\", \"report\"]}, \"paths\": "
            "{\"type\": \"array\", \"description\": \"Specific paths to reindex (reindex only)\", \"items\": "
            "{\"type\": \"string\", \"maxLength\": 4096}, \"maxItems\": 1000}, \"clear_existing\": {\"type\": "
            "\"boolean\", \"description\": \"Clear existing data before reindex (reindex only)\", \"default\": "
            "false}}, \"required\": [\"action\"]}");

  const Json files = get_mcp_schema("files");
  EXPECT_EQ(files["properties"].size(), 7u);
  EXPECT_EQ(files["required"], Json::array());

  const Json search = get_mcp_schema("search")["properties"];
  EXPECT_EQ(keys_of(search["offset"]), (Names{"type", "description", "default", "minimum"}));
  EXPECT_EQ(search["offset"]["minimum"], 0);
  EXPECT_EQ(keys_of(search["source_only"]), (Names{"type", "description"}));
  const Json top_k = get_mcp_schema("wiki")["properties"]["top_k"];
  EXPECT_EQ(keys_of(top_k), (Names{"type", "description", "minimum", "maximum"}));
  EXPECT_EQ(kit::json_dumps(get_mcp_schema("symbol")["properties"]["similarity_threshold"]["minimum"]), "0.0");

  const Json empty = get_mcp_schema("nope");
  EXPECT_EQ(kit::json_dumps(empty), "{\"type\": \"object\", \"properties\": {}, \"required\": []}");

  // Each call builds anew: what a caller changes does not come back.
  Json list = get_mcp_tools_list();
  list[0]["name"] = "changed";
  EXPECT_EQ(get_mcp_tools_list()[0]["name"], "status");
}

// ---- the command line -------------------------------------------------------------

TEST(CommandLineOptions, OptionRecords) {
  struct Row {
    std::string tool, option;
    CliValueType type;
    bool required;
    std::string help;
  };
  const std::vector<Row> rows{
      {"search", "--limit", CliValueType::INTEGER, false, "Max results (default: 20)"},
      {"search", "--is-regex", CliValueType::BOOLEAN, false, "Treat query as regex pattern (code only)"},
      {"search", "--query", CliValueType::STRING, true,
       "Search pattern (SQL LIKE for symbols, text/regex for code, name for definition, natural language for "
       "semantic)"},
      {"symbol", "--similarity-threshold", CliValueType::NUMBER, false,
       "Minimum similarity score 0.0-1.0 (similar only) (default: 0.5)"},
      {"quality", "--similarity-threshold", CliValueType::NUMBER, false,
       "Minimum similarity score for duplicates (duplicates only) (default: 0.7)"},
      {"git", "--since", CliValueType::STRING, false,
       "Time spec (e.g., 7d, 24h, 30d, ISO date). Changes: default 7d, hotspots: default 30d (default: 7d)"},
      {"status", "--paths", CliValueType::STRING, false, "Specific paths to reindex (reindex only)"},
      {"context", "--include-call-graph", CliValueType::BOOLEAN, false,
       "Include callers of changed symbols (delta only)"},
      {"explore", "--depth", CliValueType::STRING, false,
       "Exploration depth: quick, standard, or deep (default: standard)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tool + " " + row.option);
    bool seen = false;
    for (const CliParam& p : get_cli_params(row.tool)) {
      if (p.option != row.option) continue;
      seen = true;
      EXPECT_EQ(p.type, row.type);
      EXPECT_EQ(p.required, row.required);
      EXPECT_EQ(p.help, row.help);
    }
    EXPECT_TRUE(seen);
  }
  EXPECT_TRUE(get_cli_params("nope").empty());
  EXPECT_EQ(get_cli_params("status").front().option, "--action");
}

TEST(CommandLineOptions, KebabCase) {
  const std::vector<std::pair<std::string, std::string>> rows{
      {"include_call_graph", "include-call-graph"}, {"__x", "--x"}, {"limit", "limit"}, {"Mixed_Case", "Mixed-Case"}};
  for (const auto& [snake, kebab] : rows) EXPECT_EQ(snake_to_kebab(snake), kebab);
}

TEST(CommandLineOptions, QueryCommandsFollowTheCatalogue) {
  const std::vector<QueryCommand> commands = get_query_commands();
  ASSERT_EQ(commands.size(), 14u);
  for (size_t i = 0; i < commands.size(); ++i) {
    const QueryCommand& c = commands[i];
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(c.tool, kToolOrder[i]);
    EXPECT_EQ(c.command, c.tool);  // every tool name is one word
    EXPECT_EQ(c.help, TOOLBLURBS.at(c.tool).short_());
    EXPECT_EQ(c.description, get_full_description(c.tool));
    const std::vector<CliParam> cli = get_cli_params(c.tool);
    ASSERT_EQ(c.options.size(), cli.size());
    for (size_t k = 0; k < cli.size(); ++k) {
      EXPECT_EQ(c.options[k].flag, cli[k].option);
      EXPECT_EQ(c.options[k].help, cli[k].help);
      EXPECT_EQ(c.options[k].flag, "--" + snake_to_kebab(c.options[k].param));
    }
  }
  const QueryCommand& file = commands[3];
  EXPECT_EQ(file.options[2].param, "kinds");
  EXPECT_TRUE(file.options[2].is_list);
  EXPECT_FALSE(file.options[1].is_list);
  const QueryCommand& symbol = commands[2];
  EXPECT_EQ(symbol.options[5].param, "direction");
  EXPECT_EQ(symbol.options[5].choices, (Names{"ancestors", "descendants", "both"}));
  EXPECT_EQ(symbol.options[5].default_, Json("both"));
  EXPECT_EQ(symbol.options[0].choices, (Names{"detail", "references", "callers", "hierarchy", "similar"}));
  EXPECT_TRUE(symbol.options[0].required);
  EXPECT_FALSE(commands[0].options[1].default_);
}

}  // namespace
}  // namespace zn
