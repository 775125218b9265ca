// The `query` command: the tree generated from the catalogue (options, their
// conversions and usage errors), the listing, and real calls through a daemon
// with the stand-in worker, which sends a "status.update" before every reply.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include "cli/cli.hpp"
#include "kit/json.hpp"
#include "kit/text.hpp"
#include "querycli/querycli.hpp"
#include "support/daemon_sandbox.hpp"
#include "toolshape/toolshape.hpp"
#include "utils/process.hpp"
#include "support/flavour.hpp"

namespace zn::querycli {
namespace {

namespace fs = std::filesystem;
using kit::Json;
using testing::DaemonSandbox;

struct Parsed {
  bool ok = false;
  std::string error;
  cli::Args args;
};

Parsed parse(std::vector<std::string> words) {
  Parsed out;
  auto app = cli::create_parser(out.args);
  words.insert(words.begin(), "zelto-norvak");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  try {
    app->parse(static_cast<int>(argv.size()), argv.data());
    out.ok = true;
  } catch (const CLI::ParseError& e) {
    out.error = e.what();
  }
  return out;
}

TEST(QueryTree, ParameterObjects) {
  struct Case {
    std::vector<std::string> words;
    std::string params;  // compact JSON of the parameter object
  };
  const std::vector<Case> cases = {
      {{"query", "status", "--action", "check"}, R"({"action": "check"})"},
      // Boolean forms; absent booleans are not sent.
      {{"query", "search", "--action", "code", "--query", "x", "--is-regex"},
       R"({"action": "code", "query": "x", "is_regex": true})"},
      {{"query", "search", "--action", "code", "--query", "x", "--is-regex", "YES"},
       R"({"action": "code", "query": "x", "is_regex": true})"},
      {{"query", "search", "--action", "code", "--query", "x", "--is-regex", "1"},
       R"({"action": "code", "query": "x", "is_regex": true})"},
      {{"query", "search", "--action", "code", "--query", "x", "--is-regex", "off"},
       R"({"action": "code", "query": "x", "is_regex": false})"},
      {{"query", "search", "--action", "code", "--query", "x", "--is-regex", "FALSE"},
       R"({"action": "code", "query": "x", "is_regex": false})"},
      // Parameter order is the tool's, not the command line's; the last of
      // two values counts; percent signs pass unchanged; 0 is sent.
      {{"query", "search", "--limit", "5", "--query", "%User%", "--action", "symbols", "--limit", "7", "--offset", "0"},
       R"({"action": "symbols", "query": "%User%", "limit": 7, "offset": 0})"},
      // Lists: trimmed, empty pieces dropped; a lone comma is an empty list.
      {{"query", "status", "--action", "reindex", "--paths", " a.py , ,b.py,"},
       R"({"action": "reindex", "paths": ["a.py", "b.py"]})"},
      {{"query", "status", "--action", "reindex", "--paths", ","}, R"({"action": "reindex", "paths": []})"},
      // --pretty is no parameter.
      {{"query", "status", "--action", "check", "--pretty"}, R"({"action": "check"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kit::join(c.words, " "));
    Parsed p = parse(c.words);
    ASSERT_TRUE(p.ok) << p.error;
    ASSERT_TRUE(p.args.query.tool.has_value());
    EXPECT_EQ(kit::json_dumps(_build_params(p.args.query, _kebab_to_snake(*p.args.query.tool))), c.params);
  }
  Parsed pretty = parse({"query", "status", "--action", "check", "--pretty"});
  EXPECT_TRUE(pretty.args.query.pretty);
}

// A command line without `query` is parsed by a tree without the tool
// commands: what it shows and what it parses must not tell the two apart.
TEST(QueryTree, TheTreeWithoutToolCommandsIsTheSameForEveryOtherCommand) {
  cli::Args full_args, lean_args;
  auto full = cli::create_parser(full_args);
  auto lean = cli::create_parser(lean_args, false);
  EXPECT_EQ(lean->help(), full->help());
  for (std::vector<std::string> words : std::vector<std::vector<std::string>>{
           {"zelto-norvak", "--repo-root", "/r", "status", "--json"},
           {"zelto-norvak", "daemon", "start", "-f"},
           {"zelto-norvak", "mcp"},
           {"zelto-norvak", "start", "--parent-pid", "42"}}) {
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    cli::Args a, b;
    auto x = cli::create_parser(a);
    auto y = cli::create_parser(b, false);
    x->parse(static_cast<int>(argv.size()), argv.data());
    y->parse(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(x->get_subcommands().front()->get_name(), y->get_subcommands().front()->get_name());
    EXPECT_EQ(a.repo_root, b.repo_root);
    EXPECT_EQ(a.json_output, b.json_output);
    EXPECT_EQ(a.foreground, b.foreground);
    EXPECT_EQ(a.parent_pid, b.parent_pid);
  }
  // Named, `query` reaches its tools through the program as ever.
  const CapturedRun run = run_captured({ZN_PROGRAM_PATH, "query", "--help"}, ".", 60.0);
  EXPECT_EQ(run.returncode, 0) << run.stderr_bytes;
  EXPECT_NE(run.stdout_bytes.find("search"), std::string::npos) << run.stdout_bytes;
}

TEST(QueryTree, NumbersAndUsageErrors) {
  // A number option given an integer sends a float.
  std::string number_tool, number_flag, number_param;
  for (const QueryCommand& command : get_query_commands())
    for (const QueryOption& option : command.options)
      if (option.type == CliValueType::NUMBER && number_tool.empty()) {
        number_tool = command.command;
        number_flag = option.flag;
        number_param = option.param;
      }
  ASSERT_FALSE(number_tool.empty());
  std::vector<std::string> words = {"query", number_tool, number_flag, "1"};
  for (const QueryCommand& command : get_query_commands())
    if (command.command == number_tool)
      for (const QueryOption& option : command.options)
        if (option.required) words.insert(words.end(), {option.flag, "x"});
  Parsed p = parse(words);
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(kit::json_dumps(_build_params(p.args.query, number_tool)[number_param]), "1.0");

  const std::vector<std::vector<std::string>> rejected = {
      {"query", "status"},                      // required --action missing
      {"query", "search", "--action", "code"},  // required --query missing
      {"query", "bogus"},                       // no such tool
      {"query", "search", "--action", "code", "--query", "x", "--limit", "2.5"},
      {"query", "search", "--action", "code", "--query", "x", "--is-regex", "maybe"},
      {"query", "search", "--action", "code", "--query", "x", "--is-regex", " true"},
      {"query", "status", "--action", "check", "--query", "x"},  // another tool's option
      {"query", "status", "--action", "check", "--schema"},      // --schema belongs to query
  };
  for (const auto& r : rejected) {
    SCOPED_TRACE(kit::join(r, " "));
    EXPECT_FALSE(parse(r).ok);
  }
  Parsed bad_bool = parse({"query", "search", "--action", "code", "--query", "x", "--is-regex", "maybe"});
  EXPECT_NE(bad_bool.error.find("Invalid boolean value: maybe. Use true/false."), std::string::npos) << bad_bool.error;

  // --schema with a tool beside it: the tool's missing options are no error.
  Parsed schema = parse({"query", "--schema", "status"});
  EXPECT_TRUE(schema.ok) << schema.error;
  EXPECT_TRUE(schema.args.query.schema);
}

TEST(QueryTree, ListParamsAndBooleans) {
  EXPECT_FALSE(_parse_list_param(std::nullopt).has_value());
  EXPECT_EQ(*_parse_list_param(" a , b ,,c "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(_parse_list_param("").value().empty());
  for (const char* yes : {"true", "TRUE", "1", "yes", "On"}) EXPECT_TRUE(_parse_bool(yes)) << yes;
  for (const char* no : {"false", "0", "No", "OFF"}) EXPECT_FALSE(_parse_bool(no)) << no;
  EXPECT_THROW(_parse_bool("maybe"), std::invalid_argument);
  EXPECT_EQ(_kebab_to_snake("source-only"), "source_only");
}

TEST(QueryTree, SchemaListing) {
  const Json tools = get_tools_schema();
  ASSERT_EQ(tools.size(), ALL_TOOLS.size());
  ASSERT_EQ(tools.size(), 14u);
  for (size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i]["name"], ALL_TOOLS[i]);
    std::vector<std::string> keys;
    for (const auto& [k, v] : tools[i].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "parameters"}));
    EXPECT_EQ(tools[i]["parameters"], get_mcp_schema(ALL_TOOLS[i]));
  }
}

TEST(QueryTree, ResultForms) {
  Json result = Json::object();
  result["name"] = "caf\u00e9 \U0001F600";
  result["list"] = Json::array({1, 2});
  EXPECT_EQ(_format_result(result, false), R"({"name": "caf\u00e9 \ud83d\ude00", "list": [1, 2]})");
  EXPECT_EQ(_format_result(result, true),
            "{\n  \"name\": \"caf\\u00e9 \\ud83d\\ude00\",\n  \"list\": [\n    1,\n    2\n  ]\n}");
}

class QueryCalls : public ::testing::Test {
 protected:
  QueryCalls() : repo_(box_.make_repo("project")) {}
  CapturedRun in_repo(const std::vector<std::string>& args) const { return box_.program(args, repo_); }

