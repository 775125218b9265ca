// The HTTP client against the loopback stub: what is sent, how replies and
// failures come back, the safety rules, bounds, streaming and cancellation.
#include "engines/http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "runtime/async.hpp"
#include "support/http_stub.hpp"
#include "utils/process.hpp"
#include "support/flavour.hpp"

namespace zn::http {
namespace {

using testing_support::HttpStub;
using testing_support::StubPiece;
using testing_support::StubReply;
using namespace std::chrono_literals;

// Travels in the Authorization header of each post() request and in some URLs. Finding it in an
// error text therefore proves a leak, and finding it in a stub's recorded headers proves delivery.
constexpr const char* kSecret = "sk-SECRET-1234";

// Gives a complete request that a test then adjusts on its own copy: timeouts, body cap, callbacks
// or token are overwritten after the call.
Request post(const std::string& url, std::string body = R"({"x": 1})") {
  Request r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Content-Type", "application/json"}, {"Authorization", std::string("Bearer ") + kSecret}};
  r.body = std::move(body);
  r.timeout_s = 10;
  return r;
}

// Turns an expected failure into a value whose kind, text and status can be checked. Only
// HttpError is caught, so another exception type escapes and fails the test. If send() returns
// normally, ADD_FAILURE records that without ending the test, and the placeholder error gives the
// caller an object to read.
HttpError send_failure(const Request& request) {
  try {
    send(request);
  } catch (const HttpError& e) {
    return e;
  }
  ADD_FAILURE() << "no HttpError for " << request.url;
  return HttpError(ErrorKind::Status, "none");
}

TEST(HttpSend, PostsWhatTheCallerGaveAndReturnsTheWholeReply) {
  HttpStub stub;
  stub.push(StubReply::json(201, {{"ok", true}}, {{"X-Trace", "abc"}}));
  Response reply = send(post(stub.url("/v1/embed?x=1"), R"({"texts": ["é"]})"));
  EXPECT_EQ(reply.status, 201);
  EXPECT_TRUE(reply.ok());
  // Header lookup ignores case: the stub sent "X-Trace".
  EXPECT_EQ(reply.header("x-trace"), "abc");
  EXPECT_EQ(reply.media_type(), "application/json");
  EXPECT_EQ(json_body(reply), (kit::Json{{"ok", true}}));

  auto seen = stub.requests();
  // An ASSERT, since the lines below index into the list and must not run on an empty one.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/embed?x=1");
  EXPECT_EQ(seen[0].header("Authorization"), std::string("Bearer ") + kSecret);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // libcurl can add an "Expect: 100-continue" header of its own to a POST and hold the body back
  // for the answer; none may reach the server.
  EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
  EXPECT_EQ(seen[0].body, R"({"texts": ["é"]})");

  // A GET without body and without a content type of its own.
  stub.push(StubReply::text(200, "plain"));
  Request get;
  get.url = stub.url("/models");
  Response got = send(get);
  EXPECT_EQ(got.body, "plain");
  // requests() keeps the earlier entries, so the second send is at index 1. The method was never
  // set on this request, which makes GET the default.
  EXPECT_EQ(stub.requests()[1].method, "GET");
  EXPECT_EQ(stub.requests()[1].header("Content-Type"), std::nullopt);
}

// libcurl and the libraries it pulls in are not loaded at start: a process
// that never calls a model service never pays for them.
TEST(HttpLibrary, OpenedByTheFirstCallThatNeedsItNotAtProgramStart) {
  ::setenv("LD_DEBUG", "libs", 1);
  // LD_DEBUG=libs makes the dynamic loader print its library searches to stderr. The loader of
  // this process read its environment at start, so the variable matters only to the child.
  const CapturedRun run = run_captured({ZN_PROGRAM_PATH, "--version"}, ".", 60.0);
  ::unsetenv("LD_DEBUG");
  ASSERT_EQ(run.returncode, 0) << run.stderr_bytes;
  // The control for the next check: without a library that is known to be loaded, a silent loader
  // would look the same as an absent libcurl.
  ASSERT_NE(run.stderr_bytes.find("libsqlite3"), std::string::npos) << "the loader printed nothing";
  EXPECT_EQ(run.stderr_bytes.find("libcurl"), std::string::npos) << run.stderr_bytes;

  // Comes before the maps are read, so that the library has been opened even when this test runs
  // alone. Redacting a URL is enough to open it; no transfer is needed.
  EXPECT_EQ(redact_url("https://user:pw@api.example.com/v1?key=abc"), "https://api.example.com/v1");
  std::ostringstream maps;
  maps << std::ifstream("/proc/self/maps").rdbuf();
  EXPECT_NE(maps.str().find("libcurl"), std::string::npos);
}

TEST(HttpSend, StatusesComeBackAndRaiseForStatusSortsThem) {
  HttpStub stub;
  // A second stub has its own port and so is another origin. Its request count shows whether the
  // redirect was followed.
  HttpStub elsewhere;
  // The stub answers in push order, so the three sends below get 503, 302 and 204 in turn.
  stub.push(StubReply::text(503, "busy"));
  stub.push(StubReply::redirect(302, elsewhere.url("/steal?key=abc")));
  stub.push(StubReply::text(204, ""));

  Response busy = send(post(stub.url()));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "busy");
  try {
    raise_for_status(busy);
    // Reached only if nothing was thrown. FAIL() records the failure and returns from the test, so
    // the handler below does not swallow it.
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Status);
    EXPECT_EQ(e.status(), 503);
    EXPECT_STREQ(e.what(), "HTTP 503");
    ASSERT_NE(e.response(), nullptr);
    EXPECT_EQ(e.response()->body, "busy");
  }

