// The wiki engine's spine: text and file helpers, the generator's set-up, the
// write lock across threads and processes, a structural build of the indexed
// shop project, staleness, pruning, the log, links planted in the wiki, a
// crashed writer, and the result maps of the agent actions.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kit/digest.hpp"
#include "kit/log.hpp"
#include "kit/sqlvalue.hpp"
#include "storage/database/database.hpp"
#include "workers/wikiwright/spine_fixture.hpp"

namespace fs = std::filesystem;
using zn::kit::Json;

namespace zn {
namespace {

using testing_support::ForkedLockHolder;
using testing_support::slurp;
using testing_support::spit;
using testing_support::TempDir;
using testing_support::WikiShop;

// The shop's plan: one module page per source directory, the aspect pages
// its index calls for (data models, examples from its tests) and the two
// synthesis pages.
const std::vector<std::string> kShopModules = {"module-app", "module-app-services", "module-core", "module-shared",
                                               "module-web"};
// The count is the five entries of kShopModules plus data-models, examples, overview and
// architecture: 5 + 2 + 2 = 9. The structural build test also spells it out as "built=9" in its
// log pattern, so a change to the shop project or to the plan has to be made in both places.
constexpr int kShopPages = 9;

// ---- text helpers -----------------------------------------------------------------------

TEST(WikiHelpers, SlugTable) {
  // Letters are lowered, and each run of other characters becomes one hyphen, with none kept at
  // the ends. Non-ASCII letters count as separators: "Über Straße" loses its first letter, and the
  // ß splits the second word, giving "ber-stra-e". When nothing is left, the slug is "page", so a
  // page id or file name made from it is not empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Core / API (beta 3)", "core-api-beta-3"},
      {"My_Module.Name", "my-module-name"},
      {"already-slug", "already-slug"},
      {"Über Straße", "ber-stra-e"},
      {"", "page"},
      {"   ", "page"},
      {"---", "page"},
  };
  for (const auto& [text, slug] : cases) EXPECT_EQ(_slug(text), slug) << text;
}

// Only the tag "json" is taken off together with the opening fence. For "json5" the "5" therefore
// stays in the text, and for "js" the whole opening fence stays while the closing one still goes.
// Outer whitespace is trimmed in each case, also for text without fences.
TEST(WikiHelpers, StripCodeFences) {
  EXPECT_EQ(_strip_code_fences("```json\n{\"a\": 1}\n```"), "{\"a\": 1}");
  EXPECT_EQ(_strip_code_fences("```json5\n{}\n```"), "5\n{}");
  EXPECT_EQ(_strip_code_fences("  ```js\nx\n```  "), "```js\nx");
  EXPECT_EQ(_strip_code_fences("```\n```"), "");
  EXPECT_EQ(_strip_code_fences("  plain text \n"), "plain text");
}

// Text around an object is tolerated, and the first object wins, even inside an array. A closing
// brace within a string is fine when the whole text is the object, but the same object after a
// word of prose is expected to throw, as the list of bad inputs at the end shows.
TEST(WikiHelpers, ExtractJsonObject) {
  EXPECT_EQ(_extract_json_object("{\"a\": 1}"), Json::parse("{\"a\": 1}"));
  EXPECT_EQ(_extract_json_object("```json\n{\"a\": 1}\n```"), Json::parse("{\"a\": 1}"));
  EXPECT_EQ(_extract_json_object("Sure: {\"a\": 1} and {\"b\": 2} done"), Json::parse("{\"a\": 1}"));
  EXPECT_EQ(_extract_json_object("here: [{\"a\": 1}, {\"b\": 2}]"), Json::parse("{\"a\": 1}"));
  EXPECT_EQ(_extract_json_object("{\"a\": \"}\"}"), Json::parse("{\"a\": \"}\"}"));
  // These two are well-formed JSON whose top value is not an object and which hold no object to
  // fall back on. They are checked for the exact message, while the inputs further down are
  // checked only for the exception type.
  for (const char* bad : {"[1, 2]", "\"text\""}) {
    try {
      _extract_json_object(std::string(bad));
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "expected a JSON object") << bad;
    }
  }
  // Absent text, empty text, text without braces and an unclosed object must end in the same
  // exception type, so a caller needs only one handler for an unusable answer.
  for (const std::optional<std::string>& bad :
       std::vector<std::optional<std::string>>{std::nullopt, std::string(""), std::string("no braces"),
                                               std::string("x {\"a\": {"), std::string("prose {\"a\": \"}\"}")}) {
    EXPECT_THROW(_extract_json_object(bad), std::invalid_argument) << bad.value_or("<absent>");
  }
}

// The target sits two levels below an empty directory, so the first write has to create the
// parents. The second write must replace the text, and the directory listing then proves that no
// temporary file stays beside the page.
TEST(WikiHelpers, AtomicWriteNowIsoTextHash) {
  TempDir dir;
  const fs::path target = dir.path() / "a" / "b" / "page.md";
  wikiwright::_atomic_write(target, "one");
  wikiwright::_atomic_write(target, "two");
  EXPECT_EQ(slurp(target), "two");
  for (const auto& entry : fs::directory_iterator(target.parent_path())) EXPECT_EQ(entry.path().filename(), "page.md");

  const std::string now = _now_iso();
  // The six-digit fraction is optional in the pattern, so a time that falls on a whole second
  // passes too. The offset is not optional: the stamp has to end in +00:00.
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)"))) << now;
  EXPECT_EQ(_text_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Both strings show as the same accented letter, one as a single code point and one as "e" plus
  // a combining accent. The hashes must differ, because the hash is taken over the bytes with no
  // Unicode normalization; texts that look alike can therefore count as changed.
  EXPECT_NE(_text_hash("\xC3\xA9"), _text_hash("e\xCC\x81"));
}

// A citation needs a path whose last part has an extension, then a colon and a line or a range.
// The "L" is optional but must be a capital, and spaces may stand around the dash. Spaces or a bar
// in the path, a missing extension or an open range make the whole bracket no citation at all.
TEST(WikiHelpers, CitationPattern) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> groups;  // path, first, last ("" when absent)
  };
  const std::vector<Case> cases = {
      {"[src/app.py:L10-L20]", std::vector<std::string>{"src/app.py", "10", "20"}},
      {"[src/app.py:10]", std::vector<std::string>{"src/app.py", "10", ""}},
      {"[a.py:L3 - L7]", std::vector<std::string>{"a.py", "3", "7"}},
      {"[a.b/c.py:5]", std::vector<std::string>{"a.b/c.py", "5", ""}},
      {"[src/app.py:l10]", std::nullopt},
      {"[app:10]", std::nullopt},
      {"[my file.py:3]", std::nullopt},
      {"[a|b.py:1]", std::nullopt},
      {"[x.py:L5-]", std::nullopt},
  };
  // This has to be a fatal check: the groups are read through the optional below, and a match
  // where none was expected would otherwise dereference an empty value.
  for (const Case& c : cases) {
    auto m = _CITATION_RE().search(c.text);
    ASSERT_EQ(m.has_value(), c.groups.has_value()) << c.text;
    if (!m) continue;
    EXPECT_EQ(m->group(1), (*c.groups)[0]);
    EXPECT_EQ(m->group(2), (*c.groups)[1]);
    // The third group takes part in the match only for a range, so it is asked for first and read
    // as empty for a single line such as "[src/app.py:10]".
    EXPECT_EQ(m->matched(3) ? m->group(3) : "", (*c.groups)[2]);
  }
}

// ---- set-up -------------------------------------------------------------------------------

PagePlan make_plan(std::string id, std::string level, std::vector<std::string> files,
                   std::vector<std::string> children = {}) {
  // Only the id, level, files and children differ between the plans of these tests, since those
  // decide staleness, skeleton rows and backfill there. The other fields get fixed fillers, so a
  // difference in a result cannot come from them.
  PagePlan plan;
  plan.page_id = std::move(id);
  plan.title = "T";
  plan.level = std::move(level);
  plan.importance = "high";
  plan.description = "D";
  plan.topic = "t";
  plan.source_files = std::move(files);
  plan.children = std::move(children);
  return plan;
}

// A slash in a branch name becomes two underscores, which keeps each branch in one directory of
// its own. An empty name and ".." both fall back to "default"; taken literally, ".." would lead
// out of the wiki's directory.
TEST(WikiGeneratorSetup, BranchDirectoriesAndNoFileSystemChange) {
  WikiShop shop;
  auto feature = shop.generator("feature/login");
  EXPECT_EQ(feature->wiki_dir_, shop.root() / "memory" / "zevo-dezu" / "feature__login");
  EXPECT_EQ(feature->pages_dir_, feature->wiki_dir_ / "pages");
  EXPECT_EQ(feature->manifest_path_, feature->wiki_dir_ / "manifest.json");
  EXPECT_EQ(shop.generator("")->safe_branch_, "default");
  EXPECT_EQ(shop.generator("..")->safe_branch_, "default");
  // By now several generators have been constructed, so this shows that constructing one creates
  // no directory. Only the wiki's own directory is tested, as "memory" itself already holds the
  // index database of the shop.
  EXPECT_FALSE(fs::exists(shop.root() / "memory" / "zevo-dezu"));

  // A relative root must stay relative in the paths built from it, not be resolved against the
  // current directory.
  WikiGenerator relative(shop.repo(), "rel/root", "main", nullptr, shop.embedding_, shop.wiki_, shop.generation_);
  EXPECT_EQ(relative.wiki_dir_, fs::path("rel/root/memory/zevo-dezu/main"));
  EXPECT_TRUE(relative.wiki_dir_.is_relative());
}

