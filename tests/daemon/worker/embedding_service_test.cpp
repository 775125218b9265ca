// A worker whose embeddings come from an OpenAI-compatible service (a
// loopback stub) that goes away and comes back: semantic search names the
// failed service and what still works, the status shows the back end as
// degraded, the rest of the search tool keeps working, and semantic search
// recovers by itself once the service answers again (after the pause in
// which a service that failed is not asked). One that hangs costs one
// time-out once; then searches and wiki questions answer at once, and one call
// at a time checks whether it is back.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <memory>

#include "config/config.hpp"
#include "daemon/worker/fixture.hpp"
#include "kit/files.hpp"
#include "lifecycle/lifecycle_fixture.hpp"
#include "support/http_stub.hpp"

namespace zn::testing {
namespace {

using testing_support::HttpStub;
using testing_support::StubReply;
using testing_support::StubRequest;

// A small vector per input text, as /v1/embeddings answers.
StubReply vectors(const StubRequest& request) {
  const Json body = request.json();
  Json data = Json::array();
  for (size_t i = 0; i < body["input"].size(); ++i) {
    const std::string text = body["input"][i].get<std::string>();
    data.push_back({{"index", i}, {"embedding", {1.0, static_cast<double>(text.size() % 7), 0.5}}});
  }
  return StubReply::json(200, {{"data", data}});
}

std::unique_ptr<HttpStub> embedding_service(uint16_t port = 0) {
  auto stub = std::make_unique<HttpStub>(HttpStub::Options{.port = port});
  stub->set_handler(vectors);
  return stub;
}

class WorkerEmbeddingServiceTest : public WorkerTest {
 protected:
  WorkerEmbeddingServiceTest() : service_(embedding_service()) {}

  Json call(const std::string& tool, Json arguments) { return call_tool(tool, std::move(arguments)); }

  // Waits for the passes that follow the initial index (symbol embedding).
  void wait_background() {
    std::function<bool()> until = [this] { return background_idle(); };
    ASSERT_TRUE(run(eventually(until)));
  }

  // The engine's clock, moved on by the tests past the pauses of a failing
  // service; and short time-outs, for a service that hangs.
  void use_test_clock() {
    EmbeddingEngineOptions options;
    options.now = [clock = clock_] { return clock->load(); };
    options.remote.sleep = [](double) {};
    options.request_timeout_s = 0.2;
    options.check_timeout_s = 0.2;
    RepoWorkerTestAccess::set_embedding_options(worker(), std::move(options));
  }
  void pass_the_pause() { *clock_ = clock_->load() + 600.0; }

