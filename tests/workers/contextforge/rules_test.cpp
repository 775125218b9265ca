// The text rules of context packs, each a table: keywords, CamelCase parts,
// the test-path rule, name match and relevance scores, docstring parameters,
// recommendations and the token estimate.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "storage/repository/repository.hpp"
#include "storage/storage_fixture.hpp"
#include "workers/contextforge/contextforge.hpp"

namespace zn {
namespace {

using kit::Json;
using testing_support::TempDir;

Symbol sym(const std::string& name, const std::string& kind, const std::string& fqn, bool exported = false,
           std::optional<int64_t> id = std::nullopt) {
  return Symbol(id, 1, name, kind, fqn, 1, 2, std::nullopt, exported);
}

class ContextRules : public ::testing::Test {
 protected:
  TempDir dir_;
  std::unique_ptr<Repository> repo_ = create_repository(dir_.path() / "index.db");
  ContextBuilder builder_{*repo_};
};

TEST_F(ContextRules, KeywordsKeepPunctuationAndAddCamelCaseParts) {
  struct Case {
    std::string task;
    std::vector<std::string> keywords;
  };
  const Case cases[] = {
      {"Fix the login error.", {"login", "error."}},
      {"Fix UserService.getById crash", {"userservice.getbyid", "crash", "user", "service.get"}},
      {"Fix, then update", {"fix,"}},
      {"fix the a of to by", {}},
      {"", {}},
      {"  parse   PARSE parse  ", {"parse"}},
      {"Ölçü ÜberWidget", {"ölçü", "überwidget", "über", "widget"}},
  };
  for (const Case& c : cases) EXPECT_EQ(builder_._extract_keywords(c.task), c.keywords) << c.task;
}

TEST_F(ContextRules, CamelCaseSplitsBeforeEveryCapitalButTheFirst) {
  struct Case {
    std::string word;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {"FooBar", {"Foo", "Bar"}},
      {"getUserName", {"get", "User", "Name"}},
      {"XMLParser", {"X", "M", "L", "Parser"}},
      {"snake_case", {"snake_case"}},
      {"", {}},
      {"a1B2", {"a1", "B2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ContextBuilder::_split_camel_case(c.word), c.parts) << c.word;
}

TEST_F(ContextRules, TestFileRule) {
  const std::pair<std::string, bool> cases[] = {
      {"tests/unit/a.py", true},   {"Tests/Foo.java", true},    {"src/tests/a.py", true},
      {"src/foo_test.go", true},   {"web/app.spec.ts", true},   {"src\\latest\\a.py", true},
      {"spec/x.rb", true},         {"__tests__/x.js", true},    {"test_utils.py", false},
      {"src/contest/a.py", false}, {"src/testing/a.py", false}, {"app/services/orders.py", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(ContextBuilder::_is_test_file(path), expected) << path;
}

TEST_F(ContextRules, NameMatchTakesTheBestKeyword) {
  const std::vector<std::string> user = {"user"};
  EXPECT_EQ(ContextBuilder::_calculate_name_match(sym("User", "class", "app.User"), user), 1.0);
  EXPECT_EQ(ContextBuilder::_calculate_name_match(sym("UserService", "class", "app.UserService"), user), 0.8);
  EXPECT_EQ(ContextBuilder::_calculate_name_match(sym("getUser", "function", "app.getUser"), user), 0.6);
  EXPECT_EQ(ContextBuilder::_calculate_name_match(sym("save", "method", "app.user.save"), user), 0.4);
  EXPECT_EQ(ContextBuilder::_calculate_name_match(sym("save", "method", "app.save"), user), 0.0);
  EXPECT_EQ(ContextBuilder::_calculate_name_match(sym("UserService", "class", "x"), {"user", "service"}), 0.8);
  EXPECT_EQ(ContextBuilder::_calculate_name_match(sym("User", "class", "x"), {}), 0.0);
}

TEST_F(ContextRules, RelevanceScoresByKindExportAndPreference) {
  struct Case {
    Symbol symbol;
    std::vector<std::string> keywords;
    std::optional<std::vector<std::string>> prefer;
    double score;
  };
  const Case cases[] = {
      {sym("f", "function", "m.f", true), {"zzz"}, std::nullopt, 0.3 * 1.8},
      {sym("v", "variable", "m.v", true), {"zzz"}, std::nullopt, 0.3 * 0.3},
      {sym("v", "variable", "m.v", true), {"zzz"}, std::vector<std::string>{"variable"}, 0.3 * 0.3 * 1.5},
      {sym("i", "import", "m.i", true), {"zzz"}, std::nullopt, 0.3},
      {sym("User", "class", "m.User", true), {"user"}, std::nullopt, (0.5 + 0.3) * 2.5},
      {sym("User", "class", "m.User", true), {"user"}, std::vector<std::string>{"class"}, (0.5 + 0.3) * 2.5 * 1.5},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(builder_._calculate_relevance_score(c.symbol, c.keywords, c.prefer), c.score) << c.symbol.name();
  }
}

TEST_F(ContextRules, RankingDropsLowScoresSortsByRoundedScoreThenKindAndPinsSeeds) {
  // No ids: no centrality, no paths; all keep their computed scores.
  const std::vector<Symbol> candidates = {
      sym("helper", "variable", "m.helper", true),    // 0.09: dropped
      sym("imp", "import", "m.imp", true),            // 0.3: stays (equal to the threshold)
      sym("run", "function", "m.run", true),          // 0.54
      sym("mod", "module", "m.mod", false),           // fqn match: 0.2 * 1.5, ties with imp
      sym("Thing", "class", "m.Thing", false),        // 0.5 * 2.5
      sym("Shape", "interface", "m.Shape", false),    // fqn match: 0.2 * 2.5
      sym("Other", "class", "m.Shape.Other", false),  // 0.2 * 2.5: ties with Shape, same priority
  };
  const auto ranked = builder_._rank_symbols(candidates, {"thing", "m.shape", "m.mod"});
  std::vector<std::string> names;
  for (const auto& r : ranked) names.push_back(r.symbol.name());
  // The rounded score first (0.30000000000000004 and 0.3 are one key), then
  // the kind's priority, then the candidates' order.
  EXPECT_EQ(names, (std::vector<std::string>{"Thing", "run", "Shape", "Other", "mod", "imp"}));

  // Seeds score 10.0, 9.999, ... in their given order, whatever they would
  // score otherwise (the variable alone would be dropped).
  const std::vector<Symbol> with_ids = {sym("Thing", "class", "m.Thing", false, 901),
                                        sym("helper", "variable", "m.helper", true, 902),
                                        sym("run", "function", "m.run", true, 903)};
  const auto seeded = builder_._rank_symbols(with_ids, {"thing"}, false, std::nullopt, {{903, 0}, {902, 1}});
  ASSERT_EQ(seeded.size(), 3u);
  EXPECT_EQ(seeded[0].symbol.name(), "run");
  EXPECT_DOUBLE_EQ(seeded[0].score, 10.0);
  EXPECT_EQ(seeded[1].symbol.name(), "helper");
  EXPECT_DOUBLE_EQ(seeded[1].score, 9.999);
  EXPECT_EQ(seeded[2].symbol.name(), "Thing");
  EXPECT_TRUE(builder_._rank_symbols({}, {"x"}).empty());
}

TEST_F(ContextRules, ParametersOfTheThreeDocstringStyles) {
  struct Case {
    std::string doc;
    Json parameters;  // null: none
  };
  const Case cases[] = {
      {"Do it.\n\nArgs:\n    a: first one\n    b: second one\n\nReturns:\n    nothing\n",
       Json::parse(R"([{"name":"a","description":"first one"},{"name":"b","description":"second one"}])")},
      {"Args:\n    path (str): where\n    mode: how\n",
       Json::parse(R"([{"name":"path","description":"where","type":"str"},{"name":"mode","description":"how"}])")},
      {"Args:\n    a: one\n    (note): x\n    b: two\n", Json::parse(R"([{"name":"a","description":"one"}])")},
      {":param x: the x\n   more about x\n:type x: int\n",
       Json::parse(R"([{"name":"x","description":"the x\n   more about x","type":"int"}])")},
      {":param int x: typed first\n", nullptr},
      {"/**\n * @param {string} name - the name\n * @param age years\n */",
       Json::parse(R"([{"name":"name","description":"- the name\n *","type":"string"},)"
                   R"({"name":"age","description":"years\n */"}])")},
      {"Args:\n    x: from google\n:param x: from sphinx\n:type x: int\n",
       Json::parse(R"([{"name":"x","description":"from google"}])")},
      {"Just prose, nothing else.", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const auto got = ContextBuilder::_extract_parameters(c.doc);
    if (c.parameters.is_null()) {
      EXPECT_FALSE(got.has_value()) << c.doc;
    } else {
      ASSERT_TRUE(got.has_value()) << c.doc;
      EXPECT_EQ(Json(*got), c.parameters) << c.doc;
    }
  }
  EXPECT_FALSE(ContextBuilder::_extract_parameters(std::nullopt).has_value());
}

TEST_F(ContextRules, RecommendationsFollowCountKindsAndTaskWords) {
  const Json fn = {{"kind", "function"}};
  const Json method = {{"kind", "method"}};
  const std::string none = "No matching symbols found. Try broader search terms.";
  const std::string few = "Few symbols matched. Consider exploring related components.";
  const std::string funcs = "Found functions - consider their test requirements.";
  const std::string api = "Check for related API handlers and middleware.";
  struct Case {
    std::string task;
    std::vector<Json> symbols;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"parse it", {}, {none}},
      {"add an endpoint with tests", {}, {none, api}},
      {"WRITE TESTS", {fn}, {few, funcs}},
      {"WRITE TESTS", {method, method}, {few}},
      {"the capital city", {fn, fn, fn, fn, fn}, {api}},
      {"latest release", {fn, fn, fn, fn, fn}, {funcs}},
      {"test the api", {fn, method}, {few, funcs, api}},
      {"x", {Json::object()}, {few}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ContextBuilder::_generate_recommendations(c.task, c.symbols), c.messages) << c.task;
  }
}

TEST_F(ContextRules, TokenEstimateCountsCodePoints) {
  const std::pair<std::string, int64_t> cases[] = {
      {"", 0},
      {"abc", 1},
      {"abcdefg", 1},
      {"abcdefgh", 2},
      {std::string(4000, 'x'), 1000},
      {"ééé", 1},
      {std::string(44, 'x'), 11},
  };
  for (const auto& [text, tokens] : cases) EXPECT_EQ(estimate_tokens(text), tokens) << text;
  EXPECT_EQ(estimate_tokens("abcdefgh", 2.0), 4);
  EXPECT_THROW(estimate_tokens("abc", 0.0), std::invalid_argument);
}

TEST_F(ContextRules, EmptyPackToDictHasTheFixedShape) {
  builder_.set_indexing_status(true, 40);
  const ContextPack pack = builder_.build_context_pack({.task = "the of and"});
  const Json dict = pack.to_dict();
  EXPECT_EQ(
      kit::json_dumps(dict),
      R"({"symbols": [], "files": [], "recommendations": ["No matching symbols found. Try broader search terms."], )"
      R"("tokens_used": 0, "indexing_in_progress": true, "progress": 40})");
  builder_.set_indexing_status(false);
  EXPECT_EQ(builder_.build_context_pack({.task = "x"}).progress, 100);
}

}  // namespace
}  // namespace zn