  // A redirect is not followed: the other origin never sees the request (nor
  // its Authorization header), and the caller learns why.
  Response moved = send(post(stub.url()));
  EXPECT_EQ(moved.status, 302);
  try {
    raise_for_status(moved);
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Redirect);
    // The target is shown without its query: "/steal?key=abc" becomes "/steal", as a redirect
    // address can carry a key too.
    EXPECT_EQ(std::string(e.what()), "HTTP 302: redirect to " + elsewhere.url("/steal") + " not followed");
  }
  EXPECT_EQ(elsewhere.request_count(), 0u);

  EXPECT_NO_THROW(raise_for_status(send(post(stub.url()))));
}

TEST(HttpSend, RefusesWhatIsNotSafeToSend) {
  struct Case {
    std::string url;
    ErrorKind kind;
  };
  // The ftp row points at loopback on purpose: the scheme alone is reason enough to refuse,
  // whatever the host.
  const Case refused[] = {
      {"http://example.com/v1", ErrorKind::Refused},       // plain http off this machine
      {"http://10.1.2.3:8080/embed", ErrorKind::Refused},  // a private address is still a network
      {"ftp://127.0.0.1/x", ErrorKind::Refused},
      {"file:///etc/passwd", ErrorKind::Refused},
  };
  for (const auto& c : refused) {
    HttpError e = send_failure(post(c.url));
    EXPECT_EQ(e.kind(), c.kind) << c.url;
    EXPECT_NE(std::string(e.what()).find("refused"), std::string::npos) << e.what();
  }
  // A malformed URL is a caller's mistake and has another type than a refused one:
  // std::invalid_argument, which send_failure() would not catch.
  EXPECT_THROW(send(post("not a url")), std::invalid_argument);
  EXPECT_THROW(send(post("https://exa mple.com/")), std::invalid_argument);

  // Header injection is refused without echoing the value.
  Request bad = post("https://example.com/");
  // CR LF would end this header line and start a second one named "Injected". The key stands in
  // the value so that a message quoting the value would be caught below.
  bad.headers.emplace_back("X-Key", std::string("a\r\nInjected: ") + kSecret);
  try {
    send(bad);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).find(kSecret), std::string::npos);
  }
  Request bad_name = post("https://example.com/");
  // HTTP does not allow a space in a header name.
  bad_name.headers.emplace_back("Bad Name", "x");
  EXPECT_THROW(send(bad_name), std::invalid_argument);
}

