// Edges the decision model re-bound survive a forced re-index: the pass that
// follows the initial index follows the re-index too, and takes its answers
// from the decision cache, so the model is not asked again.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "engines/decision/decision.hpp"
#include "lifecycle/lifecycle_fixture.hpp"
#include "support/http_stub.hpp"
#include "support/index_rows.hpp"
#include "support/stub_chat.hpp"
#include "workers/edgesettle.hpp"

namespace zn::testing {
namespace {

using testing_support::HttpStub;
using testing_support::StubReply;
using testing_support::StubRequest;

class RebuildEdgesTest : public LifecycleTest {
 protected:
  RebuildEdgesTest() {
    // Two production definitions of `twin` and two callers that import
    // neither: two groups of ambiguous edges.
    write("one/dup.py", "def twin():\n    pass\n");
    write("two/dup.py", "def twin(x=1):\n    return x\n");
    write("app/main.py", "def run():\n    twin()\n\ndef stop():\n    twin()\n");
    // The model binds every use to the definition in two/dup.py.
    stub_.set_handler([](const StubRequest& request) {
      const kit::Json body = request.json();
      std::string chosen = "none";
      for (const auto& [id, text] : body["questions"]["target"]["criteria"].items()) {
        if (text.get<std::string>().find(" in two/dup.py ") != std::string::npos) chosen = id;
      }
      return StubReply::json(
          200, {{"answers", {{"target", {{"choice", chosen}, {"confidence", 0.9}}}, {"injection", {{"noul", 0.01}}}}}});
    });
    DecisionConfig config = testing_support::stub_decision_config(stub_);
    config.resolve_edges = true;
    config.send_source = true;
    client_ = std::make_unique<DecisionClient>(config, std::make_shared<DecisionCacheOf<Repository>>(repository()));

    WorkerIndexingHooks hooks;
    hooks.edge_resolution_enabled = [] { return true; };
    hooks.resolve_ambiguous_edges = [this](Repository& repo, const fs::path& repo_root) {
      auto answers = std::make_shared<ResolveAnswers>(ask_ambiguous_edges(repo, repo_root, *client_));
      return WorkerIndexingHooks::EdgeResolveApply([this, &repo, answers] {
        const ResolveSummary summary = apply_edge_answers(repo, std::move(*answers));
        last_summary_ = summary;
        passes_.fetch_add(1);
        return EdgeResolveCounts{summary.rebound, summary.external};
      });
    };
    // The watcher stays out: only the passes under test write.
    WorkerTimings timings = fast_timings();
    timings.debounce_ms = 600'000;
    make_worker(timings, hooks);
  }

  // Waits until `n` edge passes have ended in all.
  bool passes_reach(int n) {
    std::function<bool()> until = [&] { return passes_.load() >= n; };
    return run(eventually(until));
  }

  int64_t model_edges() { return db()._count("SELECT COUNT(*) FROM edges WHERE resolution = 'model'"); }

