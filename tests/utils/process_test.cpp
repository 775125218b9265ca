// Child processes: captured runs with both pipes drained, exit codes and
// signals, the time-out kill, what the child inherits, detached starts.
#include "utils/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "exceptions/exceptions.hpp"
#include "utils/temp_dir.hpp"
#include "support/flavour.hpp"

namespace zn {
namespace {

using zn::testing::TempDir;

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Field `index` (1-based, after the command name) of /proc/<pid>/stat.
long proc_stat_field(pid_t pid, int index) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= index; ++i) rest >> field;
  return std::stol(field);
}

TEST(SpawnOptionsTest, SharedReadOnlyInstances) {
  EXPECT_EQ(&get_daemon_spawn_kwargs(), &get_daemon_spawn_kwargs());
  EXPECT_TRUE(get_daemon_spawn_kwargs().start_new_session);
  EXPECT_EQ(&get_subprocess_hidden_kwargs(), &get_subprocess_hidden_kwargs());
  EXPECT_FALSE(get_subprocess_hidden_kwargs().start_new_session);
  static_assert(std::is_const_v<std::remove_reference_t<decltype(get_daemon_spawn_kwargs())>>);
}

TEST(ConsoleScriptPathTest, IsTheRunningExecutableAndCanBeOverriddenInTests) {
  auto path = get_console_script_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_EQ(path->front(), '/');

  set_console_script_path_for_testing(std::string(ZN_PROGRAM_PATH));
  EXPECT_EQ(get_console_script_path(), std::string(ZN_PROGRAM_PATH));
  set_console_script_path_for_testing(std::nullopt);
  EXPECT_EQ(get_console_script_path(), path);
}

TEST(RunCapturedTest, DrainsBothLargeStreamsTogether) {
  TempDir dir;
  // 1 MB on each stream: far beyond a pipe's buffer, so reading one stream to
  // its end before the other would deadlock.
  auto run = run_captured({"sh", "-c", "head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2; echo done >&2"},
                          dir.path(), 10.0);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.returncode, 0);
  EXPECT_EQ(run.stdout_bytes.size(), 1000000u);
  EXPECT_EQ(run.stderr_bytes.size(), 1000005u);
}

TEST(RunCapturedTest, ArgumentsWorkingDirectoryAndExitStatus) {
  TempDir dir;
  struct Case {
    std::vector<std::string> argv;
    std::string out;
    int rc;
  } cases[] = {
      {{"sh", "-c", "printf '%s|' \"$@\"; pwd", "x", "a b", "$HOME", ";ls"},
       "a b|$HOME|;ls|" + dir.path().string() + "\n",
       0},
      {{"sh", "-c", "exit 3"}, "", 3},
      {{"sh", "-c", "kill -9 $$"}, "", -SIGKILL},
  };
  for (const auto& c : cases) {
    auto run = run_captured(c.argv, dir.path(), 10.0);
    EXPECT_EQ(run.stdout_bytes, c.out) << c.argv.back();
    EXPECT_EQ(run.returncode, c.rc) << c.argv.back();
  }
}

TEST(RunCapturedTest, StartFailuresRaiseWithTheirCode) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  auto code_of = [](auto fn) {
    try {
      fn();
    } catch (const std::system_error& e) {
      return e.code().value();
    }
    return 0;
  };
  EXPECT_EQ(code_of([&] { run_captured({"zn-no-such-program-xyz"}, dir.path(), 5.0); }), ENOENT);
  EXPECT_EQ(code_of([&] { run_captured({"true"}, dir / "missing", 5.0); }), ENOENT);
  EXPECT_EQ(code_of([&] { run_captured({"true"}, dir / "file", 5.0); }), ENOTDIR);
  // The error names what was missing, in the one OS-error text form.
  auto text_of = [](auto fn) {
    try {
      fn();
    } catch (const OsError& e) {
      return std::string(e.what());
    }
    return std::string("(no error)");
  };
  EXPECT_EQ(text_of([&] { run_captured({"zn-no-such-program-xyz"}, dir.path(), 5.0); }),
            "[Errno 2] No such file or directory: 'zn-no-such-program-xyz'");
  EXPECT_EQ(text_of([&] { run_captured({"true"}, dir / "missing", 5.0); }),
            "[Errno 2] No such file or directory: '" + (dir / "missing").string() + "'");
}

TEST(RunCapturedTest, TimeOutKillsAndReapsTheChild) {
  TempDir dir;
  auto start = std::chrono::steady_clock::now();
  auto run = run_captured({"sh", "-c", "echo $$ > pid; echo partial; exec sleep 30"}, dir.path(), 0.3);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(run.timed_out);
  EXPECT_EQ(run.returncode, 1);
  EXPECT_EQ(run.stdout_bytes, "");  // discarded
  EXPECT_LT(elapsed, std::chrono::seconds(2));
  pid_t pid = std::stoi(read_text(dir / "pid"));
  // Reaped: not even a zombie is left.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(RunCapturedTest, ChildInheritsNoStrayDescriptorAndDefaultSigpipe) {
  TempDir dir;
  int fd = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 250), 250);
  ::close(fd);
  auto old = ::signal(SIGPIPE, SIG_IGN);
  auto run = run_captured({"sh", "-c", "test -e /proc/self/fd/250 && echo leak; grep SigIgn /proc/self/status"},
                          dir.path(), 10.0);
  ::signal(SIGPIPE, old);
  ::close(250);
  EXPECT_EQ(run.stdout_bytes.find("leak"), std::string::npos);
  auto pos = run.stdout_bytes.find("SigIgn:");
  ASSERT_NE(pos, std::string::npos);
  unsigned long long mask = std::stoull(run.stdout_bytes.substr(pos + 7), nullptr, 16);
  EXPECT_EQ(mask & (1ULL << (SIGPIPE - 1)), 0u);
}

