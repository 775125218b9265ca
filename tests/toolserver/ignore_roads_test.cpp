// The standalone server's re-index leaves out exactly what discovery leaves
// out, whether it indexes the whole tree or named paths, in place or as a
// rebuild: each ends with the index compared with a clean full pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include "support/ignore_tree.hpp"
#include "toolserver_fixture.hpp"

namespace zn::testing {
namespace {

// Runs re-index calls through the server's status tool over a temporary repository that holds
// left-out files, then reads the repository object to see which paths the index holds. The
// constructor fills the tree before it creates the index and the server. Tests go through
// reindex(), which returns only once the background work is done, so the index can be read
// straight after it.
class StandaloneIgnoreRoads : public ::testing::Test {
 protected:
  StandaloneIgnoreRoads()
      : home_(dir_.path() / "home"), tree_(dir_.path() / "repo", dir_.path() / "user" / "excludes") {
    tree_.make_base();
    tree_.write_left_out();
    fs::create_directories(data_dir());
    repository_ = create_repository(data_dir() / "index.db");
    server_ = std::make_shared<MCPServer>(repository_, tree_.root());
  }
  // The server shares the repository, so its cleanup runs on the loop before the repository is
  // closed.
  ~StandaloneIgnoreRoads() override {
    loop_.run_until_complete(server_->cleanup());
    repository_->close();
  }

  fs::path data_dir() const { return tree_.root() / "memory" / "codebase-index"; }

  Json reindex(Json arguments) {
    arguments["action"] = "reindex";
    // The lambda captures nothing: server and arguments are parameters, so the coroutine's own
    // frame keeps them alive while it is suspended.
    auto body = [](std::shared_ptr<MCPServer> server, Json a) -> rt::Awaitable<std::string> {
      auto items = co_await server->call_tool("status", std::move(a));
      co_return items.front().text;
    };
    Json reply = kit::json_loads(loop_.run_until_complete(body(server_, std::move(arguments))));
    // The reply "accepted" can come before the indexing ends. Without this wait a test could
    // compare a half-written index.
    loop_.run_until_complete(server_->wait_reindex());
    return reply;
  }

  // Declaration order matters: home_ and tree_ are built from dir_.path(), and dir_ is destroyed
  // last.
  testing::TempDir dir_;
  ScopedHome home_;
  // Keeps the machine's own git settings, such as a personal excludes file, from changing which
  // files are ignored.
  ScopedEnv no_global_config_{"GIT_CONFIG_GLOBAL", std::string("/dev/null")};
  ScopedEnv no_system_config_{"GIT_CONFIG_NOSYSTEM", std::string("1")};
  IgnoreTree tree_;
  rt::Loop loop_;
  std::shared_ptr<Repository> repository_;
  std::shared_ptr<MCPServer> server_;
};

TEST_F(StandaloneIgnoreRoads, EveryReindexLeavesOutWhatDiscoveryLeavesOut) {
  Json named = Json::array();
  for (const std::string& path : all_left_out()) named.push_back(path);
  const std::vector<std::string> folders = {"gen", "keep", "private_data", "app/main.py"};
  for (const std::string& path : folders) named.push_back(path);
  const struct {
    const char* name;
    Json arguments;
    // True where the index must end with the named files alone. Re-indexing paths in place keeps
    // the rest of the index, so that case still expects the whole clean set.
    bool only_named;
  } cases[] = {
      {"standalone re-index", Json::object(), false},
      {"standalone rebuild", {{"clear_existing", true}}, false},
      {"standalone re-index of paths", {{"paths", named}}, false},
      {"standalone rebuild of paths", {{"paths", named}, {"clear_existing", true}}, true},
  };
  const std::set<std::string> clean = clean_index_paths(loop_, tree_.root(), dir_.path() / "clean");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each starts from the clean index of the whole tree.
    ASSERT_EQ(reindex({{"clear_existing", true}})["status"], "accepted");
    const Json reply = reindex(c.arguments);
    EXPECT_EQ(reply["status"], "accepted") << reply.dump();
    std::set<std::string> expected = clean;
    if (c.only_named) {
      // The added slash keeps "gen" from matching a sibling: "gen/a.py" stays, "generated/a.py" is
      // erased. Plain equality serves the single file "app/main.py".
      std::erase_if(expected, [&](const std::string& path) {
        return std::none_of(folders.begin(), folders.end(), [&](const std::string& folder) {
          return path == folder || path.starts_with(folder + "/");
        });
      });
    }
    const std::set<std::string> indexed = indexed_paths(*repository_);
    const std::vector<std::string> failing = failing_sources(indexed, expected);
    std::string failing_text;
    for (const std::string& name : failing) failing_text += (failing_text.empty() ? "" : ", ") + name;
    std::cout << "[ road ] " << c.name << ": " << (failing.empty() ? "every source holds" : failing_text) << "\n";
    EXPECT_TRUE(failing.empty()) << failing_text;
    EXPECT_EQ(indexed, expected) << path_difference(indexed, expected);
  }
}

// Named paths that discovery leaves out, and nothing else, are refused as
// naming no indexable file: a rebuild of them would swap an empty index in.
TEST_F(StandaloneIgnoreRoads, PathsThatAreAllLeftOutAreRefused) {
  // Fills the index first; with an empty one, the unchanged check below would pass even if an
  // empty index were swapped in.
  ASSERT_EQ(reindex(Json::object())["status"], "accepted");
  const std::set<std::string> before = indexed_paths(*repository_);
  Json named = Json::array();
  for (const std::string& path : all_left_out()) named.push_back(path);
  named.push_back("private_data");
  for (bool clear_existing : {false, true}) {
    const Json reply = reindex({{"paths", named}, {"clear_existing", clear_existing}});
    EXPECT_EQ(reply["status"], "failed") << clear_existing;
    EXPECT_EQ(reply["message"], "No indexable files found in the given paths") << clear_existing;
    EXPECT_EQ(indexed_paths(*repository_), before) << clear_existing;
  }
}

}  // namespace
}  // namespace zn::testing
