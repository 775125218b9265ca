// A wiki build over the indexed shop whose chat service is stopped, answers
// 500, hangs past its time-out, gives out after a few answers, or works: what
// the build reports, how soon it gives up on a failing service, what it
// leaves of the wiki that was there, and the progress it shows meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engines/http.hpp"
#include "engines/llm/llm.hpp"
#include "support/http_stub.hpp"
#include "support/stub_chat.hpp"
#include "workers/wikiwright/spine_fixture.hpp"

namespace zn {
namespace {

using kit::Json;
using testing_support::HttpStub;
using testing_support::slurp;
using testing_support::StubReply;
using testing_support::StubRequest;
using testing_support::WikiShop;

constexpr long long kShopPages = 9;

StubReply prose() {
  return StubReply::json(
      200, {{"model", "m-1"},
            {"choices", Json::array({{{"message", {{"content", "The code of this part [app/legacy.py:L1]."}}},
                                      {"finish_reason", "stop"}}})},
            {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 2}}}});
}

// The last entry of the wiki log.
std::string last_log_entry(WikiShop& shop) {
  const std::string log = slurp(shop.wiki_dir() / "log.md");
  return log.substr(log.rfind("\n## "));
}

TEST(WikiBuildService, AFailingChatServiceStopsTheBuildAndLeavesTheWikiAsItWas) {
  struct Case {
    std::string name;
    std::function<void(HttpStub&)> script;  // null: the service is stopped
    std::string failure;
    std::string outcome;
    // Retries after a call's first attempt; a hanging service with many
    // would hold each page for half a minute without the build's own bound.
    int64_t retries = 1;
    std::string reason = "3 failures in a row on a model service";
  };
  const auto answered = std::make_shared<std::atomic<int>>(0);
  const std::vector<Case> cases{
      {"stopped", nullptr, "network error", "failed"},
      {"500",
       [](HttpStub& s) { s.set_handler([](const StubRequest&) {
                           return StubReply::json(500, {{"e", "down"}});
                         }); },
       "HTTP 500", "failed"},
      // A silent service is waited for once: the call that times out is not
      // tried again, and the calls after it are refused at once.
      {"hanging", [](HttpStub& s) { s.set_handler([](const StubRequest&) { return StubReply::hanging(); }); },
       "timed out", "failed", 100, "the build stopped"},
      // The business context and a page or two are answered, then the service goes.
      {"gives out",
       [answered](HttpStub& s) {
         answered->store(0);
         s.set_handler([answered](const StubRequest&) {
           return ++*answered <= 3 ? prose() : StubReply::json(503, {{"e", "gone"}});
         });
       },
       "HTTP 503", "partial"},
      {"working", [](HttpStub& s) { s.set_handler([](const StubRequest&) { return prose(); }); }, "", "built"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WikiShop shop;
    shop.wiki_.sequence_diagrams = Json(false);
    // Which calls get the three answers depends on how two pages' calls
    // interleave, and a page built between failures starts the count again:
    // one page at a time makes the order, and so the bounds below, exact.
    if (std::string(c.name) == "gives out") shop.wiki_.concurrency = Json(1);
    ASSERT_EQ(shop.build().pages_built, kShopPages);  // a structural wiki to begin with
    const Json before = *shop.repo().get_wiki_state("main");
    const std::string manifest = slurp(shop.wiki_dir() / "manifest.json");

    auto stub = std::make_unique<HttpStub>();
    if (c.script) c.script(*stub);
    LLMConfig config = testing_support::stub_chat_config(*stub);
    config.timeout_s = 0.3;
    config.max_retries = c.retries;
    const std::string url = stub->url("/v1");
    if (!c.script) stub.reset();
    LLMClientOptions no_waits;
    no_waits.sleep = [](double) {};
    LLMClient chat(config, no_waits);
    auto progress = std::make_shared<WikiBuildProgress>();
    const WikiBuildResult result = build_wiki(shop.repo(), shop.root(), "main", &chat, shop.embedding_, shop.wiki_,
                                              shop.generation_, {.force = true, .progress = progress});

    EXPECT_EQ(result.outcome(), c.outcome);
    EXPECT_EQ(result.to_dict()["stopped"].is_string(), c.outcome != "built");
    EXPECT_EQ(result.pages_built + result.pages_unchanged + result.pages_failed + result.pages_skipped, kShopPages);
    EXPECT_EQ(progress->pages_planned, kShopPages);
    EXPECT_EQ(progress->pages_done, kShopPages);
    EXPECT_EQ(progress->pages_failed, result.pages_failed);
    EXPECT_EQ(progress->phase(), "done");
    const Json after = *shop.repo().get_wiki_state("main");
    if (c.outcome == "built") {
      EXPECT_EQ(result.pages_built + result.pages_unchanged, kShopPages);
      EXPECT_EQ(after["model"], shop.generation_.model.value());
      continue;
    }
    // It names the service and how it failed, and gives up after three pages
    // in a row (two run side by side), or once the service has answered
    // nothing for twice a call's time-out: the rest keep what they had.
    const std::string stopped = result.stopped.value_or("");
    for (const std::string& part : {c.reason, "the chat model 'm-1' at " + url, c.failure}) {
      EXPECT_NE(stopped.find(part), std::string::npos) << part << " missing in: " << stopped;
    }
    if (c.retries == 1) {
      EXPECT_GE(result.pages_failed, 1);
    }
    EXPECT_LE(result.pages_failed, 4);
    EXPECT_GE(result.pages_skipped, kShopPages - 4 - result.pages_built);
    // Two attempts for each call started (the business context's, and the
    // pages' in flight at the stop); a silent service's calls end at the bound.
    if (stub) {
      EXPECT_LE(stub->request_count(), 2u * (1 + 4) + 3u);
    }
    EXPECT_NE(last_log_entry(shop).find(" outcome=" + c.outcome + " stopped: "), std::string::npos)
        << last_log_entry(shop);
    if (c.outcome == "failed") {
      // Nothing was built: the wiki and its build state are as they were.
      EXPECT_EQ(after, before);
      EXPECT_EQ(slurp(shop.wiki_dir() / "manifest.json"), manifest);
      EXPECT_EQ(result.pages_built + result.pages_unchanged, 0);
    } else {
      EXPECT_NE(after["last_built_at"], nullptr);
      EXPECT_GE(result.pages_built + result.pages_unchanged, 1);
    }
  }
}

// The owner's token ends a build at once: its chat call under way and every
// page after it.
TEST(WikiBuildService, ABuildWhoseOwnerCancelsItStopsWithoutWaitingOnTheService) {
  WikiShop shop;
  shop.build();
  const Json before = *shop.repo().get_wiki_state("main");
  HttpStub stub;
  stub.set_handler([](const StubRequest&) { return StubReply::hanging(); });
  LLMConfig config = testing_support::stub_chat_config(stub);
  config.timeout_s = 60;  // only the cancellation can end the wait
  LLMClient chat(config);
  auto cancel = std::make_shared<http::CancelToken>();
  std::thread owner([&] {
    stub.wait_for_requests(1);
    cancel->cancel();
  });
  const WikiBuildResult result = build_wiki(shop.repo(), shop.root(), "main", &chat, shop.embedding_, shop.wiki_,
                                            shop.generation_, {.force = true, .cancel = cancel});
  owner.join();
  EXPECT_EQ(result.stopped, "the build was cancelled");
  EXPECT_EQ(result.outcome(), "failed");
  EXPECT_EQ(result.pages_skipped, kShopPages);
  EXPECT_LE(stub.request_count(), 2u);
  EXPECT_EQ(*shop.repo().get_wiki_state("main"), before);
}

}  // namespace
}  // namespace zn
