// The standalone server with embeddings from an OpenAI-compatible service (a
// loopback stub) that goes away and comes back: semantic search names the
// failed service instead of failing, the status shows the back end once the
// engine exists, and both recover by themselves (once the pause in which a
// failed service is not asked has passed); a wiki question names it too.
#include <atomic>

#include "engines/embedding/embedding.hpp"
#include "support/http_stub.hpp"
#include "toolserver_fixture.hpp"

namespace zn {
namespace {

using kit::Json;
using testing::ToolServerFixture;
using testing_support::HttpStub;
using testing_support::StubReply;
using testing_support::StubRequest;

std::unique_ptr<HttpStub> embedding_service(uint16_t port = 0) {
  auto stub = std::make_unique<HttpStub>(HttpStub::Options{.port = port});
  stub->set_handler([](const StubRequest&) {
    return StubReply::json(200, {{"data", {{{"index", 0}, {"embedding", {1.0, 0.5}}}}}});
  });
  return stub;
}

class ToolServerEmbeddingTest : public ToolServerFixture {
 protected:
  std::unique_ptr<HttpStub> service_ = embedding_service();
  testing::ScopedEnv backend_{"ZELTO_EMBEDDING_BACKEND", std::string("openai")};
  testing::ScopedEnv base_url_{"ZELTO_LLM_BASE_URL", service_->url("/v1")};
  testing::ScopedEnv key_{"ZELTO_LLM_API_KEY", std::string("k")};
};

TEST_F(ToolServerEmbeddingTest, SemanticSearchNamesAFailedServiceAndStatusFollowsIt) {
  auto clock = std::make_shared<std::atomic<double>>(0.0);
  EmbeddingEngineOptions options;
  options.now = [clock] { return clock->load(); };
  server_->set_embedding_options_for_testing(std::move(options));
  reindex(Json::object());
  EXPECT_FALSE(call("status").contains("embedding"));  // no engine built yet: nothing to tell
  const Json query{{"action", "semantic"}, {"query", "gamma delta"}};
  Json found = call("search", query);
  EXPECT_FALSE(found.contains("error")) << found.dump();  // the standalone server stores no vectors: a note
  EXPECT_EQ(call("status")["embedding"]["state"], "ok");

  const uint16_t port = service_->port();
  service_.reset();
  found = call("search", query);
  ASSERT_TRUE(found.contains("error")) << found.dump();
  EXPECT_NE(
      found["error"].get<std::string>().find("'openai:text-embedding-3-small' at 127.0.0.1:" + std::to_string(port)),
      std::string::npos)
      << found.dump();
  EXPECT_EQ(call("status")["embedding"]["state"], "degraded");

  service_ = embedding_service(port);
  *clock = clock->load() + 600.0;
  found = call("search", query);
  EXPECT_FALSE(found.contains("error")) << found.dump();
  EXPECT_EQ(call("status")["embedding"]["state"], "ok");
}

// A wiki question whose embedding service is down names the service; it is
// no internal error.
TEST_F(ToolServerEmbeddingTest, AWikiQuestionNamesAFailedEmbeddingService) {
  const uint16_t port = service_->port();
  service_.reset();
  const Json answer = call("wiki", {{"action", "ask"}, {"query", "gamma delta"}});
  const std::string error = answer.value("error", "");
  EXPECT_NE(error.find("Wiki search is unavailable: the embedding service 'openai:text-embedding-3-small' at "
                       "127.0.0.1:" +
                       std::to_string(port)),
            std::string::npos)
      << answer.dump();
  EXPECT_EQ(answer["embedding"]["state"], "degraded");
}

}  // namespace
}  // namespace zn
