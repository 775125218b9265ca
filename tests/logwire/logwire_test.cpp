// Log directory, the early file log, rotation with numbered backups and the
// exact line format, retention clean-up, and the queued set-up.
#include "logwire/logwire.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "kit/regex.hpp"
#include "utils/temp_dir.hpp"

namespace zn::logwire {
namespace {

namespace fs = std::filesystem;
using zn::testing::ScopedEnv;
using zn::testing::TempDir;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(read_file(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void set_age(const fs::path& p, double days) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= static_cast<time_t>(days * 86400);
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

void touch(const fs::path& p, double age_days) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
  set_age(p, age_days);
}

// Isolates HOME and the state directory, and pins local time to UTC.
class LogwireTest : public ::testing::Test {
 protected:
  LogwireTest()
      : home_("HOME", (tmp_ / "home").string()),
        xdg_("XDG_STATE_HOME", (tmp_ / "state").string()),
        tz_("TZ", "UTC"),
        console_("ZELTO_LOG_CONSOLE", std::nullopt) {
    ::tzset();
  }
  ~LogwireTest() override {
    shutdown_logging();
    log::root_logger().clear_handlers();
    log::root_logger().set_level(log::WARNING);
  }
  TempDir tmp_;
  ScopedEnv home_, xdg_, tz_, console_;
};

// ---- directory ---------------------------------------------------------------

TEST_F(LogwireTest, LogDirFromXdgStateHomeOrHome) {
  {
    ScopedEnv xdg("XDG_STATE_HOME", "/var/tmp/st");
    EXPECT_EQ(get_log_dir(), fs::path("/var/tmp/st/zelto-norvak/logs"));
  }
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv xdg("XDG_STATE_HOME", value);
    EXPECT_EQ(get_log_dir(), tmp_.path() / "home/.local/state/zelto-norvak/logs");
  }
  EXPECT_FALSE(fs::exists(tmp_ / "home"));  // nothing is created
}

// The log directory is never relative: a relative XDG_STATE_HOME is ignored
// (the XDG rules call it invalid), and a relative home is an error, not logs
// written into whatever directory a process started in.
TEST_F(LogwireTest, LogDirIsNeverRelative) {
  for (const char* relative : {"state", "./st", "../st"}) {
    ScopedEnv xdg("XDG_STATE_HOME", std::string(relative));
    EXPECT_EQ(get_log_dir(), tmp_.path() / "home/.local/state/zelto-norvak/logs") << relative;
  }
  ScopedEnv xdg("XDG_STATE_HOME", std::string("rel"));
  ScopedEnv home("HOME", std::string("some/where"));
  EXPECT_THROW(get_log_dir(), std::runtime_error);
  EXPECT_THROW(init_logging(), std::runtime_error);
}

// ---- early file log (each scenario in a fresh child process: it happens once per process) ----

TEST_F(LogwireTest, InitLoggingOncePerProcess) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const fs::path dir = tmp_ / "state/zelto-norvak/logs";
  EXPECT_EXIT(
      {
        // A regular file where a directory is needed: the error reaches the caller, nothing is set up.
        fs::create_directories(tmp_ / "state");
        std::ofstream(tmp_ / "state/zelto-norvak") << "in the way";
        try {
          init_logging();
          std::_Exit(10);
        } catch (const std::system_error&) {
        }
        if (get_current_log_path()) std::_Exit(11);
        fs::remove(tmp_ / "state/zelto-norvak");
        // Now it succeeds and creates the whole chain.
        if (init_logging() != dir / "service.log") std::_Exit(12);
        if (get_current_log_path() != dir / "service.log") std::_Exit(13);
        // A later call sets up nothing: no mcp.log, no level change.
        if (init_logging("mcp.log", log::DEBUG) != dir / "mcp.log") std::_Exit(14);
        if (get_current_log_path() != dir / "service.log") std::_Exit(15);
        get_logger("zelto_norvak.daemon.shim").info("shim started");
        get_logger("zelto_norvak.daemon.shim").debug("not written");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(dir / "mcp.log"));
  auto lines = lines_of(dir / "service.log");
  ASSERT_EQ(lines.size(), 2u);
  const std::string date = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})";
  auto matches = [](const std::string& pattern, const std::string& line) {
    return kit::Regex::compile(pattern).fullmatch(line).has_value();
  };
  EXPECT_TRUE(matches(
      date + " - zelto_norvak\\.logwire - INFO - Logging initialized to " + (dir / "service.log").string(), lines[0]))
      << lines[0];
  EXPECT_TRUE(matches(date + " - zelto_norvak\\.daemon\\.shim - INFO - shim started", lines[1])) << lines[1];
}

