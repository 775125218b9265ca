// The wiki lint: findings and caps, the lint context with the shared coverage
// and staleness definitions, the structural checks on a wiki written in the
// test over a real index, the model tier against loopback model services,
// and the driver end to end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "engines/decision/decision.hpp"
#include "engines/llm/llm.hpp"
#include "kit/digest.hpp"
#include "kit/log.hpp"
#include "storage/repository/repository.hpp"
#include "support/http_stub.hpp"
#include "support/stub_chat.hpp"
#include "utils/temp_dir.hpp"
#include "workers/wikicheck/wikicheck.hpp"

namespace zn {
namespace {

using testing::TempDir;
using testing_support::HttpStub;
using testing_support::stub_chat_config;
using testing_support::StubReply;
using Strings = std::vector<std::string>;

// Index hashes are SHA-256 texts.
std::string hash_of(const std::string& tag) { return kit::sha256_hex(tag); }

// ---- findings, caps, path key, fences ----------------------------------------------------

std::vector<LintFinding> findings_of(size_t n, const std::string& kind, const std::string& severity = "medium") {
  // The findings differ just in their page name, p0, p1 and so on, so comparing two lists also
  // checks that the order was kept and that none was dropped or swapped.
  std::vector<LintFinding> out;
  for (size_t i = 0; i < n; ++i) out.push_back(_finding(severity, kind, {"p" + std::to_string(i)}, "d"));
  return out;
}

// The cap works on a list of findings of one kind. 25 come back unchanged; from 26 on, the first
// 25 stay and one roll-up finding stands for the rest. With 26 inputs the result again has 26
// entries, so the size alone would not show that the cap worked: the check of the last entry does.
TEST(LintFindings, CapKeepsTwentyFiveAndRollsUpTheRest) {
  EXPECT_TRUE(_cap({}, "orphan-page").empty());
  EXPECT_EQ(_cap(findings_of(25, "orphan-page"), "orphan-page"), findings_of(25, "orphan-page"));
  const auto capped = _cap(findings_of(26, "orphan-page", "low"), "orphan-page");
  ASSERT_EQ(capped.size(), 26u);
  EXPECT_EQ(capped.back(), _finding("low", "orphan-page", {}, "...and 1 more 'orphan-page' findings (capped)."));
  // The dumped text also pins the order of the keys: severity, kind, pages, detail. The roll-up
  // names no page but still writes an empty array, so a reader of the JSON can rely on the key
  // being there.
  EXPECT_EQ(
      capped.back().to_json().dump(),
      R"({"severity":"low","kind":"orphan-page","pages":[],"detail":"...and 1 more 'orphan-page' findings (capped)."})");
  // The path key just turns backslashes into slashes. The "." segment and the capital C survive,
  // so paths that differ in those ways remain different keys.
  EXPECT_EQ(_norm("a\\b\\./C.py"), "a/b/./C.py");
  // An unknown severity such as "x" has a rank too, so sorting does not fail on it. The sum does
  // not say which name has which rank; the order high, medium, low is pinned by the order of
  // findings in the driver test further down.
  EXPECT_EQ(_severity_rank("high") + _severity_rank("medium") + _severity_rank("low") + _severity_rank("x"), 6);
}

// Fence lines go together with what they enclose. An opening fence may be indented, a ~~~ line
// closes a block opened with backticks, three backticks close a block opened with four, and an
// unclosed block runs to the end of the text. Line ends become plain line feeds and the last one
// is lost, so "a\r\nb\rc" gives three lines split by line feeds.
TEST(LintFindings, StripFencesRemovesFencedBlocks) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"a\n```py\n[x](b.md)\n```\nc\n", "a\nc"},
      {"a\n   ```\nin\n~~~\nb", "a\nb"},
      {"a\n````\nin\n```\nb\n", "a\nb"},
      {"a\n```\nnever closed\nmore", "a"},
      {"a\r\nb\rc", "a\nb\nc"},
  };
  for (const auto& c : cases) EXPECT_EQ(_strip_fences(c.text), c.expected) << c.text;
}

// ---- fixture: a repository with a real index and a wiki ------------------------------------

class LintFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root());
    std::filesystem::create_directories(wiki());
    // The database lies beside the project directory, not in it, so it is no file of the
    // repository being linted.
    repository_ = create_repository(dir_.path() / "index.db");
  }
  void TearDown() override {
    // Runs before the members are destroyed, so the database is closed while its directory still
    // exists. The pointer is null if SetUp threw before the repository was created.
    if (repository_) repository_->close();
  }

  std::filesystem::path root() const { return dir_.path() / "proj"; }
  // Pages live in pages/ below this directory, so a page needs four "../" to reach the repository
  // root (main, zevo-dezu, memory, root) and a fifth one leaves the repository. The link tests
  // count on this depth.
  std::filesystem::path wiki() const { return root() / "memory/zevo-dezu/main"; }
  Repository& repo() { return *repository_; }

  // An indexed file that also exists on disk.
  void source(const std::string& path, const std::string& tag = "h", const std::string& language = "python") {
    // The index gets the digest of the tag, not of the text written to disk below. A test makes a
    // page fresh or stale by choosing the tag and the hash stored with the page; the file's
    // content plays no part in that.
    repository_->insert_file(File(std::nullopt, path, language, hash_of(tag), 1.0, std::nullopt));
    std::filesystem::create_directories((root() / path).parent_path());
    std::ofstream(root() / path) << "x\n";
  }
  void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    // Binary mode keeps the bytes as given, which matters for the tests that count lines or write
    // a byte that is not UTF-8.
    std::ofstream(path, std::ios::binary) << text;
  }
  // A stored page with prose; its file under pages/<id>.md holds `text`
  // unless `text` is absent.
  void page(const std::string& id, const std::optional<std::string>& text, WikiPageFields fields = {},
            const std::string& title = "") {
    // Defaults fill in what the caller left out. The content hash makes the row count as a page
    // with prose, since coverage passes over rows without one. An empty rel_path is replaced here
    // too, so a test that needs a row with an empty path has to call upsert_wiki_page itself.
    if (fields.rel_path.empty()) fields.rel_path = "pages/" + id + ".md";
    if (!fields.content_hash) fields.content_hash = "c-" + id;
    if (!fields.source_hashes) fields.source_hashes = kit::Json{{"__steering__", ""}};
    repository_->upsert_wiki_page("main", id, title.empty() ? id : title, fields);
    if (text) write(wiki() / fields.rel_path, *text);
  }
  std::vector<kit::Json> pages() { return repository_->get_wiki_pages("main"); }
  _LintContext context(const LintSteering& steering = {}, const LintContextArgs& args = {}) {
    return _LintContext(repo(), root(), steering, args);
  }

  // Declared before the repository so that it is destroyed after it: members go in reverse order,
  // and the database file lies in this directory.
  TempDir dir_;
  std::unique_ptr<Repository> repository_;
};

