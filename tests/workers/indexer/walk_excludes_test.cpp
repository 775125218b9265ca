// The walk that stands in for git's listing finds the user's excludes file
// where git finds it: core.excludesFile set in ~/.gitconfig, in the XDG
// config, in the repository's .git/config or a file it includes, written with
// "~/" or relative, or the default file when none is set. On each tree the
// walk admits exactly what `git ls-files --cached --others --exclude-standard`
// lists, whether no git program is on PATH (the config files are read), git
// fails at everything (the same), or git answers its config but not the
// listing (git is asked).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "kit/text.hpp"
#include "utils/git_fixture.hpp"
#include "utils/temp_dir.hpp"
#include "workers/indexer/fixture.hpp"
#include "workers/indexer/test_access.hpp"

namespace zn {
namespace {

using zn::testing::GitRepo;
using zn::testing::ScopedEnv;
using zn::testing::TempDir;

const ::testing::Environment* const walk_excludes_isolation =
    ::testing::AddGlobalTestEnvironment(new zn::testing::GitIsolation);

void put(const std::filesystem::path& path, const std::string& content = "x = 1\n") {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string real_git() {
  for (const char* path : {"/usr/bin/git", "/usr/local/bin/git", "/bin/git"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "git";
}

std::set<std::string> discovered(const std::filesystem::path& root) {
  TempDir index;
  auto repository = create_repository(index.path() / "index.db");
  IndexerOptions options;
  options.error_log_path = index.path() / "errors.jsonl";
  Indexer indexer(*repository, root, options);
  std::set<std::string> out;
  for (const auto& path : IndexerTestAccess::_discover_files(indexer)) {
    out.insert(path.string().substr(root.string().size() + 1));
  }
  repository->close();
  return out;
}

// What git lists, run by absolute path in the environment as it stands.
std::set<std::string> listed_by_git(const std::filesystem::path& root) {
  const CapturedRun run =
      run_captured({real_git(), "ls-files", "-z", "--cached", "--others", "--exclude-standard"}, root, 30.0);
  EXPECT_EQ(run.returncode, 0) << run.stderr_bytes;
  std::set<std::string> out;
  for (const std::string& path : kit::split(run.stdout_bytes, std::string(1, '\0'))) {
    if (!path.empty()) out.insert(path);
  }
  return out;
}

// A folder of one program "git" that runs the real git for `git config`
// only, or for nothing (every run exits 128).
std::filesystem::path fake_git(const TempDir& dir, bool answers_config) {
  const std::filesystem::path git = dir.path() / "git";
  std::string script = "#!/bin/sh\n";
  if (answers_config) {
    script += "for a in \"$@\"; do [ \"$a\" = config ] && exec " + real_git() + " \"$@\"; done\n";
  }
  script += "exit 128\n";
  put(git, script);
  ::chmod(git.c_str(), 0755);
  return dir.path();
}

TEST(WalkExcludesTest, TheWalkAdmitsWhatGitListsWhereverCoreExcludesFileIsSet) {
  enum class Where { nowhere, global_absolute, global_home, xdg_config, repository, repository_include, relative };
  struct Case {
    const char* name;
    Where where;
  };
  const Case cases[] = {
      {"none set: the default file", Where::nowhere},
      {"~/.gitconfig, absolute", Where::global_absolute},
      {"~/.gitconfig, ~/", Where::global_home},
      {"$XDG_CONFIG_HOME/git/config", Where::xdg_config},
      {".git/config", Where::repository},
      {"a file .git/config includes", Where::repository_include},
      {".git/config, relative to the working tree", Where::relative},
  };
  enum class Git { none, failing, config_only };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    ScopedEnv home_env("HOME", home.path().string());
    ScopedEnv xdg_env("XDG_CONFIG_HOME", (home.path() / ".config").string());
    ScopedEnv global_env("GIT_CONFIG_GLOBAL", std::nullopt);
    GitRepo repo;
    const auto& root = repo.root();
    // The user's rules, and the default file's (read only when none is set).
    put(home.path() / "my-ignore", "user_only.py\n*.log.py\n!kept.log.py\n");
    put(home.path() / ".config/git/ignore", "default_only.py\n");
    switch (c.where) {
      case Where::nowhere:
        break;
      case Where::global_absolute:
        put(home.path() / ".gitconfig", "[core]\n\texcludesFile = " + (home.path() / "my-ignore").string() + "\n");
        break;
      case Where::global_home:
        put(home.path() / ".gitconfig", "[user]\n\tname = A\n[Core]\n\texcludesfile = \"~/my-ignore\" ; mine\n");
        break;
      case Where::xdg_config:
        put(home.path() / ".config/git/config", "[core]\nexcludesFile=~/my-ignore\n");
        break;
      case Where::repository:
        // Over a global setting that names another file.
        put(home.path() / ".gitconfig", "[core]\n\texcludesFile = ~/elsewhere\n");
        repo.git({"config", "core.excludesFile", (home.path() / "my-ignore").string()});
        break;
      case Where::repository_include:
        put(home.path() / "extra.inc", "[core]\n\texcludesFile = ~/my-ignore\n");
        repo.git({"config", "include.path", (home.path() / "extra.inc").string()});
        break;
      case Where::relative:
        put(root / "tools/ignore-list", "user_only.py\n*.log.py\n!kept.log.py\n");
        repo.git({"config", "core.excludesFile", "tools/ignore-list"});
        break;
    }
    put(root / ".gitignore", "build/\n*.tmp.py\n");
    put(root / "sub/.gitignore", "secret.py\n!keep.tmp.py\n");
    put(root / "sub/deeper/.gitignore", "!secret.py\n");
    put(root / ".git/info/exclude", "excl.py\n");
    for (const char* rel : {"keep.py", "user_only.py", "default_only.py", "a.log.py", "kept.log.py", "excl.py",
                            "x.tmp.py", "sub/secret.py", "sub/keep.tmp.py", "sub/deeper/secret.py", "sub/user_only.py",
                            "build/out.py"}) {
      put(root / rel);
    }
    repo.git({"add", "keep.py", ".gitignore"});
    repo.commit("start");
    std::set<std::string> expected = listed_by_git(root);
    // Discovery lists only what it indexes.
    expected.erase("tools/ignore-list");
    ASSERT_EQ(expected.count("user_only.py"), c.where == Where::nowhere ? 1u : 0u);
    ASSERT_EQ(expected.count("default_only.py"), c.where == Where::nowhere ? 0u : 1u);
    for (const Git git : {Git::none, Git::failing, Git::config_only}) {
      SCOPED_TRACE(git == Git::none ? "no git program" : git == Git::failing ? "git fails" : "git answers config");
      TempDir programs;
      if (git != Git::none) fake_git(programs, git == Git::config_only);
      ScopedEnv path("PATH", programs.path().string());
      EXPECT_EQ(discovered(root), expected);
    }
  }
}

}  // namespace
}  // namespace zn