TEST_F(LogwireTest, InitLoggingAtWarningWritesNoStartLine) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const fs::path file = tmp_ / "state/zelto-norvak/logs/service.log";
  EXPECT_EXIT(
      {
        init_logging("service.log", log::WARNING);
        get_logger("zelto_norvak.x").info("dropped");
        get_logger("zelto_norvak.x").warning("kept");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" - zelto_norvak.x - WARNING - kept"));
}

// ---- rotation ----------------------------------------------------------------

log::LogRecord record_at(std::string message, int level = log::INFO) {
  // 2025-03-04 09:15:02 UTC
  return log::LogRecord{"zelto_norvak.logwire", level, std::move(message), 1741079702.5, {}};
}

TEST_F(LogwireTest, RotatesToNumberedBackupsAtTheLimit) {
  const fs::path file = tmp_ / "service.log";
  const std::string line0 = "2025-03-04 09:15:02 - zelto_norvak.logwire - INFO - line 00";
  const int64_t line_bytes = static_cast<int64_t>(line0.size()) + 1;
  // Three lines fit; the fourth would reach the limit.
  auto handler = _make_rotating_handler(file, 3 * line_bytes + 1, 3, log::INFO);
  EXPECT_TRUE(fs::exists(file));  // opened at once
  EXPECT_EQ(handler->level(), log::INFO);
  for (int i = 0; i < 15; ++i) handler->emit(record_at(fmt::format("line {:02d}", i)));

  auto expect_lines = [&](const fs::path& p, std::vector<int> numbers) {
    std::string want;
    for (int n : numbers) want += fmt::format("2025-03-04 09:15:02 - zelto_norvak.logwire - INFO - line {:02d}\n", n);
    EXPECT_EQ(read_file(p), want) << p;
  };
  expect_lines(file, {12, 13, 14});
  expect_lines(tmp_ / "service.log.1", {9, 10, 11});
  expect_lines(tmp_ / "service.log.2", {6, 7, 8});
  expect_lines(tmp_ / "service.log.3", {3, 4, 5});
  EXPECT_FALSE(fs::exists(tmp_ / "service.log.4"));  // the oldest is gone
}

TEST_F(LogwireTest, RotationEdgeCases) {
  // A line longer than the limit goes whole into an empty file.
  auto small = _make_rotating_handler(tmp_ / "a.log", 10, 2, log::DEBUG);
  small->emit(record_at("far longer than ten bytes"));
  EXPECT_EQ(lines_of(tmp_ / "a.log").size(), 1u);
  EXPECT_FALSE(fs::exists(tmp_ / "a.log.1"));
  small->emit(record_at("next"));
  EXPECT_TRUE(fs::exists(tmp_ / "a.log.1"));
  EXPECT_EQ(lines_of(tmp_ / "a.log").size(), 1u);

  // Limit 0: never rotates. No backups: the file is only reopened.
  auto never = _make_rotating_handler(tmp_ / "b.log", 0, 3, log::DEBUG);
  auto none = _make_rotating_handler(tmp_ / "c.log", 10, 0, log::DEBUG);
  for (int i = 0; i < 5; ++i) {
    never->emit(record_at("x"));
    none->emit(record_at("x"));
  }
  EXPECT_EQ(lines_of(tmp_ / "b.log").size(), 5u);
  EXPECT_EQ(lines_of(tmp_ / "c.log").size(), 5u);
  EXPECT_FALSE(fs::exists(tmp_ / "b.log.1"));
  EXPECT_FALSE(fs::exists(tmp_ / "c.log.1"));

  // Existing content is kept and appended to; an error text follows its message.
  std::ofstream(tmp_ / "d.log") << "old\n";
  auto append = _make_rotating_handler(tmp_ / "d.log", 0, 1, log::DEBUG);
  auto with_error = record_at("failed", log::ERROR);
  with_error.exc_text = "std::runtime_error: boom";
  append->emit(with_error);
  EXPECT_EQ(read_file(tmp_ / "d.log"),
            "old\n2025-03-04 09:15:02 - zelto_norvak.logwire - ERROR - failed\nstd::runtime_error: boom\n");

  EXPECT_THROW(_make_rotating_handler(tmp_ / "missing/x.log", 0, 1, log::DEBUG), std::system_error);
}

