// Answers as the daemon serves them: the program's own daemon and repository
// worker over a repository with a generated file of 20,000 symbols, called
// from the shell with `query`. Every answer keeps the configured size, the
// file's symbols come a page at a time, an oversized limit is refused by the
// catalogue, and repeated oversized calls leave the daemon's memory where it
// was.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "daemon/manager/echoworker.hpp"
#include "kit/json.hpp"
#include "support/daemon_sandbox.hpp"
#include "support/flavour.hpp"
#include "utils/process.hpp"

namespace zn {
namespace {

namespace fs = std::filesystem;
using kit::Json;
using namespace std::chrono_literals;

constexpr int SYMBOLS = 20000;
// The repository's own setting: answers of at most 20,000 characters.
constexpr int ANSWER_TOKENS = 5000;
constexpr size_t ANSWER_CHARS = ANSWER_TOKENS * 4;

// Resident memory of a process, in bytes (0 when it cannot be read).
size_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return static_cast<size_t>(std::stoull(line.substr(6))) * 1024;
  }
  return 0;
}

class ServedAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The real worker, not the stand-in the sandbox selects.
    ::unsetenv(daemon::WORKER_ENV_FOR_TESTING);
    repo_ = box_.dir() / "repos" / "big";
    fs::create_directories(repo_ / "memory" / "codebase-index");
    std::ofstream source(repo_ / "big.py");
    for (int i = 0; i < SYMBOLS; ++i) {
      source << "def handler_" << i << "(request, *args, **kwargs):\n"
             << "    \"\"\"Handle request number " << i << " of the generated service layer.\"\"\"\n"
             << "    return " << i << "\n\n";
    }
    source.close();
    std::ofstream(repo_ / "memory" / "codebase-index" / "config.yaml")
        << "context:\n  max_answer_tokens: " << ANSWER_TOKENS << "\n";
    std::ofstream(repo_ / ".gitignore") << "memory/\n";
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"git", "init", "-q", "-b", "main"},
          {"git", "add", "-A"},
          {"git", "-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m", "fixture"}}) {
      const CapturedRun r = run_captured(step, repo_, 60.0);
      ASSERT_EQ(r.returncode, 0) << r.stderr_bytes;
    }
  }

  // One `query` call: its exit status and the JSON it printed.
  std::pair<int, Json> query(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"--repo-root", repo_.string(), "query"};
    argv.insert(argv.end(), args.begin(), args.end());
    const CapturedRun run = box_.program(argv, repo_, 120.0);
    last_text_ = run.stdout_bytes;
    try {
      return {run.returncode, kit::json_loads(run.stdout_bytes)};
    } catch (const kit::JsonError&) {
      ADD_FAILURE() << "no JSON from query: " << run.stdout_bytes << run.stderr_bytes;
      return {run.returncode, Json()};
    }
  }

  testing::DaemonSandbox box_;
  fs::path repo_;
  std::string last_text_;
};

TEST_F(ServedAnswers, LargeAnswersKeepTheirBoundAndTheDaemonItsMemory) {
  // The initial index of the generated file.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        const auto [code, status] = query({"status", "--action", "check"});
        return code == 0 && status.value("status", "") == "ready" && status.value("symbols_indexed", 0) >= SYMBOLS;
      },
      180s))
      << last_text_;

  // The file's symbols a page at a time; the page is cut to the answer limit
  // and says where the next one starts.
  auto [code, page] = query({"file", "--action", "symbols", "--path", "big.py"});
  EXPECT_EQ(code, 0) << last_text_;
  EXPECT_LE(last_text_.size(), ANSWER_CHARS);
  ASSERT_TRUE(page["symbols"].is_array()) << last_text_.substr(0, 500);
  const size_t kept = page["symbols"].size();
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 200u);
  EXPECT_EQ(page["total_count"], SYMBOLS);
  EXPECT_EQ(page["has_more"], true);
  EXPECT_EQ(page["answer_truncated"], true);
  EXPECT_EQ(page["hint"], "Showing " + std::to_string(kept) + " of 20000. Use offset/limit to paginate.");
  auto [next_code, next] =
      query({"file", "--action", "symbols", "--path", "big.py", "--offset", std::to_string(kept), "--limit", "1"});
  EXPECT_EQ(next_code, 0);
  EXPECT_EQ(next["symbols"][0]["name"], "handler_" + std::to_string(kept));

  // The limit of the call is the catalogue's to refuse.
  auto [refused_code, refused] = query({"search", "--action", "symbols", "--query", "%", "--limit", "1000000000"});
  EXPECT_EQ(refused_code, 1);
  EXPECT_EQ(refused, Json({{"error",
                            "Invalid arguments for tool 'search': Invalid value for 'limit': expected at most 200, "
                            "got 1000000000"}}));

  const std::optional<pid_t> daemon = box_.daemon_pid();
  ASSERT_TRUE(daemon);
  // Every kind of oversized call, repeated: after the first round the
  // daemon's memory stays where it was.
  const std::vector<std::vector<std::string>> oversized{
      {"search", "--action", "symbols", "--query", "%", "--limit", "1000000000"},
      {"search", "--action", "symbols", "--query", "%handler%", "--limit", "200"},
      {"file", "--action", "symbols", "--path", "big.py", "--limit", "1000"},
      {"context", "--action", "trace", "--trace", std::string(99000, 'x')},
  };
  size_t before = 0;
  for (int round = 0; round < 6; ++round) {
    for (const auto& call : oversized) {
      query(call);
      EXPECT_LE(last_text_.size(), ANSWER_CHARS) << call[0] << " " << call[2];
    }
    if (round == 0) before = resident_bytes(*daemon);
  }
  const size_t after = resident_bytes(*daemon);
  RecordProperty("daemon_rss_kb_after_first_round", std::to_string(before >> 10));
  RecordProperty("daemon_rss_kb_after_six_rounds", std::to_string(after >> 10));
  ASSERT_GT(before, 0u);
  // AddressSanitizer's quarantine keeps freed blocks resident, so the bound
  // says something only of the release build.
  if (!testing::sanitized()) {
    EXPECT_LT(after, before + (48u << 20)) << "daemon RSS " << (before >> 20) << " MB -> " << (after >> 20) << " MB";
  }
}

}  // namespace
}  // namespace zn
