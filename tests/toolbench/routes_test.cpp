// The actions that need more than an index: git history and branches (git
// changes and diff, recommended tests, the delta context pack) over a real
// repository, and semantic search over real TF-IDF vectors with a loopback
// stub standing in for the decision model.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engines/decision/decision.hpp"
#include "engines/embedding/embedding.hpp"
#include "kit/log.hpp"
#include "support/http_stub.hpp"
#include "support/stub_chat.hpp"
#include "toolbench/handlers.hpp"
#include "toolbench/toolbench.hpp"
#include "toolbench/tools_fixture.hpp"
#include "utils/git_fixture.hpp"
#include "workers/contextforge/contextforge.hpp"

namespace zn {
namespace {

using kit::Json;
using testing_support::expect_golden;
using testing_support::HttpStub;
using testing_support::IndexedShop;
using testing_support::StubReply;
using testing_support::StubRequest;
using Names = std::vector<std::string>;

const ::testing::Environment* const git_isolation = ::testing::AddGlobalTestEnvironment(new testing::GitIsolation);

Names paths_of(const Json& list, const char* key = "path") {
  Names out;
  for (const Json& item : list) out.push_back(item.at(key).get<std::string>());
  return out;
}

// ---- git-backed actions ------------------------------------------------------------

// The shop project committed on "main"; the branch "feature" changes the
// customers module and adds a billing module, and is checked out and indexed.
class GitShop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy(std::filesystem::path(ZN_TESTDATA_DIR) / "navigation" / "shop", git.root(),
                          std::filesystem::copy_options::recursive);
    git.commit("shop");
    git.git({"checkout", "-q", "-b", "feature"});
    git.write("app/services/customers.py", testing_support::read_text(git.root() / "app/services/customers.py") +
                                               "\n\ndef greet(name):\n    return find_customer(name)\n");
    git.write("app/services/billing.py",
              "from app.services.customers import greet\n\n\ndef bill(name):\n"
              "    return greet(name)\n");
    git.write("docs/billing.md", "# Billing\n");
    git.commit("billing");
    // What the indexer writes beside the sources is no change of the project.
    git.write(".git/info/exclude", "memory/\n");
    index();
  }
  void TearDown() override { repo->close(); }

  void index() {
    repo = create_repository(data.path() / "index.db");
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(git.root())) {
      if (entry.is_regular_file() && entry.path().string().find("/.git/") == std::string::npos) {
        files.push_back(entry.path());
      }
    }
    std::sort(files.begin(), files.end());
    Indexer indexer(*repo, git.root());
    rt::Loop loop;
    const IndexStats& stats = loop.run_until_complete(indexer.full_index(files, false));
    ASSERT_EQ(stats.errors, 0);
  }

  Json call(const std::string& tool, const Json& arguments) {
    ContextBuilder contextforge(*repo);
    ToolContext context{*repo, git.root()};
    context.contextforge = &contextforge;
    return dispatch_tool(context, tool, arguments);
  }

  testing::GitRepo git;
  testing_support::TempDir data;
  std::unique_ptr<Repository> repo;
};

TEST_F(GitShop, BranchDiffAndRecentChanges) {
  expect_golden(call("git", {{"action", "diff"}, {"include_symbols", true}}), "routes/git_diff.json");
  // Paged: the second file only, with the paging members and hint of the diff.
  const Json page = call("git", {{"action", "diff"}, {"limit", 1}, {"offset", 1}});
  EXPECT_EQ(paths_of(page.at("files")), Names{"app/services/customers.py"}) << page.dump();
  // A base branch that does not exist is the diff's own error, with hints.
  const Json missing = call("git", {{"action", "diff"}, {"base_branch", "no-such-branch"}});
  EXPECT_TRUE(missing.contains("error")) << missing.dump();
  EXPECT_TRUE(missing.contains("next_steps"));
  // An agent's value that would be an option never reaches git as one.
  const Json option = call("git", {{"action", "diff"}, {"base_branch", "--output=/tmp/x"}});
  EXPECT_TRUE(option.contains("error")) << option.dump();

  const Json changes = call("git", {{"action", "changes"}, {"since", "30d"}});
  EXPECT_EQ(changes.at("since"), "30d");
  EXPECT_EQ(changes.at("commit_count"), 2) << changes.dump();
  const Names changed = paths_of(changes.at("files"));
  ASSERT_GE(changed.size(), 3u) << changes.dump();
  // Most commits first.
  EXPECT_EQ(Names(changed.begin(), changed.begin() + 3),
            (Names{"app/services/customers.py", "app/services/billing.py", "docs/billing.md"}));
  EXPECT_EQ(changes.at("next_steps").at(0).at("tool"), "tests");
}

