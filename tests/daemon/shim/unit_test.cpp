// The shim's pieces on their own: the repository root from its arguments,
// its own root search, the context's pong bookkeeping, reconnection delays
// and metrics lines, and the standard-input line reader over pipes and files.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "daemon/shim/shim.hpp"
#include "kit/log.hpp"
#include "utils/temp_dir.hpp"

namespace zn::shim {
namespace {

namespace fs = std::filesystem;
using testing::ScopedCwd;
using testing::TempDir;

// The working directory lies two levels below the one holding ".git", so a case that expects
// `found` shows the fallback to the search upwards. Other cases get the argument back as given:
// "/a" need not exist, and "src/.." is neither made absolute nor normalised.
TEST(ShimRoot, FromArguments) {
  TempDir dir;
  fs::create_directories(dir / "repo" / ".git");
  fs::create_directories(dir / "repo" / "src" / "deep");
  ScopedCwd cwd(dir / "repo" / "src" / "deep");
  struct Case {
    std::vector<std::string> args;
    fs::path root;
  };
  const fs::path found = dir / "repo";
  // The first flag with a value wins, and the next argument is its value even if it looks like a
  // flag. Only the long names take the "=" form, split at the first "=", so "/a=b" stays whole. An
  // empty value after "=" is kept as an empty path, while a flag with nothing after it falls back
  // to the search.
  const std::vector<Case> cases = {
      {{}, found},
      {{"--repo-root", "/a"}, "/a"},
      {{"--repo", "/a"}, "/a"},
      {{"-r", "/a"}, "/a"},
      {{"--repo-root=/a"}, "/a"},
      {{"--repo=/a"}, "/a"},
      {{"-r=/a"}, found},
      {{"--repo-root"}, found},
      {{"--repo", "/a", "--repo-root", "/b"}, "/a"},
      {{"-r", "--repo-root=/b"}, "--repo-root=/b"},
      {{"--repo-root=/a=b"}, "/a=b"},
      {{"--repo-root="}, ""},
      {{"mcp", "--repo-root", "/a"}, "/a"},
      {{"-r", "src/.."}, "src/.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(get_repo_root_from_args(c.args), c.root);
  }
}

TEST(ShimRoot, FindRepoRootWalksUpAndResolvesLinks) {
  TempDir dir;
  fs::create_directories(dir / "repo" / ".git");
  fs::create_directories(dir / "repo" / "a" / "b");
  fs::create_directories(dir / "worktree" / "x");
  // A ".git" that is a plain file marks a root as well, and its "gitdir:" target is not followed.
  std::ofstream(dir / "worktree" / ".git") << "gitdir: /elsewhere\n";
  fs::create_directories(dir / "outside" / "y");
  // The link's own parent has no ".git". Only resolving the link to repo/a before walking up can
  // lead to repo.
  fs::create_directory_symlink(dir / "repo" / "a", dir / "via-link");

  EXPECT_EQ(find_repo_root(dir / "repo" / "a" / "b"), dir / "repo");
  EXPECT_EQ(find_repo_root(dir / "worktree" / "x"), dir / "worktree");
  // With no ".git" on the way up, the starting path itself comes back, even one that does not
  // exist.
  EXPECT_EQ(find_repo_root(dir / "outside" / "y"), dir / "outside" / "y");
  EXPECT_EQ(find_repo_root(dir / "via-link"), dir / "repo");
  EXPECT_EQ(find_repo_root(dir / "missing" / "z"), dir / "missing" / "z");
}

TEST(ShimContextTest, PongsDelaysAndShutdown) {
  ShimContext ctx;
  EXPECT_EQ(ctx.get_last_pong_time(), 0.0);
  ctx.record_ping_sent("aaaa0001");
  ctx.record_ping_sent("aaaa0001");  // the later send time is kept
  EXPECT_EQ(ctx.pending_pings.size(), 1u);
  // The first pong uses up the pending entry, so the same id is unknown the second time and is not
  // counted again.
  EXPECT_TRUE(ctx.record_pong_received("aaaa0001"));
  EXPECT_GT(ctx.get_last_pong_time(), 0.0);
  log::ScopedCapture capture;
  EXPECT_FALSE(ctx.record_pong_received("aaaa0001"));
  EXPECT_EQ(capture.messages(log::WARNING), (std::vector<std::string>{"Received pong for unknown ping: aaaa0001"}));
  EXPECT_EQ(ctx.metrics.pongs_received, 1);

  std::vector<double> delays;
  // The delay is 2^n seconds up to a cap of 30: four attempts give 16, and five give 30 instead of
  // 32.
  for (int n = 0; n <= 6; ++n) {
    ctx.reconnect_attempts = n;
    delays.push_back(ctx.get_reconnect_delay());
  }
  EXPECT_EQ(delays, (std::vector<double>{1.0, 2.0, 4.0, 8.0, 16.0, 30.0, 30.0}));

  EXPECT_TRUE(ctx.should_reconnect);
  ctx.request_shutdown();
  EXPECT_TRUE(ctx.is_shutting_down());
  EXPECT_FALSE(ctx.should_reconnect);
  EXPECT_EQ(capture.messages(log::INFO).back(), "Shutdown requested: shutdown");
}

TEST(ShimContextTest, MetricsLines) {
  struct Case {
    const char* name;
    int64_t pings;
    int64_t pongs;
    double latency;
    bool force;
    int level;
    std::string prefix;
  };
  // Loss is the share of pings without a pong: 9 of 10 leaves 10%, still healthy, and 8 of 10
  // leaves 20%, a warning. No pings count as no loss, and a latency of exactly 1000 ms is not yet
  // high. `force` only lifts a healthy line from DEBUG to INFO.
  const std::vector<Case> cases = {
      {"fresh", 0, 0, 0.0, false, log::DEBUG, "Keepalive metrics: {'pings_sent': 0, "},
      {"fresh forced", 0, 0, 0.0, true, log::INFO, "Keepalive metrics: "},
      {"nine of ten", 10, 9, 10.0, false, log::DEBUG, "Keepalive metrics: "},
      {"eight of ten", 10, 8, 10.0, false, log::WARNING, "Keepalive issues: packet loss (20.0%) - {"},
      {"none of one", 1, 0, 0.0, true, log::WARNING, "Keepalive issues: packet loss (100.0%) - "},
      {"exactly the limit", 0, 0, 1000.0, false, log::DEBUG, "Keepalive metrics: "},
      {"slow and lossy", 10, 5, 1500.0, false, log::WARNING,
       "Keepalive issues: high latency (1500.0ms), packet loss (50.0%) - {'pings_sent': 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShimContext ctx;
    ctx.metrics.pings_sent = c.pings;
    ctx.metrics.pongs_received = c.pongs;
    ctx.metrics.avg_latency_ms = c.latency;
    log::ScopedCapture capture;
    ctx.log_metrics(c.force);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, c.level);
    // rfind from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(records[0].message.rfind(c.prefix, 0), 0u) << records[0].message;
  }
}

class LineReader : public ::testing::Test {
 protected:
  std::vector<std::string> read_all(int fd, size_t max_line) {
    // The inputs are parameters because a coroutine copies those into its frame, whereas captures
    // would stay in the lambda object. The reader is destroyed when the body ends, before read_all
    // returns.
    auto body = [](int in, size_t limit) -> rt::Awaitable<std::vector<std::string>> {
      StdinLines lines(co_await asio::this_coro::executor, in, limit);
      std::vector<std::string> out;
      for (;;) {
        StdinLines::Line line = co_await lines.next();
        if (line.kind == StdinLines::Kind::kEnd) break;
        out.push_back(line.kind == StdinLines::Kind::kTooLong ? "<too long>" : line.text);
      }
      co_return out;
    };
    return loop_.run_until_complete(body(fd, max_line));
  }

  rt::Loop loop_;
};

TEST_F(LineReader, PipeAndRegularFile) {
  // With a limit of 16, the runs of 40 and 30 are too long, and reading resumes after each one's
  // newline. Only "\n" ends a line, so the "\r" stays.
  const std::string input = "one\r\n\ntwo\n" + std::string(40, 'x') + "\nthree\n" + std::string(30, 'y') + "\nlast";
  const std::vector<std::string> expected = {"one\r", "", "two", "<too long>", "three", "<too long>", "last"};

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // The input is under 100 bytes and fits the pipe's buffer, so writing it all before anyone reads
  // cannot block.
  ASSERT_EQ(::write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(p[1]);
  const int flags_before = ::fcntl(p[0], F_GETFL);
  EXPECT_EQ(read_all(p[0], 16), expected);
  EXPECT_EQ(::fcntl(p[0], F_GETFL), flags_before);  // left blocking as it was
  ::close(p[0]);

  TempDir dir;
  std::ofstream(dir / "in.jsonl", std::ios::binary) << input;
  const int fd = ::open((dir / "in.jsonl").c_str(), O_RDONLY);
  EXPECT_EQ(read_all(fd, 16), expected);
  ::close(fd);

  // A line exactly at the limit is a line.
  ASSERT_EQ(::pipe(p), 0);
  // These are 17 bytes, but the newline does not count towards the limit of 16.
  const std::string exact = std::string(16, 'z') + "\n";
  ASSERT_EQ(::write(p[1], exact.data(), exact.size()), 17);
  ::close(p[1]);
  EXPECT_EQ(read_all(p[0], 16), (std::vector<std::string>{std::string(16, 'z')}));
  ::close(p[0]);
}

// A last line without a line end that is too long and arrives over more than
// one read: its tail, read after the reader gave up on the line, is skipped
// too, not given as a line of its own.
TEST_F(LineReader, TheTailOfAnOverLongLastLineIsNoLine) {
  TempDir dir;
  // More than one read of the reader takes (64 KiB), then the end of input.
  std::ofstream(dir / "in.jsonl", std::ios::binary) << "ok\n" << std::string(65536 + 4, 'x');
  const int fd = ::open((dir / "in.jsonl").c_str(), O_RDONLY);
  // The file holds 65543 bytes, so a first read of 65536 leaves 7, few enough to pass for an
  // ordinary line.
  EXPECT_EQ(read_all(fd, 16), (std::vector<std::string>{"ok", "<too long>"}));
  ::close(fd);
}

}  // namespace
}  // namespace zn::shim
