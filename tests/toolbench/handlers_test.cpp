// The handlers' own rules beyond the one worked call per action of
// tool_calls_test.cpp: the index status report, the endpoint heuristic,
// snippets and the documentation pack on planted files, project memories,
// stack-trace parsing.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "kit/text.hpp"
#include "models/symbol.hpp"
#include "runtime/cancel.hpp"
#include "storage/analyses/fixture.hpp"
#include "storage/repository/repository.hpp"
#include "toolbench/handlers.hpp"
#include "toolbench/hints.hpp"
#include "toolbench/tools_fixture.hpp"
#include "utils/process.hpp"

namespace zn {
namespace {

using kit::Json;
using testing_support::IndexedShop;
using testing_support::TempDir;

void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The tokens of a trace answer as it is sent: with the dispatcher's next
// steps, indented, four characters to a token.
int64_t sent_tokens(Json result) {
  _add_next_steps(result, "context", Json("trace"));
  return static_cast<int64_t>(kit::json_dumps_indented(result, 2, true).size() / 4);
}

class HandlersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shop_ = new IndexedShop(); }
  static void TearDownTestSuite() {
    delete shop_;
    shop_ = nullptr;
  }
  static IndexedShop* shop_;
};

IndexedShop* HandlersTest::shop_ = nullptr;

// ---- index status ------------------------------------------------------------------

TEST_F(HandlersTest, IndexStatusCountsTheIndexingErrors) {
  IndexState state;
  EXPECT_EQ(handle_index_status(shop_->repo(), state)["errors_count"], 0);
  EXPECT_EQ(handle_index_status(shop_->repo(), state)["health"], "healthy");

  // The indexer's last pass failed on most files: the report says so.
  state.indexing_errors = 6;
  Json report = handle_index_status(shop_->repo(), state);
  EXPECT_EQ(report["errors_count"], 6);
  EXPECT_NE(report["health"], "healthy");

  // Errors recorded in the index count as well.
  state.indexing_errors = 0;
  for (int i = 0; i < 6; ++i) shop_->repo().db().record_error("f" + std::to_string(i) + ".py", "parse_error", "bad");
  report = handle_index_status(shop_->repo(), state);
  EXPECT_EQ(report["errors_count"], 6);
  EXPECT_NE(report["health"], "healthy");
  shop_->repo().db().execute("DELETE FROM index_errors");
}

TEST_F(HandlersTest, IndexStatusHints) {
  struct Case {
    std::optional<int64_t> progress;
    std::optional<std::string> phase;
    std::string shown;
    std::string wait;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "~50%", "30 seconds"}, {0, std::nullopt, "0%", "2-3 minutes"},
      {12, "creating edges", "12%", "a few seconds"},     {95, "idle", "95%", "2-3 minutes"},
      {90, "indexing files", "90%", "a few seconds"},     {89, "indexing files", "89%", "10-15 seconds"},
      {50, "indexing files", "50%", "30 seconds"},        {49, "indexing files", "49%", "1-2 minutes"},
      {24, "indexing files", "24%", "2-3 minutes"},
  };
  for (const Case& c : cases) {
    IndexState state;
    state.status = "indexing";
    state.progress = c.progress;
    state.phase = c.phase;
    const Json report = handle_index_status(shop_->repo(), state);
    EXPECT_EQ(report["session_hint"], "Full index in progress (" + c.shown +
                                          "). Check status(action=\"check\") again after " + c.wait +
                                          " for completion.");
  }
  IndexState other;
  other.status = "Indexing";
  other.phase = "";
  const Json report = handle_index_status(shop_->repo(), other);
  EXPECT_EQ(report["progress"], 100);
  EXPECT_FALSE(report.contains("phase"));
  EXPECT_TRUE(report.contains("last_index"));
  EXPECT_TRUE(kit::starts_with(report["session_hint"].get<std::string>(), "For orientation"));
}

// Agents are sent to the wiki's questions only when there is a wiki to ask.
TEST_F(HandlersTest, IndexStatusSendsAgentsToTheWikiOnlyWhenItHasPages) {
  IndexState state;
  const std::string without = handle_index_status(shop_->repo(), state)["session_hint"];
  EXPECT_EQ(without,
            "For orientation read memory/codebase-index/REPORT.md; for subsystem questions use explore(query=...).");
  EXPECT_EQ(without.find("wiki"), std::string::npos);
  shop_->repo().upsert_wiki_page("main", "overview", "Overview");
  EXPECT_EQ(handle_index_status(shop_->repo(), state)["session_hint"],
            "For orientation read memory/codebase-index/REPORT.md; for subsystem questions use wiki(action=\"ask\", "
            "query=...).");
  shop_->repo().delete_wiki_page("main", "overview");
}

