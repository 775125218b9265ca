// Recent changes, hotspots and branch diffs over real git repositories with
// dated commits, joined with an index of the same files.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kit/digest.hpp"
#include "runtime/async.hpp"
#include "storage/repository_fixture.hpp"
#include "utils/git_fixture.hpp"
#include "workers/indexer/indexer.hpp"

namespace zn::testing_support {
namespace {

const ::testing::Environment* const git_isolation = ::testing::AddGlobalTestEnvironment(new zn::testing::GitIsolation);

using Strings = std::vector<std::string>;

Strings paths_of(const kit::Json& files, const char* key = "path") {
  Strings out;
  for (const auto& f : files) out.push_back(f[key].get<std::string>());
  return out;
}

class ChangeAnalyses : public RepositoryTest {
 protected:
  zn::testing::GitRepo git;
  int version_ = 0;
  // One commit per call, `days` ago, touching every path given.
  void change(const Strings& paths, double days) {
    ++version_;
    for (const auto& p : paths) git.write(p, "v" + std::to_string(version_) + "\n");
    git.commit("change " + std::to_string(version_), zn::testing::GitRepo::days_ago(days));
  }
  // A file indexed as the tip of the history holds it (its content hash is
  // the committed copy's), so its symbols are the index's.
  int64_t add_committed_file(const std::string& path) {
    std::ifstream in(git.root() / path, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), {});
    return repo->insert_file(File(std::nullopt, path, "python", kit::sha256_hex(content), 1.5, std::nullopt));
  }
};

TEST_F(ChangeAnalyses, RecentChangesFoldCommitsOfTheWindow) {
  change({"src/a.py", "src/b.py", "README.md"}, 20);  // outside a 7-day window
  change({"src/a.py", "docs/guide.md"}, 3);
  change({"src/a.py", "src/c.py"}, 2);
  git.git({"mv", "src/c.py", "src/d.py"}, zn::testing::GitRepo::days_ago(1));
  git.commit("rename", zn::testing::GitRepo::days_ago(1));

  const int64_t a = add_committed_file("src/a.py");
  add_symbol(a, "Widget", "class", 1, "a.Widget");
  add_symbol(a, "run", "function", 5, "a.run");
  add_symbol(a, "LIMIT", "constant", 9, "a.LIMIT");  // never listed
  add_file("docs/guide.md", "markdown");

  const kit::Json week = repo->get_recent_changes(git.root(), {});
  EXPECT_EQ(week["since"], "7d");
  EXPECT_EQ(week["branch"], "main");
  EXPECT_EQ(week["commit_count"], 3);
  // Most commits first; equal counts keep first appearance (newest first).
  // A file renamed in the window is one entry under the name it has now,
  // with its old name beside it and its commits under either name.
  EXPECT_EQ(paths_of(week["files"]), (Strings{"src/d.py", "src/a.py", "docs/guide.md"}));
  const kit::Json& renamed = week["files"][0];
  EXPECT_EQ(renamed.value("old_path", kit::Json()), "src/c.py");
  EXPECT_EQ(renamed["commits"], 2);
  Strings types = renamed["change_types"].get<Strings>();
  std::sort(types.begin(), types.end());
  ASSERT_EQ(types.size(), 2u);
  EXPECT_EQ(types[0], "A");
  EXPECT_TRUE(types[1].starts_with("R")) << types[1];
  EXPECT_TRUE(week["files"][0]["symbols"].is_null());
  EXPECT_EQ(week["files_changed"], 3);
  EXPECT_EQ(week["total_count"], 3);
  EXPECT_FALSE(week.contains("hint"));

  const kit::Json month = repo->get_recent_changes(git.root(), {.since = "30d", .include_symbols = true});
  EXPECT_EQ(month["commit_count"], 4);
  EXPECT_EQ(month["files"][0]["commits"], 3);
  EXPECT_EQ(month["files"][0]["symbols"], kit::json_loads(R"([{"name": "Widget", "kind": "class", "fqn": "a.Widget"},)"
                                                          R"( {"name": "run", "kind": "function", "fqn": "a.run"}])"));
  EXPECT_EQ(month["files"].back()["symbols"], kit::Json::array());  // not indexed

  // Source only: the indexed Markdown file by its language, README.md by its extension.
  const kit::Json source = repo->get_recent_changes(git.root(), {.since = "30d", .source_only = true});
  EXPECT_EQ(paths_of(source["files"]), (Strings{"src/a.py", "src/d.py", "src/b.py"}));
  EXPECT_EQ(source["commit_count"], 4);

  const kit::Json page = repo->get_recent_changes(git.root(), {.since = "30d", .limit = 2, .offset = 2});
  EXPECT_EQ(page["files_changed"], 2);
  EXPECT_EQ(paths_of(page["files"]), (Strings{"docs/guide.md", "README.md"}));
  EXPECT_EQ(page["total_count"], 5);
  EXPECT_EQ(page["has_more"], true);
  EXPECT_EQ(page["hint"], "Showing 3-4 of 5. Use offset/limit to paginate.");

  // A branch that would be an option never reaches git; a plain directory is no repository.
  const kit::Json refused = repo->get_recent_changes(git.root(), {.branch = "--output=/tmp/x"});
  EXPECT_EQ(refused["commit_count"], 0);
  EXPECT_EQ(refused["branch"], "--output=/tmp/x");
  EXPECT_EQ(refused["error"], "Invalid branch '--output=/tmp/x': a branch name cannot begin with '-'");
  TempDir plain;
  kit::Json none = repo->get_recent_changes(plain.path(), {});
  const std::string error = none["error"];
  EXPECT_TRUE(error.starts_with("git log failed (exit status 128): fatal: not a git repository")) << error;
  none.erase("error");
  EXPECT_EQ(none,
            kit::json_loads(R"({"since": "7d", "branch": null, "commit_count": 0, "files_changed": 0, "files": [],)"
                            R"( "total_count": 0, "truncated": false, "has_more": false, "offset": 0})"));
}

// A window or branch that cannot be read is refused before git runs, a branch
// git does not know is named, and both analyses answer alike; an empty window
// is no error.
TEST_F(ChangeAnalyses, HistoryQueriesSayWhatTheyCannotRead) {
  change({"a.py"}, 2);
  struct Case {
    std::string since;
    std::optional<std::string> branch;
    std::optional<std::string> error;  // absent: an answer
  };
  const std::string period_help =
      ": give a period back from now such as 7d, 24h, 30m or 2w, or an ISO date such as 2024-01-31";
  const std::vector<Case> cases = {
      {"--all", std::nullopt, "Invalid since '--all'" + period_help},
      {"-2d", std::nullopt, "Invalid since '-2d'" + period_help},
      {"abc", std::nullopt, "Invalid since 'abc'" + period_help},
      {"7D", std::nullopt, "Invalid since '7D'" + period_help},
      {"", std::nullopt, "Invalid since ''" + period_help},
      {"99999999d", std::nullopt,
       "Invalid since '99999999d': the period reaches outside the years 1 to 9999; give a shorter one"},
      {"7d", "--all", "Invalid branch '--all': a branch name cannot begin with '-'"},
      {"7d", "nosuch", "Branch 'nosuch' not found. Leave branch empty to use the checked-out branch."},
      {"7d", std::nullopt, std::nullopt},
      {"7d", "main", std::nullopt},
      {"7d", "  ", std::nullopt},  // blank: the checked-out branch
      {"1h", std::nullopt, std::nullopt},
      {"2024-01-01", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.since + " / " + c.branch.value_or("(none)"));
    const kit::Json changes = repo->get_recent_changes(git.root(), {.since = c.since, .branch = c.branch});
    const kit::Json hotspots = repo->get_hotspots(git.root(), {.since = c.since, .branch = c.branch});
    for (const kit::Json* result : {&changes, &hotspots}) {
      if (c.error) {
        EXPECT_EQ(result->value("error", kit::Json()), *c.error) << result->dump();
        EXPECT_EQ((*result)["total_count"], 0);
      } else {
        EXPECT_FALSE(result->contains("error")) << result->dump();
      }
      EXPECT_EQ((*result)["since"], c.since);
    }
    EXPECT_EQ(changes["files"], c.error ? kit::Json::array() : changes["files"]);
    EXPECT_EQ(hotspots["hotspots"], c.error ? kit::Json::array() : hotspots["hotspots"]);
  }
  EXPECT_EQ(repo->get_recent_changes(git.root(), {.branch = "  "})["branch"], "main");
}

// The symbols of recent changes are those of the history's own copies, also
// while the index still holds another tree (right after a checkout): a file
// the branch added lists its symbols, one it changed its symbols now, and
// one it deleted the symbols of its last copy, as removed. Asked for the
// branch while another is checked out, the answer is the same.
TEST_F(ChangeAnalyses, RecentChangesTakeSymbolsFromTheHistoryNotAStaleIndex) {
  git.write("src/a.py", "def alpha():\n    return 1\n\n\ndef beta():\n    return 2\n");
  git.write("src/gone.py", "class Gone:\n    def run(self):\n        return 3\n\n\ndef gone_helper():\n    return 4\n");
  git.commit("start", zn::testing::GitRepo::days_ago(3));
  IndexerOptions options;
  options.refresh_report = false;
  Indexer indexer(*repo, git.root(), options);
  rt::Loop loop;
  loop.run_until_complete(indexer.full_index());
  git.git({"checkout", "-q", "-b", "feature"});
  git.write("src/a.py", "def alpha():\n    return 1\n\n\ndef beta():\n    return 2\n\n\ndef gamma():\n    return 5\n");
  git.write("src/new.py", "def fresh():\n    return 6\n");
  git.git({"rm", "-q", "src/gone.py"});
  git.commit("feature work", zn::testing::GitRepo::days_ago(1));
  const auto summaries = [](const kit::Json& files) {
    std::map<std::string, Strings> out;
    for (const kit::Json& file : files) {
      Strings listed;
      for (const kit::Json& symbol : file["symbols"]) {
        listed.push_back(symbol.value("fqn", "") +
                         (symbol.contains("change_type") ? " " + symbol.value("change_type", "") : ""));
      }
      out[file.value("path", "")] = listed;
    }
    return out;
  };
  const std::map<std::string, Strings> expected = {
      {"src/a.py", {"src.a.alpha", "src.a.beta", "src.a.gamma"}},
      {"src/new.py", {"src.new.fresh"}},
      {"src/gone.py", {"src.gone.Gone removed", "src.gone.Gone.run removed", "src.gone.gone_helper removed"}},
  };
  // Checked out: the index still holds main's tree.
  const kit::Json checked_out = repo->get_recent_changes(git.root(), {.since = "2d", .include_symbols = true});
  EXPECT_EQ(summaries(checked_out["files"]), expected) << checked_out.dump();
  git.git({"checkout", "-q", "main"});
  const kit::Json named =
      repo->get_recent_changes(git.root(), {.since = "2d", .branch = "feature", .include_symbols = true});
  EXPECT_EQ(summaries(named["files"]), expected) << named.dump();
  // Where the index holds the tip's copy, its own rows answer.
  const kit::Json indexed = repo->get_recent_changes(git.root(), {.since = "30d", .include_symbols = true});
  EXPECT_EQ(summaries(indexed["files"]),
            (std::map<std::string, Strings>{{"src/a.py", {"src.a.alpha", "src.a.beta"}},
                                            {"src/gone.py", {"src.gone.Gone", "src.gone.Gone.run",
                                                             "src.gone.gone_helper"}}}))
      << indexed.dump();
}

TEST_F(ChangeAnalyses, RecentChangesShareTheSymbolBudget) {
  Strings paths;
  for (int i = 0; i < 120; ++i) paths.push_back("m" + std::to_string(100 + i) + ".py");
  change(paths, 1);
  for (const auto& p : paths) {
    const int64_t f = add_committed_file(p);
    for (int k = 0; k < 3; ++k)
      add_symbol(f, "f" + std::to_string(k), "function", 1 + 3 * k, p + ".f" + std::to_string(k));
  }
  const kit::Json all = repo->get_recent_changes(git.root(), {.include_symbols = true, .limit = 200});
  ASSERT_EQ(all["files"].size(), 120u);
  EXPECT_EQ(all["files"][0]["symbols"].size(), 2u);  // 200 shared by the 100 most-changed
  EXPECT_EQ(all["files"][99]["symbols"].size(), 2u);
  EXPECT_EQ(all["files"][100]["symbols"].size(), 0u);  // beyond them: an empty list
}

TEST_F(ChangeAnalyses, HotspotsCountOnlyTheWindow) {
  change({"a.py", "b.py"}, 40);
  change({"a.py"}, 10);
  change({"b.py"}, 5);
  change({"b.py"}, 4);
  const kit::Json month = repo->get_hotspots(git.root(), {});
  ASSERT_EQ(month["hotspots"].size(), 2u);
  EXPECT_EQ(month["hotspots"][0]["name"], "b.py");
  EXPECT_EQ(month["hotspots"][0]["commits"], 2);
  EXPECT_DOUBLE_EQ(month["hotspots"][0]["risk_score"].get<double>(), 0.1);
  EXPECT_EQ(month["hotspots"][1]["commits"], 1);
  const kit::Json week = repo->get_hotspots(git.root(), {.since = "1w"});
  EXPECT_EQ(paths_of(week["hotspots"], "name"), (Strings{"b.py"}));
  const kit::Json iso = repo->get_hotspots(git.root(), {.since = "2000-01-01"});
  EXPECT_EQ(iso["hotspots"][0]["commits"], 3);
}

TEST_F(ChangeAnalyses, BranchDiffPagesFilesWithSymbols) {
  change({"keep.py", "old_name.py"}, 5);
  git.git({"checkout", "-q", "-b", "feature"});
  Strings added;
  for (int i = 0; i < 6; ++i) added.push_back("n" + std::to_string(i) + ".py");
  added.push_back("notes.md");
  change(added, 2);
  // The symbols come from the branch's own copy of the file, not the index.
  std::string n0;
  for (int k = 0; k < 7; ++k) n0 += "def f" + std::to_string(k) + "():\n    pass\n\n";
  n0 += "LIMIT = 3\n";  // a constant is no unit of code: never listed
  git.write("n0.py", n0);
  git.commit("functions", zn::testing::GitRepo::days_ago(2));
  git.git({"mv", "old_name.py", "new_name.py"}, zn::testing::GitRepo::days_ago(1));
  git.commit("rename", zn::testing::GitRepo::days_ago(1));
  add_file("notes.md", "markdown");

  const kit::Json diff = repo->get_branch_diff(git.root(), {.include_symbols = true, .limit = 3});
  EXPECT_EQ(diff["base_branch"], "main");
  EXPECT_EQ(diff["head_branch"], "feature");
  EXPECT_EQ(diff["commit_count"], 3);
  EXPECT_EQ(diff["files_changed"], 8);
  EXPECT_EQ(diff["total_count"], 8);
  ASSERT_EQ(diff["files"].size(), 3u);
  EXPECT_EQ(diff["has_more"], true);
  EXPECT_EQ(diff["hint"], "Showing 3 of 8. Use offset/limit to paginate.");
  EXPECT_EQ(diff["files"][0]["path"], "n0.py");
  // An added file changes all of its code: the first five by line, and how
  // many more there are.
  ASSERT_EQ(diff["files"][0]["symbols"].size(), 5u) << diff.dump();
  EXPECT_EQ(diff["files"][0]["symbols"][0], kit::json_loads(R"({"name": "f0", "kind": "function", "fqn": "n0.f0",)"
                                                            R"( "line": 1, "signature": "def f0():",)"
                                                            R"( "change_type": "added"})"));
  EXPECT_EQ(diff["files"][0]["symbols"][4].value("line", kit::Json()), 13);
  EXPECT_EQ(diff["files"][0].value("symbols_omitted", kit::Json()), 2);
  EXPECT_EQ(diff["files"][1]["symbols"], kit::Json::array());

  // The source filter leaves files_changed as git counted it.
  const kit::Json source = repo->get_branch_diff(git.root(), {.offset = 5, .source_only = true});
  EXPECT_EQ(source["files_changed"], 8);
  EXPECT_EQ(source["total_count"], 7);
  EXPECT_EQ(source["files"].size(), 2u);
  EXPECT_FALSE(source["files"][0].contains("symbols"));
  EXPECT_EQ(source["has_more"], false);
  EXPECT_FALSE(source.contains("hint"));

  const kit::Json missing = repo->get_branch_diff(git.root(), {.base_branch = "nope"});
  EXPECT_EQ(missing, kit::json_loads(R"({"error": "Base branch 'nope' not found. Leave base_branch empty to)"
                                     R"( auto-detect the default branch."})"));
  // A value that would be an option is refused before git sees it.
  EXPECT_TRUE(repo->get_branch_diff(git.root(), {.base_branch = "--output=/tmp/x"}).contains("error"));
  EXPECT_TRUE(repo->get_branch_diff(git.root(), {.head_branch = "-p"}).contains("error"));
  const kit::Json same = repo->get_branch_diff(git.root(), {.base_branch = "feature"});
  EXPECT_EQ(same["note"], "Already on base branch");
  EXPECT_EQ(same["total_count"], 0);
  EXPECT_EQ(same["has_more"], false);
  // The default branch is detected when no base is given.
  EXPECT_EQ(repo->get_branch_diff(git.root(), {.base_branch = std::nullopt})["base_branch"], "main");
}