// ---- lint context ------------------------------------------------------------------------

TEST_F(LintFixture, RepoFileExistsIsCaseExactContainedAndMemoised) {
  source("src/cli.py");
  std::filesystem::create_directories(dir_.path() / "outside");
  std::ofstream(dir_.path() / "outside/secret.txt") << "s";
  // The link is an entry of the repository and so exists, but its target lies outside the root.
  // That is why "linked" is found in the cases below and "linked/secret.txt" is not, though the
  // file can be opened through the link.
  std::filesystem::create_directory_symlink(dir_.path() / "outside", root() / "linked");
  auto ctx = context();
  struct Case {
    std::string path;
    bool exists;
  };
  // Empty and "." segments are dropped before the lookup, while a ".." is refused even where it
  // would lead back to an existing file, as in src/../src/cli.py. Absolute paths and drive letters
  // are refused as well. Case must match the name on disk, and a file cannot serve as a directory.
  const std::vector<Case> cases = {
      {"src/cli.py", true},
      {"src/CLI.py", false},
      {"src//./cli.py", true},
      {"src", true},
      {"", true},
      {".", true},
      {"/etc/passwd", false},
      {"C:/src/cli.py", false},
      {"src/../src/cli.py", false},
      {"src/cli.py/x", false},
      {"linked", true},
      {"linked/secret.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ctx.repo_file_exists(c.path), c.exists) << c.path;
  // Deleting the file after the first lookup shows that the answer is kept: one context gives the
  // same answer for a path throughout its pass. A test that changes the disk and wants to see it
  // needs a new context.
  std::filesystem::remove(root() / "src/cli.py");
  EXPECT_TRUE(ctx.repo_file_exists("src/cli.py"));  // memoised for the pass
}

// A prefix matches at a path boundary, not as a mere string: src/gen covers itself and
// src/gen/a.py, but neither src/gen.py nor src/generated.py, which begin with the same letters.
TEST_F(LintFixture, ExclusionsCoverThePrefixAndBelowOnly) {
  source("src/gen/a.py");
  source("src/gen.py");
  source("src/generated.py");
  source("tests/test_a.py");
  auto ctx = context({.hash = "s1", .exclude_paths = {"src/gen"}});
  EXPECT_TRUE(ctx.is_excluded("src/gen/a.py"));
  EXPECT_TRUE(ctx.is_excluded("src/gen"));
  EXPECT_FALSE(ctx.is_excluded("src/generated.py"));
  EXPECT_FALSE(ctx.is_excluded("src/GEN/a.py"));
  EXPECT_EQ(ctx.steering_hash_, "s1");
  // The excluded src/gen/a.py is still in this set, while the test file is not. Exclusion is a
  // separate question put to is_excluded, so code that uses the set has to ask it as well.
  EXPECT_EQ(ctx.indexed_source_paths_, (std::set<std::string>{"src/gen.py", "src/gen/a.py", "src/generated.py"}));

  // Switching steering off wins over the steering passed in: both its hash and its prefixes are
  // dropped. With tests included, all four indexed files are in the set.
  auto off = context({.hash = "s1", .exclude_paths = {"src/gen"}}, {.steering_enabled = false, .include_tests = true});
  EXPECT_EQ(off.steering_hash_, "");
  EXPECT_FALSE(off.is_excluded("src/gen/a.py"));
  EXPECT_EQ(off.indexed_source_paths_.size(), 4u);

  // The prefix is written with a backslash here and still matches the indexed slash path. The two
  // sets are disjoint, and the test file is in neither of them.
  const auto [documentable, excluded] = coverage_surface(repo(), {.hash = "s1", .exclude_paths = {"src\\gen"}});
  EXPECT_EQ(documentable, (std::set<std::string>{"src/gen.py", "src/generated.py"}));
  EXPECT_EQ(excluded, (std::set<std::string>{"src/gen/a.py"}));
}

// Test files are normally left out of the surface. When the index holds nothing else they become
// the surface, so such a project does not end up with nothing to document.
TEST_F(LintFixture, OnlyTestFilesMakeTheWholeSurface) {
  source("tests/test_a.py");
  source("tests/test_b.py");
  const auto [documentable, excluded] = coverage_surface(repo(), {});
  EXPECT_EQ(documentable.size(), 2u);
  EXPECT_TRUE(excluded.empty());
}

// A path counts as documented when a page that is no note and has a content hash lists it as a
// source. Page "a" has no level and still counts, and its path comes out with slashes. Page "s"
// has a null hash and so no prose yet. Page "e" lists no sources, which adds nothing and is no
// error.
TEST(LintCoverage, DocumentedPathsSkipNotesAndSkeletons) {
  const std::vector<kit::Json> pages = {
      {{"page_id", "a"}, {"content_hash", "c"}, {"source_files", {"src\\a.py"}}},
      {{"page_id", "n"}, {"level", "note"}, {"content_hash", "c"}, {"source_files", {"src/n.py"}}},
      {{"page_id", "s"}, {"level", "module"}, {"content_hash", nullptr}, {"source_files", {"src/s.py"}}},
      {{"page_id", "e"}, {"level", ""}, {"content_hash", "c"}},
  };
  EXPECT_EQ(documented_source_paths(pages), std::set<std::string>{"src/a.py"});
}

TEST(LintStaleness, TheOnePredicateOfStalePages) {
  // The file __init__.py begins with two underscores like the sentinel keys __steering__ and
  // __stale__. It has to be treated as a real path, or a change to it would go unnoticed; the
  // "init" page checks this.
  const std::map<std::string, std::string> hashes = {{"src/a.py", "h1"}, {"__init__.py", "h2"}};
  auto page = [](const std::string& id, const kit::Json& stored, const std::string& level = "module") {
    return kit::Json{{"page_id", id}, {"level", level}, {"source_hashes", stored}};
  };
  // A page is stale when a stored hash differs from the index, when its file has left the index,
  // when its steering hash is not the current one, or when it carries the __stale__ mark. Notes
  // are exempt from the steering comparison alone. The page with null hashes is stale under
  // steering "s" because it records no steering hash; with steering off the same page is not
  // listed. Ids come back in the order of the pages.
  const std::vector<kit::Json> pages = {
      page("fresh", {{"__steering__", "s"}, {"src\\a.py", "h1"}}),
      page("changed", {{"__steering__", "s"}, {"src/a.py", "old"}}),
      page("steering", {{"__steering__", "other"}, {"src/a.py", "h1"}}),
      page("init", {{"__steering__", "s"}, {"__init__.py", "old"}}),
      page("gone", {{"__steering__", "s"}, {"src/gone.py", "h"}}),
      page("pending", {{"__steering__", "s"}, {"__stale__", "pending"}}),
      page("note", {{"src/a.py", "h1"}}, "note"),
      page("note-changed", {{"src/a.py", "x"}}, "note"),
      page("no-hashes", nullptr),
  };
  EXPECT_EQ(stale_page_ids(hashes, pages, "s"),
            (Strings{"changed", "steering", "init", "gone", "pending", "note-changed", "no-hashes"}));
  // With steering off, pages built under steering are stale and notes are not.
  EXPECT_EQ(stale_page_ids(hashes, {pages[0], pages[6], pages[8]}, ""), Strings{"fresh"});
  EXPECT_TRUE(stale_page_ids(hashes, {}, "s").empty());
}

// ---- link, orphan and citation checks ---------------------------------------------------

TEST_F(LintFixture, LinksInsideTheWikiAndBackIntoTheRepository) {
  source("src/app.py");
  // On disk the name has a capital A, while page "a" links to app2.py. The link has to be reported
  // as dead even on a file system that ignores case.
  source("src/App2.py");
  page("a",
       "[b](b.md) [b again](b.md#usage) [readme](../README.md) [local readme](README.md) [missing](c.md)\n"
       "[img](../img.png) [manifest](../manifest.json) [caps](b.MD) [frag](#top) [empty]() [titled](b.md \"t\")\n"
       "[app](../../../../src/app.py) [case](../../../../src/app2.py) [up](../../../../../x.py)\n"
       "[web](https://x/b.md) [ftp](ftp://x/y.md) [HTTP](HTTP://x/z.md) [nofile](d.md)\n"
       "```\n[in code](nowhere.md)\n```\n");
  page("b", "[a](a.md)");
  page("d", std::nullopt);  // row without its file: a link to it is no broken link
  auto ctx = context();
  const auto p = pages();
  std::vector<std::pair<std::string, std::string>> texts;
  // _check_links is given texts whose fenced blocks are already removed, so the link to nowhere.md
  // inside the code block yields no finding. Page "d" has no file and therefore no text to scan.
  for (const auto& id : {"a", "b"}) {
    std::ifstream in(wiki() / ("pages/" + std::string(id) + ".md"));
    texts.emplace_back(id, _strip_fences(std::string(std::istreambuf_iterator<char>(in), {})));
  }
  // Whether a linked page exists is judged by this set of row paths, not by the disk. With
  // pages/d.md in it, the link to d.md is accepted; a page whose file is missing gets a finding of
  // its own from the driver.
  const std::set<std::string> rel_paths = {"pages/a.md", "pages/b.md", "pages/d.md"};
  std::vector<std::string> details;
  for (const auto& f : _check_links(ctx, p, texts, rel_paths, wiki())) details.push_back(f.kind + ": " + f.detail);
  EXPECT_EQ(details, (Strings{
                         "broken-page-link: links to wiki page 'pages/README.md' which does not exist.",
                         "broken-page-link: links to wiki page 'pages/c.md' which does not exist.",
                         "broken-page-link: links to wiki page 'pages/ftp:/x/y.md' which does not exist.",
                         "broken-page-link: links to wiki page 'pages/HTTP:/x/z.md' which does not exist.",
                         "dead-repo-link: links to repo file 'src/app2.py' which no longer exists.",
                         "dead-repo-link: links to '../../../../../x.py', which points outside the repository.",
                     }));
}

TEST_F(LintFixture, AWikiOutsideTheRepositorySkipsRepositoryLinksWithOneWarning) {
  TempDir other;
  log::ScopedCapture capture;
  auto ctx = context();
  const std::vector<kit::Json> p = {{{"page_id", "a"}, {"rel_path", "pages/a.md"}}};
  // The first link climbs out of the wiki, but with the wiki elsewhere it cannot be mapped to a
  // path in the repository, so it is skipped instead of being called dead. The link to nope.md
  // stays inside the wiki and is checked as usual.
  const auto found = _check_links(ctx, p, {{"a", "[x](../../gone.py) [y](nope.md)"}}, {"pages/a.md"}, other.path());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].kind, "broken-page-link");
  EXPECT_EQ(capture.messages(log::WARNING),
            Strings{"Wiki lint: wiki dir not under repo root; dead-repo-link check skipped"});
}

