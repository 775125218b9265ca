// A socket directory that is not this user's private one, as a user meets it
// from the command line: the commands that start the daemon say which
// directory it is and why it cannot be used, at once, and start nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kit/files.hpp"
#include "support/daemon_sandbox.hpp"
#include "transport/socket.hpp"

namespace zn::transport {
namespace {

namespace fs = std::filesystem;
using testing::DaemonSandbox;

TEST(SquattedSocketDirectory, TheStartingCommandsSayWhichDirectoryAndWhy) {
  struct Squat {
    const char* name;
    std::function<void(const fs::path& dir, const fs::path& scratch)> make;
    std::string reason;
    bool needs_root;
    std::string remedy;  // the start of what the commands say to do
  };
  const std::vector<Squat> squats = {
      {"a link to a private directory",
       [](const fs::path& dir, const fs::path& scratch) {
         fs::create_directories(scratch / "real");
         fs::permissions(scratch / "real", fs::perms::owner_all, fs::perm_options::replace);
         fs::create_directory_symlink(scratch / "real", dir);
       },
       "it is a symbolic link", false, " is a link to "},
      {"another user's directory",
       [](const fs::path& dir, const fs::path&) {
         fs::create_directory(dir);
         fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
         ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
       },
       "owned by uid 65534, not " + std::to_string(::geteuid()), true,
       " belongs to nobody (uid 65534), not to this user"},
  };
  struct Command {
    std::vector<std::string> args;
    const char* printed;  // what stands before the reason on standard error
  };
  const std::vector<Command> commands = {
      {{"start"}, "Failed to start daemon: Unsafe socket directory "},
      {{"daemon", "start"}, "Failed to start daemon: Unsafe socket directory "},
  };
  for (const Squat& squat : squats) {
    if (squat.needs_root && ::geteuid() != 0) continue;
    for (const Command& command : commands) {
      SCOPED_TRACE(std::string(squat.name) + ": " + command.args.front());
      DaemonSandbox box;
      const fs::path repo = box.make_repo("project");
      fs::create_directories(box.dir() / "s");
      const fs::path dir = get_socket_dir();
      ASSERT_EQ(dir.parent_path(), box.dir() / "s");
      squat.make(dir, box.dir() / "scratch");

      const auto started = std::chrono::steady_clock::now();
      const CapturedRun run = box.program(command.args, repo);
      // No daemon is started to fail out of sight, so nothing is waited for.
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
      EXPECT_EQ(run.returncode, 1);
      const std::string expected = command.printed + dir.string() + ": " + squat.reason;
      EXPECT_NE(run.stderr_bytes.find(expected), std::string::npos) << run.stderr_bytes;
      EXPECT_NE(run.stderr_bytes.find("What to do: " + dir.string() + squat.remedy), std::string::npos)
          << run.stderr_bytes;
      EXPECT_FALSE(box.daemon_pid().has_value());
      const std::optional<std::string> log = kit::read_file_if_exists(box.log_dir() / "service.log");
      if (command.args.front() == "start") {
        ASSERT_TRUE(log.has_value());
        EXPECT_NE(log->find(dir.string() + ": " + squat.reason), std::string::npos) << *log;
      }
      // The status names the folder, whose it is and what to do, and never
      // offers a start that can only fail.
      const CapturedRun status = box.program({"status"}, repo);
      EXPECT_NE(status.stdout_bytes.find("Error:       Unsafe socket directory " + dir.string() + ": " + squat.reason),
                std::string::npos)
          << status.stdout_bytes;
      EXPECT_NE(status.stdout_bytes.find("What to do:  " + dir.string() + squat.remedy), std::string::npos)
          << status.stdout_bytes;
      EXPECT_EQ(status.stdout_bytes.find("Start with"), std::string::npos) << status.stdout_bytes;
    }
  }
}

}  // namespace
}  // namespace zn::transport
