// Stale hook pruning on real settings files.
#include "setup/hookprune.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/json.hpp"
#include "kit/log.hpp"
#include "kit/text.hpp"
#include "setup_fixture.hpp"

namespace zn::setup {
namespace {

namespace fs = std::filesystem;
using kit::Json;
using zn::testing::ProjectTest;
using zn::testing::snapshot;

const char kOwn[] = "zelto-norvak hooks session-start --agent=claude";

std::string indented(const Json& value) { return kit::json_dumps(value, kit::JsonStyle{.indent = 2}) + "\n"; }

TEST(HookMarker, WhatCountsAsOurs) {
  struct Case {
    const char* json;
    bool own;
  };
  const Case cases[] = {
      {R"({"command": "zelto-norvak hooks x"})", true},
      {R"({"command": "env A=1 /usr/bin/zelto-norvak hooks pre-tool"})", true},
      {R"({"type": "command", "hooks": [{"command": "mine"}, {"command": "zelto-norvak hooks y"}]})", true},
      {R"({"command": 5, "hooks": {"command": "zelto-norvak hooks y"}})", true},
      {R"([1, "zelto-norvak hooks", {"command": "zelto-norvak hooks"}])", true},
      {R"({"command": ["zelto-norvak hooks"]})", false},
      {R"({"command": "ZELTO-NORVAK HOOKS"})", false},
      {R"({"command": "zelto-norvak  hooks"})", false},
      {R"("zelto-norvak hooks")", false},
      {R"({"other": "zelto-norvak hooks"})", false},
      {R"({"command": "mine"})", false},
      {"null", false},
      {"[]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(_is_zelto_hook(kit::json_loads(c.json)), c.own) << c.json;

  EXPECT_EQ(_as_list(kit::json_loads("[1]")), kit::json_loads("[1]"));
  EXPECT_EQ(_as_list(kit::json_loads("{}")), kit::json_loads("[{}]"));
  for (const char* falsy : {"null", "false", "0", "0.0", "\"\""})
    EXPECT_EQ(_as_list(kit::json_loads(falsy)), Json::array());
  for (const char* truthy : {"true", "2", "\"x\""})
    EXPECT_EQ(_as_list(kit::json_loads(truthy)), Json::array({kit::json_loads(truthy)}));
  EXPECT_EQ(_count_zelto_commands(kit::json_loads(
                R"([{"hooks": [{"command": "zelto-norvak hooks a"}, {"command": "zelto-norvak hooks b"}]},
                    {"command": "zelto-norvak hooks c"}, "zelto-norvak hooks", {"hooks": {"command": "zelto-norvak hooks d"}}])")),
            4u);
}

class HookPrune : public ProjectTest {
 protected:
  std::vector<std::string> prune(bool dry_run = false) {
    std::ostringstream err;
    ::testing::internal::CaptureStdout();
    std::vector<std::string> out = prune_zelto_hooks(root_, dry_run, err);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // never on standard output
    err_ = err.str();
    return out;
  }
  std::string err_;
};

TEST_F(HookPrune, ClaudeSettingsKeepTheUsersHooks) {
  const Json settings = kit::json_loads(std::string(R"({
    "permissions": {"allow": ["Read"]},
    "hooks": {
      "SessionStart": [{"matcher": "", "hooks": [{"type": "command", "command": ")") +
                                        kOwn +
                                        R"("}, {"type": "command", "command": "my-tool start"}]}],
      "PreToolUse": [{"matcher": "Read", "hooks": [{"command": "zelto-norvak hooks pre --agent=claude"}]}],
      "UserPromptSubmit": [{"hooks": [{"command": "zelto-norvak hooks a"}, {"command": "zelto-norvak hooks b"}]},
                           {"matcher": "x", "hooks": [{"command": "mine"}]}],
      "Stop": [],
      "Notification": null,
      "PostToolUse": {"matcher": "Edit", "hooks": {"command": "mine too"}},
      "SubagentStop": [{"matcher": "m", "hooks": null}, "text entry"]
    },
    "model": "caf\u00e9"
  })");
  write(".claude/settings.json", kit::json_dumps(settings));
  EXPECT_EQ(prune(true), std::vector<std::string>{".claude/settings.json (4 hooks)"});
  EXPECT_EQ(kit::json_loads(read(".claude/settings.json")), settings);
  EXPECT_EQ(prune(), std::vector<std::string>{".claude/settings.json (4 hooks)"});
  EXPECT_EQ(read(".claude/settings.json"), indented(kit::json_loads(R"({
    "permissions": {"allow": ["Read"]},
    "hooks": {
      "SessionStart": [{"matcher": "", "hooks": [{"type": "command", "command": "my-tool start"}]}],
      "UserPromptSubmit": [{"matcher": "x", "hooks": [{"command": "mine"}]}],
      "PostToolUse": [{"matcher": "Edit", "hooks": [{"command": "mine too"}]}],
      "SubagentStop": ["text entry"]
    },
    "model": "caf\u00e9"
  })")));
  EXPECT_NE(read(".claude/settings.json").find("\"caf\\u00e9\""), std::string::npos);
  EXPECT_EQ(zn::testing::mode_of(path(".claude/settings.json")), 0600);
  EXPECT_TRUE(prune().empty());  // nothing left to remove
  EXPECT_EQ(err_, "");
}

TEST_F(HookPrune, CountsAndWhatIsLeft) {
  struct Case {
    const char* name;
    std::string before;
    std::vector<std::string> listed;
    std::optional<std::string> after;  // absent: byte for byte as before
  };
  const std::vector<Case> cases = {
      {"one command beside a user's",
       std::string(R"({"hooks": {"Stop": [{"hooks": [{"command": ")") + kOwn + R"("}, {"command": "mine"}]}]}})",
       {".claude/settings.json (1 hook)"},
       R"({"hooks": {"Stop": [{"hooks": [{"command": "mine"}]}]}})"},
      {"everything ours",
       std::string(R"({"a": 1, "hooks": {"Stop": [{"hooks": [{"command": ")") + kOwn + R"("}]}]}, "z": [2]})",
       {".claude/settings.json (1 hook)"},
       R"({"a": 1, "z": [2]})"},
      {"nothing ours, reshapable",
       R"({"hooks": {"Stop": null, "Go": {"hooks": {"command": "zelto-norvak"}}}})",
       {},
       std::nullopt},
      {"marker only outside hooks",
       R"({"note": "zelto-norvak hooks", "hooks": {"Stop": [{"command": "mine"}]}})",
       {},
       std::nullopt},
      {"no hooks object", R"({"hooks": ["zelto-norvak hooks"]})", {}, std::nullopt},
      {"not an object", R"(["zelto-norvak hooks"])", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(".claude/settings.json", c.before);
    EXPECT_EQ(prune(), c.listed);
    if (c.after)
      EXPECT_EQ(read(".claude/settings.json"), indented(kit::json_loads(*c.after)));
    else
      EXPECT_EQ(read(".claude/settings.json"), c.before);
  }
}

TEST_F(HookPrune, FlatFiles) {
  const std::string cursor = std::string(R"({"version": 1, "hooks": {
    "beforeShellExecution": [{"command": ")") +
                             kOwn + R"("}, "a string entry", {"command": "mine"}],
    "afterFileEdit": [{"hooks": [{"command": "zelto-norvak hooks edit"}, {"command": "mine, inside"}]}],
    "stop": [{"command": "zelto-norvak hooks stop"}]}})";
  write(".cursor/hooks.json", cursor);
  write(".windsurf/hooks.json", R"({"hooks": {"pre_user_prompt": [{"command": "zelto-norvak hooks p"}]}})");
  EXPECT_EQ(prune(), (std::vector<std::string>{".cursor/hooks.json (3 hooks)", ".windsurf/hooks.json (1 hook)"}));
  EXPECT_EQ(read(".cursor/hooks.json"),
            indented(kit::json_loads(
                R"({"version": 1, "hooks": {"beforeShellExecution": ["a string entry", {"command": "mine"}]}})")));
  EXPECT_EQ(read(".windsurf/hooks.json"), "{}\n");
}

TEST_F(HookPrune, TheOwnedFile) {
  write(".github/hooks/zelto-cache.json", "{\"cmd\": \"something else\"}");
  write(".github/workflows/ci.yml", "on: push\n");
  log::ScopedCapture capture(log::DEBUG);
  EXPECT_TRUE(prune().empty());
  EXPECT_TRUE(exists(".github/hooks/zelto-cache.json"));
  EXPECT_EQ(capture.messages(log::DEBUG),
            std::vector<std::string>{"leaving " + path(".github/hooks/zelto-cache.json").string() +
                                     " alone: no zelto hook commands in it"});

  write(".github/hooks/zelto-cache.json", "{\"run\": \"zelto-norvak hooks cache\"}");
  EXPECT_EQ(prune(true), std::vector<std::string>{".github/hooks/zelto-cache.json (removed)"});
  EXPECT_TRUE(exists(".github/hooks/zelto-cache.json"));
  EXPECT_EQ(prune(), std::vector<std::string>{".github/hooks/zelto-cache.json (removed)"});
  EXPECT_FALSE(exists(".github/hooks"));  // emptied, so removed
  EXPECT_TRUE(exists(".github/workflows/ci.yml"));

  write(".github/hooks/zelto-cache.json", "zelto-norvak hooks");
  write(".github/hooks/other.json", "{}");
  EXPECT_EQ(prune(), std::vector<std::string>{".github/hooks/zelto-cache.json (removed)"});
  EXPECT_TRUE(exists(".github/hooks/other.json"));  // not empty: stays

  write(".github/hooks/zelto-cache.json", "zelto-norvak hooks \xE9");  // not UTF-8
  capture.handler().clear();
  EXPECT_TRUE(prune().empty());
  EXPECT_TRUE(exists(".github/hooks/zelto-cache.json"));
  ASSERT_EQ(capture.messages(log::DEBUG).size(), 1u);
  EXPECT_TRUE(kit::starts_with(capture.messages(log::DEBUG)[0],
                               "skipping unreadable hook config " + path(".github/hooks/zelto-cache.json").string()));
}

TEST_F(HookPrune, UnreadableFilesAreSkipped) {
  const std::string stale = std::string(R"({"hooks": {"Stop": [{"hooks": [{"command": ")") + kOwn + R"("}]}]}})";
  zn::testing::write_file(outside_.path() / "settings.json", stale);
  fs::create_directories(path(".claude"));
  fs::create_symlink(outside_.path() / "settings.json", path(".claude/settings.json"));
  write(".cursor/hooks.json", "\xEF\xBB\xBF" + stale);
  write(".windsurf/hooks.json", "{\"hooks\": ");
  log::ScopedCapture capture(log::DEBUG);
  EXPECT_TRUE(prune().empty());
  EXPECT_EQ(zn::testing::read_file(outside_.path() / "settings.json"), stale);
  EXPECT_TRUE(fs::is_symlink(path(".claude/settings.json")));
  EXPECT_EQ(read(".cursor/hooks.json"), "\xEF\xBB\xBF" + stale);
  const auto debug = capture.messages(log::DEBUG);
  ASSERT_EQ(debug.size(), 3u);
  for (const std::string& line : debug) EXPECT_TRUE(kit::starts_with(line, "skipping unreadable hook config ")) << line;
  EXPECT_EQ(err_, "");
}

TEST_F(HookPrune, AFailedWriteIsReportedAndTheNextFilesStillRun) {
  const std::string claude = std::string(R"({"hooks": {"Stop": [{"hooks": [{"command": ")") + kOwn +
                             R"("}]}]}, "padding": ")" + std::string(200, 'x') + "\"}";
  write(".claude/settings.json", claude);
  write(".github/hooks/zelto-cache.json", "zelto-norvak hooks");
  log::ScopedCapture capture(log::WARNING);
  std::vector<std::string> listed;
  {
    zn::testing::ScopedFileSizeLimit limit(100);  // the rewrite is longer
    listed = prune();
  }
  EXPECT_EQ(listed, std::vector<std::string>{".github/hooks/zelto-cache.json (removed)"});
  EXPECT_EQ(read(".claude/settings.json"), claude);
  EXPECT_EQ(snapshot(path(".claude")).size(), 1u);  // no temporary file left behind
  const std::string error = "[Errno 27] File too large: '" + path(".claude/settings.json").string() + "'";
  EXPECT_EQ(capture.messages(log::WARNING),
            std::vector<std::string>{"could not prune stale zelto hooks from .claude/settings.json: " + error});
  EXPECT_EQ(err_, "zelto-norvak: could not remove stale hook entries from .claude/settings.json (" + error +
                      "); fix the file's permissions and re-run `zelto-norvak init`.\n");
}