TEST(LintChecks, BrokenLinksAreCappedApartFromDeadRepositoryLinks) {
  TempDir dir;
  auto repository = create_repository(dir / "index.db");
  _LintContext ctx(*repository, dir.path(), {});
  std::string text;
  for (int i = 0; i < 30; ++i) text += "[x](missing" + std::to_string(i) + ".md) ";
  // Three "../" from pages/ end in memory/, which is outside the wiki but inside the repository,
  // so these targets count as repository links.
  for (int i = 0; i < 3; ++i) text += "[y](../../../gone" + std::to_string(i) + ".py) ";
  const std::vector<kit::Json> p = {{{"page_id", "a"}, {"rel_path", "pages/a.md"}}};
  const auto found = _check_links(ctx, p, {{"a", text}}, {"pages/a.md"}, dir / "memory/zevo-dezu/main");
  // 30 broken links shrink to 25 and a roll-up for the other 5, which makes 26; the 3 dead links
  // follow uncapped, 29 in all. Index 25 is therefore the roll-up and index 26 the first dead
  // link. One shared cap would have hidden the dead links behind the broken ones.
  ASSERT_EQ(found.size(), 29u);
  EXPECT_EQ(found[25].detail, "...and 5 more 'broken-page-link' findings (capped).");
  EXPECT_EQ(found[26].kind, "dead-repo-link");
  repository->close();
}