// Whatever the default branch is called, a base left out or left empty is
// the detected one, in the diff and in the delta pack alike.
TEST_F(GitShop, TheDefaultBranchIsDetectedWhereverABaseIsTaken) {
  git.git({"branch", "-m", "main", "master"});
  struct Case {
    std::string tool;
    Json arguments;
  };
  const std::vector<Case> cases = {
      {"git", {{"action", "diff"}}},
      {"git", {{"action", "diff"}, {"base_branch", ""}}},
      {"git", {{"action", "diff"}, {"base_branch", "  "}, {"head_branch", ""}}},
      {"context", {{"action", "delta"}}},
      {"context", {{"action", "delta"}, {"base_branch", ""}, {"target_branch", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.arguments.dump());
    const Json result = call(c.tool, c.arguments);
    EXPECT_FALSE(result.contains("error")) << result.dump();
    EXPECT_EQ(result.value("base_branch", Json()), "master") << result.dump();
  }
  EXPECT_EQ(call("git", {{"action", "diff"}}).at("files_changed"), 3);
  EXPECT_EQ(call("context", {{"action", "delta"}}).at("total_changed_files"), 2);  // source files only
  // A name that is there is taken as given; one that is not says so.
  EXPECT_EQ(call("git", {{"action", "diff"}, {"base_branch", "main"}}).at("error"),
            "Base branch 'main' not found. Leave base_branch empty to auto-detect the default branch.");
  // The git tool's parameter for the target is head_branch, and so it is named.
  EXPECT_EQ(call("git", {{"action", "diff"}, {"head_branch", "nosuch"}}).at("error"),
            "Target branch 'nosuch' not found. Leave head_branch empty to use the current branch.");
  EXPECT_EQ(call("context", {{"action", "delta"}, {"target_branch", "nosuch"}}).at("error"),
            "Target branch 'nosuch' not found. Leave target_branch empty to use the current branch.");
}

// A window or branch the history queries cannot read, and a git that will not
// run, are errors that say why; the git failure is logged.
TEST_F(GitShop, HistoryQueriesSayWhyTheyHaveNoAnswer) {
  const std::string period_help =
      ": give a period back from now such as 7d, 24h, 30m or 2w, or an ISO date such as 2024-01-31";
  struct Case {
    Json arguments;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"action", "changes"}, {"since", "--all"}}, "Invalid since '--all'" + period_help},
      {{{"action", "hotspots"}, {"since", "--all"}}, "Invalid since '--all'" + period_help},
      {{{"action", "changes"}, {"since", "last week"}}, "Invalid since 'last week'" + period_help},
      {{{"action", "changes"}, {"branch", "nosuch"}},
       "Branch 'nosuch' not found. Leave branch empty to use the checked-out branch."},
      {{{"action", "hotspots"}, {"branch", "nosuch"}},
       "Branch 'nosuch' not found. Leave branch empty to use the checked-out branch."},
      {{{"action", "changes"}, {"branch", "--all"}}, "Invalid branch '--all': a branch name cannot begin with '-'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    const Json result = call("git", c.arguments);
    EXPECT_EQ(result.value("error", Json()), c.error) << result.dump();
    EXPECT_EQ(result.at("total_count"), 0);
    EXPECT_TRUE(result.contains("next_steps"));
  }
  // The checked-out branch, named, reads the same history as none.
  EXPECT_EQ(call("git", {{"action", "changes"}, {"since", "30d"}, {"branch", "feature"}}).at("commit_count"), 2);

  // A filter whose name git cannot be told to ignore: git does not run, and
  // the answer names the key and what to do instead of an empty history or
  // a branch "not found".
  git.git({"config", "filter.a=b.clean", "cat"});
  const std::string refused_key = "'filter.a=b.clean' (rename or remove it in the repository's git config)";
  struct Refused {
    std::string tool;
    Json arguments;
    std::string error_start;
    bool logged_whole = true;  // the log line holds the whole error, not only git's words
  };
  const std::vector<Refused> refused = {
      {"git", {{"action", "changes"}, {"since", "30d"}}, "git log failed (exit status 128): fatal: not running git: "},
      {"git", {{"action", "hotspots"}, {"since", "30d"}}, "git log failed (exit status 128): fatal: not running git: "},
      {"git",
       {{"action", "diff"}, {"base_branch", "main"}, {"head_branch", "feature"}},
       "Could not compare branches: git rev-parse failed (exit status 128): fatal: not running git: "},
      {"git",
       {{"action", "diff"}},
       "Could not get current branch: git branch --show-current failed (exit status "
       "128): fatal: not running git: ",
       false},
      {"context",
       {{"action", "delta"}, {"target_branch", "feature"}},
       "Could not compare branches: git rev-parse failed (exit status 128): fatal: not running git: "},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.tool + " " + c.arguments.dump());
    log::ScopedCapture capture(log::WARNING);
    const Json result = call(c.tool, c.arguments);
    const std::string error = result.value("error", "");
    EXPECT_TRUE(error.starts_with(c.error_start)) << result.dump();
    EXPECT_NE(error.find(refused_key), std::string::npos) << error;
    bool logged = false;
    for (const log::LogRecord& record : capture.records()) {
      logged |= record.level == log::WARNING &&
                record.message.find(c.logged_whole ? error : refused_key) != std::string::npos;
    }
    EXPECT_TRUE(logged);
  }
}

