// The context section acts on the packs a user gets: each key is set through
// the config tool, as an agent sets it, and the next pack of the context tool
// (task, delta, docs) follows it without a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "runtime/loop.hpp"
#include "storage/repository/repository.hpp"
#include "storage/storage_fixture.hpp"
#include "toolbench/toolbench.hpp"
#include "utils/git_fixture.hpp"
#include "workers/contextforge/contextforge.hpp"
#include "workers/indexer/indexer.hpp"

namespace zn {
namespace {

using kit::Json;

const ::testing::Environment* const git_isolation = ::testing::AddGlobalTestEnvironment(new testing::GitIsolation);

// Modules of documented functions whose names all match the task, and a
// long README: every pack has far more to give than the smallest budget.
constexpr int kModules = 20;
std::string orders_module(int module) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(module * 4 + i);
    text += "def order_total_" + n + "(order, discount, currency):\n";
    text += "    \"\"\"Compute the total of an order with discount " + n +
            ", rounding each line to the currency's\n    smallest unit before the sum is taken.\"\"\"\n";
    text += "    return sum(line.price for line in order.lines) - discount\n\n\n";
  }
  return text;
}

class ContextSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    git.write("README.md", "# Shop\n");
    git.write("app/__init__.py", "");
    git.commit("base");
    git.git({"checkout", "-q", "-b", "feature"});
    std::vector<std::filesystem::path> files = {git.root() / "README.md", git.root() / "app" / "__init__.py"};
    for (int m = 0; m < kModules; ++m) {
      const std::string rel = "app/orders_" + std::to_string(m) + ".py";
      git.write(rel, orders_module(m));
      files.push_back(git.root() / rel);
    }
    std::string readme = "# Shop\n\n";
    for (int i = 0; i < 120; ++i) readme += "The shop computes order totals with discounts and currencies.\n";
    git.write("README.md", readme);
    git.commit("orders");
    // The settings file the config tool writes is no change of the project.
    git.write(".git/info/exclude", "memory/\n");
    repo = create_repository(data.path() / "index.db");
    Indexer indexer(*repo, git.root());
    rt::Loop loop;
    const IndexStats& stats = loop.run_until_complete(indexer.full_index(files, false));
    ASSERT_EQ(stats.errors, 0);
  }
  void TearDown() override { repo->close(); }

  // A change through the config tool, as an agent makes it (the tool takes
  // the value as text).
  void set(const char* key, const std::string& value) {
    const Json change = dispatch_config(git.root(), {{"action", "set"},
                                                     {"section", "context"},
                                                     {"key", key},
                                                     {"value", value}});
    ASSERT_FALSE(change.contains("error")) << change.dump();
    ASSERT_EQ(change.at("restart_target"), "none");
  }
  void reset(const char* key) {
    const Json change = dispatch_config(git.root(), {{"action", "reset"}, {"section", "context"}, {"key", key}});
    ASSERT_FALSE(change.contains("error")) << change.dump();
  }

  Json call(Json arguments) {
    ContextBuilder contextforge(*repo);
    ToolContext context{*repo, git.root()};
    context.contextforge = &contextforge;
    const Json answer = dispatch_tool(context, "context", arguments);
    EXPECT_FALSE(answer.contains("error")) << answer.dump();
    return answer;
  }
  int64_t tokens(const char* action, Json extra = Json::object()) {
    Json arguments = {{"action", action}};
    if (std::string(action) == "task") arguments["task"] = "order total discount";
    arguments.update(extra);
    const Json answer = call(std::move(arguments));
    return answer.at("tokens_used").get<int64_t>();
  }

  testing::GitRepo git;
  testing_support::TempDir data;
  std::unique_ptr<Repository> repo;
};

// One row per key, over the three packs: the pack a user gets follows the
// value stored, at the next call.
TEST_F(ContextSettings, EachContextKeyActsOnTheNextPack) {
  const std::vector<const char*> packs = {"task", "delta", "docs"};
  struct Row {
    const char* key;
    std::function<void(const char* pack)> effect;
  };
  const std::vector<Row> rows = {
      {"default_token_budget",
       [this](const char* pack) {
         // A call without token_budget takes the stored default.
         set("default_token_budget", "300");
         const int64_t small = tokens(pack);
         set("default_token_budget", "3000");
         const int64_t large = tokens(pack);
         EXPECT_LE(small, 300);
         EXPECT_GT(large, 300);
         EXPECT_LE(large, 3000);
         // The call's own budget still wins over it.
         EXPECT_LE(tokens(pack, {{"token_budget", 200}}), 200);
       }},
      {"max_token_budget",
       [this](const char* pack) {
         // No pack is larger than the stored maximum, whatever the call asks.
         const int64_t asked = tokens(pack, {{"token_budget", 16000}});
         EXPECT_GT(asked, 1000);
         set("max_token_budget", "1000");
         EXPECT_LE(tokens(pack, {{"token_budget", 16000}}), 1000);
         set("default_token_budget", "3000");
         EXPECT_LE(tokens(pack), 1000);
       }},
      {"chars_per_token",
       [this](const char* pack) {
         // Counted with two characters a token, the same content costs about
         // twice the tokens.
         set("default_token_budget", "3000");
         set("max_token_budget", "100000");
         const int64_t four = tokens(pack, {{"token_budget", 16000}});
         set("chars_per_token", "2.0");
         const int64_t two = tokens(pack, {{"token_budget", 16000}});
         EXPECT_GT(four, 0);
         EXPECT_GE(two, four * 17 / 10);
       }},
  };
  for (const Row& row : rows) {
    for (const char* pack : packs) {
      SCOPED_TRACE(std::string("context.") + row.key + " on the " + pack + " pack");
      for (const char* key : {"default_token_budget", "max_token_budget", "chars_per_token"}) reset(key);
      row.effect(pack);
    }
  }
}

}  // namespace
}  // namespace zn