TEST(LintChecks, OrphansAndDeadCitations) {
  auto row = [](const std::string& id, const Strings& related = {}, const std::string& level = "module") {
    return kit::Json{{"page_id", id}, {"level", level}, {"related_pages", related}};
  };
  // A page is no orphan once another page refers to it, be it through a link in the text, a note's
  // link, a URL ending in its file name, or related_pages. A reference from the page to itself
  // does not count, hence "self" and "linked-by-self". The overview and the note have nothing
  // pointing to them either and are not reported.
  const std::vector<kit::Json> p = {row("overview"),    row("self", {"self"}),     row("linked-by-self"),
                                    row("from-note"),   row("note-1", {}, "note"), row("by-url"),
                                    row("related", {}), row("hub", {"related"})};
  const PageTexts texts = {{"linked-by-self", "[me](linked-by-self.md)"},
                           {"note-1", "[n](from-note.md)"},
                           {"overview", "[u](https://example.com/x/by-url.md) [h](hub.md)"}};
  Strings orphans;
  for (const auto& f : _check_orphans(p, texts)) orphans.push_back(f.pages[0]);
  EXPECT_EQ(orphans, (Strings{"self", "linked-by-self"}));

  TempDir dir;
  auto repository = create_repository(dir / "index.db");
  for (const auto& path : {"src/a.py", "docs/readme.md"}) {
    repository->insert_file(File(std::nullopt, path, "python", hash_of("h"), 1.0, std::nullopt));
  }
  _LintContext ctx(*repository, dir.path(), {});
  auto cite = [](const Strings& paths) {
    kit::Json out = kit::Json::array();
    for (const auto& path : paths) out.push_back({{"path", path}, {"start", 1}});
    return out;
  };
  // Each file is counted once per page, however often it is cited: three citations of gone.py make
  // one. Backslash paths are matched to the index with slashes, and citations with an empty path
  // or none are passed over. Names are sorted and five are shown; a sixth adds to the count and
  // turns into "...".
  const std::vector<kit::Json> cited = {
      {{"page_id", "one"}, {"citations", cite({"gone.py", "gone.py", "gone.py", "src\\a.py", "", "docs/readme.md"})}},
      {{"page_id", "five"}, {"citations", cite({"e.py", "d.py", "c.py", "b.py", "a.py"})}},
      {{"page_id", "six"}, {"citations", cite({"f.py", "e.py", "d.py", "c.py", "b.py", "a.py"})}},
      {{"page_id", "fine"}, {"citations", kit::Json::array({{{"start", 1}}})}},
  };
  Strings details;
  for (const auto& f : _check_citations(ctx, cited)) details.push_back(f.pages[0] + ": " + f.detail);
  EXPECT_EQ(details, (Strings{"one: cites 1 file(s) no longer in the index: gone.py",
                              "five: cites 5 file(s) no longer in the index: a.py, b.py, c.py, d.py, e.py",
                              "six: cites 6 file(s) no longer in the index: a.py, b.py, c.py, d.py, e.py..."}));
  // The repository is closed by hand because this test does not use the fixture, and before the
  // temporary directory that holds its database is removed.
  repository->close();
}

TEST_F(LintFixture, CitedLinesAFileDoesNotHaveAreReported) {
  source("src/a.py");
  write(root() / "src/a.py", "one\ntwo\nthree");  // three lines, the last without a line break
  source("src/gone.py");
  std::filesystem::remove(root() / "src/gone.py");  // indexed but unreadable: not second-guessed
  auto cite = [](const std::string& path, long long start, long long end) {
    return kit::Json{{"path", path}, {"line_start", start}, {"line_end", end}};
  };
  struct Case {
    std::string page;
    kit::Json citations;
    std::string detail;  // empty: no finding
  };
  const std::vector<Case> cases{
      {"inside", kit::Json::array({cite("src/a.py", 1, 3), cite("src/a.py", 3, 3), cite("src/a.py", 0, 0)}), ""},
      {"past",
       kit::Json::array({cite("src/a.py", 99999, 100010), cite("src/a.py", 2, 4), cite("src/a.py", 2, 4),
                         cite("src/gone.py", 50, 60), cite("src/missing.py", 9, 9)}),
       "cites 2 line range(s) that do not fit their file: src/a.py:L99999-L100010 (the file has 3 lines), "
       "src/a.py:L2-L4 (the file has 3 lines)"},
      // A reversed span is wrong whatever the file holds, a readable one or not.
      {"reversed", kit::Json::array({cite("src/a.py", 3, 1), cite("src/gone.py", 60, 50)}),
       "cites 2 line range(s) that do not fit their file: src/a.py:L3-L1 (reversed), src/gone.py:L60-L50 "
       "(reversed)"},
      // Line numbers start at 1: a 0 beside a line names none (0-0 is the
      // whole file).
      {"line zero", kit::Json::array({cite("src/a.py", 0, 2), cite("src/a.py", 3, 0)}),
       "cites 2 line range(s) that do not fit their file: src/a.py:L0-L2 (line 0: lines start at 1), "
       "src/a.py:L3-L0 (line 0: lines start at 1)"},
  };
  std::vector<kit::Json> rows;
  for (const Case& c : cases) rows.push_back({{"page_id", c.page}, {"citations", c.citations}});
  _LintContext ctx = context();
  Strings details;
  for (const auto& f : _check_citation_spans(ctx, rows)) {
    EXPECT_EQ(f.kind, "citation-out-of-range");
    EXPECT_EQ(f.severity, "medium");
    details.push_back(f.pages[0] + ": " + f.detail);
  }
  Strings expected;
  for (const Case& c : cases) {
    if (!c.detail.empty()) expected.push_back(c.page + ": " + c.detail);
  }
  EXPECT_EQ(details, expected);

  // The whole lint reports it for a stored page.
  WikiPageFields fields;
  // Takes the citations of the "past" case. The page text itself cites nothing, so the finding has
  // to come from the citations stored with the row.
  fields.citations = cases[1].citations;
  page("past", "text\n", fields);
  bool reported = false;
  const kit::Json linted = lint_wiki(repo(), "main", wiki(), root());
  for (const auto& f : linted["findings"]) reported = reported || f["kind"] == "citation-out-of-range";
  EXPECT_TRUE(reported) << linted.dump();
}

// ---- staleness, coverage and duplicate titles ---------------------------------------------

