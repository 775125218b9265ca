// The remote embedding back ends against the loopback stub: wire format,
// retries with their delays (injected sleep), failures and their texts.
#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include "engines/embedding/embedding.hpp"
#include "kit/log.hpp"
#include "support/http_stub.hpp"

namespace zn {
namespace {

using testing_support::HttpStub;
using testing_support::StubReply;
using namespace std::chrono_literals;

// Tests send this key as the bearer token and one also puts it in a URL query. It has to stay a
// string that no expected text contains, because expect_no_key looks for leaks by plain substring
// search.
constexpr const char* kKey = "sk-test-KEY-9876";

// Entry j of vector i is i + 0.25 * j, so vectors_json(2, 3) gives {0, 0.25, 0.5} and {1, 1.25,
// 1.5}. Quarters are exact in binary, so results can be compared with ==.
kit::Json vectors_json(size_t n, size_t width = 2) {
  kit::Json out = kit::Json::array();
  for (size_t i = 0; i < n; ++i) {
    kit::Json v = kit::Json::array();
    for (size_t j = 0; j < width; ++j) v.push_back(static_cast<double>(i) + 0.25 * static_cast<double>(j));
    out.push_back(v);
  }
  return out;
}

// Remote options whose sleep records the delays instead of waiting.
struct Sleeps {
  // Delays in seconds, in call order. options() does not clear them, so a test that reuses one
  // recorder for several cases clears it itself.
  std::vector<double> seen;
  RemoteOptions options() {
    RemoteOptions o;
    // The lambda keeps a pointer to this object, so the Sleeps must outlive every backend built
    // from its options. The tests declare it before the backend for that reason.
    o.sleep = [this](double s) { seen.push_back(s); };
    return o;
  }
};

std::vector<std::string> warnings(const log::ScopedCapture& capture) { return capture.messages(log::WARNING); }

// Every log line and error text of a test, searched for the key.
void expect_no_key(const log::ScopedCapture& capture, const std::string& error_text) {
  EXPECT_EQ(error_text.find(kKey), std::string::npos) << error_text;
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.message.find(kKey), std::string::npos) << record.message;
    // The exception text is a separate field of the record, so a key could sit there while the
    // message itself does not show it.
    EXPECT_EQ(record.exc_text.find(kKey), std::string::npos) << record.exc_text;
  }
}

// Returns the text of whichever std::exception embed throws, without checking its type. If embed
// succeeds the test is marked failed but goes on, with an empty text.
std::string failure_text(EmbeddingBackend& backend, const std::vector<std::string>& texts) {
  try {
    backend.embed(texts);
  } catch (const std::exception& e) {
    return e.what();
  }
  ADD_FAILURE() << "embed did not fail";
  return "";
}

// ---- generic endpoint ------------------------------------------------------------------

TEST(ApiBackend, SendsTextsWithTheKeyAndReturnsTheVectorsAsReceived) {
  HttpStub stub;
  stub.push(StubReply::json(200, {{"model", "x"}, {"embeddings", vectors_json(2, 3)}}));
  Sleeps sleeps;
  APIEmbeddingBackend backend(stub.url("/embed/"), kKey, "api", 384, 5, 3, sleeps.options());
  EXPECT_EQ(backend.name(), "api:api");
  EXPECT_EQ(backend.dimension(), 384);
  auto v = backend.embed({"alpha", "bêta"});
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[1], (EmbeddingVector{1.0, 1.25, 1.5}));  // 3 wide, whatever dimension says
  // This back end keeps the dimension it was built with, even after vectors of another width
  // arrive. The OpenAI one below adopts the width it receives.
  EXPECT_EQ(backend.dimension(), 384);

  ASSERT_EQ(stub.request_count(), 1u);
  auto request = stub.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/embed/");  // the URL exactly as given
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kKey);
  // Comparing parsed JSON leaves open whether the non-ASCII letter travels escaped or as raw
  // UTF-8.
  EXPECT_EQ(request.json(), (kit::Json{{"texts", {"alpha", "bêta"}}}));

  // No key, or an empty one: no Authorization header. An empty list is sent
  // like any other.
  for (std::optional<std::string> key : {std::optional<std::string>(), std::optional<std::string>("")}) {
    // An empty array matches zero texts, so the check on the number of vectors passes.
    stub.push(StubReply::json(200, {{"embeddings", kit::Json::array()}}));
    APIEmbeddingBackend keyless(stub.url("/embed/"), key);
    EXPECT_TRUE(keyless.embed({}).empty());
    auto sent = stub.requests().back();
    // nullopt means the header is absent; an empty key must not produce a "Bearer " header with
    // nothing after it.
    EXPECT_EQ(sent.header("Authorization"), std::nullopt);
    EXPECT_EQ(sent.json(), (kit::Json{{"texts", kit::Json::array()}}));
  }
  EXPECT_TRUE(sleeps.seen.empty());
}

