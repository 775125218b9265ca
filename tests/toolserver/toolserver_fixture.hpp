// Shared set-up of the standalone server tests: a small git repository in a
// temporary folder (Python sources, a text file, a symbolic link), HOME and
// the XDG configuration inside that folder, an event loop, and helpers that
// call the server's tools and decode their one text item.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "kit/json.hpp"
#include "runtime/async.hpp"
#include "storage/repository/repository.hpp"
#include "toolserver/toolserver.hpp"
#include "utils/process.hpp"
#include "utils/temp_dir.hpp"

namespace zn::testing {

namespace fs = std::filesystem;
using kit::Json;

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The fixture repository: a.py, pkg/b.py, pkg/c.ts, notes.txt and the link
// link.py -> a.py, committed on "main".
inline void make_fixture_repo(const fs::path& root) {
  write_file(root / "a.py", "def alpha():\n    return beta()\n\n\ndef beta():\n    return 1\n");
  write_file(root / "pkg" / "b.py", "class Gamma:\n    def delta(self):\n        return 2\n");
  write_file(root / "pkg" / "c.ts", "export function epsilon(): number {\n  return 3;\n}\n");
  write_file(root / "notes.txt", "plain notes\n");
  fs::create_symlink("a.py", root / "link.py");
  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"git", "init", "-q", "-b", "main"},
        {"git", "add", "-A"},
        {"git", "-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m", "fixture"}}) {
    const CapturedRun r = run_captured(step, root, 60.0);
    if (r.returncode != 0) throw std::runtime_error("git failed: " + r.stderr_bytes);
  }
}

// HOME and XDG_CONFIG_HOME point into the test's folder for its lifetime.
class ScopedHome {
 public:
  explicit ScopedHome(const fs::path& home) {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    fs::create_directories(home / ".config");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  }
  ~ScopedHome() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class ToolServerFixture : public ::testing::Test {
 protected:
  ToolServerFixture() : home_(dir_.path() / "home") {
    root_ = dir_.path() / "repo";
    fs::create_directories(root_);
    make_fixture_repo(root_);
    fs::create_directories(data_dir());
    repository_ = create_repository(data_dir() / "index.db");
    server_ = std::make_shared<MCPServer>(repository_, root_);
  }
  ~ToolServerFixture() override {
    loop_.run_until_complete(server_->cleanup());
    repository_->close();
  }

  fs::path data_dir() const { return root_ / "memory" / "codebase-index"; }

  // The one text item of a call, as the agent receives it.
  std::string call_text(const std::string& name, Json arguments = Json::object()) {
    auto body = [](std::shared_ptr<MCPServer> server, std::string n, Json a) -> rt::Awaitable<std::string> {
      auto items = co_await server->call_tool(std::move(n), std::move(a));
      if (items.size() != 1) throw std::runtime_error("expected one content item");
      co_return items.front().text;
    };
    return loop_.run_until_complete(body(server_, name, std::move(arguments)));
  }
  Json call(const std::string& name, Json arguments = Json::object()) {
    return kit::json_loads(call_text(name, std::move(arguments)));
  }
  // A forced re-index, waited for when it was accepted.
  Json reindex(Json arguments) {
    arguments["action"] = "reindex";
    Json reply = call("status", std::move(arguments));
    loop_.run_until_complete(server_->wait_reindex());
    return reply;
  }

  testing::TempDir dir_;
  ScopedHome home_;
  fs::path root_;
  rt::Loop loop_;
  std::shared_ptr<Repository> repository_;
  std::shared_ptr<MCPServer> server_;
};

}  // namespace zn::testing