  std::shared_ptr<std::atomic<double>> clock_ = std::make_shared<std::atomic<double>>(0.0);
  std::unique_ptr<HttpStub> service_;
  ScopedEnv openai_{"ZELTO_EMBEDDING_BACKEND", std::string("openai")};
  ScopedEnv base_url_{"ZELTO_LLM_BASE_URL", service_->url("/v1")};
  ScopedEnv key_{"ZELTO_LLM_API_KEY", std::string("k")};
};

TEST_F(WorkerEmbeddingServiceTest, SemanticSearchNamesAFailedServiceAndRecoversWhenItReturns) {
  use_test_clock();
  start();
  wait_background();
  const Json query{{"action", "semantic"}, {"query", "greet someone"}};
  Json found = call("search", query);
  ASSERT_FALSE(found.contains("error")) << found.dump();
  ASSERT_FALSE(found["results"].empty()) << found.dump();
  EXPECT_EQ(call("status", {{"action", "check"}})["embedding"]["state"], "ok");

  // The service goes away.
  const uint16_t port = service_->port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  service_.reset();
  found = call("search", query);
  ASSERT_TRUE(found.contains("error")) << found.dump();
  const std::string error = found["error"];
  for (const std::string& part :
       {std::string("openai:text-embedding-3-small"), host, std::string("could not deliver the request"),
        std::string("\"symbols\""), std::string("\"code\"")}) {
    EXPECT_NE(error.find(part), std::string::npos) << part << " missing in: " << error;
  }
  EXPECT_TRUE(found["results"].empty());
  EXPECT_EQ(found["embedding"]["state"], "degraded");
  Json status = call("status", {{"action", "check"}});
  EXPECT_EQ(status["embedding"]["state"], "degraded") << status.dump();
  EXPECT_EQ(status["embedding"]["host"], host);
  EXPECT_NE(status["embedding"]["error"].get<std::string>().find("could not deliver the request"), std::string::npos);
  // What the answer says still works does work, and the tool stays enabled.
  EXPECT_FALSE(call("search", {{"action", "symbols"}, {"query", "greet"}})["symbols"].empty());
  EXPECT_FALSE(call("search", {{"action", "code"}, {"query", "def greet"}})["matches"].empty());

  // The service comes back where it was; the next search after the pause
  // checks it and finds it back.
  service_ = embedding_service(port);
  pass_the_pause();
  found = call("search", query);
  EXPECT_FALSE(found.contains("error")) << found.dump();
  EXPECT_FALSE(found["results"].empty()) << found.dump();
  status = call("status", {{"action", "check"}});
  EXPECT_EQ(status["embedding"]["state"], "ok") << status.dump();
  EXPECT_FALSE(status["embedding"].contains("error"));
}

// The same service refusing every text while the chat model answers: each
// wiki question names the failed service (answer mode answers from the
// index's code), and however many fail, the wiki tool stays enabled.
TEST_F(WorkerEmbeddingServiceTest, WikiQuestionsNameAFailedServiceAndNeverDisableTheTool) {
  ScopedEnv provider{"ZELTO_LLM_PROVIDER", std::string("openai")};
  ScopedEnv model{"ZELTO_LLM_MODEL", std::string("m-1")};
  auto refusing = std::make_shared<std::atomic<bool>>(false);
  service_->set_handler([refusing](const StubRequest& request) {
    if (request.target.ends_with("/chat/completions")) {
      return StubReply::json(
          200, {{"model", "m-1"},
                {"choices", Json::array({{{"message", {{"content", "Greeter greets."}}}, {"finish_reason", "stop"}}})},
                {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 2}}}});
    }
    if (refusing->load()) return StubReply::json(400, {{"error", "embeddings refused"}});
    const Json body = request.json();
    Json data = Json::array();
    for (size_t i = 0; i < body["input"].size(); ++i) data.push_back({{"index", i}, {"embedding", {1.0, 0.5, 0.5}}});
    return StubReply::json(200, {{"data", data}});
  });
  start();
  wait_background();
  refusing->store(true);
  const std::string host = "127.0.0.1:" + std::to_string(service_->port());
  for (int i = 0; i < 7; ++i) {
    const Json answer = call("wiki", {{"action", "ask"}, {"query", "greet someone"}});
    const std::string error = answer.value("error", "");
    EXPECT_NE(
        error.find("Wiki search is unavailable: the embedding service 'openai:text-embedding-3-small' at " + host),
        std::string::npos)
        << answer.dump();
    EXPECT_NE(error.find("400"), std::string::npos) << error;
  }
  const Json answered = call("wiki", {{"action", "ask"}, {"query", "greet someone"}, {"mode", "answer"}});
  EXPECT_EQ(answered.value("answer", Json()), "Greeter greets.") << answered.dump();
  const Json status = call("wiki", {{"action", "status"}});
  EXPECT_TRUE(status.contains("built")) << status.dump();
}