TEST_F(GitShop, RecommendedTestsFromTheWorkingTree) {
  // An edit, a staged rename and an untracked test file.
  git.write("app/services/orders.py",
            testing_support::read_text(git.root() / "app/services/orders.py") + "\n# touched\n");
  git.git({"mv", "shared/lookup.py", "shared/finder.py"});
  git.write("tests/test_new.py", "def test_new():\n    pass\n");
  const Json result = call("tests", {{"action", "recommended"}});
  // The renamed file counts under its new path only; paths sorted.
  EXPECT_EQ(result.at("changed_files_analyzed"), 3) << result.dump();
  expect_golden(result, "routes/tests_recommended_working_tree.json");
}

TEST_F(GitShop, RecommendedTestsFallBackToTheBranchDiff) {
  const Json clean = call("tests", {{"action", "recommended"}});
  EXPECT_EQ(clean.at("message"), "No changed files detected. Provide changed_files or base_branch.") << clean.dump();
  const Json diffed = call("tests", {{"action", "recommended"}, {"base_branch", "main"}});
  // billing.py, customers.py and the guide, in the diff's order.
  EXPECT_EQ(diffed.at("changed_files_analyzed"), 3) << diffed.dump();
  EXPECT_EQ(paths_of(diffed.at("tests")), Names{"tests/test_a.py"}) << diffed.dump();
  // A base the diff cannot use is said, not read as "nothing changed"; a
  // blank one is no base.
  const Json missing = call("tests", {{"action", "recommended"}, {"base_branch", "no-such-branch"}});
  EXPECT_EQ(missing.value("error", ""),
            "Base branch 'no-such-branch' not found. Leave base_branch empty to auto-detect the default branch.")
      << missing.dump();
  EXPECT_EQ(missing.at("tests"), Json::array());
  EXPECT_EQ(call("tests", {{"action", "recommended"}, {"base_branch", "  "}}).at("message"),
            "No changed files detected. Provide changed_files or base_branch.");
  // An explicit empty list runs no git and no diff.
  EXPECT_EQ(call("tests", {{"action", "recommended"}, {"changed_files", Json::array()}, {"base_branch", "main"}})
                .at("total_count"),
            0);
}

TEST_F(GitShop, RecommendedTestsReportAFailingGit) {
  // A repository without a HEAD commit: "git diff HEAD" fails, which must not
  // read as "nothing changed".
  testing::GitRepo empty;
  ToolContext context{*repo, empty.root()};
  const Json result = dispatch_tool(context, "tests", {{"action", "recommended"}});
  ASSERT_TRUE(result.contains("error")) << result.dump();
  EXPECT_EQ(result.at("error").get<std::string>().rfind("git diff --name-only HEAD failed (exit status 128): ", 0), 0u)
      << result.dump();
  EXPECT_EQ(result.at("tests"), Json::array());
}

TEST_F(GitShop, DeltaContextPack) {
  expect_golden(call("context", {{"action", "delta"}}), "routes/context_delta.json");
  // A named target branch: the callers come from the checked-out index.
  const Json targeted =
      call("context", {{"action", "delta"}, {"target_branch", "feature"}, {"include_snippets", true}});
  EXPECT_EQ(targeted.at("target_branch"), "feature");
  EXPECT_EQ(targeted.at("warning"),
            "Call graph is based on current branch index, not target branch. Callers may be inaccurate if target "
            "branch differs significantly.");
  ASSERT_EQ(targeted.at("snippets").size(), 2u) << targeted.dump();
  EXPECT_EQ(
      targeted.at("snippets").at(0),
      Json({{"file", "app/services/billing.py"},
            {"content", "from app.services.customers import greet\n\n\ndef bill(name):\n    return greet(name)\n"},
            {"total_lines", 6}}));
  // Without source_only the guide is listed too; budget 0 refuses every symbol.
  const Json starved = call("context", {{"action", "delta"}, {"source_only", false}, {"token_budget", 0}});
  EXPECT_EQ(starved.at("symbols"), Json::array());
  EXPECT_EQ(starved.at("truncated"), true);
  EXPECT_EQ(starved.at("total_changed_files"), 3);
  // An unknown base branch is the diff's error in the short error shape.
  const Json missing = call("context", {{"action", "delta"}, {"base_branch", "no-such-branch"}});
  EXPECT_TRUE(missing.contains("error"));
  EXPECT_FALSE(missing.contains("truncated"));
}

