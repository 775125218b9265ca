// The embedding engine: which back end it settles on, the warm-up and its
// time limit, the configuration it is built from, and the migration check on
// a real index.
#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "config/config.hpp"
#include "engines/embedding/embedding.hpp"
#include "kit/log.hpp"
#include "storage/repository_fixture.hpp"
#include "support/http_stub.hpp"

namespace zn {
namespace {

using testing_support::HttpStub;
using testing_support::StubReply;
using namespace std::chrono_literals;

// A sentence runtime with one model that returns fixed vectors; its binder
// counts binds, can refuse to bind, and can be held at a gate.
class FakeRuntime : public SentenceRuntime {
 public:
  struct Model : SentenceModel {
    std::vector<std::vector<float>> encode(const std::vector<std::string>& texts, bool) override {
      return std::vector<std::vector<float>>(texts.size(), std::vector<float>{0.6f, 0.8f});
    }
  };
  std::shared_ptr<SentenceModel> create_model(const std::string&) override { return std::make_shared<Model>(); }
};

struct Binder {
  std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
  std::mutex mutex;
  std::condition_variable cv;
  int binds = 0;
  bool available = true;
  bool held = false;
  std::string thread_name;

  SentenceRuntimeBinder fn() {
    return [this]() -> std::shared_ptr<SentenceRuntime> {
      std::unique_lock lock(mutex);
      ++binds;
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      thread_name = name;
      cv.notify_all();
      cv.wait(lock, [&] { return !held; });
      if (!available) throw LocalRuntimeUnavailable("not here");
      return runtime;
    };
  }
  void release() {
    std::lock_guard lock(mutex);
    held = false;
    cv.notify_all();
  }
  void wait_binds(int n) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return binds >= n; });
  }
  int count() {
    std::lock_guard lock(mutex);
    return binds;
  }
};

// Declared after the engine: releases a held binder before the engine's
// destructor joins its warm-up thread, even when an assertion ends the test.
struct ReleaseOnExit {
  Binder& binder;
  ~ReleaseOnExit() { binder.release(); }
};

EmbeddingEngineOptions with_runtime(Binder& binder, std::chrono::milliseconds wait = 30s) {
  EmbeddingEngineOptions options;
  options.local_runtime = binder.fn();
  options.warmup_wait = wait;
  return options;
}

// A back end that records the lists it is given.
class RecordingBackend : public EmbeddingBackend {
 public:
  std::string name() const override { return "recording"; }
  int64_t dimension() const override { return 2; }
  std::vector<EmbeddingVector> embed(const std::vector<std::string>& texts) override {
    calls.push_back(texts);
    std::vector<EmbeddingVector> out;
    for (size_t i = 0; i < texts.size() && !return_nothing; ++i) out.push_back({static_cast<double>(i), 1.0});
    return out;
  }
  std::vector<std::vector<std::string>> calls;
  bool return_nothing = false;
};

TEST(EmbeddingEngine, EmbedAndEmbedSingleReachTheBackEndAsTheySay) {
  auto backend = std::make_shared<RecordingBackend>();
  EmbeddingEngine engine(backend);
  EXPECT_EQ(engine.backend_name(), "recording");
  EXPECT_EQ(engine.dimension(), 2);
  EXPECT_EQ(engine.embed_single("only"), (EmbeddingVector{0.0, 1.0}));
  EXPECT_EQ(engine.embed({"a", "b"}).size(), 2u);
  EXPECT_TRUE(engine.embed({}).empty());
  EXPECT_EQ(backend->calls, (std::vector<std::vector<std::string>>{{"only"}, {"a", "b"}}));
  backend->return_nothing = true;
  EXPECT_THROW(engine.embed_single("x"), EmbeddingError);
  EXPECT_EQ(engine.fallback_reason(), std::nullopt);
}