// A service that hangs: the search that finds it so waits one time-out
// once; after that, searches, wiki questions and the symbol-embedding pass
// send it nothing and answer at once, the status says when it is checked
// next, one search checks it once the pause has passed, and the searches
// work again once it is back.
TEST_F(WorkerEmbeddingServiceTest, AHangingServiceIsNotWaitedForByEveryCall) {
  auto hanging = std::make_shared<std::atomic<bool>>(false);
  service_->set_handler(
      [hanging](const StubRequest& request) { return hanging->load() ? StubReply::hanging() : vectors(request); });
  use_test_clock();
  start();
  wait_background();
  const Json query{{"action", "semantic"}, {"query", "greet someone"}};
  ASSERT_FALSE(call("search", query).contains("error"));

  hanging->store(true);
  size_t sent = service_->request_count();
  Json found = call("search", query);
  ASSERT_TRUE(found.contains("error")) << found.dump();
  EXPECT_EQ(service_->request_count(), sent + 1);  // one try, one time-out
  sent = service_->request_count();

  struct Call {
    std::string tool;
    Json arguments;
  };
  const std::vector<Call> calls = {
      {"search", query},
      {"search", query},
      {"wiki", {{"action", "ask"}, {"query", "greet someone"}}},
      {"search", query},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.tool);
    const Json answered = call(c.tool, c.arguments);
    EXPECT_EQ(service_->request_count(), sent);  // no request to wait for
    const std::string error = answered.value("error", "");
    EXPECT_NE(error.find("it is not asked again before it answers a check (the next in"), std::string::npos)
        << answered.dump();
  }
  // A change of a file makes the embedding pass run: it sends nothing either.
  write("pkg/new_module.py", "def wave(name):\n    return name\n");
  run(RepoWorkerTestAccess::indexing(worker())._embed_new_symbols());
  EXPECT_EQ(service_->request_count(), sent);
  Json status = call("status", {{"action", "check"}});
  EXPECT_EQ(status["embedding"]["state"], "degraded") << status.dump();
  EXPECT_GT(status["embedding"]["next_check_in_s"].get<int64_t>(), 0) << status.dump();

  // Past the pause one search checks the service (one try) and the next
  // ones answer at once again.
  pass_the_pause();
  EXPECT_TRUE(call("search", query).contains("error"));
  EXPECT_EQ(service_->request_count(), sent + 1);
  EXPECT_TRUE(call("search", query).contains("error"));
  EXPECT_EQ(service_->request_count(), sent + 1);

  // Back: the search after the next pause finds it so.
  hanging->store(false);
  pass_the_pause();
  found = call("search", query);
  EXPECT_FALSE(found.contains("error")) << found.dump();
  EXPECT_FALSE(found["results"].empty()) << found.dump();
  EXPECT_EQ(call("status", {{"action", "check"}})["embedding"]["state"], "ok");
}

// Answers a service must not be trusted with: each is refused before it is
// stored (the symbol stays without a vector, to be embedded again) or used
// as a query, is named in the status as the service's failure, and poisons
// nothing: the searches that follow answer from the vectors stored before.
TEST_F(WorkerEmbeddingServiceTest, AnUnusableAnswerIsNeverStoredAndNamedInTheStatus) {
  struct Bad {
    std::string name;
    std::function<Json(size_t texts)> data;  // the "data" member of the answer
    std::string error;                       // part of the failure the status names
  };
  auto each = [](Json vector) {
    return [vector](size_t texts) {
      Json data = Json::array();
      for (size_t i = 0; i < texts; ++i) data.push_back({{"index", i}, {"embedding", vector}});
      return data;
    };
  };
  const std::vector<Bad> table = {
      {"a longer vector", each({1.0, 2.0, 0.5, 0.25}), "has 4 elements where 3 are expected"},
      {"a shorter vector", each({1.0, 2.0}), "has 2 elements where 3 are expected"},
      {"an all-zero vector", each({0.0, 0.0, 0.0}), "is all zeros"},
      {"an infinite element", each({1.0, std::numeric_limits<double>::infinity(), 0.5}), "not a finite number"},
  };
  auto bad = std::make_shared<std::atomic<const Bad*>>(nullptr);
  // Texts naming "wave" (a new file's symbol, and the query below) get the
  // bad answer; every other text its vector as before.
  service_->set_handler([bad](const StubRequest& request) {
    const Bad* current = bad->load();
    const Json body = request.json();
    bool targeted = false;
    for (const Json& text : body["input"]) targeted |= text.get<std::string>().find("wave") != std::string::npos;
    if (current == nullptr || !targeted) return vectors(request);
    return StubReply::json(200, {{"data", current->data(body["input"].size())}});
  });
  write("pkg/wave.py", "def wave(name):\n    return name\n");
  use_test_clock();
  start();
  wait_background();
  Repository& repository = RepoWorkerTestAccess::repository(worker());
  const std::string wave_vectors =
      "SELECT COUNT(*) FROM symbol_embeddings e JOIN symbols s ON s.id = e.symbol_id WHERE s.name = 'wave'";
  ASSERT_EQ(repository.db()._count(wave_vectors), 1);
  const Json query{{"action", "semantic"}, {"query", "greet someone"}};
  ASSERT_FALSE(call("search", query)["results"].empty());
  for (const Bad& row : table) {
    SCOPED_TRACE(row.name);
    bad->store(&row);
    // The symbol's file was saved again: its vector is made anew.
    repository.db().execute(
        "DELETE FROM symbol_embeddings WHERE symbol_id IN (SELECT id FROM symbols WHERE name = 'wave')");
    run(RepoWorkerTestAccess::indexing(worker())._embed_new_symbols());
    EXPECT_EQ(repository.db()._count(wave_vectors), 0);
    Json status = call("status", {{"action", "check"}});
    EXPECT_EQ(status["embedding"]["state"], "degraded") << status.dump();
    EXPECT_NE(status["embedding"].value("error", "").find(row.error), std::string::npos) << status.dump();
    // The searches that follow are not poisoned by it.
    Json found = call("search", query);
    EXPECT_FALSE(found.contains("error")) << found.dump();
    EXPECT_FALSE(found["results"].empty()) << found.dump();
    EXPECT_EQ(call("status", {{"action", "check"}})["embedding"]["state"], "ok");
    // The query's own vector: the search says which service answered what.
    found = call("search", {{"action", "semantic"}, {"query", "wave at someone"}});
    EXPECT_NE(found.value("error", "").find(row.error), std::string::npos) << found.dump();
    EXPECT_NE(found.value("error", "").find("openai:text-embedding-3-small"), std::string::npos) << found.dump();
    EXPECT_TRUE(found["results"].empty());
    EXPECT_EQ(call("status", {{"action", "check"}})["embedding"]["state"], "degraded");
  }
  // Answering well again, the symbol gets its vector and is found.
  bad->store(nullptr);
  run(RepoWorkerTestAccess::indexing(worker())._embed_new_symbols());
  EXPECT_EQ(repository.db()._count(wave_vectors), 1);
  EXPECT_FALSE(call("search", {{"action", "semantic"}, {"query", "wave at someone"}}).contains("error"));
}