// ---- retention ---------------------------------------------------------------

TEST_F(LogwireTest, CleanupDeletesOnlyOldLogFiles) {
  const fs::path dir = tmp_ / "logs";
  touch(dir / "a.log", 8);
  touch(dir / "fresh.log", 6);
  touch(dir / "service.log.3", 10);
  touch(dir / "notes.txt", 30);
  touch(dir / "sub/old.log", 8);
  touch(dir / "x.log/inner.log", 8);  // a directory named like a log: searched, not deleted
  set_age(dir / "x.log", 30);
  touch(dir / "a.log.b.log", 9);                // matches both patterns: counted once
  touch(dir / "edge.log", 7.0 - 60.0 / 86400);  // a minute short of the limit
  touch(tmp_ / "target.txt", 9);
  fs::create_symlink(tmp_ / "target.txt", dir / "link.log");
  fs::create_directories(tmp_ / "elsewhere");
  touch(tmp_ / "elsewhere/outside.log", 9);
  fs::create_directory_symlink(tmp_ / "elsewhere", dir / "dirlink");  // not followed

  EXPECT_EQ(cleanup_old_logs(dir, 7), 6);
  for (auto gone : {"a.log", "service.log.3", "sub/old.log", "x.log/inner.log", "a.log.b.log", "link.log"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / gone))) << gone;
  for (auto kept : {"fresh.log", "notes.txt", "x.log", "edge.log"}) EXPECT_TRUE(fs::exists(dir / kept)) << kept;
  EXPECT_TRUE(fs::exists(tmp_ / "target.txt"));  // the link went, not its target
  EXPECT_TRUE(fs::exists(tmp_ / "elsewhere/outside.log"));

  touch(dir / "recent.log", 1.0 / 86400);
  EXPECT_EQ(cleanup_old_logs(dir, 0), 3);  // recent.log, fresh.log, edge.log

  EXPECT_EQ(cleanup_old_logs(tmp_ / "nope", 7), 0);
  EXPECT_FALSE(fs::exists(tmp_ / "nope"));
  // Absent: the log directory.
  touch(tmp_ / "state/zelto-norvak/logs/daemon.log.1", 8);
  EXPECT_EQ(cleanup_old_logs(), 1);
}

TEST_F(LogwireTest, CleanupSkipsWhatItCannotDelete) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  const fs::path dir = tmp_ / "logs";
  touch(dir / "a.log", 8);
  touch(dir / "locked/b.log", 8);
  touch(dir / "sealed/c.log", 8);
  fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);  // cannot delete inside
  fs::permissions(dir / "sealed", fs::perms::none);                                // cannot read
  EXPECT_EQ(cleanup_old_logs(dir, 7), 1);
  fs::permissions(dir / "locked", fs::perms::owner_all);
  fs::permissions(dir / "sealed", fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(dir / "locked/b.log"));
  EXPECT_TRUE(fs::exists(dir / "sealed/c.log"));
}

// ---- queued set-up -------------------------------------------------------------

