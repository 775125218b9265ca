// The parent-process watcher with real child processes, on the process
// descriptor and on the polling probe alike.
#include "monitors/parentwatch.hpp"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kit/log.hpp"
#include "monitors/monitors_fixture.hpp"
#include "runtime/async.hpp"

namespace zn {
namespace {

using namespace std::chrono_literals;

// A child process that lives until its pipe is closed.
class Child {
 public:
  Child() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(fds[1]);
      char byte;
      while (::read(fds[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(fds[0]);
    release_fd_ = fds[1];
  }
  ~Child() {
    end();
    reap();
  }
  pid_t pid() const { return pid_; }
  // Lets the child exit; it stays a zombie until reaped.
  void end() {
    if (release_fd_ >= 0) ::close(std::exchange(release_fd_, -1));
  }
  void reap() {
    if (pid_ > 0) ::waitpid(std::exchange(pid_, -1), nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
};

// The id of a process that existed and is gone (reaped).
pid_t gone_pid() {
  Child child;
  const pid_t pid = child.pid();
  child.end();
  child.reap();
  return pid;
}

bool kernel_has_process_descriptors() {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, ::getpid(), 0);
  if (fd < 0) return false;
  ::close(static_cast<int>(fd));
  return true;
#else
  return false;
#endif
}

// A few turns of the loop: enough for a spawned task to take its first step
// and reach its wait.
rt::Awaitable<void> yield_a_few() {
  for (int i = 0; i < 4; ++i) co_await rt::sleep(0ms);
}

// Both ways of watching, where the kernel has both.
class ParentWatchTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !kernel_has_process_descriptors()) GTEST_SKIP() << "no pidfd_open here";
    ParentProcessWatcher::set_process_descriptor_enabled_for_testing(GetParam());
  }
  void TearDown() override { ParentProcessWatcher::set_process_descriptor_enabled_for_testing(true); }

  static rt::Awaitable<bool> within_limit(rt::Event& event) { return testing::set_within(event); }