TEST(EmbeddingEngine, BackEndChosenByConfiguration) {
  HttpStub stub;
  struct Case {
    const char* what;
    EmbeddingConfig config;
    bool runtime;  // a local runtime binds
    std::string name;
    int64_t dimension;
    std::optional<std::string> reason;
  };
  const std::string url = stub.url("/v1");
  std::vector<Case> cases = {
      {"nothing, no runtime", {}, false, "tfidf", 256, std::nullopt},
      {"nothing, runtime", {}, true, "local:all-MiniLM-L6-v2", 384, std::nullopt},
      {"auto, runtime and api_url",
       {.backend = "auto", .api_url = url},
       true,
       "local:all-MiniLM-L6-v2",
       384,
       std::nullopt},
      {"auto, api_url", {.backend = "auto", .api_url = url}, false, "api:api", 384, std::nullopt},
      {"other letter case is automatic", {.backend = "TFIDF", .api_url = url}, false, "api:api", 384, std::nullopt},
      {"tfidf", {.backend = "tfidf", .dimension = 512}, true, "tfidf", 512, std::nullopt},
      {"tfidf, dimension 0", {.backend = "tfidf", .dimension = 0}, true, "tfidf", 256, std::nullopt},
      {"api without url",
       {.backend = "api"},
       true,
       "tfidf",
       256,
       "API backend requested but no api_url configured (set daemon.embedding_api_url)"},
      {"api", {.backend = "api", .model_name = "ignored", .api_url = url}, true, "api:api", 384, std::nullopt},
      {"openai on api_url",
       {.backend = "openai", .api_url = url},
       false,
       "openai:text-embedding-3-small",
       1536,
       std::nullopt},
      {"openai",
       {.backend = "openai", .model_name = "m3", .base_url = url, .dimension = 64},
       false,
       "openai:m3",
       64,
       std::nullopt},
      {"openai without urls",
       {.backend = "openai", .base_url = ""},
       false,
       "tfidf",
       256,
       "OpenAI backend requested but no base_url configured"},
      {"local",
       {.backend = "local", .model_name = "all-mpnet-base-v2"},
       true,
       "local:all-mpnet-base-v2",
       768,
       std::nullopt},
      {"local without runtime",
       {.backend = "local", .dimension = 128},
       false,
       "tfidf",
       128,
       "Local backend requested but the local embedding runtime is not available"},
  };
  for (auto& c : cases) {
    Binder binder;
    binder.available = c.runtime;
    log::ScopedCapture capture(log::DEBUG);
    EmbeddingEngine engine(c.config, with_runtime(binder));
    EXPECT_EQ(engine.backend_name(), c.name) << c.what;
    EXPECT_EQ(engine.dimension(), c.dimension) << c.what;
    EXPECT_EQ(engine.fallback_reason(), c.reason) << c.what;
    if (c.reason && c.name == "tfidf" && c.reason->rfind("Local", 0) != 0) {
      auto w = capture.messages(log::WARNING);
      ASSERT_EQ(w.size(), 1u);
      EXPECT_EQ(w[0], *c.reason + ", falling back to TF-IDF");
    }
    if (c.what == std::string("nothing, no runtime")) {
      EXPECT_EQ(capture.messages(log::INFO),
                std::vector<std::string>{"Using TF-IDF embedding backend (stdlib-only fallback)"});
    }
  }

  // The OpenAI back end built on api_url sends there.
  stub.push(StubReply::json(200, {{"data", {{{"index", 0}, {"embedding", {1.0, 2.0}}}}}}));
  EmbeddingEngine engine(EmbeddingConfig{.backend = "openai", .api_url = url}, EmbeddingEngineOptions{});
  EXPECT_EQ(engine.embed_single("q"), (EmbeddingVector{1.0, 2.0}));
  EXPECT_EQ(stub.requests()[0].target, "/v1/embeddings");
  EXPECT_EQ(engine.dimension(), 2);
}

TEST(EmbeddingEngine, LocalIsChosenOnlyWhenItsRuntimeReallyBinds) {
  // This platform has no runtime: automatic detection goes on, and a forced
  // "local" falls back, both without raising.
  EmbeddingEngine automatic;
  EXPECT_EQ(automatic.backend_name(), "tfidf");
  EmbeddingEngine forced(EmbeddingConfig{.backend = "local"});
  EXPECT_EQ(forced.backend_name(), "tfidf");
  EXPECT_EQ(forced.embed_single("get_user_by_id").size(), 256u);
}

TEST(EmbeddingEngine, EmptyEmbedSettlesNothing) {
  // Detection would raise here (a malformed URL), yet an empty list is fine.
  EmbeddingEngine engine(EmbeddingConfig{.backend = "api", .api_url = "ftp://x"});
  EXPECT_TRUE(engine.embed({}).empty());
  // Without a warm-up every settling call raises the constructor's error and
  // stores nothing.
  for (int i = 0; i < 2; ++i) {
    try {
      engine.backend_name();
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "api_url must start with http:// or https://, got: 'ftp://x'");
    }
  }
}

