// scripts/setup as a new user meets it: its install step puts the built
// program where a new login shell finds it (checked with a new login shell in
// a clean environment), and its build step shows the build tool's progress and,
// when the build fails, the compiler's errors. The user's own case runs as an
// ordinary user: as "nobody" when the tests run as root.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kit/text.hpp"
#include "setup_fixture.hpp"
#include "support/daemon_sandbox.hpp"
#include "utils/process.hpp"
#include "support/flavour.hpp"

namespace zn::cli {
namespace {

namespace fs = std::filesystem;
using zn::testing::TempDir;
using zn::testing::write_file;

constexpr uid_t kNobody = 65534;

std::string script() { return (fs::path(ZN_SOURCE_DIR) / "scripts" / "setup").string(); }

// argv in a clean environment holding only `env`, as an ordinary user (this
// one, or "nobody" when this one is root).
CapturedRun as_user(const std::vector<std::string>& env, const std::vector<std::string>& argv, const fs::path& cwd) {
  std::vector<std::string> full;
  if (::geteuid() == 0) full = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  full.insert(full.end(), {"env", "-i"});
  full.insert(full.end(), env.begin(), env.end());
  full.insert(full.end(), argv.begin(), argv.end());
  return run_captured(full, cwd, 120.0);
}

// What `command -v zelto-norvak` finds in a new login shell of that user.
std::string new_shell_finds(const fs::path& home) {
  const CapturedRun run = as_user({"HOME=" + home.string(), "PATH=/usr/bin:/bin"},
                                  {"bash", "-lc", "command -v zelto-norvak || true"}, home);
  return kit::strip(run.stdout_bytes);
}

class SetupScript : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ordinary user must reach the home below the temporary directory, and
    // the script and the program wherever the source tree lies: copies here.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    fs::create_directories(home_);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(home_.c_str(), kNobody, kNobody), 0);
    }
    fs::copy_file(script(), script_);
    fs::permissions(script_, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    const CapturedRun copy =
        run_captured({"install", "-m", "0755", "-s", ZN_PROGRAM_PATH, program_.string()}, dir_.path(), 60.0);
    ASSERT_EQ(copy.returncode, 0) << copy.stderr_bytes;
  }
  // A home as `useradd -m` makes it: Debian's profile puts ~/.local/bin on
  // PATH when that folder exists at login.
  void give_default_profile() {
    std::string profile = "if [ -d \"$HOME/.local/bin\" ] ; then\n    PATH=\"$HOME/.local/bin:$PATH\"\nfi\n";
    write_file(home_ / ".profile", profile);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown((home_ / ".profile").c_str(), kNobody, kNobody), 0);
    }
  }
  CapturedRun install(const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env = {"HOME=" + home_.string(), "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return as_user(env, {"bash", script_.string(), "--install-program", program_.string()}, home_);
  }

  TempDir dir_;
  fs::path home_ = dir_.path() / "home";
  fs::path script_ = dir_.path() / "setup";
  fs::path program_ = dir_.path() / "zelto-norvak";
};