TEST(ApiBackend, TransientFailuresAreRetriedWithGrowingDelays) {
  HttpStub stub;
  Sleeps sleeps;
  log::ScopedCapture capture(log::DEBUG);
  // The key also goes into the query string, since the warnings checked below quote the URL.
  APIEmbeddingBackend backend(stub.url("/e?token=") + kKey, kKey, "api", 384, 5, 3, sleeps.options());
  // The URL as the log has to show it, with the query cut off: "/e?token=..." appears as "/e".
  const std::string shown = stub.url("/e");

  struct Case {
    std::vector<StubReply> replies;
    size_t requests;
    std::vector<double> sleeps;
    std::string error;  // empty: success
  };
  auto json = [](int status) { return StubReply::json(status, {{"error", "x"}}); };
  auto ok = [] { return StubReply::json(200, {{"embeddings", vectors_json(1)}}); };
  // 429 and the 5xx codes tried here, up to 599, are retried; 600 and the other 4xx codes end the
  // call after one request. The delay doubles from 0.5 to 1.0 and none follows the last attempt,
  // so three 500 replies mean three requests but two sleeps.
  std::vector<Case> cases = {
      {{json(503), ok()}, 2, {0.5}, ""},
      {{json(429), ok()}, 2, {0.5}, ""},
      {{json(500), json(502), ok()}, 3, {0.5, 1.0}, ""},
      {{json(500), json(500), json(500)}, 3, {0.5, 1.0}, "API embedding failed: HTTP 500"},
      {{json(599), json(599), json(599)}, 3, {0.5, 1.0}, "API embedding failed: HTTP 599"},
      {{json(600)}, 1, {}, "API embedding failed: HTTP 600"},
      {{json(400)}, 1, {}, "API embedding failed: HTTP 400"},
      {{json(401)}, 1, {}, "API embedding failed: HTTP 401"},
      {{json(403)}, 1, {}, "API embedding failed: HTTP 403"},
      {{json(404)}, 1, {}, "API embedding failed: HTTP 404"},
  };
  for (auto& c : cases) {
    // The stub and its counter serve all the rows, so each row is judged by the difference.
    size_t before = stub.request_count();
    sleeps.seen.clear();
    capture.handler().clear();
    // Each row scripts exactly as many replies as it expects requests.
    stub.script(c.replies);
    if (c.error.empty()) {
      EXPECT_EQ(backend.embed({"t"}).size(), 1u);
    } else {
      EXPECT_EQ(failure_text(backend, {"t"}), c.error);
    }
    EXPECT_EQ(stub.request_count() - before, c.requests) << c.error;
    EXPECT_EQ(sleeps.seen, c.sleeps) << c.error;
    // One warning per retry, with attempt, delay and failure.
    auto w = warnings(capture);
    size_t retries = c.sleeps.size();
    // A failed call adds one final warning to those of its retries: three 500 replies give 2 + 1 =
    // 3, a single 400 gives 0 + 1, and 503 followed by success gives 1. This is an ASSERT because
    // the indexing below relies on the size.
    ASSERT_EQ(w.size(), retries + (c.error.empty() ? 0 : 1)) << c.error;
    for (size_t i = 0; i < retries; ++i) {
      // Only the part before ": HTTP" is compared. The attempt number counts from 1 and names the
      // try that just failed, so the first retry reads "attempt=1/3" and "0.50s".
      EXPECT_EQ(w[i].substr(0, w[i].find(": HTTP")),
                fmt::format("Transient embedding HTTP error (url={}, attempt={}/3), retrying in {:.2f}s", shown, i + 1,
                            c.sleeps[i]));
    }
    if (!c.error.empty()) {
      // The final warning carries the error without its prefix: "API embedding failed: HTTP 500"
      // is logged as "HTTP 500".
      EXPECT_EQ(w.back(), fmt::format("API embedding HTTP/transport call failed (url={}, texts=1): {}", shown,
                                      c.error.substr(std::string("API embedding failed: ").size())));
    }
    expect_no_key(capture, c.error);
  }
}

