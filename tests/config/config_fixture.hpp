// A test fixture that gives every configuration test its own HOME and
// XDG_CONFIG_HOME under a fresh temporary directory and no ZELTO_* variables,
// restoring the environment afterwards. Tests never see the user's home.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "kit/log.hpp"

// Gives each test a private directory tree and a controlled environment, then puts both back.
// SetUp makes the tree and records each variable before changing it, set_env and unset_env add to
// the same record, and TearDown replays it before deleting the tree. A variable that SetUp did not
// record must therefore be changed through those two methods to be restored. The static helpers
// work apart from that state, on files and on captured log records.
extern char** environ;

namespace zn::config::testing {

namespace fs = std::filesystem;

// The message of the ConfigKeyError the call raises.
inline std::string refusal(const std::function<void()>& call) {
  try {
    // Only ConfigKeyError becomes text; another exception passes through and fails the test, so an
    // I/O error is not taken for a refusal.
    call();
  } catch (const ConfigKeyError& e) {
    return e.what();
  }
  return "(no refusal)";
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in this buffer, so root_ can be taken only after the call.
    std::string tmpl = (fs::temp_directory_path() / "zn-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "xdg");
    save_var("HOME");
    save_var("XDG_CONFIG_HOME");
    // The names are collected first because unsetenv changes the array that environ points to
    // while it would be walked.
    std::vector<std::string> zelto;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      if (entry.rfind("ZELTO_", 0) == 0) zelto.push_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& name : zelto) {
      save_var(name);
      ::unsetenv(name.c_str());
    }
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "xdg").c_str(), 1);
  }

  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      // An empty optional means the variable did not exist, which differs from one set to an empty
      // text.
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    // Variables set by the test and not saved before.
    for (const auto& name : set_by_test_) {
      if (saved_.count(name) == 0) ::unsetenv(name.c_str());
    }
    std::error_code ec;
    // A test may leave a folder without write permission, which would block the removal. The
    // error_code overloads keep a cleanup problem from throwing.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(root_, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(root_, ec);
  }

  void set_env(const std::string& name, const std::string& value) {
    // Only the first change is recorded; saving again would store the test's own value as the
    // original.
    if (saved_.count(name) == 0) save_var(name);
    set_by_test_.push_back(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset_env(const std::string& name) {
    if (saved_.count(name) == 0) save_var(name);
    ::unsetenv(name.c_str());
  }

  fs::path root() const { return root_; }
  fs::path repo() const { return root_ / "repo"; }
  fs::path repo_file() const { return get_default_config_path(repo()); }
  fs::path global_file() const { return root_ / "xdg" / "zelto-norvak" / "config.yaml"; }

  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static unsigned mode_of(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    // The mask drops the file type and keeps the permission bits, so a plain file with st_mode
    // 0100600 gives 0600.
    return st.st_mode & 07777;
  }
  // Names in a directory that look like leftover temporary files of a save.
  static std::vector<std::string> temp_files(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error_code overload a missing folder gives an empty list instead of an exception.
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      std::string name = entry.path().filename().string();
      if (name.rfind(".config_", 0) == 0) out.push_back(name);
    }
    return out;
  }

  static std::vector<std::string> warnings(const zn::log::ScopedCapture& capture) {
    std::vector<std::string> out;
    for (const auto& record : capture.records()) {
      if (record.level == zn::log::WARNING && record.name == "zelto_norvak.config") {
        out.push_back(record.message);
      }
    }
    return out;
  }

 private:
  void save_var(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_[name] = v != nullptr ? std::optional<std::string>(v) : std::nullopt;
  }

  fs::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
  std::vector<std::string> set_by_test_;
};

}  // namespace zn::config::testing
