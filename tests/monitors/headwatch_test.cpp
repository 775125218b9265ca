// The git HEAD watcher: reading HEAD and refs from real files, and branch
// switches made by git itself in a real repository.
#include "monitors/headwatch/headwatch.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kit/files.hpp"
#include "kit/log.hpp"
#include "monitors/monitors_fixture.hpp"
#include "runtime/async.hpp"
#include "utils/git_fixture.hpp"
#include "utils/temp_dir.hpp"

namespace zn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::write_file;

// The initializer runs before main(), so the environment is registered before any test starts.
// GoogleTest owns the object and deletes it, and the pointer is there only to give the call a
// place at namespace scope.
[[maybe_unused]] auto* const kIsolation = ::testing::AddGlobalTestEnvironment(new zn::testing::GitIsolation);

// Forty hex digits, the length of a full commit hash. Its first eight, 01234567, are what a
// detached HEAD yields as the branch.
const std::string kHash = "0123456789abcdef0123456789abcdef01234567";

TEST(HeadwatchRead, BranchFromHead) {
  testing::TempDir tmp;
  const fs::path head = tmp.path() / ".git" / "HEAD";
  // The branch is optional so that an empty HEAD, which gives an empty string, stays distinct from
  // nullopt. Text without the refs/heads/ prefix is cut to eight characters: "ref: refs/tags/v1.0"
  // becomes "ref: ref".
  const struct {
    std::string content;
    std::optional<std::string> branch;
  } cases[] = {
      {"ref: refs/heads/main\n", "main"},
      {"ref: refs/heads/feature/login\n", "feature/login"},
      {"  ref: refs/heads/spaced \r\n", "spaced"},
      {kHash + "\n", "01234567"},             // detached
      {"abc", "abc"},                         // shorter than 8
      {"", ""},                               // empty, not absent
      {"ref: refs/tags/v1.0\n", "ref: ref"},  // outside refs/heads: detached
      {"ref: refs/heads/\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& c : cases) {
    write_file(head, c.content);
    EXPECT_EQ(read_head_branch(tmp.path()), c.branch) << c.content;
  }
  // The bytes ff fe are not valid UTF-8, so the read throws instead of returning nullopt. The last
  // table entry, also outside ASCII but valid, comes back unchanged.
  write_file(head, "ref: refs/heads/\xff\xfe");
  EXPECT_THROW(read_head_branch(tmp.path()), std::runtime_error);
  // Large: not a HEAD.
  write_file(head, "ref: refs/heads/" + std::string(100000, 'x'));
  // HEAD holds 100016 bytes here. The result is no branch at all, not a name cut short.
  EXPECT_EQ(read_head_branch(tmp.path()), std::nullopt);
}

TEST(HeadwatchRead, UnreadableHeadIsNoBranch) {
  testing::TempDir tmp;
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"no .git", [](const fs::path&) {}},
      {".git is a file", [](const fs::path& r) { write_file(r / ".git", "gitdir: /elsewhere\n"); }},
      {"HEAD is a directory", [](const fs::path& r) { fs::create_directories(r / ".git" / "HEAD"); }},
      {"HEAD is a link",
       [](const fs::path& r) {
         // The target holds a valid HEAD, so following the link would give "main" and fail the
         // case.
         write_file(r / "target", "ref: refs/heads/main\n");
         fs::create_directories(r / ".git");
         fs::create_symlink(r / "target", r / ".git" / "HEAD");
       }},
      {"HEAD is a FIFO",  // must not block
       [](const fs::path& r) {
         fs::create_directories(r / ".git");
         // Opening a FIFO for reading normally waits for a writer, and none ever comes, so a plain
         // open would hang the test. A failed ASSERT leaves only this lambda; the loop below still
         // runs its checks.
         ASSERT_EQ(::mkfifo((r / ".git" / "HEAD").c_str(), 0600), 0);
       }},
  };
  for (const auto& c : cases) {
    // A directory per case, so that nothing made for one is left over for the next.
    const fs::path root = tmp.path() / c.what;
    fs::create_directories(root);
    c.make(root);
    GitWatcher watcher(root, tmp.path() / "data");
    EXPECT_EQ(watcher.get_current_branch(), std::nullopt) << c.what;
    EXPECT_EQ(watcher.get_current_commit(), std::nullopt) << c.what;
  }
}