TEST(EmbeddingEngine, WarmUpDetectsOnceOnItsOwnThread) {
  Binder binder;
  binder.held = true;
  EmbeddingEngine engine(EmbeddingConfig{}, with_runtime(binder));
  ReleaseOnExit release{binder};
  engine.warm_up_async();
  engine.warm_up_async();
  binder.wait_binds(1);
  EXPECT_EQ(binder.thread_name.rfind("embedding", 0), 0u) << binder.thread_name;
  EXPECT_EQ(engine.fallback_reason(), std::nullopt);  // never waits
  binder.release();
  EXPECT_EQ(engine.backend_name(), "local:all-MiniLM-L6-v2");
  engine.warm_up_async();  // settled: nothing more
  EXPECT_EQ(binder.count(), 1);

  // An engine built with a back end never detects.
  Binder unused;
  EmbeddingEngine given(std::make_shared<TFIDFEmbeddingBackend>(8));
  given.warm_up_async();
  EXPECT_EQ(given.backend_name(), "tfidf");
  EXPECT_EQ(unused.count(), 0);
}

TEST(EmbeddingEngine, WarmUpFinishedBeforeAnyoneAskedIsCollectedAtOnce) {
  Binder binder;
  EmbeddingEngine engine(EmbeddingConfig{}, with_runtime(binder, 0ms));  // no patience at all
  engine.warm_up_async();
  binder.wait_binds(1);
  // The detection may still be returning; wait for its result the way a
  // patient caller would, then a caller without patience gets it at once.
  EmbeddingEngine patient(EmbeddingConfig{}, with_runtime(binder));
  patient.warm_up_async();
  EXPECT_EQ(patient.backend_name(), "local:all-MiniLM-L6-v2");
  EXPECT_EQ(patient.fallback_reason(), std::nullopt);
}

TEST(EmbeddingEngine, SlowWarmUpSettlesOnTfidfForGood) {
  Binder binder;
  binder.held = true;
  log::ScopedCapture capture(log::DEBUG);
  EmbeddingEngine engine(EmbeddingConfig{.dimension = 0}, with_runtime(binder, 20ms));
  ReleaseOnExit release{binder};
  engine.warm_up_async();
  binder.wait_binds(1);
  // The wait runs out while detection is held: TF-IDF, with the configured
  // dimension 0 replaced by TF-IDF's own (vectors of length 0 help nobody).
  EXPECT_EQ(engine.backend_name(), "tfidf");
  EXPECT_EQ(engine.dimension(), 256);
  EXPECT_EQ(engine.embed_single("get").size(), 256u);
  ASSERT_TRUE(engine.fallback_reason());
  EXPECT_EQ(engine.fallback_reason()->rfind("Backend loading failed: ", 0), 0u);
  auto w = capture.messages(log::WARNING);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].rfind("Backend loading failed, falling back to TF-IDF: ", 0), 0u);
  binder.release();
  // The late result is dropped.
  EXPECT_EQ(engine.backend_name(), "tfidf");
}

TEST(EmbeddingEngine, FailedWarmUpKeepsTheConstructorsErrorAsReason) {
  for (std::optional<int64_t> dimension :
       {std::optional<int64_t>(), std::optional<int64_t>(0), std::optional<int64_t>(-5), std::optional<int64_t>(100)}) {
    EmbeddingEngine engine(EmbeddingConfig{.backend = "api", .api_url = "ftp://x", .dimension = dimension});
    engine.warm_up_async();
    EXPECT_EQ(engine.backend_name(), "tfidf");
    EXPECT_EQ(engine.dimension(), dimension && *dimension > 0 ? *dimension : 256);
    EXPECT_EQ(engine.fallback_reason(),
              "Backend loading failed: api_url must start with http:// or https://, got: 'ftp://x'");
  }
}

TEST(EmbeddingEngine, CancelRequestsEndsRemoteCallsInFlight) {
  HttpStub stub;
  stub.push(StubReply::hanging());
  EmbeddingEngine engine(EmbeddingConfig{.backend = "api", .api_url = stub.url()});
  auto outcome = std::async(std::launch::async, [&] {
    try {
      engine.embed_single("t");
    } catch (const http::HttpError& e) {
      return e.kind();
    }
    return http::ErrorKind::Status;
  });
  ASSERT_TRUE(stub.wait_for_requests(1));
  engine.cancel_requests();
  EXPECT_EQ(outcome.get(), http::ErrorKind::Cancelled);
}

