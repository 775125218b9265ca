// What `init` writes starts the server: the official MCP SDK client
// (mcp_json_client.cjs beside this file) reads the command and arguments of
// the written .mcp.json and launches them as an agent does, from an
// environment with the default PATH, against the daemon with the stand-in
// worker in a private sandbox.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/files.hpp"
#include "kit/json.hpp"
#include "support/daemon_sandbox.hpp"
#include "utils/process.hpp"
#include "support/flavour.hpp"

namespace zn::cli {
namespace {

namespace fs = std::filesystem;
using kit::Json;

// A new login shell's PATH on Debian.
constexpr const char* kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

fs::path sdk_modules() { return fs::path(ZN_SOURCE_DIR) / "third_party" / "node_modules"; }

TEST(InitLaunch, TheWrittenEntryStartsTheServerForTheSdkClient) {
  ASSERT_TRUE(fs::exists(sdk_modules() / "@modelcontextprotocol" / "sdk" / "package.json"))
      << "the MCP SDK is not installed in " << sdk_modules().string() << ": run scripts/setup";
  testing::DaemonSandbox box;
  const fs::path repo = box.make_repo("project");
  const fs::path bin = box.dir() / "bin";  // where an installation would put the program
  fs::create_directories(bin);
  fs::create_symlink(ZN_PROGRAM_PATH, bin / "zelto-norvak");

  struct Case {
    const char* name;
    std::string init_path;    // PATH of the shell that runs init
    std::string launch_path;  // PATH of the agent that launches the server
    std::string command;      // what the entry names
  };
  const std::vector<Case> cases = {
      {"not on PATH when init runs", "/usr/bin:/bin", kDefaultPath, fs::canonical(ZN_PROGRAM_PATH).string()},
      {"installed on PATH", bin.string() + ":/usr/bin:/bin", bin.string() + ":" + kDefaultPath, "zelto-norvak"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedRun init;
    {
      testing::ScopedEnv path("PATH", c.init_path);
      init = box.program({"--repo-root", repo.string(), "init", "--ai", "claude", "--no-skill"});
    }
    ASSERT_EQ(init.returncode, 0) << init.stdout_bytes << init.stderr_bytes;
    const Json entry =
        kit::json_loads(kit::read_file_nofollow(repo / ".mcp.json", 1 << 20))["mcpServers"]["zelto-norvak"];
    EXPECT_EQ(entry["command"], c.command);

    std::vector<std::string> argv = {"env", "-i"};
    for (const char* name :
         {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "NORVAK_TEST_SOCKET_BASE", "NORVAK_TEST_WORKER"})
      argv.push_back(std::string(name) + "=" + std::getenv(name));
    argv.push_back("NODE_PATH=" + sdk_modules().string());
    argv.push_back("PATH=" + c.launch_path);
    argv.insert(argv.end(), {"node", (fs::path(ZN_SOURCE_DIR) / "tests" / "setup" / "mcp_json_client.cjs").string(),
                             (repo / ".mcp.json").string(), repo.string()});
    const CapturedRun session = run_captured(argv, repo, 90.0);
    ASSERT_EQ(session.returncode, 0) << session.stdout_bytes << session.stderr_bytes;
    const Json reply = kit::json_loads(session.stdout_bytes);
    EXPECT_EQ(reply["tools"], Json::array({"echo"})) << session.stdout_bytes;
  }
}

}  // namespace
}  // namespace zn::cli
