// Shared pieces of the agent set-up tests: a temporary project with a
// private home directory, file helpers, a snapshot of a whole tree (to show
// that a run changed nothing), and a real write failure that works even for
// root (a file-size limit).
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "utils/temp_dir.hpp"
#include "support/flavour.hpp"

namespace zn::testing {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

inline mode_t mode_of(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Everything below `root` (links not followed, ".git" left out): relative
// path -> kind, bytes or link target, and permission bits.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(fs::symlink_status(root))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it.depth() == 0 && it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    const fs::path rel = it->path().lexically_relative(root);
    const auto status = it->symlink_status();
    std::string value = "mode " + std::to_string(mode_of(it->path())) + " ";
    if (fs::is_symlink(status))
      value += "link -> " + fs::read_symlink(it->path()).string();
    else if (fs::is_directory(status))
      value += "dir";
    else
      value += "file " + read_file(it->path());
    out[rel.string()] = value;
  }
  return out;
}

// A project directory and a home directory of its own for one test, and a
// PATH on which the program is found (as once it is installed), so that the
// agents' server entries name it by its bare name.
class ProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_env_ = std::make_unique<ScopedEnv>("HOME", home_.path().string());
    root_ = project_.path();
    fs::create_symlink(ZN_PROGRAM_PATH, bin_.path() / "zelto-norvak");
    const char* path = std::getenv("PATH");
    path_env_ = std::make_unique<ScopedEnv>("PATH", bin_.path().string() + ":" + (path != nullptr ? path : ""));
  }

  fs::path path(const std::string& rel) const { return root_ / rel; }
  void write(const std::string& rel, const std::string& content) const { write_file(root_ / rel, content); }
  std::string read(const std::string& rel) const { return read_file(root_ / rel); }
  bool exists(const std::string& rel) const { return fs::exists(fs::symlink_status(root_ / rel)); }

  TempDir project_;
  TempDir home_;
  TempDir outside_;  // where planted links point
  TempDir bin_;      // on PATH: "zelto-norvak", a link to the program
  fs::path root_;
  std::unique_ptr<ScopedEnv> home_env_;
  std::unique_ptr<ScopedEnv> path_env_;
};

// While it lives, writing a file beyond `bytes` fails with EFBIG (SIGXFSZ is
// ignored for the scope). Unlike a read-only directory this fails for root too.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  struct rlimit saved_ {};
  sighandler_t old_handler_ = SIG_DFL;
};

// Permission bits do not stop root; tests that need a refusal by permission
// skip under root.
inline bool running_as_root() { return ::geteuid() == 0; }

}  // namespace zn::testing
