// Background wiki builds of a started worker over a real git repository, a
// real index and a scripted loopback chat service found through the
// environment: what the clients are told when a build ends well or fails,
// what the worker records, the schedule loop's ticks driven by the test (with
// a look-up failure in one tick), and the change trigger's threshold.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon/worker/fixture.hpp"
#include "kit/datetime.hpp"
#include "kit/log.hpp"
#include "kit/text.hpp"
#include "runtime/timers.hpp"
#include "support/http_stub.hpp"
#include "toolbench/wiki.hpp"
#include "utils/gitkit.hpp"
#include "workers/wikiwright/types.hpp"

namespace zn {
namespace {

using kit::Json;
using testing_support::HttpStub;
using testing_support::StubReply;
using Access = RepoWorkerTestAccess;

constexpr double kStart = 1.0e9;  // the injected wall clock's first reading

// The schedule loop's pause under the test's control: each pause parks until
// the test lets one tick through (or asks the loop to end).
struct TickDriver {
  rt::Event entered;  // set when the loop parks in a pause
  rt::Event go;       // set by the test to end one pause
  bool shutdown = false;
  std::vector<double> asked;  // the seconds of every pause

  rt::Awaitable<bool> pause(double seconds) {
    asked.push_back(seconds);
    entered.set();
    co_await go.wait();
    go.clear();
    co_return shutdown;
  }
  // Until the loop is parked (its first pause, or the next one).
  rt::Awaitable<void> parked() {
    co_await rt::wait_for(entered.wait(), std::chrono::seconds(20));
    entered.clear();
  }
  // One tick: the pause ends, the gates run, the loop parks again.
  rt::Awaitable<void> tick() {
    entered.clear();
    go.set();
    co_await parked();
  }
};

// One chat completion for every request: the build's pages get a sentence.
StubReply any_chat_reply() {
  return StubReply::json(
      200, {{"model", "m-1"},
            {"choices", Json::array({{{"message", {{"content", "Greeter greets callers [app/main.py:L1-L2]."}}},
                                      {"finish_reason", "stop"}}})},
            {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 2}}}});
}

class WorkerWikiBuildTest : public testing::WorkerTest {
 public:
  WorkerWikiBuildTest() {
    git({"init", "-q", "-b", "main"});
    git({"add", "-A"});
    git({"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-qm", "one"});
    chat_.set_handler([](const testing_support::StubRequest&) { return any_chat_reply(); });
    Access::set_wall_clock(worker(), [this] { return now_; });
  }

  void git(const std::vector<std::string>& args) { ASSERT_EQ(run_git_command(root(), args).returncode, 0); }

  // The user's configuration (private to the test): the wiki on, and the
  // given schedule and change threshold; builds never wait for idleness.
  void configure(double schedule_interval_s, int64_t threshold, bool enabled = true, const std::string& extra = "") {
    const auto path = dir_.path() / "cfg" / "zelto-norvak" / "config.yaml";
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "generation:\n  stream: false\n  max_retries: 0\n  timeout_s: 10\n"
                        << "wiki:\n  enabled: " << (enabled ? "true" : "false")
                        << "\n  idle_only: false\n  diagrams: false\n"
                        << "  sequence_diagrams: false\n  schedule_interval_s: " << schedule_interval_s
                        << "\n  file_change_threshold: " << threshold << "\n"
                        << extra;
  }

  // Starts with the schedule loop's pause driven by `ticks`.
  void start_driven() {
    std::shared_ptr<TickDriver> driver = ticks_;
    Access::set_tick_sleep(worker(), [driver](double seconds) { return driver->pause(seconds); });
    start();
  }

  // The status notifications a client received, in order.
  static rt::Awaitable<std::vector<Json>> statuses_until(testing::WorkerClient& client, std::string last_type) {
    std::vector<Json> out;
    for (const Json& m : client.others) {
      if (m.value("method", "") == "status.update") out.push_back(m["params"]);
    }
    client.others.clear();
    while (out.empty() || out.back().value("type", "") != last_type) {
      std::optional<Json> message = co_await client.next_message(30.0);
      if (!message) throw std::runtime_error("connection ended before " + last_type);
      if (message->value("method", "") == "status.update") out.push_back((*message)["params"]);
    }
    co_return out;
  }

