// The Copilot adapter against the loopback stub: where the GitHub credential
// comes from, the login file, the token exchange and its refresh on a test
// clock, request headers, the model list, the device-flow sign-in with an
// injected sleep, the chat client's Copilot transport, and the `copilot`
// command. No test waits for a real interval.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "cli/copilot.hpp"
#include "engines/copilot.hpp"
#include "engines/llm/llm.hpp"
#include "engines/models_client/models_fixture.hpp"
#include "kit/files.hpp"
#include "kit/log.hpp"
#include "utils/temp_dir.hpp"

namespace zn {
namespace {

namespace fs = std::filesystem;
using testing::ManualClock;
using testing::ScopedEnv;
using testing::Sleeps;
using testing::TempDir;
using testing::text_of_raised;
using testing_support::HttpStub;
using testing_support::StubReply;

constexpr const char* kGithubToken = "gho_SECRET-github-token-0001";
constexpr const char* kCopilotToken = "tid=SECRET-copilot-token-0002";

// A configuration home of its own, and no token in the environment.
struct CopilotHome {
  TempDir dir;
  ScopedEnv xdg{"XDG_CONFIG_HOME", dir.path().string()};
  ScopedEnv token{std::string(GITHUB_TOKEN_ENV), std::nullopt};

  fs::path path(const std::string& rel) const { return dir.path() / rel; }
  void write(const std::string& rel, const std::string& text) const {
    fs::create_directories(path(rel).parent_path());
    std::ofstream(path(rel), std::ios::binary) << text;
  }
};

CopilotOptions stub_options(HttpStub& stub, ManualClock& clock, Sleeps& sleeps) {
  CopilotOptions o;
  o.copilot_base = stub.url("/copilot");
  o.github_api_base = stub.url("/api");
  o.github_base = stub.url("/web");
  o.now = clock.fn();
  o.sleep = sleeps.fn();
  return o;
}

StubReply exchange_reply(const std::string& token, const kit::Json& expires_at = nullptr) {
  kit::Json body = {{"token", token}, {"refresh_in", 1500}};
  if (!expires_at.is_null()) body["expires_at"] = expires_at;
  return StubReply::json(200, body);
}

std::string all_text(const log::ScopedCapture& capture) {
  std::string out;
  for (const auto& r : capture.records()) out += r.message + "\n" + r.exc_text + "\n";
  return out;
}

// ---- credential sources and the login file ---------------------------------------------

TEST(CopilotCredential, SourcesInTheirOrder) {
  CopilotHome home;
  const std::string login = home.path("zelto-norvak/copilot-auth.json").string();
  const std::string apps = home.path("github-copilot/apps.json").string();
  const std::string hosts = home.path("github-copilot/hosts.json").string();

  EXPECT_EQ(CopilotAuth().auth_source(), "none");
  EXPECT_FALSE(CopilotAuth("").is_available());  // an empty token is none

  // Editor files: apps.json before hosts.json; only the GitHub host itself,
  // not a host that begins with the same letters; members of the wrong shape
  // passed over.
  home.write("github-copilot/hosts.json", R"({"github.com": {"user": "u", "oauth_token": "from-hosts"}})");
  EXPECT_EQ(CopilotAuth().resolve_github_token(), "from-hosts");
  EXPECT_EQ(CopilotAuth().auth_source(), "editor:" + hosts);
  home.write("github-copilot/apps.json",
             R"({"github.com.evil.example:Iv1": {"oauth_token": "evil"}, "github.com:Iv1": "text",)"
             R"( "github.company.com": {"oauth_token": "other"}, "github.com:Iv1.b": {"oauth_token": ""},)"
             R"( "github.com:Iv1.c": {"oauth_token": "from-apps"}})");
  EXPECT_EQ(CopilotAuth().resolve_github_token(), "from-apps");
  EXPECT_EQ(CopilotAuth().auth_source(), "editor:" + apps);

  // The login file wins over the editor files.
  CopilotAuth::_save_login("from-login");
  EXPECT_EQ(CopilotAuth().resolve_github_token(), "from-login");
  EXPECT_EQ(CopilotAuth().auth_source(), "login:" + login);

  {
    // The environment wins over the files; an empty value is no source; a
    // value of blanks is a token, unchanged.
    ScopedEnv empty(std::string(GITHUB_TOKEN_ENV), "");
    EXPECT_EQ(CopilotAuth().auth_source(), "login:" + login);
    ScopedEnv blanks(std::string(GITHUB_TOKEN_ENV), "  ");
    EXPECT_EQ(CopilotAuth().resolve_github_token(), "  ");
    EXPECT_EQ(CopilotAuth().auth_source(), "env:ZELTO_COPILOT_GITHUB_TOKEN");
    // A token given to the adapter wins over everything.
    EXPECT_EQ(CopilotAuth("given").resolve_github_token(), "given");
    EXPECT_EQ(CopilotAuth("given").auth_source(), "explicit");
  }

  // Files that give nothing: a top-level array, not UTF-8, empty, a link, a
  // directory. Each source then yields nothing and the next is tried.
  home.write("zelto-norvak/copilot-auth.json", R"([{"github.com": {"oauth_token": "x"}}])");
  EXPECT_EQ(CopilotAuth().auth_source(), "editor:" + apps);
  home.write("github-copilot/apps.json", "{\"github.com\": {\"oauth_token\": \"\xff\"}}");
  EXPECT_EQ(CopilotAuth().auth_source(), "editor:" + hosts);
  fs::remove(home.path("github-copilot/apps.json"));
  fs::create_directory(home.path("github-copilot/apps.json"));
  EXPECT_EQ(CopilotAuth().auth_source(), "editor:" + hosts);
  home.write("elsewhere.json", R"({"github.com": {"oauth_token": "planted"}})");
  fs::remove(home.path("github-copilot/hosts.json"));
  fs::create_symlink(home.path("elsewhere.json"), home.path("github-copilot/hosts.json"));
  EXPECT_EQ(CopilotAuth().auth_source(), "none");

  // A relative XDG_CONFIG_HOME is ignored: the home directory's .config is used.
  TempDir user_home;
  ScopedEnv home_env("HOME", user_home.path().string());
  ScopedEnv relative("XDG_CONFIG_HOME", "cfg");
  EXPECT_EQ(copilot::_cached_login_path(), user_home.path() / ".config/zelto-norvak/copilot-auth.json");
  ScopedEnv unset("XDG_CONFIG_HOME", "");
  EXPECT_EQ(copilot::_cached_login_path(), user_home.path() / ".config/zelto-norvak/copilot-auth.json");
}

TEST(CopilotCredential, LoginFileIsPrivateAndHoldsOneMember) {
  CopilotHome home;
  ScopedEnv deeper("XDG_CONFIG_HOME", home.path("a/b").string());  // neither directory exists yet
  const fs::path file = home.path("a/b/zelto-norvak/copilot-auth.json");
  CopilotAuth::_save_login("first");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);  // a wider mode is narrowed again by the next save
  std::ofstream(file, std::ios::app) << "";           // file exists with extra members below
  { std::ofstream(file) << R"({"github.com": {"oauth_token": "first"}, "other": 1})"; }
  CopilotAuth::_save_login("secönd");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  struct stat dir {};
  ASSERT_EQ(::stat(file.parent_path().c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0077, 0u);
  EXPECT_EQ(kit::read_file_nofollow(file), R"({"github.com": {"oauth_token": "sec\u00f6nd"}})");
  EXPECT_EQ(CopilotAuth().resolve_github_token(), "secönd");

  // A link planted at the login file is replaced, not followed.
  const fs::path target = home.path("target.txt");
  std::ofstream(target) << "keep";
  fs::remove(file);
  fs::create_symlink(target, file);
  CopilotAuth::_save_login("third");
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(kit::read_file_nofollow(target), "keep");
}

// ---- token exchange, headers, model list ------------------------------------------------

TEST(CopilotToken, ExchangedCachedAndRefreshedOnTheClock) {
  CopilotHome home;
  HttpStub stub;
  ManualClock clock;
  Sleeps sleeps;
  log::ScopedCapture capture(log::DEBUG);
  CopilotAuth auth(kGithubToken, stub_options(stub, clock, sleeps));

  // No expiry in the reply: reused until 1200 s after the call began.
  stub.push(exchange_reply(kCopilotToken));
  http::Headers first = auth.chat_headers();
  ASSERT_EQ(stub.request_count(), 1u);
  const auto exchange = stub.requests()[0];
  EXPECT_EQ(exchange.method, "GET");
  EXPECT_EQ(exchange.target, "/api/copilot_internal/v2/token");
  http::Headers sent_exchange(exchange.headers.end() - 7, exchange.headers.end());
  EXPECT_EQ(exchange.header("authorization"), std::string("token ") + kGithubToken);
  EXPECT_EQ(exchange.header("editor-version"), "vscode/1.99.0");
  EXPECT_EQ(exchange.header("editor-plugin-version"), "copilot-chat/0.26.7");
  EXPECT_EQ(exchange.header("user-agent"), "GitHubCopilotChat/0.26.7");
  EXPECT_EQ(exchange.header("x-github-api-version"), "2025-04-01");

  std::vector<std::string> names;
  for (const auto& [name, value] : first) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "content-type", "copilot-integration-id",
                                             "editor-version", "editor-plugin-version", "user-agent", "openai-intent",
                                             "x-github-api-version", "x-request-id"}));
  EXPECT_EQ(first[0].second, std::string("Bearer ") + kCopilotToken);
  clock.now += 1199;
  http::Headers second = auth.chat_headers();
  EXPECT_EQ(stub.request_count(), 1u);
  EXPECT_EQ(second[0].second, first[0].second);
  EXPECT_NE(second[8].second, first[8].second);
  EXPECT_EQ(second[8].second.size(), 36u);

  // Due at exactly expiry - 300: exchanged again; the reply's expiry is used.
  clock.now += 1;
  stub.push(exchange_reply("tid=second", clock.now + 1000));
  EXPECT_EQ(auth.get_copilot_token(), "tid=second");
  clock.now += 699;
  EXPECT_EQ(auth.get_copilot_token(), "tid=second");
  EXPECT_EQ(stub.request_count(), 2u);

  // Failures leave the cache as it was; each names its cause without a token.
  clock.now += 1;
  stub.push(StubReply::json(403, {{"message", "no"}}));
  EXPECT_EQ(text_of_raised<CopilotError>([&] { auth.get_copilot_token(); }),
            "GitHub token has no Copilot access (expired, wrong token, or no Copilot subscription). Run "
            "`zelto-norvak copilot login`, or sign in to Copilot in your editor.");
  stub.push(StubReply::text(500, "oops"));
  EXPECT_EQ(text_of_raised<CopilotError>([&] { auth.get_copilot_token(); }), "Copilot token exchange failed: HTTP 500");
  stub.push(StubReply::json(200, {{"token", ""}}));
  EXPECT_EQ(text_of_raised<CopilotError>([&] { auth.get_copilot_token(); }),
            "Copilot token exchange returned no token.");
  // An expiry already inside the margin: every call exchanges.
  stub.push(exchange_reply("tid=short", clock.now + 100));
  stub.push(exchange_reply("tid=short2", clock.now + 100));
  EXPECT_EQ(auth.get_copilot_token(), "tid=short");
  EXPECT_EQ(auth.get_copilot_token(), "tid=short2");
  EXPECT_EQ(all_text(capture).find("SECRET"), std::string::npos);

  // No credential at all: the message, and no request.
  CopilotAuth none(std::nullopt, stub_options(stub, clock, sleeps));
  const size_t before = stub.request_count();
  EXPECT_EQ(text_of_raised<CopilotError>([&] { none.chat_headers(); }),
            "No GitHub Copilot credential found. Run `zelto-norvak copilot login` or set ZELTO_COPILOT_GITHUB_TOKEN.");
  EXPECT_EQ(text_of_raised<CopilotError>([&] { none.list_models(); }),
            "No GitHub Copilot credential found. Run `zelto-norvak copilot login` or set ZELTO_COPILOT_GITHUB_TOKEN.");
  EXPECT_EQ(stub.request_count(), before);

  // A service that cannot be reached.
  CopilotOptions unreachable = stub_options(stub, clock, sleeps);
  unreachable.github_api_base = "http://127.0.0.1:1";
  const std::string text =
      text_of_raised<CopilotError>([&] { CopilotAuth(kGithubToken, unreachable).get_copilot_token(); });
  EXPECT_TRUE(text.starts_with("Copilot token exchange failed: ")) << text;
  EXPECT_EQ(text.find(kGithubToken), std::string::npos);
}

