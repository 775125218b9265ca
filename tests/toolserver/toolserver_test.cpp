// The standalone server in process, over a real index of the fixture
// repository: the tools list, call handling and its error replies, the
// status actions, the forced re-index (in place and through the staging
// database, with good and bad paths), the configuration notes, the request
// records of explore and remember, the wiki tool and the lazily built model
// clients.
#include <thread>

#include "engines/embedding/embedding.hpp"
#include "kit/log.hpp"
#include "toolserver_fixture.hpp"
#include "toolshape/toolshape.hpp"

namespace zn {
namespace {

namespace fs = std::filesystem;
using kit::Json;
using testing::ToolServerFixture;

// Matches by substring, so a test can name the fixed part of a log message and leave out counts or
// paths around it. An empty list gives false; an empty part would match the first message.
bool any_contains(const std::vector<std::string>& messages, const std::string& part) {
  for (const auto& message : messages) {
    if (message.find(part) != std::string::npos) return true;
  }
  return false;
}

// Adds nothing to the fixture but a suite name. Each test gets its own temporary repository,
// index, loop and server, so what one test indexes is not there for the next.
class ToolServerTest : public ToolServerFixture {};

TEST_F(ToolServerTest, ListsTheFullCatalogue) {
  const std::vector<mcp::ToolDefinition> tools = server_->list_tools();
  // Stops the test when the sizes differ, because the loop below uses the index of one list to
  // read the other. The comparison by position also fixes the order of the tools, not just their
  // names.
  ASSERT_EQ(tools.size(), ALL_TOOLS.size());
  for (size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i].name, ALL_TOOLS[i]);
    EXPECT_EQ(tools[i].input_schema, get_mcp_schema(ALL_TOOLS[i]));
    // Asserted before the optional is dereferenced. Annotations must be present and empty, which
    // is not the same as left out.
    ASSERT_TRUE(tools[i].annotations.has_value());
    EXPECT_EQ(*tools[i].annotations, Json::object());
  }
}

TEST_F(ToolServerTest, StatusOfAFreshServer) {
  // Nothing is indexed yet: no "ready, healthy" over an empty index, but how
  // to build it.
  const Json status = call("status");
  // The whole reply is compared, so a member added to or dropped from the status fails here. These
  // eleven are the members of IndexStatusResponse, null where there is no value; the two set below
  // come on top of them.
  Json expected = kit::json_loads(R"({"status": "not_initialized", "health": "unknown", "branch": "main",
      "progress": 0, "files_indexed": 0, "symbols_indexed": 0, "last_updated": null, "errors_count": 0,
      "last_index": null, "phase": null, "phase_detail": null})");
  expected["message"] =
      "Nothing is indexed yet. Build the index with status(action=\"reindex\"): it runs in the background, and "
      "status(action=\"check\") shows how far it got.";
  // notes.txt is tracked, and no indexed language covers it.
  expected["unindexed_files"] = Json{{"files", 1}, {"by_suffix", {{".txt", 1}}}};
  // The fixture tracks five entries: three sources in indexed languages, the link and notes.txt.
  // Only notes.txt is counted as unindexed, hence 1; the link is not.
  EXPECT_EQ(status, expected);
  EXPECT_EQ(call("status", {{"action", "bogus"}}), Json({{"error", "Unknown status action: bogus"}}));
  // An action of the wrong type gets the same refusal as an unknown word, with the number printed
  // into it.
  EXPECT_EQ(call("status", {{"action", 7}}), Json({{"error", "Unknown status action: 7"}}));
  // The branch shown is the one checked out when asked, not one recorded.
  server_->set_status("ready", "feature/x");
  EXPECT_EQ(call("status")["branch"], "main");

  // Once built, it is ready; so is an index another server or the daemon
  // built, which a new server finds holding files.
  ASSERT_EQ(reindex(Json::object())["status"], "accepted");
  Json built = call("status");
  EXPECT_EQ(built["status"], "ready") << built.dump();
  EXPECT_EQ(built["health"], "healthy") << built.dump();
  EXPECT_FALSE(built.contains("message")) << built.dump();
  // This server has run no re-index of its own, so its "ready" can only come from what it finds in
  // the shared repository.
  auto other = std::make_shared<MCPServer>(repository_, root_);
  // The server is a parameter and not a capture: a coroutine keeps its parameters in its own
  // frame, while captures stay in the lambda object, which would have to outlive the coroutine.
  auto body = [](std::shared_ptr<MCPServer> s) -> rt::Awaitable<std::string> {
    auto items = co_await s->call_tool("status", Json::object());
    co_return items.at(0).text;
  };
  EXPECT_EQ(kit::json_loads(loop_.run_until_complete(body(other)))["status"], "ready");
}