// A pass holds the index's connection for the whole of a long transaction
// (an index build of the first pass, the swap of a rebuild): the status is
// answered all the same, with the counts the last commit holds, not those
// of rows still uncommitted, and with the index's health as it stands.
TEST_F(HandlersTest, IndexStatusIsAnsweredWhileAPassHoldsTheIndex) {
  Repository& repo = shop_->repo();
  IndexState state;
  state.status = "indexing";
  state.progress = 95;
  state.phase = "creating edges";
  const Json before = handle_index_status(repo, state);
  ASSERT_GT(before["files_indexed"].get<int64_t>(), 0);

  std::promise<void> holding;
  std::promise<void> release;
  struct RolledBack {};
  std::thread pass([&] {
    try {
      Transaction tx = repo.db().transaction();
      tx.execute("INSERT INTO index_errors (file_path, error_type, message) VALUES ('x.py', 'parse_error', 'u')");
      tx.execute("DELETE FROM symbols");
      holding.set_value();
      release.get_future().wait();
      throw RolledBack{};  // the rows stand as they were
    } catch (const RolledBack&) {
    }
  });
  holding.get_future().wait();
  std::future<Json> answer = std::async(std::launch::async, [&] { return handle_index_status(repo, state); });
  const bool answered = answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release.set_value();
  pass.join();
  ASSERT_TRUE(answered) << "the status waited for the pass's transaction";
  const Json during = answer.get();
  for (const char* key : {"status", "health", "files_indexed", "symbols_indexed", "errors_count"})
    EXPECT_EQ(during[key], before[key]) << key;
  EXPECT_FALSE(during.contains("error"));
  EXPECT_EQ(handle_index_status(repo, state)["symbols_indexed"], before["symbols_indexed"]);
}

// ---- endpoints ---------------------------------------------------------------------

TEST(ApiEndpoint, Rules) {
  struct Case {
    std::string name, kind, signature;
    std::optional<std::string> path;
    bool endpoint;
  };
  const std::vector<Case> cases = {
      {"OrderController", "class", "", "src/web/orders.py", true},
      {"OrderController", "class", "", "tests/web/orders.py", false},
      {"items", "function", "", "src/api/items.py", true},
      {"ITEMS", "variable", "", "src/api/items.py", false},
      {"ITEMS", "variable", "[HttpGet]", "src/api/items.py", true},
      {"get", "method", "@GetMapping(\"/x\")", "src/web/x.java", true},
      {"OrderController", "class", "", "docs/api.md", false},
      {"users", "class", "", "src/Api/Users.cs", true},
      {"users", "function", "", "src/userscontroller.py", true},
      {"users", "function", "", std::nullopt, false},
      {"UsersController", "function", "", std::nullopt, true},
  };
  for (const Case& c : cases) {
    const Symbol symbol(1, 1, c.name, c.kind, "m." + c.name, 1, 2,
                        c.signature.empty() ? std::nullopt : std::optional(c.signature));
    EXPECT_EQ(_is_api_endpoint(symbol, c.path), c.endpoint) << c.name << " " << c.path.value_or("-");
  }
}

// ---- snippets and symbol search ----------------------------------------------------------

TEST(Snippets, LinesAreBoundedAndReadsStayInsideTheRoot) {
  TempDir dir;
  std::string text;
  for (int i = 1; i <= 100; ++i) text += "line " + std::to_string(i) + "  \r\n";
  write(dir.path() / "src" / "a.py", text);
  auto snippet = _extract_snippet(dir.path(), "src/a.py", 10, 100);
  ASSERT_TRUE(snippet);
  EXPECT_EQ(kit::split(*snippet, "\n").size(), 30u);
  EXPECT_TRUE(kit::starts_with(*snippet, "line 10  \nline 11"));
  EXPECT_TRUE(kit::ends_with(*snippet, "line 39"));
  EXPECT_EQ(_extract_snippet(dir.path(), "src/a.py", 200, 210), "");
  EXPECT_FALSE(_extract_snippet(dir.path(), "src/gone.py", 1, 2));

  // Outside the root, through "..", or through a link: nothing is read.
  TempDir outside;
  write(outside.path() / "secret.txt", "top secret\n");
  std::filesystem::create_symlink(outside.path() / "secret.txt", dir.path() / "src" / "link.py");
  std::filesystem::create_directory_symlink(outside.path(), dir.path() / "out");
  EXPECT_FALSE(_extract_snippet(dir.path(), "src/link.py", 1, 1));
  EXPECT_FALSE(_extract_snippet(dir.path(), "out/secret.txt", 1, 1));
  EXPECT_FALSE(_extract_snippet(dir.path(), "../" + outside.path().filename().string() + "/secret.txt", 1, 1));
  EXPECT_FALSE(_extract_snippet(dir.path(), (outside.path() / "secret.txt").string(), 1, 1));
}

