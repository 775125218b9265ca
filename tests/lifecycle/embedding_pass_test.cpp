// The background symbol-embedding pass against a remote embedding service
// (a loopback stub): the texts go in batches; a service that is down ends
// the pass at its first request instead of waiting out its retries for every
// batch; one that refuses a single text costs only that symbol; the vectors
// are committed a batch at a time.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "lifecycle/lifecycle_fixture.hpp"
#include "support/http_stub.hpp"

namespace zn::testing {
namespace {

using testing_support::HttpStub;
using testing_support::StubReply;
using testing_support::StubRequest;

class EmbeddingPassTest : public LifecycleTest {
 protected:
  EmbeddingPassTest() {
    write_py("pkg/a.py", {"alpha", "beta", "gamma", "delta", "epsilon"});
    make_engine();
    stub_.set_handler(vector);
    make_worker();
    initial_index();
    // The pass that follows the initial index embeds everything once.
    std::function<bool()> until = [this] { return worker_->background_tasks() == 0; };
    EXPECT_TRUE(run(eventually(until)));
    EXPECT_EQ(stored(), 5);
  }

  // A vector for each input, as an OpenAI-style service answers.
  static StubReply vector(const StubRequest& request) {
    kit::Json data = kit::Json::array();
    const kit::Json input = request.json()["input"];
    for (size_t i = 0; i < input.size(); ++i) data.push_back({{"index", i}, {"embedding", {1.0, 0.5}}});
    return StubReply::json(200, {{"data", data}});
  }

  // A service that failed is checked again only after a pause: the engine's
  // clock passes it when the test moves it on.
  void make_engine() {
    EmbeddingConfig config;
    config.backend = "openai";
    config.base_url = stub_.url("/v1");
    EmbeddingEngineOptions options;
    options.remote.sleep = [this](double seconds) { backoffs_.push_back(seconds); };
    options.now = [this] { return clock_; };
    embedding_ = std::make_unique<EmbeddingEngine>(config, options);
  }
  void pass_the_pause() { clock_ += 600.0; }

  int64_t stored() { return count("symbol_embeddings"); }