TEST(HeadwatchRead, CommitFromLooseOrPackedRefs) {
  testing::TempDir tmp;
  const fs::path git = tmp.path() / ".git";
  // Never started: the getters read the files anew on each call, so one watcher follows all the
  // rewrites below.
  GitWatcher watcher(tmp.path(), tmp.path() / "data");
  write_file(git / "HEAD", "ref: refs/heads/main\n");
  EXPECT_EQ(watcher.get_current_commit(), std::nullopt);  // neither
  // The header and the ^ line name no ref; the hash has to come from the line between them.
  write_file(git / "packed-refs",
             "# pack-refs with: peeled fully-peeled sorted\n" + kHash + " refs/heads/main\n^" + kHash + "\n");
  EXPECT_EQ(watcher.get_current_commit(), kHash);
  // The packed entry for main is still there with another hash, so this shows that the loose ref
  // wins. The spaces and the newline around the hash are trimmed.
  write_file(git / "refs" / "heads" / "main", "  fedcba9876543210fedcba9876543210fedcba98\n");
  EXPECT_EQ(watcher.get_current_commit(), "fedcba9876543210fedcba9876543210fedcba98");
  // A nested branch name addresses a nested file; a directory in its place
  // falls back to the packed refs.
  write_file(git / "HEAD", "ref: refs/heads/team/topic\n");
  // This also makes refs/heads/team a directory, which the next step relies on.
  write_file(git / "refs" / "heads" / "team" / "topic", "1111111111111111111111111111111111111111\n");
  EXPECT_EQ(watcher.get_current_commit(), "1111111111111111111111111111111111111111");
  write_file(git / "HEAD", "ref: refs/heads/team\n");
  write_file(git / "packed-refs", kHash + " refs/heads/team\n");
  EXPECT_EQ(watcher.get_current_commit(), kHash);
  // Detached: the short hash names no ref.
  write_file(git / "HEAD", kHash + "\n");
  EXPECT_EQ(watcher.get_current_commit(), std::nullopt);
  // A planted HEAD cannot make the loose-ref read leave refs/heads.
  write_file(tmp.path() / "secret", "do not read\n");
  // From .git/refs/heads the three steps up lead to the directory holding .git, where the file
  // "secret" does exist. The nullopt is therefore not due to a missing file.
  write_file(git / "HEAD", "ref: refs/heads/../../../secret\n");
  EXPECT_EQ(watcher.get_current_commit(), std::nullopt);
}

// A loop, a watcher on it, and what its callback heard.
struct Watching {
  explicit Watching(const fs::path& root, std::function<void()> on_call = {}) {
    watcher = std::make_unique<GitWatcher>(
        root, root / "memory" / "codebase-index",
        [this, on_call](const std::string& now, const std::optional<std::string>& before) {
          // The call is recorded and signalled before on_call runs, so one that throws is still
          // counted by calls_reach().
          calls.emplace_back(now, before);
          changed.set();
          if (on_call) on_call();
        },
        0.01);
  }
  // Waits until the callback has been called `n` times in all.
  rt::Awaitable<bool> calls_reach(size_t n) {
    // Checked before each wait, so calls that arrive without reaching n cannot extend the loop
    // forever. The count runs from construction: a test waits for 1, then 2, then 3.
    const auto deadline = std::chrono::steady_clock::now() + testing::kWaitLimit;
    while (calls.size() < n) {
      if (std::chrono::steady_clock::now() > deadline) co_return false;
      // An event still set from an earlier call would end the wait at once. Nothing suspends
      // between the size check and the wait, so a callback on this loop cannot slip in and have
      // its signal cleared.
      changed.clear();
      if (!co_await testing::set_within(changed)) co_return false;
    }
    co_return true;
  }