TEST_F(HandlersTest, SymbolSearchWithSnippets) {
  SymbolSearchArgs request;
  request.query = "place_order";
  request.include_snippets = true;
  Json result = handle_search_symbols(shop_->repo(), request);
  ASSERT_EQ(result["symbols"].size(), 1u);
  EXPECT_FALSE(result["symbols"][0].contains("snippet"));  // no root, no snippet

  request.repo_root = shop_->root();
  result = handle_search_symbols(shop_->repo(), request);
  EXPECT_EQ(result["symbols"][0]["snippet"],
            "def place_order(name):\n    customer = find_customer(name)\n    return customer");

  // A kind alone restricts the search to source files.
  request = {};
  request.query = "Guide";
  EXPECT_EQ(handle_search_symbols(shop_->repo(), request)["total_count"], 1);
  request.kind = "";
  EXPECT_EQ(handle_search_symbols(shop_->repo(), request)["total_count"], 0);
}

// ---- documentation pack ------------------------------------------------------------

TEST(DocPack, TypesBudgetRedactionAndLinks) {
  TempDir dir;
  const std::filesystem::path root = dir.path();
  write(root / "README.md", "intro\n# Title\n\nFirst line.\nSecond line.\n\nThird line.\n");
  write(root / ".env.example", "API_KEY=AKIAIOSFODNN7EXAMPLE\nGITHUB_TOKEN=ghp_abcdefghijklmnopqrstuvwxyz0123456789\n");
  write(root / "docs" / "api.md", "# API\n");
  write(root / "docs" / "notes.md", "notes\n");

  Json pack = handle_build_doc_pack(root, std::nullopt, 2000);
  std::vector<std::string> paths;
  for (const Json& doc : pack["docs"]) paths.push_back(doc["path"]);
  ASSERT_EQ(paths.size(), 4u) << pack.dump();
  EXPECT_EQ(paths[0], "README.md");
  EXPECT_EQ(paths[1], ".env.example");
  EXPECT_EQ(paths[2], "docs/api.md");
  EXPECT_EQ(paths[3], "docs/notes.md");  // docs/api.md is not taken twice
  EXPECT_EQ(pack["summary"], "First line. Second line.");
  const std::string config = pack["docs"][1]["content"];
  EXPECT_EQ(config.find("AKIAIOSFODNN7EXAMPLE"), std::string::npos) << config;
  EXPECT_EQ(config.find("ghp_abcdef"), std::string::npos) << config;
  EXPECT_NE(config.find("[REDACTED]"), std::string::npos);

  // Ordered as asked, no additional documents, unknown names ignored.
  pack = handle_build_doc_pack(root, std::vector<std::string>{"api", "nope", "readme"}, 2000);
  ASSERT_EQ(pack["total_files"], 2);
  EXPECT_EQ(pack["docs"][0]["type"], "api");
  EXPECT_EQ(pack["docs"][1]["type"], "readme");
  EXPECT_EQ(handle_build_doc_pack(root, std::vector<std::string>{}, 2000)["total_files"], 0);

  // A long README is cut so that the marker too stays within the budget.
  write(root / "README.md", std::string(20000, 'x'));
  for (int64_t budget : {2000, 301, 777}) {
    pack = handle_build_doc_pack(root, std::nullopt, budget);
    EXPECT_LE(pack["tokens_used"].get<int64_t>(), budget) << budget;
    EXPECT_TRUE(kit::ends_with(pack["docs"][0]["content"].get<std::string>(), "... (truncated to fit budget)"));
  }

  // A README that links out of the repository is refused; the next one is taken.
  TempDir outside;
  write(outside.path() / "private.md", "# private\n\nnot for agents\n");
  std::filesystem::remove(root / "README.md");
  std::filesystem::create_symlink(outside.path() / "private.md", root / "README.md");
  write(root / "README.txt", "# Plain\n\nplain text\n");
  pack = handle_build_doc_pack(root, std::vector<std::string>{"readme"}, 2000);
  ASSERT_EQ(pack["total_files"], 1);
  EXPECT_EQ(pack["docs"][0]["path"], "README.txt");
}

// The pack reads only what file discovery admits: no document that an ignore
// rule matches, whichever of git's sources holds the rule (a folder's
// .gitignore, info/exclude, core.excludesFile, a rule over a tracked file),
// and, outside git, none that the root .gitignore matches.
TEST(DocPack, ReadsOnlyWhatDiscoveryAdmits) {
  auto paths_of = [](const Json& pack) {
    std::vector<std::string> paths;
    for (const Json& doc : pack["docs"]) paths.push_back(doc["path"]);
    return paths;
  };
  {
    TempDir dir;
    const std::filesystem::path root = dir.path();
    TempDir outside;
    write(outside.path() / "excludes", "CONTRIBUTING.md\n");
    auto git = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"env", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null", "git", "-c",
                                 "user.name=Ann", "-c", "user.email=ann@example.com"});
      const CapturedRun r = run_captured(args, root, 60.0);
      ASSERT_EQ(r.returncode, 0) << r.stderr_bytes;
    };
    git({"init", "-q"});
    git({"config", "core.excludesFile", (outside.path() / "excludes").string()});
    write(root / "README.md", "# Title\n\nOpen.\n");
    write(root / "docs" / "api.md", "# API\n\nold, tracked\n");
    git({"add", "docs/api.md"});
    git({"commit", "-q", "-m", "start"});
    write(root / ".gitignore", "docs/api.md\n");
    write(root / "CHANGELOG.md", "# Changes\n");
    write(root / ".git" / "info" / "exclude", "CHANGELOG.md\n");
    write(root / "CONTRIBUTING.md", "# Contributing\n");
    write(root / "docs" / ".gitignore", "private-notes.md\n");
    write(root / "docs" / "private-notes.md", "# Notes\n\npassword: hunter2\n");
    write(root / "docs" / "guide.md", "# Guide\n");
    const Json pack = handle_build_doc_pack(root, std::nullopt, 4000);
    EXPECT_EQ(paths_of(pack), (std::vector<std::string>{"README.md", "docs/guide.md"})) << pack.dump();
    EXPECT_EQ(pack.dump().find("hunter2"), std::string::npos);
  }
  {
    TempDir dir;
    const std::filesystem::path root = dir.path();
    write(root / ".gitignore", "/docs/notes.md\nCHANGELOG.md\n");
    write(root / "CHANGELOG.md", "# Changes\n");
    write(root / "docs" / "notes.md", "notes\n");
    write(root / "docs" / "kept.md", "kept\n");
    EXPECT_EQ(paths_of(handle_build_doc_pack(root, std::nullopt, 4000)), std::vector<std::string>{"docs/kept.md"});
  }
}