TEST_F(ToolServerTest, FailuresAreOrdinaryResultsWithTheToolsName) {
  // Set up before the first call, since it has to be in place when the messages below are logged.
  log::ScopedCapture capture;
  // Names are exact: neither is a tool.
  EXPECT_EQ(call_text("Search"), R"({"error": "Unknown tool: Search", "tool": "Search"})");
  // Compared as raw text, not as parsed JSON, so the order of the members and the spacing count as
  // well.
  EXPECT_EQ(call_text("Wiki"), R"({"error": "Unknown tool: Wiki", "tool": "Wiki"})");
  EXPECT_TRUE(any_contains(capture.messages(log::WARNING), "Tool Search validation error: Unknown tool: Search"));
  // A refused request record is an invalid-value failure too.
  const Json refused = call("status", {{"action", "reindex"}, {"paths", "a.py"}, {"token", "s3cr3t"}});
  // "paths" was given as a string where a list is wanted, so the request is refused before a pass
  // starts. The refusal carries the tool's name, as the unknown names above do.
  EXPECT_EQ(refused["tool"], "status");
  EXPECT_NE(refused["error"].get<std::string>().find("paths"), std::string::npos);
  // Arguments are logged by their names, never their values.
  for (const log::LogRecord& record : capture.records()) {
    EXPECT_EQ(record.message.find("s3cr3t"), std::string::npos) << record.message;
  }
  EXPECT_TRUE(any_contains(capture.messages(log::ERROR), "with args: {keys: action, paths, token}"));

  const Json timings = call("status", {{"action", "perf_stats"}});
  // The three are Search, Wiki and status: a name that is no tool is still recorded. The collector
  // is one for the whole process, so a test run earlier that calls other tools and does not reset
  // it could change this number.
  ASSERT_EQ(timings["tools"].size(), 3u);
  EXPECT_EQ(timings["tools"][0]["name"], "Search");
  EXPECT_EQ(timings["tools"][0]["errors"], 1);
  // A failed call raises "errors" and not "count", so the one refused Search shows 1 and 0.
  EXPECT_EQ(timings["tools"][0]["count"], 0);
  EXPECT_EQ(timings["tools"][2]["name"], "status");
}

TEST_F(ToolServerTest, AnUnexpectedFailureKeepsItsDetailsToTheLog) {
  // Declared first and so destroyed last: the folder outlives the repository and the server that
  // use the index file in it.
  testing::TempDir other;
  auto repository = std::shared_ptr<Repository>(create_repository(other.path() / "index.db"));
  auto server = std::make_shared<MCPServer>(repository, std::nullopt);
  // Closed only after the server was built on it, so the failure arises inside the tool call and
  // not in the construction.
  repository->close();
  log::ScopedCapture capture;
  auto body = [](std::shared_ptr<MCPServer> s) -> rt::Awaitable<std::string> {
    co_return (co_await s->call_tool("status", Json::object())).front().text;
  };
  // The agent gets a fixed sentence and the tool's name; what went wrong is not in the reply.
  EXPECT_EQ(loop_.run_until_complete(body(server)), R"({"error": "An internal error occurred", "tool": "status"})");
  EXPECT_TRUE(any_contains(capture.messages(log::ERROR), "Tool status unexpected error"));
}