// The symbols a branch diff lists for a file are those its hunks change in
// the branch's own copy, the innermost that holds each changed line ("added"
// when the base has no symbol of that kind and name, else "modified"), then
// those the base's copy has and the branch's lacks ("removed", the outermost
// only), read from the base's own copy: a deleted file lists all of its own.
// The index (empty here, as one that has not caught up) plays no part.
TEST_F(ChangeAnalyses, BranchDiffNamesTheSymbolsItsHunksChange) {
  const std::vector<std::string> shop = {
      "class Shop:",           // 1
      "    LIMIT = 3",         // 2
      "",                      // 3
      "    def open(self):",   // 4
      "        return 1",      // 5
      "",                      // 6
      "    def close(self):",  // 7
      "        return 2",      // 8
      "",                      // 9
      "",                      // 10
      "def helper():",         // 11
      "    return 3",          // 12
      "",                      // 13
      "",                      // 14
      "def other():",          // 15
      "    x = 1",             // 16
      "    return x",          // 17
  };
  const auto text = [](std::vector<std::string> lines) {
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
  };
  git.write("m.py", text(shop));
  git.commit("shop", zn::testing::GitRepo::days_ago(3));
  struct Case {
    const char* name;
    std::function<void()> edit;  // on a branch of its own from main
    std::string path;            // the file looked at in the diff
    Strings fqns;                // its listed symbols, each with how it changed
  };
  const auto edited = [&](std::function<void(std::vector<std::string>&)> change) {
    return [&, change] {
      std::vector<std::string> lines = shop;
      change(lines);
      git.write("m.py", text(lines));
    };
  };
  const std::vector<Case> cases = {
      {"a line of a method", edited([](auto& l) { l[4] = "        return 10"; }), "m.py", {"m.Shop.open modified"}},
      {"a line of the class's own", edited([](auto& l) { l[1] = "    LIMIT = 4"; }), "m.py", {"m.Shop modified"}},
      {"lines of two functions",
       edited([](auto& l) { l[11] = "    return 30", l[16] = "    return -x"; }),
       "m.py",
       {"m.helper modified", "m.other modified"}},
      {"a removal inside a function", edited([](auto& l) { l.erase(l.begin() + 15); }), "m.py", {"m.other modified"}},
      {"a removal between functions", edited([](auto& l) { l.erase(l.begin() + 12); }), "m.py", {}},
      {"a function added at the end",
       edited([](auto& l) {
         l.insert(l.end(), {"", "", "def added():", "    return 4"});
       }),
       "m.py",
       {"m.added added"}},
      {"a renamed file, changed",
       [&] {
         git.git({"mv", "m.py", "n.py"});
         std::vector<std::string> lines = shop;
         lines[11] = "    return 30";
         git.write("n.py", text(lines));
       },
       "n.py",
       {"n.helper modified"}},
      {"a deleted file",
       [&] {
         git.git({"rm", "-q", "m.py"});
       },
       "m.py",
       {"m.Shop removed", "m.helper removed", "m.other removed"}},
      {"a function removed", edited([](auto& l) { l.erase(l.begin() + 10, l.begin() + 14); }), "m.py",
       {"m.helper removed"}},
      {"a method removed", edited([](auto& l) { l.erase(l.begin() + 5, l.begin() + 8); }), "m.py",
       {"m.Shop.close removed"}},
      {"a class removed with its methods", edited([](auto& l) { l.erase(l.begin(), l.begin() + 10); }), "m.py",
       {"m.Shop removed"}},
      {"a function renamed",
       edited([](auto& l) { l[10] = "def helper2():"; }),
       "m.py",
       {"m.helper2 added", "m.helper removed"}},
      {"a function added between two",
       edited([](auto& l) { l.insert(l.begin() + 14, {"def middle():", "    return 5", "", ""}); }),
       "m.py",
       {"m.middle added"}},
      {"a renamed file, a function removed",
       [&] {
         git.git({"mv", "m.py", "n.py"});
         std::vector<std::string> lines = shop;
         lines.erase(lines.begin() + 14, lines.end());
         git.write("n.py", text(lines));
       },
       "n.py",
       {"m.other removed"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string branch = "case" + std::to_string(n++);
    git.git({"checkout", "-q", "-b", branch, "main"});
    c.edit();
    git.commit(c.name, zn::testing::GitRepo::days_ago(1));
    const kit::Json diff = repo->get_branch_diff(git.root(), {.base_branch = "main", .include_symbols = true});
    ASSERT_EQ(diff["files"].size(), 1u) << diff.dump();
    const kit::Json& file = diff["files"][0];
    EXPECT_EQ(file["path"], c.path) << diff.dump();
    Strings listed;
    for (const kit::Json& symbol : file["symbols"]) {
      listed.push_back(symbol.value("fqn", "") + " " + symbol.value("change_type", ""));
    }
    EXPECT_EQ(listed, c.fqns) << diff.dump();
    EXPECT_FALSE(file.contains("symbols_note")) << diff.dump();
    for (const kit::Json& symbol : file["symbols"]) {
      EXPECT_GT(symbol.value("line", int64_t{0}), 0);
      EXPECT_FALSE(symbol.value("signature", std::string()).empty());
    }
  }
  // Where a symbol starts and what its first line says.
  git.git({"checkout", "-q", "case0"});
  const kit::Json method = repo->get_branch_diff(git.root(), {.base_branch = "main", .include_symbols = true});
  ASSERT_EQ(method["files"][0]["symbols"].size(), 1u) << method.dump();
  EXPECT_EQ(method["files"][0]["symbols"][0],
            kit::json_loads(R"({"name": "open", "kind": "function", "fqn": "m.Shop.open", "line": 4,)"
                            R"( "signature": "def open(self):", "change_type": "modified"})"));
  const kit::Json renamed =
      repo->get_branch_diff(git.root(), {.base_branch = "main", .head_branch = "case6", .include_symbols = true});
  EXPECT_EQ(renamed["files"][0].value("old_path", kit::Json()), "m.py") << renamed.dump();
  EXPECT_EQ(renamed["files"][0].value("status", kit::Json()), "renamed");
}

// Types are told by their changed lines too: a field of a Go struct names
// the struct, a line of a method the method.
TEST_F(ChangeAnalyses, BranchDiffNamesChangedTypes) {
  git.write("shapes.go",
            "package shapes\n\ntype Point struct {\n\tX int\n}\n\nfunc (p Point) Len() int {\n\treturn p.X\n}\n");
  git.commit("shapes", zn::testing::GitRepo::days_ago(2));
  git.git({"checkout", "-q", "-b", "feature"});
  git.write(
      "shapes.go",
      "package shapes\n\ntype Point struct {\n\tX int64\n}\n\nfunc (p Point) Len() int {\n\treturn int(p.X)\n}\n");
  git.commit("wider", zn::testing::GitRepo::days_ago(1));
  const kit::Json diff = repo->get_branch_diff(git.root(), {.include_symbols = true});
  ASSERT_EQ(diff["files"].size(), 1u) << diff.dump();
  ASSERT_EQ(paths_of(diff["files"][0]["symbols"], "name"), (Strings{"Point", "Len"})) << diff.dump();
  EXPECT_EQ(diff["files"][0]["symbols"][0]["kind"], "type");
}

// A copy too large to read is said, not taken for a file without symbols.
TEST_F(ChangeAnalyses, BranchDiffSaysWhenAFileIsTooLargeToMap) {
  git.write("big.py", "def f():\n    return 1\n");
  git.commit("small", zn::testing::GitRepo::days_ago(2));
  git.git({"checkout", "-q", "-b", "feature"});
  git.write("big.py", "def f():\n    return 2\n" + std::string(SEARCH_CODE_MAX_FILE_BYTES, '#') + "\n");
  git.commit("large", zn::testing::GitRepo::days_ago(1));
  const kit::Json diff = repo->get_branch_diff(git.root(), {.include_symbols = true});
  ASSERT_EQ(diff["files"].size(), 1u) << diff.dump();
  EXPECT_EQ(diff["files"][0]["symbols"], kit::Json::array());
  EXPECT_EQ(diff["files"][0].value("symbols_note", kit::Json()), "Changed symbols not mapped: the file is larger than " +
                                                  std::to_string(SEARCH_CODE_MAX_FILE_BYTES) + " bytes");
}

}  // namespace
}  // namespace zn::testing_support
