// A repository whose index folder (memory/codebase-index, or memory) is
// planted as a link to another folder of the user's: the daemon refuses to
// start its worker, the worker refuses to open an index there, and the
// standalone server refuses to start; nothing is written through the link.
// A worker that fails to start for another cause answers with the cause.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "daemon/manager/fixture.hpp"
#include "daemon/worker/worker.hpp"
#include "exceptions/exceptions.hpp"
#include "service/service.hpp"

namespace zn::daemon {
namespace {

Json error_of(const Json& reply) { return reply.contains("error") ? reply["error"] : Json(); }

// The names in a folder, to see that nothing was added there.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().string());
  return out;
}

class IndexFolder : public DaemonTest {
 protected:
  // The user's own folder, with files of the names the index folder holds.
  fs::path users_folder() {
    const fs::path dir = dir_ / "users-folder";
    fs::create_directories(dir / "codebase-index");
    for (const fs::path& d : {dir, dir / "codebase-index"}) {
      std::ofstream(d / "REPORT.md") << "my notes\n";
      std::ofstream(d / "index.db") << "not an index\n";
      std::ofstream(d / "config.yaml") << "index:\n  debounce_ms: 777\n";
    }
    return dir;
  }
};

TEST_F(IndexFolder, ALinkedIndexFolderIsRefusedEverywhere) {
  DaemonManager& manager = make_manager();
  const fs::path target = users_folder();
  const std::set<std::string> before = names_in(target);
  const std::set<std::string> before_below = names_in(target / "codebase-index");
  struct Case {
    const char* name;
    fs::path link;  // below the repository
    fs::path points_to;
  };
  const std::vector<Case> cases = {
      {"index folder", "memory/codebase-index", target},
      {"memory", "memory", target},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path repo = make_repo(c.name == std::string("memory") ? "m" : "i");
    fs::create_directories((repo / c.link).parent_path());
    fs::create_symlink(c.points_to, repo / c.link);
    const std::optional<std::string> refusal = config::data_dir_refusal(repo);
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->find((repo / c.link).string() + " is a symbolic link"), std::string::npos) << *refusal;

    // The daemon: refused before any worker is made.
    const Json reply = call("worker.start", {{"repo_path", repo.string()}});
    EXPECT_EQ(error_of(reply), (Json{{"code", -32602}, {"message", *refusal}})) << reply.dump();
    EXPECT_EQ(script_->starts, 0);
    EXPECT_EQ(manager.worker_count(), 0u);

    // The worker itself, made for the repository: refused at its making.
    EXPECT_THROW(RepoWorker{repo}, config::DataDirError);

    // The standalone server: no start.
    ServiceManager service(repo);
    EXPECT_FALSE(run(service.start(std::nullopt, std::nullopt)));
  }
  // A folder made real before the worker's start and linked afterwards.
  const fs::path repo = make_repo("late");
  RepoWorker worker(repo);
  fs::create_directories(repo / "memory");
  fs::create_symlink(target, repo / "memory" / "codebase-index");
  EXPECT_THROW(run(worker.start()), config::DataDirError);
  EXPECT_EQ(names_in(target), before);
  EXPECT_EQ(names_in(target / "codebase-index"), before_below);
  std::ifstream db(target / "index.db");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(db), {}), "not an index\n");
}

// A worker whose start fails answers with the cause, not "Internal server
// error": the client shows the user what to mend.
TEST_F(IndexFolder, AFailedWorkerStartAnswersWithItsCause) {
  make_manager();
  script_->fail_starts = 1;
  log::ScopedCapture capture;
  const fs::path repo = make_repo("a");
  EXPECT_EQ(error_of(call("worker.start", {{"repo_path", repo.string()}})),
            (Json{{"code", -32603}, {"message", "scripted start failure"}}));
  EXPECT_TRUE(logged(capture, "Failed to start worker for " + repo.string() + ": scripted start failure", log::ERROR));
}

}  // namespace
}  // namespace zn::daemon