TEST_F(LogwireTest, QueuedSetupWritesThroughTheListener) {
  const fs::path dir = tmp_ / "q";
  ServiceLogSettings settings;
  settings.log_level = "debug";
  log::Logger& root = setup_logging(settings, dir, "x.log");
  EXPECT_EQ(&root, &log::root_logger());
  EXPECT_EQ(root.level(), log::DEBUG);
  EXPECT_EQ(get_current_log_path(), dir / "x.log");
  ASSERT_EQ(root.handlers().size(), 1u);

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) get_logger("zelto_norvak.t").debug(fmt::format("t{} m{}", t, i));
    });
  for (auto& th : threads) th.join();
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    get_logger("zelto_norvak.t").exception("failed");
  }
  shutdown_logging();
  EXPECT_EQ(get_current_log_path(), std::nullopt);

  auto lines = lines_of(dir / "x.log");
  ASSERT_EQ(lines.size(), 1u + 200 + 2);
  EXPECT_TRUE(
      lines[0].ends_with(" - root - INFO - Logging initialized: " + (dir / "x.log").string() + " (level=debug)"))
      << lines[0];
  EXPECT_TRUE(lines[201].ends_with(" - zelto_norvak.t - ERROR - failed"));
  EXPECT_EQ(lines[202], "std::runtime_error: boom");
}

TEST_F(LogwireTest, QueuedSetupLevelsAndRotation) {
  struct Case {
    std::string level;
    int expected;
    bool start_line;
  } cases[] = {{"Warning", log::WARNING, false}, {"verbose", log::INFO, true}, {"ERROR", log::ERROR, false}};
  for (const auto& c : cases) {
    const fs::path dir = tmp_ / ("lv-" + c.level);
    ServiceLogSettings settings;
    settings.log_level = c.level;
    setup_logging(settings, dir);
    EXPECT_EQ(log::root_logger().level(), c.expected);
    get_logger("zelto_norvak.t").warning("w");
    shutdown_logging();
    auto lines = lines_of(dir / "service.log");
    ASSERT_EQ(lines.size(), c.start_line ? 2u : (c.expected <= log::WARNING ? 1u : 0u)) << c.level;
    if (c.start_line) {
      EXPECT_TRUE(lines[0].ends_with("(level=" + c.level + ")"));
    }
  }

  // A fraction of a megabyte: 0.0002 MiB is 209 bytes (truncated), with 2 backups.
  ServiceLogSettings small;
  small.log_max_size_mb = 0.0002;
  small.log_backup_count = 2;
  const fs::path dir = tmp_ / "rot";
  setup_logging(small, dir);
  for (int i = 0; i < 20; ++i) get_logger("zelto_norvak.t").warning(fmt::format("message {:02d}", i));
  shutdown_logging();
  EXPECT_TRUE(fs::exists(dir / "service.log.1"));
  EXPECT_TRUE(fs::exists(dir / "service.log.2"));
  EXPECT_FALSE(fs::exists(dir / "service.log.3"));
  for (auto name : {"service.log", "service.log.1", "service.log.2"}) EXPECT_LE(fs::file_size(dir / name), 209u);
}

TEST_F(LogwireTest, SettingUpAgainMovesLoggingAndKeepsWhatWasQueued) {
  ServiceLogSettings settings;
  setup_logging(settings, tmp_ / "one");
  for (int i = 0; i < 100; ++i) get_logger("zelto_norvak.t").info(fmt::format("first {}", i));
  setup_logging(settings, tmp_ / "two");
  get_logger("zelto_norvak.t").info("second");
  shutdown_logging();
  auto one = lines_of(tmp_ / "one/service.log");
  auto two = lines_of(tmp_ / "two/service.log");
  EXPECT_EQ(one.size(), 101u);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_TRUE(two[1].ends_with(" - second"));
}

TEST_F(LogwireTest, WorkerLogging) {
  ServiceLogSettings settings;
  setup_worker_logging(settings, tmp_ / "D", "abc");
  EXPECT_EQ(get_current_log_path(), tmp_ / "D/abc/worker.log");
  shutdown_logging();
  EXPECT_EQ(lines_of(tmp_ / "D/abc/worker.log").size(), 1u);
  for (auto bad : {"", ".", "..", "../x", "a/b"})
    EXPECT_THROW(setup_worker_logging(settings, tmp_ / "D", bad), std::invalid_argument) << bad;
  EXPECT_FALSE(fs::exists(tmp_ / "x"));
}