  // Members are destroyed in reverse order: the watcher goes first, while the loop and the members
  // its callback writes to still exist.
  rt::Loop loop;
  rt::Event changed;
  std::vector<std::pair<std::string, std::optional<std::string>>> calls;
  std::unique_ptr<GitWatcher> watcher;
};

using Call = std::pair<std::string, std::optional<std::string>>;

TEST(HeadwatchWatch, SwitchesMadeByGit) {
  log::ScopedCapture capture;
  testing::GitRepo repo;
  repo.write("a.py", "x = 1\n");
  repo.commit("first");
  Watching w(repo.root());
  // The references are parameters, kept in the coroutine frame, so the body does not depend on the
  // closure's lifetime. Checks in it use EXPECT: ASSERT contains a plain return, which a coroutine
  // cannot have.
  w.loop.run_until_complete([](Watching& w, testing::GitRepo& repo) -> rt::Awaitable<void> {
    co_await w.watcher->start();
    co_await w.watcher->start();  // running: no second task, no second line
    EXPECT_EQ(w.watcher->current_branch(), "main");
    repo.git({"checkout", "-q", "-b", "feature/login"});
    EXPECT_TRUE(co_await w.calls_reach(1));
    const auto times = w.watcher->store().branch_access_times();
    // The slash in the branch name is stored as two underscores.
    EXPECT_TRUE(times.contains("feature__login"));
    EXPECT_FALSE(times.contains("main"));  // the baseline gets no time
    // Each switch is awaited before the next is made, so two cannot merge into one change.
    repo.git({"checkout", "-q", "main"});
    EXPECT_TRUE(co_await w.calls_reach(2));
    // HEAD gone: no branch, reported as "main" by the callback's fallback.
    fs::remove(repo.root() / ".git" / "HEAD");
    EXPECT_TRUE(co_await w.calls_reach(3));
    // The entries are feature__login and main; losing HEAD adds no third.
    EXPECT_EQ(w.watcher->store().branch_access_times().size(), 2u);
    // The store follows the branch checked out now: there is none, so "main".
    EXPECT_EQ(w.watcher->get_branch_db_path(),
              repo.root() / "memory" / "codebase-index" / "branches" / "main" / "index.db");
    co_await w.watcher->stop();
    EXPECT_FALSE(w.watcher->is_running());
  }(w, repo));
  // In the last pair the first "main" is the fallback and the second the real previous branch,
  // while the log says None.
  EXPECT_EQ(w.calls, (std::vector<Call>{{"feature/login", "main"}, {"main", "feature/login"}, {"main", "main"}}));
  EXPECT_EQ(capture.messages(log::INFO), (std::vector<std::string>{
                                             "Started git watcher on branch: main",
                                             "Branch changed: main -> feature/login",
                                             "Branch changed: feature/login -> main",
                                             "Branch changed: main -> None",
                                             "Stopped git watcher",
                                         }));
}