  HttpStub stub_;
  std::unique_ptr<DecisionClient> client_;
  std::atomic<int> passes_{0};
  ResolveSummary last_summary_;  // written before passes_ counts it
};

TEST_F(RebuildEdgesTest, ForcedReindexRebindsTheModelsEdgesFromTheCache) {
  initial_index();
  ASSERT_TRUE(passes_reach(1));
  ASSERT_EQ(model_edges(), 2);
  ASSERT_EQ(stub_.request_count(), 2u);

  for (const bool clear_existing : {true, false}) {
    SCOPED_TRACE(clear_existing ? "rebuild through the staging database" : "in place");
    const int before = passes_.load();
    kit::Json reply = run(worker_->_handle_force_reindex({{"clear_existing", clear_existing}}));
    ASSERT_EQ(reply["status"], "accepted") << reply.dump();
    auto join = [this]() -> rt::Awaitable<void> { co_await worker_->indexer_task().join(); };
    run(join());
    ASSERT_EQ(status_types().back(), "reindex_complete");
    ASSERT_TRUE(passes_reach(before + 1));
    EXPECT_EQ(model_edges(), 2);
    EXPECT_EQ(stub_.request_count(), 2u);  // every answer came from the cache
  }
}

// The model's answers come while a rebuild is swapped in, which numbers
// every edge anew: the ids the pass listed then name other edges. The pass
// writes holding the one-writer lock and changes only the rows still as it
// asked about them, so no edge it was not asked about is deleted, and the
// pass after the rebuild settles the groups as they are then.
TEST_F(RebuildEdgesTest, AnswersThatComeAfterARebuildChangeNoOtherEdge) {
  // The model answers "not defined here" (the edges are deleted), but only
  // once the test lets it.
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  struct Release {
    std::promise<void>& go;
    ~Release() {
      try {
        go.set_value();
      } catch (const std::future_error&) {
      }
    }
  } release{go};
  // Said by the handler itself: the stub holds its lock while it runs.
  auto asked = std::make_shared<std::atomic<bool>>(false);
  stub_.set_handler([released, asked](const StubRequest&) {
    asked->store(true);
    released.wait();
    return StubReply::json(
        200, {{"answers", {{"target", {{"choice", "external"}, {"confidence", 0.9}}}, {"injection", {{"noul", 0.0}}}}}});
  });
  initial_index();
  // The first pass has listed its edges and waits for its answers.
  std::function<bool()> asking = [asked] { return asked->load(); };
  ASSERT_TRUE(run(eventually(asking)));
  std::vector<int64_t> listed;
  for (const auto& row : db().fetchall("SELECT id FROM edges WHERE resolution = 'ambiguous' ORDER BY id")) {
    listed.push_back(as_int(row[0]));
  }
  ASSERT_FALSE(listed.empty());

  // Edges of a file that sorts first, unknown to the pass: the rebuild
  // gives them the smallest ids, those the pass listed.
  std::string calls = "def helper():\n    return 1\n\n";
  for (int i = 0; i < 6; ++i) calls += "def use" + std::to_string(i) + "():\n    return helper()\n\n";
  write("aaa/first.py", calls);
  kit::Json reply = run(worker_->_handle_force_reindex({{"clear_existing", true}}));
  ASSERT_EQ(reply["status"], "accepted") << reply.dump();
  auto join = [this]() -> rt::Awaitable<void> { co_await worker_->indexer_task().join(); };
  run(join());
  ASSERT_EQ(status_types().back(), "reindex_complete");
  const std::string first_edges =
      "SELECT COUNT(*) FROM edges e JOIN symbols s ON s.id = e.source_id JOIN files f ON f.id = s.file_id "
      "WHERE f.path = 'aaa/first.py'";
  ASSERT_EQ(db()._count(first_edges), 6);
  // The ids the pass listed name edges of that file now.
  int64_t renamed = 0;
  for (const int64_t id : listed) renamed += db()._count(first_edges + " AND e.id = " + std::to_string(id));
  ASSERT_GT(renamed, 0) << "the rebuild did not give the listed ids to other edges";

  go.set_value();
  // The first pass, then the one the rebuild started.
  ASSERT_TRUE(passes_reach(2));
  std::function<bool()> settled = [this] { return worker_->background_tasks() == 0; };
  ASSERT_TRUE(run(eventually(settled)));
  EXPECT_EQ(db()._count(first_edges), 6) << "an answer deleted edges it was not asked about";
  EXPECT_EQ(db()._count("SELECT COUNT(*) FROM edges WHERE resolution = 'ambiguous'"), 0);
  EXPECT_EQ(db()._count("SELECT COUNT(*) FROM edges e JOIN symbols t ON t.id = e.target_id WHERE t.name = 'twin'"),
            0);
}

}  // namespace
}  // namespace zn::testing
