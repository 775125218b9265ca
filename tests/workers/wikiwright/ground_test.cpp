// Page grounding: the budget and the repository overview, own symbols with
// their deep treatment, snippets and callees, the activity, tests, cycles and
// file-edge blocks, gap targets, topic candidates, module digests, the
// business context and the assembled grounding pack of a page, over real
// projects indexed by the real indexer in real git repositories and a
// scripted chat service on loopback.

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include <fmt/format.h>

#include "kit/log.hpp"
#include "kit/text.hpp"
#include "workers/contextforge/contextforge.hpp"
#include "workers/reportwright/reportwright.hpp"
#include "workers/wikiwright/graph.hpp"
#include "workers/wikiwright/ground_fixture.hpp"
#include "workers/wikiwright/plan.hpp"

namespace zn {
namespace {

using kit::Json;
using testing_support::chat_answer;
using testing_support::file_text;
using testing_support::GroundProject;
using testing_support::HttpStub;
using testing_support::page;
using testing_support::stub_chat_config;
using testing_support::StubReply;
using testing_support::write_file;
using Files = std::map<std::string, std::string>;

std::string repeat_lines(const std::string& prefix, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

// A Python function of `body_lines` statement lines after its def line.
std::string py_function(const std::string& name, int body_lines, const std::vector<std::string>& calls = {}) {
  std::string out = "def " + name + "():\n";
  for (const std::string& call : calls) out += "    " + call + "()\n";
  for (int i = 0; i < body_lines; ++i) out += "    v" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  return out + "    return 0\n\n\n";
}

}  // namespace

// The size scale follows the production surface; a stored surface stands in
// for a large project.
struct WikiPlannerTestAccess {
  static void set_production_paths(WikiPlanner& planner, std::vector<std::string> paths) {
    planner.prod_paths_cache_ = std::move(paths);
  }
};

namespace {

// ---- budget and overview ------------------------------------------------------------------

TEST(GroundBudget, ScaleBudgetAndCutFollowTheSizeOfTheSurface) {
  GroundProject project(Files{{"a.py", "def a():\n    return 1\n"}});
  auto generator = project.generator();
  struct ScaleCase {
    size_t files;
    double scale;
  };
  for (const ScaleCase& c : {ScaleCase{0, 0.5}, {24, 0.5}, {25, 0.75}, {149, 0.75}, {150, 1.0}}) {
    WikiPlannerTestAccess::set_production_paths(generator->_planner(), std::vector<std::string>(c.files, "x.py"));
    EXPECT_EQ(generator->_size_scale(), c.scale) << c.files;
  }
  struct BudgetCase {
    int64_t setting;
    double scale;
    long long budget;
  };
  for (const BudgetCase& c :
       {BudgetCase{16000, 0.5, 8000}, {16000, 0.75, 12000}, {16000, 1.0, 16000}, {1500, 0.5, 1000}, {0, 1.0, 1000}}) {
    project.wiki_.answer_token_budget = kit::Json(c.setting);
    generator->budget_scale_ = c.scale;
    EXPECT_EQ(generator->_answer_budget(), c.budget) << c.setting << " x " << c.scale;
  }
  EXPECT_EQ(WikiGenerator::_truncate_to_tokens(std::string(43, 'a'), 10), std::string(43, 'a'));
  EXPECT_EQ(WikiGenerator::_truncate_to_tokens(std::string(44, 'a'), 10), std::string(40, 'a'));
  EXPECT_EQ(WikiGenerator::_truncate_to_tokens("", 0), "");
  EXPECT_EQ(WikiGenerator::_truncate_to_tokens("abc", 0), "");
  // Code points, not bytes.
  EXPECT_EQ(WikiGenerator::_truncate_to_tokens(std::string(5, 'x') + "\u00e9\u00e9\u00e9\u00e9", 1), "xxxx");
}

TEST(GroundOverview, FilesAreReadContainedCappedAndLeniently) {
  GroundProject project(Files{{"a.py", "def a():\n    return 1\n"}});
  auto generator = project.generator();
  const auto root = project.root();
  write_file(root / "big.txt", std::string(10000, 'b'));
  write_file(root / "crlf.txt", "one\r\ntwo\rthree\n");
  write_file(root / "bad.txt", std::string("ok\xff\xfe", 4));
  write_file(root / "outside" / "secret.txt", "secret");
  std::filesystem::create_directories(root / "adir");
  ::symlink((root / "outside" / "secret.txt").c_str(), (root / "link.txt").c_str());
  EXPECT_EQ(generator->_read_text(root / "missing.txt"), "");
  EXPECT_EQ(generator->_read_text(root / "adir"), "");
  EXPECT_EQ(generator->_read_text(root / "big.txt"), std::string(4000, 'b'));
  EXPECT_EQ(generator->_read_text(root / "big.txt", 10), std::string(10, 'b'));
  EXPECT_EQ(generator->_read_text(root / "crlf.txt"), "one\ntwo\nthree\n");
  EXPECT_EQ(generator->_read_text(root / "bad.txt"), "ok\ufffd\ufffd");
  EXPECT_EQ(generator->_read_text(root / "link.txt"), "") << "a link below the root is not followed";
  EXPECT_EQ(generator->_read_text(root / ".." / "elsewhere.txt"), "");

  auto readme = [&] { return generator->_find_readme().value_or("").string(); };
  EXPECT_EQ(readme(), "");
  write_file(root / "readme.md", "x");
  write_file(root / "README.rst", "x");
  EXPECT_EQ(readme(), (root / "README.rst").string());
  std::filesystem::remove(root / "README.rst");
  std::filesystem::create_directories(root / "README.md");
  write_file(root / "README", "x");
  EXPECT_EQ(readme(), (root / "README").string());
}

TEST(GroundOverview, ComponentSummaryListsProductionComponentsAndTheirDependencies) {
  GroundProject project(Files{{"api/routes.py", "from core.model import build\n\n\ndef route():\n    return build()\n"},
                              {"core/model.py", "def build():\n    return 1\n\n\ndef other():\n    return 2\n"}});
  auto generator = project.generator();
  const std::string summary = generator->_components_summary();
  const std::vector<std::string> lines = kit::splitlines(summary);
  ASSERT_GE(lines.size(), 3u) << summary;
  EXPECT_EQ(lines[0], "## Components");
  EXPECT_EQ(lines[1], "");
  const std::regex component(R"(- \*\*[^*]+\*\* \(layer: [a-z]+, \d+ symbols\))");
  EXPECT_TRUE(std::regex_match(lines[2], component)) << lines[2];
  EXPECT_FALSE(kit::ends_with(summary, "\n"));
  if (summary.find("## Dependencies") != std::string::npos) {
    EXPECT_NE(summary.find(" \u2192 "), std::string::npos) << summary;
  }
}

// ---- own symbols, deep treatment, snippets, callees ---------------------------------------

TEST(GroundOwnSymbols, RecordsStopAtTheLimitAcrossFiles) {
  std::map<std::string, std::string> files;
  for (const char* name : {"a", "b", "c"}) {
    std::string text;
    for (int i = 0; i < 40; ++i) text += "def " + std::string(name) + std::to_string(i) + "():\n    return 1\n\n\n";
    text += "def _hidden():\n    return 2\n";
    files[std::string("pkg/") + name + ".py"] = text;
  }
  GroundProject project(files);
  auto generator = project.generator();
  const std::vector<Json> own = generator->_symbols_for_files({"pkg/a.py", "pkg\\b.py", "pkg/c.py", "nope.py"}, 60);
  ASSERT_EQ(own.size(), 60u);
  EXPECT_EQ(own[0]["fqn"].get<std::string>().find("a0") != std::string::npos, true);
  EXPECT_EQ(own[39]["file"], "pkg/a.py");
  EXPECT_EQ(own[40]["file"], "pkg/b.py") << "the caller's path, as a path key";
  const std::vector<std::string> keys = {"fqn", "file",      "kind",      "line",       "end_line",
                                         "sid", "signature", "docstring", "body_digest"};
  std::vector<std::string> got;
  for (auto it = own[0].begin(); it != own[0].end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, keys);
  for (const Json& record : own) EXPECT_EQ(record["fqn"].get<std::string>().find("_hidden"), std::string::npos);
  EXPECT_EQ(generator->_symbols_for_files({"pkg/a.py"}, 0).size(), 1u) << "the check follows the append";
}

TEST(GroundOwnSymbols, DeepTreatmentRanksFanInAndSkipsOneLiners) {
  // f<i> is called by i of the g functions; hot is called by all but spans one line.
  std::string text = "def hot(): return 1\n\n\n";
  for (int i = 1; i <= 7; ++i) text += py_function("f" + std::to_string(i), 2 + (8 - i));
  for (int j = 1; j <= 7; ++j) {
    std::vector<std::string> calls{"hot"};
    for (int i = j; i <= 7; ++i) calls.push_back("f" + std::to_string(i));
    text += py_function("g" + std::to_string(j), 1, calls);
  }
  GroundProject project(Files{{"core.py", text}});
  auto generator = project.generator();
  const std::vector<Json> own = generator->_symbols_for_files({"core.py"}, 60);
  std::set<std::string> deep = generator->_select_deep_treatment(own);
  std::set<std::string> shorts;
  for (const std::string& fqn : deep) shorts.insert(_short(fqn));
  EXPECT_EQ(shorts, (std::set<std::string>{"f2", "f3", "f4", "f5", "f6", "f7"}));
  EXPECT_EQ(generator->hotspots_cache_.has_value(), true) << "the churn is fetched once for the pass";
  std::vector<Json> classes;
  for (const Json& r : own) {
    if (r["kind"] != "function") classes.push_back(r);
  }
  EXPECT_TRUE(generator->_select_deep_treatment(classes).empty());

  std::vector<Json> repeated = {own[0], own[1], own[0]};
  Json other_file = own[0];
  other_file["file"] = "elsewhere.py";
  repeated.push_back(other_file);
  repeated.push_back(Json::object());
  repeated.push_back(Json::object());
  const std::vector<Json> unique = _dedupe_symbols(repeated);
  EXPECT_EQ(unique.size(), 4u);
  EXPECT_EQ(unique[2]["file"], "elsewhere.py");
}

TEST(GroundSnippets, BodiesAreCappedPerSymbolAndPerPage) {
  std::string text;
  for (int i = 0; i < 7; ++i) text += py_function("big" + std::to_string(i), 260);
  text += py_function("ordinary", 300);
  GroundProject project(Files{{"mod.py", text}});
  auto generator = project.generator();
  std::vector<Json> own = generator->_symbols_for_files({"mod.py"}, 60);
  ASSERT_EQ(own.size(), 8u);
  std::set<std::string> deep;
  for (int i = 0; i < 6; ++i) deep.insert(own[i]["fqn"].get<std::string>());
  generator->_attach_snippets(own, deep);
  auto lines_of = [](const Json& r) {
    return r.contains("snippet") ? kit::splitlines(r["snippet"].get<std::string>()).size() : 0u;
  };
  EXPECT_EQ(lines_of(own[0]), 200u);
  EXPECT_EQ(lines_of(own[3]), 200u);
  EXPECT_EQ(lines_of(own[4]), 100u);
  EXPECT_EQ(lines_of(own[5]), 0u);
  EXPECT_EQ(lines_of(own[7]), 0u);
  EXPECT_TRUE(kit::starts_with(own[0]["snippet"].get<std::string>(), "def big0():\n"));

  std::vector<Json> plain = generator->_symbols_for_files({"mod.py"}, 60);
  generator->_attach_snippets(plain, {});
  EXPECT_EQ(lines_of(plain[7]), 50u) << "an ordinary function gets a bounded excerpt";

  // Read ranges: beyond the end of a shortened file, a missing file, a link.
  write_file(project.root() / "short.py", "a\nb\n\n\n");
  EXPECT_EQ(generator->_read_body("short.py", 1, 99, 50), "a\nb");
  EXPECT_EQ(generator->_read_body("short.py", 5, 9, 50), std::nullopt);
  EXPECT_EQ(generator->_read_body("short.py", 2, 1, 50), std::nullopt);
  EXPECT_EQ(generator->_read_body("gone.py", 1, 2, 50), std::nullopt);
  write_file(project.root() / "outside.txt", "x\n");
  ::symlink((project.root() / "outside.txt").c_str(), (project.root() / "alias.py").c_str());
  EXPECT_EQ(generator->_read_body("alias.py", 1, 1, 50), std::nullopt);
  EXPECT_EQ(generator->_read_body("../escape.py", 1, 1, 50), std::nullopt);
}

TEST(GroundCallees, DeepFunctionsListTheirFirstEightCalls) {
  std::string text;
  std::vector<std::string> calls;
  for (int i = 0; i < 12; ++i) {
    text += py_function("step" + std::to_string(i), 1);
    calls.push_back("step" + std::to_string(i));
  }
  text += py_function("hub", 1, calls);
  GroundProject project(Files{{"flow.py", text}});
  auto generator = project.generator();
  std::vector<Json> own = generator->_symbols_for_files({"flow.py"}, 60);
  std::string hub_fqn, step_fqn;
  for (const Json& r : own) {
    if (_short(r["fqn"].get<std::string>()) == "hub") hub_fqn = r["fqn"];
    if (_short(r["fqn"].get<std::string>()) == "step0") step_fqn = r["fqn"];
  }
  generator->_attach_callees(own, {hub_fqn, step_fqn});
  for (const Json& r : own) {
    if (r["fqn"] == hub_fqn) {
      ASSERT_TRUE(r.contains("callees"));
      ASSERT_EQ(r["callees"].size(), 8u);
      EXPECT_TRUE(std::regex_match(r["callees"][0].get<std::string>(), std::regex(R"(step\d+ \[flow\.py:L\d+\])")))
          << r["callees"][0];
    } else {
      EXPECT_FALSE(r.contains("callees")) << r["fqn"] << ": no call edges, or not deep";
    }
  }
}

// ---- activity, tests, cycles, edges -------------------------------------------------------

TEST(GroundBlocks, ActivityFollowsThePagesFilesAndTheChurnOfThePass) {
  GroundProject project(Files{{"app/a.py", "def a():\n    return 1\n"},
                              {"app/b.py", "def b():\n    return 1\n"},
                              {"app/c.py", "def c():\n    return 1\n"}});
  project.change({{"app/b.py", "def b():\n    return 2\n\n\ndef b2():\n    return 3\n"}}, "b again");
  project.change({{"app/b.py", "def b():\n    return 4\n"}}, "b once more");
  auto generator = project.generator();
  const std::string block = generator->_activity_block(page("m", "module", {"app/c.py", "app/b.py", "app/z.py"}));
  EXPECT_EQ(block,
            "## Recent activity (git, last 90d)\n"
            "- app/c.py: 1 commits, +2/-0 (risk 0.05)\n"
            "- app/b.py: 3 commits, +8/-6 (risk 0.15)\n");
  const std::string whole = generator->_activity_block(page("overview", "project"));
  EXPECT_TRUE(kit::starts_with(whole, "## Recent activity (git, last 90d)\n- app/b.py: 3 commits")) << whole;
  for (const char* level : {"flow", "config", "api"})
    EXPECT_EQ(generator->_activity_block(page("x", level, {"app/b.py"})), "") << level;

  // No history: empty churn, asked once per pass.
  GroundProject plain(Files{{"a.py", "def a():\n    return 1\n"}});
  std::filesystem::remove_all(plain.root() / ".git");
  auto quiet = plain.generator();
  EXPECT_EQ(quiet->_activity_block(page("m", "module", {"a.py"})), "");
  ASSERT_TRUE(quiet->hotspots_cache_.has_value());
  EXPECT_TRUE(quiet->hotspots_cache_->empty());
}

TEST(GroundBlocks, TestsCyclesAndEdgesOfTheShop) {
  GroundProject project(
      {{"app/customers.py",
        "def find_customer(name):\n    return lookup(name)\n\n\ndef lookup(name):\n    return name\n"},
       {"app/orders.py",
        "from app.customers import find_customer, lookup\n\n\ndef place_order(name):\n    return "
        "find_customer(name)\n\n\n"
        "def cancel_order(name):\n    return lookup(name)\n"},
       {"app/billing.py", "from app.orders import place_order\n\n\ndef bill(name):\n    return place_order(name)\n"},
       {"tests/test_orders.py",
        "from app.orders import place_order\n\n\ndef test_place():\n    assert place_order('a') == 'a'\n"}});
  auto generator = project.generator();
  EXPECT_EQ(generator->_tests_block(page("orders", "module", {"app/orders.py", "app/customers.py"})),
            "## Tests covering this code\n- tests/test_orders.py (exercises place_order)\n");
  EXPECT_EQ(generator->_tests_block(page("orders", "config", {"app/orders.py"})), "");
  EXPECT_EQ(generator->_tests_block(page("orders", "module")), "");
  EXPECT_EQ(generator->_cycles_block(page("overview", "project")), "");
  EXPECT_EQ(generator->_cycles_block(page("architecture", "project")), "") << "no component cycle here";

  const std::string edges = generator->_dependency_edges_block(page("orders", "module", {"app/orders.py"}));
  const std::string header = kit::join(WikiGenerator::_EDGE_BLOCK_HEADER(), "\n") + "\n";
  ASSERT_TRUE(kit::starts_with(edges, header)) << edges;
  const std::string rest = edges.substr(header.size());
  const std::regex shape(
      "### This page's files depend on\n"
      "- `app/orders.py` -> `app/customers.py` \u2014 (\\d+) refs \\((\\d+) [a-z]+(, \\d+ [a-z]+)*\\)\n\n"
      "### Depended on by\n"
      "- `app/billing.py` -> `app/orders.py` \u2014 \\d+ refs \\(\\d+ [a-z]+(, \\d+ [a-z]+)*\\)\n\n");
  EXPECT_TRUE(std::regex_match(rest, shape)) << rest;
  EXPECT_EQ(generator->_dependency_edges_block(
                page("orders", "module", {"app/orders.py", "app/customers.py", "app/billing.py"})),
            "")
      << "coupling among the page's own files is not listed";
  EXPECT_EQ(generator->_dependency_edges_block(page("api", "api", {"app/orders.py"})), "");
  EXPECT_EQ(generator->_dependency_edges_block(page("dependencies", "dependencies")), "");
  const std::string global = generator->_dependency_edges_block(page("architecture", "project"));
  EXPECT_NE(global.find("### Heaviest edges in the repo\n- `"), std::string::npos) << global;
  EXPECT_EQ(global.find("more_"), std::string::npos);
}

TEST(GroundBlocks, EdgeTablesRankPairsAndSplitTheirResolutions) {
  auto generator_project = std::make_unique<GroundProject>(std::map<std::string, std::string>{{"a.py", "x = 1\n"}});
  auto generator = generator_project->generator();
  std::vector<FileEdge> edges = {
      {"a.py", "b.py", 5, "import"}, {"c.py", "d.py", 7, "local"}, {"a.py", "b.py", 2, "ambiguous"}};
  for (int i = 0; i < 15; ++i) edges.push_back({"x" + std::to_string(i) + ".py", "y.py", 1, "unique"});
  const std::string block = generator->_global_edges_block(edges);
  const std::vector<std::string> lines = kit::splitlines(block);
  ASSERT_EQ(lines.size(), 4u + 1 + 12 + 1);
  EXPECT_EQ(lines[4], "### Heaviest edges in the repo");
  EXPECT_EQ(lines[5], "- `a.py` -> `b.py` \u2014 7 refs (5 import, 2 ambiguous)");
  EXPECT_EQ(lines[6], "- `c.py` -> `d.py` \u2014 7 refs (7 local)") << "equal totals keep their order";
  EXPECT_EQ(lines[7], "- `x0.py` -> `y.py` \u2014 1 refs (1 unique)");
  EXPECT_EQ(lines.back(), "");
  EXPECT_TRUE(kit::ends_with(block, "\n\n"));
  EXPECT_EQ(generator->_global_edges_block({}), "");
}

// A build groups the whole file graph once and every edge block of the pass
// takes its rows from it: each block must be the one the page's own query
// gives, whatever the scope (wide, overlapping, unnormalised, unknown) and
// for the repository-wide table, whose 60 rows are cut among equal weights.
TEST(GroundBlocks, EdgeBlocksFromThePassGraphAreTheBlocksOfThePagesQueries) {
  // pair/x1.py and pair/x2.py reach pair/twin_a.py with equal totals (2 + 2
  // and 3 + 1, sure and guessed), x2 in the heavier row: the graph lists
  // x2's pair first, and x1's even mix keeps the graph's resolution order.
  Files files{{"core/util.py", "def helper():\n    return 1\n\n\ndef other():\n    return helper()\n"},
              {"pair/twin_a.py", "def twin():\n    return 1\n\n\ndef only():\n    return 2\n"},
              {"pair/twin_b.py", "def twin():\n    return 1\n"},
              {"pair/x1.py",
               "def a():\n    only()\n\n\ndef b():\n    only()\n\n\ndef c():\n    twin()\n\n\ndef d():\n  "
               "  twin()\n"},
              {"pair/x2.py",
               "def a():\n    only()\n\n\ndef b():\n    only()\n\n\ndef c():\n    only()\n\n\ndef d():\n  "
               "  twin()\n"},
              {"app/orders.py",
               "from core.util import helper, other\n\n\ndef place():\n    helper()\n    helper()\n    return "
               "other()\n"},
              {"app/billing.py", "from app.orders import place\n\n\ndef bill():\n    return place()\n"},
              {"tests/test_orders.py", "from app.orders import place\n\n\ndef test_place():\n    place()\n"}};
  for (int i = 0; i < 70; ++i) {
    std::string body = "from core.util import helper\n\n\ndef run():\n";
    for (int n = 0; n <= i % 3; ++n) body += "    helper()\n";
    files[fmt::format("gen/m{:02}.py", i)] = body + "    return 0\n";
  }
  GroundProject project(files);
  auto generator = project.generator();
  ASSERT_GT(file_dependency_edges(project.repo()).size(), 60u) << "the repository-wide table must cut its rows";

  const std::vector<PagePlan> plans{
      page("util", "module", {"core/util.py"}),
      page("orders", "module", {"app/orders.py"}),
      page("flow", "flow", {"app/orders.py", "core/util.py", "app/orders.py"}),
      page("slashes", "examples", {"core\\util.py", "gen/m07.py"}),
      page("own", "module", {"app/orders.py", "app/billing.py", "core/util.py"}),
      page("missing", "module", {"nothing.py"}),
      page("architecture", "project"),
      page("architecture", "guide", {"app/billing.py"}),
      page("api", "api", {"app/orders.py"}),
      page("dependencies", "dependencies"),
      page("pair", "module", {"pair/x1.py", "pair/x2.py"}),
  };
  std::vector<std::string> queried;
  for (const PagePlan& plan : plans) queried.push_back(generator->_dependency_edges_block(plan));
  EXPECT_NE(queried[0].find("- _...and "), std::string::npos) << queried[0];
  EXPECT_NE(queried[6].find("### Heaviest edges in the repo"), std::string::npos) << queried[6];
  EXPECT_EQ(queried[5], "");
  EXPECT_EQ(queried[8], "");
  EXPECT_NE(queried[10].find("### This page's files depend on\n"
                             "- `pair/x2.py` -> `pair/twin_a.py` \u2014 4 refs (3 unique, 1 ambiguous)\n"
                             "- `pair/x1.py` -> `pair/twin_a.py` \u2014 4 refs (2 ambiguous, 2 unique)\n"),
            std::string::npos)
      << queried[10];

  generator->_load_pass_file_edges();
  ASSERT_NE(generator->file_edges_cache_, nullptr);
  for (size_t i = 0; i < plans.size(); ++i) {
    EXPECT_EQ(generator->_dependency_edges_block(plans[i]), queried[i]) << plans[i].page_id;
  }
  // The held graph is what the pass saw: blocks read it, not the store.
  project.repo().db().execute("DELETE FROM edges");
  EXPECT_EQ(generator->_dependency_edges_block(plans[1]), queried[1]);
  generator->_drop_pass_file_edges();
  EXPECT_EQ(generator->_dependency_edges_block(plans[1]), "");
}

// Before its page phase a build loads what every page of the pass shares:
// the symbol vectors, the churn, and the file graph when a page gets an
// edge block; a build without pages loads nothing, and the pass's graph is
// gone once the build ends.
TEST(GroundBlocks, ThePagePhaseStartsWithTheSharedInputsLoaded) {
  GroundProject project(Files{{"app/a.py", "from app.b import b\n\n\ndef a():\n    return b()\n"},
                              {"app/b.py", "def b():\n    return 1\n"}});
  const std::vector<Symbol> symbols =
      project.repo().get_symbols_without_embedding(project.embedding_.backend_name(), 10);
  ASSERT_FALSE(symbols.empty());
  project.repo().store_symbol_embedding(*symbols[0].id(), std::vector<double>(32, 0.5),
                                        project.embedding_.backend_name());

  struct Case {
    std::vector<PagePlan> pages;
    size_t vector_indexes;
    bool hotspots;
    bool graph;
  };
  for (const Case& c : {Case{{}, 0, false, false},
                        Case{{page("api", "api", {"app/a.py"}), page("dependencies", "dependencies")}, 1, false, false},
                        Case{{page("overview", "project")}, 1, true, false},
                        Case{{page("api", "api"), page("architecture", "guide")}, 1, true, true},
                        Case{{page("m", "module", {"app/a.py"})}, 1, true, true}}) {
    // A store of its own: the vector index cache starts empty.
    auto repo = create_repository(project.root() / "memory" / "codebase-index" / "index.db");
    auto generator = std::make_unique<WikiGenerator>(*repo, project.root(), "main", nullptr, project.embedding_,
                                                     project.wiki_, project.generation_);
    std::vector<PagePlan> pages = c.pages;
    std::vector<PagePlan*> pointers;
    for (PagePlan& plan : pages) pointers.push_back(&plan);
    generator->_preload_page_grounding(pointers);
    const std::string label = pages.empty() ? "no pages" : pages.back().page_id;
    EXPECT_EQ(repo->cached_vector_indexes_for_testing(), c.vector_indexes) << label;
    EXPECT_EQ(generator->hotspots_cache_.has_value(), c.hotspots) << label;
    EXPECT_EQ(generator->file_edges_cache_ != nullptr, c.graph) << label;
    generator.reset();
    repo->close();
  }

  auto generator = project.generator();
  generator->_load_pass_file_edges();
  EXPECT_GT(generator->generate().pages_built, 0);
  EXPECT_EQ(generator->file_edges_cache_, nullptr) << "the pass's graph ends with the pass";
}

// ---- gap targets and topic candidates -----------------------------------------------------

TEST(GroundTargets, FileAndSymbolTargetsResolveWithinScopeFirst) {
  GroundProject project(Files{{"src/pkg/daemon/manager.py", "def start_manager():\n    return 1\n"},
                              {"lib/config.py", "class Config:\n    pass\n"},
                              {"app/config.py", "class Config:\n    pass\n"},
                              {"pkg/config", "not source\n"}});
  auto generator = project.generator();
  struct Case {
    std::string target;
    std::optional<std::string> path;
  };
  for (const Case& c : {Case{"manager.py", "src/pkg/daemon/manager.py"},
                        {"MANAGER.PY", "src/pkg/daemon/manager.py"},
                        {"src\\pkg\\daemon\\manager.py", "src/pkg/daemon/manager.py"},
                        {"daemon/manager.py", "src/pkg/daemon/manager.py"},
                        {"nothing.py", std::nullopt}}) {
    EXPECT_EQ(generator->_resolve_indexed_path(c.target), c.path) << c.target;
  }
  EXPECT_TRUE(generator->_fetch_need_context({}).empty());
  const std::vector<Json> by_file = generator->_fetch_need_context({"manager.py", "nothing.py"});
  ASSERT_EQ(by_file.size(), 1u);
  EXPECT_EQ(by_file[0]["file"], "src/pkg/daemon/manager.py");

  const std::vector<Json> scoped =
      generator->_fetch_need_context({"Config"}, std::vector<std::string>{"app/config.py"});
  ASSERT_EQ(scoped.size(), 1u);
  EXPECT_EQ(scoped[0]["file"], "app/config.py");
  const std::vector<Json> unscoped =
      generator->_fetch_need_context({"mod.Config", "run()"}, std::vector<std::string>{"elsewhere.py"});
  EXPECT_EQ(unscoped.size(), 2u) << "no match in scope: every match stays";
}

TEST(GroundTargets, TopicCandidatesNeedStoredVectorsOfTheSameBackend) {
  GroundProject project(Files{{"a.py", "def alpha():\n    return 1\n"}});
  auto generator = project.generator();
  EXPECT_TRUE(generator->_hybrid_symbol_candidates("   ").empty());
  EXPECT_TRUE(generator->_hybrid_symbol_candidates("alpha things").empty()) << "no symbol vectors stored";
}

// ---- module digests -----------------------------------------------------------------------

TEST(GroundDigests, DigestsAreMadeReconciledPersistedAndRendered) {
  // Long enough for every cited line below.
  const std::string filler = "\n\n\n\n\n\n\n\n\n\n";
  GroundProject project(
      Files{{"app/a.py", "def a():\n    return 1\n" + filler}, {"app/b.py", "def b():\n    return 1\n" + filler}});
  auto generator = project.generator();
  PagePlan module = page("mod-a", "module", {"app/a.py"});
  module.title = "Caf\u00e9 module";
  module.description = "What a does.";
  std::vector<Json> citations = {Json{{"line_start", 1}}};
  for (int i = 0; i < 8; ++i) citations.push_back(Json{{"path", "app/a.py"}, {"line_start", i + 1}});
  const Json digest = generator->_page_digest(module, "# T\n\nFirst   para\ngraph.\n\nSecond.", citations);
  EXPECT_EQ(digest["summary"], "First para graph.");
  ASSERT_EQ(digest["citations"].size(), 7u);
  EXPECT_EQ(digest["citations"][0], (Json{{"path", "app/a.py"}, {"line_start", 1}, {"line_end", 0}}));

  // Reconcile: digests of module pages without children survive; stored rows fill gaps.
  generator->page_digests_ = Json::object();
  generator->page_digests_["mod-a"] = digest;
  generator->page_digests_["retired"] = digest;
  PagePlan parent = page("parent", "module");
  parent.children = {"mod-a", "mod-b"};
  const PagePlan mod_b = page("mod-b", "module", {"app/b.py"});
  Json existing = Json::object();
  existing["mod-b"] = Json{{"title", ""},
                           {"description", "stored"},
                           {"symbols", Json::array({"b"})},
                           {"citations", Json::array({Json{{"path", "app/b.py"}, {"line_start", 12}}})}};
  generator->_reconcile_digests({page("overview", "project"), parent, module, mod_b}, existing, true);
  ASSERT_EQ(generator->page_digests_.size(), 2u);
  EXPECT_EQ(generator->page_digests_["mod-b"]["title"], "mod-b") << "an empty stored title falls back to the plan";
  EXPECT_EQ(generator->page_digests_["mod-b"]["summary"], "");
  const std::string stored = file_text(project.wiki_dir() / "digests.json");
  EXPECT_NE(stored.find("Caf\u00e9 module"), std::string::npos) << "non-ASCII is written as itself";
  EXPECT_FALSE(kit::ends_with(stored, "\n"));
  auto reloaded = project.generator();
  EXPECT_EQ(reloaded->_load_digests(), generator->page_digests_);

  // Rendering for a synthesis page: every digest but its own, by page id.
  const auto block = generator->_format_digests(page("overview", "project"));
  EXPECT_EQ(block.text,
            "## Module Digests (grounding \u2014 summaries of the detail pages; cite the source files shown, not other "
            "wiki pages)\n"
            "### Caf\u00e9 module\nWhat a does.\nFirst para graph.\n"
            "Sources: [app/a.py:L1-L1] [app/a.py:L2-L2] [app/a.py:L3-L3] [app/a.py:L4-L4] [app/a.py:L5-L5] "
            "[app/a.py:L6-L6]\n"
            "### mod-b\nstored\nKey symbols: b\nSources: [app/b.py:L12-L12]");
  EXPECT_EQ(block.seeds.size(), 8u) << "every verified citation seeds, not only the six shown";
  EXPECT_EQ(block.seeds[0], (Json{{"path", "app/a.py"}, {"line_start", 1}, {"line_end", 1}}));
  EXPECT_EQ(block.files, (std::set<std::string>{"app/a.py", "app/b.py"}));
  EXPECT_TRUE(generator->_format_digests(page("mod-a", "module")).text.find("### Caf") == std::string::npos);
  PagePlan lonely = page("p", "module");
  lonely.children = {"nobody"};
  EXPECT_EQ(generator->_format_digests(lonely).text, "");

  // A page plan of project pages only reconciles to "{}".
  generator->_reconcile_digests({page("overview", "project")}, Json::object(), true);
  EXPECT_EQ(file_text(project.wiki_dir() / "digests.json"), "{}");
  // A file whose members are not objects, or that is no object at all.
  write_file(project.wiki_dir() / "digests.json", R"({"a": [1], "b": 2, "c": {"title": "t"}})");
  EXPECT_EQ(generator->_load_digests(), (Json{{"c", {{"title", "t"}}}}));
  write_file(project.wiki_dir() / "digests.json", "[1, 2]");
  EXPECT_EQ(generator->_load_digests(), Json::object());
}

// ---- business context ---------------------------------------------------------------------

Json ledger() {
  return Json{
      {"project_name", "Ledger"},
      {"problem_solved", "Tracks  team spending"},
      {"key_features", Json::array({Json{{"feature", "Import"}, {"business_value", ""}}, "Export to CSV"})},
      {"domain_entities",
       Json::array({Json{{"name", "Invoice"}, {"responsibility", "A bill"}, {"location", "src\\models\\invoice.py"}}})},
      {"business_rules", Json::array({Json{{"rule", "Totals are never negative"}, {"enforced_in", "lib/rules.py"}}})},
      {"glossary", Json::array({Json{{"term", "GL"}, {"definition", "general ledger"}},
                                Json{{"term", "AP"}, {"definition", ""}}})}};
}

TEST(GroundBusiness, BothRenderingsOfTheLedgerRecord) {
  GroundProject project(Files{{"src/models/invoice.py", "class Invoice:\n    pass\n"}});
  auto generator = project.generator();
  EXPECT_EQ(generator->_format_business_context(ledger()),
            "## Business Context (grounding)\nProject: Ledger\nProblem solved: Tracks  team spending\nKey features:\n"
            "- Import\n- Export to CSV\nDomain entities:\n- Invoice: A bill [src/models/invoice.py]\nBusiness rules:\n"
            "- Totals are never negative (lib/rules.py)\nGlossary:\n- GL: general ledger\n- AP");
  EXPECT_EQ(
      generator->_format_business_anchor(ledger()),
      "## Project Context (anchor)\nProject: Ledger \u2014 Tracks team spending\nGlossary: GL = general ledger; AP");
  const Json empty = {{"project_name", ""}, {"key_features", Json::array()}, {"glossary", Json::array()}};
  EXPECT_EQ(generator->_format_business_context(empty), "");
  EXPECT_EQ(generator->_format_business_anchor(empty), "");
  const Json odd = {{"key_features", Json{{"feature", "x"}}},
                    {"business_rules", Json::array({1, 2})},
                    {"problem_solved", std::string(300, 'p')},
                    {"glossary", Json::array({"plain term"})}};
  EXPECT_EQ(generator->_format_business_context(odd), "## Business Context (grounding)\nProblem solved: " +
                                                          std::string(300, 'p') + "\nBusiness rules:\nGlossary:")
      << "a list that renders no item still has its heading";
  EXPECT_EQ(generator->_format_business_anchor(odd),
            "## Project Context (anchor)\nProject: " + std::string(240, 'p') + "\nGlossary: plain term");
}

TEST(GroundBusiness, TheRecordIsBuiltOnceStoredAndReusedRedacted) {
  GroundProject project(Files{{"README.md", "# Ledger\n\nKeys: AKIAIOSFODNN7EXAMPLE must not leave.\n"},
                              {"app/a.py", "def a():\n    return 1\n"}});
  const auto file = project.wiki_dir() / "business-context.json";
  {
    auto generator = project.generator();
    EXPECT_EQ(generator->_load_or_build_business_context(true, true), std::make_tuple(std::optional<Json>(), 0LL, 0LL));
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  HttpStub stub;
  LLMClient chat(stub_chat_config(stub));
  stub.push(chat_answer("Here it is:\n```json\n{\"project_name\": \"L\u00e9dger\", \"use_cases\": []}\n```", 40, 9));
  auto generator = project.generator(&chat);
  auto [record, tokens_in, tokens_out] = generator->_load_or_build_business_context(true, true);
  ASSERT_EQ(stub.request_count(), 1u);
  EXPECT_EQ(record, (Json{{"project_name", "L\u00e9dger"}, {"use_cases", Json::array()}}));
  EXPECT_EQ(tokens_in, 40);
  EXPECT_EQ(tokens_out, 9);
  EXPECT_EQ(file_text(file), "{\n  \"project_name\": \"L\u00e9dger\",\n  \"use_cases\": []\n}");
  const std::string sent = stub.requests()[0].body;
  EXPECT_NE(sent.find("## README (README.md)"), std::string::npos);
  EXPECT_EQ(sent.find("AKIAIOSFODNN7EXAMPLE"), std::string::npos) << "the summary is redacted before it leaves";

  // Not forced: the stored record, no call. Forced with an unusable or failing reply: the stored record.
  EXPECT_EQ(std::get<0>(generator->_load_or_build_business_context(true, false)), record);
  stub.push(chat_answer("No JSON here."));
  EXPECT_EQ(generator->_load_or_build_business_context(true, true),
            std::make_tuple(std::optional<Json>(record), 0LL, 0LL));
  stub.push(chat_answer("{}"));
  EXPECT_EQ(std::get<0>(generator->_load_or_build_business_context(true, true)), record);
  stub.push(StubReply::json(500, {{"error", "down"}}));
  EXPECT_EQ(generator->_load_or_build_business_context(true, true),
            std::make_tuple(std::optional<Json>(record), 0LL, 0LL));
  EXPECT_EQ(stub.request_count(), 4u);
  EXPECT_EQ(file_text(file), "{\n  \"project_name\": \"L\u00e9dger\",\n  \"use_cases\": []\n}");
  EXPECT_EQ(std::get<0>(generator->_load_or_build_business_context(false, true)), record) << "no model: the stored one";

  // A stored list counts as missing: a build that may call rebuilds it (with
  // a client of its own: the one above met a service that failed on every
  // try, which it does not ask again for a while).
  write_file(file, "[1]");
  stub.push(chat_answer(R"({"project_name": "New"})"));
  LLMClient fresh(stub_chat_config(stub));
  EXPECT_EQ(std::get<0>(project.generator(&fresh)->_load_or_build_business_context(true, false)),
            (Json{{"project_name", "New"}}));
}

// ---- the grounding pack -------------------------------------------------------------------

TEST(GroundPack, WholeBlocksAreChosenInOrder) {
  const std::string a(4800, 'a'), b(4000, 'b'), c(3600, 'c'), tiny(4, 't');
  EXPECT_EQ(WikiGenerator::_assemble_blocks({a, b, c}, 2800), (std::vector<std::string>{a, b}));
  EXPECT_EQ(WikiGenerator::_assemble_blocks({a, b, tiny}, 2200), (std::vector<std::string>{a, b})) << "exact fit kept";
  EXPECT_EQ(WikiGenerator::_assemble_blocks({a, c, tiny}, 1000), (std::vector<std::string>{a}))
      << "a first block is kept whole; nothing after the first misfit";
  EXPECT_TRUE(WikiGenerator::_assemble_blocks({}, 10).empty());
  EXPECT_EQ(_prefer_kinds_for("data"), (std::vector<std::string>{"class", "interface", "struct", "enum"}));
  EXPECT_EQ(_prefer_kinds_for("api"), (std::vector<std::string>{"function", "method", "class"}));
  EXPECT_EQ(_prefer_kinds_for("module"), (std::vector<std::string>{"class", "function", "method"}));
}

std::map<std::string, std::string> shop_files() {
  std::map<std::string, std::string> files{
      {"README.md", "# Shop\n\nSells things.\n"},
      {"pyproject.toml", "[project]\nname = \"shop\"\n"},
      {"package.json", "{\"name\": \"shop\"}\n"},
      {"app/customers.py",
       "def find_customer(name):\n    return lookup(name)\n\n\ndef lookup(name):\n    return name\n"},
      {"app/orders.py",
       "from app.customers import find_customer\n\n\ndef place_order(name):\n    \"\"\"Places an order.\"\"\"\n"
       "    return find_customer(name)\n"},
      {"tests/test_orders.py",
       "from app.orders import place_order\n\n\ndef test_place():\n    assert place_order('a') == 'a'\n"}};
  for (int i = 0; i < 75; ++i)
    files["lib/m" + std::to_string(100 + i) + ".py"] = "def f" + std::to_string(i) + "():\n    return 1\n";
  return files;
}

TEST(GroundPack, AnchorPagesListTheirScopeAndSeedFilesBeforeSymbols) {
  GroundProject project(shop_files());
  auto generator = project.generator();
  std::vector<std::string> files;
  for (int i = 0; i < 75; ++i) files.push_back("lib/m" + std::to_string(100 + i) + ".py");
  files.insert(files.begin(), "app/orders.py");
  PagePlan plan = page("orders", "module", files, "orders place");
  const WikiGenerator::Grounding g = generator->_gather_context(plan);
  const size_t scope = g.text.find("## Files in scope\n- app/orders.py\n- lib/m100.py\n");
  ASSERT_NE(scope, std::string::npos) << g.text;
  EXPECT_NE(g.text.find("- lib/m158.py\n", scope), std::string::npos);
  EXPECT_EQ(g.text.find("- lib/m159.py\n", scope), std::string::npos) << "60 files listed";
  EXPECT_TRUE(std::is_sorted(g.files.begin(), g.files.end()));
  EXPECT_TRUE(std::binary_search(g.files.begin(), g.files.end(), "lib/m174.py"));
  ASSERT_GE(g.seeds.size(), 76u);
  // Whole-file seeds: the file's lines from 1, or no lines when it cannot be read.
  for (size_t i = 0; i < 76; ++i)
    EXPECT_TRUE(!g.seeds[i].contains("line_start") || g.seeds[i]["line_start"] == 1) << i << g.seeds[i];
  EXPECT_EQ(g.seeds[76]["path"], "app/orders.py") << "own symbols come first";
  ASSERT_FALSE(g.symbols.empty());
  EXPECT_TRUE(std::any_of(g.symbols.begin(), g.symbols.begin() + std::min<size_t>(3, g.symbols.size()),
                          [](const std::string& fqn) { return _short(fqn) == "place_order"; }));
  const size_t block = g.text.find("place_order (function) \u2014 app/orders.py:L4\nsignature: ");
  EXPECT_NE(block, std::string::npos) << g.text;
  EXPECT_NE(g.text.find("doc: Places an order."), std::string::npos);
  EXPECT_NE(g.text.find("## Tests covering this code\n- tests/test_orders.py (exercises place_order)\n"),
            std::string::npos);
  EXPECT_EQ(g.text.find("## README"), std::string::npos) << "a module page gets no README";

  // The same page with a plan of another level: no scope, no own symbols.
  plan.level = "api";
  const WikiGenerator::Grounding api = generator->_gather_context(plan);
  EXPECT_EQ(api.text.find("## Files in scope"), std::string::npos);
}

TEST(GroundPack, LevelsPickTheirOverviewBlocks) {
  GroundProject project(shop_files());
  auto generator = project.generator();
  generator->business_context_ = ledger();
  struct Case {
    std::string id, level;
    bool full_context, anchor, readme, components, manifests;
  };
  for (const Case& c : {Case{"overview", "project", true, false, true, true, false},
                        Case{"getting-started", "guide", true, false, true, false, false},
                        Case{"dependencies", "dependencies", false, true, false, true, true},
                        Case{"errors", "errors", false, true, false, false, false}}) {
    const WikiGenerator::Grounding g = generator->_gather_context(page(c.id, c.level, {}, "shop"));
    EXPECT_EQ(kit::starts_with(g.text, "## Business Context (grounding)"), c.full_context) << c.id;
    EXPECT_EQ(kit::starts_with(g.text, "## Project Context (anchor)"), c.anchor) << c.id;
    EXPECT_EQ(g.text.find("## README (README.md)\n# Shop") != std::string::npos, c.readme) << c.id;
    EXPECT_EQ(g.text.find("## Components") != std::string::npos, c.components) << c.id;
    EXPECT_EQ(g.text.find("## Manifest (package.json)\n{\"name\"") != std::string::npos, c.manifests) << c.id;
    EXPECT_EQ(g.text.find("## Manifest (pyproject.toml)") != std::string::npos, c.manifests) << c.id;
  }
}

TEST(GroundPack, TheTextNeverExceedsTheBudgetThroughJointsOrCuts) {
  auto files = shop_files();
  files["README.md"] = "# Shop\n\n" + repeat_lines("A long line of the readme, number ", 400);
  for (int i = 0; i < 30; ++i) {
    files["app/orders.py"] +=
        "\n\ndef order_step" + std::to_string(i) + "(x):\n" + repeat_lines("    y = 1 + ", 20) + "    return x\n";
  }
  GroundProject project(files);
  for (int64_t setting : {1000, 3000, 9000}) {
    project.wiki_.answer_token_budget = kit::Json(setting);
    auto generator = project.generator();
    generator->budget_scale_ = 1.0;
    const long long budget = generator->_answer_budget();
    for (const char* level : {"project", "module"}) {
      const WikiGenerator::Grounding g = generator->_gather_context(
          page(level == std::string("project") ? "overview" : "orders", level, {"app/orders.py"}, "order step readme"));
      EXPECT_LE(estimate_tokens(g.text), budget) << level << " at " << budget;
      EXPECT_FALSE(g.text.empty());
    }
  }
}

}  // namespace
}  // namespace zn
