// An ignore file that is no regular file (a FIFO at .gitignore, in a tracked
// directory or one of untracked files only, at the repository's info/exclude,
// or at the excludes file the user's or the repository's git config names)
// never holds a pass: git would open it and wait for a writer until its time
// limit, so the pass is listed by the directory walk, which leaves such files
// out, and says why.
#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "kit/log.hpp"
#include "utils/git_fixture.hpp"
#include "utils/process.hpp"
#include "workers/indexer/fixture.hpp"

namespace zn {
namespace {

namespace fs = std::filesystem;

[[maybe_unused]] auto* const kIgnoreIsolation = ::testing::AddGlobalTestEnvironment(new zn::testing::GitIsolation);

void git_ok_in(const fs::path& root, const std::vector<std::string>& args) {
  const CapturedRun run = testing::run_git(root, args);
  ASSERT_EQ(run.returncode, 0) << run.stderr_bytes;
}

TEST(IgnoreFiles, AFifoNeverHoldsAPass) {
  // Where a FIFO stands in for an ignore file, and how git comes to read it.
  enum class Named { in_tree, repository_config, user_config, default_place };
  struct Case {
    const char* name;
    std::string fifo;  // below the root for in_tree, else below the home folder
    Named named;
    std::vector<std::string> indexed;
    // Changes to the tree after the commit, before the FIFO is made.
    std::function<void(testing::IndexerFixture&)> change = nullptr;
  };
  // The root .gitignore (a regular one where the FIFO is elsewhere, and then
  // indexed itself) leaves out "skipped.py"; the walk honours it too.
  const std::vector<std::string> all = {".gitignore", "a.py", "sub/b.py"};
  const std::vector<Case> cases = {
      {"root .gitignore", ".gitignore", Named::in_tree, {"a.py", "skipped.py", "sub/b.py"}},
      {"a tracked folder's .gitignore", "sub/.gitignore", Named::in_tree, all},
      {"info/exclude", ".git/info/exclude", Named::in_tree, all},
      {"a .gitignore among untracked files only",
       "new/.gitignore",
       Named::in_tree,
       {".gitignore", "a.py", "new/c.py", "sub/b.py"}},
      {"a .gitignore two untracked folders down",
       "new/deep/.gitignore",
       Named::in_tree,
       {".gitignore", "a.py", "new/c.py", "new/deep/d.py", "sub/b.py"}},
      {"a .gitignore in a new folder beside a tracked one deleted",
       "sub/new/.gitignore",
       Named::in_tree,
       {".gitignore", "a.py", "sub/b.py", "sub/new/n.py"},
       [](testing::IndexerFixture& fx) {
         fs::remove_all(fx.path("sub/old"));
         fx.write("sub/new/n.py", "def n():\n    return 7\n");
       }},
      {"core.excludesFile of the repository", "fifo/excludes", Named::repository_config, all},
      {"core.excludesFile of the user, as ~/", "fifo/user-excludes", Named::user_config, all},
      {"the default excludes file", ".config/git/ignore", Named::default_place, all},
  };
  const fs::path home = std::getenv("HOME");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config settings;
    // Long enough that waiting on the FIFO is seen; the pass must not wait.
    settings.index.git_timeout_s = 20.0;
    IndexerOptions options;
    options.config = &settings;
    options.refresh_report = false;
    testing::IndexerFixture fx(options);
    const fs::path root = fx.root();
    git_ok_in(root, {"init", "-q", "-b", "main"});
    fx.write("a.py", "def a():\n    return 1\n");
    fx.write("sub/b.py", "def b():\n    return 2\n");
    fx.write(".gitignore", "skipped.py\n");
    if (c.change) fx.write("sub/old/o.py", "def o():\n    return 6\n");
    git_ok_in(root, {"add", "-A"});
    git_ok_in(root, {"commit", "-q", "-m", "start"});
    if (c.change) c.change(fx);
    // Untracked, and left out by the root rule.
    fx.write("skipped.py", "def s():\n    return 3\n");
    if (c.fifo.starts_with("new/")) {
      fx.write("new/c.py", "def c():\n    return 4\n");
      if (c.fifo.starts_with("new/deep/")) fx.write("new/deep/d.py", "def d():\n    return 5\n");
    }
    const fs::path fifo = c.named == Named::in_tree ? root / c.fifo : home / c.fifo;
    fs::create_directories(fifo.parent_path());
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::optional<testing::ScopedEnv> user_config;
    if (c.named == Named::repository_config) git_ok_in(root, {"config", "core.excludesFile", fifo.string()});
    if (c.named == Named::user_config) {
      const fs::path gitconfig = home / "gitconfig";
      std::ofstream(gitconfig) << "[core]\n\texcludesFile = ~/" << c.fifo << "\n";
      user_config.emplace("GIT_CONFIG_GLOBAL", gitconfig.string());
    }
    const std::string said =
        fifo.string() +
        " is not a regular file, and git would wait on it: the files are listed by walking the tree "
        "instead";

    // Git meets the FIFO on the way to any one path when it is a file that
    // every run reads.
    const bool read_for_any_path = c.named != Named::in_tree || c.fifo == ".gitignore" || c.fifo == ".git/info/exclude";
    // The rules are edited (or a.py, where the root's rules are the FIFO).
    const std::string edited = c.fifo == ".gitignore" ? "a.py" : ".gitignore";
    struct Pass {
      const char* name;
      int kind;  // 0: first pass, 1: delta over the tree, 2: delta over the edited file (the watcher's)
    };
    for (const Pass& pass : {Pass{"first pass", 0}, Pass{"delta after an edit", 1}, Pass{"the edited file", 2}}) {
      SCOPED_TRACE(pass.name);
      if (pass.kind > 0) {
        fx.write(edited, edited == "a.py" ? "def a():\n    return " + std::to_string(10 + pass.kind) + "\n"
                                          : "skipped.py\n# edit " + std::to_string(pass.kind) + "\n");
        // A time of its own, whatever the clock's grain.
        fs::last_write_time(root / edited, fs::file_time_type::clock::now() + std::chrono::seconds(pass.kind));
      }
      zn::log::ScopedCapture capture;
      const auto started = std::chrono::steady_clock::now();
      IndexStats& stats = pass.kind == 0   ? fx.run(fx.indexer().full_index())
                          : pass.kind == 1 ? fx.run(fx.indexer().delta_index())
                                           : fx.run(fx.indexer().delta_index(std::vector<fs::path>{root / edited}));
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      ::testing::Test::RecordProperty(std::string(c.name) + ", " + pass.name + " (ms)",
                                      static_cast<int>(seconds * 1000));
      EXPECT_LT(seconds, 5.0);
      EXPECT_EQ(stats.errors, 0);
      if (pass.kind == 0) {
        EXPECT_EQ(stats.files_added, static_cast<int64_t>(c.indexed.size()));
      }
      if (pass.kind > 0) {
        EXPECT_EQ(stats.files_updated, 1)
            << stats.total_files << " " << stats.files_added << " " << stats.files_deleted;
      }
      std::vector<std::string> stored;
      for (const auto& file : fx.repository().get_all_files()) stored.push_back(file.path());
      std::sort(stored.begin(), stored.end());
      EXPECT_EQ(stored, c.indexed);
      const auto warnings = capture.messages(zn::log::WARNING);
      EXPECT_EQ(std::find(warnings.begin(), warnings.end(), said) != warnings.end(),
                pass.kind < 2 || read_for_any_path);
      for (const std::string& line : capture.messages(zn::log::ERROR))
        EXPECT_EQ(line.find("<unknown>"), std::string::npos) << line;
    }
    fs::remove(fifo);
  }
}

}  // namespace
}  // namespace zn