TEST(CopilotToken, ModelList) {
  CopilotHome home;
  HttpStub stub;
  ManualClock clock;
  Sleeps sleeps;
  CopilotAuth auth(kGithubToken, stub_options(stub, clock, sleeps));
  stub.push(exchange_reply(kCopilotToken));
  stub.push(StubReply::json(200, {{"data", {{{"id", "a"}}, 5, {{"id", "b"}}}}}));
  auto models = auth.list_models();
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[1]["id"], "b");
  EXPECT_EQ(stub.requests()[1].target, "/copilot/models");
  EXPECT_EQ(stub.requests()[1].header("Authorization"), std::string("Bearer ") + kCopilotToken);

  for (const kit::Json& body : {kit::Json{{"data", {{"id", "a"}}}}, kit::Json::object(), kit::Json::array({1})}) {
    stub.push(StubReply::json(200, body));
    EXPECT_TRUE(auth.list_models().empty()) << body.dump();
  }
  stub.push(StubReply::json(401, {{"message", "bad"}}));
  const std::string text = text_of_raised<CopilotError>([&] { auth.list_models(); });
  EXPECT_TRUE(text.starts_with("Failed to list Copilot models: ")) << text;
  EXPECT_NE(text.find("401"), std::string::npos) << text;
}

// ---- device-flow sign-in ----------------------------------------------------------------

