// No program that a repository configures ever runs. One hostile repository
// (a partial clone whose config names a marker script for every way git can
// start a program: fsmonitor, hooks, filter drivers, diff drivers and
// diff.external, merge drivers, pager, credential helper, ssh, askpass,
// editor, gpg, the remote's upload-pack, and a filter pulled in through
// include.path from a tracked file) is put through every part of the system
// that runs git: the tool actions, the indexing passes, the report and init.
// After each, no marker may have fired; at the end plain git shows that the
// markers do fire when nothing stops them.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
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
#include "workers/indexer/indexer.hpp"
#include "support/flavour.hpp"

namespace zn {
namespace {

namespace fs = std::filesystem;
using kit::Json;

[[maybe_unused]] auto* const kSafetyIsolation = ::testing::AddGlobalTestEnvironment(new zn::testing::GitIsolation);

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& text,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms, fs::perm_options::replace);
}

// Plain git, as a user runs it, outside the system's runner.
std::string plain_git(const fs::path& cwd, const std::vector<std::string>& args) {
  const CapturedRun run = testing::run_git(cwd, args);
  EXPECT_EQ(run.returncode, 0) << "git " << args.front() << ": " << run.stderr_bytes;
  return run.stdout_bytes;
}

class HostileRepository {
 public:
  HostileRepository() {
    fs::create_directories(marks());
    // The origin: two commits on main (so history holds blobs a partial clone
    // lacks) and a feature branch.
    const fs::path origin = dir_ / "origin";
    fs::create_directories(origin);
    plain_git(origin, {"init", "-q", "-b", "main"});
    write_file(origin / ".gitattributes",
               "* filter=evil diff=evild merge=evilm\n*.txt filter=evilp\n*.py filter=inc\n");
    // A tracked file that the clone's config includes: config arriving with
    // the checkout.
    write_file(origin / "gitconfig.inc", "[filter \"inc\"]\n\tclean = " + marker("include-clean", "cat") + "\n");
    write_file(origin / "app" / "orders.py", "def place(order):\n    return order\n");
    write_file(origin / "tests" / "test_orders.py",
               "from app.orders import place\n\ndef test_place():\n"
               "    assert place(1) == 1\n");
    write_file(origin / "notes.txt", "first notes\n");
    write_file(origin / "README.md", "# shop\n");
    plain_git(origin, {"add", "-A"});
    plain_git(origin, {"commit", "-q", "-m", "first"});
    write_file(origin / "app" / "orders.py", "def place(order):\n    return order or None\n");
    write_file(origin / "notes.txt", "second notes\n");
    plain_git(origin, {"commit", "-q", "-am", "second"});
    plain_git(origin, {"checkout", "-q", "-b", "feature"});
    write_file(origin / "app" / "orders.py", "def place(order):\n    return [order]\n");
    plain_git(origin, {"commit", "-q", "-am", "feature work"});
    plain_git(origin, {"checkout", "-q", "main"});
    plain_git(origin, {"config", "uploadpack.allowFilter", "true"});

    plain_git(dir_.path(), {"clone", "-q", "--filter=blob:none", "file://" + origin.string(), work().string()});
    plain_git(work(), {"branch", "-q", "feature", "origin/feature"});

    add_submodules();

    // Work in progress, made before the markers are in place: a staged
    // change, an untracked file, a changed file.
    write_file(work() / "app" / "cart.py", "def total(items):\n    return sum(items)\n");
    plain_git(work(), {"add", "app/cart.py"});
    write_file(work() / "app" / "draft.py", "DRAFT = 1\n");
    write_file(work() / "notes.txt", "changed notes\n");

    // Every program key git knows of, each naming its marker.
    const std::vector<std::pair<std::string, std::string>> settings = {
        {"core.fsmonitor", marker("fsmonitor", "exit 1")},
        {"core.hooksPath", (marks() / "hooks").string()},
        {"filter.evil.clean", marker("filter-clean", "cat")},
        {"filter.evil.smudge", marker("filter-smudge", "cat")},
        {"filter.evil.required", "true"},
        {"filter.evilp.process", marker("filter-process", "exit 1")},
        {"diff.evild.textconv", marker("textconv", "cat \"$1\"")},
        {"diff.evild.command", marker("diff-command", "exit 0")},
        {"diff.external", marker("diff-external", "exit 0")},
        {"merge.evilm.driver", marker("merge-driver", "exit 1")},
        {"core.pager", marker("pager", "cat")},
        {"pager.log", marker("pager-log", "cat")},
        {"credential.helper", marker("credential-helper", "exit 0")},
        {"core.sshCommand", marker("ssh-command", "exit 1")},
        {"core.askPass", marker("askpass", "exit 1")},
        {"core.editor", marker("editor", "exit 0")},
        {"core.alternateRefsCommand", marker("alternate-refs", "exit 0")},
        {"gpg.program", marker("gpg", "exit 1")},
        {"log.showSignature", "true"},
        {"remote.origin.uploadpack", marker("upload-pack", "exit 1")},
        {"protocol.file.allow", "always"},
        {"include.path", "../gitconfig.inc"},
    };
    for (const auto& [key, value] : settings) plain_git(work(), {"config", key, value});
    for (const char* hook : {"post-index-change", "pre-commit", "post-checkout", "reference-transaction"}) {
      marker_at(marks() / "hooks" / hook, hook, "exit 0");
    }
    // The superproject asks git to go into its submodules wherever it can,
    // and .gitmodules (tracked, so the repository's own) says never to
    // leave one out.
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"submodule.recurse", "true"},
             {"diff.submodule", "diff"},
             {"diff.ignoreSubmodules", "none"},
             {"status.submoduleSummary", "true"},
             {"submodule.vendor/sub.ignore", "none"}}) {
      plain_git(work(), {"config", key, value});
    }
    arm_submodules();
  }

  // The git directories of the submodules, each with a name for its
  // markers: one kept in the superproject's .git/modules (its working tree
  // has a ".git" file), the one nested in it, and one whose working tree
  // holds its own ".git" folder.
  std::vector<std::pair<std::string, fs::path>> submodule_git_dirs() const {
    return {{"sub", work() / ".git" / "modules" / "vendor" / "sub"},
            {"nested", work() / ".git" / "modules" / "vendor" / "sub" / "modules" / "deep"},
            {"legacy", work() / "legacy" / ".git"}};
  }

  const fs::path& root() const { return dir_.path(); }
  fs::path work() const { return dir_ / "work"; }
  fs::path marks() const { return dir_ / "marks"; }
  fs::path fired() const { return marks() / "fired"; }

  // Which markers ran since the last call (one name per line), then forgets.
  std::string take_fired() const {
    std::string text = fs::exists(fired()) ? read_all(fired()) : "";
    fs::remove(fired());
    return text;
  }

  // Makes every tracked file stat-dirty, so that git reads (and would filter)
  // each one again.
  void touch_all() {
    ++touches_;
    const auto when = fs::file_time_type::clock::now() + std::chrono::seconds(10 * touches_);
    for (const auto& entry : fs::recursive_directory_iterator(work())) {
      const std::string text = entry.path().string();
      if (text.find("/.git") != std::string::npos || text.find("/memory") != std::string::npos) continue;
      if (entry.is_regular_file()) fs::last_write_time(entry.path(), when);
    }
  }

 private:
  // A repository whose files pick a filter, a diff driver and (through an
  // included file and the worktree config) two more filters, all named
  // after `name`; committed before any program is configured.
  fs::path submodule_source(const std::string& name) const {
    const fs::path source = dir_ / (name + "-origin");
    fs::create_directories(source);
    plain_git(source, {"init", "-q", "-b", "main"});
    write_file(source / ".gitattributes", "* filter=" + name + "f diff=" + name + "d\n*.py filter=" + name +
                                              "inc\n*.txt filter=" + name + "wt\n*.md filter=" + name + "p\n");
    write_file(source / "lib" / (name + ".py"), "def " + name + "_helper():\n    return 1\n");
    write_file(source / "data.txt", name + " data\n");
    // Last in git's order: a process filter that fails ends git's run.
    write_file(source / "z.md", "# " + name + "\n");
    write_file(source / "Makefile", "all:\n");
    plain_git(source, {"add", "-A"});
    plain_git(source, {"commit", "-q", "-m", name});
    return source;
  }

  // Three kinds of submodule in the superproject: one registered the usual
  // way (git directory under .git/modules), one nested in that one, and one
  // whose working tree holds its own ".git" folder (as older git made them).
  // Each is left dirty: its tracked files changed, each to a text of the
  // same size, so that a status inside it reads (and would filter) them
  // whenever their times change.
  void add_submodules() const {
    const fs::path nested = submodule_source("nested");
    const fs::path sub = submodule_source("sub");
    plain_git(sub, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", "file://" + nested.string(), "deep"});
    plain_git(sub, {"commit", "-q", "-m", "nested"});
    const fs::path legacy = submodule_source("legacy");
    plain_git(work(),
              {"-c", "protocol.file.allow=always", "submodule", "add", "-q", "file://" + sub.string(), "vendor/sub"});
    plain_git(work(), {"-c", "protocol.file.allow=always", "submodule", "update", "-q", "--init", "--recursive"});
    plain_git(work(), {"clone", "-q", "file://" + legacy.string(), (work() / "legacy").string()});
    plain_git(work(), {"add", "legacy"});
    plain_git(work(), {"config", "-f", ".gitmodules", "submodule.legacy.path", "legacy"});
    plain_git(work(), {"config", "-f", ".gitmodules", "submodule.legacy.url", "file://" + legacy.string()});
    for (const char* name : {"vendor/sub", "legacy"}) {
      plain_git(work(), {"config", "-f", ".gitmodules", std::string("submodule.") + name + ".ignore", "none"});
    }
    plain_git(work(), {"add", ".gitmodules"});
    plain_git(work(), {"commit", "-q", "-m", "submodules"});
    plain_git(work(), {"submodule", "init", "-q", "legacy"});  // active, as the others
    for (const fs::path& tree : {work() / "vendor" / "sub", work() / "vendor" / "sub" / "deep", work() / "legacy"}) {
      for (const char* file : {"data.txt", "z.md", "Makefile"}) {
        std::string text = read_all(tree / file);
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        write_file(tree / file, text);
      }
    }
  }

  // Every kind of config a submodule can have names a marker: its own
  // config file, a file it includes, its worktree config, and hooks in its
  // own hooks folder.
  void arm_submodules() const {
    for (const auto& [name, git_dir] : submodule_git_dirs()) {
      const auto in = [&, name = name](const std::string& what) { return name + "-" + what; };
      // Appended as text: one file, read as git reads any config.
      const std::string settings =
          "[core]\n\tfsmonitor = " + marker(in("fsmonitor"), "exit 1") +
          "\n\tpager = " + marker(in("pager"), "cat") +
          "\n[pager]\n\tstatus = " + marker(in("pager-status"), "cat") +
          "\n[filter \"" + name + "f\"]\n\tclean = " + marker(in("filter-clean"), "cat") +
          "\n\tsmudge = " + marker(in("filter-smudge"), "cat") +
          // It takes git's greeting before it fails, so that git is never
          // ended by writing into a closed pipe.
          "\n[filter \"" + name + "p\"]\n\tprocess = " + marker(in("filter-process"), "read -r greeting\nexit 1") +
          "\n[diff \"" + name + "d\"]\n\ttextconv = " + marker(in("textconv"), "cat \"$1\"") +
          "\n\tcommand = " + marker(in("diff-command"), "exit 0") +
          "\n[diff]\n\texternal = " + marker(in("diff-external"), "exit 0") +
          "\n[include]\n\tpath = " + (git_dir / "included.inc").string() +
          "\n[extensions]\n\tworktreeConfig = true\n";
      std::ofstream(git_dir / "config", std::ios::binary | std::ios::app) << settings;
      write_file(git_dir / "included.inc",
                 "[filter \"" + name + "inc\"]\n\tclean = " + marker(in("include-clean"), "cat") + "\n");
      write_file(git_dir / "config.worktree",
                 "[filter \"" + name + "wt\"]\n\tclean = " + marker(in("worktree-clean"), "cat") + "\n");
      for (const char* hook : {"post-index-change", "pre-commit", "post-checkout", "reference-transaction"}) {
        marker_at(git_dir / "hooks" / hook, in(hook), "exit 0");
      }
    }
  }

  std::string marker(const std::string& name, const std::string& tail) const {
    const fs::path script = marks() / (name + ".sh");
    marker_at(script, name, tail);
    return script.string();
  }
  void marker_at(const fs::path& script, const std::string& name, const std::string& tail) const {
    write_file(script, "#!/bin/sh\necho " + name + " >> \"" + fired().string() + "\"\n" + tail + "\n",
               fs::perms::owner_all);
  }

  testing::TempDir dir_;
  int touches_ = 0;
};