  DaemonSandbox box_;
  fs::path repo_;
};

TEST_F(QueryCalls, StatusesAndOutput) {
  CapturedRun run = in_repo({"--help"});
  EXPECT_NE(run.stdout_bytes.find("Query the codebase index (CLI fallback for MCP tools)"), std::string::npos);
  // Listing and usage start nothing.
  run = in_repo({"query", "--schema", "status"});
  EXPECT_EQ(run.returncode, 0);
  EXPECT_EQ(kit::json_loads(run.stdout_bytes)["tools"].size(), 14u);
  run = in_repo({"query"});
  EXPECT_EQ(run.returncode, 1);
  EXPECT_EQ(run.stdout_bytes.rfind("Usage: zelto-norvak query <tool> [options]\n"
                                   "       zelto-norvak query --schema  (get JSON schema for AI agents)\n\n"
                                   "Available tools:\n  status\n  search\n",
                                   0),
            0u);
  EXPECT_NE(run.stdout_bytes.find("  config\n\nUse 'zelto-norvak query <tool> --help' for tool options.\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(box_.state_file()));
  run = in_repo({"query", "status"});
  EXPECT_EQ(run.returncode, 2);
  EXPECT_TRUE(run.stdout_bytes.empty());

  // A real call: the worker's "status.update" comes first and is passed
  // over; the reply is the message with the request's id.
  run = in_repo({"query", "search", "--action", "symbols", "--query", "%User%"});
  ASSERT_EQ(run.returncode, 0) << run.stdout_bytes << run.stderr_bytes;
  EXPECT_EQ(run.stdout_bytes, R"({"tool": "search", "params": {"action": "symbols", "query": "%User%"}})"
                              "\n");
  run = in_repo({"query", "status", "--action", "check", "--pretty"});
  ASSERT_EQ(run.returncode, 0) << run.stderr_bytes;
  EXPECT_EQ(run.stdout_bytes, "{\n  \"tool\": \"status\",\n  \"params\": {\n    \"action\": \"check\"\n  }\n}\n");

  // A directory that is no repository is refused with the path and the reason.
  const fs::path plain = box_.dir() / "plain";
  fs::create_directories(plain);
  run = box_.program({"--repo-root", plain.string(), "query", "status", "--action", "check"});
  EXPECT_EQ(run.returncode, 1);
  EXPECT_EQ(run.stdout_bytes, "{\"error\": \"Path is not a git repository: " + plain.string() +
                                  ". Run it inside a git working tree, or name one before the command: zelto-norvak "
                                  "--repo-root DIR query\"}\n");
}

}  // namespace
}  // namespace zn::querycli