TEST(HttpSend, LoopbackNamesAndRedactedUrls) {
  const std::pair<const char*, bool> hosts[] = {
      {"localhost", true}, {"LOCALHOST.", true}, {"127.0.0.1", true},  {"127.200.3.4", true},
      {"[::1]", true},     {"::1", true},        {"128.0.0.1", false}, {"localhost.example.com", false},
      {"0.0.0.0", false},  {"[::]", false},      {"", false},          {"example.com", false},
  };
  for (auto [host, loopback] : hosts) EXPECT_EQ(is_loopback_host(host), loopback) << host;

  // User info, query and fragment go; scheme, host, port and path stay. Input that does not parse
  // yields a fixed text instead of being echoed.
  const std::pair<const char*, const char*> urls[] = {
      {"https://user:pw@api.example.com:8443/v1/embed?key=abc#frag", "https://api.example.com:8443/v1/embed"},
      {"http://127.0.0.1:9/x", "http://127.0.0.1:9/x"},
      {"nonsense", "<invalid URL>"},
  };
  for (auto [url, shown] : urls) EXPECT_EQ(redact_url(url), shown) << url;

  // As written, for values that need not parse.
  const std::pair<const char*, const char*> texts[] = {
      {"ftp://user:pw@host/p?key=abc#f", "ftp://host/p"},
      {" https://host/v1?token=1", " https://host/v1"},
      {"HTTPS://k@host", "HTTPS://host"},
      {"no scheme at all", "no scheme at all"},
      {"https://host/a@b", "https://host/a@b"},
      // A password with an "@" of its own, and every URL of a text.
      {"https://u:p@ss@host/x", "https://host/x"},
      {"a://k@h1 and b://u:pw@h2/p", "a://h1 and b://h2/p"},
  };
  // Unlike redact_url(), this one edits free text and leaves what it does not recognise as it was.
  // User info ends at the last "@" before the path: "u:p@ss@host" leaves "host", while the "@" in
  // "/a@b" belongs to the path and stays.
  for (auto [url, shown] : texts) EXPECT_EQ(redact_url_text(url), shown) << url;

  // A stub reached by name: localhost resolves to loopback by itself.
  HttpStub stub;
  stub.push(StubReply::text(200, "hi"));
  Request r;
  r.url = "http://localhost:" + std::to_string(stub.port()) + "/";
  EXPECT_EQ(send(r).body, "hi");
}