TEST(HeadwatchWatch, OutsideARepositoryAndAFailingCallback) {
  log::ScopedCapture capture;
  testing::TempDir tmp;
  int failures_left = 1;
  Watching w(tmp.path(), [&] {
    // The first call sees 1 and throws; the second sees 0 and returns normally.
    if (failures_left-- > 0) throw std::runtime_error("boom");
  });
  w.loop.run_until_complete([](Watching& w, const fs::path& root) -> rt::Awaitable<void> {
    co_await w.watcher->start();
    write_file(root / ".git" / "HEAD", "ref: refs/heads/main\n");
    EXPECT_TRUE(co_await w.calls_reach(1));  // this call throws
    write_file(root / ".git" / "HEAD", "ref: refs/heads/next\n");
    EXPECT_TRUE(co_await w.calls_reach(2));  // and the watch goes on
    co_await w.watcher->stop();
    co_await w.watcher->stop();  // stopped: only the line again
  }(w, tmp.path()));
  // The second pair starts from "main", so the branch was taken over even though the callback for
  // it threw.
  EXPECT_EQ(w.calls, (std::vector<Call>{{"main", std::nullopt}, {"next", "main"}}));
  EXPECT_EQ(capture.messages(log::ERROR), std::vector<std::string>{"Error in git watcher: boom"});
  const std::vector<std::string> info = capture.messages(log::INFO);
  EXPECT_EQ(info.front(), "Started git watcher on branch: None");
  EXPECT_EQ(info.at(1), "Branch changed: None -> main");
  EXPECT_EQ(std::count(info.begin(), info.end(), "Stopped git watcher"), 2);
}

TEST(HeadwatchWatch, StopWithoutStartAndRestart) {
  log::ScopedCapture capture;
  testing::TempDir tmp;
  write_file(tmp.path() / ".git" / "HEAD", "ref: refs/heads/one\n");
  Watching w(tmp.path());
  w.loop.run_until_complete([](Watching& w, const fs::path& root) -> rt::Awaitable<void> {
    co_await w.watcher->stop();
    co_await w.watcher->start();
    co_await w.watcher->stop();
    // A switch while stopped is the new baseline of the next start.
    write_file(root / ".git" / "HEAD", "ref: refs/heads/two\n");
    co_await w.watcher->start();
    EXPECT_EQ(w.watcher->current_branch(), "two");
    write_file(root / ".git" / "HEAD", "ref: refs/heads/three\n");
    EXPECT_TRUE(co_await w.calls_reach(1));
    co_await w.watcher->stop();
  }(w, tmp.path()));
  // The change from one to two is not reported, since it happened between stop() and start().
  EXPECT_EQ(w.calls, (std::vector<Call>{{"three", "two"}}));
  EXPECT_EQ(capture.messages(log::INFO).front(), "Stopped git watcher");
}

TEST(HeadwatchSettings, Factory) {
  const fs::path root = "/r";
  GitWatcher plain = create_headwatch(root, "/d");
  EXPECT_DOUBLE_EQ(plain.check_interval(), 2.0);
  EXPECT_EQ(plain.max_branches(), 10);
  EXPECT_EQ(plain.max_age_days(), 30);
  EXPECT_EQ(plain.disk_quota_bytes(), 2147483648);
  EXPECT_EQ(plain.data_dir(), "/d");
  // Half of 1024^3 bytes is 536870912. The unknown key is ignored, and keys not given keep their
  // defaults.
  GitWatcher half = create_headwatch(root, "/d", {}, kit::Json{{"disk_quota_gb", 0.5}, {"unknown", "x"}});
  EXPECT_EQ(half.disk_quota_bytes(), 536870912);
  EXPECT_EQ(half.max_branches(), 10);
  GitWatcher set = create_headwatch(root, "/d", {}, kit::Json{{"check_interval", 1}, {"max_branches", 3}});
  EXPECT_DOUBLE_EQ(set.check_interval(), 1.0);
  EXPECT_EQ(set.max_branches(), 3);
  // A value of the wrong type is refused, not replaced by the default of 10.
  EXPECT_THROW(create_headwatch(root, "/d", {}, kit::Json{{"max_branches", "ten"}}), std::invalid_argument);
  config::BranchesConfig section;
  section.max_count = kit::Json(4);
  // With a config section the interval is an argument of its own. Only max_count was set, so the
  // age limit stays at 30.
  GitWatcher from_config = create_headwatch(root, "/d", {}, section, 5.0);
  EXPECT_EQ(from_config.max_branches(), 4);
  EXPECT_EQ(from_config.max_age_days(), 30);
  EXPECT_DOUBLE_EQ(from_config.check_interval(), 5.0);
}

}  // namespace
}  // namespace zn
