// The decision client against the loopback stub and a real index database:
// the request, retries and their delays, network failures, and decide()
// through the answer cache and the run budget.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "config/config.hpp"
#include "engines/decision/decision.hpp"
#include "engines/models_client/models_fixture.hpp"
#include "storage/repository/repository.hpp"
#include "utils/temp_dir.hpp"

namespace zn {
namespace {

using testing::expect_no_key;
using testing::failure_of;
using testing::HttpStub;
using testing::kKey;
using testing::Sleeps;
using testing::StubReply;
using testing::TempDir;
using testing::text_of_raised;

const kit::Json kQuestions = {{"relevant", decision::noul("The chunk answers the question.")}};

DecisionConfig config_for(const HttpStub& stub, int64_t max_retries = 2) {
  DecisionConfig c;
  c.enabled = true;
  c.base_url = stub.url("/api/alpha/decisions?tier=x");
  c.model = "vendor/decider-1";
  c.api_key = kKey;
  c.timeout_s = 5;
  c.max_retries = max_retries;
  return c;
}

DecisionClientOptions decision_options_with(Sleeps& sleeps) {
  DecisionClientOptions o;
  o.sleep = sleeps.fn();
  return o;
}

StubReply answer(double p = 0.9, int64_t input_tokens = 100) {
  return StubReply::json(200, {{"answers", {{"relevant", {{"noul", p}}}}},
                               {"usage", {{"input_tokens", input_tokens}, {"output_tokens", 2}, {"cost", 0.001}}},
                               {"model", "vendor/decider-1"}});
}

// A real index database as the answer cache.
struct IndexCache {
  TempDir dir;
  std::unique_ptr<Repository> repository{create_repository(dir.path() / "index.db")};
  std::shared_ptr<DecisionCache> cache = std::make_shared<DecisionCacheOf<Repository>>(*repository);
};

// The decision settings as a user sets them: the endpoint in the global file
// (never from a repository's file), the rest through the key operations into
// the repository's file. The client the worker builds from the repository's
// settings follows them: one row per key.
TEST(DecisionSettings, EachDecisionSettingActsOnTheClientTheWorkerBuilds) {
  TempDir dir;
  testing::ScopedEnv config_home("XDG_CONFIG_HOME", (dir.path() / "config").string());
  testing::ScopedEnv key("ZELTO_DECISION_API_KEY", kKey);
  testing::ScopedEnv no_enabled("ZELTO_DECISION_ENABLED", std::nullopt);
  testing::ScopedEnv no_model("ZELTO_DECISION_MODEL", std::nullopt);
  testing::ScopedEnv no_base("ZELTO_DECISION_BASE_URL", std::nullopt);
  HttpStub stub;
  const std::filesystem::path repo = dir.path() / "repo";
  std::filesystem::create_directories(repo / ".git");
  std::filesystem::create_directories(dir.path() / "config" / "zelto-norvak");
  std::ofstream(dir.path() / "config" / "zelto-norvak" / "config.yaml")
      << "decision:\n  base_url: " << stub.url("/decisions") << "\n";
  auto client = [&] { return build_decision_client_from_config(config::load_effective_config(repo)); };
  auto set = [&](const char* key, kit::Json value) {
    const kit::Json change = config::set_config_value(repo, "decision", key, std::move(value));
    ASSERT_EQ(change["scope"], "per-repo");
  };
  const kit::Json busy = {{"error", "busy"}};
  struct Row {
    const char* key;
    std::function<void()> effect;
  };
  const std::vector<Row> rows = {
      {"enabled",
       [&] {
         EXPECT_THROW(client().decide("s", kQuestions), DecisionError);
         set("enabled", true);
         stub.push(answer());
         EXPECT_EQ(client().decide("s", kQuestions).noul("relevant"), 0.9);
       }},
      {"model",
       [&] {
         set("enabled", true);
         set("model", "vendor/chosen-2");
         stub.push(answer());
         client().decide("s", kQuestions);
         EXPECT_EQ(stub.requests().back().json()["model"], "vendor/chosen-2");
       }},
      {"max_retries",
       [&] {
         // One attempt, where the default tries three times.
         set("enabled", true);
         set("max_retries", 0);
         stub.push(StubReply::json(503, busy));
         const size_t before = stub.request_count();
         EXPECT_THROW(client().decide("s", kQuestions), DecisionError);
         EXPECT_EQ(stub.request_count() - before, 1u);
       }},
      {"max_calls_per_run",
       [&] {
         set("enabled", true);
         set("max_calls_per_run", 1);
         const DecisionClient c = client();
         std::unique_ptr<RunBudget> budget = c.new_budget();
         stub.push(answer());
         c.decide("one", kQuestions, {.budget = budget.get()});
         EXPECT_THROW(c.decide("two", kQuestions, {.budget = budget.get()}), DecisionBudgetExceeded);
       }},
      {"max_tokens_per_run",
       [&] {
         set("enabled", true);
         set("max_tokens_per_run", 50);
         const DecisionClient c = client();
         std::unique_ptr<RunBudget> budget = c.new_budget();
         stub.push(answer(0.9, 100));
         c.decide("one", kQuestions, {.budget = budget.get()});
         EXPECT_THROW(c.decide("two", kQuestions, {.budget = budget.get()}), DecisionBudgetExceeded);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("decision.") + row.key);
    std::filesystem::remove(config::get_default_config_path(repo));
    row.effect();
  }
}

// ---- the wire ---------------------------------------------------------------------------

TEST(DecisionWire, PostsStateAndQuestionsToTheUrlAsConfigured) {
  HttpStub stub;
  stub.push(answer());
  DecisionClient client(config_for(stub));
  const kit::Json state = {{"text", "Grüße, 世界"}, {"n", 1}};
  DecisionResult r = client.decide(state, kQuestions);
  EXPECT_EQ(r.noul("relevant"), 0.9);
  EXPECT_EQ(r.input_tokens, 100);
  EXPECT_FALSE(r.cached);
  auto sent = stub.requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/api/alpha/decisions?tier=x");  // nothing added to the URL
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("Authorization"), std::string("Bearer ") + kKey);
  // Members in order, readable separators, non-ASCII as itself.
  EXPECT_EQ(sent.body,
            "{\"model\": \"vendor/decider-1\", \"state\": {\"text\": \"Grüße, 世界\", \"n\": 1}, "
            "\"questions\": {\"relevant\": {\"type\": \"noul\", \"instructions\": \"The chunk answers the "
            "question.\"}}}");
}

TEST(DecisionWire, TransientFailuresAreRetriedWithBackOffAndOthersEndTheCall) {
  HttpStub stub;
  auto status = [](int code, std::string body = "busy") { return StubReply::text(code, std::move(body)); };
  auto closed = [] {
    StubReply r;
    r.close_without_reply = true;
    return r;
  };
  auto truncated = [] {
    StubReply r;
    r.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n{\"answers\":";
    return r;
  };
  struct Case {
    std::string name;
    std::vector<StubReply> replies;
    int64_t max_retries;
    size_t requests;
    std::vector<double> sleeps;
    std::string error;  // empty: answered
  };
  std::vector<Case> cases;
  cases.push_back({"three 503",
                   {status(503), status(503), status(503)},
                   2,
                   3,
                   {1.0, 2.0},
                   "decision call failed after 3 attempts: HTTP 503"});
  cases.push_back({"no retries", {status(503)}, 0, 1, {}, "decision call failed after 1 attempts: HTTP 503"});
  cases.push_back({"503 then an answer", {status(503), answer()}, 2, 2, {1.0}, ""});
  cases.push_back({"529 like 503", {status(529), answer()}, 2, 2, {1.0}, ""});
  cases.push_back({"429 ignores Retry-After",
                   {StubReply::json(429, {{"e", 1}}, {{"Retry-After", "60"}}), answer()},
                   2,
                   2,
                   {1.0},
                   ""});
  cases.push_back({"401", {status(401, "no key")}, 2, 1, {}, "decision HTTP 401: no key"});
  cases.push_back({"404 empty", {status(404, "")}, 2, 1, {}, "decision HTTP 404: "});
  cases.push_back(
      {"422 long", {status(422, std::string(900, 'z'))}, 2, 1, {}, "decision HTTP 422: " + std::string(500, 'z')});
  cases.push_back({"no reply at all", {closed(), answer()}, 2, 2, {1.0}, ""});
  cases.push_back({"api error",
                   {StubReply::json(200, {{"error", {{"message", "quota"}}}})},
                   2,
                   1,
                   {},
                   "decision API error: quota"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture(log::DEBUG);
    const size_t before = stub.request_count();
    for (auto& r : c.replies) stub.push(std::move(r));
    Sleeps sleeps;
    DecisionClient client(config_for(stub, c.max_retries), nullptr, decision_options_with(sleeps));
    std::string error;
    try {
      EXPECT_EQ(client.decide("state", kQuestions).noul("relevant"), 0.9);
    } catch (const DecisionError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(stub.request_count() - before, c.requests);
    EXPECT_EQ(sleeps.seen, c.sleeps);
    auto warnings = capture.messages(log::WARNING);
    ASSERT_EQ(warnings.size(), c.sleeps.size());
    if (c.name == "three 503") {
      EXPECT_EQ(warnings[0], "decision call failed (attempt 1/3): HTTP 503; retrying in 1.0s");
      EXPECT_EQ(warnings[1], "decision call failed (attempt 2/3): HTTP 503; retrying in 2.0s");
    }
    expect_no_key(capture, error);
  }

  // A reply that breaks off in its body, and a body that is not JSON: not
  // retried.
  const size_t before = stub.request_count();
  stub.push(truncated());
  std::string broken = text_of_raised<DecisionError>([&] { DecisionClient(config_for(stub)).decide("s", kQuestions); });
  EXPECT_TRUE(broken.starts_with("decision reply from")) << broken;
  stub.push(StubReply::text(200, "{oops", "application/json"));
  auto decode = failure_of([&] { DecisionClient(config_for(stub)).decide("s", kQuestions); });
  EXPECT_NE(decode.text.find("not valid JSON"), std::string::npos) << decode.text;
  EXPECT_EQ(stub.request_count() - before, 2u);

  // A reply slower than the time-out is a network error.
  DecisionConfig slow = config_for(stub, 0);
  slow.timeout_s = 0.2;
  stub.push(StubReply::hanging());
  std::string timed_out = text_of_raised<DecisionError>([&] { DecisionClient(slow).decide("s", kQuestions); });
  EXPECT_TRUE(timed_out.starts_with("decision call failed after 1 attempts: network error: timed out")) << timed_out;

  // Plain http off the loopback never leaves the machine.
  DecisionConfig remote = config_for(stub);
  remote.base_url = "http://decisions.example.com/d";
  std::string refused = text_of_raised<DecisionError>([&] { DecisionClient(remote).decide("s", kQuestions); });
  EXPECT_TRUE(refused.starts_with("decision request refused")) << refused;
}

// ---- decide -----------------------------------------------------------------------------

TEST(DecisionDecide, RefusalsComeBeforeAnyWork) {
  DecisionClient unconfigured{DecisionConfig{}};
  EXPECT_EQ(text_of_raised<DecisionError>([&] { unconfigured.decide("s", kit::Json::object()); }),
            "decision model is not configured (need decision.enabled, decision.base_url, decision.model and the "
            "ZELTO_DECISION_API_KEY environment variable)");
  HttpStub stub;
  RunBudget budget(5, 100);
  for (const kit::Json& none : {kit::Json::object(), kit::Json(nullptr)}) {
    EXPECT_EQ(text_of_raised<std::invalid_argument>(
                  [&] { DecisionClient(config_for(stub)).decide("s", none, {.budget = &budget}); }),
              "decide() needs at least one question");
  }
  EXPECT_EQ(stub.request_count(), 0u);
  EXPECT_EQ(budget.in_flight(), 0);
}

TEST(DecisionDecide, AnswersAreCachedInTheIndexAndReplayedForFree) {
  HttpStub stub;
  IndexCache index;
  DecisionClient client(config_for(stub), index.cache);
  const kit::Json state = {{"chunk", "naïve text"}};

  stub.push(answer(0.9, 100));
  RunBudget budget(1, 1000);
  DecisionResult fresh = client.decide(state, kQuestions, {.question_version = "v1", .budget = &budget});
  EXPECT_FALSE(fresh.cached);
  EXPECT_EQ(budget.calls(), 1);
  EXPECT_TRUE(budget.exhausted());

  // The same question again: from the cache, with the stored counts, served
  // although the budget is spent, counted only as a hit.
  DecisionResult hit = client.decide(state, kQuestions, {.question_version = "v1", .budget = &budget});
  EXPECT_TRUE(hit.cached);
  EXPECT_EQ(hit.noul("relevant"), 0.9);
  EXPECT_EQ(hit.input_tokens, 100);
  EXPECT_EQ(hit.cost, 0.001);
  EXPECT_EQ(budget.cache_hits(), 1);
  EXPECT_EQ(budget.calls(), 1);
  EXPECT_EQ(stub.request_count(), 1u);

  // Another question version misses, and the spent budget refuses the call.
  EXPECT_THROW(client.decide(state, kQuestions, {.question_version = "v2", .budget = &budget}), DecisionBudgetExceeded);
  EXPECT_EQ(stub.request_count(), 1u);

  // A row whose answers no longer decode is a miss: asked again, replaced.
  const std::string key = decision::cache_key(client.model(), state, kQuestions, "v1");
  index.repository->db().execute("UPDATE decision_cache SET answers = '{broken' WHERE key = ?", {key});
  stub.push(answer(0.2, 7));
  DecisionResult again = client.decide(state, kQuestions, {.question_version = "v1"});
  EXPECT_FALSE(again.cached);
  EXPECT_EQ(again.noul("relevant"), 0.2);
  EXPECT_EQ(client.decide(state, kQuestions, {.question_version = "v1"}).input_tokens, 7);
  EXPECT_EQ(stub.request_count(), 2u);

  // A row with an empty model and empty answers is still a hit.
  index.repository->put_decision(decision::cache_key(client.model(), "bare", kQuestions, "1"), "", kit::Json::object(),
                                 0, 0, 0.0);
  DecisionResult bare = client.decide("bare", kQuestions);
  EXPECT_TRUE(bare.cached);
  EXPECT_EQ(bare.model, "vendor/decider-1");
  EXPECT_EQ(bare.noul("relevant"), 0.5);
}

// Answers of the wrong shape are the service's failure: refused by name,
// never cached, so the same question is asked again once the service
// answers well; a row cached before answers were checked is a miss.
TEST(DecisionDecide, AnAnswerOfTheWrongShapeIsRefusedAndNeverCached) {
  const kit::Json questions = {{"relevant", decision::noul("The chunk answers the question.")},
                               {"best", decision::choice("Which one?", {{"C00", nullptr}, {"C01", nullptr}})}};
  struct Bad {
    kit::Json answers;
    std::string error;
  };
  const std::vector<Bad> table = {
      {{{"relevant", "yes"}}, "answer 'relevant' is str, not an object"},
      {{{"best", 5}}, "answer 'best' is int, not an object"},
      {{{"best", {{"probabilities", {1, 2}}}}}, "probabilities of answer 'best' are list, not an object"},
      {{{"best", {{"probabilities", "C00"}}}}, "probabilities of answer 'best' are str, not an object"},
  };
  const kit::Json good = {{"relevant", {{"noul", 0.8}}},
                          {"best", {{"choice", "C01"}, {"probabilities", {{"C01", 0.9}}}}}};
  HttpStub stub;
  IndexCache index;
  DecisionClient client(config_for(stub, 0), index.cache);
  size_t sent = 0;
  for (const Bad& row : table) {
    SCOPED_TRACE(row.error);
    const kit::Json state = {{"query", row.error}};
    stub.push(StubReply::json(200, {{"answers", row.answers}}));
    const std::string raised = text_of_raised<DecisionError>([&] { client.decide(state, questions); });
    EXPECT_EQ(raised.rfind("decision service answered in the wrong shape: " + row.error, 0), 0u) << raised;
    EXPECT_EQ(stub.request_count(), ++sent);
    EXPECT_EQ(index.repository->db()._count("SELECT COUNT(*) FROM decision_cache"), 0);
    // The service answers well again: the same question is asked, answered
    // and then cached.
    stub.push(StubReply::json(200, {{"answers", good}}));
    DecisionResult answered = client.decide(state, questions);
    EXPECT_FALSE(answered.cached);
    EXPECT_EQ(answered.choice("best").option, "C01");
    EXPECT_EQ(stub.request_count(), ++sent);
    EXPECT_TRUE(client.decide(state, questions).cached);
    index.repository->db().execute("DELETE FROM decision_cache");

    // Stored before answers were checked: a miss, asked and replaced.
    index.repository->put_decision(decision::cache_key(client.model(), state, questions, "1"), "d", row.answers, 1, 1,
                                   0.0);
    stub.push(StubReply::json(200, {{"answers", good}}));
    EXPECT_FALSE(client.decide(state, questions).cached);
    EXPECT_EQ(stub.request_count(), ++sent);
    EXPECT_EQ(client.decide(state, questions).noul("relevant"), 0.8);
    index.repository->db().execute("DELETE FROM decision_cache");
  }
}

TEST(DecisionDecide, FailuresReleaseTheSlotAndACacheWriteFailureOnlyWarns) {
  HttpStub stub;
  IndexCache index;
  // The 500 takes the service down; without a pause the next call checks it.
  DecisionClientOptions no_pause;
  no_pause.recheck_first_s = 0;
  DecisionClient client(config_for(stub, 0), index.cache, no_pause);
  RunBudget budget(10, 1000);

  stub.push(StubReply::text(500, "down"));
  EXPECT_THROW(client.decide("s1", kQuestions, {.budget = &budget}), DecisionError);
  EXPECT_EQ(budget.in_flight(), 0);
  EXPECT_EQ(budget.calls(), 0);
  EXPECT_EQ(budget.cost(), 0.0);
  EXPECT_EQ(index.repository->decision_spend()["decisions"], 0);

  // Writes to the cache fail (a real SQLite refusal); reads still work.
  index.repository->db().execute(
      "CREATE TRIGGER refuse BEFORE INSERT ON decision_cache BEGIN SELECT RAISE(FAIL, 'disk is full'); END");
  log::ScopedCapture capture(log::DEBUG);
  stub.push(answer());
  DecisionResult r = client.decide("s2", kQuestions, {.budget = &budget});
  EXPECT_FALSE(r.cached);
  EXPECT_EQ(budget.calls(), 1);
  auto warnings = capture.messages(log::WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("decision cache write failed: ")) << warnings[0];

  // Without a cache every decision goes to the network.
  DecisionClient uncached(config_for(stub, 0));
  stub.push(answer());
  stub.push(answer());
  uncached.decide("same", kQuestions);
  uncached.decide("same", kQuestions);
  EXPECT_EQ(stub.request_count(), 4u);
}

TEST(DecisionDecide, ThreadsSharingOneBudgetStartNoMoreCallsThanItAllows) {
  HttpStub stub;
  stub.set_handler([](const testing_support::StubRequest&) { return answer(); });
  IndexCache index;
  DecisionClient client(config_for(stub, 0), index.cache);
  RunBudget budget(5, 1000000);
  std::atomic<int> answered{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        try {
          client.decide(kit::Json{{"t", t}, {"i", i}}, kQuestions, {.budget = &budget});
          ++answered;
        } catch (const DecisionBudgetExceeded&) {
          ++refused;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 5);
  EXPECT_EQ(refused.load(), 19);
  EXPECT_EQ(stub.request_count(), 5u);
  EXPECT_EQ(budget.calls(), 5);
  EXPECT_EQ(index.repository->decision_spend()["decisions"], 5);
}

// The decision service has the gate of the chat service: one that hangs or
// fails every try costs one call, and the next ones are refused at once
// until a check finds it back; one that answers wrongly is asked again. The
// health tells each, as the status shows it.
TEST(DecisionService, AFailingServiceIsNotAskedByEveryCallAndShownInTheHealth) {
  struct Behaviour {
    std::string name;
    StubReply reply;
    size_t requests;    // of the first call, two retries allowed
    std::string error;  // part of the failure
    bool down;          // the next call is refused at once
  };
  const std::vector<Behaviour> behaviours = {
      {"hangs", StubReply::hanging(), 1, "timed out", true},
      {"500 on every try", StubReply::text(500, "boom"), 3, "HTTP 500", true},
      {"answers in the wrong shape", StubReply::json(200, {{"answers", {{"relevant", "yes"}}}}), 1, "wrong shape",
       false},
  };
  for (const Behaviour& b : behaviours) {
    SCOPED_TRACE(b.name);
    HttpStub stub;
    stub.set_handler([&b](const testing_support::StubRequest&) { return b.reply; });
    DecisionConfig config = config_for(stub, 2);
    config.timeout_s = 0.3;
    std::atomic<double> clock{0.0};
    DecisionClientOptions options;
    options.sleep = [](double) {};
    options.recheck_clock = [&clock] { return clock.load(); };
    options.check_timeout_s = 0.2;
    DecisionClient client(config, nullptr, options);
    EXPECT_EQ(client.health(),
              (kit::Json{{"service", "the decision model 'vendor/decider-1' at " + stub.url("/api/alpha/decisions")},
                         {"host", "127.0.0.1:" + std::to_string(stub.port())},
                         {"state", "unknown"}}));
    const std::string failure = text_of_raised<DecisionError>([&] { client.decide("s", kQuestions); });
    EXPECT_NE(failure.find(b.error), std::string::npos) << failure;
    EXPECT_EQ(stub.request_count(), b.requests);
    kit::Json health = client.health();
    EXPECT_EQ(health["state"], "degraded") << health.dump();
    EXPECT_NE(health.value("error", "").find(b.error), std::string::npos) << health.dump();
    EXPECT_EQ(health.contains("next_check_in_s"), b.down) << health.dump();
    // The next calls: at once, without a request, while it is down.
    for (int i = 0; i < 3; ++i) {
      if (b.down) {
        EXPECT_THROW(client.decide("s" + std::to_string(i), kQuestions), DecisionServiceDown);
      } else {
        EXPECT_THROW(client.decide("s" + std::to_string(i), kQuestions), DecisionError);
      }
    }
    EXPECT_EQ(stub.request_count(), b.down ? b.requests : b.requests + 3);
    // Back: past the pause one call checks it and gets its answer.
    stub.set_handler([](const testing_support::StubRequest&) { return answer(); });
    clock = 1000.0;
    EXPECT_EQ(client.decide("again", kQuestions).noul("relevant"), 0.9);
    EXPECT_EQ(client.health()["state"], "ok");
    EXPECT_FALSE(client.health().contains("error"));
  }
}

}  // namespace
}  // namespace zn