TEST_F(LintFixture, StalenessGivesNotesFindingsOfTheirOwn) {
  source("src/a.py", "h1");
  source("src/b.py", "h2");
  auto note = [](const std::string& id, const Strings& sources, const kit::Json& hashes) {
    return kit::Json{{"page_id", id}, {"level", "note"}, {"source_files", sources}, {"source_hashes", hashes}};
  };
  // A note whose sources are all gone is dead, and is not reported as stale on top of that. With
  // one source left it is stale. A note without sources cannot be checked against anything and is
  // unverifiable, whether or not its hashes are stale, so "empty-stale" gets two findings. An
  // ordinary page with an old hash gets the low stale-page finding instead.
  const std::vector<kit::Json> p = {
      note("dead", {"gone1.py", "gone2.py"}, {{"gone1.py", "x"}}),
      note("half", {"src\\a.py", "gone.py"}, {{"gone.py", "x"}}),
      note("empty-stale", {}, {{"gone.py", "x"}}),
      note("empty-fresh", {}, kit::Json::object()),
      note("fine", {"src/a.py"}, {{"src/a.py", hash_of("h1")}}),
      {{"page_id", "page"}, {"source_hashes", {{"__steering__", ""}, {"src/b.py", "old"}}}},
  };
  Strings details;
  for (const auto& f : _check_staleness(context(), p)) details.push_back(f.kind + " " + f.pages[0] + " " + f.severity);
  EXPECT_EQ(details,
            (Strings{"dead-note dead high", "stale-note half medium", "stale-note empty-stale medium",
                     "unverifiable-note empty-stale low", "unverifiable-note empty-fresh low", "stale-page page low"}));
}

TEST_F(LintFixture, CoverageCountsExclusionsApartFromGaps) {
  for (int i = 0; i < 9; ++i) source("src/m" + std::to_string(i) + ".py");
  source("src/gen/x.py");
  source("src/gen/y.py");
  source("src/cited.py");
  // Of the 12 indexed files, src/gen hides 2, which leaves 10. The other six prefixes match
  // nothing; they are there to show that the message lists six prefixes and leaves out the seventh
  // without a mark.
  const LintSteering steering{.hash = "", .exclude_paths = {"src/gen", "p2", "p3", "p4", "p5", "p6", "p7"}};
  const std::vector<kit::Json> p = {
      {{"page_id", "a"}, {"content_hash", "c"}, {"source_files", {"src/gen/x.py"}}},
      {{"page_id", "n"}, {"level", "note"}, {"content_hash", "c"}, {"source_files", {"src/cited.py"}}},
  };
  // Page "a" documents a file that steering excludes, which does not lower the count of 2 hidden
  // files. The note's source is no coverage, so src/cited.py remains a gap and the gap count stays
  // at 10. Eight paths are named, then "...".
  const auto found = _check_coverage(context(steering), p);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].detail,
            "steering exclude_paths deliberately hides 2 indexed source file(s) from the wiki (prefixes: src/gen, p2, "
            "p3, p4, p5, p6).");
  EXPECT_EQ(found[1].detail,
            "10 indexed source file(s) appear in no page: src/cited.py, src/m0.py, src/m1.py, src/m2.py, src/m3.py, "
            "src/m4.py, src/m5.py, src/m6.py...");
  EXPECT_TRUE(found[1].pages.empty());

  // Documenting src/cited.py and src/m8.py brings the gap from 10 down to 8, exactly the number of
  // paths shown, so no dots follow.
  const std::vector<kit::Json> eight_left = {
      {{"page_id", "a"}, {"content_hash", "c"}, {"source_files", {"src/cited.py", "src/m8.py"}}}};
  EXPECT_EQ(_check_coverage(context(steering), eight_left)[1].detail,
            "8 indexed source file(s) appear in no page: src/m0.py, src/m1.py, src/m2.py, src/m3.py, src/m4.py, "
            "src/m5.py, src/m6.py, src/m7.py");
}

TEST(LintChecks, DuplicateTitlesIgnoreCaseAndSurroundingSpace) {
  // Titles are compared trimmed and in lower case, letters beyond ASCII included, so "ÄRGER" and
  // "ärger" are the same. Blank and absent titles form no group, otherwise c, d and e would be
  // reported as sharing one. Notes take part like other pages.
  std::vector<kit::Json> p = {{{"page_id", "a"}, {"title", "Overview"}},
                              {{"page_id", "b"}, {"title", " overview "}},
                              {{"page_id", "c"}, {"title", ""}},
                              {{"page_id", "d"}, {"title", "  "}},
                              {{"page_id", "e"}},
                              {{"page_id", "f"}, {"title", "ÄRGER"}, {"level", "note"}},
                              {{"page_id", "g"}, {"title", "ärger"}}};
  const auto found = _check_duplicate_titles(p);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], _finding("low", "duplicate-title", {"a", "b"}, "2 pages share the title 'overview'."));
  EXPECT_EQ(found[1].pages, (Strings{"f", "g"}));
  // Adds 40 pairs such as "T0" and "t0" to the two groups already there. All 42 findings come
  // back: duplicate titles are not cut at 25 as broken links are.
  for (int i = 0; i < 40; ++i) {
    p.push_back({{"page_id", "x" + std::to_string(i)}, {"title", "T" + std::to_string(i)}});
    p.push_back({{"page_id", "y" + std::to_string(i)}, {"title", "t" + std::to_string(i)}});
  }
  EXPECT_EQ(_check_duplicate_titles(p).size(), 42u);
}

// ---- the model tier ----------------------------------------------------------------------

DecisionConfig decision_config(const HttpStub& stub, bool lint_pairs = true) {
  DecisionConfig c = testing_support::stub_decision_config(stub);
  // This switch decides whether the decision model is asked about page pairs at all; turning it
  // off makes the consistency check read all summaries, as if no decision client had been passed.
  c.lint_pairs = lint_pairs;
  return c;
}

StubReply chat_reply(const std::string& content) {
  return StubReply::json(
      200, {{"model", "m-1"},
            {"choices", kit::Json::array({{{"message", {{"content", content}}}, {"finish_reason", "stop"}}})},
            {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}}}});
}

std::string lint_user_prompt(const testing_support::StubRequest& request) {
  // The second message holds the user prompt with the page summaries, the part that the tests look
  // into.
  return request.json()["messages"][1]["content"].get<std::string>();
}

