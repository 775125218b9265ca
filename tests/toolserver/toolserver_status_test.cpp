// The standalone server's answers that depend on its state: context packs
// built by the server's own builder, and the index status after a re-index
// that could not write, over an index file that went bad and over one the
// file system will not let be written.
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "kit/files.hpp"
#include "kit/text.hpp"
#include "storage/database/database.hpp"
#include "support/damage.hpp"
#include "support/unwritable.hpp"
#include "toolserver_fixture.hpp"
#include "utils/timing.hpp"
#include "workers/indexer/indexer.hpp"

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

// A branch named after a token and a tracked file whose suffix is one: the
// status names both redacted, as every answer does.
TEST_F(ToolServerStateTest, SecretsInTheBranchAndTheSuffixesAreRedacted) {
  const auto git = [this](const std::vector<std::string>& args) {
    std::vector<std::string> argv{"git", "-c", "user.name=t", "-c", "user.email=t@example.com"};
    argv.insert(argv.end(), args.begin(), args.end());
    const CapturedRun r = run_captured(argv, root_, 30.0);
    EXPECT_EQ(r.returncode, 0) << r.stderr_bytes;
  };
  const std::string branch_token = std::string("ghp_") + "Zq8Wm2Rt6Yp1Lk5Nb9Vc3Xs7Qa4Ed0Fr2Tg6";
  const std::string suffix_token = std::string("xoxb-") + "2048617305-4910294832-QkvJbNxLzRtYwsFmApEa";
  // An AWS key id reads as none once lower-cased, as suffixes are counted.
  const std::string key_id = std::string("AKIA") + "ZQ8WM2RT6YP1LK5N";
  testing::write_file(root_ / ("backup." + suffix_token), "x\n");
  testing::write_file(root_ / ("dump." + key_id), "x\n");
  git({"add", "-A"});
  git({"commit", "-q", "-m", "backup"});
  git({"checkout", "-q", "-b", "feature/" + branch_token});
  const Json status = call("status");
  EXPECT_EQ(status["branch"], "feature/[REDACTED]") << status.dump();
  EXPECT_EQ(status["unindexed_files"]["by_suffix"].value(".[REDACTED]", 0), 2) << status.dump();
  for (const std::string& secret : {branch_token.substr(4), suffix_token.substr(5),
                                    kit::to_lower(suffix_token.substr(5)), kit::to_lower(key_id.substr(4))}) {
    EXPECT_EQ(status.dump().find(secret), std::string::npos) << status.dump();
  }
}

TEST_F(ToolServerStateTest, AnIndexThatWentBadIsUnhealthy) {
  ASSERT_EQ(reindex(Json::object())["status"], "accepted");
  testing::damage_tables(repository_->db(), {"files", "symbols"});
  const Json status = call("status");
  EXPECT_EQ(status["status"], "error") << status.dump();
  EXPECT_EQ(status["health"], "unhealthy") << status.dump();
  EXPECT_NE(status.value("error", std::string()).find("damaged"), std::string::npos) << status.dump();
}

// The status check runs on the pool, while the pass that writes the
// indexer's statistics runs on the loop: the check answers from the copy the
// loop made as the call came in, never from statistics the loop goes on
// changing meanwhile. Another thread holding the index (a pass's long
// transaction) holds up neither: the check is answered while it holds.
TEST_F(ToolServerStateTest, TheStatusCheckReadsTheStatisticsAsTheLoopCopiedThem) {
  ASSERT_EQ(reindex(Json::object())["status"], "accepted");
  const std::shared_ptr<Indexer> indexer = server_->indexer_for_testing();
  ASSERT_TRUE(indexer);
  const std::optional<Json> before = indexer->stats.get_last_index_info();
  ASSERT_TRUE(before.has_value());
  Database& db = repository_->db();
  // The navigation prewarm the re-index started ends first: nothing but the
  // check may wait for the index below.
  loop_.run_until_complete(server_->cleanup());
  // Another thread holds the index while the check runs.
  std::promise<void> holding;
  std::promise<void> release;
  // Let go after a while whatever happens, so that a check that waits for
  // it fails instead of hanging.
  bool held_to_the_end = false;
  std::thread holder([&db, &holding, &held_to_the_end, released = release.get_future()] {
    Transaction tx = db.transaction();
    holding.set_value();
    held_to_the_end = released.wait_for(std::chrono::seconds(30)) == std::future_status::timeout;
  });
  holding.get_future().wait();
  auto body = [&]() -> rt::Awaitable<Json> {
    auto executor = co_await asio::this_coro::executor;
    rt::Task<std::vector<mcp::TextContent>> call = rt::spawn(executor, server_->call_tool("status", Json::object()));
    // The loop's next pass ends while the check runs on the pool.
    co_await rt::yield_to_loop();
    indexer->stats.record_completion("delta", 9.0, 42, 0);
    const std::vector<mcp::TextContent> items = co_await call.join();
    EXPECT_FALSE(db.others_waiting());
    release.set_value();
    co_return kit::json_loads(items.at(0).text);
  };
  const Json status = loop_.run_until_complete(body());
  holder.join();
  EXPECT_FALSE(held_to_the_end) << "the check waited for the index";
  EXPECT_EQ(status["last_index"]["type"], (*before)["type"]) << status.dump();
  EXPECT_EQ(status["last_index"]["files_processed"], (*before)["files_processed"]) << status.dump();
  // The next check sees the pass that ended.
  EXPECT_EQ(call("status")["last_index"]["files_processed"], 42);
}

