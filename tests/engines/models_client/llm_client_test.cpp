// The chat client against the loopback stub: construction and readiness,
// the request it sends, retries and their delays, the provider downgrades,
// streamed replies, time limits, and the safety rules.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "config/config.hpp"
#include "engines/llm/llm.hpp"
#include "engines/models_client/models_fixture.hpp"
#include "utils/temp_dir.hpp"

namespace zn {
namespace {

using namespace std::chrono_literals;
using testing::expect_no_key;
using testing::failure_of;
using testing::HttpStub;
using testing::kKey;
using testing::ManualClock;
using testing::ScopedEnv;
using testing::Sleeps;
using testing::sse_event;
using testing::sse_reply;
using testing::StubReply;
using testing::text_of_raised;

const kit::Json kMessages = kit::Json::array({{{"role", "user"}, {"content", "Describe the module."}}});

LLMConfig api_config(const std::string& base_url, bool stream = false) {
  LLMConfig c;
  c.provider = "openai";
  c.base_url = base_url;
  c.model = "m-1";
  c.api_key = kKey;
  c.timeout_s = 5;
  c.stream = stream;
  return c;
}

LLMClientOptions options_with(Sleeps& sleeps) {
  LLMClientOptions o;
  o.sleep = sleeps.fn();
  return o;
}

kit::Json completion(const std::string& content,
                     const kit::Json& usage = {{"prompt_tokens", 7}, {"completion_tokens", 3}}) {
  return {{"model", "m-served"},
          {"choices", kit::Json::array({{{"message", {{"content", content}}}, {"finish_reason", "stop"}}})},
          {"usage", usage}};
}

// A Copilot adapter whose credential and headers a test sets.
class TestCopilotAdapter : public CopilotAdapter {
 public:
  bool available = true;
  bool fail_headers = false;
  int asked = 0;
  bool is_available() override {
    ++asked;
    return available;
  }
  http::Headers chat_headers() override {
    if (fail_headers) throw CopilotError("Copilot token exchange refused: HTTP 401");
    return {{"Authorization", "Bearer copilot-token"}};
  }
};

// ---- construction and readiness --------------------------------------------------------

TEST(ChatClientConfig, ConstructionChecksOnlyTheSchemeOfTheBaseUrl) {
  struct Case {
    std::string base_url;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"", ""},
      {"http://127.0.0.1:9/v1", ""},
      {"https://api.example.com/v1", ""},
      {"https://", ""},
      {"HTTPS://api.example.com/v1", "base_url must start with http:// or https://, got: 'HTTPS://api.example.com/v1'"},
      {" https://api.example.com", "base_url must start with http:// or https://, got: ' https://api.example.com'"},
      {"api.example.com/v1", "base_url must start with http:// or https://, got: 'api.example.com/v1'"},
      // The message never shows user info or a query, where keys travel.
      {std::string("ftp://me:") + kKey + "@host/v1?key=" + kKey,
       "base_url must start with http:// or https://, got: 'ftp://host/v1'"},
  };
  for (const auto& c : cases) {
    LLMConfig config = api_config(c.base_url);
    if (c.error.empty()) {
      EXPECT_NO_THROW(LLMClient{config}) << c.base_url;
    } else {
      EXPECT_EQ(text_of_raised<std::invalid_argument>([&] { LLMClient{config}; }), c.error);
    }
  }
}

TEST(ChatClientConfig, IsConfiguredNeedsEachSettingOfItsProvider) {
  auto adapter = std::make_shared<TestCopilotAdapter>();
  LLMClientOptions with_adapter;
  with_adapter.copilot_factory = [&] { return adapter; };
  struct Case {
    std::string provider, base_url, model;
    std::optional<std::string> key;
    bool adapter_available;
    bool configured;
    int adapter_asked;
  };
  const Case cases[] = {
      {"openai", "https://h/v1", "m", kKey, true, true, 0},
      {"openai", "", "m", kKey, true, false, 0},
      {"openai", "https://h/v1", "", kKey, true, false, 0},
      {"openai", "https://h/v1", "m", std::nullopt, true, false, 0},
      {"openai", "https://h/v1", "m", "", true, false, 0},
      {"openai", "https://h/v1", " ", kKey, true, true, 0},   // a blank is a value
      {"Copilot", "https://h/v1", "m", kKey, true, true, 0},  // only "copilot" exactly is Copilot
      {"copilot", "", "m", std::nullopt, true, true, 1},
      {"copilot", "", "m", std::nullopt, false, false, 1},
      {"copilot", "", "", std::nullopt, true, false, 0},  // the adapter is not asked without a model
  };
  for (const auto& c : cases) {
    adapter->asked = 0;
    adapter->available = c.adapter_available;
    LLMConfig config;
    config.provider = c.provider;
    config.base_url = c.base_url;
    config.model = c.model;
    config.api_key = c.key;
    LLMClient client(config, with_adapter);
    EXPECT_EQ(client.is_configured(), c.configured) << c.provider << " '" << c.model << "'";
    EXPECT_EQ(adapter->asked, c.adapter_asked) << c.provider << " '" << c.model << "'";
  }
  // Without a Copilot adapter, a Copilot client stays unconfigured
  // and refuses to chat with the not-configured error.
  LLMConfig copilot;
  copilot.provider = "copilot";
  copilot.model = "m";
  LLMClientOptions no_adapter;
  no_adapter.copilot_factory = [] { return std::shared_ptr<CopilotAdapter>(); };
  LLMClient bare(copilot, no_adapter);
  EXPECT_FALSE(bare.is_configured());
  EXPECT_EQ(text_of_raised<LLMError>([&] { bare.chat(kMessages); }),
            "LLM is not configured (need generation.base_url, generation.model, and the ZELTO_LLM_API_KEY "
            "environment variable).");
  EXPECT_EQ(text_of_raised<LLMError>([&] { bare._chat_via_copilot(kMessages, 0.2, 10, false); }),
            "Copilot provider selected but the Copilot adapter is missing.");

  LLMResult r{.content = "a", .model = "m"};
  EXPECT_EQ(r.prompt_tokens, 0);
  EXPECT_EQ(r.finish_reason, std::nullopt);
  EXPECT_EQ(r.total_tokens(), 0);
  EXPECT_EQ((LLMResult{.content = "a", .model = "m", .prompt_tokens = 4, .completion_tokens = 5}).total_tokens(), 9);
}

TEST(ChatClientConfig, BuiltFromTheGenerationSectionAndTheEnvironment) {
  config::Config config;
  config.generation.timeout_s = 12.5;
  config.generation.max_retries = 4;
  config.generation.temperature = 0.7;
  config.generation.max_output_tokens = 900;
  config.generation.stream = false;

  {
    ScopedEnv key("ZELTO_LLM_API_KEY", kKey);
    config.generation.provider = "copilot";
    config.generation.model = "";
    config.generation.base_url = "ftp://would-fail-the-scheme-test";
    LLMClient copilot = build_llm_client_from_config(config);
    EXPECT_EQ(copilot.config(), (LLMConfig{.provider = "copilot",
                                           .base_url = std::string(COPILOT_BASE),
                                           .model = "claude-opus-4.8",
                                           .api_key = std::nullopt,
                                           .timeout_s = 12.5,
                                           .max_retries = 4,
                                           .temperature = 0.7,
                                           .max_tokens = 900,
                                           .stream = false}));

    config.generation.provider = "minimax";
    config.generation.base_url = "https://api.example.com/v1";
    config.generation.model = "m-2";
    LLMClient api = build_llm_client_from_config(config);
    EXPECT_EQ(api.config().provider, "minimax");
    EXPECT_EQ(api.config().base_url, "https://api.example.com/v1");
    EXPECT_EQ(api.model(), "m-2");
    EXPECT_EQ(api.config().api_key, kKey);
    EXPECT_TRUE(api.is_configured());

    config.generation.base_url = "ftp://x";
    EXPECT_THROW(build_llm_client_from_config(config), std::invalid_argument);
  }
  for (std::optional<std::string> value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv key("ZELTO_LLM_API_KEY", value);
    config.generation.base_url = "https://api.example.com/v1";
    LLMClient api = build_llm_client_from_config(config);
    EXPECT_EQ(api.config().api_key, std::nullopt);
    EXPECT_FALSE(api.is_configured());
  }
}

// ---- the request ------------------------------------------------------------------------

TEST(ChatCall, SendsOneRequestShapeToTheEndpoint) {
  HttpStub stub;
  Sleeps sleeps;
  // Trailing slashes collapse into the one before "chat/completions".
  LLMClient plain(api_config(stub.url("/v1///")), options_with(sleeps));
  stub.push(StubReply::json(200, completion("<think>plan</think>\n\nThe answer.")));
  LLMResult result = plain.chat(kMessages, {.temperature = 0.0, .response_json = true});
  EXPECT_EQ(result, (LLMResult{.content = "The answer.",
                               .model = "m-served",
                               .prompt_tokens = 7,
                               .completion_tokens = 3,
                               .finish_reason = "stop"}));
  auto sent = stub.requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_NE(sent.header("Accept"), "text/event-stream");
  // Members in this order; an explicit 0.0 is sent, not the configured value.
  EXPECT_EQ(sent.json().dump(), kit::Json({{"model", "m-1"},
                                           {"messages", kMessages},
                                           {"temperature", 0.0},
                                           {"max_tokens", 1500},
                                           {"response_format", {{"type", "json_object"}}}})
                                    .dump());

  LLMClient streaming(api_config(stub.url("/v1"), true), options_with(sleeps));
  stub.push(sse_reply({sse_event(testing::delta_chunk("ok", "stop")), "data: [DONE]\n\n"}));
  EXPECT_EQ(streaming.chat(kMessages, {.max_tokens = 0}).content, "ok");
  sent = stub.requests().back();
  EXPECT_EQ(sent.header("Accept"), "text/event-stream");
  EXPECT_EQ(sent.json().dump(), kit::Json({{"model", "m-1"},
                                           {"messages", kMessages},
                                           {"temperature", 0.2},
                                           {"max_tokens", 0},
                                           {"stream", true},
                                           {"stream_options", {{"include_usage", true}}}})
                                    .dump());
  EXPECT_TRUE(sleeps.seen.empty());
}

// The generation settings as a user sets them: the endpoint in the global
// file (it is never taken from a repository's file), the rest through the
// key operations into the repository's file. The client the worker builds
// from the repository's settings sends what they say: one row per key.
TEST(ChatCall, EachGenerationSettingReachesTheModelService) {
  testing::TempDir dir;
  ScopedEnv config_home("XDG_CONFIG_HOME", (dir.path() / "config").string());
  ScopedEnv key("ZELTO_LLM_API_KEY", kKey);
  ScopedEnv no_model("ZELTO_LLM_MODEL", std::nullopt);
  ScopedEnv no_provider("ZELTO_LLM_PROVIDER", std::nullopt);
  ScopedEnv no_base("ZELTO_LLM_BASE_URL", std::nullopt);
  HttpStub stub;
  const std::filesystem::path repo = dir.path() / "repo";
  std::filesystem::create_directories(repo / ".git");
  std::filesystem::create_directories(dir.path() / "config" / "zelto-norvak");
  std::ofstream(dir.path() / "config" / "zelto-norvak" / "config.yaml")
      << "generation:\n  provider: openai\n  base_url: " << stub.url("/v1") << "\n";
  Sleeps sleeps;
  // One chat call through the client the repository's settings make; the
  // requests it sent.
  auto chat = [&](std::vector<StubReply> replies) {
    const size_t before = stub.request_count();
    for (auto& reply : replies) stub.push(std::move(reply));
    LLMClient client = build_llm_client_from_config(config::load_effective_config(repo), options_with(sleeps));
    try {
      client.chat(kMessages);
    } catch (const LLMError&) {
      // A failing service is a row's own observation.
    }
    std::vector<testing_support::StubRequest> sent = stub.requests();
    return std::vector<testing_support::StubRequest>(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end());
  };
  auto ok = [] { return std::vector<StubReply>{StubReply::json(200, completion("fine"))}; };
  struct Row {
    const char* key;
    kit::Json value;
    std::function<void()> effect;
  };
  const std::vector<Row> rows = {
      {"model", "m-chosen", [&] { EXPECT_EQ(chat(ok()).at(0).json()["model"], "m-chosen"); }},
      {"temperature", 0.7, [&] { EXPECT_EQ(chat(ok()).at(0).json()["temperature"], 0.7); }},
      {"max_output_tokens", 321, [&] { EXPECT_EQ(chat(ok()).at(0).json()["max_tokens"], 321); }},
      {"stream", true,
       [&] {
         const auto sent = chat({sse_reply({sse_event(testing::delta_chunk("ok", "stop")), "data: [DONE]\n\n"})});
         EXPECT_EQ(sent.at(0).json()["stream"], true);
         EXPECT_EQ(sent.at(0).header("Accept"), "text/event-stream");
       }},
      {"max_retries", 0,
       [&] {
         // One attempt, where the default tries three times.
         EXPECT_EQ(chat({StubReply::json(503, {{"error", "busy"}})}).size(), 1u);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("generation.") + row.key);
    std::filesystem::remove(config::get_default_config_path(repo));
    const kit::Json change = config::set_config_value(repo, "generation", row.key, row.value);
    ASSERT_EQ(change["scope"], "per-repo");
    row.effect();
  }
  // The default of max_retries, for the contrast of its row.
  std::filesystem::remove(config::get_default_config_path(repo));
  EXPECT_EQ(chat({StubReply::json(503, {{"error", "busy"}}), StubReply::json(503, {{"error", "busy"}}),
                  StubReply::json(503, {{"error", "busy"}})})
                .size(),
            3u);
}

// ---- retries ----------------------------------------------------------------------------

TEST(ChatCall, TransientFailuresAreRetriedWithBackOffAndOthersEndTheCall) {
  HttpStub stub;
  HttpStub elsewhere;
  const std::string long_body(2000, 'x');
  auto status = [](int code, std::string body = "busy") { return StubReply::text(code, std::move(body)); };
  auto ok = [] { return StubReply::json(200, completion("fine")); };
  StubReply retry_after = StubReply::json(429, {{"error", "slow down"}}, {{"Retry-After", "30"}});
  struct Case {
    std::string name;
    std::vector<StubReply> replies;
    int64_t max_retries;
    size_t requests;
    std::vector<double> sleeps;
    std::string error;  // empty: the answer "fine"
  };
  std::vector<Case> cases;
  cases.push_back({"three 503",
                   {status(503), status(503), status(503)},
                   2,
                   3,
                   {1.0, 2.0},
                   "LLM call failed after 3 attempts: HTTP 503"});
  cases.push_back({"no retries", {status(503)}, 0, 1, {}, "LLM call failed after 1 attempts: HTTP 503"});
  cases.push_back({"500 then success", {status(500), ok()}, 2, 2, {1.0}, ""});
  // The wait never depends on the reply: Retry-After is not consulted.
  cases.push_back({"429 with Retry-After", {retry_after, ok()}, 2, 2, {1.0}, ""});
  cases.push_back({"409, 408, 502, 504",
                   {status(409), status(408), status(502), status(504), ok()},
                   4,
                   5,
                   {1.0, 2.0, 4.0, 8.0},
                   ""});
  cases.push_back({"401 empty", {status(401, "")}, 2, 1, {}, "LLM HTTP 401: "});
  cases.push_back({"long body", {status(422, long_body)}, 2, 1, {}, "LLM HTTP 422: " + long_body.substr(0, 500)});
  cases.push_back({"bad bytes", {status(400, "bad \xff byte")}, 2, 1, {}, "LLM HTTP 400: bad \xEF\xBF\xBD byte"});
  // A redirect is never followed: the other host sees nothing.
  cases.push_back(
      {"redirect", {StubReply::redirect(302, elsewhere.url("/v1/chat/completions"))}, 2, 1, {}, "LLM HTTP 302: "});
  cases.push_back(
      {"not an object", {StubReply::json(200, kit::Json::array({1}))}, 2, 1, {}, "LLM response is not a JSON object"});
  cases.push_back({"connection closed",
                   {[] {
                      StubReply r;
                      r.close_without_reply = true;
                      return r;
                    }(),
                    ok()},
                   2,
                   2,
                   {1.0},
                   ""});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture(log::DEBUG);
    const size_t before = stub.request_count();
    for (auto& r : c.replies) stub.push(std::move(r));
    Sleeps sleeps;
    LLMConfig config = api_config(stub.url("/v1"));
    config.max_retries = c.max_retries;
    LLMClient client(config, options_with(sleeps));
    std::string error;
    try {
      EXPECT_EQ(client.chat(kMessages).content, "fine");
    } catch (const LLMError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(stub.request_count() - before, c.requests);
    EXPECT_EQ(sleeps.seen, c.sleeps);
    auto warnings = capture.messages(log::WARNING);
    ASSERT_EQ(warnings.size(), c.sleeps.size());
    if (c.name == "three 503") {
      EXPECT_EQ(warnings[0], "LLM call failed (attempt 1/3): HTTP 503; retrying in 1.0s");
      EXPECT_EQ(warnings[1], "LLM call failed (attempt 2/3): HTTP 503; retrying in 2.0s");
    }
    expect_no_key(capture, error);
  }
  EXPECT_EQ(elsewhere.request_count(), 0u);

  // A success body that is not JSON is the decoding failure itself, not retried.
  stub.push(StubReply::text(200, "{not json", "application/json"));
  LLMClient client(api_config(stub.url("/v1")));
  const size_t before = stub.request_count();
  auto decode = failure_of([&] { client.chat(kMessages); });
  EXPECT_NE(decode.text.find("not valid JSON"), std::string::npos) << decode.text;
  EXPECT_EQ(stub.request_count() - before, 1u);

  // A negative retry count makes no attempt.
  LLMConfig none = api_config(stub.url("/v1"));
  none.max_retries = -1;
  EXPECT_EQ(text_of_raised<LLMError>([&] { LLMClient(none).chat(kMessages); }),
            "LLM call failed after 0 attempts: no attempt was made (generation.max_retries is -1)");
  EXPECT_EQ(stub.request_count() - before, 1u);
}

TEST(ChatCall, ProviderRefusalsDropJsonModeThenStreamingForThatAttemptOnly) {
  HttpStub stub;
  log::ScopedCapture capture(log::DEBUG);
  LLMClient client(api_config(stub.url("/v1"), true));
  // Both refused in turn: three requests, the last without either feature.
  stub.push(StubReply::text(400, "Unsupported: RESPONSE_FORMAT and stream"));
  stub.push(StubReply::text(400, "stream_options not supported"));
  stub.push(StubReply::json(200, completion("{\"a\": 1}")));
  EXPECT_EQ(client.chat(kMessages, {.response_json = true}).content, "{\"a\": 1}");
  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(requests[0].json().contains("response_format"));
  EXPECT_TRUE(requests[0].json().contains("stream"));
  EXPECT_FALSE(requests[1].json().contains("response_format"));
  EXPECT_TRUE(requests[1].json().contains("stream"));
  EXPECT_EQ(requests[1].header("Accept"), "text/event-stream");
  EXPECT_FALSE(requests[2].json().contains("stream"));
  EXPECT_FALSE(requests[2].json().contains("stream_options"));
  EXPECT_NE(requests[2].header("Accept"), "text/event-stream");  // the caller's headers never gained it
  EXPECT_EQ(capture.messages(log::WARNING),
            (std::vector<std::string>{"provider rejected response_format; retrying without JSON mode",
                                      "provider rejected streaming; retrying without it"}));

  // Nothing is remembered: the next call asks for both again.
  stub.push(sse_reply({sse_event(testing::delta_chunk("x", "stop"))}));
  client.chat(kMessages, {.response_json = true});
  EXPECT_TRUE(stub.requests().back().json().contains("response_format"));
  EXPECT_TRUE(stub.requests().back().json().contains("stream"));

  // A 400 naming response_format without JSON mode (and not naming "stream")
  // is final.
  LLMClient plain(api_config(stub.url("/v1")));
  stub.push(StubReply::text(400, "response_format is invalid"));
  EXPECT_EQ(text_of_raised<LLMError>([&] { plain.chat(kMessages); }), "LLM HTTP 400: response_format is invalid");
}

// ---- streamed replies -------------------------------------------------------------------

TEST(ChatCall, StreamsAreReadAsTheyArriveAcrossChunkBoundaries) {
  HttpStub stub;
  LLMClient client(api_config(stub.url("/v1"), true));
  // The reasoning block's opening tag and a UTF-8 character are both cut by
  // the reply's chunks; usage comes in a trailing chunk; nothing after
  // "[DONE]" is read.
  const std::string first = sse_event(testing::delta_chunk("<thi"));
  const std::string second = sse_event(testing::delta_chunk("nk>the plan</th")) +
                             sse_event(testing::delta_chunk("ink>\n\nCaf\xc3\xa9 au lait."));
  const std::string cut = "\xc3\xa9";
  const size_t at = second.rfind(cut) + 1;  // between the two bytes of "é"
  stub.push(sse_reply(
      {first, second.substr(0, at), second.substr(at),
       sse_event({{"model", "m-stream"},
                  {"choices", kit::Json::array({{{"delta", kit::Json::object()}, {"finish_reason", "stop"}}})}}) +
           sse_event({{"choices", kit::Json::array()}, {"usage", {{"prompt_tokens", 11}, {"completion_tokens", 5}}}}),
       "data: [DONE]\n\n" + sse_event(testing::delta_chunk("ignored"))},
      20ms));
  EXPECT_EQ(client.chat(kMessages), (LLMResult{.content = "Caf\xc3\xa9 au lait.",
                                               .model = "m-stream",
                                               .prompt_tokens = 11,
                                               .completion_tokens = 5,
                                               .finish_reason = "stop"}));

  // A provider that answers the stream request with one JSON body is read
  // as a plain reply.
  stub.push(StubReply::json(200, completion("plain after all")));
  EXPECT_EQ(client.chat(kMessages).content, "plain after all");

  // An empty stream, or one that reports an error and never finishes, is
  // transient.
  LLMConfig once = api_config(stub.url("/v1"), true);
  once.max_retries = 0;
  LLMClient single(once);
  stub.push(sse_reply({": keep-alive\n\n", "data: [DONE]\n\n"}));
  EXPECT_EQ(text_of_raised<LLMError>([&] { single.chat(kMessages); }),
            "LLM call failed after 1 attempts: empty stream (no content received)");
  stub.push(sse_reply({sse_event(testing::delta_chunk("half")), sse_event({{"error", {{"message", "overloaded"}}}})}));
  EXPECT_EQ(text_of_raised<LLMError>([&] { single.chat(kMessages); }),
            "LLM call failed after 1 attempts: stream error: overloaded");

  // Not streaming, an event-stream reply is still parsed as JSON, and fails.
  LLMClient plain(api_config(stub.url("/v1")));
  stub.push(sse_reply({sse_event(testing::delta_chunk("x", "stop"))}));
  auto failure = failure_of([&] { plain.chat(kMessages); });
  EXPECT_NE(failure.text.find("not valid JSON"), std::string::npos) << failure.text;
}

// ---- time limits ------------------------------------------------------------------------

TEST(ChatCall, SlowRepliesAndLongStreamsMeetTheirTimeLimits) {
  HttpStub stub;
  // A reply slower than the time-out: a network error, final at once: a
  // service that let a whole time-out pass is not waited for again.
  LLMConfig slow = api_config(stub.url("/v1"));
  slow.timeout_s = 0.2;
  slow.max_retries = 1;
  Sleeps sleeps;
  stub.push(StubReply::hanging());
  std::string error = text_of_raised<LLMError>([&] { LLMClient(slow, options_with(sleeps)).chat(kMessages); });
  EXPECT_TRUE(error.starts_with("LLM call failed after 1 attempts: network error: timed out")) << error;
  EXPECT_TRUE(sleeps.seen.empty());
  EXPECT_EQ(stub.request_count(), 1u);

  // A stream whose lines keep coming past the wall-clock limit: each line
  // moves the injected clock on; the line that arrives strictly after the
  // deadline ends the attempt.
  ManualClock clock;
  LLMConfig streaming = api_config(stub.url("/v1"), true);
  streaming.timeout_s = 10;
  streaming.max_retries = 0;
  LLMClientOptions options;
  int ticks = 0;
  options.monotonic = [&] {
    double now = clock.now + 5.0 * ticks;  // construction, then one tick per line
    ++ticks;
    return now;
  };
  stub.push(
      sse_reply({sse_event(testing::delta_chunk("a")), "\n", "\n", sse_event(testing::delta_chunk("b", "stop"))}));
  EXPECT_EQ(text_of_raised<LLMError>([&] { LLMClient(streaming, options).chat(kMessages); }),
            "LLM call failed after 1 attempts: stream exceeded timeout before completing");
}

// ---- safety -----------------------------------------------------------------------------

// The tries of one call together stay within the bound of one exchange
// (twice the time-out): no retry is made once it has passed.
TEST(ChatCall, TheTriesOfOneCallStayWithinTheBoundOfOneExchange) {
  HttpStub stub;
  LLMConfig config = api_config(stub.url("/v1"));
  config.timeout_s = 1.0;  // the tries end within 2 s
  config.max_retries = 4;
  double clock = 0.0;
  std::vector<double> slept;
  LLMClientOptions options;
  options.retry_clock = [&clock] { return clock; };
  options.sleep = [&](double s) {
    slept.push_back(s);
    clock += s;
  };
  for (int i = 0; i < 5; ++i) stub.push(StubReply::text(503, "busy"));
  EXPECT_EQ(text_of_raised<LLMError>([&] { LLMClient(config, options).chat(kMessages); }),
            "LLM call failed after 3 attempts: HTTP 503");
  EXPECT_EQ(stub.request_count(), 3u);  // the third failed at 3 s, past the bound
  EXPECT_EQ(slept, (std::vector<double>{1.0, 2.0}));
}

// ---- a service that fails as a whole ------------------------------------------------------

// The options of a client whose pauses run on `clock`, with back-off sleeps
// that return at once and checks of 0.1 s.
LLMClientOptions gate_options(std::atomic<double>& clock) {
  LLMClientOptions options;
  options.sleep = [](double) {};
  options.recheck_clock = [&clock] { return clock.load(); };
  options.recheck_first_s = 15.0;
  options.recheck_max_s = 60.0;
  options.check_timeout_s = 0.1;
  return options;
}

// A service that hangs: the call that finds it so waits one time-out (no
// retry at full length); then every call fails at once, naming the service,
// with no request until the pause has passed; one call checks it with one
// short try while the others still fail at once; each failed check doubles
// the pause up to its bound; the check that finds the service back gives its
// caller the answer. The status tells each step, and a copy of the client
// (a build's, with_cancel) shares the state.
TEST(ChatService, AHangingServiceIsReportedDegradedAndCheckedByOneCallAtATime) {
  HttpStub stub;
  std::atomic<bool> hanging{true};
  stub.set_handler([&hanging](const testing_support::StubRequest&) {
    return hanging.load() ? StubReply::hanging() : StubReply::json(200, completion("fine"));
  });
  LLMConfig config = api_config(stub.url("/v1"));
  config.timeout_s = 0.3;
  config.max_retries = 2;
  std::atomic<double> clock{1000.0};
  LLMClient client(config, gate_options(clock));
  const std::string host = "127.0.0.1:" + std::to_string(stub.port());
  EXPECT_EQ(
      client.health(),
      (kit::Json{{"service", "the chat model 'm-1' at " + stub.url("/v1")}, {"host", host}, {"state", "unknown"}}));

  auto refused_at_once = [&](const LLMClient& c, const std::string& part) {
    const size_t before = stub.request_count();
    const std::string text = text_of_raised<LLMServiceDown>([&] { c.chat(kMessages); });
    for (const std::string& want : {std::string("LLM service is down: "), std::string("timed out"), part}) {
      EXPECT_NE(text.find(want), std::string::npos) << want << " missing in: " << text;
    }
    EXPECT_EQ(stub.request_count(), before);
  };

  // The call that finds the service hanging: one try, one time-out.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(text_of_raised<LLMError>([&] {
                client.chat(kMessages);
              }).starts_with("LLM call failed after 1 attempts: network error: timed out"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(stub.request_count(), 1u);
  kit::Json health = client.health();
  EXPECT_EQ(health["state"], "degraded");
  EXPECT_NE(health["error"].get<std::string>().find("timed out"), std::string::npos) << health.dump();
  EXPECT_EQ(health["next_check_in_s"], 15);
  refused_at_once(client.with_cancel(std::make_shared<http::CancelToken>()), "the next in 15 s");

  struct Pause {
    double wait;     // from the last failure to the check
    int next_check;  // the pause after this check fails
  };
  double failed_at = clock;
  for (const Pause& pause : {Pause{15, 30}, Pause{30, 60}, Pause{60, 60}}) {
    SCOPED_TRACE(pause.wait);
    for (double offset : {0.0, pause.wait - 1}) {
      clock = failed_at + offset;
      refused_at_once(client, "the next in " + std::to_string(static_cast<int>(pause.wait - offset)) + " s");
    }
    clock = failed_at + pause.wait;
    const size_t before = stub.request_count();
    EXPECT_THROW(client.chat(kMessages), LLMError);  // the check: one short try
    EXPECT_EQ(stub.request_count(), before + 1);
    EXPECT_EQ(client.health()["next_check_in_s"], pause.next_check);
    failed_at = clock;
  }

  // While one call checks, the others do not wait for it.
  clock = clock + 60.0;
  const size_t before = stub.request_count();
  std::thread checking([&] { EXPECT_THROW(client.chat(kMessages), LLMError); });
  ASSERT_TRUE(stub.wait_for_requests(before + 1));
  EXPECT_EQ(client.health()["next_check_in_s"], 0);
  refused_at_once(client, "one is under way");
  checking.join();
  EXPECT_EQ(stub.request_count(), before + 1);

  // Back: the check's caller gets its answer, and calls go as before.
  hanging = false;
  clock = clock + 60.0;
  EXPECT_EQ(client.chat(kMessages).content, "fine");
  health = client.health();
  EXPECT_EQ(health["state"], "ok");
  EXPECT_FALSE(health.contains("error"));
  EXPECT_FALSE(health.contains("next_check_in_s"));
  const size_t answered = stub.request_count();
  EXPECT_EQ(client.chat(kMessages).content, "fine");
  EXPECT_EQ(stub.request_count(), answered + 1);
}

// Only a service that fails as a whole (not reached, silent, every try a
// retryable status) is taken down; one that answered, whatever it made of
// the call, is asked by the next call. Every failed call shows in the
// state all the same. A cancelled call says nothing.
TEST(ChatService, OnlyAServiceThatFailsAsAWholeIsTakenDown) {
  struct Case {
    std::string name;
    std::vector<StubReply> replies;  // none: the service is stopped
    bool down;
    bool ok = false;  // the call succeeded
  };
  const std::vector<Case> cases{
      {"stopped", {}, true},
      {"hanging", {StubReply::hanging()}, true},
      {"503 on every try", {StubReply::text(503, "busy"), StubReply::text(503, "busy")}, true},
      {"503 then an answer", {StubReply::text(503, "busy"), StubReply::json(200, completion("fine"))}, false, true},
      {"401", {StubReply::text(401, "no")}, false},
      {"a body that is not JSON", {StubReply::text(200, "{not json", "application/json")}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stub = std::make_unique<HttpStub>();
    for (const StubReply& r : c.replies) stub->push(r);
    LLMConfig config = api_config(stub->url("/v1"));
    config.timeout_s = 0.3;
    config.max_retries = 1;
    if (c.replies.empty()) stub.reset();
    std::atomic<double> clock{0.0};
    LLMClient client(config, gate_options(clock));
    try {
      (void)client.chat(kMessages);
    } catch (const std::exception&) {
    }
    EXPECT_EQ(client.health()["state"], c.ok ? "ok" : "degraded") << client.health().dump();
    bool refused = false;
    try {
      (void)client.chat(kMessages);
    } catch (const LLMServiceDown&) {
      refused = true;
    } catch (const std::exception&) {
    }
    EXPECT_EQ(refused, c.down);
  }

  // A call ended by its owner's cancel token leaves the state as it was.
  HttpStub stub;
  stub.push(StubReply::hanging());
  std::atomic<double> clock{0.0};
  LLMClientOptions options = gate_options(clock);
  options.cancel = std::make_shared<http::CancelToken>();
  LLMClient client(api_config(stub.url("/v1")), options);
  std::thread cancelling([&] {
    if (stub.wait_for_requests(1)) options.cancel->cancel();
  });
  EXPECT_THROW(client.chat(kMessages), http::HttpError);
  cancelling.join();
  EXPECT_EQ(client.health()["state"], "unknown");
}

// What each way of failing costs a chat call, and what it leaves in the
// state: a stream that sends nothing is known at the silence bound, long
// before the whole one, and takes the service down; one that keeps sending
// but runs past the whole bound, or breaks off empty, is one failed call
// (its time-out not tried again), shown in the state while the service is
// still asked; a slow stream that keeps sending gets the whole bound.
TEST(ChatService, EachWayOfFailingCountsTowardTheStateAndHangsAreKnownEarly) {
  struct Behaviour {
    std::string name;
    std::function<StubReply()> reply;
    size_t requests;    // for one call with two retries
    std::string error;  // part of the call's failure; "" when it succeeds
    bool down;          // the next call is refused at once
  };
  const std::string tokens = sse_event(testing::delta_chunk("a")) + sse_event(testing::delta_chunk("b"));
  const std::vector<Behaviour> behaviours = {
      {"sends nothing", [] { return StubReply::hanging(); }, 1, "timed out: no data from", true},
      {"keeps sending past the whole bound",
       [] {
         std::vector<testing_support::StubPiece> pieces;
         for (int i = 0; i < 40; ++i)
           pieces.push_back({sse_event(testing::delta_chunk("x")), std::chrono::milliseconds(50)});
         return StubReply::sse(std::move(pieces));
       },
       1, "stream exceeded timeout before completing", false},
      {"a broken stream",
       [] {
         return sse_reply({"data: {\"choices\": [{}]}\n\n", "data: [DONE]\n\n"});
       },
       3, "empty stream (no content received)", false},
      {"slow, but within the whole bound",
       [] {
         return sse_reply({sse_event(testing::delta_chunk("slow")), sse_event(testing::delta_chunk(" but", "stop")),
                           "data: [DONE]\n\n"},
                          std::chrono::milliseconds(150));
       },
       1, "", false},
  };
  for (const Behaviour& b : behaviours) {
    SCOPED_TRACE(b.name);
    HttpStub stub;
    stub.set_handler([&b](const testing_support::StubRequest&) { return b.reply(); });
    LLMConfig config = api_config(stub.url("/v1"), true);
    config.timeout_s = 1.0;  // the whole bound of a streamed reply
    config.max_retries = 2;
    std::atomic<double> clock{0.0};
    LLMClientOptions options = gate_options(clock);
    options.silence_timeout_s = 0.25;  // no byte for this long: a hang
    LLMClient client(config, options);
    const auto started = std::chrono::steady_clock::now();
    std::string failure;
    try {
      EXPECT_EQ(client.chat(kMessages).content, "slow but");
    } catch (const LLMError& e) {
      failure = e.what();
    }
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(stub.request_count(), b.requests);
    if (b.error.empty()) {
      EXPECT_EQ(failure, "");
      EXPECT_EQ(client.health()["state"], "ok");
      continue;
    }
    EXPECT_NE(failure.find(b.error), std::string::npos) << failure;
    if (b.down) {
      EXPECT_LT(waited, 0.9) << "a hang waited for the whole bound";
    }
    const kit::Json health = client.health();
    EXPECT_EQ(health["state"], "degraded") << health.dump();
    EXPECT_NE(health.value("error", "").find(b.error), std::string::npos) << health.dump();
    bool refused = false;
    try {
      (void)client.chat(kMessages);
    } catch (const LLMServiceDown&) {
      refused = true;
    } catch (const std::exception&) {
    }
    EXPECT_EQ(refused, b.down);
  }
}

// While a call hears nothing from the service, the status says so and names
// it, and the calls that come meanwhile send nothing of their own: they wait
// for that call, and are refused at once when it finds the service hanging.
TEST(ChatService, CallsThatComeWhileOneHearsNothingWaitForItsOutcome) {
  HttpStub stub;
  stub.set_handler([](const testing_support::StubRequest&) { return StubReply::hanging(); });
  LLMConfig config = api_config(stub.url("/v1"), true);
  config.timeout_s = 1200;
  std::atomic<double> clock{0.0};
  LLMClientOptions options = gate_options(clock);
  options.silence_timeout_s = 1.0;
  options.silent_after_s = 10.0;
  LLMClient client(config, options);
  std::thread first([&] { EXPECT_THROW(client.chat(kMessages), LLMError); });
  ASSERT_TRUE(stub.wait_for_requests(1));
  EXPECT_EQ(client.health()["state"], "unknown");  // not yet suspect
  clock = 12.0;                                    // the first call has heard nothing for 12 s
  kit::Json health = client.health();
  EXPECT_EQ(health["state"], "degraded");
  EXPECT_EQ(health["error"], "no reply to a call for 12 s");
  EXPECT_EQ(health["silent_s"], 12);
  EXPECT_EQ(health["service"], "the chat model 'm-1' at " + stub.url("/v1"));
  std::vector<std::thread> later;
  std::atomic<int> refused{0};
  for (int i = 0; i < 4; ++i) {
    later.emplace_back([&] {
      try {
        (void)client.chat(kMessages);
      } catch (const LLMServiceDown& e) {
        if (std::string(e.what()).find("timed out: no data from") != std::string::npos) ++refused;
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    });
  }
  first.join();
  for (std::thread& t : later) t.join();
  EXPECT_EQ(refused.load(), 4);
  EXPECT_EQ(stub.request_count(), 1u);
}

TEST(ChatCall, KeysGoOnlyWhereThePolicyAllows) {
  log::ScopedCapture capture(log::DEBUG);
  // Plain http off the loopback is refused before anything is sent, and not
  // retried.
  Sleeps sleeps;
  LLMClient remote(api_config("http://api.example.com/v1"), options_with(sleeps));
  std::string error = text_of_raised<LLMError>([&] { remote.chat(kMessages); });
  EXPECT_TRUE(error.starts_with("LLM request refused")) << error;
  EXPECT_TRUE(sleeps.seen.empty());
  expect_no_key(capture, error);

  // A Copilot failure while getting the headers reaches the caller as an
  // LLMError with its text; nothing is sent.
  auto adapter = std::make_shared<TestCopilotAdapter>();
  adapter->fail_headers = true;
  LLMClientOptions options;
  options.copilot_factory = [&] { return adapter; };
  LLMConfig copilot;
  copilot.provider = "copilot";
  copilot.model = "m";
  LLMClient client(copilot, options);
  ASSERT_TRUE(client.is_configured());
  EXPECT_EQ(text_of_raised<LLMError>([&] { client.chat(kMessages); }), "Copilot token exchange refused: HTTP 401");
}

}  // namespace
}  // namespace zn
