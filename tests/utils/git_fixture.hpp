// Real git repositories in temporary directories, with commits at set dates.
// For tests only.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "utils/process.hpp"
#include "utils/temp_dir.hpp"

namespace zn::testing {

// Keeps git away from the user's own configuration and home.
class GitIsolation : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<TempDir>();
    ::setenv("HOME", home_->path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_->path() / ".config").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_TERMINAL_PROMPT", "0", 1);
  }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<TempDir> home_;
};

// Runs git in `cwd` as a user runs it (outside the system's git runner),
// with `env` (by default, Ann as author and committer) before it.
inline CapturedRun run_git(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                           std::vector<std::string> env = {"GIT_AUTHOR_NAME=Ann", "GIT_AUTHOR_EMAIL=ann@example.com",
                                                           "GIT_COMMITTER_NAME=Ann",
                                                           "GIT_COMMITTER_EMAIL=ann@example.com"},
                           double timeout_s = 60.0) {
  std::vector<std::string> argv = {"env"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back("git");
  argv.insert(argv.end(), args.begin(), args.end());
  return run_captured(argv, cwd, timeout_s);
}

class GitRepo {
 public:
  static int64_t days_ago(double days) { return static_cast<int64_t>(std::time(nullptr) - days * 86400); }

  GitRepo() { git({"init", "-q", "-b", "main"}); }

  const std::filesystem::path& root() const { return dir_.path(); }

  // Runs git in the repository; the test fails when git fails.
  std::string git(const std::vector<std::string>& args, int64_t date = 0, const std::string& author = "Ann Author",
                  const std::string& email = "ann@example.com") const {
    int64_t when = date ? date : days_ago(1);
    std::string stamp = "@" + std::to_string(when) + " +0000";
    auto run = run_git(root(), args,
                       {"GIT_AUTHOR_NAME=" + author, "GIT_AUTHOR_EMAIL=" + email, "GIT_COMMITTER_NAME=" + author,
                        "GIT_COMMITTER_EMAIL=" + email, "GIT_AUTHOR_DATE=" + stamp, "GIT_COMMITTER_DATE=" + stamp},
                       30.0);
    EXPECT_EQ(run.returncode, 0) << "git failed: " << run.stderr_bytes;
    return run.stdout_bytes;
  }

  void write(const std::string& rel, const std::string& content) const {
    auto p = root() / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  // Stages everything and commits; returns the full commit name.
  std::string commit(const std::string& message, int64_t date = 0, const std::string& author = "Ann Author",
                     const std::string& email = "ann@example.com") const {
    git({"add", "-A"}, date, author, email);
    git({"commit", "-q", "--allow-empty", "-m", message}, date, author, email);
    std::string head = git({"rev-parse", "HEAD"});
    return head.substr(0, head.size() - 1);
  }

 private:
  TempDir dir_;
};

}  // namespace zn::testing