TEST(ApiBackend, AttemptCountsBelowOneStillTryOnce) {
  HttpStub stub;
  for (int attempts : {1, 0, -3}) {
    Sleeps sleeps;
    log::ScopedCapture capture(log::DEBUG);
    // 503 is retried when attempts remain, so the empty sleep list below shows that the attempt
    // limit ended the call, not the status code.
    stub.push(StubReply::json(503, {}));
    size_t before = stub.request_count();
    APIEmbeddingBackend backend(stub.url(), std::nullopt, "api", 384, 5, attempts, sleeps.options());
    EXPECT_EQ(failure_text(backend, {"t"}), "API embedding failed: HTTP 503");
    EXPECT_EQ(stub.request_count() - before, 1u) << attempts;
    EXPECT_TRUE(sleeps.seen.empty());
    EXPECT_EQ(warnings(capture).size(), 1u);  // the failure, no retry warning
  }
}

TEST(ApiBackend, AnswersItCannotUse) {
  HttpStub stub;
  Sleeps sleeps;
  APIEmbeddingBackend backend(stub.url(), kKey, "api", 384, 5, 3, sleeps.options());
  struct Case {
    StubReply reply;
    std::string error;
    // In these rows a warning goes with the errors prefixed "API embedding failed:", for bodies
    // that do not decode or hold wrong types. A missing key or a wrong number of vectors throws
    // without logging.
    bool logged;
  };
  std::vector<Case> cases = {
      {StubReply::json(200, kit::Json::array({1, 2})), "API response missing 'embeddings' key, got keys: list", false},
      {StubReply::json(200, {{"error", "quota"}, {"detail", "x"}}),
       "API response missing 'embeddings' key, got keys: ['error', 'detail']", false},
      {StubReply::json(200, {{"embeddings", vectors_json(2)}}), "API returned 2 embeddings for 3 texts", false},
      {StubReply::text(200, "{\"embeddings\": [", "application/json"),
       "API embedding failed: reply body is not valid JSON", true},
      {StubReply::text(200, "\xff\xfe", "application/json"), "API embedding failed: reply body is not valid UTF-8",
       true},
      {StubReply::json(200, {{"embeddings", 7}}), "API embedding failed: 'embeddings' is int, not a list", true},
      {StubReply::json(200, {{"embeddings", {{1, "x"}, {2}, {3}}}}),
       "API embedding failed: embedding 0 holds str, not a number", true},
  };
  for (auto& c : cases) {
    log::ScopedCapture capture(log::DEBUG);
    size_t before = stub.request_count();
    stub.push(c.reply);
    // Three texts each time: the row with two vectors trips the count check, while the last row
    // has three entries and so gets as far as the check of their values.
    std::string error = failure_text(backend, {"a", "b", "c"});
    // Only the start is compared, so further detail may follow the expected text.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    EXPECT_EQ(stub.request_count() - before, 1u) << c.error;  // never retried
    EXPECT_EQ(warnings(capture).size(), c.logged ? 1u : 0u) << c.error;
  }
  EXPECT_TRUE(sleeps.seen.empty());
}