// The file system will not let the index be written: the call that writes
// and the status name the entry that refuses and what to do; re-indexes fail
// with it; once it can be written again the next re-index, in place or
// through a staging database, succeeds without a new server.
TEST_F(ToolServerStateTest, AnIndexThatCannotBeWrittenSaysWhyAndReindexesOnceItCan) {
  ASSERT_EQ(reindex(Json::object())["status"], "accepted");
  ASSERT_EQ(call("status")["status"], "ready");
  // Its log, while the server has it open (the index file itself is only
  // written by a checkpoint).
  const fs::path log = data_dir() / "index.db-wal";
  testing::Unwritable refusing(log);
  if (!refusing.ok()) GTEST_SKIP() << testing::Unwritable::skip_reason();
  const std::string named = "cannot be written: " + log.string() + " is ";

  auto called = [&](const std::string& tool, Json arguments) {
    auto body = [](std::shared_ptr<MCPServer> s, std::string t, Json a) -> rt::Awaitable<mcp::CallToolResult> {
      co_return co_await s->call_tool_result(std::move(t), std::move(a));
    };
    return loop_.run_until_complete(body(server_, tool, std::move(arguments)));
  };
  const mcp::CallToolResult stored = called("remember", {{"action", "store"}, {"key", "k"}, {"value", "v"}});
  EXPECT_TRUE(stored.is_error);
  const Json refusal = kit::json_loads(stored.content.at(0).text);
  EXPECT_NE(refusal.value("error", std::string()).find(named), std::string::npos) << refusal.dump();
  Json status = call("status");
  EXPECT_EQ(status["status"], "error") << status.dump();
  EXPECT_EQ(status["health"], "unhealthy") << status.dump();
  EXPECT_NE(status.value("error", std::string()).find(named), std::string::npos) << status.dump();
  // Reads still answer from what the index holds.
  EXPECT_FALSE(called("search", {{"action", "symbols"}, {"query", "alpha"}}).is_error);
  for (const Json& arguments : {Json::object(), Json{{"clear_existing", true}}}) {
    ASSERT_EQ(reindex(arguments)["status"], "accepted");
    status = call("status");
    EXPECT_EQ(status["status"], "error") << status.dump();
    EXPECT_NE(status.value("error", std::string()).find("cannot be written"), std::string::npos) << status.dump();
  }

  refusing.restore();
  for (const Json& arguments : {Json::object(), Json{{"clear_existing", true}}}) {
    SCOPED_TRACE(arguments.dump());
    ASSERT_EQ(reindex(arguments)["status"], "accepted");
    status = call("status");
    EXPECT_EQ(status["status"], "ready") << status.dump();
    EXPECT_FALSE(status.contains("error")) << status.dump();
    EXPECT_EQ(status["files_indexed"], 3) << status.dump();
  }
  EXPECT_FALSE(called("remember", {{"action", "store"}, {"key", "k"}, {"value", "v"}}).is_error);
}

// The files of the index folder beside the index, each kept from being
// written in its own way: a link at REPORT.md, a second name at the error
// log, the folder made immutable while the index is open. The status check
// names the file and the cause (not "healthy" with nothing said), and the
// report action says why it wrote nothing instead of "(see log)".
TEST_F(ToolServerStateTest, AFileOfTheIndexFolderThatCannotBeWrittenIsNamed) {
  ASSERT_EQ(reindex(Json::object())["status"], "accepted");
  const fs::path outside = dir_.path() / "users-own-file";
  struct Form {
    const char* what;
    std::function<std::optional<testing::Unwritable>()> plant;
    std::string named;  // in the status check's answer
    std::string report_says;  // in the report action's error; empty: it writes
  };
  const fs::path report = data_dir() / "REPORT.md";
  const fs::path log = data_dir() / "errors.jsonl";
  const std::vector<Form> forms = {
      {"a link at REPORT.md",
       [&]() -> std::optional<testing::Unwritable> {
         fs::remove(report);
         fs::create_symlink(outside, report);
         return std::nullopt;
       },
       "The report " + report.string() + " could not be written: Path is a symlink: " + report.string(),
       "report generation failed: Path is a symlink: " + report.string()},
      {"a second name of the user's file at the error log",
       [&]() -> std::optional<testing::Unwritable> {
         fs::remove(log);
         fs::create_hard_link(outside, log);
         // A failure of a file, as a pass logs it.
         ErrorLogger(log).log_error("a.py", "read_error", "gone");
         return std::nullopt;
       },
       "The index file " + log.string() + " cannot be used: it has 2 names", ""},
      {"the folder made immutable while the index is open",
       [&]() -> std::optional<testing::Unwritable> { return std::make_optional<testing::Unwritable>(data_dir()); },
       data_dir().string() + " is immutable", "report generation failed: "},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.what);
    {
      std::ofstream(outside, std::ios::trunc) << "the user's own\n";
    }
    std::optional<testing::Unwritable> refusing = form.plant();
    if (refusing && (!refusing->ok() || ::geteuid() != 0)) GTEST_SKIP() << testing::Unwritable::skip_reason();
    const Json reported = call("status", Json{{"action", "report"}});
    if (form.report_says.empty()) {
      EXPECT_EQ(reported.value("generated", false), true) << reported.dump();
    } else {
      EXPECT_TRUE(kit::starts_with(reported.value("error", std::string()), form.report_says)) << reported.dump();
    }
    const std::string status = call("status").dump();
    EXPECT_NE(status.find(form.named), std::string::npos) << status;
    EXPECT_EQ(kit::read_file_if_exists(outside), "the user's own\n");
    if (refusing) refusing->restore();
    fs::remove(report);
    fs::remove(log);
  }
  // Mended, nothing is said any more.
  EXPECT_EQ(call("status", Json{{"action", "report"}}).value("generated", false), true);
  const Json status = call("status");
  EXPECT_FALSE(status.contains("write_errors")) << status.dump();
  EXPECT_FALSE(status.contains("error")) << status.dump();
}

}  // namespace
}  // namespace zn