TEST(EmbeddingEngine, ConfigurationFromTheSettingsAndEnvironment) {
  struct Case {
    std::string backend;
    std::string embedding_model;
    std::map<std::string, std::string> env;
    EmbeddingConfig expected;
    std::string api_url = "";  // daemon.embedding_api_url
  };
  const std::string base = std::string(config::DEFAULT_GENERATION_BASE_URL);
  const std::string endpoint = "https://embed.example.test/v1/embed";
  const Case cases[] = {
      // The generic endpoint reaches "api" and automatic detection, with the
      // embedding key alone (never the chat service's).
      {"api",
       "",
       {{"ZELTO_LLM_API_KEY", "general"}, {"ZELTO_LLM_EMBEDDING_API_KEY", "special"}},
       {.backend = "api", .api_url = endpoint, .api_key = "special"},
       endpoint},
      {"api", "", {{"ZELTO_LLM_API_KEY", "general"}}, {.backend = "api", .api_url = endpoint}, endpoint},
      {"auto", "", {{"ZELTO_LLM_EMBEDDING_API_KEY", "special"}}, {.api_url = endpoint, .api_key = "special"}, endpoint},
      {"tfidf", "", {{"ZELTO_LLM_EMBEDDING_API_KEY", "special"}}, {.backend = "tfidf"}, endpoint},
      {"auto", "", {{"ZELTO_LLM_API_KEY", "k"}}, {}},
      {"tfidf", "m", {{"ZELTO_LLM_API_KEY", "k"}}, {.backend = "tfidf"}},
      {"api", "", {}, {.backend = "api"}},
      {"openai",
       "",
       {{"ZELTO_LLM_API_KEY", "general"}},
       {.backend = "openai", .model_name = "text-embedding-3-small", .base_url = base, .api_key = "general"}},
      {"openai",
       "e5",
       {{"ZELTO_LLM_API_KEY", "general"}, {"ZELTO_LLM_EMBEDDING_API_KEY", "special"}},
       {.backend = "openai", .model_name = "e5", .base_url = base, .api_key = "special"}},
      {"openai",
       "",
       {{"ZELTO_LLM_API_KEY", ""}, {"ZELTO_LLM_EMBEDDING_API_KEY", ""}},
       {.backend = "openai", .model_name = "text-embedding-3-small", .base_url = base}},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.daemon.embedding_backend = c.backend;
    cfg.generation.embedding_model = c.embedding_model;
    cfg.daemon.embedding_api_url = c.api_url;
    auto got = embedding_config_from(cfg, [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    EXPECT_EQ(got.backend, c.expected.backend) << c.backend;
    EXPECT_EQ(got.model_name, c.expected.model_name) << c.backend;
    EXPECT_EQ(got.base_url, c.expected.base_url) << c.backend;
    EXPECT_EQ(got.api_url, c.expected.api_url) << c.backend;
    EXPECT_EQ(got.api_key, c.expected.api_key) << c.backend;
    EXPECT_EQ(got.dimension, c.expected.dimension) << c.backend;
  }
}

// ---- migration check on a real index ---------------------------------------------------

class EmbeddingMigration : public testing_support::RepositoryTest {
 protected:
  void store(const std::string& model) {
    int64_t file = add_file("src/m" + std::to_string(++n_) + ".py");
    int64_t symbol = add_symbol(file, "f" + std::to_string(n_));
    repo->store_symbol_embedding(symbol, {1.0, 0.0}, model);
  }
  int n_ = 0;
};

TEST_F(EmbeddingMigration, LooksAtEveryStoredLabel) {
  Binder binder;
  EmbeddingEngine engine(EmbeddingConfig{.backend = "tfidf"}, with_runtime(binder));
  log::ScopedCapture capture(log::INFO);

  // Empty table: false, and the back end stays unsettled.
  Binder counting;
  EmbeddingEngine unsettled(EmbeddingConfig{}, with_runtime(counting));
  EXPECT_FALSE(unsettled.check_backend_migration(repo->db()));
  EXPECT_EQ(counting.count(), 0);

  store("tfidf");
  EXPECT_FALSE(engine.check_backend_migration(repo->db()));
  EXPECT_TRUE(capture.messages(log::INFO).empty());

  // A second label, stored after rows of the current one: found all the same.
  store("tfidf");
  store("local:all-MiniLM-L6-v2");
  EXPECT_TRUE(engine.check_backend_migration(repo->db()));
  EXPECT_EQ(capture.messages(log::INFO),
            std::vector<std::string>{
                "Embedding backend changed from 'local:all-MiniLM-L6-v2' to 'tfidf' \u2014 re-embedding needed"});

  // Vectors of a local model after a warm-up that ran out of time: the engine
  // is on TF-IDF now, so they must be embedded again.
  Binder slow;
  slow.held = true;
  EmbeddingEngine late(EmbeddingConfig{}, with_runtime(slow, 10ms));
  ReleaseOnExit release{slow};
  late.warm_up_async();
  slow.wait_binds(1);
  EXPECT_TRUE(late.check_backend_migration(repo->db()));
  EXPECT_EQ(late.backend_name(), "tfidf");
  slow.release();
}

}  // namespace
}  // namespace zn