TEST_F(GitShop, DeltaSnippetsStayInsideTheRoot) {
  // A changed path that is a link to a file outside the root gives no snippet.
  testing_support::TempDir outside;
  std::ofstream(outside.path() / "secret.py") << "SECRET = 1\n";
  std::filesystem::create_symlink(outside.path() / "secret.py", git.root() / "app/leak.py");
  git.commit("leak");
  const Json pack = call("context", {{"action", "delta"}, {"include_snippets", true}, {"source_only", false}});
  for (const Json& snippet : pack.at("snippets")) {
    EXPECT_NE(snippet.at("file"), "app/leak.py");
    EXPECT_EQ(snippet.at("content").get<std::string>().find("SECRET"), std::string::npos);
  }
}

// The index was built while "main" was checked out; the checkout moved to a
// branch that adds a constant at line 64 and load_release_key at line 123 of
// release.py, and a module whose name git quotes, before the index caught
// up. The diff's symbols are those the branch's own text changes, where they
// are in it, and the pack counts the files git counts.
TEST_F(GitShop, DiffSymbolsComeFromTheBranchWhileTheIndexIsBehind) {
  git.git({"checkout", "-q", "main"});
  std::vector<std::string> lines;
  for (int i = 1; i <= 5; ++i)
    lines.insert(lines.end(), {"def helper_" + std::to_string(i) + "():", "    return 1", ""});
  while (lines.size() < 63) lines.push_back("# notes");
  lines.insert(lines.end(), {"def sign(data):", "    return data", ""});
  while (lines.size() < 118) lines.push_back("# more notes");
  const auto text = [](const std::vector<std::string>& all) {
    std::string out;
    for (const std::string& line : all) out += line + "\n";
    return out;
  };
  git.write("app/release.py", text(lines));
  git.commit("release");
  git.git({"checkout", "-q", "-b", "release-keys"});
  lines.insert(lines.begin() + 63, "RELEASE_KEY_ID = 'abc'");  // line 64
  while (lines.size() < 122) lines.push_back("# tail");
  lines.insert(lines.end(), {"def load_release_key(path):", "    with open(path) as f:", "        return f.read()"});
  git.write("app/release.py", text(lines));
  git.write("app/keys_\xe2\x82\xac.py", "def second_file():\n    return 2\n");
  git.commit("release keys");
  git.git({"checkout", "-q", "main"});
  repo->close();
  std::filesystem::remove_all(data.path());
  std::filesystem::create_directories(data.path());
  index();
  git.git({"checkout", "-q", "release-keys"});

  const Json diff = call("git", {{"action", "diff"}, {"base_branch", "main"}, {"include_symbols", true}});
  ASSERT_EQ(diff.at("files").size(), 2u) << diff.dump();
  EXPECT_EQ(diff.at("files_changed"), 2);
  std::map<std::string, Json> by_path;
  for (const Json& file : diff.at("files")) by_path[file.at("path")] = file;
  ASSERT_TRUE(by_path.count("app/release.py")) << diff.dump();
  EXPECT_EQ(by_path["app/release.py"].at("symbols"),
            Json::parse(R"([{"name": "load_release_key", "kind": "function", "fqn": "app.release.load_release_key",
                             "line": 123, "signature": "def load_release_key(path):",
                             "change_type": "added"}])"));
  ASSERT_TRUE(by_path.count("app/keys_\xe2\x82\xac.py")) << diff.dump();
  EXPECT_EQ(by_path["app/keys_\xe2\x82\xac.py"].at("status"), "added");
  EXPECT_EQ(paths_of(by_path["app/keys_\xe2\x82\xac.py"].at("symbols"), "name"), Names{"second_file"});

  const Json pack = call("context", {{"action", "delta"}, {"base_branch", "main"}});
  EXPECT_EQ(pack.at("total_changed_files"), 2) << pack.dump();
  std::map<std::string, Json> by_name;
  for (const Json& symbol : pack.at("symbols")) {
    EXPECT_GT(symbol.at("line").get<int64_t>(), 0) << symbol.dump();
    EXPECT_TRUE(symbol.at("signature").is_string()) << symbol.dump();
    by_name[symbol.at("name")] = symbol;
  }
  ASSERT_EQ(by_name.size(), 2u) << pack.dump();
  EXPECT_EQ(by_name["load_release_key"].at("line"), 123);
  EXPECT_EQ(by_name["load_release_key"].at("signature"), "def load_release_key(path):");
  // A function new to a file that was there before is added, as the file is
  // not.
  EXPECT_EQ(by_name["load_release_key"].at("change_type"), "added");
  EXPECT_EQ(by_name["second_file"].at("change_type"), "added");
}

