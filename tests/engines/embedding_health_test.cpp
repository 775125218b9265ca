// What the embedding engine reports of its back end for the status report:
// nothing claimed before it knows (no back end settled, or no call to a
// remote service ended yet), degraded after a failed call with the failure,
// and back to ok by itself after the next successful one; a cancelled call
// changes nothing. A service that fails as a whole is not asked by every
// call: calls fail at once, and one call at a time checks it after a pause
// that grows while it stays down.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engines/embedding/embedding.hpp"
#include "support/http_stub.hpp"

namespace zn {
namespace {

using testing_support::HttpStub;
using testing_support::StubReply;

StubReply one_vector() { return StubReply::json(200, {{"data", {{{"index", 0}, {"embedding", {1.0, 0.5}}}}}}); }

// The OpenAI-compatible back end at the stub, with back-off sleeps that
// return at once.
EmbeddingConfig stub_config(const HttpStub& stub) {
  EmbeddingConfig config;
  config.backend = "openai";
  config.base_url = stub.url("/v1");
  return config;
}
EmbeddingEngineOptions quick_options() {
  EmbeddingEngineOptions options;
  options.remote.sleep = [](double) {};
  return options;
}

TEST(EmbeddingHealth, ReportsTheOutcomeOfTheLastCallToTheService) {
  HttpStub stub;
  EmbeddingEngineOptions options = quick_options();
  // Each step comes after the pause in which a failed service is not asked.
  double clock = 0.0;
  options.now = [&clock] { return clock; };
  EmbeddingEngine engine(stub_config(stub), options);
  const std::string host = "127.0.0.1:" + std::to_string(stub.port());

  EXPECT_EQ(engine.health(), (kit::Json{{"backend", nullptr}, {"state", "unknown"}}));  // nothing settled yet
  (void)engine.backend();
  EXPECT_EQ(engine.health(), (kit::Json{{"backend", "openai:text-embedding-3-small"},
                                        {"state", "unknown"},  // settled, but never called
                                        {"service", stub.url("/v1/embeddings")},
                                        {"host", host}}));

  struct Step {
    std::string name;
    std::vector<StubReply> replies;  // for one embed call, retries included
    std::string error;               // part of the reported failure; "" when the call succeeds
  };
  const StubReply busy = StubReply::text(503, "busy");
  const std::vector<Step> steps = {
      {"a successful call", {one_vector()}, ""},
      {"the service fails on every try", {busy, busy, busy}, "HTTP 503"},
      {"a malformed answer", {StubReply::json(200, {{"nothing", 1}})}, "'data'"},
      {"the service answers again", {one_vector()}, ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    clock += options.recheck_max_s;
    stub.script(step.replies);
    if (step.error.empty()) {
      EXPECT_EQ(engine.embed_single("text").size(), 2u);
    } else {
      EXPECT_THROW(engine.embed_single("text"), EmbeddingError);
    }
    const kit::Json health = engine.health();
    EXPECT_EQ(health["state"], step.error.empty() ? "ok" : "degraded");
    EXPECT_EQ(health["host"], host);
    if (step.error.empty()) {
      EXPECT_FALSE(health.contains("error")) << health.dump();
    } else {
      EXPECT_NE(health["error"].get<std::string>().find(step.error), std::string::npos) << health.dump();
    }
  }

  // A call cut short by the owner's stop says nothing of the service.
  engine.cancel_requests();
  EXPECT_THROW(engine.embed_single("text"), http::HttpError);
  EXPECT_EQ(engine.health()["state"], "ok");
}

TEST(EmbeddingHealth, ABackEndWithoutAServiceIsOkBeforeAnyCall) {
  EmbeddingConfig config;
  config.backend = "tfidf";
  EmbeddingEngine engine(config);
  (void)engine.backend();
  EXPECT_EQ(engine.health(), (kit::Json{{"backend", "tfidf"}, {"state", "ok"}}));
}

// A service that hangs: the call that finds it so waits one time-out; then
// every call fails at once with no request until the pause has passed, one
// call checks it with one try while the others still fail at once, each
// failed check doubles the pause up to its bound, and the check that finds
// the service back gives its caller the vectors.
TEST(EmbeddingHealth, AServiceThatIsDownIsCheckedByOneCallAtATime) {
  HttpStub stub;
  std::atomic<bool> hanging{true};
  stub.set_handler(
      [&hanging](const testing_support::StubRequest&) { return hanging.load() ? StubReply::hanging() : one_vector(); });
  EmbeddingEngineOptions options = quick_options();
  options.request_timeout_s = 0.1;
  options.check_timeout_s = 0.1;
  options.recheck_first_s = 15.0;
  options.recheck_max_s = 60.0;
  std::atomic<double> clock{1000.0};
  options.now = [&clock] { return clock.load(); };
  EmbeddingEngine engine(stub_config(stub), options);

  auto refused_at_once = [&](const std::string& part) {
    const size_t before = stub.request_count();
    try {
      (void)engine.embed_single("query");
      ADD_FAILURE() << "the call went through";
    } catch (const EmbeddingServiceDown& e) {
      EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
      EXPECT_TRUE(is_embedding_service_failure(e));
    }
    EXPECT_EQ(stub.request_count(), before);
  };

  // The call that finds the service hanging: one try, one time-out (a
  // service that let a whole time-out pass is not waited for again).
  EXPECT_THROW(engine.embed_single("query"), EmbeddingError);
  EXPECT_EQ(stub.request_count(), 1u);
  kit::Json health = engine.health();
  EXPECT_EQ(health["state"], "degraded");
  EXPECT_EQ(health["next_check_in_s"], 15);

  struct Pause {
    double wait;     // from the last failure to the check
    int next_check;  // the pause after this check fails
  };
  double failed_at = clock;
  for (const Pause& pause : {Pause{15, 30}, Pause{30, 60}, Pause{60, 60}}) {
    SCOPED_TRACE(pause.wait);
    for (double offset : {0.0, 5.0, pause.wait - 1}) {
      clock = failed_at + offset;
      refused_at_once("the next in " + std::to_string(static_cast<int>(pause.wait - offset)) + " s");
    }
    clock = failed_at + pause.wait;
    const size_t before = stub.request_count();
    EXPECT_THROW(engine.embed_single("query"), EmbeddingError);  // the check: one try
    EXPECT_EQ(stub.request_count(), before + 1);
    EXPECT_EQ(engine.health()["next_check_in_s"], pause.next_check);
    failed_at = clock;
  }

  // While one call checks, the others do not wait for it.
  clock = clock + 60.0;
  const size_t before = stub.request_count();
  std::thread checking([&] { EXPECT_THROW(engine.embed_single("query"), EmbeddingError); });
  ASSERT_TRUE(stub.wait_for_requests(before + 1));
  EXPECT_EQ(engine.health()["next_check_in_s"], 0);
  refused_at_once("one is under way");
  checking.join();
  EXPECT_EQ(stub.request_count(), before + 1);

  // Back: the check's caller gets its vector, and calls go as before.
  hanging = false;
  clock = clock + 60.0;
  EXPECT_EQ(engine.embed_single("query").size(), 2u);
  health = engine.health();
  EXPECT_EQ(health["state"], "ok");
  EXPECT_FALSE(health.contains("next_check_in_s"));
  const size_t answered = stub.request_count();
  EXPECT_EQ(engine.embed_single("query").size(), 2u);
  EXPECT_EQ(stub.request_count(), answered + 1);
}

// A call the service refuses (it answered) says nothing of its being down:
// the next call goes through.
TEST(EmbeddingHealth, ARefusedCallDoesNotStopTheNextOne) {
  HttpStub stub;
  EmbeddingEngineOptions options = quick_options();
  options.now = [] { return 0.0; };
  EmbeddingEngine engine(stub_config(stub), options);
  stub.script({StubReply::text(400, "too long"), one_vector()});
  EXPECT_THROW(engine.embed_single("text"), EmbeddingError);
  EXPECT_EQ(engine.health()["state"], "degraded");
  EXPECT_EQ(engine.embed_single("text").size(), 2u);
  EXPECT_EQ(stub.request_count(), 2u);
}

// The length an answer must have comes from the vectors stored before, when
// this process has accepted none yet (a restart); within one answer every
// vector must agree with it. A refused answer is a failed call of the
// service that asks nothing more of it: the next good answer is used.
TEST(EmbeddingHealth, AnswersOfAnotherLengthThanTheStoredVectorsAreRefused) {
  HttpStub stub;
  EmbeddingEngineOptions options = quick_options();
  options.now = [] { return 0.0; };
  EmbeddingEngine engine(stub_config(stub), options);
  engine.expect_dimension(3);
  auto answer = [](std::vector<kit::Json> vectors) {
    kit::Json data = kit::Json::array();
    for (size_t i = 0; i < vectors.size(); ++i) data.push_back({{"index", i}, {"embedding", vectors[i]}});
    return StubReply::json(200, {{"data", data}});
  };
  struct Row {
    StubReply reply;
    size_t texts;
    std::string error;  // "" when the answer is used
  };
  const std::vector<Row> rows = {
      {answer({{1.0, 0.5}}), 1, "the vector has 2 elements where 3 are expected"},
      {answer({{1.0, 0.5, 1.0}, {1.0, 0.5}}), 2, "vector 2 of 2 has 2 elements where 3 are expected"},
      {answer({{1.0, 0.5, 1.0}, {0.0, 0.0, 0.0}}), 2, "vector 2 of 2 is all zeros"},
      {answer({{1.0, 0.5, 1.0}, {1.0, 0.5, -1.0}}), 2, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    stub.push(row.reply);
    const std::vector<std::string> texts(row.texts, "text");
    if (row.error.empty()) {
      EXPECT_EQ(engine.embed(texts).size(), row.texts);
      EXPECT_EQ(engine.health()["state"], "ok");
      continue;
    }
    try {
      engine.embed(texts);
      ADD_FAILURE() << "the answer was used";
    } catch (const EmbeddingError& e) {
      EXPECT_EQ(std::string(e.what()), "the embedding back end answered an unusable vector: " + row.error);
    }
    EXPECT_EQ(engine.health()["state"], "degraded");
    EXPECT_EQ(engine.health()["error"], "the embedding back end answered an unusable vector: " + row.error);
    EXPECT_FALSE(engine.health().contains("next_check_in_s"));  // not taken down: the next call is sent
  }
  EXPECT_EQ(engine.expected_dimension(), 3);
  EXPECT_EQ(stub.request_count(), rows.size());
}

// While a call hears nothing from the service, the health says so and names
// it, and the calls that come meanwhile (four semantic searches) send
// nothing of their own: they wait for that call and are refused at once
// when it finds the service hanging.
TEST(EmbeddingHealth, CallsThatComeWhileOneHearsNothingWaitForItsOutcome) {
  HttpStub stub;
  stub.set_handler([](const testing_support::StubRequest&) { return StubReply::hanging(); });
  EmbeddingEngineOptions options = quick_options();
  std::atomic<double> clock{0.0};
  options.now = [&clock] { return clock.load(); };
  options.request_timeout_s = 1.0;
  options.silent_after_s = 10.0;
  EmbeddingEngine engine(stub_config(stub), options);
  std::thread first([&] { EXPECT_THROW(engine.embed_single("first"), EmbeddingError); });
  ASSERT_TRUE(stub.wait_for_requests(1));
  EXPECT_EQ(engine.health()["state"], "unknown");  // not yet suspect
  clock = 12.0;
  const kit::Json health = engine.health();
  EXPECT_EQ(health["state"], "degraded") << health.dump();
  EXPECT_EQ(health["error"], "no reply to a call for 12 s");
  EXPECT_EQ(health["silent_s"], 12);
  EXPECT_EQ(health["service"], stub.url("/v1/embeddings"));
  std::atomic<int> refused{0};
  std::vector<std::thread> later;
  for (int i = 0; i < 4; ++i) {
    later.emplace_back([&] {
      try {
        (void)engine.embed_single("query");
      } catch (const EmbeddingServiceDown&) {
        ++refused;
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    });
  }
  first.join();
  for (std::thread& t : later) t.join();
  EXPECT_EQ(refused.load(), 4);
  EXPECT_EQ(stub.request_count(), 1u);
  EXPECT_FALSE(engine.health().contains("silent_s"));
  EXPECT_GT(engine.health()["next_check_in_s"].get<int64_t>(), 0);
}

}  // namespace
}  // namespace zn