TEST(CopilotLogin, DeviceFlowPollsAsAskedAndStoresTheToken) {
  CopilotHome home;
  HttpStub stub;
  ManualClock clock;
  Sleeps sleeps;
  log::ScopedCapture capture(log::DEBUG);
  CopilotAuth auth("old-token", stub_options(stub, clock, sleeps));
  stub.push(exchange_reply("tid=old"));
  EXPECT_EQ(auth.get_copilot_token(), "tid=old");

  stub.push(StubReply::json(
      200,
      {{"device_code", "dev-1"}, {"user_code", "ABCD-1234"}, {"verification_uri", "https://github.com/login/device"}}));
  stub.push(StubReply::json(200, {{"error", "authorization_pending"}}));
  stub.push(StubReply::json(400, {{"error", "authorization_pending"}}));  // an error status with a JSON body
  stub.push(StubReply::json(200, {{"error", "slow_down"}, {"interval", 10}}));
  stub.push(StubReply::json(200, {{"error", "slow_down"}}));
  stub.push(StubReply::json(200, {{"access_token", kGithubToken}, {"token_type", "bearer"}}));
  std::vector<std::string> printed;
  EXPECT_EQ(auth.device_login([&](const std::string& t) { printed.push_back(t); }), kGithubToken);
  EXPECT_EQ(printed, (std::vector<std::string>{"\nTo authorize GitHub Copilot:\n  1. Open https://github.com/login/"
                                               "device\n  2. Enter the code: ABCD-1234\n\nWaiting for "
                                               "authorization..."}));
  EXPECT_EQ(sleeps.seen, (std::vector<double>{6, 6, 6, 16, 21}));
  const auto requests = stub.requests();
  EXPECT_EQ(requests[1].target, "/web/login/device/code");
  EXPECT_EQ(requests[1].body, R"({"client_id": "Qz7.d41c9e3f260ab7d5", "scope": "read:user"})");
  EXPECT_EQ(requests[1].header("accept"), "application/json");
  EXPECT_EQ(requests[2].target, "/web/login/oauth/access_token");
  EXPECT_EQ(requests[2].json(), (kit::Json{{"client_id", "Qz7.d41c9e3f260ab7d5"},
                                           {"device_code", "dev-1"},
                                           {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}}));

  // Saved, preferred by this adapter, and the old Copilot token dropped.
  EXPECT_EQ(CopilotAuth().resolve_github_token(), kGithubToken);
  EXPECT_EQ(auth.auth_source(), "explicit");
  stub.push(exchange_reply("tid=new"));
  EXPECT_EQ(auth.get_copilot_token(), "tid=new");
  EXPECT_EQ(stub.requests().back().header("authorization"), std::string("token ") + kGithubToken);
  EXPECT_EQ(all_text(capture).find("SECRET"), std::string::npos);
}