// With no origin/HEAD, no "main" and no "master", the branch compared is no
// base of itself: the diff and the delta pack say what was tried and ask for
// the base; named, it is compared.
TEST_F(GitShop, NoDetectedBaseSaysWhatWasTriedAndAsksForIt) {
  git.git({"branch", "-m", "main", "trunk"});
  git.write("app/extra.py", "def extra():\n    return 1\n");
  git.commit("second commit ahead");
  const std::string error =
      "No base branch given and none detected: tried origin/HEAD, 'main' and 'master' and found none of them, and "
      "the checked-out branch is the one compared. Name the branch to compare against in base_branch; the other "
      "branches here: 'trunk'.";
  EXPECT_EQ(call("git", {{"action", "diff"}}).value("error", Json()), error);
  const Json pack = call("context", {{"action", "delta"}});
  EXPECT_EQ(pack.value("error", Json()), error) << pack.dump();
  EXPECT_EQ(pack.at("symbols"), Json::array());
  const Json named = call("git", {{"action", "diff"}, {"base_branch", "trunk"}});
  EXPECT_EQ(named.at("base_branch"), "trunk") << named.dump();
  EXPECT_EQ(named.at("commit_count"), 2);
  EXPECT_EQ(call("context", {{"action", "delta"}, {"base_branch", "trunk"}}).at("total_changed_files"), 3);
}

// A file renamed in the window is listed under its new name with the old one
// beside it, its earlier commits folded in, and the next step points at it.
TEST_F(GitShop, ChangesListARenamedFileUnderItsNewName) {
  git.git({"mv", "app/services/billing.py", "app/services/invoicing.py"});
  git.commit("rename billing");
  const Json changes = call("git", {{"action", "changes"}, {"since", "30d"}, {"include_symbols", true}});
  const Json& first = changes.at("files").at(0);
  EXPECT_EQ(first.at("path"), "app/services/invoicing.py") << changes.dump();
  EXPECT_EQ(first.at("old_path"), "app/services/billing.py");
  EXPECT_EQ(first.at("commits"), 2);
  for (const Json& file : changes.at("files")) EXPECT_NE(file.at("path"), "app/services/billing.py");
  const std::string next = changes.at("next_steps").at(0).at("example_fqn");
  EXPECT_TRUE(std::filesystem::exists(git.root() / next)) << next;
}

// ---- names git would quote ---------------------------------------------------------

// Files whose names git's text output quotes (non-ASCII, a line break, a
// tab, a quote, a backslash) or that a reader might trim (a leading space),
// each with a function, committed on "main" and changed on "feature", which
// is checked out and indexed. Every tool that reads git's paths gives them as
// the files are named, and finds their symbols.
class QuotedNames : public ::testing::Test {
 protected:
  static std::vector<std::string> names() {
    return {"ok_\xe2\x82\xac.py", "new\nline.py", "tab\tname.py", "quo\"te.py", "back\\slash.py", " lead.py"};
  }
  void SetUp() override {
    git.write("tests/test_\xe2\x82\xac.py", "def test_one():\n    assert True\n");
    for (size_t i = 0; i < names().size(); ++i) git.write("pkg/" + names()[i], body(i, false));
    git.commit("names");
    git.git({"checkout", "-q", "-b", "feature"});
    for (size_t i = 0; i < names().size(); ++i) git.write("pkg/" + names()[i], body(i, true));
    git.write("tests/test_\xe2\x82\xac.py", "def test_one():\n    assert 1\n");
    git.commit("change every name");
    git.write(".git/info/exclude", "memory/\n");
    repo = create_repository(data.path() / "index.db");
    Indexer indexer(*repo, git.root());
    rt::Loop loop;
    const IndexStats& stats = loop.run_until_complete(indexer.full_index());
    ASSERT_EQ(stats.errors, 0);
  }
  void TearDown() override { repo->close(); }
  static std::string body(size_t i, bool changed) {
    const std::string n = std::to_string(i);
    std::string out = "def func_" + n + "():\n    return " + n + "\n";
    if (changed) out += "\n\ndef more_" + n + "():\n    return func_" + n + "()\n";
    return out;
  }
  Json call(const std::string& tool, const Json& arguments) {
    ContextBuilder contextforge(*repo);
    ToolContext context{*repo, git.root()};
    context.contextforge = &contextforge;
    return dispatch_tool(context, tool, arguments);
  }
  static const Json* entry(const Json& list, const char* key, const std::string& value) {
    for (const Json& item : list) {
      if (item.value(key, Json()) == value) return &item;
    }
    return nullptr;
  }
  static Names names_of(const Json& symbols) { return paths_of(symbols, "name"); }

