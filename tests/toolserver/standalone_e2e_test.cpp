// The end-to-end session of the standalone server: the official MCP
// TypeScript SDK client (standalone_e2e.cjs beside this file) starts the
// program with ZELTO_NORVAK_TOOLSERVER naming a copy of a small Go
// repository, with HOME and the XDG directories in a temporary directory.
//
// The SDK is looked for in ZN_E2E_NODE_MODULES, else in
// third_party/node_modules (where scripts/setup installs it from the lock
// file).
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "toolserver_fixture.hpp"
#include "support/flavour.hpp"

namespace zn {
namespace {

namespace fs = std::filesystem;

fs::path sdk_modules() {
  if (const char* dir = std::getenv("ZN_E2E_NODE_MODULES"); dir != nullptr && *dir != '\0') return dir;
  return fs::path(ZN_SOURCE_DIR) / "third_party" / "node_modules";
}

TEST(StandaloneEndToEnd, SdkClientSession) {
  testing::TempDir dir;
  testing::ScopedHome home(dir.path() / "home");
  const fs::path repo = dir.path() / "greet";
  fs::copy(fs::path(ZN_TESTDATA_DIR) / "e2e" / "repo", repo, fs::copy_options::recursive);
  const fs::path modules = sdk_modules();
  ASSERT_TRUE(fs::exists(modules / "@modelcontextprotocol" / "sdk" / "package.json"))
      << "the MCP SDK is not installed in " << modules.string()
      << ": run scripts/setup, or point ZN_E2E_NODE_MODULES at a node_modules directory holding "
         "@modelcontextprotocol/sdk";
  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"git", "init", "-q", "-b", "main"},
        {"git", "add", "-A"},
        {"git", "-c", "user.name=e2e", "-c", "user.email=e2e@example.com", "commit", "-q", "-m", "fixture"}}) {
    const CapturedRun r = run_captured(step, repo, 60.0);
    ASSERT_EQ(r.returncode, 0) << r.stderr_bytes;
  }
  ::setenv("NODE_PATH", modules.c_str(), 1);
  const CapturedRun session =
      run_captured({"node", (fs::path(ZN_SOURCE_DIR) / "tests" / "toolserver" / "standalone_e2e.cjs").string(),
                    ZN_PROGRAM_PATH, repo.string()},
                   repo, 280.0);
  ::unsetenv("NODE_PATH");
  std::cout << session.stdout_bytes;
  EXPECT_FALSE(session.timed_out);
  EXPECT_EQ(session.returncode, 0) << session.stdout_bytes << session.stderr_bytes;
}

}  // namespace
}  // namespace zn