// ---- write lock ---------------------------------------------------------------------------

TEST(WikiWriteLock, AcquireWritesTheHolderAndReleaseRemovesIt) {
  WikiShop shop;
  auto generator = shop.generator();
  generator->_acquire_write_lock();
  const Json content = Json::parse(slurp(generator->_write_lock_path()));
  EXPECT_EQ(content["pid"], ::getpid());
  EXPECT_TRUE(content["at"].is_number_float());
  EXPECT_TRUE(std::regex_match(content["nonce"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  // The three keys are compared in the order of the file, so the lock record is expected to keep
  // the order in which it was written, not a sorted one.
  EXPECT_EQ(std::vector<std::string>({"pid", "at", "nonce"}),
            std::vector<std::string>(
                {content.begin().key(), std::next(content.begin()).key(), std::next(content.begin(), 2).key()}));

  // The same generator again, and a second generator of this process: busy.
  for (WikiGenerator* g : {generator.get(), shop.generator().release()}) {
    // The second generator was released from its unique_ptr in the loop's list, so it needs an
    // owner here or it would leak. The first still belongs to the outer variable, and wrapping it
    // too would delete it twice; for that one the owner stays null.
    std::unique_ptr<WikiGenerator> owned(g == generator.get() ? nullptr : g);
    try {
      g->_acquire_write_lock();
      ADD_FAILURE() << "second acquisition succeeded";
    } catch (const WikiBusy& busy) {
      EXPECT_TRUE(
          std::string(busy.what())
              .starts_with("another process is writing this wiki (build or agent save in progress, held by pid " +
                           std::to_string(::getpid()) + " for "))
          << busy.what();
    }
  }
  generator->_release_write_lock();
  EXPECT_FALSE(fs::exists(generator->_write_lock_path()));
  generator->_release_write_lock();  // nothing held: no effect
  // A release has to leave the lock open to others, so a different generator takes it next. It
  // gives the lock back itself, before the shop directory goes away.
  auto next = shop.generator();
  EXPECT_NO_THROW(next->_acquire_write_lock());
  next->_release_write_lock();
}

// The heartbeat renews the time in the lock file so that a long build does not come to look
// abandoned. It may only touch a file that carries the generator's own nonce: the pid would not be
// enough, since two generators of one process share it.
TEST(WikiWriteLock, HeartbeatIsThrottledAndLeavesAForeignFileAlone) {
  WikiShop shop;
  auto generator = shop.generator();
  generator->_acquire_write_lock();
  const fs::path path = generator->_write_lock_path();
  const std::string first = slurp(path);

  generator->_refresh_write_lock();  // within a minute: untouched
  EXPECT_EQ(slurp(path), first);

  // Moving the remembered refresh time back by 61 seconds gets past the one-minute throttle
  // without waiting. The time in the file is left alone, so the comparison that follows still
  // works on real stamps.
  generator->lock_refreshed_at_ -= 61;
  generator->_refresh_write_lock();
  const Json before = Json::parse(first), after = Json::parse(slurp(path));
  // The tolerance lets the check pass when both stamps come out equal, as can happen on a coarse
  // clock or through rounding in the text form. What it rules out is a heartbeat that sets the
  // time back.
  EXPECT_GT(after["at"].get<double>(), before["at"].get<double>() - 1e-9);
  EXPECT_EQ(after["nonce"], before["nonce"]);
  EXPECT_EQ(after["pid"], before["pid"]);

  // Another nonce on disk: heartbeat and release leave that file as it is.
  const std::string foreign = R"({"pid": 1, "at": 1.0, "nonce": "ffffffffffffffffffffffffffffffff"})";
  // This stands for a lock that another writer has taken over in the meantime. If the heartbeat or
  // the release went by the path alone, the first would overwrite that writer's record and the
  // second would delete its lock.
  spit(path, foreign);
  generator->lock_refreshed_at_ -= 61;
  generator->_refresh_write_lock();
  EXPECT_EQ(slurp(path), foreign);
  generator->_release_write_lock();
  EXPECT_EQ(slurp(path), foreign);
  // The generator forgets its nonce although the file stayed, so it no longer regards itself as
  // the holder and a later release has nothing to act on.
  EXPECT_FALSE(generator->held_lock_nonce_.has_value());
}

// Two judgements are read from one file and can differ. Without a time the lock is stale but still
// names its holder; with an unusable pid, or content that is not an object, there is neither a
// holder nor a live lock. Numbers written as strings are accepted for both fields.
TEST(WikiWriteLock, HolderTextAndStaleJudgementReadLeniently) {
  TempDir dir;
  const fs::path path = dir.path() / ".write.lock";
  const double now = kit::unix_now();
  struct Case {
    std::string content;
    bool stale;
    bool has_holder;
  };
  // The cases use the pid of the running test, a process that certainly exists, so whether one of
  // them is stale depends on the time alone: 37 seconds old is live, 1801 seconds is stale, and a
  // stamp 500 seconds ahead is live.
  const std::string me = std::to_string(::getpid());
  const std::vector<Case> cases = {
      {R"({"pid": )" + me + R"(, "at": )" + std::to_string(now - 37) + "}", false, true},
      {R"({"pid": ")" + me + R"(", "at": ")" + std::to_string(now) + R"("})", false, true},
      {R"({"pid": )" + me + R"(, "at": )" + std::to_string(now - 1801) + "}", true, true},
      {R"({"pid": )" + me + R"(, "at": )" + std::to_string(now + 500) + "}", false, true},
      {R"({"pid": )" + me + "}", true, true},
      {"not json", true, false},
      {"[1, 2]", true, false},
      {R"({"pid": 0, "at": 1.0})", true, false},
      {R"({"pid": -4, "at": 1.0})", true, false},
      {R"({"pid": "abc", "at": 1.0})", true, false},
      {R"({"pid": null})", true, false},
  };
  for (const Case& c : cases) {
    spit(path, c.content);
    EXPECT_EQ(WikiGenerator::_write_lock_is_stale(path), c.stale) << c.content;
    EXPECT_EQ(!WikiGenerator::_write_lock_holder(path).empty(), c.has_holder) << c.content;
  }
  // The age is read against the clock at the time of the read: the stamp is
  // taken just before, half a second inside the whole second it should show.
  spit(path, R"({"pid": )" + me + R"(, "at": )" + std::to_string(kit::unix_now() - 37.5) + "}");
  EXPECT_EQ(WikiGenerator::_write_lock_holder(path), ", held by pid " + me + " for 37s");
  // A time in the future gives a negative age, which is shown as 0s. Clocks may be set back
  // between the write and the read, and the message should not show a negative number.
  spit(path, R"({"pid": )" + me + R"(, "at": )" + std::to_string(now + 500) + "}");
  EXPECT_EQ(WikiGenerator::_write_lock_holder(path), ", held by pid " + me + " for 0s");
  // An empty, false, null or absent nonce all count as no nonce. Otherwise a damaged file could
  // compare equal to some holder's value and be treated as that holder's lock.
  for (const char* content : {R"({"nonce": ""})", R"({"nonce": false})", R"({"nonce": null})", "{}", "garbage"}) {
    spit(path, content);
    EXPECT_FALSE(WikiGenerator::_lock_nonce(path).has_value()) << content;
  }
  // A missing file is reported as no value and not as an error, so a reader copes with a lock that
  // goes away just before it is read.
  EXPECT_FALSE(WikiGenerator::_read_lock_bytes(dir.path() / "missing").has_value());
}

TEST(WikiWriteLock, AnotherProcessBuildingMakesTheSecondFailAtOnce) {
  WikiShop shop;
  // The constructor returns only after the child has reported through the pipe, so the lock is
  // already on disk when the parent goes on. No sleep is needed, and the outcome does not depend
  // on timing.
  ForkedLockHolder holder(shop);
  ASSERT_TRUE(holder.holds());
  auto generator = shop.generator();
  try {
    // The holder is alive and its stamp is new, so this must fail at once with the holder's pid in
    // the message. Waiting would hang the test, because the child lets go only when told to
    // further down.
    generator->generate();
    ADD_FAILURE() << "build ran while another process held the lock";
  } catch (const WikiBusy& busy) {
    EXPECT_TRUE(std::string(busy.what()).find("held by pid " + std::to_string(holder.pid()) + " for ") !=
                std::string::npos)
        << busy.what();
  }
  // Nothing of the refused build reached the wiki or the store.
  EXPECT_FALSE(fs::exists(shop.wiki_dir() / "pages"));
  // The lock has to be taken before any page, manifest or row is written. If it were taken later,
  // a refused build could already have changed files under the process that holds it.
  EXPECT_FALSE(fs::exists(shop.wiki_dir() / "manifest.json"));
  EXPECT_TRUE(shop.repo().get_wiki_pages("main").empty());
  // The agent save answers busy too; page context and notes need no lock.
  EXPECT_TRUE(generator->save_agent_page("module-app", "text")["error"].get<std::string>().starts_with(
      "another process is writing this wiki"));
  EXPECT_FALSE(generator->page_context("module-app").contains("error"));
  // Release waits for the child to exit, so the lock file is gone before the next line builds.
  // That build then has to do the full work, which also shows that the refused attempt left no
  // rows behind.
  holder.release();
  EXPECT_EQ(shop.build().pages_built, kShopPages);
}

TEST(WikiWriteLock, ACrashedWriterLeavesAWikiTheNextBuildCompletes) {
  WikiShop shop;
  ASSERT_EQ(shop.build().pages_built, kShopPages);
  // The state a writer leaves when it dies between page writes: its holder
  // file, one page whose row is gone, one page file written whose row still
  // holds the hashes of the build before, and the temporary file of a page
  // write that never finished.
  ForkedLockHolder holder(shop);
  ASSERT_TRUE(holder.holds());
  const pid_t dead = holder.pid();
  // The child is killed before it can release, so its lock file remains. The call also waits for
  // it, so no zombie process keeps the pid in use, and the next build meets a lock whose process
  // no longer exists.
  holder.crash();
  const fs::path pages = shop.wiki_dir() / "pages";
  // (A module page whose row is gone would come back through the plan of
  // record, which files a lone file under the catch-all page; the overview
  // comes back as itself.)
  ASSERT_TRUE(shop.repo().delete_wiki_page("main", "overview"));
  // The file is written past the generator, so its row does not learn of it. Together with the old
  // hash set next, this is a page whose text and row disagree, and the hash alone has to bring
  // about the rebuild.
  spit(pages / "module-web.md", "written by the dead build");
  shop.repo().db().execute("UPDATE wiki_pages SET source_hashes = '{\"web/shapes.ts\": \"old\"}' WHERE page_id = ?",
                           {std::string("module-web")});
  spit(pages / ".module-app.md.0123456789abcdef.tmp", "half a page");
  // This confirms the starting state: the lock on disk still names the dead child. Without it, the
  // build below could pass simply because there was no lock in its way.
  EXPECT_EQ(Json::parse(slurp(shop.wiki_dir() / ".write.lock"))["pid"], dead);

  const WikiBuildResult result = shop.build();
  EXPECT_EQ(result.pages_failed, 0);
  // Only a lower bound is checked. How many pages need work follows from the staleness rules,
  // which have tests of their own; here it matters that the loop below finds every module page and
  // the overview with both a file and a row.
  EXPECT_GE(result.pages_built, 1);
  std::vector<std::string> ids = kShopModules;
  ids.push_back("overview");
  for (const std::string& id : ids) {
    EXPECT_TRUE(fs::is_regular_file(pages / (id + ".md"))) << id;
    EXPECT_FALSE(shop.row(id).is_null()) << id;
  }
  EXPECT_NE(slurp(pages / "module-web.md"), "written by the dead build");
  // A SHA-256 digest in hex has 64 characters, so the size shows that the planted value "old" was
  // replaced by a real hash.
  EXPECT_EQ(shop.row("module-web")["source_hashes"]["web/shapes.ts"].get<std::string>().size(), 64u);
  EXPECT_FALSE(fs::exists(shop.wiki_dir() / ".write.lock"));
}

// ---- links planted in the wiki ------------------------------------------------------------

TEST(WikiLinks, LinksPlantedAtEveryWikiPathAreRefused) {
  // The list runs from the top directory down to single files, since a link at any level would
  // redirect what is written below it. It also has the lock file and the steering file, which are
  // used outside the writing of pages.
  const std::vector<std::string> planted = {
      "memory",
      "memory/zevo-dezu",
      "memory/zevo-dezu/main",
      "memory/zevo-dezu/main/pages",
      "memory/zevo-dezu/main/pages/module-app.md",
      "memory/zevo-dezu/main/pages/overview.md",
      "memory/zevo-dezu/main/manifest.json",
      "memory/zevo-dezu/main/README.md",
      "memory/zevo-dezu/main/digests.json",
      "memory/zevo-dezu/main/log.md",
      "memory/zevo-dezu/main/.write.lock",
      "memory/zevo-dezu/steering.yaml",
  };
  // Each path gets a shop and an outside directory of its own, so damage done through one link
  // cannot hide or cause a failure for the next.
  for (const std::string& rel : planted) {
    WikiShop shop;
    TempDir outside;
    const fs::path victim_dir = outside.path() / "victim";
    fs::create_directories(victim_dir);
    const fs::path victim_file = outside.path() / "victim.txt";
    spit(victim_file, "precious\n");
    const fs::path link = shop.root() / rel;
    // The open index database keeps working when its directory moves aside
    // for a planted "memory" link.
    if (rel == "memory") fs::rename(shop.root() / "memory", shop.root() / "memory-real");
    // The parents are made as real directories, so the last part of the path is the only link and
    // a failure points to that one place.
    fs::create_directories(link.parent_path());
    // A path without a dot stands for a directory and gets a directory as its target; the others
    // point to the victim file. For example, "memory/zevo-dezu/main" leads to victim_dir and
    // "memory/zevo-dezu/main/log.md" to victim.txt.
    const bool is_dir = rel.find('.') == std::string::npos || rel == "memory/zevo-dezu/main/pages";
    fs::create_symlink(is_dir ? victim_dir : victim_file, link);

    try {
      shop.build();
    } catch (const std::exception&) {
      // Refusing the whole build is as good as refusing the one file.
    }
    try {
      // The agent's save and the research note write by other routes than the build, so they are
      // tried even when the build has thrown. Both share one try block: if the save throws, the
      // note is not attempted for that path.
      auto generator = shop.generator();
      generator->save_agent_page("module-app", "text");
      generator->file_research_note("What?", "Because.", {}, std::nullopt);
    } catch (const std::exception&) {
    }
    // The three checks cover different damage: writing through the link into the file, creating
    // something in the linked directory, and replacing the link itself. The last one matters
    // because renaming a temporary file over the path would swap the link for a regular file
    // without touching its target.
    EXPECT_EQ(slurp(victim_file), "precious\n") << rel;
    EXPECT_TRUE(fs::is_empty(victim_dir)) << rel;
    EXPECT_TRUE(fs::is_symlink(link)) << rel;
  }
}

// ---- the build ------------------------------------------------------------------------------

TEST(WikiBuild, StructuralBuildWritesPagesRowsManifestStateAndLog) {
  WikiShop shop;
  const WikiBuildResult result = shop.build();
  EXPECT_FALSE(result.used_llm);
  EXPECT_EQ(result.pages_built, kShopPages);
  EXPECT_EQ(result.pages_failed, 0) << (result.errors.empty() ? "" : result.errors[0]);
  EXPECT_EQ(result.pages_skipped, 0);
  // The module rows checked below give module-app one file and module-app-services two, which
  // leaves three for the other three modules. A new source file in the shop project changes this
  // number, and also the "files=6" in the log pattern.
  EXPECT_EQ(result.files_covered, 6);
  // The fixture commits the project, so there is a commit to record: 40 hex characters is the
  // length of a SHA-1 commit id. The same id has to come back from the stored state further down.
  EXPECT_EQ(result.git_commit.size(), 40u);
  // No page links to the two aspect pages yet: the lint's only findings.
  EXPECT_EQ(result.lint["findings"], 2);

  for (const std::string& id : kShopModules) {
    const Json row = shop.row(id);
    ASSERT_FALSE(row.is_null()) << id;
    EXPECT_EQ(row["status"], "built");
    EXPECT_EQ(row["model"], "structural");
    EXPECT_FALSE(row["source_hashes"].empty());
    // The row's hash has to match the bytes on disk. Anything that changes the file after the hash
    // was taken, even a line ending, breaks this equality and makes the row describe a text that
    // is not there.
    EXPECT_EQ(row["content_hash"], _text_hash(slurp(shop.wiki_dir() / "pages" / (id + ".md"))));
  }
  const Json app = shop.row("module-app");
  EXPECT_EQ(app["source_files"], Json::parse(R"(["app/legacy.py"])"));
  EXPECT_EQ(shop.row("module-app-services")["source_files"],
            Json::parse(R"(["app/services/customers.py", "app/services/orders.py"])"));
  EXPECT_TRUE(slurp(shop.wiki_dir() / "pages" / "module-app.md").find("## Sources") != std::string::npos);

  const Json manifest = Json::parse(slurp(shop.wiki_dir() / "manifest.json"));
  EXPECT_EQ(manifest["stats"]["pages"], kShopPages);
  EXPECT_EQ(manifest["stats"]["lint"]["findings"], 2);

  const auto state = shop.repo().get_wiki_state("main");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ((*state)["model"], "structural");
  EXPECT_EQ((*state)["page_count"], kShopPages);
  EXPECT_EQ((*state)["last_commit"], result.git_commit);
  // The state's hash covers the finished manifest file, so the manifest has to be complete before
  // the state is stored. The commit and page count beside it must describe the same build.
  EXPECT_EQ((*state)["manifest_hash"], _text_hash(slurp(shop.wiki_dir() / "manifest.json")));

  const std::string log = slurp(shop.wiki_dir() / "log.md");
  EXPECT_TRUE(log.starts_with("# Zevo-Dezu Log\n\nAppend-only audit trail (newest last).\n\n## ["));
  // The counters are matched literally and in order; only the duration may vary. The pattern ends
  // right after the duration's newline, so the build entry has to be the last thing in the log.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\] build \| model=structural built=9 unchanged=0 skipped=0 )"
                                                R"(failed=0 pruned=0 corrected=0 files=6 lint_findings=2 )"
                                                R"(duration_s=\d+\.\d+\n$)")))
      << log;
  EXPECT_FALSE(fs::exists(shop.wiki_dir() / ".write.lock"));
}