TEST(HttpSend, FailuresAreSortedByKindAndNeverShowKeys) {
  HttpStub stub;
  // A port that was just free: nothing listens there.
  uint16_t closed_port;
  {
    // Lives only in this block, so that its port is released before the connection attempt after
    // the loop.
    HttpStub gone;
    closed_port = gone.port();
  }
  // One failing exchange with the limits set for it. A total_s of 0 sets no overall limit, and a
  // status_seen of 0 means the failure came before any reply head.
  struct Case {
    const char* name;
    StubReply reply;
    ErrorKind kind;
    double timeout_s;
    double total_s;
    size_t max_body;
    int status_seen = 0;  // the head arrived before the failure
  };
  StubReply truncated;
  // Announces 100 bytes and delivers 10, so the transfer ends 90 short. The head was complete by
  // then, hence status_seen 200 together with a Receive error.
  truncated.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789";
  StubReply closed;
  closed.close_without_reply = true;
  StubReply reset;
  reset.reset = true;
  StubReply trickle;  // every piece well within the idle limit, the whole too slow
  // Six pieces at 60 ms take about 360 ms. Each gap is far below the row's 5 s timeout_s, so only
  // its 0.2 s total limit can end the transfer.
  trickle.chunks = {{"a", 60ms}, {"b", 60ms}, {"c", 60ms}, {"d", 60ms}, {"e", 60ms}, {"f", 60ms}};
  // In the last two rows 5000 bytes meet a cap of 4096. The cap holds for error replies too, and
  // the kind is then TooLarge whatever the status was.
  std::vector<Case> cases = {
      {"hang", StubReply::hanging(), ErrorKind::Timeout, 0.2, 0, DEFAULT_MAX_BODY_BYTES},
      {"slow",
       [] {
         StubReply r = StubReply::text(200, "late");
         r.delay = 2s;
         return r;
       }(),
       ErrorKind::Timeout, 0.2, 0, DEFAULT_MAX_BODY_BYTES},
      {"trickle", trickle, ErrorKind::Timeout, 5, 0.2, DEFAULT_MAX_BODY_BYTES, 200},
      {"truncated", truncated, ErrorKind::Receive, 5, 0, DEFAULT_MAX_BODY_BYTES, 200},
      {"closed", closed, ErrorKind::Receive, 5, 0, DEFAULT_MAX_BODY_BYTES},
      {"reset", reset, ErrorKind::Receive, 5, 0, DEFAULT_MAX_BODY_BYTES},
      {"too large", StubReply::text(200, std::string(5000, 'x')), ErrorKind::TooLarge, 5, 0, 4096, 200},
      {"too large error body", StubReply::text(500, std::string(5000, 'x')), ErrorKind::TooLarge, 5, 0, 4096, 500},
  };
  for (auto& c : cases) {
    // Pushed just before its own request, so that each row meets its own reply on the shared stub.
    stub.push(c.reply);
    // The key is now in the query as well as in the Authorization header, and the error text may
    // show neither.
    Request r = post(stub.url("/p?api_key=") + kSecret);
    r.timeout_s = c.timeout_s;
    r.total_timeout_s = c.total_s;
    r.max_body_bytes = c.max_body;
    auto start = std::chrono::steady_clock::now();
    HttpError e = send_failure(r);
    EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
    EXPECT_EQ(e.status_seen(), c.status_seen) << c.name;
    EXPECT_EQ(std::string(e.what()).find(kSecret), std::string::npos) << e.what();
    // Below the 2 s delay of the "slow" row, so a client that waited for the late reply would fail
    // here, and well above the 0.2 s limits.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << c.name;
  }

  Request r = post("http://127.0.0.1:" + std::to_string(closed_port) + "/?key=" + kSecret);
  HttpError e = send_failure(r);
  EXPECT_EQ(e.kind(), ErrorKind::Connect) << e.what();
  EXPECT_EQ(std::string(e.what()).find(kSecret), std::string::npos) << e.what();

  // A body exactly at the cap is fine.
  stub.push(StubReply::text(200, std::string(4096, 'y')));
  Request exact = post(stub.url());
  exact.max_body_bytes = 4096;
  EXPECT_EQ(send(exact).body.size(), 4096u);
}

TEST(HttpSend, JsonBodyRefusesBadBytesAndBadJson) {
  Response r;
  // The byte FF never occurs in UTF-8. Bad bytes and cut-off JSON both give Decode, so a caller
  // handles one kind for an unreadable body.
  r.body = "\xff\xfe";
  try {
    json_body(r);
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Decode);
  }
  r.body = "{\"a\": ";
  try {
    json_body(r);
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Decode);
  }
  r.body = "[1, 2]";
  EXPECT_EQ(json_body(r), kit::Json::parse("[1, 2]"));
}

TEST(HttpSend, TlsIsVerifiedAgainstTrustedAuthoritiesOnly) {
  HttpStub stub(HttpStub::Options{.tls = true});
  // Self-signed and not trusted: the handshake is refused before any byte of
  // the request (or its key) is sent.
  HttpError e = send_failure(post(stub.url("/v1")));
  // A failed handshake counts as a failure to connect, the same kind as a closed port.
  EXPECT_EQ(e.kind(), ErrorKind::Connect) << e.what();
  EXPECT_EQ(stub.request_count(), 0u);

  // Trusted explicitly: the request goes through, key and all.
  stub.push(StubReply::json(200, {{"data", kit::Json::array()}}));
  Request trusted = post(stub.url("/v1"));
  // Trust is given per request: the same stub was refused a moment ago without this field.
  trusted.ca_file_for_testing = stub.ca_file();
  EXPECT_EQ(send(trusted).status, 200);
  ASSERT_EQ(stub.request_count(), 1u);
  EXPECT_EQ(stub.requests()[0].header("Authorization"), std::string("Bearer ") + kSecret);
}

