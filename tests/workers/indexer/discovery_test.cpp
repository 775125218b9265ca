// File discovery on real git repositories and, outside git, by the directory
// walk with the root .gitignore: which files come back, and in which order.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "config/config.hpp"
#include "engines/languages.hpp"
#include "kit/log.hpp"
#include "runtime/pool.hpp"
#include "utils/git_fixture.hpp"
#include "utils/temp_dir.hpp"
#include "workers/indexer/fixture.hpp"
#include "workers/indexer/test_access.hpp"

namespace zn {
namespace {

using zn::testing::GitRepo;
using zn::testing::IndexerFixture;
using zn::testing::ScopedEnv;
using zn::testing::TempDir;

const ::testing::Environment* const discovery_isolation =
    ::testing::AddGlobalTestEnvironment(new zn::testing::GitIsolation);

// Discovery over `root` with a throw-away index.
class Discovery {
 public:
  explicit Discovery(const std::filesystem::path& root, IndexerOptions options = {})
      : repository_(create_repository(index_dir_.path() / "index.db")) {
    if (!options.error_log_path) options.error_log_path = index_dir_.path() / "errors.jsonl";
    indexer_ = std::make_unique<Indexer>(*repository_, root, std::move(options));
  }
  Indexer& indexer() { return *indexer_; }

  // The discovered paths relative to the root, in the order returned.
  std::vector<std::string> relative(const std::filesystem::path& root) {
    std::vector<std::string> out;
    for (const auto& p : IndexerTestAccess::_discover_files(*indexer_)) {
      EXPECT_EQ(p.string().rfind(root.string() + "/", 0), 0u) << p;
      out.push_back(p.string().substr(root.string().size() + 1));
    }
    return out;
  }