  testing::GitRepo git;
  testing_support::TempDir data;
  std::unique_ptr<Repository> repo;
};

TEST_F(QuotedNames, EveryToolReadsThemAsTheyAre) {
  const Json changes = call("git", {{"action", "changes"}, {"since", "30d"}, {"include_symbols", true}});
  const Json hotspots = call("git", {{"action", "hotspots"}, {"since", "30d"}});
  const Json diff = call("git", {{"action", "diff"}, {"include_symbols", true}});
  const Json pack = call("context", {{"action", "delta"}});
  Names packed;
  for (const Json& symbol : pack.at("symbols")) packed.push_back(symbol.at("name"));
  for (size_t i = 0; i < names().size(); ++i) {
    const std::string path = "pkg/" + names()[i];
    const std::string n = std::to_string(i);
    SCOPED_TRACE(kit::json_dumps(Json(path)));
    ASSERT_TRUE(repo->get_file_by_path(path)) << "not indexed";
    const Json* changed = entry(changes.at("files"), "path", path);
    ASSERT_TRUE(changed) << changes.dump();
    EXPECT_EQ(names_of(changed->at("symbols")), (Names{"func_" + n, "more_" + n}));
    EXPECT_TRUE(entry(hotspots.at("hotspots"), "name", path)) << hotspots.dump();
    const Json* diffed = entry(diff.at("files"), "path", path);
    ASSERT_TRUE(diffed) << diff.dump();
    EXPECT_EQ(names_of(diffed->at("symbols")), Names{"more_" + n});
    EXPECT_NE(std::find(pack.at("affected_files").begin(), pack.at("affected_files").end(), Json(path)),
              pack.at("affected_files").end())
        << pack.dump();
    EXPECT_NE(std::find(packed.begin(), packed.end(), "more_" + n), packed.end()) << pack.dump();
  }
  EXPECT_EQ(pack.at("total_changed_files"), names().size() + 1);
  EXPECT_EQ(diff.at("total_count"), names().size() + 1);
  // The changed test file is recommended under its name, from the branch
  // diff and from the working tree alike.
  const Json from_diff = call("tests", {{"action", "recommended"}, {"base_branch", "main"}});
  EXPECT_EQ(from_diff.at("changed_files_analyzed"), names().size() + 1) << from_diff.dump();
  EXPECT_TRUE(entry(from_diff.at("tests"), "path", "tests/test_\xe2\x82\xac.py")) << from_diff.dump();
  git.write("tests/test_\xe2\x82\xac.py", "def test_one():\n    assert 2\n");
  git.write("pkg/" + names()[1], body(1, false));
  const Json from_tree = call("tests", {{"action", "recommended"}});
  EXPECT_EQ(from_tree.at("changed_files_analyzed"), 2) << from_tree.dump();
  EXPECT_TRUE(entry(from_tree.at("tests"), "path", "tests/test_\xe2\x82\xac.py")) << from_tree.dump();
}

TEST(ChangeSetRules, TestFileRule) {
  struct Case {
    const char* path;
    bool test;
  };
  for (const Case& c : std::vector<Case>{{"contest.py", false},
                                         {"latest_config.py", false},
                                         {"tests/helpers.py", true},
                                         {"src\\Spec\\helpers.rb", true},
                                         {"__tests__/a.js", true},
                                         {"test_orders.py", true},
                                         {"pkg/foo.test.ts", true},
                                         {"lib/foo_spec.rb", true},
                                         {"src/FooTest.cs", false},
                                         {"spec.rb", false},
                                         {"specs/x.py", true}}) {
    EXPECT_EQ(_is_test_file(c.path), c.test) << c.path;
  }
}

// ---- semantic search ---------------------------------------------------------------

