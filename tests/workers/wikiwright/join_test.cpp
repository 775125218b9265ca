// The generator joined to the real planner, graph, plan of record, prompts
// and lint: whole builds of an indexed fixture project without a chat model
// (steering honoured, aspect and module pages, real structural diagrams) and
// with a scripted loopback chat model planning the module pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "kit/digest.hpp"
#include "kit/regex.hpp"
#include "kit/text.hpp"
#include "workers/pageprompts.hpp"
#include "workers/wikicheck/wikicheck.hpp"
#include "workers/wikiwright/join_fixture.hpp"

namespace zn {
namespace {

using kit::Json;
using testing::HttpStub;
using testing::JoinProject;
using testing::StubReply;
using testing::StubRequest;
using testing::TempDir;

std::vector<std::string> texts(const Json& list) {
  std::vector<std::string> out;
  for (const Json& item : list) out.push_back(item.get<std::string>());
  return out;
}

bool mentions(const std::vector<WikiDiagram>& diagrams, const std::string& needle) {
  return std::any_of(diagrams.begin(), diagrams.end(),
                     [&](const WikiDiagram& d) { return d.second.find(needle) != std::string::npos; });
}

const PagePlan* find_plan(const std::vector<PagePlan>& plans, const std::string& id) {
  auto it = std::find_if(plans.begin(), plans.end(), [&](const PagePlan& p) { return p.page_id == id; });
  return it == plans.end() ? nullptr : &*it;
}

constexpr const char* kSteering =
    "notes: [Speak of the shop as a whole.]\n"
    "exclude_paths: [shop/monitors]\n"
    "emphasis: {\"*\": Keep it short., custom-data-layer: Name the cache.}\n"
    "pages:\n"
    "  - {id: Data layer, paths: [shop/storage], importance: high}\n";

TEST(WikiJoin, StructuralBuildPlansWithTheSteeredPlannerAndLints) {
  JoinProject project;
  project.write_steering(kSteering);
  const WikiBuildResult result = project.build();
  ASSERT_EQ(result.pages_failed, 0) << kit::join(result.errors, "\n");
  EXPECT_FALSE(result.used_llm);

  // Aspect pages for what the project has, the owner's page, and one module
  // page per remaining directory; the excluded directory nowhere.
  EXPECT_EQ(project.row_ids(),
            (std::set<std::string>{"api-endpoints", "architecture", "configuration", "custom-data-layer", "data-models",
                                   "dependencies", "errors", "examples", "flows", "getting-started", "module-core",
                                   "module-shop-api", "module-shop-config", "module-shop-engines", "module-shop-models",
                                   "overview"}));
  const std::string hash = kit::sha256_hex(kSteering);
  for (const Json& row : project.rows()) {
    const std::string id = row["page_id"];
    for (const std::string& path : texts(row["source_files"])) {
      EXPECT_FALSE(path.starts_with("shop/monitors/")) << id;
      if (path.starts_with("shop/storage/") && row["level"] == "module") {
        EXPECT_EQ(id, "custom-data-layer");
      }
    }
    EXPECT_EQ(row["source_hashes"][std::string(STEERING_SENTINEL)], hash) << id;
  }
  EXPECT_EQ(texts(project.row("custom-data-layer")["source_files"]),
            (std::vector<std::string>{"shop/storage/cache_db.py", "shop/storage/errors.py",
                                      "shop/storage/repository.py", "shop/storage/schema.py"}));
  EXPECT_EQ(texts(project.row("getting-started")["source_files"]), (std::vector<std::string>{"README.md"}));

  // The plan of record logged the first build's additions; the lint ran over
  // the stored pages and the manifest carries its summary.
  const std::vector<std::string> log = kit::splitlines(testing::read_all(project.wiki_dir() / "plan-log.jsonl"));
  ASSERT_EQ(log.size(), 1u);
  const Json logged = Json::parse(log[0]);
  std::set<std::string> added;
  for (const Json& amendment : logged["amendments"]) {
    EXPECT_EQ(amendment["action"], "add");
    added.insert(amendment["page_id"].get<std::string>());
  }
  EXPECT_TRUE(added.count("custom-data-layer") && added.count("overview")) << log[0];
  EXPECT_EQ(result.lint["pages"], 16);
  const Json manifest = Json::parse(testing::read_all(project.wiki_dir() / "manifest.json"));
  EXPECT_EQ(manifest["stats"]["lint"], result.lint);
  // The build's lint saw the steering: the excluded file is reported as
  // hidden on purpose, not as a gap in the coverage.
  const Json steered = lint_wiki(project.repo(), "main", project.wiki_dir(), project.root(),
                                 {.steering = {.hash = hash, .exclude_paths = {"shop/monitors"}}});
  EXPECT_EQ(result.lint, steered["summary"]);
  const LintArgs unsteered;
  EXPECT_NE(result.lint, lint_wiki(project.repo(), "main", project.wiki_dir(), project.root(), unsteered)["summary"]);
  bool hidden = false;
  for (const Json& finding : steered["findings"]) {
    hidden = hidden || finding["kind"] == "excluded-paths";
    if (finding["kind"] != "excluded-paths") {
      EXPECT_EQ(finding.dump().find("shop/monitors"), std::string::npos) << finding.dump();
    }
  }
  EXPECT_TRUE(hidden) << steered.dump(1);

  // A second build with nothing changed keeps the plan: no amendment, no page rebuilt.
  const WikiBuildResult again = project.build();
  EXPECT_TRUE(again.amendments.empty());
  EXPECT_EQ(again.pages_built, 0);
  EXPECT_EQ(again.pages_skipped, 16);
}

TEST(WikiJoin, DiagramsAndRanksFollowThePlannersSurface) {
  JoinProject project;
  project.write_steering(kSteering);
  const auto generator = project.generator();
  generator->_begin_planning_pass();
  EXPECT_EQ(generator->_steering_text("custom-data-layer"),
            "- Speak of the shop as a whole.\n- Keep it short.\n- Name the cache.");
  EXPECT_TRUE(generator->_is_excluded("shop/monitors/watcher.py"));

  // Ranks cover the documented surface only: no test code, nothing excluded.
  const std::map<std::string, double> ranks = generator->_file_pagerank();
  const std::vector<std::string> production = generator->_production_paths();
  std::vector<std::string> ranked;
  for (const auto& [path, rank] : ranks) ranked.push_back(path);
  EXPECT_EQ(ranked, production);
  EXPECT_FALSE(ranks.count("shop/monitors/watcher.py") || ranks.count("tests/test_repository.py"));
  EXPECT_GT(ranks.at("shop/storage/repository.py"), ranks.at("src/app.py"));

  const std::vector<PagePlan> plans = generator->_plan_pages();
  const PagePlan* data_layer = find_plan(plans, "custom-data-layer");
  const PagePlan* architecture = find_plan(plans, "architecture");
  ASSERT_TRUE(data_layer && architecture);
  const std::vector<WikiDiagram> storage = generator->_build_diagrams(*data_layer);
  ASSERT_EQ(storage.size(), 2u);
  EXPECT_EQ(storage[0].first, "Module Dependencies");
  EXPECT_TRUE(storage[0].second.starts_with("graph TD\n")) << storage[0].second;
  EXPECT_TRUE(mentions(storage, "[\"cache_db.py\"]") && mentions(storage, "[\"schema.py\"]")) << storage[0].second;
  EXPECT_EQ(storage[1].first, "Data Flow");
  const std::vector<WikiDiagram> system = generator->_build_diagrams(*architecture);
  ASSERT_FALSE(system.empty());
  EXPECT_EQ(system.back().first, "System Data Flow");
  for (const auto& diagrams : {storage, system}) {
    EXPECT_FALSE(mentions(diagrams, "monitors") || mentions(diagrams, "watcher")) << diagrams.back().second;
  }

  // An agent's save of the owner's page stores those diagrams in its build
  // cache and its grounding hash, so a later build can reuse the page.
  std::string content = "# Data layer\n\n";
  for (const char* cite : {"[shop/storage/repository.py:L1-L3]", "[shop/storage/cache_db.py:L4]",
                           "[shop/storage/schema.py:L5]", "[shop/storage/errors.py:L1]", "[src/app.py:L4]"})
    content += std::string("Cited ") + cite + ".\n";
  const Json saved = project.generator()->save_agent_page("custom-data-layer", content);
  ASSERT_EQ(saved["saved"], true) << saved.dump();
  const Json cache = project.row("custom-data-layer")["build_cache"];
  ASSERT_EQ(cache["diagrams"].size(), 2u) << cache.dump();
  EXPECT_EQ(cache["diagrams"][0], Json::array({storage[0].first, storage[0].second}));
  EXPECT_EQ(cache["diagrams"][1], Json::array({storage[1].first, storage[1].second}));
}

TEST(WikiJoin, ModelPlannedBuildUsesOneNonceAndTheReconciledPlan) {
  JoinProject project;
  project.wiki_.planning = kit::Json("llm");
  HttpStub stub;
  // The structure request gets a grouping of real directories; any other
  // request (page prose, business context, diagrams) a line of prose, which
  // only a page can use.
  stub.set_handler([](const StubRequest& request) {
    const Json body = request.json();
    if (body["messages"][0]["content"] == STRUCTURE_PLAN_SYSTEM_PROMPT) {
      return StubReply::json(
          200, testing::chat_completion(
                   "```json\n{\"pages\": [{\"title\": \"Persistence\", \"importance\": \"high\", \"paths\": "
                   "[\"shop/storage\"]}, {\"title\": \"Serving\", \"paths\": [\"shop/api\", \"shop/monitors\", "
                   "\"src\"]}]}\n```"));
    }
    return StubReply::json(200, testing::chat_completion("The code of this part [src/app.py:L1]."));
  });
  LLMClient client(testing::stub_chat_config(stub));
  const WikiBuildResult result = project.build(&client);
  EXPECT_TRUE(result.used_llm);

  std::vector<Json> structure;
  std::set<std::string> nonces;
  const kit::Regex frame = kit::Regex::compile(R"(=== END [A-Z ]+ \[([0-9a-f]{16})\] ===)");
  for (const StubRequest& request : stub.requests()) {
    const Json body = request.json();
    if (body["messages"][0]["content"] == STRUCTURE_PLAN_SYSTEM_PROMPT) structure.push_back(body);
    // The matches view the text: it must outlive them.
    const std::string content = body["messages"][1]["content"].get<std::string>();
    for (const kit::RegexMatch& m : frame.find_all(content)) nonces.insert(m.group(1));
  }
  ASSERT_EQ(structure.size(), 1u);
  const std::string user = structure[0]["messages"][1]["content"];
  EXPECT_NE(user.find("shop/storage/  [4 files]"), std::string::npos) << user;
  EXPECT_EQ(nonces.size(), 1u) << "every prompt of one build carries the build's nonce";

  // The model's two groups became pages named for their dominant
  // directories; what it left out went to the catch-all page.
  std::set<std::string> planned = project.row_ids();
  for (const std::string& error : result.errors) planned.insert(error.substr(0, error.find(':')));
  for (const char* id : {"module-shop-storage", "module-shop-api", "module-additional", "overview"})
    EXPECT_TRUE(planned.count(id)) << id;
  EXPECT_FALSE(planned.count("module-shop-engines"));
  if (const Json row = project.row("module-shop-api"); !row.is_null()) {
    EXPECT_EQ(row["title"], "Serving");
    EXPECT_EQ(texts(row["source_files"]), (std::vector<std::string>{"shop/api/cli.py", "shop/api/handlers.py",
                                                                    "shop/monitors/watcher.py", "src/app.py"}));
  }

  // An agent action never asks the model: its plan is the directory plan,
  // pinned against the stored pages.
  const size_t before = stub.request_count();
  const Json report = project.generator(&client)->plan_report();
  EXPECT_EQ(stub.request_count(), before);
  std::set<std::string> reported;
  for (const Json& page : report["pages"]) reported.insert(page["page_id"].get<std::string>());
  EXPECT_TRUE(reported.count("module-shop-storage") && reported.count("module-shop-api")) << report.dump();
}

}  // namespace
}  // namespace zn