// Line numbers start at 1. A page cites the files of its Sources section
// as a whole: that record carries the file's own lines (1 to its last),
// never 0, in the page rows, the stored chunks and the manifest.
TEST(WikiBuild, WholeFileCitationsCarryTheFilesOwnLines) {
  WikiShop shop;
  shop.build();
  std::vector<Json> records;
  for (const Json& row : shop.repo().get_wiki_pages("main"))
    for (const Json& c : row["citations"]) records.push_back(c);
  // The records of three stores go into one vector, and the sizes noted in between tell them
  // apart. That lets the assertions below show that each store supplied some; an empty store would
  // otherwise pass unnoticed through the loop.
  const size_t rows = records.size();
  for (const auto& chunk : shop.repo().db().fetchall("SELECT citations FROM wiki_chunks"))
    for (const Json& c : Json::parse(as_text(chunk[0]))) records.push_back(c);
  const size_t chunks = records.size() - rows;
  const Json manifest = Json::parse(slurp(shop.wiki_dir() / "manifest.json"));
  for (const Json& page : manifest["pages"])
    for (const Json& c : page["citations"]) records.push_back(c);
  ASSERT_GT(rows, 0u);
  ASSERT_GT(chunks, 0u);
  ASSERT_GT(records.size(), rows + chunks);
  size_t whole = 0;
  for (const Json& c : records) {
    ASSERT_TRUE(c["line_start"].is_number_integer() && c["line_end"].is_number_integer()) << c;
    const long long start = c["line_start"], end = c["line_end"];
    EXPECT_TRUE(start >= 1 && start <= end) << c;
    const std::string text = slurp(shop.root() / c["path"].get<std::string>());
    // Newlines are counted, which equals the number of lines as long as the file ends with a
    // newline. A project file without a final newline would come out one line short here and could
    // fail the upper bound.
    const auto lines = static_cast<long long>(std::count(text.begin(), text.end(), '\n'));
    EXPECT_LE(end, lines) << c;
    // The comparison adds 1 for each record that spans its whole file. Without the check on this
    // sum, the test would also pass if there were only citations of single lines and the
    // whole-file case did not occur at all.
    whole += start == 1 && end == lines;
  }
  EXPECT_GT(whole, 0u);
  // The find compares complete objects, so some record must have exactly these three fields and
  // values. It ties the general bounds to a known case: app/legacy.py has seven lines and is cited
  // as 1 to 7.
  const Json legacy = Json{{"path", "app/legacy.py"}, {"line_start", 1}, {"line_end", 7}};
  EXPECT_NE(std::find(records.begin(), records.end(), legacy), records.end());
}