// A secret that straddles the cut of a document is redacted whole, and at
// either cut (the reader's and the budget's): no part of it shows.
TEST(DocPack, SecretAcrossTheCutIsRedactedWhole) {
  TempDir dir;
  const std::filesystem::path root = dir.path();
  const std::string secret = std::string("wJalrXUtnFEMI/K7MDENG/") + "bPxRfiCYzq9Tk2LmQa";  // 40 characters
  const std::string line = "aws_secret_access_key = " + secret + "\n";
  struct Case {
    std::string what;
    std::string name;
    size_t secret_at;  // characters before the secret
    int64_t budget;
  };
  const std::vector<Case> cases = {
      {"typed document, across 8000", "README.md", 8000 - 20, 16000},
      {"typed document, ending at 8000", "README.md", 8000 - 40, 16000},
      {"typed document, cut by the budget", "README.md", 4000 - 31 - 5, 1000},  // room: 3969 characters
      {"additional document, across 2000", "docs/setup.md", 2000 - 20, 16000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root / "README.md");
    std::filesystem::remove_all(root / "docs");
    const size_t filler = c.secret_at - (line.size() - secret.size() - 1);
    write(root / c.name, std::string(filler, 'x') + line + std::string(3000, 'y') + "\n");
    const Json pack = handle_build_doc_pack(root, std::nullopt, c.budget);
    ASSERT_EQ(pack["total_files"], 1) << pack.dump().substr(0, 300);
    const std::string content = pack["docs"][0]["content"];
    EXPECT_EQ(content.find(secret.substr(0, 8)), std::string::npos) << content.substr(content.size() - 200);
    // Redacted before the cut: the marker is whole, or the cut comes before it.
    const size_t name = content.find("aws_secret_access_key = ");
    ASSERT_NE(name, std::string::npos) << content.substr(content.size() - 200);
    const std::string after = content.substr(name + 24, 10);
    EXPECT_TRUE(after == "[REDACTED]" || after.find('[') == std::string::npos) << content.substr(content.size() - 200);
  }
}

// Only the head of a document is read, whatever its size: a README of a
// terabyte (sparse, taking no disk) is cut as a small one is, its marker
// naming its size in bytes, since its characters were never counted.
TEST(DocPack, OnlyTheHeadOfAHugeDocumentIsRead) {
  TempDir dir;
  const std::filesystem::path root = dir.path();
  write(root / "README.md", "# Huge\n\nIt starts like any other.\n\n");
  std::filesystem::resize_file(root / "README.md", uintmax_t{1} << 40);
  const Json pack = handle_build_doc_pack(root, std::vector<std::string>{"readme"}, 16000);
  ASSERT_EQ(pack["total_files"], 1) << pack.dump().substr(0, 300);
  const std::string content = pack["docs"][0]["content"];
  EXPECT_EQ(content.rfind("# Huge\n\nIt starts like any other.\n\n", 0), 0u);
  EXPECT_TRUE(kit::ends_with(content, "\n\n... (truncated, 1099511627776 bytes)")) << content.substr(8000);
  EXPECT_EQ(pack["summary"], "It starts like any other.");
  // One read whole names its length in characters, as before.
  write(root / "README.md", std::string(9000, 'z'));
  const std::string whole =
      handle_build_doc_pack(root, std::vector<std::string>{"readme"}, 16000)["docs"][0]["content"];
  EXPECT_TRUE(kit::ends_with(whole, "\n\n... (truncated, 9000 total chars)")) << whole.substr(8000);
}

// ---- memories ----------------------------------------------------------------------

