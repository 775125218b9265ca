// The file watcher on real directories: what the kernel reports, recursion,
// moves, gaps, the watch limit, and start/stop. Each test ends a burst of
// changes with a marker file written last: paths are delivered in the order
// their windows end, so once the marker arrives everything before it has.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "kit/files.hpp"
#include "kit/log.hpp"
#include "monitors/dirwatch/dirwatch.hpp"
#include "monitors/monitors_fixture.hpp"
#include "runtime/async.hpp"
#include "utils/temp_dir.hpp"

namespace zn {
namespace {

namespace fs = std::filesystem;
using testing::ev;
using testing::EventLog;
using testing::write_file;

constexpr int kWatchWindowMs = 40;

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "repo";
    fs::create_directories(root_ / "src");
    loop_.start();
  }
  void TearDown() override { InotifyObserver::set_watch_limit_for_testing(std::nullopt); }

  std::unique_ptr<FileWatcher> start_watcher(int window_ms = kWatchWindowMs) {
    auto watcher = std::make_unique<FileWatcher>(root_, log_.callback(), window_ms);
    watcher->set_gap_callback(log_.gap_callback());
    watcher->start(&loop_);
    return watcher;
  }
  // Writes the marker and waits for it: every change made before has been
  // delivered when this returns true.
  bool settle(const std::string& name = "zz-marker.txt") {
    const fs::path marker = root_ / name;
    write_file(marker, "m");
    return log_.wait_for_path(marker);
  }
  std::vector<FileEvent> delivered() { return log_.events_except(root_ / "zz-marker.txt"); }
  static std::set<std::string> paths_of(const std::vector<FileEvent>& events) {
    std::set<std::string> out;
    for (const auto& e : events) out.insert(e.path.string());
    return out;
  }

  testing::TempDir tmp_;
  fs::path root_;
  rt::Loop loop_;  // outlives the watchers of each test
  EventLog log_;
};

TEST_F(WatchTest, FileChangesArriveDebouncedOnePerPath) {
  auto watcher = start_watcher();
  EXPECT_TRUE(watcher->is_running());
  const fs::path a = root_ / "src" / "a.py";
  const fs::path b = root_ / "src" / "b.py";
  const fs::path gone = root_ / "gone.py";
  write_file(a, "x = 1\n");
  write_file(a, "x = 2\n");  // created then modified: one call, modified
  write_file(b, "y = 1\n");
  write_file(gone, "z\n");
  fs::remove(gone);  // created then deleted: one call, deleted
  write_file(root_ / "skip.pyc", "junk");
  write_file(root_ / "node_modules" / "lib" / "index.js", "x");
  ASSERT_TRUE(settle());
  for (const auto& call : log_.calls()) EXPECT_EQ(call.size(), 1u);
  std::map<std::string, FileEvent> last;
  for (const auto& e : delivered()) {
    EXPECT_TRUE(last.emplace(e.path.string(), e).second) << "twice: " << e.path;
  }
  EXPECT_EQ(paths_of(delivered()), (std::set<std::string>{a.string(), b.string(), gone.string()}));
  EXPECT_EQ(last.at(a.string()).event_type, FileEventType::MODIFIED);
  EXPECT_EQ(last.at(gone.string()), ev(FileEventType::DELETED, gone));
}

TEST_F(WatchTest, FilesMovedOutOfAndIntoTheTree) {
  const fs::path leaving = root_ / "leaving.py";
  write_file(leaving, "l\n");
  write_file(tmp_.path() / "incoming.py", "i\n");
  auto watcher = start_watcher();
  fs::rename(leaving, tmp_.path() / "outside.py");
  fs::rename(tmp_.path() / "incoming.py", root_ / "incoming.py");
  ASSERT_TRUE(settle());
  EXPECT_EQ(delivered(), (std::vector<FileEvent>{ev(FileEventType::DELETED, leaving),
                                                 ev(FileEventType::CREATED, root_ / "incoming.py")}));
}

