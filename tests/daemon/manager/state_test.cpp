// The daemon's files and records: the exact text of "daemon.json", reading it
// back whatever lies at its place, the atomic owner-only write, the singleton
// lock, the pool's records and the time arithmetic of idle times.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "daemon/manager/manager.hpp"
#include "kit/log.hpp"
#include "utils/temp_dir.hpp"

namespace zn::daemon {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Runs DaemonManager against real files: the fixture points the configuration and socket variables
// into a temporary folder, so a manager built in a test resolves its state folder there and the
// user's own is left alone. The tests put bytes at the state file's path, or read them back, with
// the fixture's own helpers, so loading and saving are each checked apart from the other. The
// environment has to be set before a manager is constructed, which the fixture's members ensure.
// Restart counts, pool order and time differences are plain values and are tested without the
// fixture.
class DaemonFiles : public ::testing::Test {
 protected:
  DaemonFiles()
      : config_("XDG_CONFIG_HOME", (dir_ / "config").string()),
        sockets_("NORVAK_TEST_SOCKET_BASE", (dir_ / "s").string()) {}

  // Bypasses save_state, so a test can plant bytes that no save would produce. Binary mode and
  // truncation leave exactly these bytes in the file.
  void write_state(const std::string& bytes) {
    fs::create_directories(state_dir());
    std::ofstream(state_dir() / "daemon.json", std::ios::binary | std::ios::trunc) << bytes;
  }
  // Spelled out here instead of taken from the manager, so that comparing the two is a real check.
  fs::path state_dir() const { return dir_ / "config" / "zelto-norvak"; }
  // A file that cannot be opened reads as an empty string, so a missing file looks the same as an
  // empty one.
  std::string read(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Must stay declared before the two variables: members are initialized in declaration order, and
  // both take their paths from it. Destruction runs in reverse, so the folder outlives them.
  TempDir dir_;
  ScopedEnv config_;
  ScopedEnv sockets_;
};

TEST_F(DaemonFiles, StateFileTextIsExact) {
  DaemonManager manager;
  EXPECT_EQ(manager.state_dir, state_dir());
  EXPECT_TRUE(fs::is_directory(state_dir()));

  // Fields without a value are written as null, not left out, and the text ends without a newline.
  DaemonState empty;
  manager.save_state(empty);
  EXPECT_EQ(read(manager.state_file),
            "{\n  \"status\": \"stopped\",\n  \"pid\": null,\n  \"identity\": null,\n  \"started_at\": null,\n"
            "  \"workers\": {}\n}");

  DaemonState full;
  full.status = "running";
  full.pid = 42;
  full.identity = "0b9c6f6e-8a55-4b1e-9d3c-4c1f0b7a2e10";
  full.started_at = "2026-01-02T03:04:05.000006";
  full.workers["/r/\xc3\xa9t\xc3\xa9"] = {{"socket_path", "/tmp/x.sock"}, {"started_at", "2026-01-02T03:04:05"}};
  manager.save_state(full);
  EXPECT_EQ(read(manager.state_file),
            "{\n  \"status\": \"running\",\n  \"pid\": 42,\n  \"identity\": \"0b9c6f6e-8a55-4b1e-9d3c-4c1f0b7a2e10\",\n"
            "  \"started_at\": \"2026-01-02T03:04:05.000006\",\n  \"workers\": {\n    \"/r/\\u00e9t\\u00e9\": {\n"
            "      \"socket_path\": \"/tmp/x.sock\",\n      \"started_at\": \"2026-01-02T03:04:05\"\n    }\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat(manager.state_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Read back to the same record, non-ASCII keys included.
  const DaemonState back = manager.load_state();
  EXPECT_EQ(back.to_dict(), full.to_dict());

  // The dict is a copy.
  Json copy = full.to_dict();
  copy["workers"].clear();
  EXPECT_EQ(full.workers.size(), 1u);
}

TEST_F(DaemonFiles, LoadStateSurvivesWhateverLiesThere) {
  DaemonManager manager;
  struct Case {
    const char* name;
    std::optional<std::string> content;  // absent: no file
    bool warning;
    const char* status;
    std::optional<int64_t> pid;
  };
  // Three outcomes: nothing or only blanks means no state and no warning; text that does not
  // parse, or is not an object, warns; an object is taken field by field, and a field of the wrong
  // kind falls back quietly. So the string "12" does not become pid 12, while pid 7 is kept beside
  // an unknown key.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, false, "stopped", std::nullopt},
      {"empty", "", false, "stopped", std::nullopt},
      {"blanks", " \n\t\n", false, "stopped", std::nullopt},
      {"not json", "{status: running", true, "stopped", std::nullopt},
      {"not an object", "[1, 2]", true, "stopped", std::nullopt},
      {"a bare string", "\"running\"", true, "stopped", std::nullopt},
      {"not utf-8", "{\"status\": \"run\xff\"}", true, "stopped", std::nullopt},
      {"status only", "{\"status\": \"running\"}", false, "running", std::nullopt},
      {"wrong kinds", "{\"status\": 3, \"pid\": \"12\", \"workers\": []}", false, "stopped", std::nullopt},
      {"extra keys", "{\"status\": \"running\", \"pid\": 7, \"extra\": 1}", false, "running", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(manager.state_file);
    if (c.content) write_state(*c.content);
    // A new capture for each row, so a warning counts only for the row that caused it.
    log::ScopedCapture capture;
    const DaemonState state = manager.load_state();
    EXPECT_EQ(state.status, c.status);
    EXPECT_EQ(state.pid, c.pid);
    // Both halves matter: the "wrong kinds" row supplies an empty array, which would pass a check
    // for emptiness alone.
    EXPECT_TRUE(state.workers.is_object() && state.workers.empty());
    bool warned = false;
    // rfind from position 0 is a prefix test; the rest of the message may vary.
    for (const auto& m : capture.messages(log::WARNING)) warned |= m.rfind("Failed to load daemon state: ", 0) == 0;
    EXPECT_EQ(warned, c.warning);
  }

  // Members of other keys are gone after the next save.
  write_state("{\"status\": \"running\", \"extra\": {\"a\": 1}}");
  manager.save_state(manager.load_state());
  EXPECT_EQ(read(manager.state_file).find("extra"), std::string::npos);

  // A directory or a link in its place: defaults, with a warning, and the
  // link's target is not read.
  fs::remove(manager.state_file);
  fs::create_directories(manager.state_file);
  EXPECT_EQ(manager.load_state().status, "stopped");
  fs::remove(manager.state_file);
  // The target says "running", so reading "stopped" through the link shows that the target was not
  // used.
  std::ofstream(dir_ / "elsewhere.json") << "{\"status\": \"running\"}";
  fs::create_symlink(dir_ / "elsewhere.json", manager.state_file);
  // Opened after the directory case, so the warning found below must come from the link.
  log::ScopedCapture capture;
  EXPECT_EQ(manager.load_state().status, "stopped");
  EXPECT_FALSE(capture.messages(log::WARNING).empty());
}

TEST_F(DaemonFiles, SaveStateRecreatesItsDirectoryAndFailsWithoutDamage) {
  DaemonManager manager;
  // The constructor has already made the folder, so it is removed here to leave the making of it
  // to save_state.
  fs::remove_all(state_dir());
  DaemonState state;
  state.status = "running";
  manager.save_state(state);
  EXPECT_EQ(manager.load_state().status, "running");

  if (::geteuid() != 0) {
    // A directory that cannot be written: logged, the old file unchanged, no
    // temporary file left. (Root writes anyway, so only for other users.)
    const std::string before = read(manager.state_file);
    // Read and execute still allow the old file to be read, but no entry can be created or renamed
    // in the folder.
    fs::permissions(state_dir(), fs::perms::owner_read | fs::perms::owner_exec);
    log::ScopedCapture capture;
    state.status = "stopping";
    manager.save_state(state);
    // Restored before the checks, so that the folder can be removed again when the test ends.
    fs::permissions(state_dir(), fs::perms::owner_all);
    EXPECT_EQ(read(manager.state_file), before);
    EXPECT_FALSE(capture.messages(log::ERROR).empty());
  }
  for (const auto& entry : fs::directory_iterator(state_dir()))
    EXPECT_EQ(entry.path().filename().string().rfind(".daemon_", 0), std::string::npos) << entry.path();
}

// The state folder is the user's alone whatever the umask, also when an
// older build made it readable to others; a link there (the user's
// dotfiles) is followed.
TEST_F(DaemonFiles, StateDirectoryIsTheUsersAlone) {
  // Under this mask a plain mkdir with mode 0777 gives 0755, so 0700 cannot come from the mask.
  // The mask belongs to the whole process and is put back at the end.
  const mode_t old_mask = ::umask(022);
  // stat follows links, so this gives the mode of a link's target; a failure gives 0, which never
  // equals 0700.
  const auto mode_of = [](const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  {
    DaemonManager manager;
    EXPECT_EQ(mode_of(state_dir()), 0700u);
  }
  ::chmod(state_dir().c_str(), 0755);
  {
    DaemonManager manager;
    EXPECT_EQ(mode_of(state_dir()), 0700u);
  }
  fs::remove_all(state_dir());
  fs::create_directories(dir_ / "dotfiles" / "zelto-norvak");
  ::chmod((dir_ / "dotfiles" / "zelto-norvak").c_str(), 0755);
  fs::create_directory_symlink(dir_ / "dotfiles" / "zelto-norvak", state_dir());
  {
    DaemonManager manager;
    DaemonState state;
    state.status = "running";
    manager.save_state(state);
    EXPECT_EQ(manager.load_state().status, "running");
    EXPECT_EQ(mode_of(dir_ / "dotfiles" / "zelto-norvak"), 0700u);
  }
  ::umask(old_mask);
}

TEST_F(DaemonFiles, StateDirectoryFallsBackToHome) {
  ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", (dir_ / "h").string());
  // The call creates the folder as well as naming it, as the next check shows.
  EXPECT_EQ(DaemonManager::_get_state_dir(), dir_ / "h" / ".config" / "zelto-norvak");
  EXPECT_TRUE(fs::is_directory(dir_ / "h" / ".config" / "zelto-norvak"));
}

TEST_F(DaemonFiles, SingletonLockIsExclusiveAndNotInherited) {
  DaemonManager first;
  DaemonManager second;
  fs::create_directories(state_dir());
  // Content placed beforehand shows at the end that locking neither truncates nor replaces the
  // file.
  std::ofstream(state_dir() / "daemon.lock") << "left by someone";

  EXPECT_TRUE(first._acquire_singleton_lock());
  EXPECT_FALSE(second._acquire_singleton_lock());  // another open of the file, same process
  EXPECT_FALSE(first._acquire_singleton_lock());   // a second acquisition never shares the first
  EXPECT_TRUE(first.holds_singleton_lock());

  // A child started now (exec'd, as the daemon starts git) holds nothing
  // once its parent lets go.
  int exec_seen[2];
  // Between fork and exec the child holds copies of the parent's descriptors, the lock's included.
  // The close-on-exec write end closes at exec, so once the parent has closed its own copy, the
  // read below waits for that moment. Without the wait, the release could be tested too early.
  ASSERT_EQ(::pipe2(exec_seen, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(exec_seen[1]);
  char byte;
  EXPECT_EQ(::read(exec_seen[0], &byte, 1), 0);  // end of file: the child has exec'd
  ::close(exec_seen[0]);
  first._release_singleton_lock();
  first._release_singleton_lock();  // a second release does nothing
  // The child is still sleeping here, so success means that it did not keep the lock.
  EXPECT_TRUE(second._acquire_singleton_lock());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  second._release_singleton_lock();
  EXPECT_TRUE(fs::exists(state_dir() / "daemon.lock"));
  EXPECT_EQ(read(state_dir() / "daemon.lock"), "left by someone");
}

TEST(DaemonRecords, RestartCountingAndPoolOrder) {
  // Three restarts are allowed and the fourth is refused; a reset makes room again.
  WorkerHandle handle;
  EXPECT_TRUE(handle.record_restart());
  EXPECT_TRUE(handle.record_restart());
  EXPECT_TRUE(handle.record_restart());
  EXPECT_FALSE(handle.record_restart());
  handle.reset_restart_count();
  EXPECT_TRUE(handle.record_restart());

  WorkerPool pool;
  auto make = [](std::string key, int count) {
    auto h = std::make_shared<WorkerHandle>();
    h->repo_path = std::move(key);
    h->restart_count = count;
    return h;
  };
  pool.put(make("/a", 0));
  pool.put(make("/b", 0));
  pool.put(make("/c", 0));
  pool.put(make("/a", 5));  // replaced in place
  pool.erase("/b");
  pool.put(make("/b", 0));  // a returning key comes last
  std::vector<std::string> order;
  for (const auto& h : pool.handles()) order.push_back(h->repo_path);
  // The order goes /a /b /c, unchanged by replacing /a, then /a /c after the erase, then /a /c /b.
  EXPECT_EQ(order, (std::vector<std::string>{"/a", "/c", "/b"}));
  EXPECT_EQ(pool.find("/a")->restart_count, 5);
}

TEST(DaemonRecords, SecondsBetweenLocalTimes) {
  struct Case {
    const char* earlier;
    const char* later;
    double seconds;
  };
  // The rows cross a year's end with a fraction, a leap day (28 February to 1 March 2024 is two
  // days) and the first day of year 1. The last has its times reversed and must give -1, not 0 or
  // 1.
  const std::vector<Case> cases = {
      {"2026-01-01T00:00:00", "2026-01-01T01:00:00", 3600.0},
      {"2025-12-31T23:59:59.5", "2026-01-01T00:00:00", 0.5},
      {"2024-02-28T12:00:00", "2024-03-01T12:00:00", 2 * 86400.0},  // leap day
      {"0001-01-01T00:00:00", "0001-01-02T00:00:00", 86400.0},
      {"2026-01-01T00:00:01", "2026-01-01T00:00:00", -1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.earlier);
    EXPECT_DOUBLE_EQ(seconds_between(DateTime::parse_iso(c.earlier), DateTime::parse_iso(c.later)), c.seconds);
  }
  const std::string now = now_iso();
  // A time with whole seconds has 19 characters; a point and six digits make it 26.
  EXPECT_EQ(now.size() == 19 || now.size() == 26, true) << now;
  EXPECT_EQ(now[10], 'T');
}

}  // namespace
}  // namespace zn::daemon