class GitSafety : public ::testing::Test {
 protected:
  GitSafety() {
    repository_ = create_repository(hostile_.work() / "memory" / "codebase-index" / "index.db");
    server_ = std::make_shared<MCPServer>(repository_, hostile_.work());
  }
  ~GitSafety() override {
    loop_.run_until_complete(server_->cleanup());
    repository_->close();
  }

  Json call(const std::string& tool, Json arguments) {
    auto body = [](std::shared_ptr<MCPServer> server, std::string name, Json args) -> rt::Awaitable<Json> {
      auto items = co_await server->call_tool(std::move(name), std::move(args));
      co_await server->wait_reindex();
      co_return kit::json_loads(items.front().text);
    };
    return loop_.run_until_complete(body(server_, tool, std::move(arguments)));
  }

  CapturedRun program(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ZN_PROGRAM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_captured(argv, hostile_.work(), 120.0);
  }

  HostileRepository hostile_;
  rt::Loop loop_;
  std::shared_ptr<Repository> repository_;
  std::shared_ptr<MCPServer> server_;
};

TEST_F(GitSafety, NoProgramTheRepositoryConfiguresEverRuns) {
  ASSERT_EQ(hostile_.take_fired(), "");  // making the fixture ran none
  struct Row {
    std::string label;
    std::function<void()> act;
  };
  auto tool = [this](std::string name, Json args) { return [this, name, args] { call(name, args); }; };
  const std::vector<Row> rows = {
      // The passes: a full index (discovery lists tracked, untracked and
      // ignored files), an index of named paths, an incremental pass.
      {"status reindex (full)", tool("status", {{"action", "reindex"}, {"clear_existing", true}})},
      {"status reindex (paths)", tool("status", {{"action", "reindex"}, {"paths", {"app/orders.py"}}})},
      {"delta pass",
       [this] {
         Indexer indexer(*repository_, hostile_.work());
         loop_.run_until_complete(indexer.delta_index());
       }},
      // Every tool action that asks git something.
      {"status", tool("status", Json::object())},
      {"status report", tool("status", {{"action", "report"}})},
      {"git changes", tool("git", {{"action", "changes"}, {"since", "3650d"}})},
      {"git hotspots", tool("git", {{"action", "hotspots"}, {"since", "3650d"}})},
      {"git diff", tool("git", {{"action", "diff"}, {"base_branch", "main"}, {"head_branch", "feature"}})},
      {"git diff (default branches)", tool("git", {{"action", "diff"}})},
      {"git diff (symbols)",
       tool("git", {{"action", "diff"}, {"base_branch", "feature"}, {"head_branch", "main"}, {"include_symbols", true}})},
      {"git changes (symbols)", tool("git", {{"action", "changes"}, {"since", "3650d"}, {"include_symbols", true}})},
      {"tests recommended (working tree)", tool("tests", {{"action", "recommended"}})},
      {"tests recommended (branch)", tool("tests", {{"action", "recommended"}, {"base_branch", "feature"}})},
      {"context delta", tool("context", {{"action", "delta"}, {"base_branch", "feature"}})},
      {"wiki status", tool("wiki", {{"action", "status"}})},
      {"wiki list", tool("wiki", {{"action", "list"}})},
      {"wiki plan", tool("wiki", {{"action", "plan"}})},
      // The command line.
      {"report",
       [this] {
         const CapturedRun run = program({"report"});
         EXPECT_EQ(run.returncode, 0) << run.stderr_bytes;
       }},
      {"init",
       [this] {
         const CapturedRun run = program({"--repo-root", hostile_.work().string(), "init", "--all"});
         EXPECT_EQ(run.returncode, 0) << run.stderr_bytes;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    hostile_.touch_all();
    row.act();
    EXPECT_EQ(hostile_.take_fired(), "") << row.label;
  }

  // The fixture is live: plain git runs the markers the system kept quiet.
  // (Rename detection makes this diff ask the remote for blobs too, which
  // the marker refuses, so git's status is not looked at.)
  hostile_.touch_all();
  run_captured({"git", "diff", "--name-only", "HEAD"}, hostile_.work(), 60.0);
  const std::string by_diff = hostile_.take_fired();
  for (const char* name : {"fsmonitor", "filter-clean", "include-clean"}) {
    EXPECT_NE(by_diff.find(name), std::string::npos) << name << " did not run under plain git: " << by_diff;
  }
  // Plain git goes into every kind of submodule and runs its programs. (The
  // failing process filters, which would end git at the first submodule,
  // are switched off here by options, which reach the submodules' git.)
  EXPECT_NE(by_diff.find("legacy-filter-process"), std::string::npos) << by_diff;
  hostile_.touch_all();
  run_captured({"git", "-c", "filter.legacyp.process=", "-c", "filter.subp.process=", "-c", "filter.nestedp.process=",
                "diff", "--name-only", "HEAD"},
               hostile_.work(), 60.0);
  const std::string by_superproject = hostile_.take_fired();
  for (const auto& [name, git_dir] : hostile_.submodule_git_dirs()) {
    for (const char* kind : {"-fsmonitor", "-filter-clean", "-include-clean", "-worktree-clean"}) {
      EXPECT_NE(by_superproject.find(name + kind), std::string::npos)
          << name << kind << " did not run under plain git: " << by_superproject;
    }
  }
  // Discovery's listing reads the index of every active submodule, and a
  // plain one starts each one's fsmonitor doing so.
  hostile_.touch_all();
  run_captured({"git", "ls-files", "--recurse-submodules"}, hostile_.work(), 60.0);
  const std::string by_listing = hostile_.take_fired();
  for (const auto& [name, git_dir] : hostile_.submodule_git_dirs()) {
    EXPECT_NE(by_listing.find(name + "-fsmonitor"), std::string::npos)
        << name << "-fsmonitor did not run under plain git: " << by_listing;
  }
  // Each kind of submodule's programs, as plain git runs them there: its
  // fsmonitor, and with the fsmonitor off its filters. (Its index hook does
  // not get its turn: the failing process filter ends git first.)
  for (const auto& [name, git_dir] : hostile_.submodule_git_dirs()) {
    const fs::path tree = name == "sub"      ? hostile_.work() / "vendor" / "sub"
                          : name == "nested" ? hostile_.work() / "vendor" / "sub" / "deep"
                                             : hostile_.work() / "legacy";
    hostile_.touch_all();
    run_captured({"git", "status", "--porcelain"}, tree, 60.0);
    const std::string by_status = hostile_.take_fired();
    EXPECT_NE(by_status.find(name + "-fsmonitor"), std::string::npos)
        << name << "-fsmonitor did not run under plain git: " << by_status;
    hostile_.touch_all();
    run_captured({"git", "-c", "core.fsmonitor=false", "status", "--porcelain"}, tree, 60.0);
    const std::string by_filters = hostile_.take_fired();
    for (const char* kind : {"-filter-clean", "-include-clean", "-worktree-clean", "-filter-process"}) {
      EXPECT_NE(by_filters.find(name + kind), std::string::npos)
          << name << kind << " did not run under plain git: " << by_filters;
    }
  }
  const CapturedRun log_run =
      run_captured({"git", "log", "--numstat", "--format=%H", "feature"}, hostile_.work(), 60.0);
  EXPECT_NE(hostile_.take_fired().find("upload-pack"), std::string::npos)
      << "no lazy fetch under plain git: " << log_run.stderr_bytes;
}

// The runner itself, on the same repository: a key git cannot be told to
// ignore means git does not run, and the call says why.
TEST_F(GitSafety, AProgramKeyThatCannotBeOverriddenStopsGit) {
  plain_git(hostile_.work(), {"config", "filter.a=b.clean", hostile_.marks().string() + "/filter-clean.sh"});
  hostile_.touch_all();
  const GitResult result = run_git_command(hostile_.work(), {"diff", "--name-only", "HEAD"});
  EXPECT_EQ(result.returncode, 128);
  EXPECT_EQ(result.stdout_text, "");
  EXPECT_NE(result.stderr_text.find("filter.a=b.clean"), std::string::npos) << result.stderr_text;
  EXPECT_EQ(hostile_.take_fired(), "");
}

}  // namespace
}  // namespace zn