TEST_F(WatchTest, RenamesInsideTheTreeArePairedIntoMoves) {
  const fs::path old_name = root_ / "src" / "old.py";
  const fs::path edited = root_ / "src" / "edited.py";
  write_file(old_name, "a\n");
  write_file(edited, "v1\n");
  auto watcher = start_watcher();
  fs::rename(old_name, root_ / "src" / "new.py");
  const fs::path temp = root_ / "src" / ".edited.py.swp";
  write_file(temp, "v2\n");
  fs::rename(temp, edited);
  ASSERT_TRUE(settle());
  const std::vector<FileEvent> events = delivered();
  EXPECT_NE(std::find(events.begin(), events.end(), ev(FileEventType::MOVED, root_ / "src" / "new.py", old_name)),
            events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), ev(FileEventType::MOVED, edited, temp)), events.end());
  EXPECT_EQ(paths_of(events), (std::set<std::string>{(root_ / "src" / "new.py").string(), edited.string()}));
}

TEST_F(WatchTest, NewDirectoriesAreWatchedAndScanned) {
  auto watcher = start_watcher();
  const size_t before = watcher->watched_directories();
  // A tree made in one go: files may exist before the new directory's watch.
  const fs::path staged = tmp_.path() / "staged";
  write_file(staged / "pkg" / "mod.py", "m\n");
  write_file(staged / "pkg" / "sub" / "deep.py", "d\n");
  write_file(staged / "pkg" / "node_modules" / "x.js", "x\n");
  fs::rename(staged / "pkg", root_ / "pkg");
  fs::create_directories(root_ / "made" / "inner");
  write_file(root_ / "made" / "inner" / "f.py", "f\n");
  ASSERT_TRUE(settle("zz-marker-1.txt"));
  const std::set<std::string> first = paths_of(log_.events_except(root_ / "zz-marker-1.txt"));
  EXPECT_EQ(first,
            (std::set<std::string>{(root_ / "pkg" / "mod.py").string(), (root_ / "pkg" / "sub" / "deep.py").string(),
                                   (root_ / "made" / "inner" / "f.py").string()}));
  // The new directories are watched (node_modules is not).
  EXPECT_EQ(watcher->watched_directories(), before + 4);
  log_.clear();
  write_file(root_ / "pkg" / "sub" / "later.py", "l\n");
  ASSERT_TRUE(settle());
  // Created, then written: the newest event wins.
  EXPECT_EQ(delivered(), std::vector<FileEvent>{ev(FileEventType::MODIFIED, root_ / "pkg" / "sub" / "later.py")});
}

TEST_F(WatchTest, AWideTreeIsWatchedWholeAtStartAndAWatchLimitInItDegrades) {
  // Levels wide enough that the first walk lists them on several threads:
  // 24 packages of 4 modules of 3 leaves, each level with a skipped
  // directory beside it.
  std::vector<fs::path> leaves;
  for (int p = 0; p < 24; ++p) {
    const fs::path package = root_ / fmt::format("pkg{:02}", p);
    fs::create_directories(package / "node_modules" / "dep");
    for (int m = 0; m < 4; ++m) {
      const fs::path module = package / fmt::format("mod{}", m);
      fs::create_directories(module / ".cache");
      for (int l = 0; l < 3; ++l) {
        leaves.push_back(module / fmt::format("leaf{}", l));
        write_file(leaves.back() / "f.py", "f\n");
      }
    }
  }
  {
    auto watcher = start_watcher();
    // The root, src, and 24 + 96 + 288 directories.
    EXPECT_EQ(watcher->watched_directories(), 2u + 24 + 96 + 288);
    for (const fs::path& leaf : leaves) write_file(leaf / "f.py", "g\n");
    ASSERT_TRUE(settle());
    std::set<std::string> expected;
    for (const fs::path& leaf : leaves) expected.insert((leaf / "f.py").string());
    EXPECT_EQ(paths_of(delivered()), expected);
    watcher->stop();
  }
  // The limit met on a thread of the pool, amid a level: every watch is
  // given back and the gap reported once.
  log_.clear();
  InotifyObserver::set_watch_limit_for_testing(100);
  auto limited = start_watcher();
  ASSERT_TRUE(log_.wait_for_gap());
  EXPECT_EQ(log_.gaps().size(), 1u);
  EXPECT_EQ(log_.gaps().at(0).first, WatchGap::kWatchLimit);
  EXPECT_TRUE(limited->degraded());
  EXPECT_EQ(limited->watched_directories(), 0u);
}