kit::Json summarised(const std::string& id, const std::string& summary, const Strings& files = {}) {
  return {{"page_id", id}, {"title", "T-" + id}, {"summary", summary}, {"source_files", files}};
}

TEST(LintModelTier, TooFewSummariesCallNoModel) {
  TempDir dir;
  HttpStub stub;
  const LLMClient chat(stub_chat_config(stub));
  const DecisionClient decider(decision_config(stub));
  // Two pages but one summary leave nothing to compare, so the check returns before it contacts
  // either model. The decision summary is absent as well, although a decision client was given.
  const auto [findings, decisions] =
      _check_consistency_llm(chat, dir.path(), {summarised("a", "s"), summarised("b", "")}, &decider);
  EXPECT_TRUE(findings.empty());
  EXPECT_FALSE(decisions.has_value());
  EXPECT_EQ(stub.request_count(), 0u);
}

TEST(LintModelTier, TheFullPassReadsDigestsAndKeepsOnlySoundFindings) {
  TempDir dir;
  // A digest takes precedence over the summary in the row, so "a" is sent as "digest of a". The
  // blank digest of "b" falls back to "row b", and "zz" is ignored because it is no page.
  std::ofstream(dir / "digests.json")
      << R"({"a": {"summary": "digest of a"}, "b": {"summary": ""}, "zz": {"summary": "x"}})";
  HttpStub stub;
  // Of these seven items three are kept. The kind is lower-cased and the detail trimmed before
  // they are judged. A page without a summary may be named, and so may the same page twice; an
  // unknown page, another kind, a blank detail or an item that is no object drops that item
  // without affecting the others.
  kit::Json items = kit::Json::array({
      {{"kind", "Contradiction"}, {"pages", {"a", "b"}}, {"detail", "  A says x, B says y. "}},
      {{"kind", "duplication"}, {"pages", {"a", "c"}}, {"detail", "c has no summary but is a page"}},
      {{"kind", "duplication"}, {"pages", {"a", "nope"}}, {"detail", "one unknown page"}},
      {{"kind", "duplication"}, {"pages", {"a", "a"}}, {"detail", "the same page twice"}},
      {{"kind", "style"}, {"pages", {"a", "b"}}, {"detail", "other kind"}},
      {{"kind", "duplication"}, {"pages", {"a", "b"}}, {"detail", "   "}},
      "not an object",
  });
  stub.push(chat_reply("```json\n" + kit::json_dumps(kit::Json{{"findings", items}}) + "\n```"));
  const LLMClient chat(stub_chat_config(stub));
  const std::vector<kit::Json> pages = {summarised("a", "row a"), summarised("b", "row b"), summarised("c", "")};
  const auto [findings, decisions] = _check_consistency_llm(chat, dir.path(), pages, nullptr);
  EXPECT_FALSE(decisions.has_value());
  ASSERT_EQ(findings.size(), 3u);
  EXPECT_EQ(findings[0], _finding("medium", "contradiction", {"a", "b"}, "A says x, B says y."));
  EXPECT_EQ(findings[1].pages, (Strings{"a", "c"}));
  EXPECT_EQ(findings[2].pages, (Strings{"a", "a"}));
  ASSERT_EQ(stub.request_count(), 1u);
  const auto body = stub.requests()[0].json();
  EXPECT_EQ(body["response_format"]["type"], "json_object");
  EXPECT_NE(lint_user_prompt(stub.requests()[0]).find("\n[a] T-a: digest of a\n[b] T-b: row b\n=== END PAGE SUMMARIES"),
            std::string::npos)
      << lint_user_prompt(stub.requests()[0]);
}

TEST(LintModelTier, ThirtyFindingsShareOneCapAndProseRepliesGiveNone) {
  TempDir dir;
  HttpStub stub;
  kit::Json items = kit::Json::array();
  // The kinds alternate, 15 of each, so a cap for each kind would cut nothing. The expected
  // roll-up of 5 shows that both kinds share one cap of 25; it is labelled "contradiction", the
  // kind of the first item.
  for (int i = 0; i < 30; ++i) {
    items.push_back({{"kind", i % 2 ? "duplication" : "contradiction"}, {"pages", {"a", "b"}}, {"detail", "d"}});
  }
  stub.push(chat_reply(kit::json_dumps(kit::Json{{"findings", items}})));
  stub.push(chat_reply("Nothing to report, all consistent."));
  const LLMClient chat(stub_chat_config(stub));
  const std::vector<kit::Json> pages = {summarised("a", "sa"), summarised("b", "sb")};
  const auto capped = _check_consistency_llm(chat, dir.path(), pages).first;
  ASSERT_EQ(capped.size(), 26u);
  EXPECT_EQ(capped.back(), _finding("medium", "contradiction", {}, "...and 5 more 'contradiction' findings (capped)."));

  // Capturing starts after the capped call, so the single warning belongs to the prose reply
  // alone. A reply that is not JSON means no findings, not an error for the caller.
  log::ScopedCapture capture;
  EXPECT_TRUE(_check_consistency_llm(chat, dir.path(), pages).first.empty());
  EXPECT_EQ(capture.messages(log::WARNING), Strings{"Wiki lint: LLM returned non-JSON; skipping consistency findings"});
}

TEST(LintModelTier, CandidatePairsShareSourceFilesMostFirst) {
  // Shared sources decide the pairs: a and c share two files, a and b share "3", b and d share 1/x
  // once the backslash is normalised, and e shares none. More shared files come first, ties go by
  // id, and within a pair the smaller id stands first even though c is listed before a.
  const std::vector<kit::Json> pages = {summarised("c", "", {"1", "2"}), summarised("a", "", {"1", "2", "3"}),
                                        summarised("b", "", {"3", "1\\x"}), summarised("d", "", {"1/x"}),
                                        summarised("e", "", {"9"})};
  const auto pairs = _candidate_pairs(pages);
  EXPECT_EQ(pairs, (std::vector<PagePair>{{"a", "c"}, {"a", "b"}, {"b", "d"}}));
  std::vector<kit::Json> many;
  // Twenty pages with one common file make 190 pairs, far beyond the limit, so the list is cut to
  // _PAIR_MAX. This bounds how many questions go to the decision model.
  for (int i = 0; i < 20; ++i) many.push_back(summarised("p" + std::to_string(100 + i), "", {"shared"}));
  EXPECT_EQ(_candidate_pairs(many).size(), _PAIR_MAX);
}

