// What the embedding engine reports of its back end for the status report:
// nothing claimed before it knows (no back end settled, or no call to a
// remote service ended yet), degraded after a failed call with the failure,
// and back to ok by itself after the next successful one; a cancelled call
// changes nothing.
#include <gtest/gtest.h>

#include "engines/embedding/embedding.hpp"
#include "support/http_stub.hpp"

namespace zn {
namespace {

using testing_support::HttpStub;
using testing_support::StubReply;

StubReply one_vector() { return StubReply::json(200, {{"data", {{{"index", 0}, {"embedding", {1.0, 0.5}}}}}}); }

TEST(EmbeddingHealth, ReportsTheOutcomeOfTheLastCallToTheService) {
  HttpStub stub;
  EmbeddingConfig config;
  config.backend = "openai";
  config.base_url = stub.url("/v1");
  EmbeddingEngineOptions options;
  options.remote.sleep = [](double) {};
  EmbeddingEngine engine(config, options);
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

}  // namespace
}  // namespace zn