TEST_F(WatchTest, ARootReachedThroughALinkIsWatchedBelowButNoLinkInside) {
  write_file(root_ / "src" / "deep" / "a.py", "a\n");
  fs::create_directories(tmp_.path() / "outside");
  fs::create_directory_symlink(tmp_.path() / "outside", root_ / "src" / "linked");
  const fs::path via = tmp_.path() / "via-link";
  fs::create_directory_symlink(root_, via);
  FileWatcher watcher(via, log_.callback(), kWatchWindowMs);
  watcher.start(&loop_);
  EXPECT_EQ(watcher.watched_directories(), 3u);  // the root, src, src/deep; not the link
  write_file(tmp_.path() / "outside" / "x.py", "x\n");
  write_file(root_ / "src" / "deep" / "a.py", "a2\n");
  const fs::path marker = via / "zz-marker.txt";
  write_file(marker, "m");
  ASSERT_TRUE(log_.wait_for_path(marker));
  EXPECT_EQ(log_.events_except(marker),
            std::vector<FileEvent>{ev(FileEventType::MODIFIED, via / "src" / "deep" / "a.py")});
}

TEST_F(WatchTest, ADirectoryMovedInsideTheTreeMovesItsFiles) {
  write_file(root_ / "old" / "a.py", "a\n");
  write_file(root_ / "old" / "sub" / "b.py", "b\n");
  auto watcher = start_watcher();
  fs::rename(root_ / "old", root_ / "src" / "new");
  ASSERT_TRUE(settle("zz-marker-1.txt"));
  std::vector<FileEvent> events = log_.events_except(root_ / "zz-marker-1.txt");
  std::sort(events.begin(), events.end(), [](const auto& x, const auto& y) { return x.path < y.path; });
  EXPECT_EQ(events,
            (std::vector<FileEvent>{
                ev(FileEventType::MOVED, root_ / "src" / "new" / "a.py", root_ / "old" / "a.py"),
                ev(FileEventType::MOVED, root_ / "src" / "new" / "sub" / "b.py", root_ / "old" / "sub" / "b.py"),
            }));
  // The moved directories' watches report under the new names.
  log_.clear();
  write_file(root_ / "src" / "new" / "sub" / "b.py", "b2\n");
  ASSERT_TRUE(settle());
  EXPECT_EQ(delivered(), std::vector<FileEvent>{ev(FileEventType::MODIFIED, root_ / "src" / "new" / "sub" / "b.py")});
  EXPECT_TRUE(log_.gaps().empty());
}

TEST_F(WatchTest, ADirectoryMovedOutIsAGap) {
  write_file(root_ / "doomed" / "a.py", "a\n");
  auto watcher = start_watcher();
  fs::rename(root_ / "doomed", tmp_.path() / "doomed");
  ASSERT_TRUE(log_.wait_for_gap());
  EXPECT_EQ(log_.gaps().at(0).first, WatchGap::kMovedOut);
  EXPECT_EQ(log_.gaps().at(0).second, (root_ / "doomed").string());
  ASSERT_TRUE(settle());
}

TEST_F(WatchTest, TheWatchLimitDegradesToDeltaPassesOnly) {
  log::ScopedCapture capture;
  write_file(root_ / "a" / "x.py", "x\n");
  write_file(root_ / "b" / "y.py", "y\n");
  // Room for the root and one more directory: the walk hits the limit.
  InotifyObserver::set_watch_limit_for_testing(2);
  auto watcher = start_watcher();
  ASSERT_TRUE(log_.wait_for_gap());
  EXPECT_EQ(log_.gaps().at(0).first, WatchGap::kWatchLimit);
  EXPECT_TRUE(watcher->is_running());
  EXPECT_TRUE(watcher->degraded());
  EXPECT_EQ(watcher->watched_directories(), 0u);
  bool warned = false;
  for (const auto& m : capture.messages(log::WARNING)) warned |= m.find("delta passes only") != std::string::npos;
  EXPECT_TRUE(warned);
  watcher->stop();

  // A limit hit at once, on the root itself: start() still succeeds.
  log_.clear();
  InotifyObserver::set_watch_limit_for_testing(0);
  FileWatcher none(root_, log_.callback(), kWatchWindowMs);
  none.set_gap_callback(log_.gap_callback());
  none.start(&loop_);
  EXPECT_TRUE(none.is_running());
  EXPECT_TRUE(none.degraded());
  ASSERT_TRUE(log_.wait_for_gap());
  EXPECT_EQ(log_.gaps().at(0).first, WatchGap::kWatchLimit);
}