TEST_F(HandlersTest, MemoriesListByCategoryAndCutLongValues) {
  Repository& repo = shop_->repo();
  const std::string long_value(101, 'v');
  EXPECT_EQ(handle_remember(repo, "store", "a", long_value, std::nullopt)["category"], "general");
  handle_remember(repo, "store", "b", "2", "design");
  EXPECT_EQ(handle_remember(repo, "store", " ", "x", std::nullopt)["error"],
            "Both 'key' and 'value' are required (non-empty) for store action");

  Json all = handle_remember(repo, "list", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(all["total_count"], 2);
  Json general = handle_remember(repo, "list", std::nullopt, std::nullopt, "general");
  ASSERT_EQ(general["total_count"], 1);
  EXPECT_EQ(general["memories"][0]["value"], std::string(100, 'v') + "...");
  EXPECT_EQ(handle_remember(repo, "list", std::nullopt, std::nullopt, "design")["memories"][0]["key"], "b");
  EXPECT_EQ(handle_remember(repo, "recall", "a", std::nullopt, std::nullopt)["value"], long_value);

  // A store over an existing key replaces value and category.
  handle_remember(repo, "store", "b", "3", "general");
  EXPECT_EQ(handle_remember(repo, "list", std::nullopt, std::nullopt, "design")["total_count"], 0);
  EXPECT_EQ(handle_remember(repo, "Store", "b", "3", std::nullopt)["error"],
            "Unknown action: Store. Must be one of: store, recall, list, forget");
  handle_remember(repo, "forget", "a", std::nullopt, std::nullopt);
  handle_remember(repo, "forget", "b", std::nullopt, std::nullopt);

  for (int i = 0; i < 60; ++i) handle_remember(repo, "store", "k" + std::to_string(i), "v", std::nullopt);
  all = handle_remember(repo, "list", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(all["total_count"], 60);
  EXPECT_EQ(all["returned"], 50);
  EXPECT_EQ(all["truncated"], true);
  repo.db().execute("DELETE FROM memories");
}

// ---- stack traces ------------------------------------------------------------------

TEST_F(HandlersTest, TraceFormatsAndBudget) {
  Repository& repo = shop_->repo();
  // Each frame resolves to place_order (lines 4-6 of app/services/orders.py).
  const std::vector<std::string> frames = {
      "ERROR x File \"app/services/orders.py\", line 5, in place_order",
      "at place (app/services/orders.py:5:10)",
      "    at async app/services/orders.ts:5",
      "app/services/orders.py:5",
      "app/services/orders.py line 5",
      "C:\\work\\app\\services\\orders.py:5",
  };
  // A constructor's Node frame names its class, not a garbled file.
  const Json constructed = handle_map_trace_to_symbols(repo, "    at new Square (/srv/shop/web/shapes.ts:12:5)");
  EXPECT_EQ(constructed["matches"][0]["file"], "web/shapes.ts") << constructed.dump();
  EXPECT_EQ(constructed["matches"][0]["symbol"]["fqn"], "web.shapes.Square") << constructed.dump();
  for (const std::string& frame : frames) {
    const Json result = handle_map_trace_to_symbols(repo, frame);
    ASSERT_EQ(result["total_parsed"], 1) << frame;
    const Json& match = result["matches"][0];
    if (frame.find(".ts") != std::string::npos) {
      EXPECT_EQ(match["reason"], "File not found in index");
      continue;
    }
    EXPECT_EQ(match["matched"], true) << frame << " " << result.dump();
    EXPECT_EQ(match["symbol"]["fqn"], "app.services.orders.place_order") << frame;
  }

  EXPECT_EQ(handle_map_trace_to_symbols(repo, "  \n ")["error"], "Trace is required");
  std::string prose;
  for (int i = 0; i < 30; ++i) prose += "just words " + std::to_string(i) + "\n";
  EXPECT_EQ(handle_map_trace_to_symbols(repo, prose)["unmatched_lines"].size(), 20u);

  // Budget 0: no entry fits, not even a file not found, so nothing is shown
  // and the answer says what it left out.
  const std::string trace = "gone/x.py:1\napp/services/orders.py:5\napp/services/orders.py:9\n";
  const Json result = handle_map_trace_to_symbols(repo, trace, false, 0);
  EXPECT_EQ(result["matches"], Json::array());
  EXPECT_EQ(result["total_parsed"], 3);
  EXPECT_EQ(result["total_matched"], 0);
  // What the answer holds however little it is: the counts and the note.
  EXPECT_EQ(result["tokens_used"], sent_tokens(result));
  EXPECT_EQ(result["truncated"], true);
  EXPECT_EQ(result["frames_not_mapped"], 3);
  EXPECT_EQ(result["resume_line"], 1);
}

// However long the trace, and whether its frames are matched or not, the
// answer keeps within the budget, measured on the answer itself (four
// characters to a token, as the answer cap counts them), and says how many
// frames it did not map, from which line of the trace, and how to get them.
TEST_F(HandlersTest, TraceKeepsWithinTheBudgetAndSaysWhatItLeftOut) {
  Repository& repo = shop_->repo();
  // A long trace as Java prints one: a header, then frames of the project
  // and of libraries the index does not hold, after two blank lines; and
  // one of library frames alone.
  std::string mixed = "\n\nException in thread \"main\" java.lang.IllegalStateException: boom\n";
  std::string libraries = mixed;
  for (int i = 0; i < 1800; ++i) {
    const std::string library = "\tat org.lib.Runner.run(Runner.java:" + std::to_string(i) + ")\n";
    mixed += i % 10 == 0 ? "  File \"app/services/orders.py\", line 5, in place_order\n" : library;
    libraries += library;
  }
  struct Case {
    const std::string* trace;
    int64_t budget;
    bool callers;
  };
  const std::vector<Case> cases = {{&libraries, 500, false}, {&libraries, 100, false}, {&mixed, 100, false},
                                   {&mixed, 2000, false},    {&mixed, 2000, true},     {&mixed, 16000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.budget) + (c.callers ? " with callers" : "") +
                 (c.trace == &libraries ? " libraries" : " mixed"));
    Json result = handle_map_trace_to_symbols(repo, *c.trace, c.callers, c.budget);
    const auto shown = static_cast<int64_t>(result["matches"].size());
    // The entries as written, each within its share (an entry's estimate
    // rounds down by less than a token, and the list adds its separators),
    // and the whole answer as it is sent, with its fixed part (the few
    // unmatched lines, the counts, the hint) and the indentation.
    const auto entries_chars = static_cast<int64_t>(kit::json_dumps(result["matches"]).size());
    EXPECT_LE(entries_chars, 4 * c.budget + 8 * shown) << entries_chars;
    // The answer as it is sent, next steps included, is within the budget
    // (one that holds no frame is the counts and the note alone), and its
    // estimate is of all of it.
    if (shown > 0) {
      EXPECT_LE(sent_tokens(result), c.budget);
    }
    EXPECT_EQ(result["tokens_used"], sent_tokens(result));
    // 100 tokens hold the counts and the note of what was left out, and no
    // frame beside them.
    if (c.budget >= 500) {
      EXPECT_GT(shown, 0);
    }
    EXPECT_EQ(result["total_parsed"], 1800);
    int64_t matched = 0;
    for (const Json& entry : result["matches"]) matched += entry["matched"] == true ? 1 : 0;
    EXPECT_EQ(result["total_matched"], matched);
    ASSERT_EQ(result["truncated"], true) << result.dump().substr(0, 400);
    EXPECT_EQ(result["frames_not_mapped"], 1800 - shown);
    // The first frame left out, on its line of the trace as given: three
    // lines come before the frames.
    const int64_t resume = result["resume_line"];
    EXPECT_EQ(resume, 3 + shown + 1);
    const std::string hint = result["hint"];
    EXPECT_NE(hint.find("the last " + std::to_string(1800 - shown) + " of the trace's 1800 frames, from line " +
                        std::to_string(resume) + " on"),
              std::string::npos)
        << hint;
    EXPECT_NE(hint.find("send the trace from line " + std::to_string(resume) + " on"), std::string::npos) << hint;
    EXPECT_EQ(hint.find("raise token_budget (at most 16000)") != std::string::npos, c.budget < 16000) << hint;
    EXPECT_EQ(hint.find("leave include_callers off") != std::string::npos, c.callers) << hint;
  }
  // A trace that fits says nothing of the kind.
  const Json whole = handle_map_trace_to_symbols(repo, "app/services/orders.py:5\nlib/Runner.java:3", false, 2000);
  EXPECT_FALSE(whole.contains("truncated"));
  EXPECT_FALSE(whole.contains("hint"));
}

// The frames a JVM prints, read for their file, line and method: a module
// or class loader before the class, nested classes, constructors, static
// initialisers, lambdas; a frame of a class resolves to its package's file
// before a file of the same name elsewhere. Frames without a line name no
// location, and a Kotlin frame is read as one, not as a file name.
TEST(TraceFrames, JvmFormsAreRead) {
  TempDir source;
  write(source.path() / "src/main/java/com/acme/Cache.java",
        "package com.acme;\n"                                     // 1
        "\n"                                                      // 2
        "public class Cache {\n"                                  // 3
        "    static final Cache INSTANCE;\n"                      // 4
        "    static {\n"                                          // 5
        "        INSTANCE = new Cache();\n"                       // 6
        "    }\n"                                                 // 7
        "\n"                                                      // 8
        "    private final java.util.Map<String, Node> nodes;\n"  // 9
        "\n"                                                      // 10
        "    public Cache() {\n"                                  // 11
        "        nodes = new java.util.HashMap<>();\n"            // 12
        "    }\n"                                                 // 13
        "\n"                                                      // 14
        "    public void put(String key) {\n"                     // 15
        "        Runnable r = () -> {\n"                          // 16
        "            nodes.put(key, new Node(key));\n"            // 17
        "        };\n"                                            // 18
        "        r.run();\n"                                      // 19
        "    }\n"                                                 // 20
        "\n"                                                      // 21
        "    static class Node {\n"                               // 22
        "        final String key;\n"                             // 23
        "\n"                                                      // 24
        "        Node(String key) {\n"                            // 25
        "            this.key = key;\n"                           // 26
        "        }\n"                                             // 27
        "\n"                                                      // 28
        "        String describe() {\n"                           // 29
        "            return key;\n"                               // 30
        "        }\n"                                             // 31
        "    }\n"                                                 // 32
        "}\n");
  // Of the same name, in another package, and first in path order.
  write(source.path() / "src/main/java/com/aaa/Cache.java",
        "package com.aaa;\n\npublic class Cache {\n" + std::string(30, '\n') + "    void other() {}\n}\n");
  // A name that only ends as another file's name, first in path order.
  write(source.path() / "src/main/java/com/aaa/BigNode.java", "class BigNode {\n    void run() {}\n}\n");
  write(source.path() / "src/main/java/com/zzz/Node.java", "class Node {\n    void run() {}\n}\n");
  testing_support::IndexedProject project(source.path());
  const std::string cls = "src.main.java.com.acme.Cache.Cache";
  struct Case {
    std::string frame;
    std::string file;  // as written in the trace, or the matched path
    int64_t line;
    std::string fqn;  // "": not found in the index
  };
  const std::string path = "src/main/java/com/acme/Cache.java";
  const std::vector<Case> cases = {
      {"\tat com.acme.Cache.<clinit>(Cache.java:6)", path, 6, cls},
      {"\tat app//com.acme.Cache.<init>(Cache.java:12)", path, 12, cls + ".Cache"},
      {"\tat com.acme.Cache.lambda$put$0(Cache.java:17)", path, 17, cls + ".put"},
      {"\tat com.acme.Cache$Node.<init>(Cache.java:26)", path, 26, cls + ".Node.Node"},
      {"\tat com.acme.Cache$Node.describe(Cache.java:30)", path, 30, cls + ".Node.describe"},
      {"at com.acme.Cache.access$000(Cache.java:17)", path, 17, cls + ".put"},
      {"\tat java.base/java.util.HashMap.<init>(HashMap.java:123)", "HashMap.java", 123, ""},
      {"\tat java.base@17.0.2/java.lang.Thread.run(Thread.java:833)", "Thread.java", 833, ""},
      {"\tat com.acme.MainKt.main(Main.kt:5)", "Main.kt", 5, ""},
      // A package the folders hold only in part is another package: its
      // class is none of the index's.
      {"\tat org.acme.Cache$Node.describe(Cache.java:30)", "Cache.java", 30, ""},
      // No package: the file of that very name, not one whose name ends so.
      {"\tat Node.run(Node.java:2)", "src/main/java/com/zzz/Node.java", 2, "src.main.java.com.zzz.Node.Node.run"},
  };
  std::string trace = "Exception in thread \"main\" java.lang.NullPointerException\n";
  for (const Case& c : cases) trace += c.frame + "\n";
  trace += "\tat jdk.internal.reflect.NativeMethodAccessorImpl.invoke0(Native Method)\n";
  trace += "\tat com.acme.Cache.put(Unknown Source)\n";
  const Json result = handle_map_trace_to_symbols(project.repo(), trace, false, 16000);
  ASSERT_EQ(result["total_parsed"], static_cast<int64_t>(cases.size())) << result.dump();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.frame);
    const Json& entry = result["matches"][i];
    EXPECT_EQ(entry["file"], c.file);
    EXPECT_EQ(entry["line"], c.line);
    if (c.fqn.empty()) {
      EXPECT_EQ(entry["reason"], "File not found in index");
    } else {
      EXPECT_EQ(entry["symbol"]["fqn"], c.fqn) << entry.dump();
    }
  }
  EXPECT_EQ(result["unmatched_lines"],
            Json::array({"Exception in thread \"main\" java.lang.NullPointerException",
                         "at jdk.internal.reflect.NativeMethodAccessorImpl.invoke0(Native Method)",
                         "at com.acme.Cache.put(Unknown Source)"}));
}