TEST(CopilotLogin, FailuresEndTheSignInAndStoreNothing) {
  CopilotHome home;
  HttpStub stub;
  ManualClock clock;
  Sleeps sleeps;
  auto options = stub_options(stub, clock, sleeps);
  auto ignore = [](const std::string&) {};
  struct Case {
    std::string name;
    std::vector<StubReply> polls;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"denied", {StubReply::json(200, {{"error", "access_denied"}})}, "Device login failed: access_denied"});
  cases.push_back({"no answer", {StubReply::json(200, kit::Json::object())}, "Device login failed: unknown error"});
  cases.push_back({"not JSON", {StubReply::text(502, "<html>")}, "GitHub request failed: HTTP 502"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    stub.push(StubReply::json(200, {{"device_code", "d"}, {"user_code", "u"}}));
    stub.script(std::move(c.polls));
    CopilotAuth auth(std::nullopt, options);
    EXPECT_EQ(text_of_raised<CopilotError>([&] { auth.device_login(ignore); }), c.error);
  }
  EXPECT_FALSE(fs::exists(home.path("zelto-norvak/copilot-auth.json")));

  // The deadline is tested before each sleep: defaults of 5 s and 900 s give
  // polls every 6 s, and the pass that starts at 900 s or later times out.
  sleeps.seen.clear();
  stub.push(StubReply::json(400, {{"error", "bad"}, {"user_code", ""}}));  // an error body taken as the reply
  stub.set_handler([](const testing_support::StubRequest&) {
    return StubReply::json(200, {{"error", "authorization_pending"}});
  });
  options.sleep = [&](double s) {
    sleeps.seen.push_back(s);
    clock.now += s;
  };
  std::vector<std::string> printed;
  CopilotAuth patient(std::nullopt, options);
  EXPECT_EQ(
      text_of_raised<CopilotError>([&] { patient.device_login([&](const std::string& t) { printed.push_back(t); }); }),
      "Device login timed out before authorization; please retry.");
  EXPECT_EQ(sleeps.seen.size(), 150u);  // 150 * 6 = 900
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_NE(printed[0].find("Open " + options.github_base + "/login/device\n"), std::string::npos) << printed[0];
  EXPECT_EQ(stub.requests().back().json()["device_code"], "");

  // A code that lives 0 seconds: the instructions, then the time-out, no poll.
  stub.push(StubReply::json(200, {{"device_code", "d"}, {"expires_in", 0}}));
  const size_t before = stub.request_count();
  EXPECT_EQ(text_of_raised<CopilotError>([&] { patient.device_login(ignore); }),
            "Device login timed out before authorization; please retry.");
  EXPECT_EQ(stub.request_count(), before + 1);
}