TEST(WikiBuild, IncrementalBuildsRebuildWhatChanged) {
  WikiShop shop;
  shop.build();
  // Nothing changed: every page skipped, the prior lint carried forward.
  Json manifest = Json::parse(slurp(shop.wiki_dir() / "manifest.json"));
  // The value 7 is planted because a fresh lint of this project finds 2. Reading 7 back from the
  // quiet build proves that the old summary was carried over and not computed again.
  manifest["stats"]["lint"] = Json::parse(R"({"pages": 5, "findings": 7})");
  spit(shop.wiki_dir() / "manifest.json", manifest.dump());
  WikiBuildResult quiet = shop.build();
  // The two counters are added because a page that was worked on may end in either one, depending
  // on whether its text came out different. The sum says how many pages were processed; the rest
  // are skipped.
  EXPECT_EQ(quiet.pages_built + quiet.pages_unchanged, 0);
  EXPECT_EQ(quiet.pages_skipped, kShopPages);
  EXPECT_EQ(quiet.files_covered, 6);
  EXPECT_EQ(quiet.lint["findings"], 7);

  // A changed path with nothing stale by hashes: only the two synthesis
  // pages (overview, architecture).
  WikiBuildResult touched = shop.build({.changed_paths = std::vector<std::string>{"app\\legacy.py"}});
  // The path is given with a backslash, as a Windows caller would pass it. Its own module page is
  // not rebuilt, because the indexed hash of the file is the same as before: 2 pages are processed
  // and 9 - 2 = 7 skipped.
  EXPECT_EQ(touched.pages_built + touched.pages_unchanged, 2);
  EXPECT_EQ(touched.pages_skipped, kShopPages - 2);

  // A file's indexed content changed: the pages that list it (its module
  // page and the data-models page grounded on it) and the synthesis pages.
  shop.repo().db().execute("UPDATE files SET content_hash = ? WHERE path = ?",
                           {std::string(64, 'a'), std::string("web/shapes.ts")});
  WikiBuildResult edited = shop.build();
  // The four pages are module-web, data-models, overview and architecture. Only the index row was
  // edited and not the file, which shows that staleness goes by the content hash in the index and
  // not by the disk.
  EXPECT_EQ(edited.pages_built + edited.pages_unchanged, 4);
  EXPECT_EQ(shop.row("module-web")["source_hashes"]["web/shapes.ts"], std::string(64, 'a'));

  // Force: everything, within the cap; a cap of 0 builds nothing.
  EXPECT_EQ(shop.build({.force = true}).pages_skipped, 0);
  // Each call of build passes the fixture's current settings, so a change made here takes effect
  // with the next build. Even force does not get past the cap, and the pages left out are reported
  // as skipped.
  shop.wiki_.max_pages_per_build = Json(0);
  WikiBuildResult capped = shop.build({.force = true});
  EXPECT_EQ(capped.pages_built + capped.pages_unchanged, 0);
  EXPECT_EQ(capped.pages_skipped, kShopPages);
}

// The steering file shapes every page, so its hash is kept among the source hashes of each row
// under a reserved key. A new or edited steering file then makes the rows differ from the expected
// hashes, and the usual comparison finds all nine stale.
TEST(WikiBuild, SteeringChangeMakesEveryStoredPageStale) {
  WikiShop shop;
  shop.build();
  auto generator = shop.generator();
  generator->_agent_prepare();
  // Directly after a build nothing may be stale. This is the baseline that lets the full count
  // below be put down to the steering file alone.
  EXPECT_TRUE(generator->_agent_prepare().stale.empty());
  spit(shop.root() / "memory" / "zevo-dezu" / "steering.yaml", "notes:\n  - be brief\n");
  auto steered = shop.generator();
  const auto prepared = steered->_agent_prepare();
  EXPECT_EQ(prepared.stale.size(), static_cast<size_t>(kShopPages));
  EXPECT_FALSE(steered->steering_hash_.empty());
  // One source file gives two entries: its own hash and the one under STEERING_SENTINEL.
  EXPECT_EQ(steered->_hashes_with_steering({"web/shapes.ts"}).size(), 2u);
  shop.build();
  EXPECT_EQ(shop.row("module-web")["source_hashes"][std::string(STEERING_SENTINEL)], steered->steering_hash_);
}

TEST(WikiBuild, StaleSelectionRules) {
  WikiShop shop;
  auto g = shop.generator();
  g->_agent_prepare();
  // Both spellings of the path are brought to one form, and a path the index does not know is left
  // out, so three inputs give one entry. A plan that lists a vanished file therefore has no hash
  // for it.
  const auto hashes = g->_source_hashes({"web/shapes.ts", "web\\shapes.ts", "nowhere.py"});
  EXPECT_EQ(hashes.size(), 1u);

  // Each plan stands for one rule: a page with files, one without files, a parent that has only a
  // child, and two pages without files of other levels, which follow changes elsewhere in the
  // wiki.
  const std::vector<PagePlan> plans = {make_plan("a", "module", {"web/shapes.ts"}), make_plan("b", "module", {}),
                                       make_plan("parent", "module", {}, {"a"}), make_plan("overview", "project", {}),
                                       make_plan("guide", "guide", {})};
  Json existing = Json::object();
  auto row = [](Json hashes, std::vector<std::string> files = {}) {
    Json r = Json::object();
    r["source_hashes"] = std::move(hashes);
    r["source_files"] = files;
    return r;
  };
  existing["a"] = row(g->_source_hashes({"web/shapes.ts"}));
  // The plan for "b" lists no files, but its row does. The comparison then goes by the files of
  // the row, so this page counts as current while the hash of shared/lookup.py is the same.
  existing["b"] = row(g->_source_hashes({"shared/lookup.py"}), {"shared/lookup.py"});
  existing["parent"] = row(Json::object());
  existing["overview"] = row(Json::object());
  existing["guide"] = row(Json::object());
  // This row carries the stale mark but has no plan. It must not show up in any of the results,
  // since only planned pages can be rebuilt.
  existing["orphan"] = row(Json::parse(R"({"__stale__": "pending"})"));

  EXPECT_EQ(g->_select_stale(plans, existing, {}, false), std::set<std::string>());
  // The changed path belongs to none of the pages, yet overview and guide are chosen. Any reported
  // change reaches these two, while module pages wait for a difference in their hashes.
  EXPECT_EQ(g->_select_stale(plans, existing, {"x.py"}, false), (std::set<std::string>{"overview", "guide"}));
  EXPECT_EQ(g->_select_stale(plans, existing, {}, true).size(), 5u);
  EXPECT_EQ(g->_select_stale(plans, Json::object(), {}, false).size(), 5u);
  existing["a"] = row(Json::parse(R"({"__stale__": "pending"})"));
  // The mark on "a" spreads to its parent and to overview and guide, but not to the unrelated "b".
  // A child's change has to reach the pages above it, or their text would describe the old child.
  EXPECT_EQ(g->_select_stale(plans, existing, {}, false), (std::set<std::string>{"a", "parent", "overview", "guide"}));
  existing["a"] = row(g->_source_hashes({"web/shapes.ts"}));
  existing["b"] = row(g->_source_hashes({"web/shapes.ts"}), {"shared/lookup.py"});
  // The row of "b" now holds the hash of a different file than the one it lists, so the two sets
  // differ and it is stale. "a" is current again, which is why its parent is no longer in the
  // result.
  EXPECT_EQ(g->_select_stale(plans, existing, {}, false), (std::set<std::string>{"b", "overview", "guide"}));
}

