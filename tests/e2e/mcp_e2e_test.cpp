// The end-to-end MCP session: the official MCP TypeScript SDK client
// (mcp_e2e.cjs beside this file) spawns `zelto-norvak --repo-root R mcp` on a
// copy of a small Go repository, with HOME, the XDG directories and the socket
// base in a temporary directory, and the real repository worker behind it.
//
// Skipped while the program has no repository worker built in. The SDK is
// looked for in ZN_E2E_NODE_MODULES, else in third_party/node_modules (where
// scripts/setup installs it from the lock file).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "daemon/manager/echoworker.hpp"
#include "daemon/manager/manager.hpp"
#include "support/daemon_sandbox.hpp"
#include "utils/process.hpp"
#include "support/flavour.hpp"

namespace zn {
namespace {

namespace fs = std::filesystem;

// True when the program's daemon can make a repository worker.
bool real_worker_built(const fs::path& some_root) {
  try {
    // Construction opens and starts nothing.
    auto worker = daemon::default_worker_factory()(some_root);
    return worker != nullptr;
  } catch (const std::exception&) {
    return false;
  }
}

fs::path sdk_modules() {
  if (const char* dir = std::getenv("ZN_E2E_NODE_MODULES"); dir != nullptr && *dir != '\0') return dir;
  return fs::path(ZN_SOURCE_DIR) / "third_party" / "node_modules";
}

CapturedRun run(const std::vector<std::string>& argv, const fs::path& cwd, double limit = 60.0) {
  return run_captured(argv, cwd, limit);
}

TEST(McpEndToEnd, SdkClientSession) {
  testing::DaemonSandbox box;
  // The real worker, not the stand-in the sandbox selects.
  ::unsetenv(daemon::WORKER_ENV_FOR_TESTING);
  const fs::path repo = box.dir() / "repos" / "greet";
  fs::create_directories(repo.parent_path());
  fs::copy(fs::path(ZN_TESTDATA_DIR) / "e2e" / "repo", repo, fs::copy_options::recursive);
  if (!real_worker_built(repo)) {
    GTEST_SKIP() << "the repository worker is not built into this program yet; the end-to-end MCP session "
                    "needs it (the harness is tests/e2e/mcp_e2e.cjs)";
  }
  const fs::path modules = sdk_modules();
  ASSERT_TRUE(fs::exists(modules / "@modelcontextprotocol" / "sdk" / "package.json"))
      << "the MCP SDK is not installed in " << modules.string()
      << ": run scripts/setup (third_party/package-lock.json pins it), or point ZN_E2E_NODE_MODULES at a "
         "node_modules directory holding @modelcontextprotocol/sdk";

  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"git", "init", "-q", "-b", "main"},
        {"git", "add", "-A"},
        {"git", "-c", "user.name=e2e", "-c", "user.email=e2e@example.com", "commit", "-q", "-m", "fixture"}}) {
    const CapturedRun r = run(step, repo);
    ASSERT_EQ(r.returncode, 0) << r.stderr_bytes;
  }

  ::setenv("NODE_PATH", modules.c_str(), 1);
  const CapturedRun session = run(
      {"node", (fs::path(ZN_SOURCE_DIR) / "tests" / "e2e" / "mcp_e2e.cjs").string(), ZN_PROGRAM_PATH, repo.string()},
      repo, 280.0);
  ::unsetenv("NODE_PATH");
  std::cout << session.stdout_bytes;
  EXPECT_FALSE(session.timed_out);
  EXPECT_EQ(session.returncode, 0) << session.stdout_bytes << session.stderr_bytes;
}

}  // namespace
}  // namespace zn