  HttpStub stub_;
  std::vector<double> backoffs_;
  double clock_ = 0.0;
};

TEST_F(EmbeddingPassTest, ServiceFailuresEndThePassOnlyWhenTheServiceIsDown) {
  struct Case {
    std::string name;
    std::function<StubReply(const StubRequest&)> reply;
    size_t requests;  // of the pass over five symbols
    int64_t stored;
  };
  const std::vector<Case> cases = {
      // Three tries for the first batch, then the pass ends.
      {"down", [](const StubRequest&) { return StubReply::text(503, "unavailable"); }, 3, 0},
      // One text refused (HTTP 400, not retried): its batch is sent again a
      // text at a time, and the others are embedded.
      {"one text refused",
       [](const StubRequest& request) {
         return request.body.find("gamma") != std::string::npos ? StubReply::text(400, "too long") : vector(request);
       },
       1 + 5, 4},
      // All five texts in one request.
      {"back", vector, 1, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db().execute("DELETE FROM symbol_embeddings");
    pass_the_pause();  // after "down", the first request checks the service
    const size_t before = stub_.request_count();
    stub_.set_handler(c.reply);
    worker_->_embed_indexed_symbols();
    EXPECT_EQ(stub_.request_count() - before, c.requests);
    EXPECT_EQ(stored(), c.stored);
  }
  EXPECT_EQ(backoffs_, (std::vector<double>{0.5, 1.0}));  // the retries of the one symbol while down
}

// The pass shares the index's one connection with the tools and a wiki build
// running beside it: its vectors go in a batch per transaction, not one
// commit per symbol.
TEST_F(LifecycleTest, TheEmbeddingPassCommitsItsVectorsInBatches) {
  for (int f = 0; f < 6; ++f) {
    std::vector<std::string> names;
    for (int i = 0; i < 100; ++i) names.push_back("fn_" + std::to_string(f) + "_" + std::to_string(i));
    write_py("pkg/m" + std::to_string(f) + ".py", names);
  }
  make_worker(fast_timings(), {}, /*with_embedding=*/true);
  initial_index();
  std::function<bool()> until = [this] { return worker_->background_tasks() == 0; };
  ASSERT_TRUE(run(eventually(until)));
  ASSERT_EQ(count("symbol_embeddings"), 600);

  db().execute("DELETE FROM symbol_embeddings");
  int commits = 0;
  auto on_commit = [](void* counter) {
    ++*static_cast<int*>(counter);
    return 0;
  };
  sqlite3_commit_hook(db().connection(), on_commit, &commits);
  const int64_t embedded = worker_->_embed_indexed_symbols();
  sqlite3_commit_hook(db().connection(), nullptr, nullptr);
  EXPECT_EQ(embedded, 600);
  EXPECT_EQ(count("symbol_embeddings"), 600);
  EXPECT_LE(commits, 3);
}

// A wiki build a user waits for runs alone on the index's connection: the
// pass stores nothing while it runs and embeds every symbol once it ends; a
// build that outlasts the pass's longest wait has the pass beside it.
class EmbeddingBesideWikiTest : public LifecycleTest {
 protected:
  void check(bool outlasts) {
    for (int f = 0; f < 3; ++f) {
      std::vector<std::string> names;
      for (int i = 0; i < 100; ++i) names.push_back("fn_" + std::to_string(f) + "_" + std::to_string(i));
      write_py("pkg/m" + std::to_string(f) + ".py", names);
    }
    WorkerTimings timings = fast_timings();
    timings.embedding_wiki_wait_s = outlasts ? 0.05 : 600.0;
    WorkerIndexing& w = make_worker(timings, {}, /*with_embedding=*/true);
    initial_index();
    std::function<bool()> settled = [this] { return worker_->background_tasks() == 0; };
    ASSERT_TRUE(run(eventually(settled)));
    ASSERT_EQ(count("symbol_embeddings"), 300);
    db().execute("DELETE FROM symbol_embeddings");

    auto body = [&]() -> rt::Awaitable<void> {
      co_await w._start_indexing(WorkerIndexing::Job::wiki_build);
      EXPECT_EQ(w._embed_indexed_symbols(), 0);
      EXPECT_EQ(count("symbol_embeddings"), 0);
      w._spawn_bg_task(w._embed_new_symbols());
      std::function<bool()> embedded = [&] { return w.background_tasks() == 0 && count("symbol_embeddings") == 300; };
      if (outlasts) {
        // The build still runs.
        const bool reached = co_await eventually(embedded);
        EXPECT_TRUE(reached);
        co_await w._finish_indexing(WorkerIndexing::Job::wiki_build);
      } else {
        EXPECT_EQ(count("symbol_embeddings"), 0);
        co_await w._finish_indexing(WorkerIndexing::Job::wiki_build);
        const bool reached = co_await eventually(embedded);
        EXPECT_TRUE(reached);
      }
    };
    run(body());
    // Without a build the pass runs at once.
    db().execute("DELETE FROM symbol_embeddings");
    EXPECT_EQ(w._embed_indexed_symbols(), 300);
  }
};

// The cap bounds one pass, not what gets embedded: after the initial index
// the passes follow each other until every symbol has its vector, each
// within the cap; a pass that could store nothing of a full share ends
// them.
TEST_F(LifecycleTest, PassesFollowEachOtherUntilEverySymbolHasItsVector) {
  for (int f = 0; f < 3; ++f) {
    std::vector<std::string> names;
    for (int i = 0; i < 10; ++i) names.push_back("fn_" + std::to_string(f) + "_" + std::to_string(i));
    write_py("pkg/m" + std::to_string(f) + ".py", names);
  }
  struct Case {
    int64_t cap;
    std::vector<std::string> passes;  // the info lines, in order
  };
  const std::vector<Case> cases = {
      {7,
       {"Embedded 7 symbol(s) for semantic retrieval", "Embedded 7 symbol(s) for semantic retrieval",
        "Embedded 7 symbol(s) for semantic retrieval", "Embedded 7 symbol(s) for semantic retrieval",
        "Embedded 2 symbol(s) for semantic retrieval"}},
      {10,
       {"Embedded 10 symbol(s) for semantic retrieval", "Embedded 10 symbol(s) for semantic retrieval",
        "Embedded 10 symbol(s) for semantic retrieval"}},
      {100, {"Embedded 30 symbol(s) for semantic retrieval"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap);
    if (worker_) run(worker_->stop());
    db().execute("DELETE FROM symbol_embeddings");
    WorkerTimings timings = fast_timings();
    timings.embedding_pass_symbols = c.cap;
    log::ScopedCapture capture(log::INFO);
    make_worker(timings, {}, /*with_embedding=*/true);
    initial_index();
    std::function<bool()> settled = [this] { return worker_->background_tasks() == 0; };
    ASSERT_TRUE(run(eventually(settled)));
    EXPECT_EQ(count("symbol_embeddings"), 30);
    std::vector<std::string> passes;
    for (const std::string& m : capture.messages(log::INFO)) {
      if (m.starts_with("Embedded ")) passes.push_back(m);
    }
    EXPECT_EQ(passes, c.passes);
  }
}

// Five symbols, a cap of five: a pass takes its whole share, and if it can
// store none of it (every text refused), no second pass follows.
TEST_F(EmbeddingPassTest, APassThatStoresNothingOfItsShareEndsThePasses) {
  run(worker_->stop());  // it ended the engine's requests too
  make_engine();
  WorkerTimings timings = fast_timings();
  timings.embedding_pass_symbols = 5;
  make_worker(timings);
  db().execute("DELETE FROM symbol_embeddings");
  stub_.set_handler([](const StubRequest&) { return StubReply::text(400, "refused"); });
  const size_t before = stub_.request_count();
  run(rt::wait_for(worker_->_embed_new_symbols(), std::chrono::seconds(10)));
  // One pass: the batch, then each of its five texts alone; nothing more.
  EXPECT_EQ(stub_.request_count() - before, 1 + 5u);
  EXPECT_EQ(stored(), 0);
}

// A pass that paused for a service that is down goes on by itself once the
// engine is due to check the service again, not at the next file change.
TEST_F(EmbeddingPassTest, APausedPassGoesOnOnceTheServiceIsCheckedAgain) {
  run(worker_->stop());
  make_engine();
  std::vector<double> pauses;
  // Declared before the worker's tasks use them; the fixture stops the
  // worker (ending the pause) before they go.
  rt::Event resume;
  WorkerIndexingHooks hooks;
  hooks.sleep_or_shutdown = [&](double seconds) -> rt::Awaitable<bool> {
    pauses.push_back(seconds);
    co_await resume.wait();
    clock_ += seconds;
    co_return false;
  };
  make_worker(fast_timings(), std::move(hooks));
  db().execute("DELETE FROM symbol_embeddings");
  stub_.set_handler([](const StubRequest&) { return StubReply::text(503, "unavailable"); });
  run(worker_->_embed_new_symbols());
  EXPECT_EQ(stored(), 0);
  std::function<bool()> pausing = [&] { return !pauses.empty(); };
  EXPECT_TRUE(run(eventually(pausing)));
  EXPECT_GE(pauses.empty() ? 0.0 : pauses[0], 15.0);  // at least until the engine's next check
  // The service is back: the pass that follows the pause embeds everything.
  stub_.set_handler(vector);
  resume.set();
  std::function<bool()> embedded = [this] { return stored() == 5 && worker_->background_tasks() == 0; };
  EXPECT_TRUE(run(eventually(embedded)));
  EXPECT_EQ(pauses.size(), 1u);
}

TEST_F(EmbeddingBesideWikiTest, ThePassWaitsForAWikiBuildAndGoesOnAfterIt) { check(false); }

TEST_F(EmbeddingBesideWikiTest, ABuildThatOutlastsTheWaitHasThePassBesideIt) { check(true); }

}  // namespace
}  // namespace zn::testing
