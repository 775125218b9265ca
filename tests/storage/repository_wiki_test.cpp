// Wiki pages, wiki state and the decision cache.
#include <gtest/gtest.h>

#include <cmath>

#include "kit/log.hpp"
#include "storage/repository_fixture.hpp"

namespace zn {
namespace {

using testing_support::RepositoryTest;

// Writes wiki pages, per-branch wiki state and cached decisions, then reads them back both through
// the repository and as raw column text. Pages and state are upserted whole: a field the caller
// leaves out goes back to its default instead of keeping its old value. Several tests damage a
// stored column by SQL to fix which reads fail and which treat the value as absent. The decision
// cache is separate from the index and outlives clearing it.
class WikiStoreTest : public RepositoryTest {};

TEST_F(WikiStoreTest, UpsertKeepsTheRowIdAndReplacesEveryColumn) {
  WikiPageFields fields;
  fields.description = "First";
  fields.importance = "high";
  fields.rel_path = "pages/auth.md";
  fields.source_files = std::vector<std::string>{"src/caf\xc3\xa9.py"};
  fields.source_hashes = kit::Json::object({{"src/a.py", "abc"}});
  fields.citations = kit::Json::array({{{"path", "src/a.py"}, {"line", 3}}});
  fields.summary = "sum";
  fields.build_cache = R"({"digest": "d1"})";
  int64_t id = repo->upsert_wiki_page("main", "auth", "Authentification \xc3\xa9", fields);
  EXPECT_GT(id, 0);
  int64_t chunk_page = id;
  kit::Json c = kit::Json::object();
  c["content"] = "x";
  c["embedding"] = kit::Json::array({1.0});
  // The chunk is here to test the rewrite below: if the upsert deleted and reinserted the page
  // row, the cascade would remove it.
  repo->replace_wiki_chunks(chunk_page, "main", {c}, "tfidf");

  auto stored = repo->db().fetchone("SELECT title, source_files, source_hashes, symbols FROM wiki_pages");
  EXPECT_EQ(as_text((*stored)[0]), "Authentification \xc3\xa9");  // a text column is stored unescaped
  // JSON columns escape non-ASCII characters, unlike the plain title above. Reading the page
  // decodes them again.
  EXPECT_EQ(as_text((*stored)[1]), R"(["src/caf\u00e9.py"])");
  EXPECT_EQ(as_text((*stored)[2]), R"({"src/a.py": "abc"})");
  EXPECT_EQ(as_text((*stored)[3]), "[]");

  auto page = repo->get_wiki_page("main", "auth");
  ASSERT_TRUE(page);
  std::vector<std::string> keys;
  for (auto& [k, v] : page->items()) keys.push_back(k);
  // The comparison is between ordered lists, so the order of the keys is checked as well as their
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                            "branch",
                                            "page_id",
                                            "title",
                                            "description",
                                            "importance",
                                            "level",
                                            "parent_section",
                                            "rel_path",
                                            "source_files",
                                            "source_hashes",
                                            "symbols",
                                            "related_pages",
                                            "citations",
                                            "content_hash",
                                            "model",
                                            "status",
                                            "summary",
                                            "generated_at",
                                            "build_cache"}));
  EXPECT_EQ((*page)["source_files"][0], "src/caf\xc3\xa9.py");
  // The build cache was passed in as JSON text and comes back as a decoded object.
  EXPECT_EQ((*page)["build_cache"]["digest"], "d1");
  EXPECT_EQ((*page)["status"], "built");
  // Nineteen characters is the length of a time to the second, such as 2024-01-01T00:00:00, with
  // no fraction or zone.
  EXPECT_EQ((*page)["generated_at"].get<std::string>().size(), 19u);

  // The rewrite returns the same id, writes defaults for what it leaves out
  // and leaves the chunks in place.
  int64_t again = repo->upsert_wiki_page("main", "auth", "Auth", {.rel_path = "pages/auth.md"});
  EXPECT_EQ(again, id);
  page = repo->get_wiki_page("main", "auth");
  EXPECT_EQ((*page)["title"], "Auth");
  // The earlier "high" is gone: leaving importance out writes the default over it.
  EXPECT_EQ((*page)["importance"], "medium");
  EXPECT_EQ((*page)["summary"], "");
  EXPECT_EQ((*page)["source_files"], kit::Json::array());
  EXPECT_EQ((*page)["source_hashes"], kit::Json::object());
  EXPECT_TRUE((*page)["build_cache"].is_null());
  EXPECT_EQ(count("wiki_chunks"), 1);

  // The same page id under another branch is another row.
  EXPECT_NE(repo->upsert_wiki_page("dev", "auth", "Auth"), id);
  // An unknown page id and, below, an unknown branch both give an empty result, not an error.
  EXPECT_FALSE(repo->get_wiki_page("main", "nope"));
  EXPECT_FALSE(repo->get_wiki_page("feature", "auth"));

  EXPECT_TRUE(repo->delete_wiki_page("main", "auth"));
  EXPECT_EQ(count("wiki_chunks"), 0);
  // The result tells whether a row was deleted, so a repeated delete returns false.
  EXPECT_FALSE(repo->delete_wiki_page("main", "auth"));
}