  rt::Loop loop_;
};

TEST(ParentWatchProbe, NullSignal) {
  EXPECT_TRUE(ParentProcessWatcher::_check_process_unix(::getpid()));
  EXPECT_TRUE(ParentProcessWatcher::_check_process_unix(0));  // the caller's own process group
  EXPECT_FALSE(ParentProcessWatcher::_check_process_unix(gone_pid()));
  EXPECT_TRUE(ParentProcessWatcher(::getpid()).is_parent_alive());
  EXPECT_FALSE(ParentProcessWatcher(gone_pid()).is_parent_alive());
}

TEST_P(ParentWatchTest, AnExitIsReportedOnce) {
  log::ScopedCapture capture;
  Child child;
  int calls = 0;
  rt::Event exited;
  ParentProcessWatcher watcher(
      child.pid(),
      [&] {
        ++calls;
        exited.set();
      },
      0.01);
  loop_.run_until_complete([](ParentWatchTest& t, ParentProcessWatcher& w, Child& child, rt::Event& exited,
                              int& calls) -> rt::Awaitable<void> {
    co_await w.start();
    EXPECT_EQ(w.uses_process_descriptor(), t.GetParam());
    co_await w.start();  // running: nothing
    co_await yield_a_few();
    EXPECT_EQ(calls, 0);
    child.end();
    // The descriptor sees the exit of a child that is not reaped yet; the
    // probe sees a process until it is.
    if (!t.GetParam()) child.reap();
    EXPECT_TRUE(co_await within_limit(exited));
    EXPECT_TRUE(w.is_running());  // ended, still marked running
    co_await w.start();           // ended: nothing, no second report
    co_await yield_a_few();
    EXPECT_EQ(calls, 1);
    co_await w.stop();
    EXPECT_FALSE(w.is_running());
  }(*this, watcher, child, exited, calls));
  EXPECT_EQ(capture.messages(log::INFO), (std::vector<std::string>{
                                             "Started watching parent process " + std::to_string(watcher.parent_pid()),
                                             "Parent process " + std::to_string(watcher.parent_pid()) + " has exited",
                                             "Stopped watching parent process",
                                         }));
}

TEST_P(ParentWatchTest, AGoneParentIsSeenAtTheFirstStepAndAgainAfterARestart) {
  const pid_t gone = gone_pid();
  int calls = 0;
  rt::Event exited;
  // An hour between probes: only a first probe without a pause can report it.
  ParentProcessWatcher watcher(
      gone,
      [&] {
        ++calls;
        exited.set();
      },
      3600.0);
  loop_.run_until_complete([](ParentProcessWatcher& w, rt::Event& exited, int& calls) -> rt::Awaitable<void> {
    co_await w.start();
    EXPECT_TRUE(co_await within_limit(exited));
    co_await w.stop();
    exited.clear();
    co_await w.start();
    EXPECT_TRUE(co_await within_limit(exited));
    EXPECT_EQ(calls, 2);
    co_await w.stop();
  }(watcher, exited, calls));
}

TEST_P(ParentWatchTest, StoppedWatchesCallNothing) {
  const pid_t gone = gone_pid();
  Child alive;
  int calls = 0;
  ParentProcessWatcher early(
      gone, [&] { ++calls; }, 0.01);
  ParentProcessWatcher sleeping(
      alive.pid(), [&] { ++calls; }, 0.01);
  ParentProcessWatcher silent(gone, {}, 0.01);  // no callback: logged only
  loop_.run_until_complete([](ParentProcessWatcher& early, ParentProcessWatcher& sleeping,
                              ParentProcessWatcher& silent) -> rt::Awaitable<void> {
    // Stopped before the loop ran the task: no probe at all.
    co_await early.start();
    co_await early.stop();
    // Stopped while it waits.
    co_await sleeping.start();
    co_await yield_a_few();
    co_await sleeping.stop();
    co_await silent.start();
    co_await silent.wait_for_parent_exit();
    co_await silent.stop();
    co_await silent.stop();  // stopping again is harmless
  }(early, sleeping, silent));
  EXPECT_EQ(calls, 0);
}

TEST_P(ParentWatchTest, AFailingCallbackSurfacesAtStop) {
  log::ScopedCapture capture;
  const pid_t gone = gone_pid();
  int calls = 0;
  rt::Event called;
  ParentProcessWatcher watcher(
      gone,
      [&] {
        called.set();
        if (++calls == 1) throw std::runtime_error("cannot shut down");
      },
      0.01);
  loop_.run_until_complete([](ParentProcessWatcher& w, rt::Event& called) -> rt::Awaitable<void> {
    co_await w.start();
    EXPECT_TRUE(co_await within_limit(called));
    co_await yield_a_few();  // the task ends with the failure
    for (int attempt = 0; attempt < 2; ++attempt) {
      bool raised = false;
      try {
        co_await w.stop();
      } catch (const std::runtime_error& e) {
        raised = std::string(e.what()) == "cannot shut down";
      }
      EXPECT_TRUE(raised) << attempt;
      EXPECT_FALSE(w.is_running());
    }
    called.clear();
    co_await w.start();  // a new task: reports the exit again
    EXPECT_TRUE(co_await within_limit(called));
    co_await w.stop();
  }(watcher, called));
  EXPECT_EQ(calls, 2);
  const std::vector<std::string> info = capture.messages(log::INFO);
  EXPECT_EQ(std::count(info.begin(), info.end(), "Stopped watching parent process"), 1);
  EXPECT_EQ(std::count(info.begin(), info.end(), "Parent process " + std::to_string(gone) + " has exited"), 2);
}

TEST_P(ParentWatchTest, WaitingForTheExit) {
  Child child;
  int calls = 0;
  rt::Event called;
  ParentProcessWatcher watcher(
      child.pid(),
      [&] {
        ++calls;
        called.set();
      },
      0.01);
  loop_.run_until_complete([](ParentWatchTest& t, ParentProcessWatcher& w, Child& child, rt::Event& called,
                              int& calls) -> rt::Awaitable<void> {
    co_await w.wait_for_parent_exit();  // not started: at once
    co_await w.start();
    // A stop during the wait ends it after its pause.
    rt::Task<void> waiting = rt::Loop::current()->spawn(w.wait_for_parent_exit());
    co_await yield_a_few();
    EXPECT_FALSE(waiting.done());
    co_await w.stop();
    co_await rt::wait_for(waiting.join(), testing::kWaitLimit);
    // Watching: the wait returns once the process is gone, and calls nothing.
    co_await w.start();
    waiting = rt::Loop::current()->spawn(w.wait_for_parent_exit());
    child.end();
    if (!t.GetParam()) child.reap();
    co_await rt::wait_for(waiting.join(), testing::kWaitLimit);
    EXPECT_TRUE(co_await within_limit(called));
    EXPECT_EQ(calls, 1);  // the watch task's call alone
    co_await w.stop();
  }(*this, watcher, child, called, calls));
}

// The case the watcher exists for: a process whose parent goes away. The
// test process adopts orphans, so the grandchild stays its to reap.
TEST_P(ParentWatchTest, AGrandchildSeesItsParentGo) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // grandchild -> test: its pid, then "r" once it watches, then "x" once it
  // saw the exit. test -> parent: closed to let
  // the parent exit.
  int to_test[2];
  int to_parent[2];
  ASSERT_EQ(::pipe2(to_test, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(to_parent, O_CLOEXEC), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // Each process keeps only the pipe ends it uses, so that a closed end
    // reads as the end of the other side.
    ::close(to_test[0]);
    ::close(to_parent[1]);
    const pid_t self = ::getpid();  // not getppid() in the grandchild: it may run after the exit
    if (::fork() == 0) {
      ::close(to_parent[0]);
      const pid_t me = ::getpid();
      [[maybe_unused]] ssize_t n = ::write(to_test[1], &me, sizeof me);
      int status = 3;
      {
        rt::Loop loop(1);
        status = loop.run_until_complete([](pid_t watched, int report) -> rt::Awaitable<int> {
          rt::Event gone;
          // Named before the co_await (see runtime/async.hpp on GCC 12).
          std::function<void()> on_exit = [&] { gone.set(); };
          auto watcher = co_await watch_parent_process(watched, std::move(on_exit), 0.02);
          [[maybe_unused]] ssize_t n = ::write(report, "r", 1);
          try {
            co_await rt::wait_for(gone.wait(), 30s);
          } catch (const rt::TimeoutError&) {
            co_return 2;
          }
          co_await watcher->stop();
          n = ::write(report, "x", 1);
          co_return 0;
        }(self, to_test[1]));
      }
      ::_exit(status);
    }
    ::close(to_test[1]);
    char byte;
    while (::read(to_parent[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(to_test[1]);
  ::close(to_parent[0]);
  const int limit_ms = static_cast<int>(std::chrono::milliseconds(testing::kWaitLimit).count());
  // Reads one byte, waiting at most the test limit; 0 when none came.
  auto next_byte = [&] {
    pollfd pfd{to_test[0], POLLIN, 0};
    char byte = 0;
    if (::poll(&pfd, 1, limit_ms) == 1 && ::read(to_test[0], &byte, 1) != 1) byte = 0;
    return byte;
  };
  pid_t grandchild = -1;
  ASSERT_EQ(::read(to_test[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  EXPECT_EQ(next_byte(), 'r');
  ::close(to_parent[1]);  // the parent exits
  ASSERT_EQ(::waitpid(parent, nullptr, 0), parent);
  EXPECT_EQ(next_byte(), 'x');
  int status = -1;
  ASSERT_EQ(::waitpid(grandchild, &status, 0), grandchild);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(to_test[0]);
}

INSTANTIATE_TEST_SUITE_P(Ways, ParentWatchTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "ProcessDescriptor" : "Polling"; });

}  // namespace
}  // namespace zn