TEST(LintModelTier, ThePreSelectionSendsOnlyFlaggedPagesAndSkipsTheChatWhenNothingIsFlagged) {
  TempDir dir;
  HttpStub decide_stub;
  HttpStub chat_stub;
  const std::vector<kit::Json> pages = {summarised("beta", "sb", {"x", "y"}), summarised("alpha", "sa", {"x"}),
                                        summarised("gamma", "sg", {"y"}), summarised("delta", "sd", {"z"})};
  // Pairs by shared count, then ids: (alpha, beta), (beta, gamma).
  decide_stub.push(StubReply::json(
      200, {{"answers", {{"con_0", {{"noul", 0.5}}}, {"dup_0", {{"noul", 0.2}}}, {"con_1", {{"noul", 0.1}}}}},
            {"usage", {{"input_tokens", 40}, {"output_tokens", 2}, {"cost", 0.00123456789}}},
            {"model", "d-1"}}));
  chat_stub.push(chat_reply(R"({"findings": []})"));
  const LLMClient chat(stub_chat_config(chat_stub));
  const DecisionClient decider(decision_config(decide_stub));
  const auto [findings, decisions] = _check_consistency_llm(chat, dir.path(), pages, &decider);
  EXPECT_TRUE(findings.empty());
  // Both pairs are flagged, for different reasons. Pair 0 has a score of 0.5, which reaches the
  // threshold (0.49 below does not). Pair 1 scored 0.1 on con_1, but the reply has no dup_1, and
  // an unanswered question counts as flagged so that the pair is not silently dropped. The cost is
  // rounded to six decimals.
  EXPECT_EQ(decisions->dump(),
            R"({"calls":1,"input_tokens":40,"cost_usd":0.001235,"pairs_scored":2,"pairs_flagged":2})");
  const auto request = decide_stub.requests()[0].json();
  // The decision model sees the summaries of pages that occur in a pair, sorted by id. Page delta
  // shares no file with another page and is left out here and in the chat prompt.
  EXPECT_EQ(request["state"].dump(), R"({"pages":{"alpha":"sa","beta":"sb","gamma":"sg"}})");
  EXPECT_EQ(request["questions"]["con_0"]["instructions"],
            "Pages alpha and beta make incompatible claims about the same behaviour.");
  EXPECT_EQ(request["questions"]["dup_1"]["instructions"],
            "Pages beta and gamma cover substantially the same content, so one could be merged into the other.");
  // The chat prompt keeps the order in which the pages were passed in, beta before alpha, while
  // the candidate pairs use sorted ids.
  const std::string prompt = lint_user_prompt(chat_stub.requests()[0]);
  EXPECT_NE(prompt.find("===\n[beta] T-beta: sb\n[alpha] T-alpha: sa\n[gamma] T-gamma: sg\n\n"
                        "CANDIDATE PAIRS (score these first): alpha vs beta, beta vs gamma\n=== END"),
            std::string::npos)
      << prompt;

  // Nothing flagged: no chat call.
  decide_stub.push(StubReply::json(200, {{"answers",
                                          {{"con_0", {{"noul", 0.49}}},
                                           {"dup_0", {{"noul", 0.49}}},
                                           {"con_1", {{"noul", 0.0}}},
                                           {"dup_1", {{"noul", 0.0}}}}},
                                         {"usage", {{"input_tokens", 40}, {"output_tokens", 2}, {"cost", 0.0}}},
                                         {"model", "d-1"}}));
  const auto [none, summary] = _check_consistency_llm(chat, dir.path(), pages, &decider);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ((*summary)["pairs_flagged"], 0);
  // Still the one call from the first half: with all four scores below the threshold the check
  // returned without asking the chat model.
  EXPECT_EQ(chat_stub.request_count(), 1u);
}

TEST(LintModelTier, WithoutPairsOrWithAFailingDecisionModelTheFullPassRuns) {
  TempDir dir;
  HttpStub decide_stub;
  HttpStub chat_stub;
  const LLMClient chat(stub_chat_config(chat_stub));
  const DecisionClient decider(decision_config(decide_stub));
  const DecisionClient switched_off(decision_config(decide_stub, false));
  chat_stub.push(chat_reply(R"({"findings": []})"));
  chat_stub.push(chat_reply(R"({"findings": []})"));
  chat_stub.push(chat_reply(R"({"findings": []})"));

  const std::vector<kit::Json> apart = {summarised("a", "sa", {"1"}), summarised("b", "sb", {"2"})};
  // With no shared file there is no pair to score, so the decision model is not contacted, yet a
  // summary with zeros is returned. Zero candidate pairs must not be taken for "nothing flagged":
  // the full pass over all summaries still runs and uses up one chat reply.
  EXPECT_EQ(_check_consistency_llm(chat, dir.path(), apart, &decider).second->dump(),
            R"({"calls":0,"pairs_scored":0,"pairs_flagged":0})");
  EXPECT_FALSE(_check_consistency_llm(chat, dir.path(), apart, &switched_off).second.has_value());

  // The error body is longer than the 200 characters allowed in the summary, so the limit checked
  // below is really put to use.
  decide_stub.push(StubReply::json(500, {{"error", std::string(300, 'e')}}));
  log::ScopedCapture capture;
  const std::vector<kit::Json> sharing = {summarised("a", "sa", {"1"}), summarised("b", "sb", {"1"})};
  const auto decisions = _check_consistency_llm(chat, dir.path(), sharing, &decider).second;
  EXPECT_EQ((*decisions)["calls"], 0);
  EXPECT_LE((*decisions)["error"].get<std::string>().size(), 200u);
  // Three chat calls, one for each run, show that neither a lack of pairs, nor the switch, nor the
  // failed decision call holds back the full pass. The single decision request comes from the last
  // run.
  EXPECT_EQ(chat_stub.request_count(), 3u);
  EXPECT_EQ(decide_stub.request_count(), 1u);
  EXPECT_EQ(capture.messages(log::WARNING).size(), 1u);
}

// ---- the driver --------------------------------------------------------------------------

TEST_F(LintFixture, ABranchWithoutPagesGivesTheShortResult) {
  // The short summary has neither by_severity nor llm_tier, so code that reads a lint result has
  // to allow for their absence when the branch has no pages.
  EXPECT_EQ(lint_wiki(repo(), "main", wiki(), root()).dump(),
            R"({"branch":"main","findings":[],"summary":{"pages":0,"findings":0}})");
}