class SemanticSearch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shop_ = new IndexedShop();
    engine_ = new EmbeddingEngine(std::make_shared<TFIDFEmbeddingBackend>());
    for (const Symbol& symbol : shop_->repo().get_symbols_without_embedding("tfidf", 2000)) {
      std::string text = symbol.name();
      if (symbol.signature()) text += "\n" + *symbol.signature();
      if (symbol.docstring()) text += "\n" + *symbol.docstring();
      shop_->repo().store_symbol_embedding(*symbol.id(), engine_->embed_single(text), "tfidf");
    }
  }
  static void TearDownTestSuite() {
    delete engine_;
    delete shop_;
  }

  void SetUp() override {
    stub.set_handler([this](const StubRequest& request) {
      asked.push_back(request.json());
      return reply_for ? reply_for(asked.back()) : StubReply::text(500, "no answer scripted");
    });
  }

  DecisionConfig decision_config(bool rerank = true) {
    DecisionConfig c = testing_support::stub_decision_config(stub);
    c.search_rerank = rerank;
    return c;
  }

  Json search(const Json& arguments, const DecisionClient* client = nullptr, EmbeddingEngine* engine = engine_) {
    ToolContext context{shop_->repo(), shop_->root()};
    context.embedding_engine = engine;
    context.decision_client = client;
    _embed_semantic_query(context, "search", arguments);
    return dispatch_tool(context, "search", arguments);
  }

  static StubReply answers(const Json& best, const Json& exists) {
    Json reply{{"answers", {{"best", best}}}, {"usage", {{"input_tokens", 40}, {"cost", 0.0001234}}}};
    if (!exists.is_null()) reply["answers"]["exists"] = exists;
    return StubReply::json(200, reply);
  }

  static IndexedShop* shop_;
  static EmbeddingEngine* engine_;
  HttpStub stub;
  std::vector<Json> asked;
  std::function<StubReply(const Json&)> reply_for;
};

IndexedShop* SemanticSearch::shop_ = nullptr;
EmbeddingEngine* SemanticSearch::engine_ = nullptr;

TEST_F(SemanticSearch, CosineOrderWithoutTheDecisionModel) {
  const Json query{{"action", "semantic"}, {"query", "find customer by name"}, {"limit", 3}};
  expect_golden(search(query), "routes/search_semantic.json");
  // Switched off, or no client: the same rows, no decisions, nothing asked.
  DecisionClient off(decision_config(false));
  EXPECT_EQ(search(query, &off), search(query));
  EXPECT_TRUE(asked.empty());
}

TEST_F(SemanticSearch, EarlyAnswers) {
  // Blank query: nothing touched, not even without an engine.
  EXPECT_EQ(search({{"action", "semantic"}, {"query", "   "}}, nullptr, nullptr),
            Json({{"action", "semantic"}, {"query", "   "}, {"results", Json::array()}, {"total", 0}}));
  // An engine whose back end embedded nothing here.
  struct Other : TFIDFEmbeddingBackend {
    std::string name() const override { return "local:none"; }
  };
  EmbeddingEngine other(std::make_shared<Other>());
  EXPECT_EQ(search({{"action", "semantic"}, {"query", "customer"}}, nullptr, &other).at("note"),
            "no symbol embeddings for backend 'local:none'; the daemon embeds symbols in the background after "
            "indexing (standalone mode never does).");
  // The query is embedded only for the exact action "semantic".
  ToolContext context{shop_->repo(), shop_->root()};
  context.embedding_engine = engine_;
  _embed_semantic_query(context, "search", {{"action", "semantic "}, {"query", "customer"}});
  EXPECT_FALSE(context.query_embedding);
  _embed_semantic_query(context, "search", {{"action", "symbols"}, {"query", "customer"}});
  EXPECT_FALSE(context.query_embedding);
}

// Symbols without a vector cannot be found by meaning: the answer says how
// many of them there are and where to look for them; with every symbol
// embedded it says nothing of it.
TEST_F(SemanticSearch, SaysHowManySymbolsItCannotSee) {
  IndexedShop shop;  // its own: a symbol holds one vector
  const std::vector<Symbol> all = shop.repo().get_symbols_without_embedding("tfidf", 2000);
  ASSERT_GT(all.size(), 4u);
  const Json query{{"action", "semantic"}, {"query", "find customer by name"}, {"limit", 3}};
  auto search_shop = [&] {
    ToolContext context{shop.repo(), shop.root()};
    context.embedding_engine = engine_;
    _embed_semantic_query(context, "search", query);
    return dispatch_tool(context, "search", query);
  };
  size_t stored = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (i % 2 == 0 && ++stored)
      shop.repo().store_symbol_embedding(*all[i].id(), engine_->embed_single(all[i].name()), "tfidf");
  }
  Json result = search_shop();
  EXPECT_FALSE(result.at("results").empty());
  EXPECT_EQ(result.value("note", ""),
            std::to_string(all.size() - stored) + " of " + std::to_string(all.size()) +
                " symbols have no vector yet and cannot be found by meaning (they are embedded in the background); "
                "search action \"symbols\" or \"code\" finds them by name or text.");
  for (size_t i = 1; i < all.size(); i += 2) {
    shop.repo().store_symbol_embedding(*all[i].id(), engine_->embed_single(all[i].name()), "tfidf");
  }
  result = search_shop();
  EXPECT_FALSE(result.contains("note")) << result.dump();
}