TEST(ApiBackend, SlowRepliesTimeOutAndRedirectsAreNotFollowed) {
  HttpStub stub;
  HttpStub elsewhere;
  Sleeps sleeps;
  log::ScopedCapture capture(log::DEBUG);
  // Two attempts are allowed, so a time-out that was retried would show up as a second request.
  APIEmbeddingBackend backend(stub.url(), kKey, "api", 384, /*timeout=*/0.2, 2, sleeps.options());

  // A time-out is passed on at once: a service that let a whole time-out
  // pass is not waited for again at full length.
  stub.push(StubReply::hanging());
  std::string error = failure_text(backend, {"t"});
  // rfind with position 0 is a starts-with test: it can match only at the beginning.
  EXPECT_EQ(error.rfind("API embedding failed: timed out", 0), 0u) << error;
  EXPECT_EQ(stub.request_count(), 1u);
  EXPECT_TRUE(sleeps.seen.empty());

  // A redirect is neither followed nor retried; the key stays home.
  stub.push(StubReply::redirect(307, elsewhere.url("/embed")));
  error = failure_text(backend, {"t"});
  // A 307 asks the client to repeat the same method and body at the new place, so following it
  // would hand the texts to another server.
  EXPECT_EQ(error, "API embedding failed: HTTP 307: redirect to " + elsewhere.url("/embed") + " not followed");
  EXPECT_EQ(stub.request_count(), 2u);
  EXPECT_EQ(elsewhere.request_count(), 0u);
  expect_no_key(capture, error);

  // A service that is not there: a failure to deliver, retried.
  uint16_t closed_port;
  {
    // The stub lives only inside this block. Its port number is kept, and nothing is meant to
    // listen there once it is destroyed.
    HttpStub gone;
    closed_port = gone.port();
  }
  sleeps.seen.clear();
  APIEmbeddingBackend nowhere("http://127.0.0.1:" + std::to_string(closed_port) + "/", kKey, "api", 384, 1, 3,
                              sleeps.options());
  error = failure_text(nowhere, {"t"});
  EXPECT_EQ(error.rfind("API embedding failed: could not deliver", 0), 0u) << error;
  // Unlike a time-out, a refused delivery uses all three attempts, with a delay before the second
  // and the third.
  EXPECT_EQ(sleeps.seen, (std::vector<double>{0.5, 1.0}));
}

TEST(ApiBackend, UrlsAreCheckedWhenBuilt) {
  struct Case {
    std::string url;
    std::string error;  // prefix; empty: accepted
  };
  const Case cases[] = {
      {"https://api.example.com/v1/embed", ""},
      {"http://127.0.0.1:8080/embed", ""},
      {"http://localhost/embed", ""},
      {"HTTP://127.0.0.1/embed", "api_url must start with http:// or https://, got: 'HTTP://127.0.0.1/embed'"},
      {"ftp://example.com/x", "api_url must start with http:// or https://, got: 'ftp://example.com/x'"},
      {"example.com/embed?key=abc", "api_url must start with http:// or https://, got: 'example.com/embed'"},
      {"http://example.com/embed", "api_url cannot be used: refused http://example.com/embed: plain http"},
  };
  for (const auto& c : cases) {
    if (c.error.empty()) {
      // embed is not called here, so these rows test the constructor alone.
      EXPECT_NO_THROW(APIEmbeddingBackend{c.url}) << c.url;
      continue;
    }
    try {
      APIEmbeddingBackend backend(c.url);
      ADD_FAILURE() << c.url;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.error.size()), c.error);
    }
  }
  EXPECT_THROW(OpenAIEmbeddingBackend("Https://api.example.com"), std::invalid_argument);
}

