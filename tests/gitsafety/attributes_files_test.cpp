// An attributes file that is no regular file (a FIFO at the root's
// .gitattributes, at a tracked folder's, at the repository's info/attributes,
// at the attributes file the repository's or the user's config names, or at
// the user's default one, or a link to a device that git follows) never
// holds git: every command that reads attributes (a diff, a log that
// compares files) would open it and wait for a writer until its time limit,
// or read a device without end. Each tool that runs such a command answers
// at once, naming the file, and the report is written without waiting.
#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/json.hpp"
#include "runtime/async.hpp"
#include "storage/repository/repository.hpp"
#include "toolserver/toolserver.hpp"
#include "utils/git_fixture.hpp"
#include "utils/gitkit.hpp"
#include "utils/process.hpp"
#include "utils/temp_dir.hpp"
#include "workers/indexer/fixture.hpp"
#include "support/flavour.hpp"

namespace zn {
namespace {

namespace fs = std::filesystem;
using kit::Json;

[[maybe_unused]] auto* const kIsolation = ::testing::AddGlobalTestEnvironment(new zn::testing::GitIsolation);

void git_in(const fs::path& root, const std::vector<std::string>& args) {
  const CapturedRun run = testing::run_git(root, args);
  ASSERT_EQ(run.returncode, 0) << run.stderr_bytes;
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void append_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

double seconds_since(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

TEST(AttributesFiles, AFifoNeverHoldsGit) {
  enum class Named { in_tree, repository_config, user_config, default_place };
  struct Case {
    const char* name;
    std::string fifo;  // below the root for in_tree, else below the home folder
    Named named;
    bool device = false;  // a link to /dev/zero, which git follows and reads without end, in place of a FIFO
  };
  const std::vector<Case> cases = {
      {"root .gitattributes", ".gitattributes", Named::in_tree},
      {"a tracked folder's .gitattributes", "pkg/.gitattributes", Named::in_tree},
      {"info/attributes", ".git/info/attributes", Named::in_tree},
      {"core.attributesFile of the repository", "fifo/attributes", Named::repository_config},
      {"core.attributesFile of the user, as ~/", "fifo/user-attributes", Named::user_config},
      {"the default attributes file", ".config/git/attributes", Named::default_place},
      {"info/attributes linked to a device", ".git/info/attributes", Named::in_tree, true},
  };
  const fs::path home = std::getenv("HOME");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path root = dir / "repo";
    fs::create_directories(root);
    git_in(root, {"init", "-q", "-b", "main"});
    // History with a rename that changes the file (finding it reads both
    // copies, and with them the attributes), a branch, and a change in the
    // working tree whose file is stat-dirty.
    std::string body;
    for (int i = 0; i < 40; ++i) body += "def f" + std::to_string(i) + "():\n    return " + std::to_string(i) + "\n";
    write_text(root / "app.py", body);
    write_text(root / "pkg" / "mod.py", "def g():\n    return 1\n");
    write_text(root / "tests" / "test_mod.py", "from pkg.mod import g\n\ndef test_g():\n    assert g() == 1\n");
    git_in(root, {"add", "-A"});
    git_in(root, {"commit", "-q", "-m", "start"});
    git_in(root, {"checkout", "-q", "-b", "feature"});
    git_in(root, {"mv", "app.py", "pkg/app.py"});
    write_text(root / "pkg" / "app.py", body + "def extra():\n    return 0\n");
    git_in(root, {"commit", "-q", "-am", "move"});
    write_text(root / "pkg" / "mod.py", "def g():\n    return 2\n");
    fs::last_write_time(root / "pkg" / "mod.py", fs::file_time_type::clock::now() + std::chrono::seconds(5));

    const fs::path fifo = c.named == Named::in_tree ? root / c.fifo : home / c.fifo;
    fs::create_directories(fifo.parent_path());
    fs::remove(fifo);
    if (c.device) {
      fs::create_symlink("/dev/zero", fifo);
    } else {
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    }
    std::optional<testing::ScopedEnv> user_config;
    if (c.named == Named::repository_config) git_in(root, {"config", "core.attributesFile", fifo.string()});
    if (c.named == Named::user_config) {
      const fs::path gitconfig = home / "gitconfig";
      std::ofstream(gitconfig) << "[core]\n\tattributesFile = ~/" << c.fifo << "\n";
      user_config.emplace("GIT_CONFIG_GLOBAL", gitconfig.string());
    }

    {
      rt::Loop loop;
      std::shared_ptr<Repository> repository = create_repository(root / "memory" / "codebase-index" / "index.db");
      auto server = std::make_shared<MCPServer>(repository, root);
      auto call = [&](const std::string& tool, Json arguments) {
        auto body = [](std::shared_ptr<MCPServer> s, std::string name, Json args) -> rt::Awaitable<Json> {
          auto items = co_await s->call_tool(std::move(name), std::move(args));
          co_await s->wait_reindex();
          co_return kit::json_loads(items.front().text);
        };
        return loop.run_until_complete(body(server, tool, std::move(arguments)));
      };
      call("status", {{"action", "reindex"}, {"clear_existing", true}});
      struct Row {
        const char* tool;
        Json arguments;
      };
      const std::vector<Row> rows = {
          {"git", {{"action", "changes"}, {"since", "3650d"}}},
          {"git", {{"action", "changes"}, {"since", "3650d"}, {"include_symbols", true}}},
          {"git", {{"action", "hotspots"}, {"since", "3650d"}}},
          {"git", {{"action", "diff"}, {"base_branch", "main"}}},
          {"git", {{"action", "diff"}, {"base_branch", "main"}, {"include_symbols", true}}},
          {"tests", {{"action", "recommended"}}},
          {"context", {{"action", "delta"}, {"base_branch", "main"}}},
      };
      for (const Row& row : rows) {
        SCOPED_TRACE(kit::json_dumps(row.arguments));
        const auto started = std::chrono::steady_clock::now();
        const Json answer = call(row.tool, row.arguments);
        EXPECT_LT(seconds_since(started), 10.0);
        const std::string text = kit::json_dumps(answer);
        ASSERT_TRUE(answer.contains("error")) << text;
        EXPECT_NE(text.find(fifo.string() + " is not a regular file, and git would wait on it"), std::string::npos)
            << text;
      }
      loop.run_until_complete(server->cleanup());
      repository->close();
    }

    // The report (the hotspots section reads the history) is written at once.
    const auto started = std::chrono::steady_clock::now();
    const CapturedRun report = run_captured({ZN_PROGRAM_PATH, "report"}, root, 120.0);
    EXPECT_EQ(report.returncode, 0) << report.stderr_bytes;
    EXPECT_LT(seconds_since(started), 10.0);
    EXPECT_TRUE(fs::is_regular_file(root / "memory" / "codebase-index" / "REPORT.md"));

    // Plain git waits on it (or reads it without end).
    const CapturedRun plain = run_captured({"git", "log", "--numstat", "--format=%H"}, root, 0.5);
    EXPECT_TRUE(plain.timed_out || plain.returncode != 0);
    fs::remove(fifo);
  }
}

// A config file git reads on every command that is no regular file (a FIFO
// that the repository's config includes, under any of the forms of an
// include, at any depth, or that the user's config includes; a link to a
// device) never holds git either: every git run of the repository is refused
// at once, naming the file, and a git tool answers at once with that reason.
TEST(ConfigIncludes, AFifoIncludedByAConfigNeverHoldsGit) {
  struct Case {
    const char* name;
    std::string fifo;         // relative to the repository's root, or to the home folder with "~/"
    std::string config;       // appended to .git/config ("" for none)
    std::string user_config;  // the user's config file (GIT_CONFIG_GLOBAL), "" for none
    std::string nested;       // .git/extra.inc, a regular file that itself includes
    bool device = false;      // a link to /dev/zero in place of a FIFO
  };
  const std::vector<Case> cases = {
      {"include.path, relative to .git", "fifo.inc", "[include]\n\tpath = ../fifo.inc\n", "", ""},
      {"include.path, absolute and quoted", "abs.inc", "[include]\n\tpath = \"@ROOT@/abs.inc\"  # the team's\n", "",
       ""},
      {"includeIf with a condition that holds", "cond.inc", "[includeIf \"onbranch:main\"]\n\tpath = ../cond.inc\n", "",
       ""},
      {"the key on the header's line, any case", "same.inc", "[Include] PATH = ../same.inc\n", "", ""},
      {"an include two deep", "deep.inc", "[include]\n\tpath = extra.inc\n", "",
       "[core]\n\tquotePath = false\n[include]\n\tpath = ../deep.inc\n"},
      {"an include of the user's config, from ~/", "~/user.inc", "", "[include]\n\tpath = ~/user.inc\n", ""},
      {"a link to a device", "zero.inc", "[include]\n\tpath = ../zero.inc\n", "", "", true},
      // The mailmap files every log reads.
      {"the working tree's .mailmap", ".mailmap", "", "", ""},
      {"mailmap.file of the repository", "people.map", "[mailmap]\n\tfile = people.map\n", "", ""},
      {"mailmap.file of the user, absolute", "abs.map", "", "[mailmap]\n\tfile = @ROOT@/abs.map\n", ""},
  };
  const fs::path home = std::getenv("HOME");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path root = dir / "repo";
    fs::create_directories(root);
    git_in(root, {"init", "-q", "-b", "main"});
    append_text(root / "app.py", "def f():\n    return 1\n");
    git_in(root, {"add", "-A"});
    git_in(root, {"commit", "-q", "-m", "start"});

    const fs::path fifo = c.fifo.starts_with("~/") ? home / c.fifo.substr(2) : root / c.fifo;
    fs::remove(fifo);
    if (c.device) {
      fs::create_symlink("/dev/zero", fifo);
    } else {
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    }
    std::string config = c.config;
    if (const size_t at = config.find("@ROOT@"); at != std::string::npos) config.replace(at, 6, root.string());
    if (!config.empty()) append_text(root / ".git" / "config", config);
    if (!c.nested.empty()) append_text(root / ".git" / "extra.inc", c.nested);
    std::optional<testing::ScopedEnv> user;
    if (!c.user_config.empty()) {
      std::string user_text = c.user_config;
      if (const size_t at = user_text.find("@ROOT@"); at != std::string::npos) user_text.replace(at, 6, root.string());
      append_text(dir / "gitconfig", user_text);
      user.emplace("GIT_CONFIG_GLOBAL", (dir / "gitconfig").string());
    }

    const std::string named = fifo.string() + " is not a regular file, and git would wait on it";
    auto started = std::chrono::steady_clock::now();
    const GitResult result = run_git_command(root, {"log", "--format=%H"}, 20.0);
    EXPECT_LT(seconds_since(started), 5.0);
    EXPECT_NE(result.returncode, 0);
    EXPECT_NE(result.stderr_text.find(named), std::string::npos) << result.stderr_text;

    {
      rt::Loop loop;
      std::shared_ptr<Repository> repository = create_repository(dir / "index" / "index.db");
      auto server = std::make_shared<MCPServer>(repository, root);
      auto body = [](std::shared_ptr<MCPServer> s, Json args) -> rt::Awaitable<Json> {
        auto items = co_await s->call_tool("git", std::move(args));
        co_return kit::json_loads(items.front().text);
      };
      started = std::chrono::steady_clock::now();
      const Json answer = loop.run_until_complete(body(server, {{"action", "changes"}, {"since", "3650d"}}));
      EXPECT_LT(seconds_since(started), 5.0);
      const std::string text = kit::json_dumps(answer);
      EXPECT_NE(text.find(named), std::string::npos) << text;
      loop.run_until_complete(server->cleanup());
      repository->close();
    }
    // Plain git waits on it (or reads it without end).
    const CapturedRun plain = run_captured({"git", "log", "--format=%H"}, root, 0.5);
    EXPECT_TRUE(plain.timed_out || plain.returncode != 0);
    fs::remove(fifo);
  }
  // A regular include and /dev/null are no reason to refuse.
  testing::TempDir dir;
  const fs::path root = dir / "repo";
  fs::create_directories(root);
  git_in(root, {"init", "-q", "-b", "main"});
  append_text(root / "ok.inc", "[core]\n\tquotePath = false\n");
  append_text(root / ".git" / "config", "[include]\n\tpath = ../ok.inc\n\tpath = /dev/null\n");
  EXPECT_EQ(run_git_command(root, {"rev-parse", "--is-inside-work-tree"}).stdout_text, "true\n");
}

}  // namespace
}  // namespace zn