// ---- pruning --------------------------------------------------------------------------------

TEST(WikiPrune, RetiredPagesGoUnlessTheIndexIsBehind) {
  WikiShop shop;
  shop.build();
  auto g = shop.generator();
  g->_agent_prepare();
  // Both the row and the page file are created, so the checks can tell a complete removal from one
  // that leaves half of the page behind.
  auto store = [&](const std::string& id, std::vector<std::string> files, std::string level = "module") {
    WikiPageFields fields;
    fields.level = std::move(level);
    fields.source_files = std::move(files);
    fields.content_hash = "x";
    shop.repo().upsert_wiki_page("main", id, id, fields);
    spit(shop.wiki_dir() / "pages" / (id + ".md"), id);
  };
  // A module page with live sources stays pinned in the plan of record, so
  // the retired page with indexed sources is one of a level no longer planned.
  store("retired-indexed", {"web/shapes.ts"}, "guide");
  // Only one.py is put on disk; two.py of the same page exists nowhere. That is why the expected
  // warning counts 1 source file and not 2, and it shows that a single file still on disk is
  // enough to spare the page.
  spit(shop.root() / "new" / "one.py", "x = 1\n");
  store("retired-unindexed", {"new/one.py", "new/two.py"});
  store("retired-gone", {"gone/away.py"});
  // The sources are gone just as for "retired-gone", but the level is "note". Notes are not part
  // of the plan, so their absence from it must not count as retirement.
  store("note-kept", {"gone/away.py"}, "note");
  // A file without a row stays, since pruning goes by the rows. In the diagrams directory, by
  // contrast, the leftover file is removed and the subdirectory is kept.
  spit(shop.wiki_dir() / "pages" / "stray.md", "no row");
  fs::create_directories(shop.wiki_dir() / "diagrams" / "sub");
  spit(shop.wiki_dir() / "diagrams" / "old.mmd", "graph");

  // The capture has to be in place before the build, because it is the source of the warning that
  // is looked for at the end.
  log::ScopedCapture capture;
  const WikiBuildResult result = shop.build();
  EXPECT_EQ(result.pages_pruned, 2);
  EXPECT_TRUE(shop.row("retired-indexed").is_null());
  EXPECT_TRUE(shop.row("retired-gone").is_null());
  EXPECT_FALSE(fs::exists(shop.wiki_dir() / "pages" / "retired-indexed.md"));
  EXPECT_FALSE(shop.row("retired-unindexed").is_null());
  EXPECT_TRUE(fs::exists(shop.wiki_dir() / "pages" / "retired-unindexed.md"));
  EXPECT_FALSE(shop.row("note-kept").is_null());
  EXPECT_TRUE(fs::exists(shop.wiki_dir() / "pages" / "stray.md"));
  EXPECT_FALSE(fs::exists(shop.wiki_dir() / "diagrams" / "old.mmd"));
  EXPECT_TRUE(fs::exists(shop.wiki_dir() / "diagrams" / "sub"));
  bool warned = false;
  for (const std::string& m : capture.handler().messages(log::WARNING))
    warned = warned || m == "wiki prune skipped for 'retired-unindexed': 1 of its source files are missing from "
                            "the index but still on disk — the index is incomplete, not the page retired";
  EXPECT_TRUE(warned);
}

// An index without files looks the same as a project whose files were all deleted. Pruning by it
// would empty the wiki after a failed or missing index run, so nothing may be removed, although no
// page is planned.
TEST(WikiPrune, EmptyIndexPrunesNothing) {
  TempDir dir;
  auto repo = create_repository(dir.path() / "memory" / "codebase-index" / "index.db");
  WikiPageFields fields;
  fields.source_files = std::vector<std::string>{"a.py"};
  repo->upsert_wiki_page("main", "module-a", "A", fields);
  config::WikiConfig wiki;
  config::GenerationConfig generation;
  EmbeddingEngine embedding(std::make_shared<TFIDFEmbeddingBackend>(8));
  WikiGenerator g(*repo, dir.path(), "main", nullptr, embedding, wiki, generation);
  Json existing = Json::object();
  existing["module-a"] = repo->get_wiki_pages("main")[0];
  EXPECT_EQ(g._prune_retired_pages(existing, {}), 0);
  EXPECT_EQ(repo->get_wiki_pages("main").size(), 1u);
  // The plan report refuses an index without source files, before any lock.
  EXPECT_EQ(g.plan_report()["error"],
            "the index has no production source files — index the repo first (`zelto-norvak rebuild`, or "
            "status(action=\"reindex\"), then plan");
  EXPECT_FALSE(fs::exists(g.wiki_dir_));
  repo->close();
}

// ---- the wiki log ---------------------------------------------------------------------------

TEST(WikiLog, AppendsCollapsesAndTrims) {
  TempDir dir;
  const fs::path wiki = dir.path() / "memory" / "zevo-dezu" / "main";
  // Whitespace runs, newlines included, shrink to one space, so the detail "filed x y | z" stays
  // on one line. Trimming relies on one line per entry, and a newline inside a detail would break
  // that. A bar is kept as it is.
  append_wiki_log(wiki, "note", "filed\tx \n\n y | z", dir.path());
  append_wiki_log(wiki, "lint", "", dir.path());
  const std::string log = slurp(wiki / "log.md");
  EXPECT_TRUE(std::regex_match(log, std::regex(R"(# Zevo-Dezu Log\n\nAppend-only audit trail \(newest last\)\.\n\n)"
                                               R"(## \[[^\]]+\+00:00\] note \| filed x y \| z\n)"
                                               R"(## \[[^\]]+\] lint \| \n)")))
      << log;

  // Exactly 100,000 bytes: a plain append. One byte more: rewritten.
  std::string big(_LOG_HEADER);
  // A line that is not an entry is planted near the top. The plain append must leave it alone,
  // while the rewrite keeps only the header and entries, so its absence afterwards shows that the
  // trim took place.
  big += "hand-written line\n";
  while (big.size() < 100000) big += "## [t] build | " + std::string(60, 'x') + "\n";
  // The loop overshoots, so the text is cut to exactly 100,000 bytes, probably in the middle of a
  // line. The append has to cope with such a tail, and the check below compares the old bytes one
  // by one.
  big.resize(100000);
  spit(wiki / "log.md", big);
  append_wiki_log(wiki, "build", "a", dir.path());
  EXPECT_EQ(slurp(wiki / "log.md").substr(0, 100000), big);
  append_wiki_log(wiki, "build", "b", dir.path());
  const std::string trimmed = slurp(wiki / "log.md");
  EXPECT_TRUE(trimmed.starts_with(std::string(_LOG_HEADER) + "## ["));
  EXPECT_EQ(trimmed.find("hand-written"), std::string::npos);
  // The header has four newlines, two after the title and two after the sentence below it. Each
  // entry that is kept adds one, so the trimmed file has exactly 4 + _LOG_MAX_ENTRIES of them, the
  // new entry included.
  EXPECT_EQ(std::count(trimmed.begin(), trimmed.end(), '\n'), 4 + _LOG_MAX_ENTRIES);
  EXPECT_TRUE(trimmed.ends_with("build | b\n"));

  // A log that is a directory: dropped quietly.
  const fs::path other = dir.path() / "memory" / "zevo-dezu" / "dev";
  fs::create_directories(other / "log.md");
  EXPECT_NO_THROW(append_wiki_log(other, "build", "x", dir.path()));
}

TEST(WikiLog, AppendersSideBySideLoseNoEntry) {
  // From no log at all, and from one past its size cap (the first append
  // trims it, the others wait on the file it replaces): every entry of every
  // thread is there once, under one header.
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "full log" : "no log");
    TempDir dir;
    const fs::path wiki = dir.path() / "memory" / "zevo-dezu" / "main";
    if (full) {
      std::string big(_LOG_HEADER);
      while (big.size() <= static_cast<size_t>(_LOG_MAX_ENTRIES) * 200) big += "## [t] build | " + std::string(100, 'x') + "\n";
      fs::create_directories(wiki);
      spit(wiki / "log.md", big);
    }
    // Eight threads with 25 entries each give 200 appends, each under a name of its own such as
    // "t3-17". That makes a lost or doubled entry traceable to the thread that wrote it.
    constexpr int kThreads = 8, kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) append_wiki_log(wiki, "note", fmt::format("t{}-{}", t, i), dir.path());
      });
    }
    // All threads are joined before the log is read; otherwise entries still on their way would
    // look lost.
    for (std::thread& thread : threads) thread.join();
    const std::string log = slurp(wiki / "log.md");
    EXPECT_TRUE(log.starts_with(std::string(_LOG_HEADER) + "## ["));
    // The search starts at position 1 to pass over the header at the very beginning. A second one
    // would mean that two threads both found no log and both started a new one.
    EXPECT_EQ(log.find(_LOG_HEADER, 1), std::string::npos);
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kEach; ++i) {
        // The newline at the end is part of the searched text. Without it, "t1-2" would also be
        // found in "t1-20" and would be reported as a duplicate.
        const std::string line = fmt::format("] note | t{}-{}\n", t, i);
        const size_t at = log.find(line);
        EXPECT_NE(at, std::string::npos) << line;
        if (at != std::string::npos) {
          EXPECT_EQ(log.find(line, at + 1), std::string::npos) << line;
        }
      }
    }
  }
}