TEST_F(LogwireTest, ConsoleCopyOnlyForExactlyOne) {
  for (std::optional<std::string> value :
       {std::optional<std::string>("1"), std::optional<std::string>("0"), std::optional<std::string>("true"),
        std::optional<std::string>("1 "), std::optional<std::string>()}) {
    ScopedEnv console("ZELTO_LOG_CONSOLE", value);
    ::testing::internal::CaptureStderr();
    setup_logging(ServiceLogSettings{}, tmp_ / "console");
    get_logger("zelto_norvak.t").warning("to the console?");
    shutdown_logging();
    std::string err = ::testing::internal::GetCapturedStderr();
    bool expected = value && *value == "1";
    EXPECT_EQ(err.find(" - zelto_norvak.t - WARNING - to the console?\n") != std::string::npos, expected)
        << (value ? *value : "<unset>") << ": " << err;
  }
}

TEST_F(LogwireTest, FullQueueDropsWithAWarningAtMostOncePerInterval) {
  ServiceLogSettings settings;
  settings.log_queue_size = 1;
  setup_logging(settings, tmp_ / "full");
  shutdown_logging();  // the queue handler stays, with nobody draining its queue
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) get_logger("zelto_norvak.t").warning("w");  // 1 queued, 4 dropped
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "WARNING: Log queue full, dropped 1 messages. This may indicate a logging bottleneck.\n");

  // Without a bound nothing is dropped.
  settings.log_queue_size = 0;
  setup_logging(settings, tmp_ / "unbounded");
  shutdown_logging();
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 50; ++i) get_logger("zelto_norvak.t").warning("w");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// ---- who may read the logs -------------------------------------------------------

mode_t mode_of(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The logs name every repository and quote what went wrong: the state
// folder, the log folders and the log files are the user's alone, by every
// set-up and after a rotation, whatever the umask; folders and files that an
// older build made readable to others are narrowed.
TEST_F(LogwireTest, FoldersAndFilesAreTheUsersAlone) {
  const mode_t old_mask = ::umask(022);
  const fs::path state = tmp_ / "state/zelto-norvak";
  const fs::path logs = state / "logs";
  fs::create_directories(logs / "old");
  ::chmod(state.c_str(), 0755);
  ::chmod(logs.c_str(), 0755);
  ::chmod((logs / "old").c_str(), 0755);
  std::ofstream(logs / "old/worker.log") << "before\n";
  ::chmod((logs / "old/worker.log").c_str(), 0644);
  ServiceLogSettings settings;
  settings.log_max_size_mb = 0.0001;  // 104 bytes: the second line rotates
  struct Road {
    std::string what;
    std::function<void()> set_up;
    std::vector<fs::path> folders;
    fs::path file;
  };
  const std::vector<Road> roads = {
      {"service log", [&] { setup_logging(settings); }, {state, logs}, logs / "service.log"},
      {"worker log",
       [&] { setup_worker_logging(settings, logs, "abc"); },
       {logs, logs / "abc"},
       logs / "abc/worker.log"},
      {"older worker log",
       [&] { setup_worker_logging(settings, logs, "old"); },
       {logs / "old"},
       logs / "old/worker.log"},
      {"a folder of its own",
       [&] { setup_logging(settings, tmp_ / "elsewhere/logs", "x.log"); },
       {tmp_ / "elsewhere/logs"},
       tmp_ / "elsewhere/logs/x.log"},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.what);
    road.set_up();
    get_logger("zelto_norvak.t").warning(std::string(120, 'w'));
    shutdown_logging();
    for (const fs::path& folder : road.folders) EXPECT_EQ(mode_of(folder), 0700u) << folder;
    EXPECT_EQ(mode_of(road.file), 0600u);
    const fs::path backup = road.file.string() + ".1";
    EXPECT_TRUE(fs::exists(backup));
    EXPECT_EQ(mode_of(backup), 0600u);
  }
  ::umask(old_mask);
}