TEST_F(WikiStoreTest, PagesComeByImportanceThenTitle) {
  EXPECT_TRUE(repo->get_wiki_pages("main").empty());
  const std::pair<const char*, const char*> pages[] = {{"High", "a"},      {"other", "b"},     {"low", "c"},
                                                       {"medium", "zeta"}, {"medium", "Zeta"}, {"high", "d"}};
  int i = 0;
  for (const auto& [importance, title] : pages) {
    WikiPageFields f;
    f.importance = importance;
    // The running number gives each page an id of its own; a repeated id would overwrite the page
    // before it.
    repo->upsert_wiki_page("main", "p" + std::to_string(i++), title, f);
  }
  std::vector<std::string> order;
  for (const auto& p : repo->get_wiki_pages("main")) order.push_back(p["title"]);
  // The ranks run high, medium, low, then anything else. The match is case-sensitive, so "High"
  // ranks with "other" at the end, where the titles put `a` before `b`. Titles compare by byte, so
  // "Zeta" comes before "zeta".
  EXPECT_EQ(order, (std::vector<std::string>{"d", "Zeta", "zeta", "c", "a", "b"}));
}

TEST_F(WikiStoreTest, BuildCacheDegradesToAbsent) {
  struct Case {
    std::optional<std::string> raw;
    bool present;
    const char* warning;  // nullptr: none
  };
  // A missing or empty value is normal and stays silent. Text that parses to something other than
  // an object and text that does not parse get different warnings, and neither throws.
  const Case cases[] = {
      {std::nullopt, false, nullptr},
      {"", false, nullptr},
      {"[1, 2]", false, "wiki_pages.build_cache is not a JSON object (got list); ignoring"},
      {"\"text\"", false, "wiki_pages.build_cache is not a JSON object (got str); ignoring"},
      {"{\"a\": ", false, "wiki_pages.build_cache is malformed JSON; ignoring (will full-rebuild)"},
      {"{\"a\": 1}", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw.value_or("<absent>"));
    // A new capture for each case keeps the warnings of one out of the next.
    log::ScopedCapture capture;
    auto decoded = _decode_build_cache(c.raw);
    EXPECT_EQ(decoded.has_value(), c.present);
    auto warnings = capture.messages(log::WARNING);
    if (c.warning) {
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

TEST_F(WikiStoreTest, BrokenJsonColumnsFailTheRead) {
  repo->upsert_wiki_page("main", "p", "P");
  repo->db().execute("UPDATE wiki_pages SET citations = 'not json'");
  // Unlike the build cache, which can be left out, a broken citations column makes the whole read
  // fail.
  EXPECT_THROW(repo->get_wiki_pages("main"), kit::JsonError);
  // An empty string is not treated as broken: it reads as the empty value of its column, a list or
  // an object.
  repo->db().execute("UPDATE wiki_pages SET citations = '', source_hashes = ''");
  auto page = repo->get_wiki_page("main", "p");
  EXPECT_EQ((*page)["citations"], kit::Json::array());
  EXPECT_EQ((*page)["source_hashes"], kit::Json::object());
}

TEST_F(WikiStoreTest, WikiStateIsOverwrittenWholeAndCounted) {
  EXPECT_FALSE(repo->get_wiki_state("main"));
  // The first bump works without a state row and counts from 0.
  EXPECT_EQ(repo->bump_wiki_changed("main", 2), 2);
  EXPECT_EQ(repo->bump_wiki_changed("main", 3), 5);
  EXPECT_EQ(kit::json_dumps(*repo->get_wiki_state("main")),
            R"({"branch": "main", "last_built_at": null, "last_commit": null, "changed_since_build": 5, )"
            R"("model": null, "page_count": 0, "manifest_hash": null})");

  WikiStateFields f;
  f.last_built_at = "2024-01-01T00:00:00";
  f.last_commit = "abc123";
  f.model = "agent-session";
  f.page_count = 7;
  f.manifest_hash = "mh";
  repo->upsert_wiki_state("main", f);
  auto state = *repo->get_wiki_state("main");
  EXPECT_EQ(state["changed_since_build"], 0);  // the default resets the counter
  EXPECT_EQ(state["page_count"], 7);
  // The counter is not held at zero: from 0, a bump of -1 gives -1.
  EXPECT_EQ(repo->bump_wiki_changed("main", -1), -1);
  state = *repo->get_wiki_state("main");
  EXPECT_EQ(state["model"], "agent-session");  // untouched by the bump
  // An upsert without fields does not merge with the stored row; it resets the model to null.
  repo->upsert_wiki_state("main");
  EXPECT_TRUE((*repo->get_wiki_state("main"))["model"].is_null());
}

TEST_F(WikiStoreTest, DecisionCacheRoundTrip) {
  EXPECT_FALSE(repo->get_decision("k"));
  kit::Json answers = kit::Json::object();
  answers["choice"] = "caf\xc3\xa9";
  // NaN and infinity have no form in standard JSON. They are stored as the bare words NaN and
  // Infinity and must read back as the same values.
  answers["score"] = std::nan("");
  answers["limit"] = std::numeric_limits<double>::infinity();
  answers["list"] = kit::Json::array({1, 2});
  repo->put_decision("k", "model-a", answers, 100, 20, 0.1234564);
  // Answers keep non-ASCII characters as they are, unlike the JSON columns of wiki pages.
  EXPECT_EQ(as_text((*repo->db().fetchone("SELECT answers FROM decision_cache"))[0]),
            "{\"choice\": \"caf\xc3\xa9\", \"score\": NaN, \"limit\": Infinity, \"list\": [1, 2]}");
  auto got = repo->get_decision("k");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["model"], "model-a");
  EXPECT_EQ((*got)["answers"]["choice"], "caf\xc3\xa9");
  EXPECT_TRUE(std::isnan((*got)["answers"]["score"].get<double>()));
  EXPECT_TRUE(std::isinf((*got)["answers"]["limit"].get<double>()));
  EXPECT_EQ((*got)["input_tokens"], 100);
  EXPECT_EQ((*got)["output_tokens"], 20);
  EXPECT_EQ((*got)["cost"], 0.1234564);

  repo->put_decision("k", "model-b", kit::Json::object(), 1, 2, 0.0000004);
  // The key alone identifies a decision, so another model's answer replaces the row.
  EXPECT_EQ(count("decision_cache"), 1);
  EXPECT_EQ((*repo->get_decision("k"))["model"], "model-b");

  repo->put_decision("k2", "m", kit::Json::object(), 5, 0, 0.1234564);
  // The sums cover the rows now stored, so the replaced call's 100 tokens and its cost no longer
  // count. Tokens are 1 + 5 = 6, and 0.0000004 + 0.1234564 = 0.1234568 rounds to 0.123457.
  EXPECT_EQ(kit::json_dumps(repo->decision_spend()), R"({"decisions": 2, "input_tokens": 6, "cost_usd": 0.123457})");

  // An undecodable row is a miss and stays until the next write.
  repo->db().execute("UPDATE decision_cache SET answers = '{broken' WHERE key = 'k2'");
  EXPECT_FALSE(repo->get_decision("k2"));
  EXPECT_EQ(count("decision_cache"), 2);
  // A blob in place of text is a miss too, not an error.
  repo->db().execute("UPDATE decision_cache SET answers = x'00' WHERE key = 'k2'");
  EXPECT_FALSE(repo->get_decision("k2"));

  // Decisions survive clearing the index.
  repo->clear_all();
  // Clearing is done at both levels, the repository and the database beneath it, since either
  // could reach the decision table.
  repo->db().clear_all();
  EXPECT_TRUE(repo->get_decision("k"));
}

TEST_F(WikiStoreTest, EmptySpend) {
  // SQL's SUM over no rows is NULL, yet the report must show zeros, with the cost still written as
  // a decimal.
  EXPECT_EQ(kit::json_dumps(repo->decision_spend()), R"({"decisions": 0, "input_tokens": 0, "cost_usd": 0.0})");
}

}  // namespace
}  // namespace zn
