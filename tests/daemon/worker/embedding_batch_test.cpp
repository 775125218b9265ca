// A worker whose symbol vectors come from a generic embedding service (a
// loopback stub) set up as a user does, with daemon.embedding_backend "api"
// and daemon.embedding_api_url in the global file: the symbols go in batches,
// a forced rebuild keeps the vectors of the symbols it leaves as they were, a
// service that refuses one text, is stopped or hangs costs what it must and
// no more, and a setting that cannot work shows in the status with its
// reason. The status also tells when the decision budget left edges
// unsettled.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "daemon/worker/fixture.hpp"
#include "kit/files.hpp"
#include "lifecycle/lifecycle_fixture.hpp"
#include "support/http_stub.hpp"

namespace zn::testing {
namespace {

using testing_support::HttpStub;
using testing_support::StubReply;
using testing_support::StubRequest;

// Symbols to embed: functions, and methods of classes, in several files.
constexpr int kFiles = 5;
constexpr int kFunctionsPerFile = 30;

std::string module_text(int file, const std::string& tail = "") {
  std::string text;
  for (int f = 0; f < kFunctionsPerFile; ++f) {
    text += "def task_" + std::to_string(file) + "_" + std::to_string(f) + "(value):\n    return value + " +
            std::to_string(f) + tail + "\n\n\n";
  }
  return text;
}

// Answers {"texts": [...]} with a small vector per text; a text holding
// "refused" makes the whole request a 400, as services refuse a bad input.
std::unique_ptr<HttpStub> generic_service() {
  auto stub = std::make_unique<HttpStub>();
  stub->set_handler([](const StubRequest& request) {
    const Json body = request.json();
    Json vectors = Json::array();
    for (const Json& text : body["texts"]) {
      const std::string t = text.get<std::string>();
      if (t.find("refused") != std::string::npos) return StubReply::json(400, {{"error", "input refused"}});
      vectors.push_back({1.0, static_cast<double>(t.size() % 11), 0.5});
    }
    return StubReply::json(200, {{"embeddings", vectors}});
  });
  return stub;
}

class WorkerSymbolEmbeddingTest : public WorkerTest {
 protected:
  WorkerSymbolEmbeddingTest() {
    for (int file = 0; file < kFiles; ++file) write("jobs/m" + std::to_string(file) + ".py", module_text(file));
  }

  // The user's global settings: the generic endpoint at `url`.
  void configure(const std::string& url, const std::string& extra = "") {
    const auto path = dir_.path() / "cfg" / "zelto-norvak" / "config.yaml";
    std::filesystem::create_directories(path.parent_path());
    kit::atomic_write(path, "daemon:\n  embedding_backend: api\n  embedding_api_url: " + url + "\n" + extra);
  }

  Json call(const std::string& tool, Json arguments) { return call_tool(tool, std::move(arguments)); }

  void wait_background() {
    std::function<bool()> until = [this] { return background_idle(); };
    ASSERT_TRUE(run(eventually(until)));
  }

  int64_t stored(const std::string& model = "api:api") {
    return RepoWorkerTestAccess::repository(worker()).db()._count(
        "SELECT COUNT(*) FROM symbol_embeddings WHERE model_name = '" + model + "'");
  }
  int64_t embeddable() {
    return RepoWorkerTestAccess::repository(worker()).db()._count(
        "SELECT COUNT(*) FROM symbols WHERE kind IN " + std::string(EMBEDDED_KINDS_SQL));
  }
  // The texts of every request the service received.
  static std::vector<size_t> batch_sizes(const HttpStub& stub) {
    std::vector<size_t> sizes;
    for (const StubRequest& request : stub.requests()) sizes.push_back(request.json()["texts"].size());
    return sizes;
  }

  // A forced rebuild through the staging database, awaited with the passes
  // after it.
  void rebuild() {
    const Json accepted = call("status", {{"action", "reindex"}, {"clear_existing", true}});
    ASSERT_EQ(accepted["status"], "accepted") << accepted.dump();
    run(RepoWorkerTestAccess::wait_indexed(worker()));
    wait_background();
  }