// A log file is opened as the index files are: a link, a second name, a
// FIFO or a folder at its name, or a link at the log folder, is refused with
// the name and what stands there, and nothing is written through it.
TEST_F(LogwireTest, LinksAndSecondNamesAreRefused) {
  const fs::path logs = tmp_ / "state/zelto-norvak/logs";
  const fs::path target = tmp_ / "elsewhere/target.txt";
  struct Form {
    std::string what;
    std::function<void()> plant;  // in the log folder, or as it
    std::string said;
  };
  const std::vector<Form> forms = {
      {"a link at the file", [&] { fs::create_symlink(target, logs / "service.log"); }, "is a symbolic link"},
      {"a second name of the file", [&] { fs::create_hard_link(target, logs / "service.log"); },
       "has 2 names (a hard link)"},
      {"a FIFO at the file", [&] { ASSERT_EQ(::mkfifo((logs / "service.log").c_str(), 0600), 0); }, "is a FIFO"},
      {"a folder at the file", [&] { fs::create_directory(logs / "service.log"); }, "is a folder"},
      {"a link at the log folder",
       [&] {
         fs::remove(logs);
         fs::create_directory_symlink(target.parent_path(), logs);
       },
       "is a symbolic link"},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.what);
    fs::remove_all(tmp_ / "state");
    fs::remove_all(tmp_ / "elsewhere");
    fs::create_directories(logs);
    fs::create_directories(target.parent_path());
    std::ofstream(target) << "theirs\n";
    form.plant();
    try {
      setup_logging(ServiceLogSettings{});
      ADD_FAILURE() << "set up through " << form.what;
      shutdown_logging();
    } catch (const std::system_error& e) {
      EXPECT_NE(std::string(e.what()).find(form.said), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(logs.string()), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_file(target), "theirs\n");
    EXPECT_FALSE(fs::exists(target.parent_path() / "service.log"));
  }
}

// What is logged is redacted as what is handed out: a setting's value, an
// error text quoting a file.
TEST_F(LogwireTest, WhatIsLoggedIsRedacted) {
  const std::string token = std::string("ghp_") + "Zq8Wm2Rt6Yp1Lk5Nb9Vc3Xs7Qa4Ed0Fr2Tg6";
  const std::string password = std::string("Tr0ub4dor") + "&3xqZ";
  ServiceLogSettings settings;
  const fs::path dir = tmp_ / "r";
  setup_logging(settings, dir, "x.log");
  get_logger("zelto_norvak.config").warning("Invalid value for context.default_token_budget: '" + token + "'");
  get_logger("zelto_norvak.t").error("connect failed: postgres://app:" + password + "@db/prod");
  shutdown_logging();
  const std::string text = read_file(dir / "x.log");
  EXPECT_EQ(text.find(token.substr(4)), std::string::npos) << text;
  EXPECT_EQ(text.find(password), std::string::npos) << text;
  EXPECT_NE(text.find("default_token_budget: '[REDACTED]'"), std::string::npos) << text;
  EXPECT_NE(text.find("postgres://app:[REDACTED]@db/prod"), std::string::npos) << text;
}

// Every test binary runs with XDG folders of its own (the shared test
// entry): the service log of a test, and of any program it starts, lands
// there, never in the user's own state folder.
TEST(TestIsolation, TheLogFolderIsTheRunsOwn) {
  const fs::path own = fs::path(std::getenv("XDG_STATE_HOME")).parent_path();
  EXPECT_EQ(own.filename().string().rfind("zn-tests-", 0), 0u) << own;
  for (const char* name : {"XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
    EXPECT_EQ(fs::path(std::getenv(name)), own / name) << name;
    EXPECT_TRUE(fs::is_directory(own / name)) << name;
  }
  EXPECT_EQ(get_log_dir(), own / "XDG_STATE_HOME" / "zelto-norvak" / "logs");
}

}  // namespace
}  // namespace zn::logwire
