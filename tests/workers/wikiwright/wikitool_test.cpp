// The wiki tool's actions over a real indexed project and its real wiki:
// the dispatcher's answers and refusals, page reads and the export with
// unusable page files, the lint log line, the default-branch gate, the
// agent-session actions, and questions in the three modes against a
// scripted loopback chat service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engines/embedding/embedding.hpp"
#include "kit/text.hpp"
#include "models/file.hpp"
#include "storage/repository/repository.hpp"
#include "workers/wikiwright/tool_fixture.hpp"

namespace zn {
namespace {

using kit::Json;
using testing_support::chat_reply;
using testing_support::HttpStub;
using testing_support::slurp;
using testing_support::spit;
using testing_support::StubReply;
using testing_support::TempDir;
using testing_support::ToolShop;
namespace fs = std::filesystem;

// The built shop is shared by the read-only tests; writers make their own.
// A static object, not a leaked one, so its folder is removed at exit.
ToolShop& shared_shop() {
  // The shop is built on the first call and handed out again afterwards, so indexing and the wiki
  // build are paid for once. Each later caller sees the same database, files and wiki_ settings,
  // so a test that changes one of these through the reference would alter the results of tests
  // that run after it.
  static ToolShop shop;
  return shop;
}

// Names come out in the object's own iteration order and callers compare whole vectors, so a check
// built on this pins the order of an answer's keys as well as their presence. Adding, dropping or
// moving a key in an answer breaks those checks.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// ---- dispatch, status, list -----------------------------------------------------------------

TEST(WikiTool, UnknownActionsAndMissingPageIdsAreAnsweredNotRaised) {
  ToolShop& t = shared_shop();
  WikiRequest r = t.request();
  // Action names are matched by exact case: "Status" is refused although "status" is in the list
  // the message gives.
  EXPECT_EQ(t.call("Status", r)["error"],
            "Unknown action: Status. Must be one of: ask, generate, status, list, read, export, lint, plan, "
            "page_context, save_page");
  // Whole objects are compared, so a refusal holds the error and nothing else. The wording also
  // differs between read and page_context, and callers see each as it stands here.
  EXPECT_EQ(t.call("read", r), Json({{"error", "page_id is required for action='read'"}}));
  EXPECT_EQ(t.call("page_context", r), Json({{"error", "page_id is required for page_context"}}));
  r.page_id = "no-such-page";
  EXPECT_EQ(t.call("read", r), Json({{"error", "Wiki page not found: no-such-page"}, {"page_id", "no-such-page"}}));
  // The page_id set for the read above is still in the request. It does not help ask, which
  // refuses because the query is missing.
  EXPECT_EQ(t.call("ask", r), Json({{"error", "query is required for action='ask'"}}));
}

TEST(WikiTool, StatusOfABuiltAndOfANeverBuiltBranch) {
  ToolShop& t = shared_shop();
  const Json built = t.call("status", t.request());
  // The expected list is not alphabetical: status answers keep the order in which their members
  // are written, and this comparison holds them to it.
  EXPECT_EQ(keys(built),
            (std::vector<std::string>{"built", "branch", "enabled", "configured", "pages", "files_covered",
                                      "total_sources", "coverage_pct", "last_built", "model", "stale_pages"}));
  EXPECT_EQ(built["built"], true);
  EXPECT_EQ(built["pages"], static_cast<int64_t>(t.pages().size()));
  EXPECT_GT(built["files_covered"].get<int64_t>(), 0);
  // Covered files are a subset of the indexed sources, so the count may reach total_sources but
  // not pass it.
  EXPECT_LE(built["files_covered"].get<int64_t>(), built["total_sources"].get<int64_t>());
  EXPECT_EQ(built["stale_pages"], Json::array());
  EXPECT_TRUE(built["last_built"].is_string());

  // This branch has no wiki and the request no wiki section. Status still answers with the usual
  // members instead of an error: counts are 0, last_built and model are null rather than empty
  // strings, and both enabled and configured read false.
  WikiRequest none = t.request("feature");
  none.wiki_config = nullptr;
  const Json fresh = t.call("status", none);
  EXPECT_EQ(fresh["built"], false);
  EXPECT_EQ(fresh["enabled"], false);
  EXPECT_EQ(fresh["configured"], false);
  EXPECT_EQ(fresh["pages"], 0);
  EXPECT_EQ(fresh["files_covered"], 0);
  EXPECT_EQ(fresh["last_built"], nullptr);
  EXPECT_EQ(fresh["model"], nullptr);
  EXPECT_EQ(fresh["stale_pages"], Json::array());
}

TEST(WikiTool, WhileTheWikiIsOffEveryAnswerSaysSoAndHowToTurnItOn) {
  // The test switches wiki_ off and on again, so it needs a shop of its own.
  ToolShop t;
  t.shop.wiki_.enabled = Json(false);
  // The id is read before the cases are made because their lambdas capture it by reference; it has
  // to live until the last case has run.
  const std::string page_id = t.pages().front()["page_id"];
  struct Case {
    std::string action;
    // Fills in what the action requires. Without it a case such as read would end in a refusal,
    // and refusals carry no notice.
    std::function<void(WikiRequest&)> set;
  };
  // Ask is listed twice because it answers along different paths without and with a query vector,
  // and the notice has to be on both.
  const std::vector<Case> cases{
      {"status", [](WikiRequest&) {}},
      {"list", [](WikiRequest&) {}},
      {"read", [&](WikiRequest& r) { r.page_id = page_id; }},
      {"export", [](WikiRequest&) {}},
      {"lint", [](WikiRequest&) {}},
      {"plan", [](WikiRequest&) {}},
      {"page_context", [&](WikiRequest& r) { r.page_id = page_id; }},
      {"ask", [&](WikiRequest& r) { r.query = "orders"; }},
      {"ask",
       [&](WikiRequest& r) {
         r.query = "orders";
         r.query_embedding = t.embed("orders");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    // Each case starts from a new request, so a page_id or query set for one action cannot leak
    // into the next.
    WikiRequest r = t.request();
    c.set(r);
    const Json answer = t.call(c.action, r);
    ASSERT_FALSE(answer.contains("error")) << answer.dump().substr(0, 500);
    EXPECT_EQ(answer["wiki_off"], std::string(WIKI_OFF_NOTICE));
  }
  // The notice has to be enough to act on by itself: the setting that is off, the call and the
  // environment variable that turn it on, the key for a model, and the plan and save_page route
  // that an agent session can take.
  for (const char* part : {"wiki.enabled is false", "config(action=\"set\", section=\"wiki\", key=\"enabled\"",
                           "ZELTO_WIKI_ENABLED", "ZELTO_LLM_API_KEY", "wiki(action=\"plan\")", "save_page"}) {
    EXPECT_NE(WIKI_OFF_NOTICE.find(part), std::string_view::npos) << part;
  }
  // A refusal is about the request: it carries no notice. Nor does an answer
  // to a caller without the section, or one whose wiki is on.
  WikiRequest bad = t.request();
  // The wiki is still switched off at this point, so the exact match shows that the refusal stays
  // free of the wiki_off member.
  EXPECT_EQ(t.call("read", bad), Json({{"error", "page_id is required for action='read'"}}));
  WikiRequest bare = t.request();
  bare.wiki_config = nullptr;
  EXPECT_FALSE(t.call("status", bare).contains("wiki_off"));
  t.shop.wiki_.enabled = Json(true);
  EXPECT_FALSE(t.call("status", t.request()).contains("wiki_off"));
}

TEST(WikiAsk, AQuestionToAWikiWithoutPagesSaysSo) {
  ToolShop t;
  // Chunks are stored under the row id of their page, so they are deleted first and no chunk is
  // left pointing at a page that is gone. The page files on disk stay, which shows that ask judges
  // an empty wiki by its records.
  t.shop.repo().db().execute("DELETE FROM wiki_chunks");
  t.shop.repo().db().execute("DELETE FROM wiki_pages");
  WikiRequest r = t.request();
  r.query = "how are orders placed";
  // A vector is supplied so that the note is about the empty wiki; without one, ask would report
  // the missing embedding instead.
  r.query_embedding = t.embed(*r.query);
  const Json answer = t.call("ask", r);
  EXPECT_EQ(answer["answer"], nullptr);
  EXPECT_EQ(answer["sections"], Json::array());
  EXPECT_EQ(answer["note"],
            "The wiki of branch 'main' has no pages to answer from; wiki(action=\"status\") tells whether it is "
            "built.");
}

TEST(WikiTool, StatusReportsPagesWhoseSourcesChangedAsStale) {
  ToolShop t;
  // The index's stored hash of one documented source changes: its pages are stale.
  const Json page = t.pages().front();
  // Picks the first source of the first page that has any. The array test comes before the empty
  // test because a page's source_files need not hold a list.
  std::string source;
  for (const Json& p : t.pages()) {
    if (p["source_files"].is_array() && !p["source_files"].empty()) {
      source = p["source_files"][0].get<std::string>();
      break;
    }
  }
  // With an empty path the update below would match no row, and the failure would then wrongly
  // point at the staleness check.
  ASSERT_FALSE(source.empty());
  // Only the index row changes; the file on disk and the page records stay as they were. Staleness
  // therefore comes from comparing the hashes a page recorded for its sources with the hashes the
  // index holds now.
  t.shop.repo().db().execute("UPDATE files SET content_hash = 'changed' WHERE path = ?", {source});
  const Json status = t.call("status", t.request());
  ASSERT_FALSE(status["stale_pages"].empty());
  // Filed research notes are pages too, with level "note", and they must not turn up among the
  // stale ones.
  for (const Json& id : status["stale_pages"]) {
    const Json row = t.shop.row(id.get<std::string>());
    EXPECT_NE(row["level"], "note");
  }
}

TEST(WikiTool, ListWindows) {
  ToolShop& t = shared_shop();
  const auto total = static_cast<int64_t>(t.pages().size());
  // Three pages are the least that make the windows below differ: the first one, of two items,
  // must leave something over.
  ASSERT_GE(total, 3);
  // One window into the list, and what it should return: the number of items, and whether pages
  // remain after it.
  struct Case {
    int64_t offset, limit;
    int64_t items;
    bool truncated, has_more;
  };
  // With 5 pages, for example, offset 0 and limit 2 give 2 items with more to come, and offset 1
  // with limit 200 gives the remaining 4. An offset at or past the end gives an empty window, not
  // an error.
  for (const Case& c : std::vector<Case>{{0, 2, 2, total > 2, total > 2},
                                         {1, 200, total - 1, false, false},
                                         {total, 50, 0, false, false},
                                         {total + 10, 50, 0, false, false}}) {
    WikiRequest r = t.request();
    r.offset = c.offset;
    r.limit = c.limit;
    const Json list = t.call("list", r);
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(list["pages"].size(), static_cast<size_t>(c.items));
    // The total counts all pages of the branch whatever the window, so a caller paging through can
    // tell how far to go even from an empty window.
    EXPECT_EQ(list["total_count"], total);
    EXPECT_EQ(list["truncated"], c.truncated);
    EXPECT_EQ(list["has_more"], c.has_more);
  }
  // A list item describes its page without the page's text; the text takes a read. The key order
  // is pinned here as well.
  const Json item = t.call("list", t.request())["pages"][0];
  EXPECT_EQ(keys(item), (std::vector<std::string>{"page_id", "title", "level", "importance", "parent_section",
                                                  "source_files_count", "generated_at"}));
}

// ---- read and export with unusable page files ------------------------------------------------

TEST(WikiTool, ReadAndExportFallBackToTheRecordForUnusablePageFiles) {
  // Page files are overwritten and replaced by a link below, so the shared shop cannot be used.
  ToolShop t;
  const std::vector<Json> pages = t.pages();
  // Three different pages are needed: one left alone, one given bytes that are not UTF-8, and one
  // turned into a symbolic link. The rows are fetched once, so the indexes keep meaning the same
  // pages.
  ASSERT_GE(pages.size(), 3u);
  const fs::path dir = wiki_dir_for(t.shop.root(), "main");
  const std::string good = pages[0]["page_id"];
  const std::string binary = pages[1]["page_id"];
  const std::string linked = pages[2]["page_id"];
  spit(dir / pages[1]["rel_path"].get<std::string>(), std::string("# bad \xff\xfe page\n"));
  const fs::path link = dir / pages[2]["rel_path"].get<std::string>();
  // The page file has to go first: create_symlink throws when its path already exists.
  fs::remove(link);
  // The target lies inside the repository but outside the wiki directory, so being within the
  // repository is not enough for a linked page to be read.
  spit(t.shop.root() / "outside.md", "# secret outside the wiki\n");
  fs::create_symlink(t.shop.root() / "outside.md", link);

  WikiRequest r = t.request();
  r.page_id = good;
  const Json read = t.call("read", r);
  // For a usable file the content is the text on disk, character for character, not a copy kept in
  // the record.
  EXPECT_EQ(read["content"], slurp(dir / pages[0]["rel_path"].get<std::string>()));
  EXPECT_EQ(keys(read),
            (std::vector<std::string>{"page_id", "title", "content", "citations", "source_files", "related_pages"}));
  for (const std::string& id : {binary, linked}) {
    r.page_id = id;
    const Json fallback = t.call("read", r);
    // A page whose file cannot be used still answers: the summary from its record takes the place
    // of the content, without an error.
    EXPECT_EQ(fallback["content"], t.shop.row(id)["summary"]) << id;
  }

  const Json exported = t.call("export", t.request());
  EXPECT_EQ(exported["status"], "ok");
  // Both unusable pages still count and still have a place in the bundle.
  EXPECT_EQ(exported["pages"], static_cast<int64_t>(pages.size()));
  const std::string bundle = exported["markdown_bundle"];
  EXPECT_EQ(bundle.find("secret outside"), std::string::npos);
  EXPECT_EQ(bundle.find("\xff"), std::string::npos);
  const Json& row = t.shop.row(binary);
  // In the bundle a page that fell back is rendered as its title as a heading, a blank line, its
  // summary and a newline. A summary that is null counts as empty text, so the heading still
  // stands.
  EXPECT_NE(bundle.find("# " + row["title"].get<std::string>() + "\n\n" +
                        (row["summary"].is_string() ? row["summary"].get<std::string>() : "") + "\n"),
            std::string::npos);
  // The separator goes between pages only: three pages give two separators and so three pieces. A
  // separator after the last page would add a piece and fail the comparison.
  EXPECT_EQ(kit::split(bundle, "\n\n---\n\n").size(), pages.size());
  EXPECT_TRUE(exported["manifest"].is_object());
  EXPECT_FALSE(exported["manifest"].empty());
}

TEST(WikiTool, ExportPassesAnyManifestJsonAndReadsABrokenOneAsEmpty) {
  ToolShop t;
  const fs::path manifest = wiki_dir_for(t.shop.root(), "main") / "manifest.json";
  // Any JSON that parses is passed on as it is, even an array where an object is usual. Text that
  // does not parse and bytes that are not UTF-8 both come out as an empty object.
  for (const auto& [text, expected] : std::vector<std::pair<std::string, Json>>{
           {"[1, 2]", Json::array({1, 2})}, {"{not json", Json::object()}, {"\xff\xfe", Json::object()}}) {
    // The same shop serves all the cases, because export reads the manifest file anew on each
    // call.
    spit(manifest, text);
    EXPECT_EQ(t.call("export", t.request())["manifest"], expected) << text;
  }
  // A missing manifest gives the same empty object as a broken one, so callers need no separate
  // case for it.
  fs::remove(manifest);
  EXPECT_EQ(t.call("export", t.request())["manifest"], Json::object());
  // Exporting a branch that was never built is not an error: it gives zero pages and an empty
  // bundle.
  const Json empty = t.call("export", t.request("feature"));
  EXPECT_EQ(empty["pages"], 0);
  EXPECT_EQ(empty["markdown_bundle"], "");
}

// ---- lint ------------------------------------------------------------------------------------

TEST(WikiTool, LintReturnsTheLintResultAndLogsItsSummary) {
  // Lint adds a line to the wiki's log file, so this test keeps to its own shop.
  ToolShop t;
  const Json lint = t.call("lint", t.request());
  ASSERT_TRUE(lint.contains("findings"));
  const Json summary = lint["summary"];
  const std::string log = slurp(wiki_dir_for(t.shop.root(), "main") / "log.md");
  // Stripping takes off the newline that ends the log, so the last element is the line lint has
  // just written and not an empty one.
  const std::string last = kit::splitlines(kit::strip(log)).back();
  // The log line spells its counts like a Python dict, for instance {'high': 2, 'low': 1}, and a
  // lint without findings gives {}. The parts are joined in the order of the summary's own
  // members, so the log has to list them in that order too.
  std::string severities = "{}";
  if (summary.contains("by_severity") && !summary["by_severity"].empty()) {
    std::vector<std::string> parts;
    for (const auto& [severity, count] : summary["by_severity"].items()) {
      parts.push_back("'" + severity + "': " + std::to_string(count.get<int64_t>()));
    }
    severities = "{" + kit::join(parts, ", ") + "}";
  }
  // Only the end of the line is compared; whatever stands before the closing bracket is left open.
  // llm_tier=False follows the same Python spelling.
  EXPECT_TRUE(kit::ends_with(last, "] lint | findings=" + std::to_string(summary["findings"].get<int64_t>()) +
                                       " by_severity=" + severities + " llm_tier=False"))
      << last;
}

// ---- generation and the agent-session actions --------------------------------------------------

TEST(WikiTool, DefaultBranchGateAndMissingComponents) {
  // Each action here ends as skipped or unavailable before it builds or saves anything, so the
  // shared shop stays as it was.
  ToolShop& t = shared_shop();
  // A branch other than the default: skipped before anything else is looked at.
  for (const char* action : {"generate", "plan", "save_page"}) {
    WikiRequest r = t.request("feature/x");
    // With the engine missing as well, the request has two reasons to stop. Getting "skipped" and
    // not "unavailable" is what shows that the branch check comes first.
    r.embedding_engine = nullptr;
    const Json skip = t.call(action, r);
    EXPECT_EQ(skip["status"], "skipped") << action;
    // The message names 'main' because ToolShop renames the repository's branch to main before it
    // builds the wiki.
    EXPECT_EQ(skip["message"],
              "wiki.default_branch_only is enabled \u2014 zevo-dezu only generates on the default branch 'main'. "
              "Branch 'feature/x' was ignored. Switch to 'main' or set wiki.default_branch_only=false.");
  }
  // page_context is not gated; without an engine every generator action is unavailable.
  WikiRequest r = t.request("feature/x");
  r.embedding_engine = nullptr;
  r.page_id = "overview";
  EXPECT_EQ(t.call("page_context", r),
            Json({{"status", "unavailable"},
                  {"message", "wiki agent actions require the embedding engine and configuration"}}));
  // On the default branch the gate lets the request through, and the missing generation section
  // then makes the action unavailable. The engine is still set, so each component is required on
  // its own.
  WikiRequest main = t.request();
  main.generation_config = nullptr;
  EXPECT_EQ(t.call("generate", main)["status"], "unavailable");
  EXPECT_EQ(t.call("plan", main)["status"], "unavailable");
}

TEST(WikiTool, GenerateBuildsAndAgentActionsReachTheGenerator) {
  ToolShop t;
  WikiRequest r = t.request();
  // The shop already has an up-to-date wiki; force asks for its pages to be worked through all the
  // same.
  r.force = true;
  const Json generated = t.call("generate", r);
  EXPECT_EQ(generated["status"], "completed");
  // The expected keys are taken from an empty WikiBuildResult, so a member added to to_dict is
  // expected here without an edit. The answer has to put status before them.
  std::vector<std::string> expected{"status"};
  for (const std::string& key : keys(WikiBuildResult{}.to_dict())) expected.push_back(key);
  EXPECT_EQ(keys(generated), expected);
  // A forced page whose text comes out the same may count as unchanged instead of built, so only
  // the sum is sure to be above zero.
  EXPECT_GT(generated["pages_built"].get<int64_t>() + generated["pages_unchanged"].get<int64_t>(), 0);
  // The request carries no chat client, so the build goes through without a model.
  EXPECT_EQ(generated["used_llm"], false);

  const Json plan = t.call("plan", t.request());
  ASSERT_FALSE(plan.contains("error")) << plan.dump();
  EXPECT_TRUE(plan.contains("build_order"));

  WikiRequest save = t.request();
  save.page_id = t.pages().front()["page_id"];
  // The page_id is valid, which leaves the missing content as the only reason to refuse.
  EXPECT_EQ(t.call("save_page", save), Json({{"error", "content is required"}}));
  WikiRequest context = t.request();
  context.page_id = "no-such-page";
  // page_context looks the id up in the plan, not among the stored pages, so its error differs
  // from the "Wiki page not found" that read gives for the same id.
  EXPECT_EQ(t.call("page_context", context)["error"], "page 'no-such-page' is not in the current plan");
}

// A generate under way shows in a status asked meanwhile with the same
// progress, with how far it got; once it has ended, it no longer shows, and
// the generate says what it came to.
TEST(WikiTool, AStatusAskedDuringAGenerateShowsItsProgress) {
  ToolShop t;
  HttpStub stub;
  // Every answer waits for the test to open the gate.
  stub.set_handler([](const testing_support::StubRequest&) {
    StubReply reply = chat_reply("Orders are placed here [app/legacy.py:L1].");
    // The body is copied into a piece held back until the gate opens, and only then cleared.
    // Clearing it first would leave an empty piece to send.
    reply.chunks = {testing_support::StubPiece{.bytes = reply.body, .after_gate = 1}};
    reply.body.clear();
    return reply;
  });
  LLMClient chat(testing_support::stub_chat_config(stub));
  WikiRequest generate = t.request();
  // Without force the finished wiki could leave nothing to write, no chat request would be made,
  // and the wait below would have nothing to wait for.
  generate.force = true;
  generate.llm_client = &chat;
  // The generate and the status requests share this one object. It is the only link through which
  // the status learns of the running build.
  generate.build_progress = std::make_shared<WikiBuildProgress>();
  Json generated;
  // The thread works on locals captured by reference, so it must be joined before they go out of
  // scope. The result it writes is read only after the join, so it needs no lock.
  std::thread builder([&] { generated = t.call("generate", generate); });
  // Once a chat request has arrived the build is certainly under way, and it stays there because
  // the reply waits for the gate. Asking for the status earlier could find the build not yet
  // started.
  stub.wait_for_requests(1);
  WikiRequest status = t.request();
  status.build_progress = generate.build_progress;
  const Json running = t.call("status", status);
  const Json build = running.value("build", Json());
  // The checks between starting and joining the thread are EXPECTs. An ASSERT that returned here
  // would destroy a thread still joinable, and that ends the whole process.
  EXPECT_EQ(build.value("running", false), true) << running.dump();
  EXPECT_NE(build.value("phase", ""), "done");
  // Written with plus one, this means at most as many pages done as planned: with 5 planned, 5
  // done passes and 6 does not.
  EXPECT_LT(build.value("pages_done", -1), build.value("pages_planned", 0) + 1);
  // The gate has to open before the join, because the builder is waiting for the reply behind it.
  stub.open_gate();
  builder.join();
  EXPECT_EQ(generated["status"], "completed") << generated.dump();
  // The status still carries the same progress object, so it is the end of the build, and not a
  // missing link, that removes the member.
  EXPECT_FALSE(t.call("status", status).contains("build"));
}

TEST(WikiTool, AgentActionsOnALinkedWikiAnswerWhichPathAndWhy) {
  // The wiki directory, or the directory holding it, is a link to a folder
  // outside the repository: every agent action refuses it with a JSON error
  // naming the link, and nothing is written where it points.
  for (const char* linked : {"memory/zevo-dezu/main", "memory/zevo-dezu"}) {
    SCOPED_TRACE(linked);
    ToolShop t;
    TempDir outside;
    const fs::path link = t.shop.root() / linked;
    // The real directory is removed first so that a link can be made under its name. For the
    // parent directory this takes the wiki of every branch with it, hence a new shop for each
    // case.
    fs::remove_all(link);
    fs::create_directory_symlink(outside.path(), link);
    // The page_id and a content with citations are given to all three actions, so that none of
    // them can refuse for a missing field before it looks at the link.
    const std::string content =
        "# Overview\n\n[app/legacy.py:L1] [shared/lookup.py:L1] [web/shapes.ts:L1] "
        "[core/accounts.rs:L1] [app/services/orders.py:L1]\n";
    for (const char* action : {"plan", "page_context", "save_page"}) {
      WikiRequest r = t.request();
      r.page_id = "overview";
      r.content = content;
      const Json answer = t.call(action, r);
      ASSERT_EQ(keys(answer), std::vector<std::string>{"error"}) << action << ": " << answer.dump();
      const std::string error = answer["error"];
      // The error names the link inside the repository, the path the user can act on, rather than
      // the folder it points to.
      EXPECT_NE(error.find(link.string()), std::string::npos) << error;
      EXPECT_NE(error.find("never read or written through a symbolic link"), std::string::npos) << error;
    }
    EXPECT_TRUE(fs::is_empty(outside.path()));
  }
}

// ---- branches -----------------------------------------------------------------------------------

TEST(WikiTool, FallbackBranchesAreBuiltOnesInPreferenceOrder) {
  ToolShop& t = shared_shop();
  Repository& repo = t.shop.repo();
  // main is built; master and dev are not.
  config::WikiConfig wiki;
  // Of this list dev has no wiki, the empty name is no branch and the second dev is a repeat, so
  // main alone is left.
  wiki.branches = Json::array({"dev", "main", "", "dev"});
  EXPECT_EQ(_wiki_fallback_branches(repo, &wiki, "feature"), (std::vector<std::string>{"main"}));
  // Without a wiki section main is still found, so a fallback does not depend on configured
  // branches.
  EXPECT_EQ(_wiki_fallback_branches(repo, nullptr, "feature"), (std::vector<std::string>{"main"}));
  // The branch asked about is not a fallback for itself, and no other is built, so the list is
  // empty.
  EXPECT_EQ(_wiki_fallback_branches(repo, nullptr, "main"), (std::vector<std::string>{}));
  // A branch name never leaves the wiki root.
  for (const char* name : {"..", ".", "", "../../etc", "a/../../b"}) {
    // Whatever the name holds, it becomes a single directory directly under the wiki root:
    // "a/../../b" neither adds a level nor climbs one. The empty name and "." also get a directory
    // of their own instead of the root itself.
    const fs::path dir = wiki_dir_for("/r", name);
    EXPECT_EQ(dir.parent_path(), fs::path("/r/memory/zevo-dezu")) << name;
    EXPECT_NE(dir.filename(), "..");
  }
}

// ---- questions ------------------------------------------------------------------------------------

TEST(WikiAsk, WithoutAVectorOrAModelTheAnswerIsRetrievalOnly) {
  ToolShop& t = shared_shop();
  WikiRequest r = t.request();
  r.query = "how are orders placed";
  // Save is asked for in all the calls below, yet no note is filed in any of them, which is why
  // the shared shop will do. Each answer says in save_note why nothing was saved.
  r.save = true;
  // The request has an embedding engine, but ask does not use it to embed the question: the caller
  // has to supply the vector, and without one there is no search.
  const Json none = t.call("ask", r);
  EXPECT_EQ(none["mode"], "rag");
  EXPECT_EQ(none["note"], "No embedding available to search the wiki.");
  EXPECT_EQ(none["save_note"], "save skipped: no embedding available.");

  r.query_embedding = t.embed(*r.query);
  r.mode = "answer";
  // The mode in the answer is the one that was carried out, not the one requested: "answer"
  // without a model comes back as "rag" with a null answer.
  const Json rag = t.call("ask", r);
  EXPECT_EQ(rag["mode"], "rag");
  EXPECT_EQ(rag["answer"], nullptr);
  EXPECT_FALSE(rag["sections"].empty());
  EXPECT_EQ(rag["note"], "LLM not configured; returning retrieval-only results.");
  EXPECT_EQ(rag["save_note"], "save requires mode='deep'; no research note was filed.");
  EXPECT_FALSE(rag.contains("decisions"));
  // Every citation is one of a returned section's page, and listed once.
  std::set<std::string> of_pages;
  // Citations are compared by their serialised text, which works because the page record and the
  // answer write the same members in the same order.
  for (const Json& section : rag["sections"]) {
    const Json row = t.shop.row(section["page_id"].get<std::string>());
    for (const Json& c : row["citations"]) of_pages.insert(c.dump());
  }
  std::set<std::string> listed;
  for (const Json& c : rag["citations"]) {
    EXPECT_TRUE(of_pages.contains(c.dump())) << c;
    listed.insert(c.dump());
  }
  // Without this check an empty citation list would pass both the loop above and the comparison of
  // sizes below.
  EXPECT_FALSE(listed.empty());
  EXPECT_EQ(listed.size(), rag["citations"].size());

  // The reason follows the mode: for "answer" the mode is what prevents saving, while for "deep"
  // it is the missing model.
  r.mode = "deep";
  EXPECT_EQ(t.call("ask", r)["save_note"],
            "save skipped: deep research needs a configured LLM; no research note was filed.");
}

TEST(WikiAsk, AFeatureBranchWithoutAWikiIsAnsweredFromMain) {
  ToolShop& t = shared_shop();
  WikiRequest r = t.request("feature");
  r.query = "customers";
  r.query_embedding = t.embed("customers");
  const Json answer = t.call("ask", r);
  // The request keeps the branch it asked for, and the note is where the caller learns that the
  // sections come from another one.
  EXPECT_EQ(answer["note"], "No wiki for branch 'feature'; answered from branch 'main'.");
  EXPECT_FALSE(answer["sections"].empty());

  // Vectors of another dimension: the note names the branch and both sizes.
  WikiRequest other = t.request();
  other.query = "customers";
  // The shop's vectors have 32 numbers and this one has 7. The two cannot be compared, so no
  // section is returned and the note explains why.
  other.query_embedding = std::vector<double>(7, 0.5);
  const Json mismatch = t.call("ask", other);
  EXPECT_TRUE(mismatch["sections"].empty());
  EXPECT_TRUE(kit::starts_with(mismatch["note"].get<std::string>(),
                               "wiki 'main' exists but its embeddings are 32-dim while the current embedding backend "
                               "produces 7-dim vectors"))
      << mismatch["note"];
}

TEST(WikiAsk, AnswerModeGroundsInCodeAndFetchesRequestedFiles) {
  ToolShop& t = shared_shop();
  HttpStub stub;
  // Replies are served in the order they are pushed. The first is not an answer but a request for
  // two files, which makes the tool fetch them and ask the model a second time.
  stub.push(
      chat_reply("```json\n{\"need_files\": [\"orders.py\", \"no_such.py\"], \"reason\": \"need it\"}\n```", 100, 5));
  stub.push(chat_reply("  Orders are placed by place_order [app/services/orders.py:L1-L5].  ", 200, 20));
  LLMClient chat(testing_support::stub_chat_config(stub));
  WikiRequest r = t.request();
  r.query = "how are orders placed";
  r.query_embedding = t.embed(*r.query);
  r.mode = "answer";
  r.llm_client = &chat;
  const Json answer = t.call("ask", r);
  ASSERT_FALSE(answer.contains("error")) << answer.dump();
  EXPECT_EQ(answer["mode"], "answer");
  EXPECT_EQ(answer["answer"], "Orders are placed by place_order [app/services/orders.py:L1-L5].");
  // Tokens are summed over both calls: 100 + 200 for the prompts and 5 + 20 for the completions.
  EXPECT_EQ(answer["tokens"], Json({{"prompt", 300}, {"completion", 25}}));
  EXPECT_EQ(answer["model"], "m-1");
  // Only orders.py resolves to an indexed file, so the count is one although two were requested.
  // The remark either follows an earlier note or stands alone with other wording, depending on
  // whether there was a note already.
  EXPECT_TRUE(kit::ends_with(answer["note"].get<std::string>(), "(fetched 1 requested file(s))") ||
              answer["note"] == "Fetched 1 requested file(s) for grounding.")
      << answer["note"];
  // The fetched file is cited whole (its 10 lines), and the second prompt
  // carries its source.
  bool whole = false;
  for (const Json& c : answer["citations"]) {
    whole = whole || c == Json({{"path", "app/services/orders.py"}, {"line_start", 1}, {"line_end", 10}});
  }
  EXPECT_TRUE(whole);
  // This must be an ASSERT, because the lines below index into the recorded requests.
  ASSERT_EQ(stub.request_count(), 2u);
  const std::string second = testing_support::user_prompt(stub.requests()[1]);
  EXPECT_NE(second.find("=== REQUESTED SOURCE FILES (actual source) ===\n#### app/services/orders.py"),
            std::string::npos);
  // The first prompt already carries symbols and snippets from the index, so the model has code to
  // work from before it requests a file.
  EXPECT_NE(testing_support::user_prompt(stub.requests()[0]).find("=== CODE SYMBOLS & SNIPPETS"), std::string::npos);
}

TEST(WikiAsk, DeepModeResearchesThenFilesANote) {
  // A saved note adds a page to the wiki, so this test cannot use the shared shop.
  ToolShop t;
  HttpStub stub;
  // The replies are two research steps and the closing summary. The first step names the next
  // search; the second ends the research with "done", and its marker is recognised although it is
  // indented and in lower case.
  stub.push(chat_reply("Orders live in the services package.\nNEXT_QUERY: customers lookup"));
  stub.push(chat_reply("Customers are looked up by id.\n  next_query: done"));
  stub.push(chat_reply("## Executive Summary\nOrders and customers.\n"));
  LLMClient chat(testing_support::stub_chat_config(stub));
  WikiRequest r = t.request();
  r.query = "how do orders find customers";
  r.query_embedding = t.embed(*r.query);
  r.mode = "deep";
  r.save = true;
  r.llm_client = &chat;
  const Json answer = t.call("ask", r);
  ASSERT_FALSE(answer.contains("error")) << answer.dump();
  EXPECT_EQ(answer["mode"], "deep");
  EXPECT_EQ(answer["answer"], "## Executive Summary\nOrders and customers.");
  EXPECT_EQ(stub.request_count(), 3u);
  // chat_reply counts 10 prompt and 2 completion tokens by default, so three calls make 30 and 6.
  EXPECT_EQ(answer["tokens"], Json({{"prompt", 30}, {"completion", 6}}));
  // The follow-up prompt carries the findings so far.
  EXPECT_NE(testing_support::user_prompt(stub.requests()[1]).find("Orders live in the services package."),
            std::string::npos);
  ASSERT_EQ(answer["saved"], true) << answer.dump();
  const std::string note_id = answer["saved_page"]["page_id"];
  EXPECT_EQ(t.shop.row(note_id)["level"], "note");
  // Asking again finds the note among the pages.
  WikiRequest list = t.request();
  // The limit is raised so that the new note cannot fall outside the window of the list.
  list.limit = 200;
  bool listed = false;
  const Json pages = t.call("list", list)["pages"];
  for (const Json& page : pages) listed = listed || page["page_id"] == note_id;
  EXPECT_TRUE(listed);
}

// A chat model that fails (refused connection, 500, a hang past the time-out,
// a refused request) costs the answer, never the call: the retrieval comes
// back with the model and its address named and what to check.
TEST(WikiAsk, AFailingChatServiceLeavesTheRetrievalAndNamesTheService) {
  ToolShop& t = shared_shop();
  // One way for the service to fail, with the words the error must use for it.
  struct Case {
    std::string name;
    std::function<void(HttpStub&)> script;  // absent stub: the service is stopped
    bool stopped = false;
    std::string failure;
  };
  // The 500 and the hang come from handlers, which answer as many tries as the client makes; the
  // 400 is a single queued reply.
  const std::vector<Case> cases{
      {"stopped", nullptr, true, "network error"},
      {"500", [](HttpStub& s) { s.set_handler([](const auto&) {
                                  return StubReply::json(500, {{"e", "down"}});
                                }); },
       false, "HTTP 500"},
      {"hanging", [](HttpStub& s) { s.set_handler([](const auto&) { return StubReply::hanging(); }); }, false,
       "network error"},
      {"400",
       [](HttpStub& s) {
         s.push(StubReply::json(400, {{"error", "bad request"}}));
       },
       false, "LLM HTTP 400"},
  };
  for (const std::string mode : {"answer", "deep"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(mode + " " + c.name);
      auto stub = std::make_unique<HttpStub>();
      if (c.script) c.script(*stub);
      LLMConfig config = testing_support::stub_chat_config(*stub);
      // The short time-out keeps the hanging case quick, and the empty sleep below takes away the
      // waits between tries.
      config.timeout_s = 0.3;
      config.max_retries = 1;
      // The address is copied while the stub is alive, because the error is checked against it
      // after a stopped stub has been destroyed.
      const std::string url = stub->url("/v1");
      if (c.stopped) stub.reset();
      LLMClientOptions no_waits;
      no_waits.sleep = [](double) {};
      // Each case gets a new client. A client remembers that its service failed, so a shared one
      // would carry the failure of one case into the next.
      LLMClient chat(config, no_waits);
      WikiRequest r = t.request();
      r.query = "how are orders placed";
      r.query_embedding = t.embed(*r.query);
      r.mode = mode;
      r.save = true;
      r.llm_client = &chat;
      const Json answer = t.call("ask", r);
      EXPECT_EQ(answer["mode"], "rag");
      EXPECT_EQ(answer["answer"], nullptr);
      // The error stands next to the usable results instead of replacing them, so a caller must
      // not treat its presence as an empty answer.
      EXPECT_FALSE(answer["sections"].empty());
      EXPECT_FALSE(answer["citations"].empty());
      const std::string error = answer.value("error", "");
      // The message has to lead to a remedy: which model at which address, what went wrong, the
      // two settings to check, and the mode that works without a model.
      for (const std::string& part : {"the chat model 'm-1' at " + url, c.failure, std::string("generation.base_url"),
                                      std::string("ZELTO_LLM_API_KEY"), std::string("mode='rag'")}) {
        EXPECT_NE(error.find(part), std::string::npos) << part << " missing in: " << error;
      }
      EXPECT_EQ(answer["save_note"], "save skipped: there is no answer to file; no research note was filed.");
    }
  }
}

// A chat service that hangs is waited for once: the question that finds it
// so costs one time-out; the next ones answer at once (no request), with the
// retrieval, the service named and when it is checked again.
TEST(WikiAsk, AHangingChatServiceIsWaitedForOnce) {
  ToolShop& t = shared_shop();
  HttpStub stub;
  stub.set_handler([](const auto&) { return StubReply::hanging(); });
  LLMConfig config = testing_support::stub_chat_config(stub);
  config.timeout_s = 0.3;
  config.max_retries = 2;
  LLMClientOptions options;
  options.sleep = [](double) {};
  // One client serves all four questions, since what it remembers from the first is what the
  // others depend on.
  LLMClient chat(config, options);
  // The third question changes mode, which shows that the memory belongs to the client and not to
  // a way of asking.
  for (const std::string mode : {"answer", "answer", "deep", "answer"}) {
    SCOPED_TRACE(mode);
    // The count before the question is zero for the first one only, so it both tells the first
    // apart and gives the later ones the number that must not grow.
    const size_t sent = stub.request_count();
    WikiRequest r = t.request();
    r.query = "how are orders placed";
    r.query_embedding = t.embed(*r.query);
    r.mode = mode;
    r.llm_client = &chat;
    const auto started = std::chrono::steady_clock::now();
    const Json answer = t.call("ask", r);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(answer["mode"], "rag");
    EXPECT_FALSE(answer["sections"].empty());
    const std::string error = answer.value("error", "");
    EXPECT_NE(error.find("the chat model 'm-1' at " + stub.url("/v1") + " failed: "), std::string::npos) << error;
    if (sent == 0) {
      EXPECT_EQ(stub.request_count(), 1u);  // one try: no retry after a time-out
      // The limit is loose against the 0.3 second time-out to allow for a slow machine.
      EXPECT_LT(took, 2.0);
      continue;
    }
    // An unchanged count means the later answers were given without contacting the service at all.
    EXPECT_EQ(stub.request_count(), sent);
    EXPECT_NE(error.find("it is not asked again before it answers a check (the next in"), std::string::npos) << error;
  }
  EXPECT_EQ(chat.health()["state"], "degraded");
}

// The question's embedding service stopped, failing, hanging or working: a
// question never fails. Without a vector the answer names the service and
// what still works; an answer mode still answers from the index's code.
TEST(WikiAsk, AFailingEmbeddingServiceIsNamedAndAnswerModeStillAnswers) {
  ToolShop& t = shared_shop();
  struct Case {
    std::string name;
    std::function<StubReply()> reply;  // null: the service is stopped
    std::string failure;               // empty: the service works
  };
  // The failure text "imed out" leaves off its first letter so that it matches both "Timed out"
  // and "timed out". The working service returns 32 numbers, the size of the wiki's stored
  // vectors; another size would end in the dimension note instead of sections.
  const std::vector<Case> cases{
      {"stopped", nullptr, "could not deliver the request"},
      {"500",
       [] {
         return StubReply::json(500, {{"error", "down"}});
       },
       "500"},
      {"hanging", [] { return StubReply::hanging(); }, "imed out"},
      {"working",
       [] {
         return StubReply::json(200,
                                {{"data", Json::array({{{"index", 0}, {"embedding", std::vector<double>(32, 0.1)}}})}});
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = std::make_unique<HttpStub>();
    // The reply function is copied into the handler, so the handler does not depend on the loop's
    // case.
    if (c.reply) service->set_handler([reply = c.reply](const testing_support::StubRequest&) { return reply(); });
    // The port is read here because the stopped case destroys the service before any question is
    // asked, and the error must still name this address.
    const std::string host = "127.0.0.1:" + std::to_string(service->port());
    RemoteOptions no_waits;
    no_waits.sleep = [](double) {};
    EmbeddingEngine engine(std::make_shared<OpenAIEmbeddingBackend>(service->url("/v1"), "k", "text-embedding-3-small",
                                                                    32, /*timeout=*/0.3, /*max_attempts=*/2, no_waits));
    if (!c.reply) service.reset();

    HttpStub chat_service;
    chat_service.set_handler([](const testing_support::StubRequest&) { return chat_reply("Orders are placed."); });
    LLMClient chat(testing_support::stub_chat_config(chat_service));
    for (const std::string mode : {"rag", "answer", "deep"}) {
      SCOPED_TRACE(mode);
      WikiRequest r = t.request();
      r.query = "how are orders placed";
      // A failing service does not throw here; the failure comes back beside a missing vector, and
      // both are handed on in the request. Without the failure, ask could only say that there is
      // no embedding.
      const WikiQueryVector vector = _embed_wiki_query(engine, *r.query);
      EXPECT_EQ(vector.failure.has_value(), !c.failure.empty());
      r.query_embedding = vector.vector;
      r.query_embedding_error = vector.failure;
      r.embedding_engine = &engine;
      r.mode = mode;
      // The rag case goes without a chat model, so what it returns can only come from the wiki
      // search.
      if (mode != "rag") r.llm_client = &chat;
      const Json answer = t.call("ask", r);
      // A working service must give sections and no error in all three modes; the rest of the loop
      // body is for failures.
      if (c.failure.empty()) {
        EXPECT_FALSE(answer.contains("error")) << answer.dump().substr(0, 500);
        EXPECT_FALSE(answer["sections"].empty());
        continue;
      }
      if (mode == "rag") {
        const std::string error = answer.value("error", "");
        for (const std::string& part : {"Wiki search is unavailable: the embedding service "
                                        "'openai:text-embedding-3-small' at " +
                                            host + " failed: ",
                                        c.failure, std::string("wiki(action=\"list\")")}) {
          EXPECT_NE(error.find(part), std::string::npos) << part << " missing in: " << error;
        }
        EXPECT_EQ(answer["embedding"]["state"], "degraded");
        EXPECT_EQ(answer["answer"], nullptr);
        continue;
      }
      // Deep research needs the wiki's search; the answer path serves both.
      EXPECT_FALSE(answer.contains("error")) << answer.dump().substr(0, 500);
      // Both "answer" and "deep" end here as "answer": the model is given code from the index
      // instead of wiki sections.
      EXPECT_EQ(answer["mode"], "answer");
      EXPECT_EQ(answer["answer"], "Orders are placed.");
      EXPECT_TRUE(kit::starts_with(answer.value("note", ""), "The wiki could not be searched: the embedding service"))
          << answer.value("note", "");
      EXPECT_EQ(answer["note"].get<std::string>().find("keyword-matched"), std::string::npos);
      // A deep question answered so says that it fell back, and why.
      const bool fell_back = answer["note"].get<std::string>().find(
                                 "mode='deep' fell back to mode='answer': deep research searches "
                                 "the wiki at every step, and the wiki could not be searched.") != std::string::npos;
      // Comparing two booleans checks both directions: a deep question must mention the fallback,
      // and an answer question must not.
      EXPECT_EQ(fell_back, mode == "deep") << answer["note"];
    }
  }
}

// The answer to `r` from a chat model that gives `replies` in turn, or from
// no chat model when there are none.
Json ask_with_replies(ToolShop& t, WikiRequest r, const std::vector<std::string>& replies) {
  // The stub and the client live only for this call. The request is a copy, so the pointer to the
  // client set in it does not reach the caller's request, where it would dangle.
  HttpStub stub;
  for (const std::string& reply : replies) stub.push(chat_reply(reply));
  LLMClient chat(testing_support::stub_chat_config(stub));
  // With no replies the request is left without a model; an unused client in it would turn a rag
  // case into something else.
  if (!replies.empty()) r.llm_client = &chat;
  return t.call("ask", r);
}

// ---- answers of bounded size --------------------------------------------------------------------

// A page whose 40 chunks each name one file of their own and carry, besides,
// the page's whole list of 150 citations: the chunks of a long page whose
// windows mention few of its paths. Every cited place is there (answers hand
// out no other): the 40 files are indexed, and orders.py grows to 150 lines.
void store_widely_cited_page(ToolShop& t) {
  Repository& repo = t.shop.repo();
  for (int i = 0; i < 40; ++i) {
    const std::string own = "src/part" + std::to_string(i) + ".py";
    testing_support::spit(t.shop.root() / own, "x = 1\n");
    repo.insert_file(File(std::nullopt, own, "python", std::string(64, 'a'), 1.0, std::nullopt));
  }
  const fs::path orders = t.shop.root() / "app/services/orders.py";
  std::string grown = slurp(orders);
  for (int line = 0; line < 150; ++line) grown += "# more\n";
  spit(orders, grown);
  Json all = Json::array();
  for (int line = 1; line <= 150; ++line) {
    all.push_back({{"path", "app/services/orders.py"}, {"line_start", line}, {"line_end", line}});
  }
  WikiPageFields fields;
  fields.rel_path = "pages/orders-everywhere.md";
  fields.citations = all;
  fields.content_hash = "h";
  const int64_t row = repo.upsert_wiki_page("main", "orders-everywhere", "Orders everywhere", fields);
  std::vector<Json> chunks;
  for (int i = 0; i < 40; ++i) {
    const std::string own = "src/part" + std::to_string(i) + ".py";
    // The opening words match the question, and the 2000 characters of padding make the chunks
    // long: together the 40 of them exceed 80000 characters, so the bound on excerpts has
    // something to cut.
    const std::string text = "How orders are placed for customers, part " + std::to_string(i) + ": see [" + own +
                             ":L1]. " + std::string(2000, 'x');
    // The chunk's own file comes first and the 150 shared citations after it. That makes 151 for
    // each chunk and 6040 over all 40, of which only 190 are distinct.
    Json cited = Json::array({{{"path", own}, {"line_start", 1}, {"line_end", 1}}});
    cited.insert(cited.end(), all.begin(), all.end());
    chunks.push_back({{"heading", "Part " + std::to_string(i)},
                      {"content", text},
                      {"citations", cited},
                      {"token_count", 10},
                      {"embedding", t.embed(text)}});
  }
  // The chunks are stored with the name of the backend that made their vectors, the same one the
  // test uses to embed its question.
  repo.replace_wiki_chunks(row, "main", chunks, t.shop.embedding_.backend_name());
}

TEST(WikiAsk, AQuestionMatchingEveryChunkGetsABoundedAnswerCitingEachSourceOnce) {
  ToolShop t;
  store_widely_cited_page(t);
  struct Case {
    std::string mode;
    std::vector<std::string> replies;  // none: no chat model
  };
  // Deep mode needs three replies: two research steps, then the summary.
  const std::vector<Case> cases{
      {"rag", {}},
      {"answer", {"Orders are placed by place_order."}},
      // The follow-up searches the same chunks again.
      {"deep", {"Orders.\nNEXT_QUERY: how orders are placed for customers", "More.\nNEXT_QUERY: done", "Summary."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    WikiRequest r = t.request();
    r.query = "how are orders placed for customers";
    r.query_embedding = t.embed(*r.query);
    r.top_k = 1000;  // every chunk
    r.mode = c.mode;
    const Json answer = ask_with_replies(t, r, c.replies);
    // A fallback to another mode would make the size checks below pass for the wrong reason, so
    // the mode is settled first.
    ASSERT_EQ(answer["mode"], c.mode) << answer.dump().substr(0, 2000);

    EXPECT_LT(kit::json_dumps_indented(answer, 2, true).size(), 100000u) << "about 25k tokens";
    const Json& citations = answer["citations"];
    // The bound applies to the merged list. With 190 distinct citations on offer, removing repeats
    // is not enough to keep it short.
    EXPECT_LE(citations.size(), _ASK_MAX_CITATIONS);
    std::set<std::string> distinct;
    for (const Json& citation : citations) distinct.insert(citation.dump());
    EXPECT_EQ(distinct.size(), citations.size()) << "a citation listed twice";
    // The best sections' own sources come first.
    ASSERT_FALSE(citations.empty());
    // The excerpt of the best section names its own part file, so the first citation has to be
    // that file and not one of the 150 places that all chunks share.
    const std::string first = citations[0]["path"];
    EXPECT_NE(answer["sections"][0]["excerpt"].get<std::string>().find(first), std::string::npos) << first;
    size_t excerpts = 0;
    std::set<std::string> sections;
    for (const Json& section : answer["sections"]) {
      EXPECT_LE(section["citations"].size(), _ASK_SECTION_CITATIONS);
      // The limit on excerpt length holds for all sections together, so it is checked on the sum
      // after the loop.
      excerpts += section["excerpt"].get<std::string>().size();
      // In deep mode the second step finds the same chunks again; inserting each serialised
      // section into a set shows that they were merged.
      EXPECT_TRUE(sections.insert(section.dump()).second) << "a section listed twice";
    }
    EXPECT_LE(excerpts, _ASK_SECTION_CHARS);
    // What the bound left out is said, with how to narrow the question.
    const std::string note = answer.value("note", "");
    EXPECT_NE(note.find("distinct citations listed, most relevant first."), std::string::npos) << note;
    EXPECT_NE(note.find("ask a narrower question or a smaller top_k"), std::string::npos) << note;
  }
}

// A page whose chunks cite a file past its end, a missing file and a span
// written backwards besides a good place, and a model that cites the same:
// whatever the mode, an answer hands out only the places the files have now.
TEST(WikiAsk, AnswersHandOutOnlyCitationsTheFilesHaveNow) {
  ToolShop t;
  auto cite = [](const std::string& path, long long start, long long end) {
    return Json{{"path", path}, {"line_start", start}, {"line_end", end}};
  };
  // app/legacy.py has 7 lines.
  const Json good = cite("app/legacy.py", 1, 3);
  // By index: 0 is good, 1 lies past the end of the file, 2 names a missing file, 3 runs
  // backwards, and 4 is a line that exists until the file is shortened below.
  const Json cited = Json::array({good, cite("app/legacy.py", 99999, 100010), cite("ghost/missing_module.py", 1, 20),
                                  cite("app/legacy.py", 5, 2), cite("app/services/orders.py", 4, 4)});
  WikiPageFields fields;
  fields.rel_path = "pages/legacy-orders.md";
  fields.citations = cited;
  fields.content_hash = "h";
  Repository& repo = t.shop.repo();
  const int64_t row = repo.upsert_wiki_page("main", "legacy-orders", "Legacy orders", fields);
  // The text repeats the citations in brackets, so the wrong places reach the answer both as
  // records and as prose.
  const std::string text =
      "Legacy orders are kept [app/legacy.py:L1-L3] and spread out [app/legacy.py:L99999-L100010], and a "
      "helper lives in [ghost/missing_module.py:L1-L20] or [app/legacy.py:L5-L2].";
  repo.replace_wiki_chunks(row, "main",
                           {{{"heading", "Legacy"},
                             {"content", text},
                             {"citations", cited},
                             {"token_count", 10},
                             {"embedding", t.embed(text)}}},
                           t.shop.embedding_.backend_name());
  // After the build, app/services/orders.py shrank to 3 lines: line 4 is gone.
  testing_support::spit(t.shop.root() / "app/services/orders.py", "a = 1\nb = 2\nc = 3\n");

  const std::string reply =
      "Kept in [app/legacy.py:L1-L3], spread out [app/legacy.py:L99999-L100010], and a helper "
      "lives in [ghost/missing_module.py:L1-L20].";
  struct Case {
    std::string mode;
    std::vector<std::string> replies;
    std::string answer;  // empty: none
  };
  // In the expected answer the span past the end disappears from its sentence, and the clause
  // about the missing file goes as a whole. The deep case ends its research in the first step, so
  // its second reply is already the summary.
  const std::vector<Case> cases{
      {"rag", {}, ""},
      {"answer", {reply}, "Kept in [app/legacy.py:L1-L3], spread out."},
      {"deep", {"Legacy.\nNEXT_QUERY: done", reply}, "Kept in [app/legacy.py:L1-L3], spread out."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    WikiRequest r = t.request();
    r.query = "legacy orders spread out helper";
    // The vector is made from the chunk's own text and not from the query, so this chunk is the
    // closest match.
    r.query_embedding = t.embed(text);
    r.mode = c.mode;
    const Json answer = ask_with_replies(t, r, c.replies);
    ASSERT_EQ(answer["mode"], c.mode) << answer.dump().substr(0, 1000);
    if (!c.answer.empty()) {
      EXPECT_EQ(answer["answer"], c.answer);
    }
    // Citations are handed out in two places, the answer's list and each section's, so both go
    // into one set before the wrong ones are looked for.
    std::set<std::string> listed;
    for (const Json& citation : answer["citations"]) listed.insert(citation.dump());
    for (const Json& section : answer["sections"]) {
      for (const Json& citation : section["citations"]) listed.insert(citation.dump());
    }
    EXPECT_TRUE(listed.contains(good.dump()));
    for (const Json& bad : {cited[1], cited[2], cited[3], cited[4]}) EXPECT_FALSE(listed.contains(bad.dump())) << bad;
    EXPECT_NE(answer.value("note", "").find("citation(s) of the wiki left out"), std::string::npos)
        << answer.value("note", "");
  }

  // A page read hands out the same, and says why for each kind of miss: the
  // reversed span is wrong whatever the file holds, so no file changed for
  // it alone.
  WikiRequest read = t.request();
  read.page_id = "legacy-orders";
  const Json page = t.call("read", read);
  EXPECT_EQ(page["citations"], Json::array({good}));
  EXPECT_EQ(page["note"],
            "4 citation(s) of the wiki left out: their file is no longer indexed; their lines are past the end of "
            "the file as it is now; their line range names no line (line numbers start at 1, and a range runs "
            "forward) (the files changed since the pages were written; a build of those pages refreshes them).");
}

// Line numbers start at 1: a citation of line 0 names no line, wherever it
// comes from; a record 0-0 (an older build's whole file) cites the whole file. What the chat model
// cites wrongly in its answer is left out with that reason, not as a stale
// page: no file changed, and `wiki status` has no stale page.
TEST(WikiAsk, CitationsOfLineZeroAreLeftOutAndTheNoteSaysWhoMadeThem) {
  ToolShop t;
  auto cite = [](const std::string& path, long long start, long long end) {
    return Json{{"path", path}, {"line_start", start}, {"line_end", end}};
  };
  // app/legacy.py has 7 lines.
  const Json good = cite("app/legacy.py", 1, 3);
  const Json whole = cite("app/legacy.py", 0, 0);
  Repository& repo = t.shop.repo();
  WikiPageFields fields;
  fields.rel_path = "pages/legacy.md";
  fields.citations = Json::array({good, whole});
  fields.content_hash = "h";
  const int64_t row = repo.upsert_wiki_page("main", "legacy", "Legacy", fields);
  const std::string text = "Legacy entry points are kept [app/legacy.py:L1-L3].";
  repo.replace_wiki_chunks(row, "main",
                           {{{"heading", "Legacy"},
                             {"content", text},
                             {"citations", Json::array({good, whole})},
                             {"token_count", 10},
                             {"embedding", t.embed(text)}}},
                           t.shop.embedding_.backend_name());
  const std::string reply =
      "The entry is [app/legacy.py:L1-L3], set up in [app/legacy.py:L0-L2], undone in [app/legacy.py:L5-L0] and "
      "helped by [core/management/base.py:L0-L2].";
  WikiRequest r = t.request();
  r.query = "legacy entry points";
  r.query_embedding = t.embed(text);
  r.mode = "answer";
  const Json answer = ask_with_replies(t, r, {reply});
  ASSERT_EQ(answer["mode"], "answer") << answer.dump().substr(0, 1000);
  // A citation the sentence needed leaves its file's path when the file is
  // there, and takes its clause along when it is not.
  EXPECT_EQ(answer["answer"],
            "The entry is [app/legacy.py:L1-L3], set up in `app/legacy.py`, undone in `app/legacy.py`.");
  const std::string note = answer.value("note", "");
  // The three are the two bad ranges in the existing file and the one in the unknown file, which
  // is counted under the missing file.
  EXPECT_TRUE(note.ends_with(
      " 3 citation(s) the answer made were left out: the chat model cited files the index does not hold; line "
      "ranges that name no line (line numbers start at 1, and a range runs forward)."))
      << note;
  // The wiki must not be blamed for what the model wrote, so the word does not occur in the note
  // at all.
  EXPECT_EQ(note.find("wiki"), std::string::npos) << note;
  std::set<std::string> listed;
  for (const Json& citation : answer["citations"]) listed.insert(citation.dump());
  EXPECT_TRUE(listed.contains(good.dump()));
  // The stored 0-0 (an older build's whole file) comes out as the file's lines.
  EXPECT_TRUE(listed.contains(cite("app/legacy.py", 1, 7).dump()));
  EXPECT_FALSE(listed.contains(whole.dump()));
  // The search covers the whole serialised answer, so the bad range may not survive in a section
  // or a note either.
  EXPECT_TRUE(kit::json_dumps(answer).find("L0-L2") == std::string::npos);

  // The same span among a page's records is left out too.
  fields.citations = Json::array({good, cite("app/legacy.py", 0, 2)});
  // The same branch and page id replace the earlier record; the chunks stored above are not
  // touched, and the read below goes by the record.
  repo.upsert_wiki_page("main", "legacy", "Legacy", fields);
  WikiRequest read = t.request();
  read.page_id = "legacy";
  const Json page = t.call("read", read);
  EXPECT_EQ(page["citations"], Json::array({good}));
  // With a malformed range as the only reason, the note has no remark about changed files:
  // rebuilding the page is not suggested where no file changed.
  EXPECT_EQ(page["note"],
            "1 citation(s) of the wiki left out: their line range names no line (line numbers start at 1, and a "
            "range runs forward).");
  // All the spans lie below the length of 100, so it is their form and not the file's end that
  // rules them out. Even 0-0 is refused by these two checks, so its meaning of a whole file has to
  // be resolved before a span reaches them.
  for (const auto& [start, end] :
       std::vector<std::pair<long long, long long>>{{0, 0}, {0, 2}, {5, 0}, {3, 1}, {-1, 2}}) {
    EXPECT_FALSE(_citation_span_well_formed(start, end)) << start << "-" << end;
    EXPECT_FALSE(_citation_span_fits(start, end, 100)) << start << "-" << end;
  }
}

// A citation that names no lines cites its file as a whole, and comes out
// as the file's own lines, never as line 0: the 0-0 that older builds
// stored, and a record without line members, in asks (sections and
// citations), page reads, exports and lint alike.
TEST(WikiAsk, ACitationThatNamesNoLinesComesOutAsTheWholeFile) {
  ToolShop t;
  Repository& repo = t.shop.repo();
  // app/legacy.py has 7 lines.
  const Json whole = Json{{"path", "app/legacy.py"}, {"line_start", 1}, {"line_end", 7}};
  const std::vector<std::pair<std::string, Json>> stored{
      {"0-0", Json{{"path", "app/legacy.py"}, {"line_start", 0}, {"line_end", 0}}},
      {"no lines", Json{{"path", "app/legacy.py"}}},
      {"start 0 alone", Json{{"path", "app/legacy.py"}, {"line_start", 0}}},
  };
  const fs::path manifest = wiki_dir_for(t.shop.root(), "main") / "manifest.json";
  for (const auto& [name, record] : stored) {
    SCOPED_TRACE(name);
    WikiPageFields fields;
    fields.rel_path = "pages/legacy.md";
    fields.citations = Json::array({record});
    fields.content_hash = "h";
    const int64_t row = repo.upsert_wiki_page("main", "legacy", "Legacy", fields);
    const std::string text = "Legacy entry points live in the legacy module.\n\n## Sources\n\n- [app/legacy.py]";
    repo.replace_wiki_chunks(row, "main",
                             {{{"heading", "Legacy"},
                               {"content", text},
                               {"citations", Json::array({record})},
                               {"token_count", 10},
                               {"embedding", t.embed(text)}}},
                             t.shop.embedding_.backend_name());
    // The manifest holds its own copy of the citations, so export has to convert them there too;
    // the test writes the same record into it.
    spit(manifest, Json{{"pages", Json::array({Json{{"id", "legacy"}, {"citations", Json::array({record})}}})}}.dump());

    WikiRequest r = t.request();
    r.query = "legacy entry points";
    r.query_embedding = t.embed(text);
    r.mode = "rag";
    const Json answer = t.call("ask", r);
    ASSERT_FALSE(answer["sections"].empty());
    EXPECT_EQ(answer["sections"][0]["page_id"], "legacy");
    EXPECT_EQ(answer["sections"][0]["citations"], Json::array({whole}));
    EXPECT_EQ(answer["citations"][0], whole) << answer.dump().substr(0, 1000);
    // The search runs over the serialised answer, so a zero left in any section or list would be
    // found.
    EXPECT_EQ(answer.dump().find("\"line_start\":0"), std::string::npos) << answer.dump().substr(0, 1000);
    EXPECT_FALSE(answer.contains("note")) << answer.dump().substr(0, 1000);

    WikiRequest read = t.request();
    read.page_id = "legacy";
    const Json page = t.call("read", read);
    EXPECT_EQ(page["citations"], Json::array({whole}));
    EXPECT_FALSE(page.contains("note"));

    EXPECT_EQ(t.call("export", t.request())["manifest"]["pages"][0]["citations"], Json::array({whole}));
    const Json lint = t.call("lint", t.request());
    EXPECT_EQ(lint.dump().find("citation-out-of-range"), std::string::npos) << lint.dump().substr(0, 1000);
  }
}

// ---- grounding pieces ---------------------------------------------------------------------------

TEST(WikiGrounding, FileRequestsAreRecognisedOnlyInTheirOneShape) {
  using Names = std::optional<std::vector<std::string>>;
  // No value means the text is no file request and can be taken as an answer; an empty list means
  // it is a request in which no usable name is left. That is why blank names give an empty list
  // while an empty need_files gives no value.
  const std::vector<std::pair<std::string, Names>> cases{
      {R"({"need_files": ["a.py"], "reason": "x"})", Names{{"a.py"}}},
      {"```json\n{\"need_files\": [\"a.py\"]}\n```", Names{{"a.py"}}},
      {"I need more. {\"need_files\": [\"a.py\"]} thanks", Names{{"a.py"}}},
      {R"({"files": ["a.py"]})", std::nullopt},
      {R"(["need_files"])", std::nullopt},
      {"see {x} then {\"need_files\": [\"a.py\"]}", std::nullopt},
      {"text {\"need_files\": [\"a.py\"], \"reason\": \"a } b\"} more", std::nullopt},
      {R"({"need_files": "a.py"})", std::nullopt},
      {R"({"need_files": []})", std::nullopt},
      {R"({"need_files": [" ", ""]})", Names{std::vector<std::string>{}}},
      {R"({"need_files": [12, " b.py "]})", Names{{"12", "b.py"}}},
  };
  // A code fence or plain words around the object do no harm, but another pair of braces before
  // it, or a brace inside its reason, does. Names are trimmed and a number is taken as text, so 12
  // becomes "12".
  for (const auto& [text, expected] : cases) EXPECT_EQ(_parse_file_request(text), expected) << text;
  EXPECT_EQ(_parse_file_request(std::nullopt), std::nullopt);
}

TEST(WikiGrounding, RequestedNamesResolveToIndexedPathsOnly) {
  ToolShop& t = shared_shop();
  Repository& repo = t.shop.repo();
  using Paths = std::vector<std::string>;
  EXPECT_EQ(_resolve_indexed_files(repo, {"orders.py"}), (Paths{"app/services/orders.py"}));
  // Leading "../" and "/" do not count, and three spellings of one file give a single entry.
  EXPECT_EQ(_resolve_indexed_files(repo, {"../app/services/orders.py", "/services/orders.py", "orders.py"}),
            (Paths{"app/services/orders.py"}));
  // The directories in a name have to match as well: "other/orders.py" does not fall back to the
  // file called orders.py. Results are drawn from the index, so a path outside the repository
  // resolves to nothing.
  EXPECT_EQ(_resolve_indexed_files(repo, {"other/orders.py", "/etc/passwd", "../../.ssh/id_rsa", ""}), Paths{});
  // The last argument limits how many files come back; here it stops at two of three names.
  EXPECT_EQ(_resolve_indexed_files(repo, {"orders.py", "customers.py", "lookup.py"}, 2).size(), 2u);
}

TEST(WikiGrounding, OnlyRenderedFilesAreCited) {
  ToolShop t;
  Repository& repo = t.shop.repo();
  // Counts each character as one token, so the budgets below can be read as numbers of characters.
  auto count = [](std::string_view text) { return static_cast<int64_t>(text.size()); };
  const std::vector<std::string> paths{"app/services/orders.py", "app/services/customers.py"};
  // A budget the first file alone exceeds: it is still rendered, the second is left out and not cited.
  auto [one, one_cited] = _render_indexed_files(repo, paths, t.shop.root(), 10, count);
  EXPECT_NE(one.find("#### app/services/orders.py\n```\n"), std::string::npos);
  EXPECT_EQ(one.find("customers.py"), std::string::npos);
  // Citations are made only for files that were rendered: the first with its 10 lines, and none
  // for the second.
  EXPECT_EQ(one_cited,
            std::vector<Json>({Json({{"path", "app/services/orders.py"}, {"line_start", 1}, {"line_end", 10}})}));
  // A file gone from the working tree is listed by its symbols, one citation each.
  fs::remove(t.shop.root() / "app/services/customers.py");
  // The budget is wide here, so the listing by symbols is due to the missing file and not to a
  // lack of room.
  auto [listed, listed_cited] = _render_indexed_files(repo, {paths[1]}, t.shop.root(), 100000, count);
  EXPECT_TRUE(kit::starts_with(listed, "#### app/services/customers.py\n- "));
  ASSERT_FALSE(listed_cited.empty());
  // A symbol in the listing is cited by a single line, not by its whole extent, since only that
  // line is shown.
  for (const Json& c : listed_cited) EXPECT_EQ(c["line_start"], c["line_end"]);
  // A per-file cap cuts the text and marks it.
  auto [cut, cut_cited] = _render_indexed_files(repo, {paths[0]}, t.shop.root(), 100000, count, 5);
  EXPECT_NE(cut.find("\n... (truncated)\n```"), std::string::npos);
}

TEST(WikiAskNotes, AnswerableNoteAndMergedSummaries) {
  const Json injected{{"excluded_injection", 2}, {"answerable", 0.12}};
  // The sentences are joined in a fixed order: excluded chunks first, then the low figure, then
  // the advice. The deep form below ends after the figure, because advising mode='deep' would tell
  // that caller nothing new.
  EXPECT_EQ(_answerable_note(injected, "answer"),
            "2 retrieved chunk(s) excluded as likely prompt injection. the wiki does not appear to cover this "
            "question (answerable=0.12). Consider mode='deep' or reading the cited source.");
  EXPECT_EQ(_answerable_note(injected, "deep"),
            "2 retrieved chunk(s) excluded as likely prompt injection. the wiki does not appear to cover this "
            "question (answerable=0.12).");
  // An error takes precedence over the counts: the two excluded chunks are not mentioned when the
  // filter did not work.
  EXPECT_EQ(_answerable_note(Json{{"error", "x"}, {"excluded_injection", 2}}, "answer"),
            "decision filter unavailable; retrieval used unfiltered.");
  // 0.12 brings the warning and 0.3 does not, so the limit lies between them, and a figure on the
  // good side gives no note instead of an empty one.
  EXPECT_EQ(_answerable_note(Json{{"answerable", 0.3}}, "answer"), std::nullopt);
  EXPECT_EQ(_answerable_note(nullptr, "answer"), std::nullopt);

  const Json a{{"calls", 1}, {"kept", 2}, {"answerable", 0.8}};
  const Json b{{"calls", 1}, {"kept", 1}, {"answerable", 0.1}};
  // Calls and kept chunks add up, 1 + 1 and 2 + 1, while answerable stays at 0.8 and is neither
  // summed nor averaged with 0.1.
  EXPECT_EQ(_merge_decisions(a, b), Json({{"calls", 2}, {"kept", 3}, {"answerable", 0.8}}));
  // A member missing on one side leaves the other's value as it is, and an error from either step
  // is carried into the result.
  EXPECT_EQ(_merge_decisions(a, Json{{"calls", 0}, {"error", "down"}}),
            Json({{"calls", 1}, {"kept", 2}, {"answerable", 0.8}, {"error", "down"}}));
  // Null stands for a step without decisions: two of them stay null, and one leaves the other side
  // unchanged.
  EXPECT_EQ(_merge_decisions(nullptr, nullptr), nullptr);
  EXPECT_EQ(_merge_decisions(a, nullptr), a);
}

}  // namespace
}  // namespace zn