// ---- the chat client's Copilot transport ------------------------------------------------

TEST(CopilotChat, PlainAndStreamedThroughTheAdapter) {
  CopilotHome home;
  HttpStub stub;
  ManualClock clock;
  Sleeps sleeps;
  auto adapter = std::make_shared<CopilotAuth>(kGithubToken, stub_options(stub, clock, sleeps));
  LLMClientOptions options;
  options.sleep = sleeps.fn();
  options.copilot_factory = [&] { return adapter; };
  LLMConfig config;
  config.provider = "copilot";
  config.model = "claude-test";
  config.base_url = "https://elsewhere.example/v1";  // never used for Copilot
  config.stream = false;
  const kit::Json messages = kit::Json::array({{{"role", "user"}, {"content", "hi"}}});

  stub.push(exchange_reply(kCopilotToken));
  stub.push(StubReply::json(200, {{"model", "claude-test"},
                                  {"choices", {{{"message", {{"content", "hello"}}}, {"finish_reason", "stop"}}}},
                                  {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 1}}}}));
  LLMClient plain(config, options);
  EXPECT_TRUE(plain.is_configured());
  EXPECT_EQ(plain.chat(messages).content, "hello");
  EXPECT_EQ(stub.requests()[1].target, "/copilot/chat/completions");
  EXPECT_EQ(stub.requests()[1].header("Authorization"), std::string("Bearer ") + kCopilotToken);
  EXPECT_EQ(stub.requests()[1].header("copilot-integration-id"), "vscode-chat");

  config.stream = true;
  LLMClient streamed(config, options);
  stub.push(testing::sse_reply({testing::sse_event(testing::delta_chunk("hel")),
                                testing::sse_event(testing::delta_chunk("lo", "stop")), "data: [DONE]\n\n"}));
  EXPECT_EQ(streamed.chat(messages).content, "hello");
  EXPECT_EQ(stub.request_count(), 3u);  // the Copilot token was still live

  // A refused exchange reaches the chat caller as its own error.
  clock.now += 5000;
  stub.push(StubReply::json(401, kit::Json::object()));
  const std::string text = text_of_raised<LLMError>([&] { streamed.chat(messages); });
  EXPECT_TRUE(text.starts_with("GitHub token has no Copilot access")) << text;
}