TEST_F(SetupScript, InstallsForAUserWhereANewShellFindsIt) {
  give_default_profile();
  const fs::path target = home_ / ".local" / "bin" / "zelto-norvak";
  CapturedRun run = install();
  ASSERT_EQ(run.returncode, 0) << run.stderr_bytes;
  EXPECT_EQ(new_shell_finds(home_), target.string());
  // The shell that ran it did not have the folder on its PATH yet.
  EXPECT_EQ(run.stderr_bytes, "setup: installed " + target.string() + "\nsetup: a new shell finds " + target.string() +
                                  "; this one does not yet: open a new shell, or run: export PATH=\"" +
                                  target.parent_path().string() + ":$PATH\"\n");
  const CapturedRun version = run_captured({target.string(), "--version"}, home_, 30.0);
  EXPECT_TRUE(kit::starts_with(version.stdout_bytes, "zelto-norvak ")) << version.stdout_bytes;

  // Again: nothing to do, the file is the same one.
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  run = install();
  EXPECT_EQ(run.returncode, 0);
  EXPECT_EQ(run.stderr_bytes.find("installed"), std::string::npos) << run.stderr_bytes;
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(SetupScript, SaysHowToReachTheProgramWhenANewShellWouldNotFindIt) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    fs::path bin;
  };
  const std::vector<Case> cases = {
      {"a home whose profile does not add ~/.local/bin", {}, home_ / ".local" / "bin"},
      {"a prefix", {"ZN_INSTALL_PREFIX=" + (home_ / "prefix").string()}, home_ / "prefix" / "bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CapturedRun run = install(c.env);
    ASSERT_EQ(run.returncode, 0) << run.stderr_bytes;
    EXPECT_TRUE(fs::exists(c.bin / "zelto-norvak"));
    // A machine may have another installation on the default PATH.
    const std::string other = new_shell_finds(home_);
    const std::string advice =
        other.empty() ? "setup: " + c.bin.string() +
                            " is not on the PATH of a new shell: add this line to ~/.profile, then open a new "
                            "shell:\nsetup:   export PATH=\"" +
                            c.bin.string() + ":$PATH\"\n"
                      : "setup: a new shell finds another zelto-norvak first: " + other + "; remove it, or put " +
                            c.bin.string() + " before it on PATH\n";
    EXPECT_NE(run.stderr_bytes.find(advice), std::string::npos) << run.stderr_bytes;
  }
  // A prefix that cannot be made: the failure shows, and the status is not 0.
  write_file(home_ / "file", "");
  const CapturedRun failed = install({"ZN_INSTALL_PREFIX=" + (home_ / "file").string()});
  EXPECT_NE(failed.returncode, 0);
  EXPECT_NE(failed.stderr_bytes.find("Not a directory"), std::string::npos) << failed.stderr_bytes;
}

// The build step on a small CMake project: progress from the build tool, the
// compiler's own chatter kept aside, its errors shown when the build fails.
TEST(SetupBuild, ShowsProgressAndTheErrorsOfAFailedBuild) {
  TempDir dir;
  const fs::path src = dir.path() / "src";
  write_file(src / "CMakeLists.txt",
             "cmake_minimum_required(VERSION 3.16)\nproject(tiny C)\nadd_executable(tiny a.c b.c c.c)\n");
  write_file(src / "a.c", "#warning \"chatter that stays in the log\"\nint a(void) { return 1; }\n");
  write_file(src / "b.c", "int b(void) { return 2; }\n");
  write_file(src / "c.c", "int a(void); int b(void);\nint main(void) { return a() + b() - 3; }\n");
  const fs::path build = dir.path() / "build";
  const CapturedRun configure =
      run_captured({"cmake", "-S", src.string(), "-B", build.string(), "-G", "Ninja"}, dir.path(), 120.0);
  ASSERT_EQ(configure.returncode, 0) << configure.stdout_bytes << configure.stderr_bytes;

  CapturedRun run = run_captured({"bash", script(), "--build", build.string(), "tiny"}, dir.path(), 120.0);
  ASSERT_EQ(run.returncode, 0) << run.stderr_bytes;
  EXPECT_EQ(run.stdout_bytes, "");
  EXPECT_EQ(run.stderr_bytes,
            "setup: building tiny\nsetup: building: 25% (1 of 4 steps)\nsetup: building: 50% (2 of 4 steps)\n"
            "setup: building: 75% (3 of 4 steps)\nsetup: building: 100% (4 of 4 steps)\nsetup: built tiny\n");

  run = run_captured({"bash", script(), "--build", build.string(), "tiny"}, dir.path(), 120.0);
  EXPECT_EQ(run.stderr_bytes, "setup: building tiny\nsetup: tiny is up to date\n");

  write_file(src / "b.c", "int b(void) { return 2 }\n");
  run = run_captured({"bash", script(), "--build", build.string(), "tiny"}, dir.path(), 120.0);
  EXPECT_EQ(run.returncode, 1);
  EXPECT_NE(run.stderr_bytes.find("FAILED: "), std::string::npos) << run.stderr_bytes;
  EXPECT_NE(run.stderr_bytes.find("b.c:1:"), std::string::npos) << run.stderr_bytes;
  EXPECT_NE(run.stderr_bytes.find("error:"), std::string::npos);
  EXPECT_TRUE(kit::ends_with(run.stderr_bytes, "setup: building tiny failed (its errors above)\n"));
}