TEST_F(HookPrune, ADryRunListsTheSameAndChangesNothing) {
  write(".claude/settings.json", std::string(R"({"hooks": {"Stop": [{"command": ")") + kOwn + R"("}]}})");
  write(".windsurf/hooks.json",
        R"({"hooks": {"x": [{"command": "zelto-norvak hooks"}, {"command": "zelto-norvak hooks"}]}})");
  write(".github/hooks/zelto-cache.json", "zelto-norvak hooks");
  const auto before = snapshot(root_);
  const std::vector<std::string> dry = prune(true);
  EXPECT_EQ(snapshot(root_), before);
  EXPECT_EQ(dry, (std::vector<std::string>{".claude/settings.json (1 hook)", ".windsurf/hooks.json (2 hooks)",
                                           ".github/hooks/zelto-cache.json (removed)"}));
  EXPECT_EQ(prune(), dry);
}

TEST_F(HookPrune, ConcurrentPrunersAgree) {
  const std::string stale = std::string(R"({"keep": true, "hooks": {"Stop": [{"hooks": [{"command": ")") + kOwn +
                            R"("}, {"command": "mine"}]}]}})";
  write(".claude/settings.json", stale);
  std::vector<std::thread> threads;
  std::ostringstream sink;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { prune_zelto_hooks(root_, false, sink); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(read(".claude/settings.json"),
            indented(kit::json_loads(R"({"keep": true, "hooks": {"Stop": [{"hooks": [{"command": "mine"}]}]}})")));
  EXPECT_EQ(snapshot(path(".claude")).size(), 1u);
}

TEST_F(HookPrune, AFailedDeleteIsReported) {
  if (zn::testing::running_as_root()) GTEST_SKIP() << "permission bits do not stop root";
  write(".github/hooks/zelto-cache.json", "zelto-norvak hooks");
  fs::permissions(path(".github/hooks"), fs::perms::owner_read | fs::perms::owner_exec);
  const std::vector<std::string> listed = prune();
  fs::permissions(path(".github/hooks"), fs::perms::owner_all);
  EXPECT_TRUE(listed.empty());
  EXPECT_TRUE(exists(".github/hooks/zelto-cache.json"));
  EXPECT_TRUE(kit::starts_with(err_,
                               "zelto-norvak: could not remove stale hook entries from "
                               ".github/hooks/zelto-cache.json ("));
}

}  // namespace
}  // namespace zn::setup