// ---- the command ------------------------------------------------------------------------

struct CommandRun {
  int status = 0;
  std::string out;
  std::string err;
};

CommandRun run(const std::string& sub, const CopilotOptions& options = {}) {
  std::ostringstream out, err;
  CommandRun r;
  r.status = cli::cmd_copilot({.copilot_command = sub}, {out, err, options});
  r.out = out.str();
  r.err = err.str();
  return r;
}

// ---- endpoint settings ----------------------------------------------------------------
TEST(CopilotSettings, EndpointsComeFromTheEnvironmentAndOnlySafeOnesAreTaken) {
  struct Case {
    std::optional<std::string> value;
    std::string taken;  // empty: refused
  };
  const std::vector<Case> cases = {
      {std::nullopt, "https://api.githubcopilot.com"},
      {"", "https://api.githubcopilot.com"},
      {"https://proxy.example.com/copilot/", "https://proxy.example.com/copilot"},
      {"https://proxy.example.com:8443", "https://proxy.example.com:8443"},
      {"https://proxy.example.com///", "https://proxy.example.com"},
      {"http://127.0.0.1:8123/x", "http://127.0.0.1:8123/x"},
      {"http://localhost:9/", "http://localhost:9"},
      {"http://[::1]:9", "http://[::1]:9"},
      {"http://example.com", ""},
      {"http://127.0.0.1.example.com", ""},
      {"http://127.0.0.256", ""},
      {"https://user:pw@example.com", ""},
      {"https://", ""},
      {"ftp://example.com", ""},
      {"example.com", ""},
      {"https://exa mple.com", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv api("ZELTO_COPILOT_API_URL", c.value);
    if (c.taken.empty()) {
      EXPECT_EQ(text_of_raised<std::invalid_argument>([] {
                  copilot_options_from_environment();
                }).rfind("ZELTO_COPILOT_API_URL must be ", 0),
                0u);
      continue;
    }
    const CopilotOptions options = copilot_options_from_environment();
    EXPECT_EQ(options.copilot_base, c.taken);
    EXPECT_EQ(options.github_api_base, "https://api.github.com");
    EXPECT_EQ(options.github_base, "https://github.com");
  }

  ScopedEnv github_api("ZELTO_GITHUB_API_URL", "http://127.0.0.1:1/api/");
  ScopedEnv github("ZELTO_GITHUB_URL", "http://localhost:2/web");
  ScopedEnv api("ZELTO_COPILOT_API_URL", "http://127.0.0.1:3/copilot");
  const CopilotOptions options = copilot_options_from_environment();
  EXPECT_EQ(options.github_api_base, "http://127.0.0.1:1/api");
  EXPECT_EQ(options.github_base, "http://localhost:2/web");
  EXPECT_EQ(make_copilot_adapter()->api_base(), "http://127.0.0.1:3/copilot");

  ScopedEnv bad("ZELTO_GITHUB_URL", "http://github.com");
  EXPECT_EQ(text_of_raised<std::invalid_argument>([] { make_copilot_adapter(); }),
            "ZELTO_GITHUB_URL must be an https:// URL (plain http only for a loopback host), got: http://github.com");
}

// The sign-in and the models list go where the settings say: a loopback stub here.
TEST(CopilotSettings, TheAdapterOfTheSettingsTalksToTheStub) {
  CopilotHome home;
  HttpStub stub;
  ScopedEnv api("ZELTO_COPILOT_API_URL", stub.url("/copilot"));
  ScopedEnv github_api("ZELTO_GITHUB_API_URL", stub.url("/api"));
  ScopedEnv token(std::string(GITHUB_TOKEN_ENV), kGithubToken);
  CopilotAuth auth(std::nullopt, copilot_options_from_environment());
  stub.push(exchange_reply(kCopilotToken));
  stub.push(StubReply::json(200, {{"data", {{{"id", "m1"}}}}}));
  const std::vector<kit::Json> models = auth.list_models();
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0]["id"], "m1");
  ASSERT_EQ(stub.request_count(), 2u);
  EXPECT_EQ(stub.requests()[0].target, "/api/copilot_internal/v2/token");
  EXPECT_EQ(stub.requests()[1].target, "/copilot/models");
}