// ---- streaming ----------------------------------------------------------------------

TEST(HttpStream, LinesSplitAcrossReadsAndCharactersAcrossChunksArriveWhole) {
  HttpStub stub;
  // "é" is C3 A9: the first chunk ends inside it. Each later piece waits for
  // a gate the reader opens when it has the earlier one, so every piece is a
  // read of its own.
  stub.push(StubReply::sse({
      {"data: {\"t\": \"caf\xc3", 0ms, 0},
      {"\xa9\"}\n\nda", 0ms, 1},
      {"ta: second\n", 0ms, 2},
      {"\n: comment\nevent: x\ndata:[DONE]\n\ndata: after\n\n", 0ms, 3},
  }));
  std::vector<std::string> pieces;
  std::vector<std::string> payloads;
  // Outlives the single callbacks because it keeps the unfinished line between them. The first
  // piece holds no newline and yields nothing; the second completes that line and leaves "da",
  // which the third turns into "data: second".
  LineSplitter lines;
  bool done = false;
  Request r = post(stub.url("/chat"));
  r.on_body = [&](std::string_view piece) {
    pieces.emplace_back(piece);
    // Opened only once the piece is recorded. Opening it earlier could let two pieces arrive in
    // one read, and the count of 4 below would no longer hold.
    stub.open_gate();
    // The result of feed() becomes the result of on_body. At the end marker the line callback
    // returns false, feed() passes it on, and send() ends the transfer with stopped set, so
    // "after" never reaches payloads although it came in the same piece.
    return lines.feed(piece, [&](std::string_view line) {
      auto data = sse_data(line);
      if (!data) return true;
      if (*data == SSE_DONE) {
        done = true;
        return false;
      }
      payloads.push_back(*data);
      return true;
    });
  };
  Response reply = send(r);
  EXPECT_TRUE(reply.stopped);
  EXPECT_TRUE(done);
  // Streamed bytes go to the callback only and are not kept a second time in the reply.
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(reply.media_type(), "text/event-stream");
  EXPECT_EQ(payloads, (std::vector<std::string>{"{\"t\": \"caf\xc3\xa9\"}", "second"}));
  EXPECT_EQ(pieces.size(), 4u);
}

TEST(HttpStream, ErrorBodiesAreBufferedAndCallbackFailuresPassThrough) {
  HttpStub stub;
  // An error status bypasses on_body: the text is collected in the reply, where the caller can
  // read the reason, and the stream parser never sees it.
  stub.push(StubReply::text(400, "stream_options not supported"));
  Request r = post(stub.url());
  int calls = 0;
  r.on_body = [&](std::string_view) {
    ++calls;
    return true;
  };
  Response refused = send(r);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "stream_options not supported");
  EXPECT_EQ(calls, 0);

  // The second piece waits for a gate that nobody opens here, so the exception has to leave send()
  // on the strength of the first piece alone.
  stub.push(StubReply::sse({{"data: 1\n\n"}, {"data: 2\n\n", 0ms, 1}}));
  Request failing = post(stub.url());
  failing.on_body = [&](std::string_view) -> bool { throw std::out_of_range("parser gave up"); };
  EXPECT_THROW(send(failing), std::out_of_range);
}

TEST(HttpStream, StreamWhenLetsTheReplyHeadChooseBetweenStreamingAndBuffering) {
  HttpStub stub;
  struct Case {
    StubReply reply;
    bool streamed;
  };
  std::vector<Case> cases;
  cases.push_back({StubReply::json(200, {{"plain", "é"}}), false});
  cases.push_back({StubReply::sse({{"data: 1\n\n"}, {"data: 2\n\n"}}), true});
  for (auto& c : cases) {
    SCOPED_TRACE(c.streamed);
    stub.push(std::move(c.reply));
    Request r = post(stub.url());
    std::string streamed;
    int asked = 0;
    // Asked once per reply with status and headers at hand. True sends the body to on_body, false
    // collects it in reply.body, so exactly one of the two is filled.
    r.stream_when = [&](const Response& head) {
      ++asked;
      EXPECT_EQ(head.status, 200);
      return head.media_type() == "text/event-stream";
    };
    r.on_body = [&](std::string_view piece) {
      streamed.append(piece);
      return true;
    };
    Response reply = send(r);
    EXPECT_EQ(asked, 1);
    if (c.streamed) {
      EXPECT_EQ(streamed, "data: 1\n\ndata: 2\n\n");
      EXPECT_EQ(reply.body, "");
    } else {
      EXPECT_EQ(streamed, "");
      EXPECT_EQ(json_body(reply), (kit::Json{{"plain", "é"}}));
    }
  }
}

