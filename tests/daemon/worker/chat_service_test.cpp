// A worker whose chat model (a loopback stub) hangs: the wiki question that
// finds it so waits one time-out; then the status names the chat service as
// degraded, with the failure and when it is checked next, and the next
// questions answer at once (no request) with the retrieval and the service
// named.
#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/worker/fixture.hpp"
#include "kit/files.hpp"
#include "support/http_stub.hpp"

namespace zn::testing {
namespace {

using testing_support::HttpStub;
using testing_support::StubReply;

class WorkerChatServiceTest : public WorkerTest {
 protected:
  WorkerChatServiceTest() {
    service_.set_handler([](const testing_support::StubRequest&) { return StubReply::hanging(); });
    // The user's settings: a time-out of 1 s and two retries.
    const auto path = dir_.path() / "cfg" / "zelto-norvak" / "config.yaml";
    std::filesystem::create_directories(path.parent_path());
    kit::atomic_write(path, "generation:\n  timeout_s: 1\n  max_retries: 2\n  stream: false\n");
  }

  Json call(const std::string& tool, Json arguments) { return call_tool(tool, std::move(arguments)); }

  HttpStub service_;
  ScopedEnv provider_{"ZELTO_LLM_PROVIDER", std::string("openai")};
  ScopedEnv base_url_{"ZELTO_LLM_BASE_URL", service_.url("/v1")};
  ScopedEnv model_{"ZELTO_LLM_MODEL", std::string("m-1")};
  ScopedEnv key_{"ZELTO_LLM_API_KEY", std::string("k")};
};

TEST_F(WorkerChatServiceTest, AHangingChatServiceIsWaitedForOnceAndShownInTheStatus) {
  start();
  const std::string service = "the chat model 'm-1' at " + service_.url("/v1");
  Json status = call("status", {{"action", "check"}});
  EXPECT_EQ(
      status["chat"],
      (Json{{"service", service}, {"host", "127.0.0.1:" + std::to_string(service_.port())}, {"state", "unknown"}}))
      << status.dump();

  const Json question{{"action", "ask"}, {"query", "greet someone"}, {"mode", "answer"}};
  Json answer = call("wiki", question);
  EXPECT_NE(answer.value("error", "").find(service + " failed: "), std::string::npos) << answer.dump();
  EXPECT_EQ(service_.request_count(), 1u);  // one try: a time-out is not tried again

  status = call("status", {{"action", "check"}});
  EXPECT_EQ(status["chat"]["state"], "degraded") << status.dump();
  EXPECT_NE(status["chat"]["error"].get<std::string>().find("timed out"), std::string::npos) << status.dump();
  EXPECT_GT(status["chat"]["next_check_in_s"].get<int64_t>(), 0) << status.dump();

  for (const std::string mode : {"answer", "deep"}) {
    SCOPED_TRACE(mode);
    Json again = question;
    again["mode"] = mode;
    answer = call("wiki", again);
    const std::string error = answer.value("error", "");
    EXPECT_NE(error.find(service + " failed: "), std::string::npos) << answer.dump();
    EXPECT_NE(error.find("it is not asked again before it answers a check (the next in"), std::string::npos) << error;
    EXPECT_EQ(answer["mode"], "rag");
    EXPECT_EQ(service_.request_count(), 1u);
  }
}

}  // namespace
}  // namespace zn::testing