// A frame's file is the indexed file whose whole path the frame's path ends
// in (or that ends in the frame's), the longest such match winning; a path
// that shares only its last parts with indexed files, or that several end
// in alike, is matched to none of them and the answer says so. PHP's own
// trace form is read.
TEST(TraceFrames, FilesAreMatchedByTheirWholePath) {
  TempDir source;
  const std::string two_lines = "def a():\n    return 1\n";
  write(source.path() / "lib/thor/shell/basic.rb", "class Basic\n  def ask\n    1\n  end\nend\n");
  write(source.path() / "lib/thor/line_editor/basic.rb", "class Editor\n  def readline\n    1\n  end\nend\n");
  write(source.path() / "src/_cookbook/mod.rs", "pub fn cook() {\n    let x = 1;\n}\n");
  write(source.path() / "src/error/mod.rs", "pub fn format() {\n    let x = 1;\n}\n");
  write(source.path() / "src/v4/classic/coerce.ts", "export function number() {\n  return 1;\n}\n");
  write(source.path() / "tests/fixtures/proj/Main.java", "class Main {\n  void main() {}\n}\n");
  write(source.path() / "Application.php",
        "<?php\nclass Application {\n  public function doRunCommand() {\n    return 1;\n  }\n}\n");
  write(source.path() / "a/x/util.py", two_lines);
  write(source.path() / "b/x/util.py", two_lines);
  testing_support::IndexedProject project(source.path());
  struct Case {
    std::string frame;
    std::string file;  // the matched path, or the path as written
    std::string fqn;   // "": matched to no file
    std::string nearest = "";
  } cases[] = {
      {"/var/lib/gems/3.1.0/gems/thor-1.2.1/lib/thor/shell/basic.rb:3:in `ask'", "lib/thor/shell/basic.rb",
       "lib.thor.shell.basic.Basic.ask"},
      {"   0: clap::error::format\n             at /home/u/clap/src/error/mod.rs:2:5", "src/error/mod.rs",
       "src.error.mod.format"},
      {"src/error/mod.rs:2", "src/error/mod.rs", "src.error.mod.format"},
      {"    at number (/srv/app/node_modules/zod/src/v4/mini/coerce.ts:2:17)",
       "/srv/app/node_modules/zod/src/v4/mini/coerce.ts", "", "src/v4/classic/coerce.ts"},
      {"\tat com.acme.app.Main.main(Main.java:2)", "Main.java", "", "tests/fixtures/proj/Main.java"},
      {"#0 /srv/app/vendor/symfony/console/Application.php(4): "
       "Symfony\\Component\\Console\\Application->doRunCommand(Object(Command), Object(ArgvInput))",
       "Application.php", "Application.Application.doRunCommand"},
      {"File \"/opt/site/a/x/util.py\", line 2, in a", "a/x/util.py", "a.x.util.a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    const Json result = handle_map_trace_to_symbols(project.repo(), c.frame, false, 16000);
    ASSERT_EQ(result["total_parsed"], 1) << result.dump();
    const Json& entry = result["matches"].back();
    EXPECT_EQ(entry["file"], c.file) << entry.dump();
    if (c.fqn.empty()) {
      EXPECT_EQ(entry["matched"], false);
      EXPECT_EQ(entry["reason"], "File not found in index");
      EXPECT_EQ(entry.value("nearest_file", ""), c.nearest);
    } else {
      EXPECT_EQ(entry["matched"], true) << entry.dump();
      EXPECT_EQ(entry["symbol"]["fqn"], c.fqn);
    }
  }
  // Two files that the frame's path ends in alike: neither is taken, both
  // are named.
  const Json both = handle_map_trace_to_symbols(project.repo(), "x/util.py:2", false, 16000);
  const Json& entry = both["matches"][0];
  EXPECT_EQ(entry["matched"], false);
  EXPECT_EQ(entry["reason"], "2 indexed files end in this path; give more of it to choose one");
  EXPECT_EQ(entry["candidates"], Json::array({"a/x/util.py", "b/x/util.py"}));
}

TEST_F(HandlersTest, TraceEndsWhenTheCallerGivesUpAndSkipsWhatIsNoFrame) {
  Repository& repo = shop_->repo();
  std::string trace;
  for (int i = 0; i < 2000; ++i) trace += "app/services/orders.py:5\n";
  std::stop_source gave_up;
  gave_up.request_stop();
  EXPECT_THROW(handle_map_trace_to_symbols(repo, trace, false, 2000, std::nullopt, gave_up.get_token()), rt::Cancelled);

  // Every frame of one file resolves (the file is looked up once).
  const Json mapped = handle_map_trace_to_symbols(repo, trace, false, 1000000);
  EXPECT_EQ(mapped["total_parsed"], 2000);
  EXPECT_EQ(mapped["total_matched"], 2000);

  // Frames of more distinct files than a trace holds are not looked up
  // (under a budget that holds every entry).
  std::string many_files;
  for (int i = 0; i < 300; ++i) many_files += "gone/f" + std::to_string(i) + ".py:1\n";
  const Json wide = handle_map_trace_to_symbols(repo, many_files + "app/services/orders.py:5", false, 1000000);
  ASSERT_EQ(wide["matches"].size(), 301u);
  EXPECT_EQ(wide["matches"][199]["reason"], "File not found in index");
  EXPECT_EQ(wide["matches"][200]["reason"], "Not looked up: the trace names more than 200 files");
  EXPECT_EQ(wide["matches"][300]["reason"], "Not looked up: the trace names more than 200 files");

  // A line far longer than any frame is not matched at all, and is shown by
  // its start.
  const std::string minified = std::string(5000, 'x') + " app/services/orders.py:5";
  const Json skipped = handle_map_trace_to_symbols(repo, minified + "\napp/services/orders.py:5");
  EXPECT_EQ(skipped["total_parsed"], 1);
  ASSERT_EQ(skipped["unmatched_lines"].size(), 1u);
  EXPECT_EQ(skipped["unmatched_lines"][0], std::string(200, 'x') + "...");
}

}  // namespace
}  // namespace zn