TEST(WikiLog, PriorLintSummaryReadsOnlyAnObject) {
  WikiShop shop;
  auto g = shop.generator();
  const std::vector<std::pair<std::string, Json>> cases = {
      {"not json", Json::object()},
      {"[1]", Json::object()},
      {"{}", Json::object()},
      {R"({"stats": {}})", Json::object()},
      {R"({"stats": {"lint": null}})", Json::object()},
      {R"({"stats": {"lint": [1]}})", Json::object()},
      {R"({"stats": {"lint": {"findings": 2}}})", Json::parse(R"({"findings": 2})")},
  };
  // This runs before the loop because no manifest exists yet: a missing file has to give an empty
  // object as well. From the first case on there is a file at that path.
  EXPECT_EQ(g->_prior_lint_summary(), Json::object());
  for (const auto& [text, expected] : cases) {
    spit(g->manifest_path_, text);
    EXPECT_EQ(g->_prior_lint_summary(), expected) << text;
  }
}

// ---- agent actions --------------------------------------------------------------------------

TEST(WikiAgent, PlanReportWritesTheSkeletonAndReportsStatuses) {
  WikiShop shop;
  auto g = shop.generator();
  const Json first = g->plan_report();
  ASSERT_FALSE(first.contains("error")) << first.dump();
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"pages", "build_order", "amendments", "drift", "min_citations_per_page",
                                            "max_pages_per_build"}));
  for (const Json& page : first["pages"]) EXPECT_EQ(page["status"], "new") << page.dump();
  // A child stands before its parent, as module-app-services does before module-app, and the two
  // synthesis pages come last. Whoever writes pages in this order can rely on the text of the
  // lower ones being there already.
  EXPECT_EQ(first["build_order"], Json::parse(R"(["data-models", "examples", "module-app-services", "module-app",
                                                  "module-core", "module-shared", "module-web", "overview",
                                                  "architecture"])"));
  EXPECT_TRUE(first["drift"].is_null());
  EXPECT_EQ(first["min_citations_per_page"], 5);
  EXPECT_EQ(first["max_pages_per_build"], 40);

  const Json skeleton = shop.row("module-app");
  // The skeleton row is stored as stale and without hashes. The plan is thereby on record, but the
  // page cannot be taken for a finished one, as there is nothing its sources could match.
  EXPECT_EQ(skeleton["status"], "stale");
  EXPECT_EQ(skeleton["source_hashes"], Json::object());
  EXPECT_TRUE(shop.row("overview").is_null());

  // Only module pages get skeleton rows: the others stay new until built.
  const Json second = shop.generator()->plan_report();
  // A new generator is used, so the statuses come from the stored rows and not from what the first
  // one kept in memory.
  for (const Json& page : second["pages"])
    EXPECT_EQ(page["status"], page["level"] == "module" ? "stale" : "new") << page.dump();
  EXPECT_FALSE(fs::exists(shop.wiki_dir() / ".write.lock"));

  // Writing skeleton rows needs the write lock, so with another process holding it the report has
  // to answer with an error entry instead of an exception. The holder's destructor lets the child
  // go at the end of the test.
  ForkedLockHolder holder(shop);
  EXPECT_TRUE(
      shop.generator()->plan_report()["error"].get<std::string>().starts_with("another process is writing this wiki"));
}

TEST(WikiAgent, PageContextAnswersWithoutWriting) {
  WikiShop shop;
  auto g = shop.generator();
  EXPECT_EQ(g->page_context("module-cache"),
            Json::parse(R"({"error": "page 'module-cache' is not in the current plan"})"));
  // Page ids are compared by exact case, so a differently written id is unknown and is not mapped
  // to the nearest page.
  EXPECT_TRUE(g->page_context("Module-App").contains("error"));

  const Json context = g->page_context("module-app");
  std::vector<std::string> keys;
  for (auto it = context.begin(); it != context.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"page_id", "title", "level", "parent_section", "stale", "source_files", "symbols",
                                      "grounding", "citation_seeds", "prior_markdown", "min_citations"}));
  EXPECT_TRUE(context["prior_markdown"].is_null());
  EXPECT_EQ(context["stale"], true);
  EXPECT_EQ(context["source_files"][0], "app/legacy.py");
  EXPECT_FALSE(fs::exists(shop.root() / "memory" / "zevo-dezu"));

  const Json overview = g->page_context("overview");
  EXPECT_FALSE(overview["source_files"].empty());  // the grounding's files
  // The Windows line ending shows that the earlier text is handed over byte for byte. Were it
  // changed on reading, an agent that saves the text back would alter the page without meaning to.
  spit(shop.wiki_dir() / "pages" / "module-app.md", "prior text\r\n");
  EXPECT_EQ(shop.generator()->page_context("module-app")["prior_markdown"], "prior text\r\n");
}