TEST(CopilotCommand, UsageStatusModelsAndLogin) {
  CopilotHome home;
  TempDir cwd;
  testing::ScopedCwd in(cwd.path());  // no git tree: the working directory is the root
  HttpStub stub;
  ManualClock clock;
  Sleeps sleeps;
  const CopilotOptions options = stub_options(stub, clock, sleeps);

  for (const char* sub : {"", "Login"}) {
    CommandRun usage = run(sub);
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.err, "Usage: zelto-norvak copilot {login|models|status}\n");
  }

  // The exit status says what the "Authorized" line says.
  CommandRun status = run("status");
  EXPECT_EQ(status.status, 1);
  EXPECT_TRUE(status.out.starts_with("Copilot auth source : none\nAuthorized          : no\nConfigured provider : "))
      << status.out;
  EXPECT_NE(status.out.find("\nConfigured model    : "), std::string::npos);
  EXPECT_TRUE(status.out.ends_with(
      "\n\nRun `zelto-norvak copilot login` (or sign in to Copilot in your editor) to enable the Copilot LLM.\n"));
  EXPECT_FALSE(fs::exists(cwd.path() / "memory"));

  CommandRun refused = run("models", options);
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.starts_with("Not authorized for Copilot.")) << refused.err;
  EXPECT_EQ(stub.request_count(), 0u);

  ScopedEnv token(std::string(GITHUB_TOKEN_ENV), kGithubToken);
  // A credential is authorized when GitHub takes it: the status asks.
  stub.push(exchange_reply(kCopilotToken));
  status = run("status", options);
  EXPECT_EQ(status.status, 0);
  EXPECT_TRUE(
      status.out.starts_with("Copilot auth source : env:ZELTO_COPILOT_GITHUB_TOKEN\nAuthorized          : yes\n"))
      << status.out;
  EXPECT_EQ(status.out.find("Run `"), std::string::npos);
  EXPECT_EQ(status.out.find("SECRET"), std::string::npos);
  ASSERT_EQ(stub.request_count(), 1u);
  EXPECT_EQ(stub.requests()[0].target, "/api/copilot_internal/v2/token");
  // One it refuses is no sign-in, and the status says how to renew it.
  struct Refusal {
    std::string source;
    std::string renew;
  };
  home.write("zelto-norvak/copilot-auth.json", R"({"github.com": {"oauth_token": "gho_saved"}})");
  for (const Refusal& r :
       {Refusal{"env:ZELTO_COPILOT_GITHUB_TOKEN",
                "The token in ZELTO_COPILOT_GITHUB_TOKEN is no longer accepted (expired, revoked, or without Copilot "
                "access). Set a new one, or unset it and run `zelto-norvak copilot login`.\n"},
        Refusal{"login:" + home.path("zelto-norvak/copilot-auth.json").string(),
                "The saved sign-in is no longer accepted (expired, revoked, or without Copilot access). Run "
                "`zelto-norvak copilot login` to sign in again (or sign in to Copilot in your editor).\n"}}) {
    SCOPED_TRACE(r.source);
    std::optional<ScopedEnv> unset;
    if (r.source.starts_with("login:")) unset.emplace(std::string(GITHUB_TOKEN_ENV), std::nullopt);
    stub.push(StubReply::json(401, {{"message", "Bad credentials"}}));
    status = run("status", options);
    EXPECT_EQ(status.status, 1);
    EXPECT_TRUE(status.out.starts_with("Copilot auth source : " + r.source +
                                       "\nAuthorized          : no (GitHub refused the sign-in: HTTP 401)\n"))
        << status.out;
    EXPECT_TRUE(status.out.ends_with("\n\n" + r.renew)) << status.out;
    EXPECT_EQ(status.out.find("gho_"), std::string::npos);
  }
  fs::remove(home.path("zelto-norvak/copilot-auth.json"));
  // An exchange that cannot be made leaves the answer open.
  stub.push(StubReply::json(502, kit::Json::object()));
  status = run("status", options);
  EXPECT_EQ(status.status, 3);
  EXPECT_NE(status.out.find("\nAuthorized          : unknown (the sign-in could not be checked: Copilot token exchange "
                            "failed: HTTP 502)\n"),
            std::string::npos)
      << status.out;
  // So does a GitHub that cannot be reached (nothing listens on its port).
  CopilotOptions unreachable = options;
  {
    HttpStub gone;
    unreachable.github_api_base = gone.url("/api");
  }
  status = run("status", unreachable);
  EXPECT_EQ(status.status, 3);
  EXPECT_NE(status.out.find("\nAuthorized          : unknown (the sign-in could not be checked: "), std::string::npos)
      << status.out;
  EXPECT_EQ(status.out.find("Authorized          : yes"), std::string::npos) << status.out;

  stub.push(exchange_reply(kCopilotToken));
  stub.push(StubReply::json(200, {{"data",
                                   {{{"id", "z"}, {"vendor", "V"}, {"name", "Zed"}},
                                    {{"id", "b"}, {"model_picker_enabled", false}},
                                    {{"name", "No id"}, {"vendor", ""}},
                                    {{"id", "a"}, {"vendor", "V"}}}}}));
  CommandRun models = run("models", options);
  EXPECT_EQ(models.status, 0) << models.err;
  EXPECT_EQ(models.out,
            "Available Copilot models (3):\n  ?  (No id)\n  a  (V)\n  z  (V: Zed)\n\n"
            "Use one via: generation.provider=copilot, generation.model=<id>\n");
  stub.push(exchange_reply(kCopilotToken));
  stub.push(StubReply::json(200, {{"data", {{{"id", "b"}, {"model_picker_enabled", false}}}}}));
  EXPECT_EQ(run("models", options).out.substr(0, 42), "Available Copilot models (1):\n  b\n\nUse one");
  stub.push(StubReply::json(500, kit::Json::object()));
  CommandRun failed = run("models", options);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "Failed to list models: Copilot token exchange failed: HTTP 500\n");

  stub.push(StubReply::json(200, {{"device_code", "d"}, {"user_code", "CODE"}}));
  stub.push(StubReply::json(200, {{"access_token", "gho_new"}}));
  CommandRun login = run("login", options);
  EXPECT_EQ(login.status, 0) << login.err;
  EXPECT_TRUE(
      login.out.ends_with("Waiting for authorization...\n\nGitHub Copilot authorized. Set "
                          "generation.provider=copilot to use it.\n"))
      << login.out;
  EXPECT_EQ(login.out.find("gho_new"), std::string::npos);
  stub.push(StubReply::json(200, {{"device_code", "d"}}));
  stub.push(StubReply::json(200, {{"error", "expired_token"}}));
  CommandRun denied = run("login", options);
  EXPECT_EQ(denied.status, 1);
  EXPECT_EQ(denied.err, "Login failed: Device login failed: expired_token\n");
}

}  // namespace
}  // namespace zn