// A project whose sources are globbed with CONFIGURE_DEPENDS, as this one's
// are: at every build ninja first re-checks the globbed directories
// ("[0/2] Re-checking globbed directories..."), which is no build. Run in a
// fresh shell, as `scripts/run` runs it for a user.
TEST(SetupBuild, AnUpToDateBuildOfAGlobbedProjectSaysSo) {
  TempDir dir;
  const fs::path src = dir.path() / "src";
  write_file(src / "CMakeLists.txt",
             "cmake_minimum_required(VERSION 3.16)\nproject(tiny C)\n"
             "file(GLOB srcs CONFIGURE_DEPENDS \"${CMAKE_SOURCE_DIR}/*.c\")\nadd_executable(tiny ${srcs})\n");
  write_file(src / "a.c", "int main(void) { return 0; }\n");
  const fs::path build = dir.path() / "build";
  const CapturedRun configure =
      run_captured({"cmake", "-S", src.string(), "-B", build.string(), "-G", "Ninja"}, dir.path(), 120.0);
  ASSERT_EQ(configure.returncode, 0) << configure.stdout_bytes << configure.stderr_bytes;
  auto fresh_shell = [&] {
    return run_captured({"env", "-i", "HOME=" + dir.path().string(), "PATH=/usr/bin:/bin", "bash", "-c",
                         "bash \"$0\" --build \"$1\" tiny", script(), build.string()},
                        dir.path(), 120.0);
  };
  CapturedRun run = fresh_shell();
  ASSERT_EQ(run.returncode, 0) << run.stderr_bytes;
  EXPECT_TRUE(kit::ends_with(run.stderr_bytes, "setup: built tiny\n")) << run.stderr_bytes;
  for (int again = 0; again < 2; ++again) {
    run = fresh_shell();
    EXPECT_EQ(run.returncode, 0);
    EXPECT_EQ(run.stderr_bytes, "setup: building tiny\nsetup: tiny is up to date\n");
  }
  // A new source is a build again.
  write_file(src / "b.c", "int b(void) { return 2; }\n");
  run = fresh_shell();
  EXPECT_TRUE(kit::ends_with(run.stderr_bytes, "setup: built tiny\n")) << run.stderr_bytes;
}

}  // namespace
}  // namespace zn::cli

namespace zn::cli {
namespace {

// The progress lines of scripts/run, from the worker's index status: a pass
// that has not counted its files yet is "starting", not "idle, 0%".
TEST(RunProgress, LinesFromTheIndexStatus) {
  const std::string progress = (fs::path(ZN_SOURCE_DIR) / "scripts" / "progress-line").string();
  struct Case {
    std::string status;  // the JSON on standard input
    std::string line;
  };
  const std::vector<Case> cases = {
      {R"({"status": "indexing", "phase": "idle", "progress": 0, "files_indexed": 0, "symbols_indexed": 0})",
       "indexing|indexing, starting, 0 files, 0 symbols"},
      {R"({"status": "indexing", "progress": 0})", "indexing|indexing, starting, 0 files, 0 symbols"},
      {R"({"status": "indexing", "phase": "indexing files", "progress": 40, "files_indexed": 12,
           "symbols_indexed": 90})",
       "indexing|indexing, indexing files, 40%, 12 files, 90 symbols"},
      {R"({"status": "indexing", "phase": "creating edges", "phase_detail": "3/9", "progress": 85,
           "files_indexed": 20, "symbols_indexed": 150})",
       "indexing|indexing, creating edges (3/9), 85%, 20 files, 150 symbols"},
      {R"({"status": "ready", "progress": 100, "files_indexed": 20, "symbols_indexed": 150})",
       "ready|ready, 100%, 20 files, 150 symbols"},
      {R"({"status": "error", "progress": 0, "files_indexed": 5, "error": "database or disk is full"})",
       "error|error, 0%, 5 files, 0 symbols, database or disk is full"},
      {R"({"error": "Failed to start worker"})", "failed|Failed to start worker"},
      {"not json", "unreadable|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const CapturedRun run =
        run_captured({"bash", "-c", "printf '%s' \"$1\" | python3 \"$0\"", progress, c.status}, ZN_SOURCE_DIR, 30.0);
    EXPECT_EQ(run.returncode, 0) << run.stderr_bytes;
    EXPECT_EQ(run.stdout_bytes, c.line + "\n");
  }
}

}  // namespace
}  // namespace zn::cli