TEST(ApiBackend, CancellationEndsARequestAndItsBackOff) {
  HttpStub stub;
  stub.push(StubReply::hanging());
  RemoteOptions remote;
  // The token is shared: the backend gets it through the options, while the test keeps its own
  // handle to cancel from this thread.
  remote.cancel = std::make_shared<http::CancelToken>();
  // With a time-out of 60, finishing within the 5 seconds checked below has to come from the
  // cancellation.
  APIEmbeddingBackend backend(stub.url(), kKey, "api", 384, 60, 3, remote);
  auto start = std::chrono::steady_clock::now();
  // embed blocks on the hanging reply, so it runs on its own thread while this one cancels.
  auto outcome = std::async(std::launch::async, [&] {
    try {
      backend.embed({"t"});
    } catch (const http::HttpError& e) {
      return e.kind();
    }
    // Reached only if embed returns normally. Any kind other than Cancelled would do, since it
    // makes the comparison below fail.
    return http::ErrorKind::Status;
  });
  // Waiting until the request has arrived makes the cancellation hit a call in progress rather
  // than one not yet started.
  ASSERT_TRUE(stub.wait_for_requests(1));
  remote.cancel->cancel();
  EXPECT_EQ(outcome.get(), http::ErrorKind::Cancelled);  // passed on, not wrapped
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(stub.request_count(), 1u);
}

// ---- OpenAI-compatible endpoint ----------------------------------------------------------

kit::Json item(std::optional<int> index, const kit::Json& embedding) {
  kit::Json out = {{"object", "embedding"}, {"embedding", embedding}};
  // Without a value the field is left out altogether, so tests can tell a missing index from an
  // explicit 0.
  if (index) out["index"] = *index;
  return out;
}

TEST(OpenAIBackend, RequestShapeAndOrderOfTheAnswer) {
  HttpStub stub;
  // Trailing slashes are trimmed before "/embeddings" is added, so "/v1///" leads to
  // "/v1/embeddings". The generic back end uses its URL unchanged.
  OpenAIEmbeddingBackend backend(stub.url("/v1///"), kKey, "text-embedding-3-small");
  EXPECT_EQ(backend.name(), "openai:text-embedding-3-small");
  EXPECT_EQ(backend.dimension(), 1536);

  // An empty list costs nothing.
  EXPECT_TRUE(backend.embed({}).empty());
  EXPECT_EQ(stub.request_count(), 0u);

  // The items arrive in the order 2, 0, 1 and each vector holds its own index, so the sorted
  // result shows directly which text each one belongs to.
  stub.push(StubReply::json(200, {{"data", {item(2, {2.0}), item(0, {0.0}), item(1, {1.0})}}, {"usage", {}}}));
  auto v = backend.embed({"zero", "one", "two"});
  EXPECT_EQ(v, (std::vector<EmbeddingVector>{{0.0}, {1.0}, {2.0}}));
  auto request = stub.requests()[0];
  EXPECT_EQ(request.target, "/v1/embeddings");
  EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kKey);
  // The raw body is compared, which fixes the key order and the spacing as well as the content.
  EXPECT_EQ(request.body, R"({"input": ["zero", "one", "two"], "model": "text-embedding-3-small"})");
  // The service's vector length becomes the dimension.
  EXPECT_EQ(backend.dimension(), 1);

  // Missing indexes sort as 0 and keep their order; equal indexes too.
  stub.push(StubReply::json(
      200, {{"data", {item(1, {10.0}), item(std::nullopt, {20.0}), item(0, {30.0}), item(std::nullopt, {40.0})}}}));
  // The sort keys are 1, 0, 0, 0 for 10, 20, 30, 40. A stable sort moves only the 10 to the end;
  // an unstable one could shuffle the other three.
  EXPECT_EQ(backend.embed({"a", "b", "c", "d"}), (std::vector<EmbeddingVector>{{20.0}, {30.0}, {40.0}, {10.0}}));
}