TEST(RunCapturedTest, InputIsFedWhileTheOutputIsDrained) {
  TempDir dir;
  // 4 MB through cat: far beyond both pipe buffers, so writing all input
  // before reading any output would deadlock.
  std::string big(4'000'000, 'x');
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  auto run = run_captured({"cat"}, dir.path(), 20.0, get_subprocess_hidden_kwargs(), big);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.returncode, 0);
  EXPECT_EQ(run.stdout_bytes, big);

  // An empty input is end of file at once; NUL bytes pass unchanged.
  EXPECT_EQ(run_captured({"cat"}, dir.path(), 10.0, get_subprocess_hidden_kwargs(), "").stdout_bytes, "");
  std::string nul_separated("a\0b c\0", 6);
  EXPECT_EQ(run_captured({"cat"}, dir.path(), 10.0, get_subprocess_hidden_kwargs(), nul_separated).stdout_bytes,
            nul_separated);
}

TEST(RunCapturedTest, ChildThatStopsReadingEndsTheFeedWithoutSigpipe) {
  TempDir dir;
  // SIGPIPE at its default disposition would end this test process.
  struct sigaction saved {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &saved);
  std::string big(2'000'000, 'y');
  auto run = run_captured({"sh", "-c", "head -c 10 >/dev/null; echo read"}, dir.path(), 10.0,
                          get_subprocess_hidden_kwargs(), big);
  EXPECT_EQ(run.returncode, 0);
  EXPECT_EQ(run.stdout_bytes, "read\n");
  run = run_captured({"true"}, dir.path(), 10.0, get_subprocess_hidden_kwargs(), big);
  EXPECT_EQ(run.returncode, 0);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  ::sigaction(SIGPIPE, &saved, nullptr);
}

TEST(RunCapturedTest, TimeOutWhileFeedingKillsTheChild) {
  TempDir dir;
  std::string big(1'000'000, 'z');
  auto start = std::chrono::steady_clock::now();
  auto run = run_captured({"sleep", "30"}, dir.path(), 0.3, get_subprocess_hidden_kwargs(), big);
  EXPECT_TRUE(run.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// The owner ends a child on every way out of its scope, reaps one that has
// exited, and never signals a pid that someone else reaped.
TEST(ChildProcessTest, KillsAndReapsOnEveryWayOut) {
  pid_t running = spawn_detached({"sleep", "30"}, get_subprocess_hidden_kwargs());
  try {
    ChildProcess owner(running);
    EXPECT_FALSE(owner.try_reap());
    throw std::runtime_error("an early way out");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(::kill(running, 0), -1);  // not even a zombie is left
  EXPECT_EQ(errno, ESRCH);

  ChildProcess exits(spawn_detached({"sh", "-c", "exit 3"}, get_subprocess_hidden_kwargs()));
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(exits.pid()), &info, WEXITED | WNOWAIT), 0);  // exited, not reaped
  EXPECT_TRUE(exits.try_reap());
  EXPECT_EQ(exits.returncode(), 3);

  ChildProcess finished(spawn_detached({"sh", "-c", "exit 3"}, get_subprocess_hidden_kwargs()));
  int status = 0;
  pid_t watched = ::waitpid(finished.pid(), &status, 0);  // the exit, seen before the owner looks
  ASSERT_EQ(watched, finished.pid());
  EXPECT_TRUE(finished.try_reap());  // reaped elsewhere: gone, with no status of its own
  EXPECT_EQ(finished.returncode(), -1);
  finished.kill_and_reap();  // no signal to a pid that may be another process's by now

  ChildProcess killed(spawn_detached({"sleep", "30"}, get_subprocess_hidden_kwargs()));
  ChildProcess moved = std::move(killed);
  moved.kill_and_reap();
  EXPECT_TRUE(moved.exited());
  EXPECT_EQ(moved.returncode(), -SIGKILL);
}

TEST(SpawnDetachedTest, NewSessionOnlyWithDaemonOptions) {
  pid_t daemon = spawn_detached({"sleep", "30"}, get_daemon_spawn_kwargs());
  pid_t plain = spawn_detached({"sleep", "30"}, get_subprocess_hidden_kwargs());
  EXPECT_EQ(proc_stat_field(daemon, 6), daemon);  // session id
  EXPECT_EQ(proc_stat_field(daemon, 5), daemon);  // process group
  EXPECT_EQ(proc_stat_field(plain, 6), ::getsid(0));
  // Standard input is the null device.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(daemon) + "/fd/0"), "/dev/null");
  for (pid_t p : {daemon, plain}) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
  EXPECT_THROW(spawn_detached({"zn-no-such-program-xyz"}, get_daemon_spawn_kwargs()), std::system_error);
}

}  // namespace
}  // namespace zn
