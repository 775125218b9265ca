// The tool health tracker over a real index database: consecutive failures
// disable a tool, a success or a cool-down of more than ten minutes enables
// it again. Time moves by a test clock, never by waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "storage/repository/repository.hpp"
#include "storage/storage_fixture.hpp"
#include "toolbench/health.hpp"

namespace zn {
namespace {

using kit::Json;
using testing_support::TempDir;

using Health = std::pair<bool, std::optional<std::string>>;
const Health kEnabled{false, std::nullopt};
Health disabled_with(const std::string& last_error) { return {true, last_error}; }

// 2024-03-01 12:00:00 UTC.
constexpr double kStart = 1709294400.0;

class ToolHealthTest : public ::testing::Test {
 protected:
  // The row of a tool: call_count, error_count, last_error, disabled_at, updated_at.
  std::optional<ResultRow> row(const std::string& tool) {
    return repo->db().fetchone(
        "SELECT call_count, error_count, last_error, disabled_at, updated_at FROM tool_health WHERE tool_name = ?",
        {tool});
  }
  void fail(const std::string& tool, int times, const std::string& message = "boom") {
    for (int i = 0; i < times; ++i) tracker.record_error(tool, message + " " + std::to_string(i + 1));
  }

  // Built in this order: the tracker keeps the repository.
  TempDir dir;
  std::unique_ptr<Repository> repo = create_repository(dir / "memory" / "codebase-index" / "index.db");
  double now = kStart;
  ToolHealthTracker tracker{*repo, [this] { return now; }};
};

TEST_F(ToolHealthTest, FirstOutcomesCreateTheRow) {
  tracker.record_success("search");
  auto r = row("search");
  ASSERT_TRUE(r);
  EXPECT_EQ(as_int((*r)[0]), 1);
  EXPECT_EQ(as_int((*r)[1]), 0);
  EXPECT_TRUE(is_null((*r)[2]));
  EXPECT_TRUE(is_null((*r)[3]));
  EXPECT_EQ(as_text((*r)[4]), "2024-03-01 12:00:00");

  tracker.record_error("symbol", "Symbol table locked");
  r = row("symbol");
  EXPECT_EQ(as_int((*r)[0]), 1);
  EXPECT_EQ(as_int((*r)[1]), 1);
  EXPECT_EQ(as_text((*r)[2]), "Symbol table locked");
  EXPECT_TRUE(is_null((*r)[3]));
  EXPECT_EQ(tracker.is_disabled("symbol"), kEnabled);
}

TEST_F(ToolHealthTest, FiveFailuresInARowDisable) {
  fail("git", 4);
  EXPECT_FALSE(tracker.is_disabled("git").first);
  fail("git", 1, "fifth");
  EXPECT_EQ(tracker.is_disabled("git"), disabled_with("fifth 1"));
  EXPECT_EQ(as_text((*row("git"))[3]), "2024-03-01 12:00:00");

  // Four failures, a success, four failures: enabled, count 4, nine calls.
  fail("quality", 4);
  tracker.record_success("quality");
  fail("quality", 4);
  EXPECT_FALSE(tracker.is_disabled("quality").first);
  EXPECT_EQ(as_int((*row("quality"))[1]), 4);
  EXPECT_EQ(as_int((*row("quality"))[0]), 9);
  // The success kept the last error.
  EXPECT_EQ(as_text((*row("quality"))[2]), "boom 4");
}

TEST_F(ToolHealthTest, CoolDownOfMoreThanTenMinutes) {
  fail("files", 5);
  now = kStart + 600;  // exactly ten minutes: still disabled
  EXPECT_TRUE(tracker.is_disabled("files").first);
  now = kStart + 601;
  EXPECT_EQ(tracker.is_disabled("files"), kEnabled);
  auto r = row("files");
  EXPECT_EQ(as_int((*r)[1]), 0);
  EXPECT_EQ(as_text((*r)[2]), "boom 5");
  EXPECT_TRUE(is_null((*r)[3]));
  EXPECT_EQ(as_text((*r)[4]), "2024-03-01 12:10:01");
  // A sixth failure counts from one again.
  fail("files", 1);
  EXPECT_EQ(as_int((*row("files"))[1]), 1);
  EXPECT_FALSE(tracker.is_disabled("files").first);
}

TEST_F(ToolHealthTest, ErrorsWhileDisabledRestartTheCoolDownAndSuccessEnables) {
  fail("context", 5);
  now = kStart + 300;
  fail("context", 1);  // a call that passed the gate before the tool was disabled
  now = kStart + 601;
  EXPECT_TRUE(tracker.is_disabled("context").first);  // the cool-down restarted at +300
  now = kStart + 901;
  EXPECT_FALSE(tracker.is_disabled("context").first);

  fail("tests", 5);
  tracker.record_success("tests");
  EXPECT_FALSE(tracker.is_disabled("tests").first);
  EXPECT_EQ(as_int((*row("tests"))[1]), 0);
}

TEST_F(ToolHealthTest, MessagesAreCutToFiveHundredCharacters) {
  tracker.record_error("a", std::string(600, 'x'));
  EXPECT_EQ(as_text((*row("a"))[2]), std::string(500, 'x'));
  tracker.record_error("b", "");
  EXPECT_EQ(as_text((*row("b"))[2]), "");
  EXPECT_FALSE(is_null((*row("b"))[2]));
  // Characters, not bytes: a multi-byte character is never split.
  std::string wide;
  for (int i = 0; i < 600; ++i) wide += "\xc3\xa9";  // é
  tracker.record_error("c", wide);
  EXPECT_EQ(as_text((*row("c"))[2]), wide.substr(0, 1000));
}

TEST_F(ToolHealthTest, UnknownToolIsEnabledAndCreatesNoRow) {
  EXPECT_EQ(tracker.is_disabled("nope"), kEnabled);
  EXPECT_FALSE(row("nope"));
}

TEST_F(ToolHealthTest, Summary) {
  EXPECT_EQ(tracker.get_health_summary(), Json::array());
  for (int i = 0; i < 7; ++i) tracker.record_success("a");
  fail("a", 3);
  for (int i = 0; i < 17; ++i) tracker.record_success("b");
  fail("b", 3);
  for (int i = 0; i < 50; ++i) tracker.record_success("c");
  fail("d", 5, "down");
  now = kStart + 3600;  // the cool-down ran out, but nobody asked: still shown disabled

  const Json summary = tracker.get_health_summary();
  ASSERT_EQ(summary.size(), 4u);
  EXPECT_EQ(kit::json_dumps(summary[0]),
            "{\"tool_name\": \"d\", \"call_count\": 5, \"error_count\": 5, \"last_error\": \"down 5\", \"disabled\": "
            "true, \"disabled_at\": \"2024-03-01 12:00:00\", \"updated_at\": \"2024-03-01 12:00:00\"}");
  EXPECT_EQ(summary[1]["tool_name"], "b");
  EXPECT_EQ(summary[2]["tool_name"], "a");
  EXPECT_EQ(summary[3]["tool_name"], "c");
  EXPECT_EQ(summary[3]["last_error"], nullptr);
  EXPECT_EQ(summary[3]["disabled"], false);
}

// A call that changes nothing but the counter is counted in memory; every
// call still reaches the row, in order with the errors, as if written one by
// one.
TEST_F(ToolHealthTest, CallsOfAHealthyToolReachTheRowAtMostASecondLate) {
  auto calls = [this](const std::string& tool) { return as_int((*row(tool))[0]); };
  tracker.record_success("search");  // the first call makes the row at once
  EXPECT_EQ(calls("search"), 1);
  for (int i = 0; i < 3; ++i) tracker.record_success("search");
  now = kStart + 0.5;
  tracker.record_success("search");
  EXPECT_EQ(calls("search"), 1);
  EXPECT_EQ(tracker.is_disabled("search"), kEnabled);
  now = kStart + 1.0;  // a second after the oldest counted call
  tracker.record_success("search");
  EXPECT_EQ(calls("search"), 6);
  EXPECT_EQ(as_text((*row("search"))[4]), "2024-03-01 12:00:01");

  // An error writes the calls before it first; the success after an error
  // is a change of state, written at once.
  tracker.record_success("search");
  tracker.record_error("search", "boom");
  EXPECT_EQ(calls("search"), 8);
  EXPECT_EQ(as_int((*row("search"))[1]), 1);
  tracker.record_success("search");
  EXPECT_EQ(calls("search"), 9);
  EXPECT_EQ(as_int((*row("search"))[1]), 0);

  // Five errors still disable, counted calls or not.
  tracker.record_success("search");
  fail("search", 5, "down");
  EXPECT_EQ(tracker.is_disabled("search"), disabled_with("down 5"));
  EXPECT_EQ(calls("search"), 15);

  // flush and the summary write what is left.
  tracker.record_success("files");
  tracker.record_success("files");
  tracker.record_success("git");
  tracker.record_success("git");
  EXPECT_EQ(calls("files"), 1);
  tracker.flush();
  EXPECT_EQ(calls("files"), 2);
  EXPECT_EQ(calls("git"), 2);
  tracker.record_success("git");
  const Json summary = tracker.get_health_summary();
  ASSERT_EQ(summary.size(), 3u);
  EXPECT_EQ(summary[1]["tool_name"], "git");  // most errors first, then most calls
  EXPECT_EQ(summary[1]["call_count"], 3);
}

// The gate and the record of a call are bookkeeping: while a pass's long
// transaction holds the index (an index build, the swap) they never wait
// for it. The gate reads the state beside the transaction (a cool-down
// that is over counts as over), a call's success is counted in memory, and
// the row gets every call once the index is free again.
TEST_F(ToolHealthTest, TheGateAndTheRecordNeverWaitForAPassHoldingTheIndex) {
  fail("cooled", 5);
  fail("hot", 5, "hot");
  tracker.record_success("healthy");
  now = kStart + 601;
  fail("hot", 1, "still");  // disabled anew, from now

  std::promise<void> holding;
  std::promise<void> release;
  struct RolledBack {};
  std::thread pass([&] {
    try {
      Transaction tx = repo->db().transaction();
      tx.execute("DELETE FROM files");
      holding.set_value();
      release.get_future().wait();
      throw RolledBack{};
    } catch (const RolledBack&) {
    }
  });
  holding.get_future().wait();
  std::future<std::vector<Health>> gates = std::async(std::launch::async, [&] {
    std::vector<Health> out;
    for (const char* tool : {"fresh", "cooled", "hot", "healthy"}) out.push_back(tracker.is_disabled(tool));
    for (int i = 0; i < 3; ++i) {
      tracker.record_success("fresh");
      tracker.record_success("healthy");
      now += 2;  // past the counted calls' second: a flush is due each time
    }
    return out;
  });
  const bool answered = gates.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release.set_value();
  pass.join();
  ASSERT_TRUE(answered) << "the tool health waited for the pass's transaction";
  EXPECT_EQ(gates.get(), (std::vector<Health>{kEnabled, kEnabled, disabled_with("still 1"), kEnabled}));

  tracker.flush();
  EXPECT_EQ(as_int((*row("fresh"))[0]), 3);
  EXPECT_EQ(as_int((*row("healthy"))[0]), 4);
  // Once the index is free the change of state is written as before.
  tracker.record_success("fresh");
  EXPECT_EQ(as_int((*row("fresh"))[0]), 4);
  EXPECT_EQ(tracker.is_disabled("cooled"), kEnabled);
  EXPECT_TRUE(is_null((*row("cooled"))[3]));
}

TEST_F(ToolHealthTest, SurvivesAReopenedIndex) {
  fail("search", 5, "gone");
  const auto path = repo->db().db_path();
  repo->close();
  repo = create_repository(path);
  ToolHealthTracker reopened(*repo, [this] { return now; });
  EXPECT_EQ(reopened.is_disabled("search"), disabled_with("gone 5"));
}

}  // namespace
}  // namespace zn