// A save goes through checks before anything is written: the content, the page id, then the number
// of valid citations. After that it has to bring the row, digests, manifest and state along and
// mark the pages that build on this one.
TEST(WikiAgent, SavePageChecksCitationsAndKeepsDependentsCurrent) {
  WikiShop shop;
  shop.build();
  auto g = shop.generator();
  EXPECT_EQ(g->save_agent_page("module-app", " \n "), Json::parse(R"({"error": "content is required"})"));
  EXPECT_EQ(g->save_agent_page("module-nope", "text")["error"], "page 'module-nope' is not in the current plan");

  // Seven brackets yield four valid citations. The line in customers.py appears twice and counts
  // once, nope/x.py is not in the index, and "app/x" has no extension and so is no citation. The
  // two in orders.py count separately because their lines differ.
  const std::string four =
      "See [app/legacy.py:1] [app/services/orders.py:L4-L6] [app/services/orders.py:9]\n"
      "and [app/services/customers.py:1] [app/services/customers.py:1] [nope/x.py:3] [app/x:1]\n";
  const std::string before = slurp(shop.wiki_dir() / "pages" / "module-app.md");
  const Json refused = g->save_agent_page("module-app", four);
  EXPECT_EQ(refused["error"],
            "page has 4 valid citation(s); at least 5 required. Cite sources as [path/to/file.py:L10-L20] using paths "
            "that exist in the index.");
  EXPECT_EQ(refused["valid_citations"], 4);
  // A refused save must leave the existing page as it was, so the count has to be checked before
  // the file is touched.
  EXPECT_EQ(slurp(shop.wiki_dir() / "pages" / "module-app.md"), before);

  // One more citation of an indexed file brings the count from 4 to exactly the required 5, so the
  // limit itself is enough. The accented letter makes sure that text outside ASCII reaches the
  // file, the hash and the cache unchanged.
  const std::string text = "# App\n\nÜber " + four + "[shared/lookup.py:2]\n";
  const Json saved = shop.generator()->save_agent_page("module-app", text);
  EXPECT_EQ(saved, Json::parse(R"({"saved": true, "page_id": "module-app", "rel_path": "pages/module-app.md",
                                   "citations": 5})"));
  EXPECT_EQ(slurp(shop.wiki_dir() / "pages" / "module-app.md"), text);
  const Json row = shop.row("module-app");
  EXPECT_EQ(row["model"], "agent-session");
  EXPECT_EQ(row["status"], "ok");
  EXPECT_EQ(row["content_hash"], kit::sha256_hex(text));
  EXPECT_EQ(row["build_cache"]["prose"], text);
  // The module's one meaningful diagram: the classes the page's topic finds.
  ASSERT_EQ(row["build_cache"]["diagrams"].size(), 1u);
  EXPECT_EQ(row["build_cache"]["diagrams"][0][0], "Class Diagram");
  EXPECT_NE(row["build_cache"]["diagrams"][0][1].get<std::string>().find("    Shape <|-- Polygon\n"),
            std::string::npos);
  // The overview draws on the module pages, so its hashes are replaced by a mark that matches no
  // real set of hashes, and the next selection picks it up. The sibling page module-web does not
  // depend on this one and must not be marked.
  EXPECT_EQ(shop.row("overview")["source_hashes"], Json::parse(R"({"__stale__": "pending"})"));
  EXPECT_EQ(shop.row("module-web")["source_hashes"].count("__stale__"), 0u);
  EXPECT_TRUE(Json::parse(slurp(shop.wiki_dir() / "digests.json")).contains("module-app"));

  const auto state = shop.repo().get_wiki_state("main");
  EXPECT_EQ((*state)["model"], "agent-session");
  EXPECT_EQ((*state)["manifest_hash"], "");
  EXPECT_TRUE(
      std::regex_match((*state)["last_built_at"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
  EXPECT_EQ(Json::parse(slurp(shop.wiki_dir() / "manifest.json"))["stats"]["files_covered"], 6);
  EXPECT_FALSE(fs::exists(shop.wiki_dir() / ".write.lock"));

  // With a minimum of 0, a page without citations may be saved. The generator for the next line is
  // created after the change, so it works under the new setting.
  shop.wiki_.min_citations_per_page = Json(0);
  EXPECT_EQ(shop.generator()->save_agent_page("module-web", "no citations")["citations"], 0);
}

// ---- research notes -------------------------------------------------------------------------

TEST(WikiNotes, FilesRankedSourcesAndStableIds) {
  WikiShop shop;
  auto g = shop.generator();
  // The list mixes a backslash spelling, repeats, an empty path and a file the index does not
  // hold. Of the seven entries, three distinct indexed files should remain as sources.
  std::vector<Json> citations;
  for (const char* path :
       {"app\\legacy.py", "app/legacy.py", "", "app/legacy.py", "web/shapes.ts", "shared/lookup.py", "unknown/file.py"})
    citations.push_back(Json{{"path", path}, {"line_start", 1}});
  const Json filed =
      g->file_research_note("How does X work?", "# Heading\n\nIt uses [shared/lookup.py:1] well.\n", citations, "m1");
  EXPECT_EQ(filed["page_id"], "note-how-does-x-work");
  EXPECT_EQ(filed["rel_path"], "notes/note-how-does-x-work.md");
  // shared/lookup.py comes first although the list names it after the others, because the answer's
  // text cites it. app/legacy.py follows, before web/shapes.ts. The unknown file is missing here
  // but is still named in the note's text.
  EXPECT_EQ(filed["source_files"], Json::parse(R"(["shared/lookup.py", "app/legacy.py", "web/shapes.ts"])"));
  const std::string text = slurp(shop.wiki_dir() / "notes" / "note-how-does-x-work.md");
  EXPECT_TRUE(text.starts_with("# How does X work?\n\n> Research note from `wiki ask deep` — ")) << text;
  EXPECT_NE(text.find(", model `m1`.\n\n# Heading"), std::string::npos) << text;
  EXPECT_NE(text.find("- [unknown/file.py]"), std::string::npos);
  const Json row = shop.row("note-how-does-x-work");
  EXPECT_EQ(row["level"], "note");
  // The summary is the first real paragraph: the heading says little about the answer and is
  // passed over.
  EXPECT_EQ(row["summary"], "It uses [shared/lookup.py:1] well.");
  EXPECT_EQ(row["source_hashes"].size(), 3u);
  EXPECT_EQ(row["citations"][0]["path"], "shared/lookup.py");
  EXPECT_NE(slurp(shop.wiki_dir() / "log.md").find("note | filed note-how-does-x-work (3 source files)"),
            std::string::npos);

  // Other spacing, same note; long and non-Latin questions carry a digest.
  EXPECT_EQ(g->file_research_note("How  does\nX   work?", "Again.", {}, std::nullopt)["page_id"],
            "note-how-does-x-work");
  const std::string long_question(150, 'q');
  const std::string long_id = g->file_research_note(long_question, "a", {}, std::nullopt)["page_id"];
  // The slug of 150 letters is cut to 60, and the first 8 hex digits of the question's hash
  // follow. Without them, two long questions with the same beginning would share an id, and the
  // later note would overwrite the earlier.
  EXPECT_EQ(long_id, "note-" + std::string(60, 'q') + "-" + kit::sha256_hex(long_question).substr(0, 8));
  // The title is cut separately from the id: 97 letters and three dots make 100 characters.
  EXPECT_EQ(shop.row(long_id)["title"], std::string(97, 'q') + "...");
  const std::string a = g->file_research_note("Как это работает?", "a", {}, std::nullopt)["page_id"];
  const std::string b = g->file_research_note("这是怎么工作的？", "b", {}, std::nullopt)["page_id"];
  // Neither question has letters the slug can use, so both fall back to "page". Only the digest
  // keeps the two notes apart.
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with("note-page-"));

  EXPECT_THROW(g->file_research_note(" \n", "a", {}, std::nullopt), std::invalid_argument);
  EXPECT_THROW(g->file_research_note("q", " ", {}, std::nullopt), std::invalid_argument);
}

TEST(WikiNotes, CapRefusesNewQuestionsButNotOldOnes) {
  WikiShop shop;
  // Rows alone fill the quota, without any note files, so the cap is counted in the store and not
  // in the notes directory.
  for (int i = 0; i < _MAX_NOTES; ++i) {
    WikiPageFields fields;
    fields.level = "note";
    shop.repo().upsert_wiki_page("main", "note-q" + std::to_string(i), "q", fields);
  }
  auto g = shop.generator();
  try {
    g->file_research_note("a new question", "a", {}, std::nullopt);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "research-note cap reached (200); delete stale notes (see wiki lint "
                 "'dead-note'/'stale-note' findings) before saving new ones");
  }
  // The question "q5" leads to the id of an existing row, so the note is updated and the count
  // does not grow. The cap must not block this, or a full wiki could no longer refresh its notes.
  EXPECT_EQ(g->file_research_note("q5", "again", {}, std::nullopt)["page_id"], "note-q5");
}

// ---- replan application -------------------------------------------------------------------

TEST(WikiAgent, ReplanMovesRowsAndFilesToSuccessors) {
  WikiShop shop;
  shop.build();
  auto g = shop.generator();
  g->_agent_prepare();
  const std::string app_text = slurp(shop.wiki_dir() / "pages" / "module-app.md");
  // module-app is left out of the planned ids, which makes it the page to be replaced.
  // module-application is planned but has no row yet, while module-core has one; the pairs below
  // use one successor of each kind.
  std::set<std::string> plan_ids = {"overview", "module-core", "module-shared", "module-web", "module-application"};
  // Each pair names the successor first and the page it replaces second. The old page serves two
  // successors, so it may be removed only after both have been handled.
  g->_apply_replan_to_store({{"module-application", "module-app"}, {"module-core", "module-app"}}, plan_ids);
  const Json successor = shop.row("module-application");
  ASSERT_FALSE(successor.is_null());
  EXPECT_EQ(successor["status"], "stale");
  // The successor takes over title and text, but not the hashes. With them it could pass for
  // current, although its text was written for the old page; without them it is due for a rebuild,
  // and readers have the old text until then.
  EXPECT_EQ(successor["source_hashes"], Json::object());
  EXPECT_EQ(successor["title"], "app module");
  EXPECT_EQ(successor["rel_path"], "pages/module-application.md");
  EXPECT_EQ(slurp(shop.wiki_dir() / "pages" / "module-application.md"), app_text);
  EXPECT_TRUE(shop.row("module-app").is_null());
  EXPECT_FALSE(fs::exists(shop.wiki_dir() / "pages" / "module-app.md"));
  // A successor that already had a row keeps it.
  EXPECT_EQ(shop.row("module-core")["status"], "built");
}

}  // namespace
}  // namespace zn

namespace zn {
namespace {

// One page that cannot be written must not cost the rest of the build: the other eight are built,
// and the state and log entry are still stored. The error text starts with the page id, so the
// reader can see which one failed.
TEST(WikiBuild, AFailingPageIsCountedAndTheBuildGoesOn) {
  WikiShop shop;
  shop.wiki_.concurrency = Json(0);  // one page at a time, on the calling thread
  // A directory at the path of the page file makes its write fail without any special hook in the
  // generator, since a file cannot take the place of a directory.
  fs::create_directories(shop.wiki_dir() / "pages" / "module-web.md");
  const WikiBuildResult result = shop.build();
  EXPECT_EQ(result.pages_failed, 1);
  EXPECT_EQ(result.pages_built, kShopPages - 1);
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_TRUE(result.errors[0].starts_with("module-web: ")) << result.errors[0];
  // The overview, built after the failure, grounds on every production file.
  EXPECT_EQ(result.files_covered, 6);
  EXPECT_TRUE(shop.repo().get_wiki_state("main").has_value());
  EXPECT_NE(slurp(shop.wiki_dir() / "log.md").find(" failed=1 "), std::string::npos);
}

// Something at the lock path that is not a file can be neither read as a holder's record nor
// replaced by a new lock. The build has to give up with the general message, which names no pid,
// and not go on without a lock.
TEST(WikiWriteLock, ADirectoryAtTheLockPathIsNeverTakenForALock) {
  WikiShop shop;
  fs::create_directories(shop.wiki_dir() / ".write.lock");
  try {
    shop.build();
    ADD_FAILURE() << "built without a lock";
  } catch (const WikiBusy& busy) {
    EXPECT_STREQ(busy.what(), "could not acquire the wiki write lock");
  }
  EXPECT_FALSE(fs::exists(shop.wiki_dir() / "manifest.json"));
}

TEST(WikiAgent, ReplanReportPersistsTheNewPlan) {
  WikiShop shop;
  shop.build();
  const Json report = shop.generator()->plan_report(true);
  ASSERT_FALSE(report.contains("error")) << report.dump();
  EXPECT_EQ(report["pages"].size(), static_cast<size_t>(kShopPages));
  // The project has not changed since the build, so planning anew must arrive at the same pages
  // and find their rows current. That leaves the build order empty.
  for (const Json& page : report["pages"]) EXPECT_EQ(page["status"], "fresh") << page.dump();
  EXPECT_EQ(report["build_order"], Json::array());
  EXPECT_FALSE(fs::exists(shop.wiki_dir() / ".write.lock"));
}

}  // namespace
}  // namespace zn