// In the MCP reply a tool's failure is marked "isError", an invalid value
// and an unexpected failure alike; a result, even one that reports a
// problem of its own, is not.
TEST_F(ToolServerTest, FailuresAreMarkedAsErrorsInTheMcpReply) {
  testing::TempDir other;
  auto closed = std::shared_ptr<Repository>(create_repository(other.path() / "index.db"));
  auto broken = std::make_shared<MCPServer>(closed, std::nullopt);
  closed->close();
  // Each case names its own server, because the unexpected failure needs the one whose index is
  // closed. The expected flag holds for both ways of calling below.
  const struct {
    const char* name;
    std::shared_ptr<MCPServer> server;
    std::string tool;
    Json arguments;
    bool is_error;
  } cases[] = {
      {"a result", server_, "status", {{"action", "check"}}, false},
      // Its "error" member is null: no error.
      {"a result reporting a problem", server_, "status", {{"action", "reindex"}, {"paths", {"../outside.py"}}}, false},
      {"an invalid value", server_, "Search", Json::object(), true},
      {"an unexpected failure", broken, "status", {{"action", "check"}}, true},
      // The tool's own answer is an error.
      {"a file that is not there", server_, "tests", {{"action", "for_file"}, {"path", "nosuch.py"}}, true},
      {"a symbol that is not there", server_, "symbol", {{"action", "references"}, {"fqn", "nosuch.thing"}}, true},
      {"a refused request record", server_, "remember", {{"action", "store"}, {"key", "k"}}, true},
      {"a missing page", server_, "wiki", {{"action", "read"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto called = [](std::shared_ptr<MCPServer> s, std::string t, Json a) -> rt::Awaitable<mcp::CallToolResult> {
      co_return co_await s->call_tool_result(std::move(t), std::move(a));
    };
    // First way: straight into the server. Except for Search, the same arguments are then sent
    // again as a protocol message, so a case added here must give the same outcome when it runs
    // twice. The ones listed do, as their refused requests change nothing.
    const mcp::CallToolResult result = loop_.run_until_complete(called(c.server, c.tool, c.arguments));
    EXPECT_EQ(result.is_error, c.is_error);
    // And so the agent's reply says.
    if (c.tool == "Search") continue;  // outside the catalogue: refused before any tool runs
    Json request{{"jsonrpc", "2.0"},
                 {"id", 1},
                 {"method", "tools/call"},
                 {"params", {{"name", c.tool}, {"arguments", c.arguments}}}};
    auto body = [](std::shared_ptr<MCPServer> s, Json r) -> rt::Awaitable<std::optional<Json>> {
      // Second way: the request goes through the protocol layer, as a client's message would once
      // it is parsed.
      co_return co_await s->server.handle_message(std::move(r), s->server.create_initialization_options());
    };
    const std::optional<Json> reply = loop_.run_until_complete(body(c.server, request));
    ASSERT_TRUE(reply && reply->contains("result")) << (reply ? reply->dump() : "no reply");
    // at() throws on a missing member, so "isError" has to be present in a successful reply too,
    // as false.
    EXPECT_EQ(reply->at("result").at("isError"), c.is_error) << reply->dump();
  }
}

TEST_F(ToolServerTest, WithoutARootTheRootedActionsRefuse) {
  auto server = std::make_shared<MCPServer>(repository_, std::nullopt);
  auto body = [](std::shared_ptr<MCPServer> s, std::string name, Json args) -> rt::Awaitable<Json> {
    co_return kit::json_loads((co_await s->call_tool(std::move(name), std::move(args))).front().text);
  };
  // The arguments are copied into the coroutine, and the call blocks until the loop has finished
  // it, so the references captured here stay valid throughout.
  auto run = [&](std::string name, Json args) { return loop_.run_until_complete(body(server, name, args)); };
  EXPECT_EQ(run("status", {{"action", "report"}}),
            Json({{"error", "repo_root not configured; cannot generate report"}}));
  EXPECT_EQ(run("status", {{"action", "reindex"}, {"paths", {"a.py"}}}),
            kit::json_loads(R"({"status": "failed", "message": "Repository root not configured. Cannot perform )"
                            R"(reindex.", "clear_existing": null, "error": null})"));
  // This is the state the server has recorded, not the answer of the status check: it is "ready"
  // over an empty index, where the check of a fresh server says "not_initialized".
  EXPECT_EQ(server->status(), "ready");
  EXPECT_EQ(run("wiki", {{"action", "status"}}), Json({{"error", "repo_root is required for the wiki tool"}}));
  // The wiki call was refused before it built its components, so neither the configuration nor the
  // engine exists afterwards.
  EXPECT_FALSE(server->global_config());
  EXPECT_FALSE(server->embedding_engine());
}

TEST_F(ToolServerTest, ReindexInPlaceThenRefusedPathsChangeNothing) {
  // A repeated path counts once, a folder stands for the sources below it, and a missing path is
  // dropped as long as others are usable. So four entries give three files: a.py, pkg/b.py and
  // pkg/c.ts.
  const Json accepted = reindex({{"paths", {"a.py", "pkg", "a.py", "missing.py"}}});
  EXPECT_EQ(accepted, kit::json_loads(R"({"status": "accepted", "message": "Reindexing started in background.",
      "clear_existing": null, "error": null})"));
  Json status = call("status");
  EXPECT_EQ(status["status"], "ready");
  EXPECT_EQ(status["progress"], 100);
  EXPECT_EQ(status["files_indexed"], 3);  // a.py once, pkg/b.py, pkg/c.ts
  EXPECT_EQ(status["last_index"]["type"], "full");
  EXPECT_EQ(status["last_index"]["files_processed"], 3);

  // Here no path is usable, or one is forbidden, and the whole request is refused. Compare
  // missing.py, which was passed over above because it stood beside good paths.
  const struct {
    Json paths;
    const char* message;
  } refused[] = {
      {{"../outside.py"}, "Path outside repository"},
      {{(root_.parent_path() / "elsewhere.py").string()}, "Path outside repository"},
      {{"link.py"}, "Symlinks are not allowed in paths"},
      {{"missing.py", "also/missing"}, "No indexable files found in the given paths"},
      {{"node_modules/x.js"}, "No indexable files found in the given paths"},
  };
  // The file is really there, so its refusal comes from where it lies and not from its absence.
  // The table above holds only path strings and can be built earlier.
  fs::create_directories(root_ / "node_modules");
  testing::write_file(root_ / "node_modules" / "x.js", "export const x = 1;\n");
  for (const auto& item : refused) {
    // With clear_existing the paths must be checked before anything is cleared: after each of the
    // ten refusals the index still holds its three files.
    for (bool clear_existing : {false, true}) {
      const Json reply = reindex({{"paths", item.paths}, {"clear_existing", clear_existing}});
      EXPECT_EQ(reply["status"], "failed") << item.paths;
      EXPECT_EQ(reply["message"], item.message) << item.paths;
      EXPECT_FALSE(server_->reindex_running());
      status = call("status");
      EXPECT_EQ(status["status"], "ready");
      EXPECT_EQ(status["files_indexed"], 3) << item.paths;
    }
  }
}

// The query of a semantic search is embedded by the server's own engine: no
// vectors yet is a note naming the back end; vectors made by that engine are
// found.
TEST_F(ToolServerTest, SemanticSearchEmbedsTheQueryWithTheServersEngine) {
  // The pass stores symbols but no vectors, which is the state the note below reports.
  reindex(Json::object());
  const Json query{{"action", "semantic"}, {"query", "gamma delta"}};
  const Json none = call("search", query);
  ASSERT_TRUE(none.contains("note")) << none.dump();
  EXPECT_NE(none["note"].get<std::string>().find("no symbol embeddings for backend '"), std::string::npos);

  // Taken after the first search, which needed the engine; it is the same object the server uses
  // for queries, so the stored vectors and the query's vector are comparable.
  std::shared_ptr<EmbeddingEngine> engine = server_->embedding_engine();
  ASSERT_TRUE(engine);
  const std::string backend = engine->backend_name();
  // The limit of 100 is far above the handful of definitions in the three sources, so one batch
  // covers them. The vectors must be stored under this engine's back end name, because the search
  // looks for vectors of that back end.
  for (const Symbol& symbol : repository_->get_symbols_without_embedding(backend, 100)) {
    repository_->store_symbol_embedding(*symbol.id(), engine->embed_single(symbol.name()), backend);
  }
  const Json found = call("search", query);
  ASSERT_TRUE(found.contains("results")) << found.dump();
  // Only that something is found is checked, not which symbol comes first.
  ASSERT_FALSE(found["results"].empty()) << found.dump();
}

TEST_F(ToolServerTest, StagingRebuildSwapsAWholeIndexAndLeavesNoStagingFiles) {
  // Starts with one file, so that the 3 after the rebuild shows that the contents were replaced
  // and not just kept.
  reindex({{"paths", {"a.py"}}});
  ASSERT_EQ(call("status")["files_indexed"], 1);
  // Leftovers of an interrupted rebuild are cleared first.
  const auto staging = MCPServer::_staging_files(data_dir() / "index.db");
  testing::write_file(staging[0], "not a database");
  testing::write_file(staging[1], "stale wal");

  // Begins after the first re-index, so the "Reindex completed:" found below belongs to the
  // rebuild.
  log::ScopedCapture capture;
  const Json accepted = reindex({{"clear_existing", true}});
  EXPECT_EQ(accepted["status"], "accepted");
  const Json status = call("status");
  EXPECT_EQ(status["status"], "ready");
  EXPECT_EQ(status["files_indexed"], 3);  // a.py, pkg/b.py, pkg/c.ts; notes.txt is no source, the link is left out
  EXPECT_EQ(status["last_index"]["type"], "full");
  // The text stops at the opening brace because the row counts follow it.
  EXPECT_TRUE(any_contains(capture.messages(log::INFO), "Force-reindex swap committed (rows: {"));
  EXPECT_TRUE(any_contains(capture.messages(log::INFO), "Reindex completed:"));
  for (const fs::path& file : staging) EXPECT_FALSE(fs::exists(file)) << file;
  EXPECT_TRUE(fs::exists(data_dir() / "REPORT.md"));
  // delta is defined in pkg/b.py, which the first index did not hold. Finding it shows that the
  // same server and repository read the swapped-in contents without being opened again.
  const Json found = call("search", {{"query", "delta"}});
  ASSERT_EQ(found["symbols"].size(), 1u);
  EXPECT_EQ(found["symbols"][0]["name"], "delta");
}

TEST_F(ToolServerTest, ASecondRequestWhileOneRunsIsInProgress) {
  // Initializer lists inside a coroutine trip the compiler: the
  // arguments are made outside.
  auto body = [](std::shared_ptr<MCPServer> s, Json request) -> rt::Awaitable<std::vector<std::string>> {
    std::vector<std::string> statuses;
    // Both requests and the check after them run in one coroutine that never waits for the pass,
    // so the pass is still under way at the second and third call. The reindex helper would wait
    // for it and hide this. The request is not moved, as the second round needs it again.
    for (int i = 0; i < 2; ++i) {
      auto items = co_await s->call_tool("status", request);
      statuses.push_back(kit::json_loads(items.front().text)["status"].get<std::string>());
    }
    statuses.push_back(
        kit::json_loads((co_await s->call_tool("status", Json::object())).front().text)["status"].get<std::string>());
    co_return statuses;
  };
  EXPECT_EQ(loop_.run_until_complete(body(server_, Json{{"action", "reindex"}})),
            (std::vector<std::string>{"accepted", "in_progress", "indexing"}));
  // The body returns while the pass is still running; without this wait the check below could
  // still see "indexing".
  loop_.run_until_complete(server_->wait_reindex());
  EXPECT_EQ(call("status")["status"], "ready");
  // Finished: the next one is accepted.
  EXPECT_EQ(reindex(Json::object())["status"], "accepted");
}

TEST_F(ToolServerTest, CleanupCancelsARunningReindex) {
  auto body = [](std::shared_ptr<MCPServer> s, Json request) -> rt::Awaitable<void> {
    co_await s->call_tool("status", std::move(request));
    // Follows the accepted request in the same coroutine, so it meets a running pass. The
    // fixture's destructor calls cleanup on this server once more, so a second call has to be
    // harmless.
    co_await s->cleanup();
  };
  log::ScopedCapture capture;
  loop_.run_until_complete(body(server_, Json{{"action", "reindex"}, {"clear_existing", true}}));
  EXPECT_FALSE(server_->reindex_running());
  EXPECT_TRUE(any_contains(capture.messages(log::INFO), "Cancelling running indexing task"));
  EXPECT_EQ(server_->status(), "indexing");  // a cancelled pass changes no status
  // A rebuild cut short must remove its staging files too, not only one that got as far as the
  // swap.
  for (const fs::path& file : MCPServer::_staging_files(data_dir() / "index.db")) EXPECT_FALSE(fs::exists(file));
}

TEST_F(ToolServerTest, ConfigurationChangesCarryTheirNote) {
  // The value is sent as a string although the setting is a number. The note depends on the
  // restart target: "none" needs no restart, "worker" below does.
  const Json set_none =
      call("config", {{"action", "set"}, {"section", "context"}, {"key", "default_token_budget"}, {"value", "1200"}});
  EXPECT_EQ(set_none["restart_target"], "none") << set_none;
  EXPECT_EQ(set_none["restarted"], false);
  EXPECT_EQ(set_none["note"], "Saved; takes effect on the next operation.");
  const Json set_worker =
      call("config", {{"action", "set"}, {"section", "index"}, {"key", "max_file_size_mb"}, {"value", "5"}});
  // This compares the parsed reply, where the dash is a real character again; the raw text checked
  // next holds the backslash escape instead.
  EXPECT_EQ(set_worker["note"],
            "Saved. restart_target=worker; the standalone MCP server does not auto-restart \u2014 restart it to "
            "apply this change.");
  // The em dash travels as an escape.
  EXPECT_NE(
      call_text("config", {{"action", "reset"}, {"section", "index"}, {"key", "max_file_size_mb"}}).find("\\u2014"),
      std::string::npos);
  // Reading a setting tells its restart target but carries no note, since nothing was changed. The
  // failed change below carries none either.
  const Json got = call("config", {{"action", "get"}, {"section", "index"}, {"key", "git_timeout_s"}});
  EXPECT_TRUE(got.contains("restart_target"));
  EXPECT_FALSE(got.contains("note"));
  const Json failed = call("config", {{"action", "set"}, {"section", "index"}});
  EXPECT_TRUE(failed.contains("error"));
  EXPECT_FALSE(failed.contains("note"));
}

TEST_F(ToolServerTest, ExploreAndRememberCheckTheirRequests) {
  // Explore's token_budget runs from 500 to 8000, so 8001 is just outside and 500 just inside.
  // Words are matched exactly ("Deep" is refused), and an explicit null is refused where leaving
  // the member out would take the default.
  const struct {
    const char* tool;
    Json arguments;
    const char* field;  // named in the refusal; empty: accepted
  } cases[] = {
      {"explore", {{"query", "auth"}, {"token_budget", 100}}, "token_budget"},
      {"explore", {{"query", "auth"}, {"token_budget", 8001}}, "token_budget"},
      {"explore", {{"scope", "module"}}, "query"},
      {"explore", {{"query", "auth"}, {"scope", "repo"}}, "scope"},
      {"explore", {{"query", "auth"}, {"depth", "Deep"}}, "depth"},
      {"explore", {{"query", "auth"}, {"scope", nullptr}}, "scope"},
      {"explore", {{"query", "alpha"}, {"token_budget", 500}}, ""},
      {"remember", {{"action", "delete"}}, "action"},
      {"remember", Json::object(), "action"},
      {"remember", {{"action", "list"}, {"category", nullptr}}, "category"},
      {"remember", {{"action", "list"}}, ""},
  };
  for (const auto& item : cases) {
    const Json reply = call(item.tool, item.arguments);
    if (*item.field == '\0') {
      EXPECT_FALSE(reply.contains("error")) << item.arguments << reply;
      continue;
    }
    ASSERT_TRUE(reply.contains("error")) << item.arguments;
    // The refusal holds "error" alone, without the "tool" member that a refused status request
    // carries.
    EXPECT_EQ(reply.size(), 1u);
    const std::string error = reply["error"].get<std::string>();
    // rfind with position 0 tries only the start of the text, so this tests for a prefix.
    EXPECT_EQ(error.rfind("Invalid request: ", 0), 0u) << error;
    EXPECT_NE(error.find(item.field), std::string::npos) << error;
  }
  // The value may be missing as far as the request record goes, so this one passes that check; the
  // store action then refuses it in its own words, without the "Invalid request: " prefix.
  EXPECT_EQ(call("remember", {{"action", "store"}, {"key", "k"}}),
            Json({{"error", "Both 'key' and 'value' are required (non-empty) for store action"}}));
  // The two bytes C3 A9 are the UTF-8 form of one character: 3 * 64 + 41 = 233, or E9 in
  // hexadecimal. The reply therefore shows it as the escape 00e9.
  call("remember", {{"action", "store"}, {"key", "k"}, {"value", "caf\xc3\xa9"}});
  EXPECT_NE(call_text("remember", {{"action", "recall"}, {"key", "k"}}).find("caf\\u00e9"), std::string::npos);
}

TEST_F(ToolServerTest, WikiAnswersAndBuildsItsModelClientsOnce) {
  // No action is a status; the branch is the default one.
  const Json reply = call("wiki", Json::object());
  EXPECT_EQ(reply["built"], false) << reply;
  // The action is case-sensitive, and only the start of the message is compared.
  EXPECT_EQ(call("wiki", {{"action", "Status"}})["error"].get<std::string>().rfind("Unknown action: Status", 0), 0u);
  const auto engine = server_->embedding_engine();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(server_->global_config());
  ASSERT_TRUE(server_->llm_client());
  ASSERT_TRUE(server_->decision_client());
  EXPECT_EQ(call_text("wiki", {{"branch", 5}}), R"({"error": "branch must be a string", "tool": "wiki"})");

  // Overlapping first uses from several threads build each component once.
  testing::TempDir other;
  auto repository = std::shared_ptr<Repository>(create_repository(other.path() / "index.db"));
  auto fresh = std::make_shared<MCPServer>(repository, root_);
  std::vector<std::thread> threads;
  // The threads call the builder directly, without the loop, so it has to guard itself against
  // overlapping calls. They use the local server by reference, which holds because they are joined
  // before it goes away.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { fresh->_ensure_wiki_components(); });
  for (auto& thread : threads) thread.join();
  const auto built = fresh->embedding_engine();
  fresh->_ensure_wiki_components();
  // Read after the joins and compared as a pointer: one more call must keep the engine that is
  // already there and not put a new one in its place.
  EXPECT_EQ(fresh->embedding_engine(), built);
  EXPECT_TRUE(fresh->decision_client());
  EXPECT_FALSE(fs::exists(root_ / "memory" / "codebase-index" / "config.yaml"));  // nothing written
  // The fixture's destructor closes only its own repository, so this second one is closed by hand.
  repository->close();
}

TEST(ToolServerRecords, RequestsAreCheckedWhole) {
  // The query must be present but may be empty, and an unknown member is ignored. What is left out
  // takes the defaults checked below.
  const ExploreRequest explore = ExploreRequest::from_arguments(Json{{"query", ""}, {"other", 1}});
  EXPECT_EQ(explore.scope, "module");
  EXPECT_EQ(explore.depth, "standard");
  EXPECT_EQ(explore.token_budget, 2000);
  for (int64_t budget : {500, 8000}) {
    EXPECT_NO_THROW(ExploreRequest::from_arguments(Json{{"query", "q"}, {"token_budget", budget}}));
  }
  // A plain try block instead of EXPECT_THROW, because the message is examined: the missing query,
  // the bad scope and the budget one below its minimum must all be named in one refusal, not just
  // the first one met.
  try {
    ExploreRequest::from_arguments(Json{{"scope", "repo"}, {"token_budget", 499}});
    ADD_FAILURE() << "accepted";
  } catch (const ValidationError& e) {
    const std::string text = e.what();
    for (const char* field : {"ExploreRequest", "query", "scope", "token_budget"}) {
      EXPECT_NE(text.find(field), std::string::npos) << text;
    }
  }
  const RememberRequest remember = RememberRequest::from_arguments(Json{{"action", "list"}});
  EXPECT_FALSE(remember.key);
  EXPECT_FALSE(remember.value);
  EXPECT_EQ(remember.category, "general");

  ForceReindexRequest reindex = ForceReindexRequest::from_arguments(Json{{"action", "reindex"}});
  EXPECT_FALSE(reindex.paths);
  EXPECT_FALSE(reindex.clear_existing);
  // No "paths" and an empty list are kept apart: the first leaves the member unset, the second
  // sets it to a list with nothing in it.
  reindex = ForceReindexRequest::from_arguments(Json{{"paths", Json::array()}});
  ASSERT_TRUE(reindex.paths);
  EXPECT_TRUE(reindex.paths->empty());
  // Nothing is converted: a lone string is no list, a number is no path, and neither "yes" nor
  // null is a boolean.
  for (const Json& bad : {Json{{"paths", "a.py"}}, Json{{"paths", {1}}}, Json{{"clear_existing", "yes"}},
                          Json{{"clear_existing", nullptr}}}) {
    EXPECT_THROW(ForceReindexRequest::from_arguments(bad), ValidationError) << bad;
  }
}

TEST(ToolServerRecords, ResponsesAreCheckedAndDumpedWhole) {
  IndexStatusResponse status;
  status.status = "ready";
  status.progress = 100;
  const Json dumped = status.model_dump();
  // Unset members are dumped as null and not left out, so the size is 11 however few were filled
  // in.
  EXPECT_EQ(dumped.size(), 11u);
  EXPECT_TRUE(dumped["branch"].is_null());
  EXPECT_TRUE(dumped["last_updated"].is_null());
  for (int64_t progress : {-1, 101}) {
    status.progress = progress;
    // The range is checked when the record is dumped, not when the member is assigned. -1 and 101
    // lie just outside 0 to 100.
    EXPECT_THROW(status.model_dump(), ValidationError);
  }
  // Put back in range, so that the unknown status is the only thing left to refuse.
  status.progress = 0;
  status.status = "starting";
  EXPECT_THROW(status.model_dump(), ValidationError);

  const LastIndexInfo info = LastIndexInfo::from_summary(Json{{"type", "full"},
                                                              {"completed_at", "2026-01-01T00:00:00"},
                                                              {"duration_seconds", 0.5},
                                                              {"files_processed", 3},
                                                              {"files_per_second", nullptr},
                                                              {"errors", 0}});
  // A rate that could not be given is a valid null and stays in the dump.
  EXPECT_TRUE(info.model_dump()["files_per_second"].is_null());
  EXPECT_THROW(LastIndexInfo::from_summary(Json{
                   {"type", "incremental"}, {"completed_at", "x"}, {"duration_seconds", 1.0}, {"files_processed", 1}}),
               ValidationError);
  EXPECT_EQ(GetToolPerformanceStatsResponse{}.model_dump(), Json({{"tools", Json::array()}}));
  ForceReindexResponse response;
  response.status = "accepted";
  response.message = "m";
  // Only two members were set; clear_existing and error are dumped as null beside them, as in the
  // replies of the re-index tests.
  EXPECT_EQ(response.model_dump().size(), 4u);
}

}  // namespace
}  // namespace zn