  ScopedEnv backend_api_{"ZELTO_EMBEDDING_BACKEND", std::string("api")};
  ScopedEnv key_{"ZELTO_LLM_EMBEDDING_API_KEY", std::string("embed-key")};
};

TEST_F(WorkerSymbolEmbeddingTest, SymbolsGoInBatchesAndARebuildKeepsTheVectorsOfUnchangedOnes) {
  auto service = generic_service();
  configure(service->url("/embed"));
  start();
  wait_background();
  const int64_t symbols = embeddable();
  ASSERT_GT(symbols, 150);
  EXPECT_EQ(stored(), symbols);
  // A few requests of many texts each, not one per symbol.
  const std::vector<size_t> first = batch_sizes(*service);
  EXPECT_EQ(first.size(), static_cast<size_t>((symbols + 63) / 64)) << ::testing::PrintToString(first);
  size_t texts = 0;
  for (size_t n : first) {
    EXPECT_LE(n, 64u);
    texts += n;
  }
  EXPECT_EQ(texts, static_cast<size_t>(symbols));
  EXPECT_EQ(service->requests()[0].header("Authorization"), "Bearer embed-key");
  Json status = call("status", {{"action", "check"}});
  EXPECT_EQ(status["embedding"]["backend"], "api:api") << status.dump();
  EXPECT_EQ(status["embedding"]["state"], "ok") << status.dump();
  EXPECT_EQ(status["embedding"]["symbols"], (Json{{"embedded", symbols}, {"total", symbols}})) << status.dump();

  // A rebuild that changes nothing sends nothing; one after a change of one
  // function sends that function alone.
  rebuild();
  EXPECT_EQ(service->request_count(), first.size());
  EXPECT_EQ(stored(), symbols);
  write("jobs/m0.py", "def task_0_0(value):\n    return value * 2\n\n\n" + module_text(0).substr(41));
  rebuild();
  ASSERT_EQ(service->request_count(), first.size() + 1);
  const Json last = service->requests().back().json();
  ASSERT_EQ(last["texts"].size(), 1u) << last.dump();
  EXPECT_NE(last["texts"][0].get<std::string>().find("task_0_0"), std::string::npos);
  EXPECT_EQ(stored(), embeddable());
}

TEST_F(WorkerSymbolEmbeddingTest, ARefusedTextCostsOnlyItsOwnVector) {
  write("jobs/m1.py", module_text(1, "  # refused"));  // thirty texts the service refuses
  auto service = generic_service();
  configure(service->url("/embed"));
  start();
  wait_background();
  const int64_t symbols = embeddable();
  EXPECT_EQ(stored(), symbols - kFunctionsPerFile);
  // The batches that held a refused text were sent again text by text.
  std::set<size_t> sizes;
  for (size_t n : batch_sizes(*service)) sizes.insert(n);
  EXPECT_TRUE(sizes.count(1) && sizes.count(64)) << ::testing::PrintToString(batch_sizes(*service));
  EXPECT_LT(service->request_count(), static_cast<size_t>(symbols));
}

TEST_F(WorkerSymbolEmbeddingTest, AStoppedServicePausesThePassAfterOneRequest) {
  uint16_t port = 0;
  {
    HttpStub probe;  // a port that nothing listens on once it is gone
    port = probe.port();
  }
  configure("http://127.0.0.1:" + std::to_string(port) + "/embed");
  log::ScopedCapture capture(log::WARNING);
  start();
  wait_background();
  EXPECT_EQ(stored(), 0);
  size_t paused = 0;
  for (const std::string& m : capture.messages(log::WARNING)) {
    paused += m.starts_with("symbol embedding paused, the embedding service failed") ? 1 : 0;
  }
  EXPECT_EQ(paused, 1u);
  const Json embedding = call("status", {{"action", "check"}})["embedding"];
  EXPECT_EQ(embedding["state"], "degraded");
  EXPECT_EQ(embedding["symbols"], (Json{{"embedded", 0}, {"total", embeddable()}})) << embedding.dump();
}

TEST_F(WorkerSymbolEmbeddingTest, AHangingServiceDoesNotHoldTheWorkersStop) {
  HttpStub service;
  service.set_handler([](const StubRequest&) { return StubReply::hanging(); });
  configure(service.url("/embed"));
  start();
  ASSERT_TRUE(service.wait_for_requests(1));
  run(worker().stop());
  started_ = false;
  EXPECT_EQ(service.request_count(), 1u);  // one batch in flight, cut short; nothing after it
}

// A setting that cannot work shows in the status as what it is, with why.
TEST_F(WorkerSymbolEmbeddingTest, TheApiBackEndWithoutItsEndpointShowsItsFallback) {
  start();
  wait_background();
  const Json embedding = call("status", {{"action", "check"}})["embedding"];
  EXPECT_EQ(embedding["backend"], "tfidf") << embedding.dump();
  EXPECT_EQ(embedding["state"], "fallback") << embedding.dump();
  EXPECT_EQ(embedding["requested"], "api");
  EXPECT_EQ(embedding["fallback_reason"],
            "API backend requested but no api_url configured (set daemon.embedding_api_url)");
  EXPECT_EQ(stored("tfidf"), embeddable());
}

// Two callers of a name defined twice, a decision budget of one call: the
// status says that the pass left a group unsettled and what to raise.
TEST_F(WorkerSymbolEmbeddingTest, TheStatusTellsWhenTheDecisionBudgetLeftEdgesUnsettled) {
  write("one/dup.py", "def twin():\n    pass\n");
  write("two/dup.py", "def twin(x=1):\n    return x\n");
  write("app/calls.py", "def run():\n    twin()\n\n\ndef stop():\n    twin()\n");
  HttpStub decisions;
  decisions.set_handler([](const StubRequest&) {
    return StubReply::json(200, {{"answers", {{"target", {{"confidence", 0.1}}}, {"injection", {{"noul", 0.0}}}}},
                                 {"usage", {{"input_tokens", 40}, {"cost", 0.0001}}}});
  });
  auto service = generic_service();
  configure(service->url("/embed"), "decision:\n  enabled: true\n  base_url: " + decisions.url("/decide") +
                                        "\n  resolve_edges: true\n  send_source: true\n  max_calls_per_run: 1\n"
                                        "  max_concurrency: 1\n");
  ScopedEnv decision_key("ZELTO_DECISION_API_KEY", std::string("d-key"));
  start();
  wait_background();
  ASSERT_EQ(decisions.request_count(), 1u);
  const Json status = call("status", {{"action", "check"}});
  ASSERT_TRUE(status.contains("edge_resolution")) << status.dump();
  const Json& edges = status["edge_resolution"];
  EXPECT_EQ(edges["groups"], 2) << edges.dump();
  EXPECT_EQ(edges["not_asked"], 1) << edges.dump();
  EXPECT_NE(edges["warning"].get<std::string>().find("raise decision.max_calls_per_run (1, all used)"),
            std::string::npos)
      << edges.dump();
}

}  // namespace
}  // namespace zn::testing