TEST(HttpStream, LineSplitterHandlesEverySplitPoint) {
  // Has a CR LF, an empty line, two-byte characters and a last line without a newline, so some
  // cuts fall inside a line ending or a character.
  const std::string stream = "data: a\r\n\ndata: \xc3\xa9t\xc3\xa9\nlast";
  // Lines keep their terminators; "last" has none and is delivered only by finish().
  const std::vector<std::string> expected = {"data: a\r\n", "\n", "data: \xc3\xa9t\xc3\xa9\n", "last"};
  for (size_t i = 0; i <= stream.size(); ++i) {
    // Starting at i makes the pieces [0,i), [i,j) and [j,end), with empty ones among them. For the
    // 26 bytes of the stream that gives 27 * 28 / 2 = 378 ways to cut it.
    for (size_t j = i; j <= stream.size(); ++j) {
      LineSplitter splitter;
      std::vector<std::string> got;
      auto collect = [&](std::string_view line) {
        got.emplace_back(line);
        return true;
      };
      splitter.feed(std::string_view(stream).substr(0, i), collect);
      splitter.feed(std::string_view(stream).substr(i, j - i), collect);
      splitter.feed(std::string_view(stream).substr(j), collect);
      splitter.finish(collect);
      EXPECT_EQ(got, expected) << i << "," << j;
    }
  }
  // Ten bytes without a newline exceed the limit of 8. The splitter throws then, which bounds what
  // a server that never ends a line can make it hold.
  LineSplitter tiny(8);
  EXPECT_THROW(tiny.feed("0123456789", [](std::string_view) { return true; }), HttpError);

  // The field name is case-sensitive and blanks around the payload are trimmed. An empty payload
  // ("data:   ") is a value and differs from nullopt, which marks a line without data.
  const std::pair<const char*, std::optional<std::string>> lines[] = {
      {"data: {\"a\": 1}\r\n", "{\"a\": 1}"},
      {"data:x\n", "x"},
      {"data:   \n", ""},
      {"  data: y  \n", "y"},
      {"DATA: z\n", std::nullopt},
      {": keep-alive\n", std::nullopt},
      {"\n", std::nullopt},
      {"event: done\n", std::nullopt},
  };
  for (const auto& [line, payload] : lines) EXPECT_EQ(sse_data(line), payload) << line;
  EXPECT_THROW(sse_data("data: \xff\n"), HttpError);
}

// ---- cancellation --------------------------------------------------------------------

