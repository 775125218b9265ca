// Edges the decision model re-bound survive a forced re-index: the pass that
// follows the initial index follows the re-index too, and takes its answers
// from the decision cache, so the model is not asked again.
#include <gtest/gtest.h>

#include <atomic>

#include "engines/decision/decision.hpp"
#include "lifecycle/lifecycle_fixture.hpp"
#include "support/http_stub.hpp"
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
      const ResolveSummary summary = resolve_ambiguous_edges(repo, repo_root, *client_);
      passes_.fetch_add(1);
      return EdgeResolveCounts{summary.rebound, summary.external};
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

}  // namespace
}  // namespace zn::testing
