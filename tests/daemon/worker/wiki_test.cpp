// The worker's wiki side without a running daemon: branch look-ups in a real
// git repository, the branch rule of automatic builds, and the gates that
// keep a trigger from counting or building.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "daemon/worker/fixture.hpp"
#include "runtime/loop.hpp"
#include "utils/gitkit.hpp"

namespace zn {
namespace {

using kit::Json;

// Gives each test a fresh temporary git repository with one commit on main, and a worker over it
// that is constructed but never started, so no index is open. The tests reach the worker's
// internals through RepoWorkerTestAccess: they set a configuration directly, then ask for a branch
// decision or run a trigger coroutine to its end. SetUp has to commit before the worker is made,
// so that main already exists when the branch look-ups run.
class WorkerWikiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    git({"init", "-q", "-b", "main"});
    std::ofstream(dir_.path() / "a.go") << "package a\n";
    git({"add", "-A"});
    // The identity comes with the command, so the commit works on a machine without a git user
    // configured.
    git({"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-qm", "one"});
    worker_ = std::make_unique<RepoWorker>(dir_.path());
  }
  void git(const std::vector<std::string>& args) { ASSERT_EQ(run_git_command(dir_.path(), args).returncode, 0); }
  RepoWorker& worker() { return *worker_; }

  // Declared before worker_, so that the worker is destroyed first, while its directory still
  // exists.
  testing::TempDir dir_;
  std::unique_ptr<RepoWorker> worker_;
};

TEST_F(WorkerWikiTest, BranchLookUpsFollowTheCheckout) {
  using Access = RepoWorkerTestAccess;
  EXPECT_EQ(Access::checked_out_branch(worker()), "main");
  EXPECT_EQ(Access::default_branch(worker()), "main");
  git({"checkout", "-q", "-b", "feature/login"});
  EXPECT_EQ(Access::checked_out_branch(worker()), "feature/login");
  EXPECT_EQ(Access::current_branch(worker()), "feature/login");
  // A detached HEAD has no branch name: checked_out_branch answers nullopt, while current_branch
  // falls back to main, not to feature/login, which was checked out a moment before.
  git({"checkout", "-q", "--detach"});
  EXPECT_EQ(Access::checked_out_branch(worker()), std::nullopt);
  EXPECT_EQ(Access::current_branch(worker()), "main");
}

TEST_F(WorkerWikiTest, AutomaticBuildsTouchOnlyTheBranchesTheConfigurationAllows) {
  using Access = RepoWorkerTestAccess;
  EXPECT_FALSE(Access::branch_allowed(worker(), "main"));  // no configuration yet
  struct Case {
    bool default_only;
    std::vector<std::string> branches;
    std::optional<std::string> branch;
    bool allowed;
  };
  // With default_only set the list is ignored: main passes and the listed develop does not.
  // Without it a non-empty list replaces the default branch, so {develop} refuses main, and an
  // empty list leaves only main. No branch at all is refused either way.
  const std::vector<Case> cases{
      {true, {"develop"}, "main", true}, {true, {"develop"}, "develop", false},     {false, {}, "main", true},
      {false, {}, "develop", false},     {false, {"develop"}, "develop", true},     {false, {"develop"}, "main", false},
      {true, {}, std::nullopt, false},   {false, {"develop"}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    config::Config cfg;
    cfg.wiki.default_branch_only = Json(c.default_only);
    cfg.wiki.branches = Json(c.branches);
    Access::set_config(worker(), cfg);
    EXPECT_EQ(Access::branch_allowed(worker(), c.branch), c.allowed)
        << c.default_only << " " << c.branch.value_or("(none)");
  }
  EXPECT_FALSE(Access::agent_maintained(worker(), "main"));  // no index open
  EXPECT_FALSE(Access::build_in_flight(worker()));
}

TEST_F(WorkerWikiTest, TriggersCountNothingWhileTheWikiOrTheModelIsOff) {
  using Access = RepoWorkerTestAccess;
  rt::Loop loop;
  config::Config cfg;
  Access::set_config(worker(), cfg);  // wiki disabled by default
  loop.run_until_complete(Access::trigger(worker(), std::vector<std::string>{"a.go", "b.go"}, std::nullopt));
  EXPECT_EQ(Access::changed_counter(worker()), 0);
  cfg.wiki.enabled = Json(true);  // enabled, but no chat model configured
  Access::set_config(worker(), cfg);
  // Here the changes arrive as a bare count of 40 instead of a list of paths; neither form may
  // reach the counter.
  loop.run_until_complete(Access::trigger(worker(), std::nullopt, 40));
  EXPECT_EQ(Access::changed_counter(worker()), 0);
  EXPECT_FALSE(Access::build_in_flight(worker()));
  // Before its index is open the wiki tool answers with the placeholder.
  const Json reply = loop.run_until_complete(Access::wiki(worker(), Json{{"action", "generate"}}));
  EXPECT_EQ(reply["message"], "Repository not initialized");
}

}  // namespace
}  // namespace zn