TEST_F(SemanticSearch, RerankedByTheDecisionModel) {
  const Json query{{"action", "semantic"}, {"query", "find customer by name"}, {"limit", 2}};
  const Json plain = search(query);
  const int64_t total = plain.at("total").get<int64_t>();
  ASSERT_GE(total, 3);
  // The model prefers the third and then the second candidate of the cosine order.
  reply_for = [](const Json&) {
    return answers({{"choice", "C02"}, {"probabilities", {{"C02", 0.9}, {"C01", 0.5}, {"C00", 0.1}}}}, {{"noul", 0.8}});
  };
  DecisionClient client(decision_config(), std::make_shared<DecisionCacheOf<Repository>>(shop_->repo()));
  const Json first = search(query, &client);
  ASSERT_EQ(asked.size(), 1u);
  const Json& body = asked[0];
  EXPECT_EQ(body["state"]["query"], "find customer by name");
  EXPECT_EQ(body["state"]["candidates"].size(), static_cast<size_t>(total));
  EXPECT_EQ(body["state"]["candidates"]["C00"].get<std::string>().rfind(
                plain["results"][0]["fqn"].get<std::string>() + " (", 0),
            0u);
  EXPECT_EQ(body["questions"]["best"]["type"], "choice");
  EXPECT_EQ(body["questions"]["exists"]["type"], "noul");

  ASSERT_EQ(first.at("results").size(), 2u);
  EXPECT_EQ(first["results"][0]["fqn"],
            search({{"action", "semantic"}, {"query", "find customer by name"}, {"limit", 3}}).at("results")[2]["fqn"]);
  EXPECT_EQ(first["results"][1]["fqn"], plain["results"][1]["fqn"]);
  EXPECT_EQ(first.at("total"), total);
  EXPECT_FALSE(first.contains("note"));
  EXPECT_EQ(first.at("decisions"), Json({{"calls", 1}, {"input_tokens", 40}, {"cost_usd", 0.000123}, {"exists", 0.8}}));

  // The same search again is answered from the decision cache.
  const Json second = search(query, &client);
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(second.at("results"), first.at("results"));
  EXPECT_EQ(second.at("decisions"),
            Json({{"calls", 0}, {"input_tokens", 40}, {"cost_usd", 0.000123}, {"exists", 0.8}}));
}

TEST_F(SemanticSearch, WeakMatchesAndFailures) {
  DecisionClient client(decision_config());
  struct Case {
    Json exists;
    std::optional<std::string> note;
    double shown;
  };
  const std::string weak =
      "no confident match: the decision model puts the chance that any of these implements the "
      "query at ";
  for (const Case& c : std::vector<Case>{{Json({{"noul", 0.3}}), std::nullopt, 0.3},
                                         {Json({{"noul", 0.25}}), weak + "0.25; treat the ranking as weak.", 0.25},
                                         {Json({{"noul", 0.2999}}), weak + "0.30; treat the ranking as weak.", 0.3},
                                         {Json(nullptr), std::nullopt, 0.5}}) {
    SCOPED_TRACE(c.exists.dump());
    reply_for = [&](const Json&) { return answers({{"choice", "C00"}}, c.exists); };
    const Json result = search({{"action", "semantic"}, {"query", "order placement"}}, &client);
    EXPECT_EQ(result.contains("note"), c.note.has_value()) << result.dump();
    if (c.note) {
      EXPECT_EQ(result.at("note"), *c.note);
    }
    EXPECT_EQ(result.at("decisions").at("exists"), c.shown);
  }
  // A failing service keeps the cosine order and says why in `decisions`.
  reply_for = [](const Json&) { return StubReply::text(503, "down"); };
  const Json query{{"action", "semantic"}, {"query", "shapes area"}};
  const Json failed = search(query, &client);
  EXPECT_EQ(failed.at("results"), search(query).at("results"));
  EXPECT_EQ(failed.at("decisions").at("calls"), 0);
  EXPECT_FALSE(failed.at("decisions").at("error").get<std::string>().empty());
  EXPECT_FALSE(failed.contains("note"));
  // A reply that is not JSON is a failure of the same kind.
  reply_for = [](const Json&) { return StubReply::text(200, "<html>"); };
  const Json garbled = search({{"action", "semantic"}, {"query", "polygon sides"}}, &client);
  EXPECT_EQ(garbled.at("decisions").at("calls"), 0) << garbled.dump();
}

}  // namespace
}  // namespace zn
