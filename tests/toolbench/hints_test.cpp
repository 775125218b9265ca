// Next-step hints: which key answers a tool and action, the example values
// taken from a result, and the shared tables of the tool handlers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "toolbench/hints.hpp"
#include "toolbench/tables.hpp"
#include "toolshape/toolshape.hpp"

namespace zn {
namespace {

using kit::Json;
using Names = std::vector<std::string>;

// Keeps the order of the names, which matters because examples are taken from the front of the
// list: {"A", "B"} becomes {"symbols": [{"fqn": "A"}, {"fqn": "B"}]}.
Json with_symbols(const Names& fqns) {
  Json symbols = Json::array();
  for (const auto& f : fqns) symbols.push_back(Json{{"fqn", f}});
  return Json{{"symbols", symbols}};
}

// The hinted tools of a result, and the example each hint carries ("" for none).
Names tools_of(const Json& result) {
  Names out;
  // The member must exist: at() throws when it is missing, so a result without hints has to be
  // checked with contains() before it comes here.
  for (const Json& step : result.at("next_steps")) out.push_back(step.at("tool"));
  return out;
}
Names examples_of(const Json& result) {
  Names out;
  // The default keeps a place for a hint without an example, so position i here belongs to
  // position i of tools_of.
  for (const Json& step : result.at("next_steps")) out.push_back(step.value("example_fqn", ""));
  return out;
}

// Pins the keys, their order and the total number of hints, and checks that each hint leads to a
// tool listed in ALL_TOOLS.
TEST(NextSteps, TableShape) {
  Names keys;
  size_t hints = 0;
  for (const auto& [key, list] : NEXT_STEPS) {
    keys.push_back(key);
    hints += list.size();
    for (const NextStep& hint : list) {
      EXPECT_NE(std::find(ALL_TOOLS.begin(), ALL_TOOLS.end(), hint.tool), ALL_TOOLS.end()) << key;
    }
  }
  // A key is a bare tool name (the first ten) or a tool and action joined by a colon. The vectors
  // are compared in order, so moving an entry fails as well as adding one.
  EXPECT_EQ(keys, (Names{"status", "search", "symbol", "file", "files", "architecture", "git", "quality", "context",
                         "tests", "search:symbols", "search:definition", "symbol:callers", "symbol:references",
                         "git:changes", "git:diff", "quality:dead_code"}));
  // Summed over all lists, so a hint added or dropped under an existing key shows up even though
  // the keys still match.
  EXPECT_EQ(hints, 32u);
}

// The key for tool and action together wins; without one the bare tool's key is used. "search"
// with "symbols" has its own entry, while "code", an empty action and a null action all get the
// hints of "search". A tool with neither key, such as "explore", gets no member.
TEST(NextSteps, KeyChoice) {
  struct Row {
    std::string tool;
    // Json rather than a string, so that a null action and a number (the "status" row) can be
    // passed too; both fall back to the tool's own key.
    Json action;
    Names hinted;  // empty: no next_steps member at all
  };
  const std::vector<Row> rows{
      {"search", "symbols", {"symbol", "symbol"}},
      {"search", "code", {"symbol", "file"}},
      {"search", "", {"symbol", "file"}},
      {"search", nullptr, {"symbol", "file"}},
      {"search", "definition", {"symbol", "file"}},
      {"symbol", "detail", {"symbol", "file", "quality"}},
      {"symbol", "hierarchy", {"symbol", "file", "quality"}},
      {"symbol", "callers", {"quality", "symbol"}},
      {"symbol", "references", {"quality", "symbol"}},
      {"git", "hotspots", {"tests", "context"}},
      {"git", "diff", {"context", "tests"}},
      {"quality", "dead_code", {"symbol"}},
      {"quality", "impact", {"symbol", "tests"}},
      {"architecture", "components", {"files", "quality"}},
      {"status", Json(5), {"search", "context"}},
      {"explore", nullptr, {}},
      {"remember", "store", {}},
      {"wiki", "ask", {}},
      {"config", "list", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tool + " " + row.action.dump());
    Json result = Json{{"error", "Symbol not found: x"}};
    // The function changes its argument in place and returns a reference to it; comparing the
    // addresses proves that no copy comes back.
    Json& same = _add_next_steps(result, row.tool, row.action);
    EXPECT_EQ(&same, &result);
    if (row.hinted.empty()) {
      EXPECT_FALSE(result.contains("next_steps"));
      continue;
    }
    EXPECT_EQ(tools_of(result), row.hinted);
    // An error result offers no example.
    for (const std::string& example : examples_of(result)) EXPECT_EQ(example, "");
  }
  // The definition key has its own reasons.
  Json definition = Json::object();
  // "definition" hints the same tools as plain "search", symbol then file, so the row above cannot
  // tell which key was chosen. Only the reason texts can.
  _add_next_steps(definition, "search", "definition");
  EXPECT_EQ(definition["next_steps"][0]["reason"], "Get full details at the definition");
  // The exact text also shows that a hint without an example has just the tool and the reason,
  // with no empty example_fqn.
  EXPECT_EQ(kit::json_dumps(definition["next_steps"][1]),
            "{\"tool\": \"file\", \"reason\": \"See other symbols in the definition file\"}");
}

TEST(NextSteps, Examples) {
  struct Row {
    std::string name;
    Json result;
    Names examples;
  };
  // A symbols list that is present but empty still stops the lookup in results, so "R" is not
  // offered; the file paths are read all the same.
  Json empty_symbols_then_results = Json{
      {"symbols", Json::array()}, {"results", Json::array({Json{{"fqn", "R"}}})}, {"files", Json::array({"f.py"})}};
  // The limit counts elements, not finds: "a" has no fqn but uses up one of the three places, so
  // "D" is never reached.
  Json second_has_fqn =
      Json{{"symbols", Json::array({Json{{"name", "a"}}, Json{{"fqn", "B"}}, Json{{"fqn", "C"}}, Json{{"fqn", "D"}}})}};
  // The top-level fqn takes the first of three places: P, R and S are kept and T falls out.
  Json top_and_symbols = with_symbols({"R", "S", "T"});
  top_and_symbols["fqn"] = "P";
  const std::vector<Row> rows{
      {"symbols", with_symbols({"A", "B"}), {"A", "B"}},
      {"five symbols", with_symbols({"A", "B", "C", "D", "E"}), {"A", "B", "C"}},
      {"empty symbols end the search", empty_symbols_then_results, {"f.py"}},
      {"only the first three elements", second_has_fqn, {"B", "C"}},
      {"top-level fqn first", top_and_symbols, {"P", "R", "S"}},
      {"changed files", Json{{"changed_files", Json::array({"a.py", Json{{"path", "b.py"}}, 7})}}, {"a.py", "b.py"}},
      {"files before changed files",
       Json{{"files", Json::array({Json{{"path", "x.py"}}})}, {"changed_files", Json::array({"y.py"})}},
       {"x.py"}},
      {"a top-level fqn that is no text", Json{{"fqn", 5}, {"files", Json::array({"z.py"})}}, {"z.py"}},
      {"nothing", Json{{"error", "x"}}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Names found;
    // get throws on a value that is not text, so this also requires each example to be a string;
    // the 7 among the changed files must have been skipped.
    for (const Json& value : _extract_fqns_from_result(row.result)) found.push_back(value.get<std::string>());
    EXPECT_EQ(found, row.examples);
  }
}

TEST(NextSteps, ExampleGoesToSymbolFileAndTestsHintsOnly) {
  Json result = with_symbols({"A", "B", "C", "D", "E"});
  _add_next_steps(result, "search", "symbols");
  // Five symbols are on offer, yet both hints carry the first one; the later examples are not
  // spread over the hints.
  EXPECT_EQ(examples_of(result), (Names{"A", "A"}));

  Json quality = Json{{"fqn", "X"}, {"symbols", Json::array({Json{{"fqn", "Y"}}})}};
  _add_next_steps(quality, "quality", "impact");
  EXPECT_EQ(examples_of(quality), (Names{"X", "X"}));

  Json status = with_symbols({"A"});
  _add_next_steps(status, "status");
  EXPECT_EQ(examples_of(status), (Names{"", ""}));  // search and context never carry one

  // Applied twice, one list, the same list.
  Json twice = with_symbols({"A"});
  _add_next_steps(twice, "symbol", "callers");
  // Copied before the second call, because that call writes into the same object. Appending
  // instead of replacing would leave four hints here, not two.
  const Json once = twice;
  _add_next_steps(twice, "symbol", "callers");
  EXPECT_EQ(twice, once);

  // A result that is no object is left as it is.
  Json list = Json::array({1, 2});
  EXPECT_EQ(_add_next_steps(list, "search"), Json::array({1, 2}));
}

TEST(HandlerTables, Constants) {
  EXPECT_EQ(_ERROR_DISABLE_THRESHOLD, 5);
  EXPECT_EQ(_FAST_INDEXING_PHASES, (std::set<std::string>{"finalizing", "creating edges", "resolving references"}));
  EXPECT_EQ(_EXPLORE_STOPWORDS.size(), 20u);
  // The size above fixes the total; these six words are only a sample of the set.
  for (const char* word : {"which", "the", "is", "do", "into", "how"}) EXPECT_EQ(_EXPLORE_STOPWORDS.count(word), 1u);
  EXPECT_EQ(_SEMANTIC_SHORTLIST, 30);
  // Wrapped in std::string so that the characters are compared; two char pointers would be
  // compared by address.
  EXPECT_EQ(std::string(_SEMANTIC_QUESTION_VERSION), "search-rerank-1");
  EXPECT_EQ(std::string(_CHUNK_QUESTION_VERSION), "ask-filter-1");
  EXPECT_EQ(_CHUNK_STATE_CHARS, 1500);
  EXPECT_DOUBLE_EQ(_CHUNK_RELEVANCE_MIN, 0.45);
  EXPECT_DOUBLE_EQ(_CHUNK_INJECTION_MAX, 0.7);
  EXPECT_DOUBLE_EQ(_ANSWERABLE_MIN, 0.3);
  EXPECT_DOUBLE_EQ(_SEMANTIC_EXISTS_MIN, 0.3);
  EXPECT_EQ(toolbench_logger().name(), "zelto_norvak.toolbench");
}

}  // namespace
}  // namespace zn
