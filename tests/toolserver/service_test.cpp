// The single-repository service manager: "service.json" as written and as
// read (bad files included), and the lifecycle on a real event loop: start,
// stop, the crash limit, a live or dead recorded process, the parent watch
// and the signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "kit/log.hpp"
#include "runtime/async.hpp"
#include "service/service.hpp"
#include "utils/process.hpp"
#include "utils/temp_dir.hpp"

namespace zn {
namespace {

namespace fs = std::filesystem;
using kit::Json;

// Reads in binary so that the tests can compare the file byte for byte. A file that cannot be
// opened gives an empty string, not an error.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Makes the parent directories itself, so a test can plant a file before any manager has created
// the data directory. Earlier content is replaced, and the temporary stream closes at the end of
// its statement, so the bytes are written before the next call reads them.
void plant(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Looks at the direct entries of `dir` only. `dir` must exist, since directory_iterator throws
// otherwise.
bool holds_temp_file(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().ends_with(".tmp")) return true;
  }
  return false;
}

// Matches a part of a message, so callers can leave out what varies between runs, such as process
// ids.
bool any_contains(const std::vector<std::string>& messages, const std::string& part) {
  for (const auto& message : messages) {
    if (message.find(part) != std::string::npos) return true;
  }
  return false;
}

// A process id that no process holds any more: a child that exited and was
// reaped.
pid_t dead_pid() {
  const pid_t child = ::fork();
  // _exit, not exit: the child must not run the test runner's exit handlers or flush the output
  // buffers it inherited.
  if (child == 0) ::_exit(0);
  // Until it is reaped, an exited child remains as a zombie whose id still answers kill(pid, 0).
  // The wait has to come before the id is handed out as dead.
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

class ServiceFileTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // Only a path below the temporary directory: nothing creates it here, which lets the tests see
  // what the manager itself creates, and when.
  fs::path root() const { return dir.path() / "repo"; }
};

TEST_F(ServiceFileTest, ConstructionCreatesNothingAndADefaultRecordRoundTrips) {
  ServiceManager manager(root());
  EXPECT_EQ(manager.data_dir, root() / "memory" / "codebase-index");
  EXPECT_EQ(manager.state_file, manager.data_dir / "service.json");
  log::ScopedCapture capture;
  // A missing file is the normal first run: defaults without any log message, unlike a file that
  // is there but cannot be parsed.
  const ServiceState loaded = manager.load_state();
  EXPECT_EQ(loaded, ServiceState{});
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_FALSE(fs::exists(root()));

  manager.save_state(ServiceState{});
  // Comparing the whole text fixes the member order, the two-space indent, null for unset members
  // and the absence of a final newline.
  EXPECT_EQ(slurp(manager.state_file),
            "{\n  \"status\": \"stopped\",\n  \"pid\": null,\n  \"parent_pid\": null,\n  \"branch\": null,\n"
            "  \"started_at\": null,\n  \"crash_count\": 0,\n  \"last_crash_at\": null,\n  \"socket_path\": null\n}");
  // Mode 0600: the record is readable and writable by its owner alone.
  EXPECT_EQ(fs::status(manager.state_file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(holds_temp_file(manager.data_dir));
  EXPECT_EQ(manager.load_state(), ServiceState{});
}

TEST_F(ServiceFileTest, MembersAreTakenOverAsTheyStand) {
  ServiceManager manager(root());
  // A partial record: the absent status falls back to "stopped" while crash_count is taken as 2.
  // The unknown member is accepted on loading and gone after the next save.
  plant(manager.state_file, R"({"crash_count": 2, "extra": true})");
  ServiceState loaded = manager.load_state();
  EXPECT_EQ(loaded.crash_count, 2);
  EXPECT_EQ(loaded.status, "stopped");
  manager.save_state(loaded);
  EXPECT_EQ(slurp(manager.state_file).find("extra"), std::string::npos);

  // An explicit null is not the same as an absent member: it leaves status without a value instead
  // of giving "stopped".
  plant(manager.state_file, R"({"status": null})");
  EXPECT_FALSE(manager.load_state().status.has_value());

  ServiceState branchy;
  // The file is written in pure ASCII. The bytes c3 a9 are U+00E9 and become one escape; f0 9f 98
  // 80 are U+1F600, above U+FFFF, and become the surrogate pair d83d, de00. Loading must join the
  // pair again to give the same branch.
  branchy.branch = "feature/caf\xc3\xa9-\xf0\x9f\x98\x80";
  manager.save_state(branchy);
  const std::string text = slurp(manager.state_file);
  EXPECT_NE(text.find("caf\\u00e9-\\ud83d\\ude00"), std::string::npos) << text;
  EXPECT_EQ(manager.load_state().branch, branchy.branch);
}

TEST_F(ServiceFileTest, UnreadableFilesGiveTheDefaultsWithAWarning) {
  ServiceManager manager(root());
  // An empty file, a truncated object, valid JSON that is no object, two documents in one file,
  // and a string that is not valid UTF-8.
  const std::vector<std::string> bad = {"",      "{\"status\": \"run",        "[1, 2]", "null", "\"text\"",
                                        "{} {}", "{\"branch\": \"\xff\xfe\"}"};
  for (const std::string& content : bad) {
    plant(manager.state_file, content);
    // A fresh capture for each content, so a warning from an earlier one cannot satisfy the check.
    log::ScopedCapture capture;
    EXPECT_EQ(manager.load_state(), ServiceState{}) << content;
    EXPECT_TRUE(any_contains(capture.messages(log::WARNING), "Failed to load service state")) << content;
  }
}

TEST_F(ServiceFileTest, SaveFailures) {
  {
    ServiceManager manager(root());
    // A regular file where the data directory belongs: the caller hears of it.
    plant(root() / "memory" / "codebase-index", "x");
    EXPECT_THROW(manager.save_state(ServiceState{}), std::system_error);
    // Clears the way for the second half, which needs a real data directory.
    fs::remove(root() / "memory" / "codebase-index");
  }
  ServiceManager manager(root());
  // Here the data directory is usable but a directory sits at the state file's own path. This
  // failure is logged, not thrown, and the temporary file must be removed.
  fs::create_directories(manager.state_file);
  log::ScopedCapture capture;
  EXPECT_NO_THROW(manager.save_state(ServiceState{}));
  EXPECT_TRUE(any_contains(capture.messages(log::ERROR), "Failed to save service state"));
  EXPECT_FALSE(holds_temp_file(manager.data_dir));
}

TEST_F(ServiceFileTest, WithoutARootTheNearestWorkingTreeIsTaken) {
  fs::create_directories(root() / ".git");
  fs::create_directories(root() / "src" / "deep");
  // The working directory belongs to the whole process, so it is put back before the checks; the
  // temporary directory it points to meanwhile is deleted with the fixture.
  const fs::path before = fs::current_path();
  fs::current_path(root() / "src" / "deep");
  const fs::path found = ServiceManager().repo_root;
  // With no working tree around it, the manager takes the current directory itself.
  fs::current_path(dir.path());
  const fs::path outside = ServiceManager().repo_root;
  fs::current_path(before);
  EXPECT_EQ(found, root());
  EXPECT_EQ(outside, dir.path());
  // Both results are alive during the comparison, so differing addresses mean that each call
  // builds its own manager.
  EXPECT_NE(get_service_manager(root()).get(), get_service_manager(root()).get());
}

// ---- lifecycle ------------------------------------------------------------------------------

class ServiceLifecycleTest : public ServiceFileTest {
 protected:
  template <class T>
  T run(rt::Awaitable<T> body) {
    return loop.run_until_complete(std::move(body));
  }
  // One loop for the whole test: wait_for_shutdown and stop run on the same loop as the start
  // before them.
  rt::Loop loop;
};

TEST_F(ServiceLifecycleTest, StartRecordsTheProcessAndStopEndsAtOnce) {
  ServiceManager manager(root());
  // start must carry the crash count and socket path over from the earlier record, not reset them.
  plant(manager.state_file, R"({"crash_count": 1, "socket_path": "/s"})");
  // Without a given parent, start records the process's real one, checked below against getppid.
  ASSERT_TRUE(run(manager.start(std::nullopt, std::string("main"))));
  ServiceState state = manager.load_state();
  EXPECT_EQ(state.status, "running");
  EXPECT_EQ(state.pid, ::getpid());
  EXPECT_EQ(state.parent_pid, ::getppid());
  EXPECT_EQ(state.branch, "main");
  EXPECT_TRUE(state.started_at.has_value());
  EXPECT_EQ(state.crash_count, 1);
  EXPECT_EQ(state.socket_path, "/s");
  ASSERT_TRUE(manager.context.shutdown_event);
  EXPECT_FALSE(manager.context.shutdown_event->is_set());
  EXPECT_EQ(manager.context.state.branch, "main");
  EXPECT_TRUE(manager.is_running());
  // A second start by the same process is no second service.
  EXPECT_TRUE(run(manager.start()));

  // The parent (the test runner) lives: the watcher must still end at once.
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(manager.stop()));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_TRUE(manager.context.shutdown_event->is_set());
  state = manager.load_state();
  EXPECT_EQ(state.status, "stopped");
  EXPECT_FALSE(state.pid.has_value());
  log::ScopedCapture capture;
  // Stopping twice is no error: the second call also returns true and only logs.
  EXPECT_TRUE(run(manager.stop()));
  EXPECT_TRUE(any_contains(capture.messages(log::INFO), "Service already stopped"));
}

TEST_F(ServiceLifecycleTest, ARecordedProcessDecidesWhetherStartProceeds) {
  ServiceManager manager(root());
  // Another live process (the test runner's parent) holds the service.
  ServiceState held;
  held.status = "running";
  // The holder must be alive and must not be this process, whose own id would let start succeed.
  held.pid = ::getppid();
  manager.save_state(held);
  {
    log::ScopedCapture capture;
    EXPECT_FALSE(run(manager.start()));
    EXPECT_TRUE(any_contains(capture.messages(log::ERROR), "Service already running with PID"));
  }
  EXPECT_EQ(manager.load_state(), held);
  // A refused start leaves no shutdown event behind, so the context does not look started.
  EXPECT_FALSE(manager.context.shutdown_event);

  // A dead one with the crash limit reached: warned, refused, file untouched.
  ServiceState stale = held;
  stale.pid = dead_pid();
  // Three is the limit itself: a count of 3 already refuses a restart.
  stale.crash_count = 3;
  manager.save_state(stale);
  {
    log::ScopedCapture capture;
    EXPECT_FALSE(run(manager.start()));
    EXPECT_TRUE(any_contains(capture.messages(log::WARNING), "Stale service state for dead PID"));
    EXPECT_TRUE(any_contains(capture.messages(log::ERROR), "Manual restart required"));
  }
  EXPECT_EQ(manager.load_state(), stale);
  EXPECT_FALSE(manager.can_restart());
  // Clearing the count is enough to lift the refusal; start then replaces the dead process id with
  // its own.
  manager.reset_crash_count();
  EXPECT_TRUE(manager.can_restart());
  EXPECT_TRUE(run(manager.start()));
  EXPECT_EQ(manager.load_state().pid, ::getpid());
  run(manager.stop());
}

TEST_F(ServiceLifecycleTest, CrashAccountingAndStatusCorrection) {
  ServiceManager manager(root());
  {
    log::ScopedCapture capture;
    for (int i = 0; i < 3; ++i) manager.record_crash();
    EXPECT_EQ(capture.messages(log::ERROR),
              (std::vector<std::string>{"Service crashed (count: 1/3)", "Service crashed (count: 2/3)",
                                        "Service crashed (count: 3/3)"}));
  }
  EXPECT_FALSE(manager.can_restart());
  EXPECT_TRUE(manager.load_state().last_crash_at.has_value());
  manager.reset_crash_count();
  EXPECT_EQ(manager.load_state().crash_count, 0);
  {
    log::ScopedCapture capture;
    const std::string before = slurp(manager.state_file);
    // With the count already zero, a reset neither logs nor changes the file.
    manager.reset_crash_count();
    EXPECT_TRUE(capture.messages().empty());
    EXPECT_EQ(slurp(manager.state_file), before);
  }

  ServiceState state;
  state.status = "running";
  state.pid = dead_pid();
  manager.save_state(state);
  EXPECT_FALSE(manager.is_running());
  EXPECT_EQ(manager.load_state().status, "running");  // is_running corrects nothing
  // Unlike is_running, get_status corrects a "running" record whose process is dead, both in its
  // answer and in the file.
  const Json status = manager.get_status();
  EXPECT_EQ(status["status"], "stopped");
  EXPECT_TRUE(status["pid"].is_null());
  EXPECT_EQ(status["data_dir"], manager.data_dir.string());
  EXPECT_EQ(manager.load_state().status, "stopped");

  // The process id is still the dead one, yet "starting" is reported as it stands.
  state.status = "starting";
  manager.save_state(state);
  EXPECT_EQ(manager.get_status()["status"], "starting");
  // kill(2) takes 0 as the caller's process group and -1 as every process it may signal, so a
  // plain probe could find both alive.
  EXPECT_FALSE(is_process_alive(0));
  EXPECT_FALSE(is_process_alive(-1));
}

TEST_F(ServiceLifecycleTest, TheParentsExitSetsTheShutdownEvent) {
  // A child of this test stands in for the editor that started the service.
  const pid_t parent = spawn_detached({"sleep", "300"}, SpawnOptions{});
  ServiceManager manager(root());
  // Set before start, so the watch uses it: 0.05 s leaves room for about 200 checks within the ten
  // seconds allowed below.
  manager.context.config.service.parent_check_interval_s = kit::Json(0.05);
  ASSERT_TRUE(run(manager.start(static_cast<int64_t>(parent))));
  EXPECT_EQ(manager.load_state().parent_pid, parent);
  ::kill(parent, SIGKILL);
  // The killed child must be reaped, or its id would live on as a zombie's.
  int status = 0;
  ::waitpid(parent, &status, 0);
  log::ScopedCapture capture;
  run(rt::wait_for(manager.wait_for_shutdown(), std::chrono::seconds(10)));
  EXPECT_TRUE(manager.context.shutdown_event->is_set());
  EXPECT_TRUE(any_contains(capture.messages(log::INFO), "exited, initiating shutdown"));
  EXPECT_EQ(manager.load_state().status, "running");  // until stop
  EXPECT_TRUE(run(manager.stop()));
  EXPECT_EQ(manager.load_state().status, "stopped");
}

TEST_F(ServiceLifecycleTest, SignalsSetTheShutdownEvent) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    // A root for each signal, so the second round does not meet the first one's record.
    ServiceManager manager(root() / std::to_string(signal_number));
    // start has to succeed before the signal is sent: the default action of either signal would
    // end the test program.
    ASSERT_TRUE(run(manager.start()));
    log::ScopedCapture capture;
    // The signal is raised inside the coroutine, while the loop is running. The manager is passed
    // by reference and outlives the run.
    auto raise_and_wait = [](ServiceManager& m, int number) -> rt::Awaitable<void> {
      ::kill(::getpid(), number);
      co_await rt::wait_for(m.wait_for_shutdown(), std::chrono::seconds(10));
    };
    run(raise_and_wait(manager, signal_number));
    EXPECT_TRUE(manager.context.shutdown_event->is_set());
    EXPECT_TRUE(any_contains(capture.messages(log::INFO),
                             "Received signal " + std::to_string(signal_number) + ", initiating shutdown"));
    run(manager.stop());
  }
}

}  // namespace
}  // namespace zn