TEST(HttpCancel, CancelEndsATransferFromAnotherThreadAtOnce) {
  HttpStub stub;
  stub.push(StubReply::hanging());
  auto token = std::make_shared<CancelToken>();
  Request r = post(stub.url());
  // Far above the 5 s bound below, so that only the cancellation can explain a quick end.
  r.timeout_s = 60;
  r.cancel = token;
  auto start = std::chrono::steady_clock::now();
  // Runs send() on a thread of its own and borrows r. If the ASSERT below returns early, the
  // destructor of the future still waits for that thread, and r outlives it.
  auto outcome = std::async(std::launch::async, [&] { return send_failure(r); });
  // Without this wait the token could be cancelled before the request was sent, and no running
  // transfer would be tested.
  ASSERT_TRUE(stub.wait_for_requests(1));
  token->cancel();
  HttpError e = outcome.get();
  EXPECT_EQ(e.kind(), ErrorKind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // A cancelled token fails later requests before they are sent.
  EXPECT_EQ(send_failure(r).kind(), ErrorKind::Cancelled);
  EXPECT_EQ(stub.request_count(), 1u);
}

TEST(HttpCancel, CancellingTheAwaitingTaskFreesTheBlockingThread) {
  HttpStub stub;
  stub.push(StubReply::hanging());
  stub.push(StubReply::text(200, "second"));
  // Two pool threads: one for the request, one to watch the stub. The task's
  // join returns only once the pool thread left send(), so the time bound
  // below shows the thread came free long before the 60 s limit.
  rt::Loop loop(2);
  auto start = std::chrono::steady_clock::now();
  // Takes the stub as a parameter instead of capturing it: parameters live in the coroutine frame,
  // captures in the lambda object.
  std::string second = loop.run_until_complete([](HttpStub& stub) -> rt::Awaitable<std::string> {
    Request r;
    r.url = stub.url("/hang");
    r.timeout_s = 60;
    auto request_task = rt::spawn(co_await asio::this_coro::executor, send_async(r));
    // wait_for_requests() blocks, so it goes to the second pool thread and leaves the loop free to
    // run the request task.
    auto arrived = [&stub] { return stub.wait_for_requests(1); };
    EXPECT_TRUE(co_await rt::run_blocking(std::move(arrived)));
    request_task.cancel();
    try {
      co_await request_task.join();
      ADD_FAILURE() << "no cancellation";
    } catch (const rt::Cancelled&) {
    }
    Request next;
    next.url = stub.url("/next");
    // Shows that the loop still serves requests after the cancellation.
    Response reply = co_await send_async(next);
    co_return reply.body;
  }(stub));
  EXPECT_EQ(second, "second");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(HttpCancel, SendRefusesTheEventLoopThread) {
  rt::Loop loop;
  EXPECT_THROW(loop.run_until_complete([]() -> rt::Awaitable<void> {
    Request r;
    r.url = "http://127.0.0.1:9/";
    send(r);
    // Makes the lambda a coroutine, so that send() above runs on the loop's thread, where a
    // blocking call would stall every other task.
    co_return;
  }()),
               std::logic_error);
}

// ---- retries -------------------------------------------------------------------------

TEST(HttpRetry, BackOffIsInjectedAndOnlyTransientFailuresRepeat) {
  std::vector<double> slept;
  RetryPolicy policy;
  // Records the delay instead of waiting. The longest row would otherwise sleep 0.5 + 1 + 2 + 4 =
  // 7.5 s.
  policy.sleep = [&](double s) { slept.push_back(s); };
  auto transient = [](const std::exception& e) {
    auto* h = dynamic_cast<const HttpError*>(&e);
    return h != nullptr && h->kind() == ErrorKind::Timeout;
  };
  std::vector<std::string> warnings;
  auto on_retry = [&](int n, int attempts, double delay, const std::exception& e) {
    warnings.push_back(fmt::format("{}/{} {:.2f} {}", n + 1, attempts, delay, e.what()));
  };

  struct Case {
    int attempts;
    int failures;  // timeouts before a success
    bool final_error;
    std::vector<double> sleeps;
  };
  // attempts counts all calls, the first included, and values below 1 still give one call. Delays
  // double from 0.5 s, and none follows the last failure: three failures in three attempts sleep
  // only twice.
  const Case cases[] = {
      {3, 0, false, {}}, {3, 1, false, {0.5}}, {3, 2, false, {0.5, 1.0}}, {3, 3, true, {0.5, 1.0}},
      {1, 1, true, {}},  {0, 1, true, {}},     {-2, 1, true, {}},         {5, 4, false, {0.5, 1.0, 2.0, 4.0}},
  };
  for (const auto& c : cases) {
    slept.clear();
    warnings.clear();
    policy.attempts = c.attempts;
    int calls = 0;
    auto attempt = [&](int n) {
      EXPECT_EQ(n, calls);
      ++calls;
      // With failures = 2, calls 0 and 1 throw and call 2 returns 2, which is why a success is
      // compared with c.failures.
      if (n < c.failures) throw HttpError(ErrorKind::Timeout, "timed out " + std::to_string(n));
      return n;
    };
    if (c.final_error) {
      try {
        call_with_retries(policy, attempt, transient, on_retry);
        ADD_FAILURE();
      } catch (const HttpError& e) {
        EXPECT_EQ(std::string(e.what()), "timed out " + std::to_string(calls - 1));  // passed on unchanged
      }
    } else {
      EXPECT_EQ(call_with_retries(policy, attempt, transient, on_retry), c.failures);
    }
    EXPECT_EQ(slept, c.sleeps) << c.attempts << " " << c.failures;
    EXPECT_EQ(warnings.size(), c.sleeps.size());
  }
  policy.attempts = 3;
  slept.clear();
  warnings.clear();
  EXPECT_EQ(call_with_retries(
                policy, [](int) { return 1; }, transient, on_retry),
            1);
  EXPECT_EQ(warnings, std::vector<std::string>{});
  // A failure that is not transient ends at once.
  int calls = 0;
  // Leaves out on_retry, which is optional. The Status kind fails the transient test, so neither a
  // second call nor a sleep follows.
  EXPECT_THROW(call_with_retries(
                   policy,
                   [&](int) -> int {
                     ++calls;
                     throw HttpError(ErrorKind::Status, "HTTP 401");
                   },
                   transient),
               HttpError);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(slept.empty());
}

TEST(HttpRetry, RetryAfterLengthensTheSleepWhenAsked) {
  Response busy;
  busy.status = 429;
  const double now = 1'700'000'000.0;  // 2023-11-14T22:13:20Z
  // Seconds and HTTP dates are both read. 22:13:50 is 30 s after now; a date in the past gives 0,
  // not a negative delay; text and negative numbers count as no value.
  const std::pair<const char*, std::optional<double>> values[] = {
      {"7", 7.0},
      {" 120 ", 120.0},
      {"Tue, 14 Nov 2023 22:13:50 GMT", 30.0},
      {"Tue, 14 Nov 2023 22:00:00 GMT", 0.0},
      {"soon", std::nullopt},
      {"-3", std::nullopt},
  };
  for (auto [value, seconds] : values) {
    busy.headers = {{"Retry-After", value}};
    EXPECT_EQ(retry_after_s(busy, now), seconds) << value;
  }
  busy.headers = {{"Retry-After", "7"}};
  // Carries the reply, because retry_delay() takes the header from the error. The plain
  // runtime_error at the end has none and gets the usual back-off.
  HttpError failure(ErrorKind::Status, "HTTP 429", busy);
  RetryPolicy policy;
  policy.now = [&] { return now; };
  EXPECT_EQ(retry_delay(policy, 0, failure), 0.5);  // off by default
  policy.honour_retry_after = true;
  EXPECT_EQ(retry_delay(policy, 0, failure), 7.0);
  // For retry index 4 the back-off is 0.5 * 2^4 = 8 s, more than the 7 s asked for; the longer one
  // wins.
  EXPECT_EQ(retry_delay(policy, 4, failure), 8.0);  // the back-off when longer
  policy.max_retry_after_s = 3;
  // The cap cuts the 7 s asked for to 3 s, which is still longer than the 0.5 s back-off.
  EXPECT_EQ(retry_delay(policy, 0, failure), 3.0);
  EXPECT_EQ(retry_delay(policy, 0, std::runtime_error("x")), 0.5);
}

TEST(HttpRetry, ACancelledTokenEndsTheBackOff) {
  RetryPolicy policy;
  policy.cancel = std::make_shared<CancelToken>();
  // No sleep is injected here, so the real wait runs; 30 s against the 5 s bound shows that it was
  // cut short.
  policy.backoff_s = 30;
  int calls = 0;
  auto attempt = [&](int) -> int {
    ++calls;
    // Cancels before throwing, so the token is already set when the back-off would begin. The
    // caller then gets Cancelled and not the Timeout thrown here.
    policy.cancel->cancel();
    throw HttpError(ErrorKind::Timeout, "timed out");
  };
  auto start = std::chrono::steady_clock::now();
  try {
    call_with_retries(policy, attempt, [](const std::exception&) { return true; });
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Cancelled);
  }
  EXPECT_EQ(calls, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace zn::http