// A decision service that hangs while semantic search re-ranks with it: the
// search that finds it so waits one time-out and keeps its cosine order;
// the status names the decision service with the failure; the searches
// after that answer at once without a request of their own.
TEST_F(WorkerEmbeddingServiceTest, AHangingDecisionServiceCostsOneSearchAndIsShownInTheStatus) {
  HttpStub decisions;
  decisions.set_handler([](const StubRequest&) { return StubReply::hanging(); });
  const auto path = dir_.path() / "cfg" / "zelto-norvak" / "config.yaml";
  std::filesystem::create_directories(path.parent_path());
  // The endpoint in the user's file, the rest as a user sets it for the
  // repository.
  kit::atomic_write(path, "decision:\n  base_url: " + decisions.url("/decide") + "\n");
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, Json>>{{"enabled", true}, {"search_rerank", true}, {"timeout_s", 1}}) {
    config::set_config_value(root(), "decision", key, value);
  }
  ScopedEnv decision_key("ZELTO_DECISION_API_KEY", std::string("d-key"));
  start();
  wait_background();
  const std::string service = "the decision model 'anthropic/claude-haiku-4.5' at " + decisions.url("/decide");
  Json status = call("status", {{"action", "check"}});
  ASSERT_TRUE(status.contains("decision")) << status.dump();
  EXPECT_EQ(status["decision"]["state"], "unknown");
  EXPECT_EQ(status["decision"]["service"], service);

  const Json query{{"action", "semantic"}, {"query", "greet someone"}};
  Json found = call("search", query);
  EXPECT_FALSE(found["results"].empty()) << found.dump();
  EXPECT_NE(found["decisions"].value("error", "").find("timed out"), std::string::npos) << found.dump();
  EXPECT_EQ(decisions.request_count(), 1u);  // one try: a time-out is not tried again
  status = call("status", {{"action", "check"}});
  EXPECT_EQ(status["decision"]["state"], "degraded") << status.dump();
  EXPECT_NE(status["decision"].value("error", "").find("timed out"), std::string::npos) << status.dump();
  EXPECT_GT(status["decision"]["next_check_in_s"].get<int64_t>(), 0) << status.dump();
  for (int i = 0; i < 3; ++i) {
    found = call("search", {{"action", "semantic"}, {"query", "greet someone " + std::to_string(i)}});
    EXPECT_FALSE(found["results"].empty()) << found.dump();
    EXPECT_NE(found["decisions"].value("error", "").find("decision service is down"), std::string::npos)
        << found.dump();
  }
  EXPECT_EQ(decisions.request_count(), 1u);
}

}  // namespace
}  // namespace zn::testing