namespace zn::cli {
namespace {

// After scripts/run, the daemon that serves is the installed program, not the
// build tree's: in the main job and when it runs a command of the program.
// The real scripts run on a stand-in project whose one target copies the
// built program where the build tree keeps it.
TEST(RunScript, TheDaemonItStartsIsTheInstalledProgram) {
  TempDir dir;
  const fs::path tree = dir.path() / "tree";
  fs::create_directories(tree / "scripts");
  for (const char* name : {"run", "setup", "progress-line"})
    fs::copy_file(fs::path(ZN_SOURCE_DIR) / "scripts" / name, tree / "scripts" / name);
  fs::create_directory_symlink(fs::path(ZN_SOURCE_DIR) / "third_party", tree / "third_party");
  write_file(tree / "CMakeLists.txt",
             "cmake_minimum_required(VERSION 3.16)\nproject(standin NONE)\n"
             "add_custom_target(zelto-norvak COMMAND \"${CMAKE_COMMAND}\" -E copy \"" +
                 std::string(ZN_PROGRAM_PATH) + "\" \"${CMAKE_BINARY_DIR}/zelto-norvak\")\n");
  testing::DaemonSandbox box;
  testing::ScopedEnv real_worker("NORVAK_TEST_WORKER", std::nullopt);
  const fs::path prefix = dir.path() / "prefix";
  testing::ScopedEnv install_prefix("ZN_INSTALL_PREFIX", prefix.string());
  const fs::path installed = prefix / "bin" / "zelto-norvak";
  const fs::path repo = box.dir() / "repo";
  fs::create_directories(repo);
  ASSERT_EQ(run_captured({"git", "init", "-q", repo.string()}, repo, 30.0).returncode, 0);
  write_file(repo / "app.py", "def main():\n    return 1\n");

  auto daemon_program = [&]() -> std::string {
    const std::optional<pid_t> pid = box.daemon_pid();
    if (!pid) return "(no daemon)";
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(*pid) + "/exe", ec);
    return ec ? "(unreadable)" : exe.string();
  };
  const std::string run_script = (tree / "scripts" / "run").string();
  const std::vector<std::vector<std::string>> commands = {{}, {"start"}};
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(args.empty() ? "the main job" : "scripts/run " + kit::join(args, " "));
    box.stop_daemon();
    std::vector<std::string> argv = {"bash", run_script};
    argv.insert(argv.end(), args.begin(), args.end());
    const CapturedRun run = run_captured(argv, repo, 240.0);
    ASSERT_EQ(run.returncode, 0) << run.stdout_bytes << run.stderr_bytes;
    EXPECT_TRUE(fs::exists(installed));
    EXPECT_EQ(daemon_program(), installed.string()) << run.stderr_bytes;
    // Standard output is the program's alone.
    EXPECT_EQ(run.stdout_bytes.find(installed.string() + "\n"), std::string::npos) << run.stdout_bytes;
  }
}

}  // namespace
}  // namespace zn::cli