TEST(OpenAIBackend, DimensionFollowsTheServiceOnlyOnSuccess) {
  HttpStub stub;
  // A single attempt makes the 500 below fail at once; no sleep is injected here, so a retry would
  // really wait.
  OpenAIEmbeddingBackend backend(stub.url("/v1"), std::nullopt, "m", 1536, 5, 1);
  stub.push(StubReply::json(500, {}));
  EXPECT_THROW(backend.embed({"a"}), EmbeddingError);
  EXPECT_EQ(backend.dimension(), 1536);
  stub.push(StubReply::json(200, {{"data", {item(0, kit::Json(std::vector<double>(1024, 0.5)))}}}));
  EXPECT_EQ(backend.embed({"a"})[0].size(), 1024u);
  EXPECT_EQ(backend.dimension(), 1024);
  EXPECT_EQ(stub.requests()[1].json(), (kit::Json{{"input", {"a"}}, {"model", "m"}}));  // no dimension sent
}

TEST(OpenAIBackend, FailuresAndTheirTexts) {
  HttpStub stub;
  Sleeps sleeps;
  OpenAIEmbeddingBackend backend(stub.url("/v1"), kKey, "m", 1536, 5, 3, sleeps.options());
  struct Case {
    StubReply reply;
    std::string error;
    // Again 1 for HTTP errors and bodies that are not JSON, and 0 for valid JSON of the wrong
    // shape.
    size_t warnings;
  };
  std::vector<Case> cases = {
      {StubReply::json(401, {{"error", "bad key"}}), "OpenAI embedding failed: HTTP 401", 1},
      {StubReply::json(200, {{"error", {{"message", "quota"}}}}),
       "Embedding response missing 'data' key, got: ['error']", 0},
      {StubReply::json(200, "text"), "Embedding response missing 'data' key, got: str", 0},
      {StubReply::json(200, {{"data", {item(0, {1.0}), item(1, {1.0})}}}), "API returned 2 embeddings for 3 texts", 0},
      {StubReply::text(200, "not json", "application/json"), "OpenAI embedding failed: reply body is not valid JSON",
       1},
      {StubReply::json(200, {{"data", {item(0, {1.0}), 5, item(2, {1.0})}}}), "embedding item is int, not an object",
       0},
  };
  for (auto& c : cases) {
    log::ScopedCapture capture(log::DEBUG);
    size_t before = stub.request_count();
    stub.push(c.reply);
    std::string error = failure_text(backend, {"a", "b", "c"});
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    EXPECT_EQ(stub.request_count() - before, 1u) << c.error;
    auto w = warnings(capture);
    ASSERT_EQ(w.size(), c.warnings) << c.error;
    if (c.warnings == 1) {
      EXPECT_EQ(w[0].rfind(fmt::format("OpenAI embedding HTTP/transport call failed (url={}, texts=3): ",
                                       stub.url("/v1/embeddings")),
                           0),
                0u)
          << w[0];
    }
    expect_no_key(capture, error);
  }
  EXPECT_TRUE(sleeps.seen.empty());

  // The wrapped failure keeps the HTTP error as its cause.
  stub.push(StubReply::json(403, {}));
  try {
    backend.embed({"a"});
    FAIL();
  } catch (const EmbeddingError& e) {
    try {
      // Returns normally when nothing is nested, so the FAIL after it catches a wrapper that lost
      // its cause.
      std::rethrow_if_nested(e);
      FAIL();
    } catch (const http::HttpError& cause) {
      // Callers can read the status from the cause instead of parsing the message.
      EXPECT_EQ(cause.status(), 403);
    }
  }
}

}  // namespace
}  // namespace zn