namespace zn {
namespace {

TEST(WikiAgent, SkeletonRowsAndBackfill) {
  WikiShop shop;
  auto g = shop.generator();
  g->_agent_prepare();
  WikiPageFields saved;
  shop.repo().upsert_wiki_page("main", "module-kept", "Kept", saved);
  // The generator's view of the stored rows is set by hand to hold just module-kept. The skeleton
  // step has to leave that page alone and decide about the others from the plans.
  g->existing_ = Json::object();
  g->existing_["module-kept"] = shop.row("module-kept");
  const std::vector<PagePlan> plans = {
      make_plan("module-a", "module", {"app/legacy.py"}),
      make_plan("module-parent", "module", {"app/legacy.py"}, {"module-a", "module-b"}),
      make_plan("custom-owner", "module", {"web/shapes.ts"}),
      make_plan("module-empty", "module", {}),
      make_plan("api", "api", {"web/shapes.ts"}),
      make_plan("module-kept", "module", {"web/shapes.ts"}),
  };
  // Only module-a and module-parent get a row. custom-owner lacks the "module-" prefix in its id,
  // module-empty has neither files nor children, api is of another level, and module-kept exists
  // already.
  EXPECT_EQ(g->_persist_plan_skeleton(plans), 2);
  const Json parent = shop.row("module-parent");
  // A parent with children stores no files of its own, although its plan lists one; the children
  // are recorded as related pages instead. Pruning later finds the parent's sources through that
  // list.
  EXPECT_EQ(parent["source_files"], Json::array());
  EXPECT_EQ(parent["related_pages"], Json::parse(R"(["module-a", "module-b"])"));
  EXPECT_EQ(parent["status"], "stale");
  EXPECT_TRUE(shop.row("custom-owner").is_null());
  EXPECT_TRUE(shop.row("module-empty").is_null());
  EXPECT_TRUE(shop.row("api").is_null());
  EXPECT_EQ(shop.row("module-kept")["status"], "built");

  PagePlan aspect = make_plan("overview", "project", {});
  PagePlan family = make_plan("module-p", "module", {}, {"module-c"});
  PagePlan owned = make_plan("module-o", "module", {"x.py"});
  // Only a plan with neither files nor children takes over the files of its grounding. A parent
  // stays empty so that it is still judged by its children, and files that are already listed are
  // not replaced.
  for (PagePlan* plan : {&aspect, &family, &owned}) WikiGenerator::_backfill_source_files(*plan, {"g.py"});
  EXPECT_EQ(aspect.source_files, std::vector<std::string>{"g.py"});
  EXPECT_TRUE(family.source_files.empty());
  EXPECT_EQ(owned.source_files, std::vector<std::string>{"x.py"});
}

TEST(WikiPrune, ADecomposedParentIsJudgedByItsChildren) {
  WikiShop shop;
  auto g = shop.generator();
  spit(shop.root() / "fresh" / "a.py", "a = 1\n");
  Json existing = Json::object();
  // The parent has no files, so its sources are collected from the rows of its related pages.
  // "missing" has no row and adds nothing, and the backslash path of the child comes back as
  // "fresh/a.py".
  existing["parent"] = Json{{"source_files", Json::array()}, {"related_pages", {"child", "missing"}}};
  existing["child"] = Json{{"source_files", {"fresh\\a.py"}}};
  EXPECT_EQ(WikiGenerator::_judged_sources(existing["parent"], existing), std::vector<std::string>{"fresh/a.py"});
  const std::set<std::string> indexed = g->_indexed_paths();
  // The child's file is on disk but not in the index, so the parent counts as a page the index is
  // behind on and is spared. Once the child names an indexed file, or the parent has no children
  // left, there is no such reason.
  EXPECT_TRUE(g->_retired_only_because_the_index_is_behind("parent", existing["parent"], indexed, existing));
  existing["child"]["source_files"] = Json::array({"web/shapes.ts"});
  EXPECT_FALSE(g->_retired_only_because_the_index_is_behind("parent", existing["parent"], indexed, existing));
  existing["parent"]["related_pages"] = Json::array();
  EXPECT_FALSE(g->_retired_only_because_the_index_is_behind("parent", existing["parent"], indexed, existing));
}

// A guide page written from an indexed document (no source file) that the
// plan retired is not taken for a page the index is behind on.
TEST(WikiPrune, APageWrittenFromAnIndexedDocumentIsNotSpared) {
  WikiShop shop;
  auto g = shop.generator();
  Json existing = Json::object();
  existing["guide"] = Json{{"source_files", {"docs/guide.md"}}, {"level", "guide"}};
  const std::set<std::string> indexed = g->_indexed_paths();
  // This makes sure of the premise: the document is in the set of indexed paths even though it is
  // not source code. If that set held source files only, the page would look unindexed and would
  // be kept for good.
  EXPECT_TRUE(indexed.contains("docs/guide.md"));
  EXPECT_FALSE(g->_retired_only_because_the_index_is_behind("guide", existing["guide"], indexed, existing));
  // A document the index does not hold, still on disk, is spared as before.
  spit(shop.root() / "docs" / "later.md", "# Later\n");
  existing["guide"]["source_files"] = Json::array({"docs/later.md"});
  EXPECT_TRUE(g->_retired_only_because_the_index_is_behind("guide", existing["guide"], indexed, existing));
}

}  // namespace
}  // namespace zn

namespace zn {
namespace {

// The stored page ids of the branch, sorted.
std::vector<std::string> stored_page_ids(WikiShop& shop) {
  std::vector<std::string> ids;
  for (const Json& row : shop.repo().get_wiki_pages("main")) ids.push_back(row["page_id"].get<std::string>());
  // The order in which the rows come back is not relied on. Sorting lets two lists be compared
  // directly, and the binary search in the test below needs it.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// A forced build of an existing wiki under settings that shape the page set
// differently ends with the pages a wiki first built under them has (also
// after a build that was not forced kept the old pages); with the settings
// as they were it keeps its pinned pages.
TEST(WikiBuild, AForcedBuildRePlansWhenTheKeptPlanNoLongerFitsTheSettings) {
  struct Row {
    const char* name;
    std::function<void(config::WikiConfig&)> set;
    bool replans;
  };
  // The name serves twice: it labels the trace, and with "wiki." in front it must appear in the
  // plan note. A new row therefore has to use the exact name of its setting.
  const std::vector<Row> rows = {
      {"unchanged", [](config::WikiConfig&) {}, false},
      {"max_pages", [](config::WikiConfig& wiki) { wiki.max_pages = Json(5); }, true},
      {"view", [](config::WikiConfig& wiki) { wiki.view = Json("concise"); }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WikiShop shop;
    ASSERT_EQ(shop.build().pages_built, kShopPages);
    const std::vector<std::string> first = stored_page_ids(shop);
    // The setting is changed only after the first build, so the stored plan comes from the old
    // settings and the next build meets the conflict this test is about.
    row.set(shop.wiki_);
    // A build that is not forced keeps the pinned module pages and says how
    // to apply the new settings.
    const WikiBuildResult kept = shop.build();
    const std::vector<std::string> after_kept = stored_page_ids(shop);
    for (const std::string& id : kShopModules) {
      EXPECT_TRUE(std::binary_search(after_kept.begin(), after_kept.end(), id)) << id;
    }
    EXPECT_EQ(kept.plan_note.has_value(), row.replans);
    if (kept.plan_note) {
      EXPECT_TRUE(kept.plan_note->find(std::string("wiki.") + row.name) != std::string::npos) << *kept.plan_note;
      EXPECT_TRUE(kept.plan_note->find("force=true") != std::string::npos) << *kept.plan_note;
    }
    const WikiBuildResult forced = shop.build({.force = true});
    EXPECT_FALSE(forced.plan_note.has_value());
    EXPECT_EQ(forced.pages_failed, 0);

    // A second shop that is built for the first time under the same settings supplies the expected
    // page set. No list has to be kept by hand for each setting.
    WikiShop fresh;
    row.set(fresh.wiki_);
    fresh.build();
    const std::vector<std::string> planned = stored_page_ids(fresh);
    EXPECT_EQ(stored_page_ids(shop), planned);
    EXPECT_EQ(forced.pages_built, static_cast<long long>(planned.size()));
    EXPECT_LE(planned.size(), static_cast<size_t>(shop.wiki_.max_pages.value()));
    // The names of the page files are compared with the planned ids as well, since a forced build
    // that removed only the rows would leave files of the old plan behind.
    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(shop.wiki_dir() / "pages")) {
      files.insert(entry.path().stem().string());
    }
    EXPECT_EQ(files, std::set<std::string>(planned.begin(), planned.end()));
    if (row.replans) {
      // Both changed settings have to lead to fewer pages than the first nine; otherwise the
      // comparison with the fresh shop would hold even if nothing had been planned anew.
      EXPECT_LT(planned.size(), first.size());
      EXPECT_FALSE(forced.amendments.empty());
    } else {
      EXPECT_EQ(planned, first);
      EXPECT_TRUE(forced.amendments.empty());
    }
  }
}

}  // namespace
}  // namespace zn