TEST_F(LintFixture, TheWholeLintOrdersFindingsBySeverityAndSummarisesThem) {
  source("src/a.py", "h1");
  source("src/b.py", "h2");
  WikiPageFields fields;
  fields.source_files = Strings{"src/a.py"};
  fields.source_hashes = kit::Json{{"__steering__", ""}, {"src/a.py", hash_of("h1")}};
  // These four pages would otherwise be orphans. mod-norel and mod-back are left out of the list
  // on purpose and give the two orphan findings expected below.
  fields.related_pages = Strings{"mod-b", "mod-missing", "mod-latin1", "mod-link"};
  fields.importance = "high";
  page("overview", "# Overview\n[b](mod-b.md) [gone](mod-gone.md)\n", fields);
  WikiPageFields stale;
  stale.source_hashes = kit::Json{{"__steering__", ""}, {"src/b.py", "old"}};
  // The backslash path is not in the index, which yields the dead citation. src/b.py appears just
  // as a key of this page's source hashes, not in its source_files, so it is also the one coverage
  // gap.
  stale.citations = kit::Json::array({{{"path", "src\\gone.py"}}});
  page("mod-b", "text", stale, "Overview");
  page("mod-missing", std::nullopt);
  WikiPageFields backslash;
  backslash.rel_path = "pages\\mod-back.md";
  page("mod-back", std::nullopt, backslash);
  // The byte E9 followed by a line feed is not valid UTF-8, so the file exists but cannot be taken
  // as page text.
  page("mod-latin1", "caf\xe9\n");
  page("mod-link", std::nullopt);
  // The target exists and holds plain text, yet the page is reported as unreadable: a page file
  // that is a symbolic link is not followed.
  std::filesystem::create_symlink(root() / "src/a.py", wiki() / "pages/mod-link.md");
  WikiPageFields empty_rel;
  empty_rel.rel_path = "";
  // Written directly because page() would fill in a path. The row has no source hashes either and
  // is still not listed as stale, since this run has no steering.
  repo().upsert_wiki_page("main", "mod-norel", "No rel", empty_rel);

  const auto result = lint_wiki(repo(), "main", wiki(), root());
  Strings lines;
  for (const auto& f : result["findings"]) {
    // A coverage gap belongs to no page and has an empty list, so a dash takes the place of the
    // page id.
    lines.push_back(f["severity"].get<std::string>() + " " + f["kind"].get<std::string>() + " " +
                    (f["pages"].empty() ? std::string("-") : f["pages"][0].get<std::string>()));
  }
  // Rows come by importance, then title ("No rel" sorts before "mod-...").
  EXPECT_EQ(lines, (Strings{
                       "high missing-page-file mod-norel",
                       "high missing-page-file mod-back",
                       "high unreadable-page-file mod-latin1",
                       "high unreadable-page-file mod-link",
                       "high missing-page-file mod-missing",
                       "medium broken-page-link overview",
                       "medium dead-citation mod-b",
                       "low orphan-page mod-norel",
                       "low orphan-page mod-back",
                       "low stale-page mod-b",
                       "low coverage-gap -",
                       "low duplicate-title overview",
                   }))
      << result.dump(2);
  const auto& findings = result["findings"];
  EXPECT_EQ(findings[0]["detail"], "DB row exists but '' is missing on disk (rebuild with force=true).");
  EXPECT_EQ(findings[1]["detail"],
            "DB row exists but 'pages/mod-back.md' is missing on disk (rebuild with force=true).");
  EXPECT_EQ(findings[2]["detail"],
            "DB row exists but 'pages/mod-latin1.md' cannot be read as a page file: it is not UTF-8 text (rebuild "
            "with force=true).");
  EXPECT_EQ(findings[5]["detail"], "links to wiki page 'pages/mod-gone.md' which does not exist.");
  // Seven rows and twelve findings: 5 high, 2 medium and 5 low, matching the list above. Within
  // one severity the findings keep the order of the checks that made them.
  EXPECT_EQ(result["summary"].dump(),
            R"({"pages":7,"findings":12,"by_severity":{"high":5,"medium":2,"low":5},"llm_tier":false})");
}

TEST_F(LintFixture, TheModelTierRunsOnlyWithAConfiguredClientAndItsFailureIsContained) {
  WikiPageFields a;
  a.summary = "sa";
  // The two pages refer to each other so that neither is an orphan, and no source file is indexed,
  // so there is no coverage gap. The structural checks then find nothing, and the counts below
  // come from the model tier alone.
  a.related_pages = Strings{"b"};
  page("a", "[b](b.md)", a);
  WikiPageFields b;
  b.summary = "sb";
  b.related_pages = Strings{"a"};
  page("b", "[a](a.md)", b);

  HttpStub stub;
  const LLMClient unconfigured(LLMConfig{});
  // A client that was passed in but has no configuration is treated like none: the tier is
  // reported as not run, and no warning is expected for it.
  EXPECT_EQ(lint_wiki(repo(), "main", wiki(), root(), {.llm_client = &unconfigured})["summary"]["llm_tier"], false);

  const LLMClient chat(stub_chat_config(stub));
  stub.push(chat_reply(R"({"findings": [{"kind": "duplication", "pages": ["a", "b"], "detail": "Same."}]})"));
  const auto ran = lint_wiki(repo(), "main", wiki(), root(), {.llm_client = &chat});
  EXPECT_EQ(ran["summary"].dump(), R"({"pages":2,"findings":1,"by_severity":{"medium":1},"llm_tier":true})");

  stub.push(StubReply::json(500, {{"error", "down"}}));
  log::ScopedCapture capture;
  // A failing chat call must not lose the lint: the result is still returned, llm_tier is false
  // and the cause goes into one warning. A reader can thus tell a tier that failed from one that
  // ran and found nothing.
  const auto failed = lint_wiki(repo(), "main", wiki(), root(), {.llm_client = &chat});
  EXPECT_EQ(failed["summary"]["llm_tier"], false);
  EXPECT_EQ(failed["summary"]["findings"], 0);
  ASSERT_EQ(capture.messages(log::WARNING).size(), 1u);
  EXPECT_EQ(capture.messages(log::WARNING)[0].rfind("Wiki lint LLM tier failed: ", 0), 0u);
}

}  // namespace
}  // namespace zn
