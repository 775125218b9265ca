// The standalone server's answers that depend on its state: context packs
// built by the server's own builder, and the index status after a re-index
// that could not write and over an index file that went bad.
#include "kit/text.hpp"
#include "storage/database/database.hpp"
#include "support/damage.hpp"
#include "toolserver_fixture.hpp"
#include "utils/timing.hpp"

namespace zn {
namespace {

namespace fs = std::filesystem;
using kit::Json;
using testing::ToolServerFixture;

class ToolServerStateTest : public ToolServerFixture {
 protected:
  // The calls of these tests leave no timings to the tests that count theirs
  // in the one collector of the process.
  ~ToolServerStateTest() override { get_timing_collector().reset(); }
};

TEST_F(ToolServerStateTest, ContextPacksComeFromTheServersBuilder) {
  ASSERT_EQ(reindex(Json::object())["status"], "accepted");
  struct Case {
    Json arguments;
  };
  const std::vector<Case> cases = {
      {{{"action", "task"}, {"task", "change how alpha calls beta"}}},
      {{{"action", "delta"}, {"base_branch", "main"}}},
  };
  for (const Case& c : cases) {
    const Json pack = call("context", c.arguments);
    EXPECT_FALSE(pack.contains("error")) << c.arguments.dump() << " -> " << pack.dump();
  }
}

// The index may not grow (as on a full disk): the re-index fails, and the
// status says why.
TEST_F(ToolServerStateTest, AFailedReindexSaysWhy) {
  for (int i = 0; i < 60; ++i) {
    std::string body;
    for (int f = 0; f < 20; ++f) body += "def f" + std::to_string(i) + "_" + std::to_string(f) + "():\n    pass\n\n";
    testing::write_file(root_ / "gen" / ("m" + std::to_string(i) + ".py"), body);
  }
  Database& db = repository_->db();
  db.execute("VACUUM");
  db.execute("PRAGMA max_page_count = " + std::to_string(db._count("PRAGMA page_count")));
  ASSERT_EQ(reindex({{"paths", Json::array({"gen"})}})["status"], "accepted");
  const Json status = call("status");
  EXPECT_EQ(status["status"], "error") << status.dump();
  EXPECT_NE(status.value("error", std::string()).find("full"), std::string::npos) << status.dump();
}

// The status names what is checked out when it is asked, not the branch
// the server started on.
TEST_F(ToolServerStateTest, TheBranchIsWhatIsCheckedOut) {
  const auto git = [this](const std::vector<std::string>& args) {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    const CapturedRun r = run_captured(argv, root_, 30.0);
    EXPECT_EQ(r.returncode, 0) << r.stderr_bytes;
    return kit::strip(r.stdout_bytes);
  };
  EXPECT_EQ(call("status")["branch"], "main");
  git({"checkout", "-q", "-b", "feature"});
  EXPECT_EQ(call("status")["branch"], "feature");
  git({"checkout", "-q", "--detach"});
  EXPECT_EQ(call("status")["branch"], "(HEAD detached at " + git({"rev-parse", "--short", "HEAD"}) + ")");
}

TEST_F(ToolServerStateTest, AnIndexThatWentBadIsUnhealthy) {
  ASSERT_EQ(reindex(Json::object())["status"], "accepted");
  testing::damage_tables(repository_->db(), {"files", "symbols"});
  const Json status = call("status");
  EXPECT_EQ(status["status"], "error") << status.dump();
  EXPECT_EQ(status["health"], "unhealthy") << status.dump();
  EXPECT_NE(status.value("error", std::string()).find("damaged"), std::string::npos) << status.dump();
}

}  // namespace
}  // namespace zn