  HttpStub chat_;
  testing::ScopedEnv provider_{"ZELTO_LLM_PROVIDER", std::string("openai")};
  testing::ScopedEnv base_url_{"ZELTO_LLM_BASE_URL", chat_.url("/v1")};
  testing::ScopedEnv model_{"ZELTO_LLM_MODEL", std::string("m-1")};
  testing::ScopedEnv key_{"ZELTO_LLM_API_KEY", std::string("k")};
  std::shared_ptr<TickDriver> ticks_ = std::make_shared<TickDriver>();
  double now_ = kStart;
};

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

TEST_F(WorkerWikiBuildTest, ClientsLearnEveryOutcomeAndOnlySuccessMovesTheBuildState) {
  configure(0, 1000000);
  start();
  const std::string head = kit::strip(run_git_command(root(), {"rev-parse", "HEAD"}).stdout_text);
  run([](WorkerWikiBuildTest& t, std::string head) -> rt::Awaitable<void> {
    RepoWorker& w = t.worker();
    auto client = co_await t.connect();
    co_await client->call("ping");  // the session is registered for notices

    // A requested build runs in the background and ends with one notice.
    // (Arguments are named before the awaits: braced literals inside an
    // awaited call trip the compiler.)
    const Json generate{{"action", "generate"}};
    const Json forced{{"action", "generate"}, {"force", false}};
    Access::set_build_state(w, 7, 0.0);
    const Json accepted = testing::envelope_json(co_await client->tool("wiki", generate));
    CO_ASSERT(accepted.value("status", "") == "accepted");
    std::vector<Json> seen = co_await statuses_until(*client, "wiki_build_complete");
    const Json done = seen.back();
    std::vector<std::string> expected{"type", "branch"};
    for (const std::string& key : keys_of(WikiBuildResult{}.to_dict())) expected.push_back(key);
    EXPECT_EQ(keys_of(done), expected);
    EXPECT_EQ(done["branch"], "main");
    EXPECT_EQ(done["git_commit"], head);
    EXPECT_EQ(done["used_llm"], true);
    EXPECT_GT(done["pages_built"].get<int64_t>(), 0) << done.dump();
    co_await Access::join_wiki_build(w);
    EXPECT_EQ(Access::changed_counter(w), 0);
    EXPECT_EQ(Access::last_build_time(w), kStart);
    EXPECT_FALSE(Access::build_in_flight(w));
    EXPECT_TRUE(co_await Access::is_idle(w));  // the build's indexing job has ended

    // While a build waits for the wiki lock it is already in flight, the
    // worker is not idle, and a second request starts nothing.
    t.now_ = kStart + 100;
    {
      auto guard = co_await Access::wiki_lock(w).scoped_lock();
      const Json again = testing::envelope_json(co_await client->tool("wiki", generate));
      CO_ASSERT(again.value("status", "") == "accepted");
      EXPECT_TRUE(Access::build_in_flight(w));
      EXPECT_FALSE(co_await Access::is_idle(w));
      const Json refused = testing::envelope_json(co_await client->tool("wiki", forced));
      EXPECT_EQ(refused, Json({{"status", "in_progress"}, {"message", "Wiki build already running"}}));
    }
    seen = co_await statuses_until(*client, "wiki_build_complete");
    co_await Access::join_wiki_build(w);
    EXPECT_EQ(Access::last_build_time(w), kStart + 100);

    // Another process holds the branch wiki's write lock: the build fails,
    // the clients hear why, and the counter and the time stamp stand.
    const std::filesystem::path wiki_dir = wiki_dir_for(t.root(), "main");
    const int fd = ::open(wiki_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    CO_ASSERT(fd >= 0);
    CO_ASSERT(::flock(fd, LOCK_EX | LOCK_NB) == 0);
    Access::set_build_state(w, 12, kStart + 100);
    t.now_ = kStart + 200;
    const Json refused_build = testing::envelope_json(co_await client->tool("wiki", generate));
    CO_ASSERT(refused_build.value("status", "") == "accepted");
    seen = co_await statuses_until(*client, "wiki_build_failed");
    ::close(fd);
    const Json failed = seen.back();
    EXPECT_EQ(keys_of(failed), (std::vector<std::string>{"type", "branch", "error"}));
    EXPECT_EQ(failed["branch"], "main");
    EXPECT_NE(failed["error"].get<std::string>().find("retry when it completes"), std::string::npos) << failed;
    co_await Access::join_wiki_build(w);
    EXPECT_EQ(Access::changed_counter(w), 12);
    EXPECT_EQ(Access::last_build_time(w), kStart + 100);
    EXPECT_FALSE(Access::build_in_flight(w));
    EXPECT_TRUE(co_await Access::is_idle(w));
  }(*this, head));
}

TEST_F(WorkerWikiBuildTest, WithoutItsComponentsABuildIsANoOp) {
  configure(0, 1000000);
  // Never started: no index, no engine; nothing is counted or sent.
  run(Access::run_wiki_build(worker(), "main"));
  EXPECT_EQ(Access::last_build_time(worker()), 0.0);
  EXPECT_EQ(chat_.request_count(), 0u);
}

TEST_F(WorkerWikiBuildTest, TheScheduleBuildsOnceTheIntervalHasPassedAndOutlivesAFailedLookUp) {
  configure(3600, 1000000);
  start_driven();
  run([](WorkerWikiBuildTest& t) -> rt::Awaitable<void> {
    RepoWorker& w = t.worker();
    TickDriver& ticks = *t.ticks_;
    co_await ticks.parked();
    EXPECT_EQ(ticks.asked, std::vector<double>{60.0});

    // A fresh worker builds at its first tick, however recent the wiki is.
    co_await ticks.tick();
    co_await Access::join_wiki_build(w);
    EXPECT_EQ(Access::last_build_time(w), kStart);

    // Within the interval of the last good build: nothing starts.
    t.now_ = kStart + 3599;
    co_await ticks.tick();
    EXPECT_FALSE(Access::build_in_flight(w));
    co_await Access::join_wiki_build(w);
    EXPECT_EQ(Access::last_build_time(w), kStart);

    // The interval has passed: the next tick builds.
    t.now_ = kStart + 3600;
    co_await ticks.tick();
    co_await Access::join_wiki_build(w);
    EXPECT_EQ(Access::last_build_time(w), kStart + 3600);

    // The default branch cannot be looked up (git answers bytes that are no
    // text): that tick is lost, the loop goes on.
    const auto origin_head = t.root() / ".git" / "refs" / "remotes" / "origin" / "HEAD";
    std::filesystem::create_directories(origin_head.parent_path());
    std::ofstream(origin_head) << "ref: refs/remotes/origin/m\xff\n";
    t.now_ = kStart + 7200;
    {
      log::ScopedCapture capture;
      co_await ticks.tick();
      bool warned = false;
      for (const std::string& m : capture.messages(log::WARNING)) {
        warned = warned || m.starts_with("Wiki schedule tick failed: ");
      }
      EXPECT_TRUE(warned);
    }
    EXPECT_FALSE(Access::build_in_flight(w));
    EXPECT_EQ(Access::last_build_time(w), kStart + 3600);
    std::filesystem::remove(origin_head);
    co_await ticks.tick();
    co_await Access::join_wiki_build(w);
    EXPECT_EQ(Access::last_build_time(w), kStart + 7200);
    EXPECT_EQ(ticks.asked.size(), 6u);

    // Shutdown reported by the pause ends the loop without a gate.
    ticks.shutdown = true;
    ticks.go.set();
    rt::Task<void> loop = Access::schedule_task(w);
    co_await rt::wait_for(loop.join(), std::chrono::seconds(20));
    EXPECT_TRUE(loop.done());
    EXPECT_EQ(ticks.asked.size(), 6u);
  }(*this));
}

TEST_F(WorkerWikiBuildTest, ChangesBuildOnceTheyReachTheThreshold) {
  configure(0, 25);
  start();
  run([](WorkerWikiBuildTest& t) -> rt::Awaitable<void> {
    RepoWorker& w = t.worker();
    const std::vector<std::string> ten(10, "app/main.py");
    co_await Access::trigger(w, ten, std::nullopt);
    EXPECT_EQ(Access::changed_counter(w), 10);
    co_await Access::trigger(w, ten, std::nullopt);
    EXPECT_EQ(Access::changed_counter(w), 20);
    EXPECT_FALSE(Access::build_in_flight(w));
    const std::vector<std::string> one{"app/util.py"};
    co_await Access::trigger(w, one, 5);
    EXPECT_TRUE(Access::build_in_flight(w));
    co_await Access::join_wiki_build(w);
    EXPECT_EQ(Access::changed_counter(w), 0);
    EXPECT_EQ(Access::last_build_time(w), kStart);
    // Within the minimum interval changes are counted, nothing builds.
    t.now_ = kStart + 60;
    co_await Access::trigger(w, std::nullopt, 40);
    EXPECT_EQ(Access::changed_counter(w), 40);
    EXPECT_FALSE(Access::build_in_flight(w));
  }(*this));
}

// The minimum interval outlives a worker restart: the new worker takes the
// last build's time from the pages the build wrote, so changes right after
// the restart are counted, not built.
TEST_F(WorkerWikiBuildTest, TheMinimumIntervalOutlivesAWorkerRestart) {
  configure(0, 25, true, "  min_interval_s: 3600\n");
  start();
  run([](WorkerWikiBuildTest& t) -> rt::Awaitable<void> {
    const std::vector<std::string> many(30, "app/main.py");
    co_await Access::trigger(t.worker(), many, std::nullopt);
    EXPECT_TRUE(Access::build_in_flight(t.worker()));
    co_await Access::join_wiki_build(t.worker());
  }(*this));
  // A new worker on the same index, its clock the real one.
  run(worker_->stop());
  worker_.reset();
  started_ = false;
  Access::set_wall_clock(worker(), [] { return kit::unix_now(); });
  start();
  EXPECT_NEAR(Access::last_build_time(worker()), kit::unix_now(), 600.0);
  const size_t asked = chat_.request_count();
  run([](WorkerWikiBuildTest& t) -> rt::Awaitable<void> {
    const std::vector<std::string> many(30, "app/main.py");
    co_await Access::trigger(t.worker(), many, std::nullopt);
    EXPECT_FALSE(Access::build_in_flight(t.worker()));
    EXPECT_EQ(Access::changed_counter(t.worker()), 30);
  }(*this));
  EXPECT_EQ(chat_.request_count(), asked);
}

// Asked for, a build runs while the wiki is off (a chat model is there),
// and the answer says that it runs and that nothing keeps the wiki current
// after it (not that nothing builds it).
TEST_F(WorkerWikiBuildTest, AGenerateAskedForWhileTheWikiIsOffSaysItIsOff) {
  configure(0, 1000000, /*enabled=*/false);
  start();
  run([](WorkerWikiBuildTest& t) -> rt::Awaitable<void> {
    auto client = co_await t.connect();
    const Json generate{{"action", "generate"}};
    const Json accepted = testing::envelope_json(co_await client->tool("wiki", generate));
    EXPECT_EQ(accepted.value("status", ""), "accepted");
    EXPECT_EQ(accepted.value("wiki_off", ""), std::string(WIKI_OFF_BUILD_NOTICE));
    EXPECT_EQ(accepted.value("wiki_off", "").find("nothing builds"), std::string::npos);
    co_await Access::join_wiki_build(t.worker());
    const Json status{{"action", "status"}};
    const Json reported = testing::envelope_json(co_await client->tool("wiki", status));
    EXPECT_EQ(reported.value("wiki_off", ""), std::string(WIKI_OFF_NOTICE));
  }(*this));
}

// A build under way shows in both status reports with how far it got; a
// build whose every page fails on the chat service says so and why, and the
// wiki's status then shows it failed beside the last good build's time.
TEST_F(WorkerWikiBuildTest, StatusShowsARunningBuildAndAFailedOneAsFailed) {
  configure(0, 1000000, true, "  business_context: false\n");
  // Every answer waits for the test to open the gate.
  chat_.set_handler([](const testing_support::StubRequest&) {
    StubReply reply = any_chat_reply();
    reply.chunks = {testing_support::StubPiece{.bytes = reply.body, .after_gate = 1}};
    reply.body.clear();
    return reply;
  });
  start();
  run([](WorkerWikiBuildTest& t) -> rt::Awaitable<void> {
    RepoWorker& w = t.worker();
    auto client = co_await t.connect();
    co_await client->call("ping");
    const Json generate{{"action", "generate"}};
    const Json status{{"action", "status"}};
    const Json check{{"action", "check"}};
    CO_ASSERT(testing::envelope_json(co_await client->tool("wiki", generate)).value("status", "") == "accepted");
    auto first_call = [&t] { return t.chat_.wait_for_requests(1); };
    CO_ASSERT(co_await rt::run_blocking(std::move(first_call)));

    const Json running = testing::envelope_json(co_await client->tool("wiki", status));
    const Json build = running.value("build", Json());
    EXPECT_EQ(build.value("running", false), true) << running.dump();
    EXPECT_EQ(build.value("branch", ""), "main");
    EXPECT_EQ(build.value("phase", ""), "building pages");
    EXPECT_GT(build.value("pages_planned", 0), 0);
    EXPECT_LT(build.value("pages_done", -1), build.value("pages_planned", 0));
    const Json index = testing::envelope_json(co_await client->tool("status", check));
    EXPECT_EQ(index.value("wiki_build", Json()).value("pages_planned", 0), build.value("pages_planned", 0))
        << index.dump();
    t.chat_.open_gate();
    co_await statuses_until(*client, "wiki_build_complete");
    co_await Access::join_wiki_build(w);
    // Asked in other words (or by another client), so that no answer of
    // before comes back from the duplicate-call suppression.
    const Json status_of_main{{"action", "status"}, {"branch", "main"}};
    const Json built = testing::envelope_json(co_await client->tool("wiki", status_of_main));
    EXPECT_FALSE(built.contains("build")) << built.dump();
    EXPECT_EQ(built["last_build"]["status"], "built") << built.dump();
    const Json last_built = built["last_built"];
    EXPECT_TRUE(last_built.is_string());
    auto other = co_await t.connect();
    co_await other->call("ping");
    const Json ready = testing::envelope_json(co_await other->tool("status", check));
    EXPECT_FALSE(ready.contains("wiki_build")) << ready.dump();

    // The chat service answers 500 now: the build gives up after three
    // pages, and says why.
    t.chat_.set_handler([](const testing_support::StubRequest&) { return StubReply::json(500, {{"error", "down"}}); });
    t.now_ = kStart + 100;
    const Json forced{{"action", "generate"}, {"force", true}};
    CO_ASSERT(testing::envelope_json(co_await client->tool("wiki", forced)).value("status", "") == "accepted");
    const std::vector<Json> seen = co_await statuses_until(*client, "wiki_build_failed");
    const Json failed = seen.back();
    const std::string error = failed.value("error", "");
    EXPECT_NE(error.find("the chat model 'm-1' at " + t.chat_.url("/v1") + " failed"), std::string::npos) << error;
    EXPECT_NE(error.find("HTTP 500"), std::string::npos) << error;
    EXPECT_EQ(failed.value("pages_built", -1), 0);
    EXPECT_LE(failed.value("pages_failed", 0), 4);
    co_await Access::join_wiki_build(w);
    EXPECT_EQ(Access::last_build_time(w), kStart);  // only a build that built moves the schedule
    const Json after = testing::envelope_json(co_await client->tool("wiki", status));
    EXPECT_EQ(after["last_built"], last_built);
    EXPECT_EQ(after["last_build"]["status"], "failed") << after.dump();
    EXPECT_EQ(after["last_build"]["error"], error);
  }(*this));
}

// A rebuild refused by a link in the wiki's path says which path and what
// to do, in the clients' notice and in the wiki's status.
TEST_F(WorkerWikiBuildTest, ARebuildRefusedByALinkedManifestSaysWhichAndWhatToDo) {
  configure(0, 1000000);
  start();
  run([](WorkerWikiBuildTest& t) -> rt::Awaitable<void> {
    RepoWorker& w = t.worker();
    auto client = co_await t.connect();
    co_await client->call("ping");
    const Json generate{{"action", "generate"}, {"force", true}};
    const Json status{{"action", "status"}};
    co_await client->tool("wiki", generate);
    co_await statuses_until(*client, "wiki_build_complete");
    co_await Access::join_wiki_build(w);
    const std::filesystem::path manifest = wiki_dir_for(t.root(), "main") / "manifest.json";
    std::filesystem::remove(manifest);
    std::filesystem::create_symlink(t.root() / "elsewhere.json", manifest);
    co_await client->tool("wiki", generate);
    const std::vector<Json> seen = co_await statuses_until(*client, "wiki_build_failed");
    const std::string error = seen.back().value("error", "");
    EXPECT_NE(error.find("manifest.json"), std::string::npos) << error;
    EXPECT_NE(error.find("replace the link with a real directory or file"), std::string::npos) << error;
    co_await Access::join_wiki_build(w);
    const Json after = testing::envelope_json(co_await client->tool("wiki", status));
    EXPECT_EQ(after["last_build"]["status"], "failed") << after.dump();
    EXPECT_EQ(after["last_build"]["error"], error);
  }(*this));
}

}  // namespace
}  // namespace zn