 private:
  TempDir index_dir_;
  std::unique_ptr<Repository> repository_;
  std::unique_ptr<Indexer> indexer_;
};

void write(const std::filesystem::path& root, const std::string& rel, const std::string& content = "x = 1\n") {
  auto p = root / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A directory with a fake "git" in front of the real one.
class FakeGit {
 public:
  explicit FakeGit(const std::string& script) : path_env_("PATH", dir_.path().string() + ":" + current_path()) {
    auto git = dir_.path() / "git";
    std::ofstream(git) << "#!/bin/sh\n" << script;
    ::chmod(git.c_str(), 0755);
  }

 private:
  static std::string current_path() {
    const char* p = std::getenv("PATH");
    return p ? p : "/usr/bin:/bin";
  }
  TempDir dir_;
  ScopedEnv path_env_;
};

std::string real_git() {
  for (const char* dir : {"/usr/bin/git", "/usr/local/bin/git", "/bin/git"}) {
    if (::access(dir, X_OK) == 0) return dir;
  }
  return "git";
}

TEST(IndexableFileTest, NameTable) {
  std::set<std::string> extensions;
  for (const auto& entry : zn::LANGUAGE_EXTENSIONS) {
    for (auto ext : entry.extensions) extensions.insert(std::string(ext));
  }
  EXPECT_EQ(extensions.size(), 45u);
  std::set<std::string> names;
  for (const auto& [name, language] : CONFIG_FILENAMES) names.insert(std::string(name));
  for (const char* yes : {"Makefile", "makefile", "GNUmakefile", ".env", "prod.env", "types.d.ts",
                          "appsettings.Staging.json", "go.mod", ".gitignore", "x.tsx"}) {
    EXPECT_TRUE(IndexerTestAccess::_is_indexable_file(yes, extensions, names)) << yes;
  }
  for (const char* no : {"MAKEFILE", "main.PY", "Dockerfile.dev", ".env.local", "README", "a.py.bak"}) {
    EXPECT_FALSE(IndexerTestAccess::_is_indexable_file(no, extensions, names)) << no;
  }
}

TEST(GitDiscoveryTest, TrackedUntrackedIgnoredAndSkippedDirectories) {
  GitRepo repo;
  const auto& root = repo.root();
  for (const char* rel :
       {"src/app.py", "a-b.py", "a/c.py", "gen/out.py", "src/node_modules/lib/index.js", ".github/scripts/x.yml",
        ".github/workflows/ci.yml", ".husky/hook.js", "web/__generated__/api.js", "memory/notes.md",
        ".vscode/settings.json", ".eslintrc", "deleted.py", "README", "docs/guide.md"}) {
    write(root, rel);
  }
  std::filesystem::create_symlink("src/app.py", root / "link.py");
  repo.git({"add", "-A", "-f"});
  repo.commit("start");
  // Afterwards: a rule that matches an already tracked file, a deletion not
  // yet committed, untracked files, and ignore rules from a nested
  // .gitignore and from the repository's exclude file.
  write(root, ".gitignore", "gen/\n");
  std::filesystem::remove(root / "deleted.py");
  write(root, "new.py");
  write(root, "sub/.gitignore", "local_ignored.py\n");
  write(root, "sub/local_ignored.py");
  write(root, "sub/kept.py");
  write(root, "excluded.py");
  write(root, ".git/info/exclude", "excluded.py\n");

  Discovery discovery(root);
  EXPECT_EQ(discovery.relative(root),
            (std::vector<std::string>{".eslintrc", ".github/workflows/ci.yml", ".gitignore", ".vscode/settings.json",
                                      "a-b.py", "a/c.py", "docs/guide.md", "new.py", "src/app.py", "sub/.gitignore",
                                      "sub/kept.py"}));
}

TEST(GitDiscoveryTest, MinifiedBundlesAreLeftOutOnEveryRoad) {
  // Named so: never discovered, by git or by the walk. Written so (a few
  // very long lines): read, then left out, and rows an earlier text left
  // go, by a file event and by a delta pass.
  const std::string bundle = "/*! lib | MIT */\n" + std::string(8000, 'x') + "\n";
  for (const bool git : {true, false}) {
    SCOPED_TRACE(git ? "git" : "walk");
    IndexerFixture fx;
    fx.write("web/app.js", "export function render() {}\n");
    fx.write("web/cdn.min.js", "function a(){}\n");
    fx.write("web/vendor.min.mjs", "export function b(){}\n");
    fx.write("web/bundle.js", bundle);
    fx.write("web/later.js", "export function later() {}\n");
    if (git) {
      ASSERT_EQ(run_captured({"git", "init", "-q"}, fx.root(), 30.0).returncode, 0);
      ASSERT_EQ(run_captured({"git", "add", "-A"}, fx.root(), 30.0).returncode, 0);
    }
    fx.run(fx.indexer().full_index());
    auto paths = [&] {
      std::vector<std::string> out;
      for (const auto& row : fx.db().fetchall("SELECT path FROM files ORDER BY path")) out.push_back(as_text(row[0]));
      return out;
    };
    EXPECT_EQ(paths(), (std::vector<std::string>{"web/app.js", "web/later.js"}));
    EXPECT_EQ(fx.indexer().stats.errors, 0);
    // A stored file rewritten as a bundle leaves the index.
    fx.write("web/later.js", bundle);
    EXPECT_FALSE(fx.index("web/later.js"));  // not indexed, as a file of no language
    EXPECT_EQ(paths(), std::vector<std::string>{"web/app.js"});
    fx.write("web/app.js", bundle);
    fx.run(fx.indexer().delta_index());
    EXPECT_TRUE(paths().empty());
    EXPECT_EQ(fx.indexer().stats.errors, 0);
  }
}

TEST(GitDiscoveryTest, ConflictedPathOnceEmptyRepositoryAndLongLists) {
  {
    GitRepo repo;
    write(repo.root(), "x.py", "a = 1\n");
    repo.commit("one");
    repo.git({"checkout", "-q", "-b", "other"});
    write(repo.root(), "x.py", "a = 2\n");
    repo.commit("two");
    repo.git({"checkout", "-q", "main"});
    write(repo.root(), "x.py", "a = 3\n");
    repo.commit("three");
    auto merge = run_captured({"env", "GIT_AUTHOR_NAME=a", "GIT_AUTHOR_EMAIL=a@b", "GIT_COMMITTER_NAME=a",
                               "GIT_COMMITTER_EMAIL=a@b", "git", "merge", "other"},
                              repo.root(), 30.0);
    ASSERT_NE(merge.returncode, 0);  // conflict: x.py is listed once per stage
    Discovery discovery(repo.root());
    EXPECT_EQ(discovery.relative(repo.root()), std::vector<std::string>{"x.py"});
  }
  {
    // Nothing tracked, nothing untracked: an empty answer, and no walk.
    GitRepo repo;
    write(repo.root(), "hidden.py");
    write(repo.root(), ".git/info/exclude", "*\n");
    Discovery discovery(repo.root());
    EXPECT_TRUE(discovery.relative(repo.root()).empty());
  }
  {
    // Far more than a pipe holds in both directions of the ignore check.
    GitRepo repo;
    std::string long_dir(60, 'd');
    for (int i = 0; i < 1500; ++i) write(repo.root(), long_dir + "/file_number_" + std::to_string(i) + ".py");
    repo.commit("many");
    write(repo.root(), ".gitignore", long_dir + "/\n");
    Discovery discovery(repo.root());
    EXPECT_EQ(discovery.relative(repo.root()), std::vector<std::string>{".gitignore"});
  }
}

TEST(GitDiscoveryTest, GitFailuresChooseTheRoadAsDocumented) {
  GitRepo repo;
  write(repo.root(), "gen/out.py");
  write(repo.root(), "keep.py");
  repo.commit("start");
  write(repo.root(), ".gitignore", "gen/\n");
  write(repo.root(), "untracked.py");
  const std::string git = real_git();
  {
    // The ignore check fails: no tracked file is dropped.
    FakeGit fake("case \" $* \" in *\" check-ignore \"*) exit 128;; esac\nexec " + git + " \"$@\"\n");
    Discovery discovery(repo.root());
    EXPECT_EQ(discovery.relative(repo.root()),
              (std::vector<std::string>{".gitignore", "gen/out.py", "keep.py", "untracked.py"}));
  }
  {
    // The untracked listing fails: only tracked files.
    FakeGit fake("case \" $* \" in *\" --others \"*) exit 1;; esac\nexec " + git + " \"$@\"\n");
    Discovery discovery(repo.root());
    EXPECT_EQ(discovery.relative(repo.root()), std::vector<std::string>{"keep.py"});
  }
  {
    // The tracked listing hangs: killed at the time-out, and the walk runs
    // (which honours the root .gitignore, so gen/ stays out).
    FakeGit fake("exec sleep 30\n");
    config::Config settings;
    settings.index.git_timeout_s = 0.3;
    IndexerOptions options;
    options.config = &settings;
    Discovery discovery(repo.root(), options);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(discovery.relative(repo.root()), (std::vector<std::string>{".gitignore", "keep.py", "untracked.py"}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  {
    // No git program at all: the walk.
    TempDir empty;
    ScopedEnv path("PATH", empty.path().string());
    Discovery discovery(repo.root());
    EXPECT_EQ(discovery.relative(repo.root()), (std::vector<std::string>{".gitignore", "keep.py", "untracked.py"}));
  }
}

// A name that is not UTF-8, tracked or not, is listed by git like any other:
// discovery stays on git's road, with every source of git's ignore rules (a
// folder's .gitignore and its negations, info/exclude, core.excludesFile),
// and takes the name under its bytes.
TEST(GitDiscoveryTest, ANameThatIsNotUtf8KeepsEveryIgnoreRule) {
  GitRepo repo;
  const auto& root = repo.root();
  TempDir outside;
  write(outside.path(), "excludes", "userx.py\n");
  repo.git({"config", "core.excludesFile", (outside / "excludes").string()});
  write(root, "keep.py");
  write(root, "sub/.gitignore", "secret.py\n*.gen.py\n!wanted.gen.py\n");
  write(root, "sub/secret.py");
  write(root, "sub/made.gen.py");
  write(root, "sub/wanted.gen.py");
  write(root, "docs/private-notes.md", "password: hunter2\n");
  write(root, "docs/.gitignore", "private-notes.md\n");
  write(root, "excl.py");
  write(root, "userx.py");
  write(root, ".git/info/exclude", "excl.py\n");
  for (const char* name : {"tracked-caf\xe9.py", "deep/\xff\xfe.py"}) write(root, name);
  repo.git({"add", "keep.py", "sub/.gitignore", "docs/.gitignore", "tracked-caf\xe9.py"});
  repo.commit("start");
  write(root, "untracked-caf\xe9.py");
  Discovery discovery(root);
  EXPECT_EQ(discovery.relative(root),
            (std::vector<std::string>{"deep/\xff\xfe.py", "docs/.gitignore", "keep.py", "sub/.gitignore",
                                      "sub/wanted.gen.py", "tracked-caf\xe9.py", "untracked-caf\xe9.py"}));
}

// Git present but unable to list (here every run fails): the walk of a git
// working tree applies every rule git applies, as git's own listing does —
// a folder's .gitignore over its parents' (a negation there brings a file
// back), info/exclude, the user's excludes file, and no file below an
// ignored folder comes back. Both roads give the same files.
TEST(GitDiscoveryTest, TheWalkOfAGitTreeAppliesEveryIgnoreRule) {
  GitRepo repo;
  const auto& root = repo.root();
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  ASSERT_NE(xdg, nullptr);
  write(std::filesystem::path(xdg), "git/ignore", "userx.py\n");
  write(root, ".gitignore", "*.gen.py\nbuild_out/\n!build_out/y.py\n");
  write(root, "sub/.gitignore", "secret.py\n!keep.gen.py\n");
  write(root, "docs/.gitignore", "private-notes.md\n");
  write(root, ".git/info/exclude", "excl.py\n");
  for (const char* rel : {"keep.py", "a.gen.py", "sub/secret.py", "sub/keep.gen.py", "sub/other.gen.py",
                          "build_out/x.py", "build_out/y.py", "excl.py", "userx.py", "docs/private-notes.md"}) {
    write(root, rel);
  }
  repo.git({"add", "keep.py", ".gitignore"});
  repo.commit("start");
  const std::vector<std::string> expected{".gitignore", "docs/.gitignore", "keep.py", "sub/.gitignore",
                                          "sub/keep.gen.py"};
  {
    Discovery discovery(root);
    EXPECT_EQ(discovery.relative(root), expected);  // git's road
  }
  FakeGit fake("exit 128\n");
  Discovery discovery(root);
  EXPECT_EQ(discovery.relative(root), expected);  // the walk
  // Named paths are judged the same way.
  std::vector<std::filesystem::path> named;
  for (const char* rel : {"sub/keep.gen.py", "sub/secret.py", "build_out/y.py", "userx.py", "keep.py"})
    named.push_back(root / rel);
  EXPECT_EQ(discovery.indexer().discoverable(named),
            (std::vector<std::filesystem::path>{root / "sub/keep.gen.py", root / "keep.py"}));
  std::filesystem::remove(std::filesystem::path(xdg) / "git/ignore");
}

TEST(WalkDiscoveryTest, OrderSkipsLinksAndRootIgnoreOnly) {
  TempDir dir;
  const auto& root = dir.path();
  for (const char* rel : {"a-b.py", "a/c.py", "sub/x.py", "sub/skip.py", "node_modules/m.js", "memory/n.md",
                          "deep/memory/kept.md", ".hidden/h.py", "gen/g.py", "README"}) {
    write(root, rel);
  }
  write(root, "sub/.gitignore", "skip.py\n");  // no effect on the walk
  write(root, ".gitignore", "gen/\n");
  std::filesystem::create_symlink(root / "a", root / "linked_dir");
  std::filesystem::create_symlink(root / "a-b.py", root / "linked.py");
  std::filesystem::create_symlink(root / "missing.py", root / "dangling.py");
  Discovery discovery(root);
  EXPECT_EQ(discovery.relative(root), (std::vector<std::string>{".gitignore", "a/c.py", "a-b.py", "deep/memory/kept.md",
                                                                "sub/.gitignore", "sub/skip.py", "sub/x.py"}));
}

TEST(WalkDiscoveryTest, NegationsStopPruningAndEachFileIsJudged) {
  struct Case {
    std::string gitignore;
    std::vector<std::string> expected;
  } cases[] = {
      // gen/ is pruned.
      {"gen/\n", {".gitignore", "top.py"}},
      // A negation anywhere: gen/ is entered, its files judged one by one
      // (still ignored: nothing comes back from below an ignored directory).
      {"gen/\n  !nothing.py\n", {".gitignore", "top.py"}},
      // Patterns for files inside gen/ with a negation that applies.
      {"gen/*\n!gen/keep.py\n", {".gitignore", "gen/keep.py", "top.py"}},
      // A commented or escaped "!" is no negation.
      {"gen/*\n# !gen/keep.py\n\\!gen/keep.py\n", {".gitignore", "top.py"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write(dir.path(), "gen/keep.py");
    write(dir.path(), "gen/drop.py");
    write(dir.path(), "top.py");
    write(dir.path(), ".gitignore", c.gitignore);
    Discovery discovery(dir.path());
    EXPECT_EQ(discovery.relative(dir.path()), c.expected) << c.gitignore;
    auto [matcher, has_negation] = IndexerTestAccess::_load_gitignore(discovery.indexer());
    EXPECT_TRUE(matcher);
    EXPECT_EQ(has_negation,
              c.gitignore.find("  !") != std::string::npos || c.gitignore.find("\n!") != std::string::npos)
        << c.gitignore;
  }
}

TEST(WalkDiscoveryTest, UnreadableIgnoreFileWarnsAndDanglingOneIsSilent) {
  {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / ".gitignore");
    write(dir.path(), "a.py");
    Discovery discovery(dir.path());
    log::ScopedCapture capture(log::WARNING);
    EXPECT_EQ(discovery.relative(dir.path()), std::vector<std::string>{"a.py"});
    auto warnings = capture.messages(log::WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("Failed to read .gitignore: Not a regular file: ")) << warnings[0];
  }
  {
    TempDir dir;
    std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / ".gitignore");
    write(dir.path(), "a.py");
    Discovery discovery(dir.path());
    log::ScopedCapture capture(log::WARNING);
    EXPECT_EQ(discovery.relative(dir.path()), std::vector<std::string>{"a.py"});
    EXPECT_TRUE(capture.messages(log::WARNING).empty());
    auto [matcher, has_negation] = IndexerTestAccess::_load_gitignore(discovery.indexer());
    EXPECT_FALSE(matcher);
  }
  if (::geteuid() != 0) {
    TempDir dir;
    write(dir.path(), ".gitignore", "a.py\n");
    ::chmod((dir.path() / ".gitignore").c_str(), 0);
    write(dir.path(), "a.py");
    Discovery discovery(dir.path());
    log::ScopedCapture capture(log::WARNING);
    EXPECT_EQ(discovery.relative(dir.path()), (std::vector<std::string>{".gitignore", "a.py"}));
    EXPECT_EQ(capture.messages(log::WARNING).size(), 1u);
  }
  {
    // Bytes that are not UTF-8 do not stop discovery: patterns are bytes.
    TempDir dir;
    write(dir.path(), ".gitignore", "caf\xe9.py\nlatin/\n");
    write(dir.path(), "caf\xe9.py");
    write(dir.path(), "latin/x.py");
    write(dir.path(), "b.py");
    Discovery discovery(dir.path());
    EXPECT_EQ(discovery.relative(dir.path()), (std::vector<std::string>{".gitignore", "b.py"}));
  }
}

// The root .gitignore is the repository's own file: a link (to a file inside
// or outside the tree) or a file beyond the size cap is refused with one
// warning, and the walk then has no rules from it.
TEST(WalkDiscoveryTest, LinkedOrOversizedIgnoreFileIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&, const std::filesystem::path&)> plant;
    const char* warning;
  } cases[] = {
      {"link to a file outside",
       [](const std::filesystem::path& root, const std::filesystem::path& outside) {
         write(outside, "rules", "a.py\n");
         std::filesystem::create_symlink(outside / "rules", root / ".gitignore");
       },
       "Failed to read .gitignore: Path is a symlink: "},
      {"link to a file inside",
       [](const std::filesystem::path& root, const std::filesystem::path&) {
         write(root, "rules.txt", "a.py\n");
         std::filesystem::create_symlink(root / "rules.txt", root / ".gitignore");
       },
       "Failed to read .gitignore: Path is a symlink: "},
      {"over 1 MiB",
       [](const std::filesystem::path& root, const std::filesystem::path&) {
         write(root, ".gitignore", "a.py\n" + std::string(1024 * 1024, '#'));
       },
       "Failed to read .gitignore: File too large ("},
  };
  for (const auto& c : cases) {
    TempDir dir;
    TempDir outside;
    write(dir.path(), "a.py");
    c.plant(dir.path(), outside.path());
    Discovery discovery(dir.path());
    log::ScopedCapture capture(log::WARNING);
    auto found = discovery.relative(dir.path());
    EXPECT_NE(std::find(found.begin(), found.end(), "a.py"), found.end()) << c.name;  // no rule applied
    auto warnings = capture.messages(log::WARNING);
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_TRUE(warnings[0].starts_with(c.warning)) << c.name << ": " << warnings[0];
  }
  // Exactly at the cap it is read.
  TempDir dir;
  write(dir.path(), "a.py");
  std::string rules = "a.py\n";
  rules += std::string(1024 * 1024 - rules.size(), '#');
  write(dir.path(), ".gitignore", rules);
  Discovery discovery(dir.path());
  EXPECT_EQ(discovery.relative(dir.path()), std::vector<std::string>{".gitignore"});
}

// Files of a registered submodule come from the tracked listing; an embedded
// repository that is not registered is one untracked directory entry, and
// none of its files is indexed. A tracked file git can no longer reach
// (its directory became a link) and that is not indexable does not stop the
// ignore check of the others.
TEST(GitDiscoveryTest, SubmodulesNestedRepositoriesAndPathsBeyondLinks) {
  GitRepo inner;
  write(inner.root(), "lib.py");
  write(inner.root(), "notes.txt");
  inner.commit("inner");

  GitRepo repo;
  const auto& root = repo.root();
  write(root, "main.py");
  write(root, "gen/out.py");
  write(root, "linked/data.txt");
  repo.commit("start");
  repo.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", inner.root().string(), "vendor/inner"});
  repo.commit("submodule");

  std::filesystem::create_directories(root / "nested");
  run_captured({"git", "init", "-q", (root / "nested").string()}, root, 30.0);
  write(root, "nested/hidden.py");
  std::filesystem::create_directories(root / "elsewhere");
  std::filesystem::remove_all(root / "linked");
  std::filesystem::create_symlink("elsewhere", root / "linked");
  write(root, ".gitignore", "gen/\n");

  Discovery discovery(root);
  EXPECT_EQ(discovery.relative(root), (std::vector<std::string>{".gitignore", "main.py", "vendor/inner/lib.py"}));
}

// A tree of many tracked paths has git's walk for untracked files split
// over several processes (on more than one CPU), each limited to a part of
// the tree. Together they find what one walk finds: new files at every
// depth and in a new directory, none below an ignored directory, a nested
// repository or a link, and a heavy submodule's files from the tracked
// listing alone. One failed part adds no untracked file at all, as one
// failed walk would.
TEST(GitDiscoveryTest, AWalkSplitOverSeveralProcessesFindsWhatOneWalkFinds) {
  GitRepo inner;
  for (int d = 0; d < 3; ++d) {
    for (int f = 0; f < 100; ++f) write(inner.root(), fmt::format("lib{}/m{}.py", d, f));
  }
  inner.commit("inner");

  GitRepo repo;
  const auto& root = repo.root();
  std::vector<std::string> tracked;
  for (int p = 0; p < 6; ++p) {
    for (int m = 0; m < 10; ++m) {
      for (int f = 0; f < 10; ++f) {
        std::string rel = fmt::format("big/pkg{}/mod{}/f{}.py", p, m, f);
        write(root, rel);
        if (p != 5) tracked.push_back(rel);  // below a directory ignored later
      }
    }
  }
  repo.commit("start");
  repo.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", inner.root().string(), "vendor/inner"});
  repo.commit("submodule");
  for (int d = 0; d < 3; ++d) {
    for (int f = 0; f < 100; ++f) tracked.push_back(fmt::format("vendor/inner/lib{}/m{}.py", d, f));
  }

  write(root, ".gitignore", "big/pkg5/\n!big/pkg5/keep.py\nbig/pkg3/mod*/gen_*.py\n");
  const std::vector<std::string> untracked{"top.py", "big/u.py", "big/pkg1/u.py", "big/pkg2/mod3/u.py",
                                           "big/pkg4/newdir/deep/u.py"};
  for (const auto& rel : untracked) write(root, rel);
  for (const char* rel : {"big/pkg3/mod1/gen_x.py", "big/pkg5/keep.py", "big/pkg5/mod0/new.py"}) write(root, rel);
  std::filesystem::create_directories(root / "big/pkg2/nested");
  run_captured({"git", "init", "-q", (root / "big/pkg2/nested").string()}, root, 30.0);
  write(root, "big/pkg2/nested/n.py");
  std::filesystem::create_directory_symlink("../pkg1", root / "big/pkg0/link.py");

  auto python_files = [](std::vector<std::string> paths) {
    std::erase_if(paths, [](const std::string& path) { return !path.ends_with(".py"); });
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  std::vector<std::string> everything = tracked;
  everything.insert(everything.end(), untracked.begin(), untracked.end());
  {
    Discovery discovery(root);
    EXPECT_EQ(python_files(discovery.relative(root)), python_files(everything));
  }
  if (rt::usable_cpus() > 1) {
    // Only the part that lists "top.py" fails.
    FakeGit fake("case \" $* \" in *\" --others \"*\")top.py \"*) exit 1;; esac\nexec " + real_git() + " \"$@\"\n");
    Discovery discovery(root);
    EXPECT_EQ(python_files(discovery.relative(root)), python_files(tracked));
  }
}

// A repository's config can name an fsmonitor program that git runs when it
// reads the index; listing the files must not start it.
TEST(GitDiscoveryTest, RepositoryFsmonitorProgramIsNeverRun) {
  GitRepo repo;
  write(repo.root(), "a.py");
  repo.commit("start");
  TempDir outside;
  const auto marker = outside.path() / "ran";
  const auto hook = outside.path() / "fsmonitor.sh";
  std::ofstream(hook) << "#!/bin/sh\ntouch '" << marker.string() << "'\nexit 1\n";
  ::chmod(hook.c_str(), 0755);
  repo.git({"config", "core.fsmonitor", hook.string()});
  // The fixture is sound: plain git does run the program here.
  auto plain = run_captured({"git", "ls-files", "-z"}, repo.root(), 30.0);
  ASSERT_EQ(plain.returncode, 0);
  ASSERT_TRUE(std::filesystem::exists(marker)) << "this git does not run core.fsmonitor on ls-files";
  std::filesystem::remove(marker);

  write(repo.root(), "new.py");
  Discovery discovery(repo.root());
  EXPECT_EQ(discovery.relative(repo.root()), (std::vector<std::string>{"a.py", "new.py"}));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace zn

namespace zn {
namespace {

// Discovery limited to named paths (a batch of changed files, the files of a
// forced re-index) finds of them exactly what the whole discovery finds, on
// git's road and on the walk's, and with index.languages narrowing both: an
// ignored, skipped, linked, irregular, missing or outside path is never
// found, and every other is. Each path alone gives the same answer.
TEST(NamedDiscoveryTest, NamedPathsAreJudgedAsTheWholeDiscoveryJudgesThem) {
  auto plant = [](const std::filesystem::path& root) {
    for (const char* rel :
         {"a.py", "b.js", "sub/c.py", "sub/d.md", "gen/g.py", "keep/k.py", "keep/drop.py", "node_modules/m.js",
          ".hidden/h.py", "deep/x/y.py", "deep/memory/kept.md", "README", "memory/n.md", "sub/inner/e.ts"}) {
      write(root, rel);
    }
    write(root, ".gitignore", "gen/\nkeep/*\n!keep/k.py\n");
    write(root, "sub/.gitignore", "d.md\n");
    std::filesystem::create_symlink(root / "sub", root / "linked_dir");
    std::filesystem::create_symlink(root / "a.py", root / "linked.py");
    ASSERT_EQ(::mkfifo((root / "fifo.py").c_str(), 0644), 0);
  };
  // Every entry below the root (links not followed) and a few that are not.
  auto every_path = [](const std::filesystem::path& root) {
    std::vector<std::filesystem::path> out;
    for (auto it = std::filesystem::recursive_directory_iterator(root);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".git") it.disable_recursion_pending();
      out.push_back(it->path());
    }
    out.push_back(root / "missing.py");
    out.push_back(root / "linked_dir" / "c.py");
    out.push_back(root / ".." / "outside.py");
    out.push_back(root / "sub" / ".." / "a.py");
    return out;
  };
  config::Config javascript_only;
  javascript_only.index.languages = kit::Json::array({"javascript"});
  for (const bool git : {true, false}) {
    for (const config::Config* settings : std::vector<const config::Config*>{nullptr, &javascript_only}) {
      SCOPED_TRACE(fmt::format("{}, {}", git ? "git" : "walk", settings ? "javascript only" : "every language"));
      TempDir dir;
      const std::filesystem::path root = dir.path() / "repo";
      std::filesystem::create_directories(root);
      plant(root);
      if (git) {
        ASSERT_EQ(run_captured({"git", "init", "-q"}, root, 30.0).returncode, 0);
        ASSERT_EQ(run_captured({"git", "add", "a.py", "sub/c.py", "keep/k.py"}, root, 30.0).returncode, 0);
      }
      Discovery discovery(root, IndexerOptions{.config = settings});
      const std::vector<std::string> whole = discovery.relative(root);
      const std::set<std::string> found(whole.begin(), whole.end());
      EXPECT_EQ(found.count("a.py"), settings ? 0u : 1u);
      EXPECT_EQ(found.count("b.js"), 1u);
      EXPECT_EQ(found.count(".gitignore"), 1u);  // no language the setting chooses among
      const std::vector<std::filesystem::path> named = every_path(root);
      std::set<std::string> expected;
      for (const std::filesystem::path& path : named) {
        const std::string text = path.lexically_normal().string();
        if (text.starts_with(root.string() + "/") && found.count(text.substr(root.string().size() + 1)) != 0) {
          expected.insert(path.string());
        }
      }
      std::set<std::string> together;
      for (const std::filesystem::path& path : discovery.indexer().discoverable(named)) together.insert(path.string());
      EXPECT_EQ(together, expected);
      // Alone (git's road, with its processes, for a few of them).
      for (const std::filesystem::path& path : named) {
        const std::string name = path.filename().string();
        if (git && name != "k.py" && name != "drop.py" && name != "d.md" && name != "b.js") continue;
        EXPECT_EQ(discovery.indexer().discoverable({path}).size(), expected.count(path.string())) << path;
      }
    }
  }
}

}  // namespace
}  // namespace zn