TEST_F(WatchTest, StartFailuresAndRestart) {
  FileWatcher missing(root_ / "nope", log_.callback(), kWatchWindowMs);
  EXPECT_THROW(missing.start(&loop_), std::system_error);
  EXPECT_FALSE(missing.is_running());
  missing.stop();  // nothing to do
  write_file(root_ / "file.txt", "f");
  FileWatcher not_dir(root_ / "file.txt", log_.callback(), kWatchWindowMs);
  EXPECT_THROW(not_dir.start(&loop_), std::system_error);

  log::ScopedCapture capture;
  auto watcher = start_watcher();
  watcher->start(&loop_);  // running: nothing happens
  ASSERT_TRUE(settle("zz-marker-1.txt"));
  // Stopped with an event waiting out a long window: it is never delivered.
  watcher->stop();
  auto slow = std::make_unique<FileWatcher>(root_, log_.callback(), 60000);
  slow->start(&loop_);
  write_file(root_ / "pending.py", "p\n");
  slow->stop();
  slow->stop();  // stopped: nothing happens
  // A new start delivers again.
  log_.clear();
  watcher->start(&loop_);
  ASSERT_TRUE(settle());
  EXPECT_TRUE(delivered().empty());
  const std::vector<std::string> info = capture.messages(log::INFO);
  EXPECT_EQ(std::count(info.begin(), info.end(), "Started watching " + root_.string() + " for file changes"), 3);
  EXPECT_EQ(std::count(info.begin(), info.end(), "Stopped watching for file changes"), 2);
}

TEST_F(WatchTest, UnboundWatcherDeliversAtOnceOnTheObserverThread) {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<FileEvent, std::thread::id>> seen;
  FileWatcher watcher(
      root_,
      [&](std::vector<FileEvent> events) {
        std::lock_guard lock(mutex);
        seen.emplace_back(events.at(0), std::this_thread::get_id());
        cv.notify_all();
      },
      60000);
  watcher.start();  // this thread runs no loop
  write_file(root_ / "now.py", "n\n");
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, testing::kWaitLimit, [&] { return !seen.empty(); }));
  EXPECT_EQ(seen[0].first, ev(FileEventType::CREATED, root_ / "now.py"));
  EXPECT_NE(seen[0].second, std::this_thread::get_id());
}

TEST_F(WatchTest, QueueOverflowIsAGapAndNewDirectoriesGetWatched) {
  std::optional<std::string> limit_text = kit::read_file_if_exists("/proc/sys/fs/inotify/max_queued_events");
  if (!limit_text) GTEST_SKIP() << "no inotify queue limit to read";
  const long queue_limit = std::stol(*limit_text);
  // The first delivery blocks the observer thread until the queue is full.
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  bool blocked = false;
  std::vector<WatchGap> gaps;
  std::vector<FileEvent> events;
  FileWatcher watcher(
      root_,
      [&](std::vector<FileEvent> batch) {
        std::unique_lock lock(mutex);
        events.push_back(batch.at(0));
        blocked = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
      },
      kWatchWindowMs);
  watcher.set_gap_callback([&](WatchGap gap, const std::string&) {
    std::lock_guard lock(mutex);
    gaps.push_back(gap);
    cv.notify_all();
  });
  watcher.start();  // unbound: deliveries run on the observer thread
  write_file(root_ / "first.py", "1");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, testing::kWaitLimit, [&] { return blocked; }));
  }
  // Each new empty file queues two events (created, closed after writing).
  for (long i = 0; i < queue_limit / 2 + 64; ++i) write_file(root_ / "src" / ("f" + std::to_string(i)), "");
  fs::create_directories(root_ / "unseen");  // its event is lost with the rest
  {
    std::lock_guard lock(mutex);
    release = true;
    cv.notify_all();
  }
  {
    std::unique_lock lock(mutex);
    // The overflow is the last event of a full queue: every event before it
    // is taken first, which under a sanitizer on a busy machine can take
    // longer than the usual limit.
    ASSERT_TRUE(cv.wait_for(lock, 4 * testing::kWaitLimit, [&] { return !gaps.empty(); }));
    EXPECT_EQ(gaps.at(0), WatchGap::kOverflow);
  }
  // The overflow re-walked the tree: the new directory is watched.
  const fs::path late = root_ / "unseen" / "late.py";
  write_file(late, "l");
  std::unique_lock lock(mutex);
  EXPECT_TRUE(cv.wait_for(lock, testing::kWaitLimit, [&] {
    return std::any_of(events.begin(), events.end(), [&](const FileEvent& e) { return e.path == late; });
  }));
}

}  // namespace
}  // namespace zn
