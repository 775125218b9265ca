// An ignore file that is no regular file (a FIFO at .gitignore, in a tracked
// directory, or at the repository's info/exclude) never holds a pass: git
// would open it and wait for a writer until its time limit, so the pass is
// listed by the directory walk, which leaves such files out, and says why.
#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

[[maybe_unused]] auto* const kIsolation = ::testing::AddGlobalTestEnvironment(new zn::testing::GitIsolation);

void git_in(const fs::path& root, const std::vector<std::string>& args) {
  const CapturedRun run = testing::run_git(root, args);
  ASSERT_EQ(run.returncode, 0) << run.stderr_bytes;
}

TEST(IgnoreFiles, AFifoNeverHoldsAPass) {
  struct Case {
    std::string fifo;  // relative to the root
    std::vector<std::string> indexed;
  };
  // The root .gitignore (a regular one where the FIFO is elsewhere, and then
  // indexed itself) leaves out "skipped.py"; the walk honours it too.
  const std::vector<Case> cases = {
      {".gitignore", {"a.py", "skipped.py", "sub/b.py"}},
      {"sub/.gitignore", {".gitignore", "a.py", "sub/b.py"}},
      {".git/info/exclude", {".gitignore", "a.py", "sub/b.py"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fifo);
    config::Config settings;
    // Long enough that waiting on the FIFO is seen; the pass must not wait.
    settings.index.git_timeout_s = 20.0;
    IndexerOptions options;
    options.config = &settings;
    options.refresh_report = false;
    testing::IndexerFixture fx(options);
    const fs::path root = fx.root();
    git_in(root, {"init", "-q", "-b", "main"});
    fx.write("a.py", "def a():\n    return 1\n");
    fx.write("sub/b.py", "def b():\n    return 2\n");
    fx.write(".gitignore", "skipped.py\n");
    git_in(root, {"add", "-A"});
    git_in(root, {"commit", "-q", "-m", "start"});
    // Untracked, and left out by the root rule.
    fx.write("skipped.py", "def s():\n    return 3\n");
    fs::create_directories((root / c.fifo).parent_path());
    fs::remove(root / c.fifo);
    ASSERT_EQ(::mkfifo((root / c.fifo).c_str(), 0600), 0);

    zn::log::ScopedCapture capture;
    const auto started = std::chrono::steady_clock::now();
    IndexStats& stats = fx.run(fx.indexer().full_index());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(seconds, 10.0);
    EXPECT_EQ(stats.files_added, static_cast<int64_t>(c.indexed.size()));
    std::vector<std::string> stored;
    for (const auto& file : fx.repository().get_all_files()) stored.push_back(file.path());
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, c.indexed);
    const std::string said = (root / c.fifo).string() +
                             " is not a regular file, and git would wait on it: the files are listed by walking the "
                             "tree instead";
    const auto warnings = capture.messages(zn::log::WARNING);
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), said), warnings.end());
  }
}

}  // namespace
}  // namespace zn
