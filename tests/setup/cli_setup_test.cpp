// The `init`, `skill` and `hooks` commands: the handlers with their streams,
// and the real program as a child process (exit statuses, standard streams,
// a fresh clone of a real repository).
#include "cli/setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "kit/json.hpp"
#include "kit/text.hpp"
#include "setup/skill/skill.hpp"
#include "setup_fixture.hpp"
#include "utils/git_fixture.hpp"
#include "utils/gitkit.hpp"
#include "utils/process.hpp"
#include "support/flavour.hpp"

namespace zn::cli {
namespace {

namespace fs = std::filesystem;
using zn::testing::ProjectTest;
using zn::testing::snapshot;

// Settings that hold one hook of this program and nothing else. Pruning it therefore empties the
// file to {} and is reported as "1 hook".
const char kStale[] = R"({"hooks": {"SessionStart": [{"hooks": [{"command": "zelto-norvak hooks session-start"}]}]}})";

// Offers two ways in: init() and skill() call the handlers in this process and leave their output
// in out_ and err_, while program() starts the built executable and returns its output in a
// CapturedRun. Tests of argument parsing, PATH lookup or the working directory need the second
// way.
class CliSetup : public ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    // Points the state directory below the test's home, where a test can check whether a log was
    // made. Held in a member so that the setting lasts for the whole test and child processes
    // inherit it.
    state_env_ = std::make_unique<zn::testing::ScopedEnv>("XDG_STATE_HOME", (home_.path() / "state").string());
    // The project is a working tree, as `init` requires (snapshots leave
    // ".git" out).
    fs::create_directories(root_ / ".git");
  }

  // Runs a handler with captured streams and the given answers at prompts.
  template <typename Args, typename Fn>
  int run(Fn handler, const Args& args, std::vector<std::optional<std::string>> answers = {}) {
    // Both streams are emptied first, so after a call they hold the output of that call alone.
    out_.str("");
    err_.str("");
    // Shared ownership lets copies of the callback below draw from one queue, so that no answer is
    // given twice.
    auto remaining = std::make_shared<std::vector<std::optional<std::string>>>(std::move(answers));
    CommandIo io{out_, err_, [remaining]() -> std::optional<std::string> {
                   // An exhausted queue answers like the end of input. With the default empty
                   // list, a prompt nobody expected ends at once instead of waiting.
                   if (remaining->empty()) return std::nullopt;
                   auto next = remaining->front();
                   remaining->erase(remaining->begin());
                   return next;
                 }};
    return handler(args, io);
  }
  // The arguments are taken by value, so setting repo_root here leaves the caller's object
  // unchanged and ready for another call.
  int init(InitArgs args, std::vector<std::optional<std::string>> answers = {}) {
    args.repo_root = root_;
    return run(cmd_init, args, std::move(answers));
  }
  int skill(SkillArgs args) {
    args.repo_root = root_;
    return run(cmd_skill, args);
  }

  // The real program, in `cwd`, with standard input an open pipe that is
  // never written to or closed (what hook transports hand a hook).
  CapturedRun program(const std::vector<std::string>& args, const fs::path& cwd) {
    int fds[2];
    // O_CLOEXEC keeps the pipe's own descriptors out of the child. The copy that dup2 puts on
    // standard input does not carry the flag, so the child still gets that one.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // Keeps the test process's own standard input, which is put back as soon as the child has
    // ended.
    const int saved = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    std::vector<std::string> argv = {ZN_PROGRAM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    // The write end stays open here during the run, so a child that reads its input sees no end of
    // file and waits. The 60 second limit turns such a wait into the timed_out failure below.
    CapturedRun run = run_captured(argv, cwd, 60.0);
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_FALSE(run.timed_out);
    return run;
  }

  std::ostringstream out_;
  std::ostringstream err_;
  std::unique_ptr<zn::testing::ScopedEnv> state_env_;
};

TEST_F(CliSetup, InitListsAgents) {
  InitArgs args;
  args.list_agents = true;
  args.agents = {"nobody"};  // listing comes before validation
  EXPECT_EQ(init(args), 0);
  const std::string out = out_.str();
  // The start of the listing is compared exactly, because column widths and order are part of what
  // the user sees.
  EXPECT_TRUE(kit::starts_with(out, "\nSupported AI Agents for MCP Configuration (workspace-level)\n" +
                                        std::string(60, '-') +
                                        "\n\n"
                                        "  claude          Claude Code          [auto]\n"
                                        "                  Config: .mcp.json\n"
                                        "                  Rules:  .claude/rules/zelto-norvak.md\n\n"
                                        "  copilot         GitHub Copilot (VS Code) [auto]\n"))
      << out;
  // Searched for rather than compared in place, so other agents can be listed before it. An agent
  // marked [manual] has no config path and carries a note instead.
  EXPECT_NE(out.find("  codex           Codex CLI            [manual]\n"
                     "                  Config: N/A\n"
                     "                  Rules:  codex-zelto-norvak-instructions.md\n"
                     "                  Note: MCP servers live in ~/.codex/config.toml"),
            std::string::npos);
  EXPECT_TRUE(snapshot(root_).empty());
}

TEST_F(CliSetup, InitRejectsUnknownAgentsBeforeWritingAnything) {
  InitArgs args;
  // Each value is one whole key here: "claude,cursor-agent" is not split at the comma but refused
  // as a single unknown agent. Neither the valid "claude" before it nor all_agents gets anything
  // written.
  args.agents = {"claude", "claude,cursor-agent"};
  args.all_agents = true;
  EXPECT_EQ(init(args), 1);
  EXPECT_EQ(out_.str(), "Unknown agent: claude,cursor-agent\nUse 'zelto-norvak init --list' to see available agents\n");
  EXPECT_TRUE(snapshot(root_).empty());
}

TEST_F(CliSetup, InitMenu) {
  // The menu numbers the agents from 1 to n and offers all of them as n + 1, so n + 2 is the first
  // number out of range. Taking n from the table keeps the rows right when an agent is added.
  const size_t n = setup::AUTO_CONFIGURABLE_AGENTS().size();
  struct Case {
    std::optional<std::string> answer;
    int status;
    size_t configured;  // agents in the report
    const char* tail;   // last output line for a refusal
  };
  // Blanks around an answer are dropped, while keys are matched with their case, so "Claude" is
  // refused. At the end of input the open prompt line is finished with a line end before
  // "Cancelled". The row for n + 2 has no tail because its text depends on n; its status is still
  // checked.
  const std::vector<Case> cases = {
      {std::to_string(n + 1), 0, n, nullptr},
      {" 1 ", 0, 1, nullptr},
      {"codex", 0, 1, nullptr},  // a key typed at the prompt
      {"0", 1, 0, "Invalid choice: 0\n"},
      {"-1", 1, 0, "Invalid choice: -1\n"},
      {std::to_string(n + 2), 1, 0, nullptr},
      {"", 1, 0, "Invalid choice: \n"},
      {"Claude", 1, 0, "Invalid choice: Claude\n"},
      {std::nullopt, 1, 0, "Enter number: \nCancelled\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.value_or("<end of input>"));
    InitArgs args;
    // A dry run keeps the project empty, so one row's choice cannot influence the next.
    args.dry_run = true;
    EXPECT_EQ(init(args, {c.answer}), c.status);
    const std::string out = out_.str();
    EXPECT_TRUE(kit::starts_with(out, "\nSelect AI assistant:\n   1 - Claude Code\n   2 - GitHub Copilot (VS Code)\n"));
    EXPECT_NE(out.find("  " + std::to_string(n + 1) + " - All supported agents\n\nEnter number: "), std::string::npos);
    if (c.tail) {
      EXPECT_TRUE(kit::ends_with(out, c.tail)) << out;
    }
    size_t lines = 0;
    const size_t report = out.find("=== MCP Configuration ===");
    // The report ends at the first blank line after its heading. A refusal prints no report, and
    // the search position 0 then serves only to give this call a valid start.
    const size_t end = out.find("\n\n", report == std::string::npos ? 0 : report);
    // Counts the lines that begin with two blanks and a bracket, one for each agent; notes are
    // indented deeper and do not match. When nothing more is found, find returns npos, which is
    // not below end, so the loop stops.
    if (report != std::string::npos)
      for (size_t at = out.find("\n  [", report); at < end; at = out.find("\n  [", at + 1)) ++lines;
    EXPECT_EQ(lines, c.configured);
  }
  EXPECT_TRUE(snapshot(root_).empty());
}

TEST_F(CliSetup, InitForClaudeThenAgain) {
  // Gives the first run a stale hook to remove, so the same file is changed by both the hooks step
  // and the permissions step.
  write(".claude/settings.json", kStale);
  InitArgs args;
  args.agents = {"claude"};
  EXPECT_EQ(init(args), 0);
  const std::string p = root_.string();
  const std::string version = setup::_running_version();
  // Comparing the whole output fixes the order of the steps: servers, rules, summary, .gitignore,
  // hooks, permission, then skills. A new step or a reworded line has to be entered here.
  EXPECT_EQ(out_.str(),
            "\n\n=== MCP Configuration ===\n"
            "  [ok] Claude Code: Created " +
                p +
                "/.mcp.json\n"
                "\n=== Instruction Files ===\n"
                "  [ok] Claude Code: Created " +
                p +
                "/.claude/rules/zelto-norvak.md\n"
                "\n=== Summary ===\n"
                "  MCP: Configured 1 agent(s)\n"
                "  Instructions: Updated 1 file(s)\n"
                "[OK] gitignore: Created .gitignore with: memory/codebase-index/\n"
                "[OK] hooks: Removed stale zelto hook entries from .claude/settings.json (1 hook)\n"
                "[OK] permissions: allowed mcp__zelto-norvak in .claude/settings.json\n"
                "[OK] skills: .claude/skills -> serves claude\n"
                "[OK] skill (project): installed v" +
                version + " " + p +
                "/.claude/skills/norvak/SKILL.md\n"
                "[OK] skill (project): installed v" +
                version + " " + p +
                "/.claude/skills/norvak-map/SKILL.md\n"
                "[OK] skill (project): installed v" +
                version + " " + p + "/.claude/skills/norvak-wiki/SKILL.md\n");
  // Both edits show in the result: the "hooks" key is gone altogether and the permission has been
  // added.
  EXPECT_EQ(read(".claude/settings.json"),
            "{\n  \"permissions\": {\n    \"allow\": [\n      \"mcp__zelto-norvak\"\n    ]\n  }\n}\n");
  EXPECT_EQ(read(".gitignore"), "# Zelto Repo Index\nmemory/codebase-index/\n");

  const auto before = snapshot(root_);
  // The second run must change no file. The hooks and permission steps then say nothing, while the
  // skills step still reports that its copies are up to date.
  EXPECT_EQ(init(args), 0);
  EXPECT_EQ(snapshot(root_), before);
  const std::string again = out_.str();
  EXPECT_EQ(again.find("[OK] hooks"), std::string::npos);
  EXPECT_EQ(again.find("[OK] permissions"), std::string::npos);
  EXPECT_NE(again.find("[OK] skill (project): already up to date (v" + version + ")"), std::string::npos);
}

// Agents share skills directories: one configured after another that
// already put the skills where it reads them gets no second copy. Cursor
// reads .claude/skills, which `init --ai claude` filled; Windsurf reads
// neither and gets its own.
TEST_F(CliSetup, AnAgentServedBySkillsInstalledBeforeGetsNoSecondCopy) {
  InitArgs claude;
  claude.agents = {"claude"};
  // An assertion rather than an expectation, since the rows below mean nothing unless
  // .claude/skills has been filled.
  ASSERT_EQ(init(claude), 0) << err_.str();
  ASSERT_TRUE(fs::exists(root_ / ".claude/skills/norvak/SKILL.md"));
  struct Case {
    std::vector<std::string> agents;
    std::string plan_line;
    std::vector<std::string> absent;  // directories that must not appear
  };
  // The rows run one after another in the same project with no cleaning between them, so
  // .cursor/skills has to stay absent through all of them, the windsurf row included.
  const std::vector<Case> cases = {
      {{"cursor-agent"}, "[OK] skills: .claude/skills -> serves cursor-agent\n", {".cursor/skills"}},
      {{"cursor-agent", "copilot"},
       "[OK] skills: .claude/skills -> serves cursor-agent, copilot\n",
       {".cursor/skills"}},
      {{"windsurf"}, "[OK] skills: .windsurf/skills -> serves windsurf\n", {".cursor/skills"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kit::join(c.agents, ","));
    InitArgs args;
    args.agents = c.agents;
    ASSERT_EQ(init(args), 0) << err_.str();
    EXPECT_NE(out_.str().find(c.plan_line), std::string::npos) << out_.str();
    for (const std::string& dir : c.absent) EXPECT_FALSE(fs::exists(root_ / dir)) << dir;
  }
  // The skill command plans the same, and the status lists no directory it
  // would not install into.
  SkillArgs install;
  // Goes through the other command on the same project. It prints the plan line without the "[OK]
  // skills:" prefix that init puts before it.
  install.skill_command = "install";
  install.scope = "project";
  install.agents = {"cursor-agent"};
  ASSERT_EQ(skill(install), 0) << err_.str();
  EXPECT_NE(out_.str().find("  .claude/skills -> serves cursor-agent\n"), std::string::npos) << out_.str();
  EXPECT_FALSE(fs::exists(root_ / ".cursor/skills"));
  SkillArgs status;
  status.skill_command = "status";
  status.agents = {"cursor-agent"};
  // The status is judged by the directories it names: .cursor/skills does not exist and is not
  // planned, so it must not be listed as missing.
  ASSERT_EQ(skill(status), 0);
  EXPECT_EQ(out_.str().find(".cursor/skills"), std::string::npos) << out_.str();

  // In a fresh project Cursor alone gets its own directory, as before.
  fs::remove_all(root_ / ".claude");
  InitArgs cursor;
  cursor.agents = {"cursor-agent"};
  ASSERT_EQ(init(cursor), 0) << err_.str();
  EXPECT_NE(out_.str().find("[OK] skills: .cursor/skills -> serves cursor-agent\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(root_ / ".cursor/skills/norvak/SKILL.md"));

  // Claude configured after it: Cursor reads .claude/skills too, so the
  // copies in .cursor/skills go, and the install says so.
  out_.str("");
  InitArgs claude_after;
  claude_after.agents = {"claude"};
  ASSERT_EQ(init(claude_after), 0) << err_.str();
  // The line belongs to the skill that was removed and ends with the path of the removed file,
  // while its text names the directory that now serves the agent.
  EXPECT_NE(out_.str().find("[OK] skill (project): removed this earlier copy: cursor-agent also reads the skill in "
                            ".claude/skills " +
                            (root_ / ".cursor/skills/norvak/SKILL.md").string() + "\n"),
            std::string::npos)
      << out_.str();
  // The skill's whole directory has to go from .cursor/skills, not just its SKILL.md, and the copy
  // that replaces it must be there.
  for (const char* name : {"norvak", "norvak-map", "norvak-wiki"}) {
    EXPECT_FALSE(fs::exists(root_ / ".cursor/skills" / name)) << name;
    EXPECT_TRUE(fs::exists(root_ / ".claude/skills" / name / "SKILL.md")) << name;
  }
  out_.str("");
  // Uses the status request from above again, for Cursor alone: its skills now count as living in
  // .claude/skills.
  ASSERT_EQ(skill(status), 0);
  EXPECT_EQ(out_.str().find(".cursor/skills"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find(".claude/skills"), std::string::npos) << out_.str();
}

TEST_F(CliSetup, InitDryRunWritesNothing) {
  write(".claude/settings.json", kStale);
  // A valid config with somebody else's server makes Cursor's line read "Would configure", against
  // "Would create" for Claude, whose file does not exist.
  write(".cursor/mcp.json", R"({"mcpServers": {"theirs": {"command": "x"}}})");
  write(".gitignore", "build/\n");
  const auto before = snapshot(root_);
  InitArgs args;
  args.all_agents = true;
  args.dry_run = true;
  EXPECT_EQ(init(args), 0);
  EXPECT_EQ(snapshot(root_), before);
  // The home directory is outside root_, so it needs its own check that no user-scope skill was
  // written.
  EXPECT_TRUE(snapshot(home_.path() / ".claude").empty());
  const std::string out = out_.str();
  EXPECT_NE(out.find("[OK] hooks: Would remove stale zelto hook entries from .claude/settings.json (1 hook)\n"),
            std::string::npos);
  EXPECT_NE(out.find("[OK] permissions: would allow mcp__zelto-norvak in .claude/settings.json\n"), std::string::npos);
  // One directory serves three of the agents, so a single plan line covers them all.
  EXPECT_NE(out.find("[OK] skills: .claude/skills -> would serve claude, copilot, cursor-agent\n"), std::string::npos);
  EXPECT_NE(out.find("[OK] skill (project): would install v"), std::string::npos);
  EXPECT_NE(out.find("  [ok] Cursor: Would configure " + path(".cursor/mcp.json").string()), std::string::npos);
  EXPECT_NE(out.find("  [ok] Claude Code: Would create " + path(".mcp.json").string()), std::string::npos);
  EXPECT_NE(out.find("  MCP: Would configure 7 agent(s)\n"), std::string::npos);
  // No line says that something was done.
  for (const char* done : {"Created ", "Updated ", "Configured ", "Appended to ", "Refreshed ", "Removed ", "allowed ",
                           "-> serves ", "installed v", "updated to v"}) {
    for (const std::string& line : kit::splitlines(out)) EXPECT_EQ(line.find(done), std::string::npos) << line;
  }
}

TEST_F(CliSetup, InitWithAFailedAgentStillDoesTheRest) {
  // Broken JSON makes Cursor's step fail and is left as it is, for the user to repair.
  write(".cursor/mcp.json", "{not json");
  InitArgs args;
  args.agents = {"cursor-agent", "gemini", "claude"};
  // The flag is accepted, yet the stale hook planted next is still removed, as the "[OK] hooks:
  // Removed" check below shows.
  args.no_hooks = true;  // changes nothing
  write(".claude/settings.json", kStale);
  // One failed agent sets the status to 1, but the steps for the others go on to the end.
  EXPECT_EQ(init(args), 1);
  const std::string out = out_.str();
  EXPECT_NE(out.find("  [x] Cursor: Invalid JSON in " + path(".cursor/mcp.json").string() +
                     ": Expecting property name enclosed in double quotes: line 1 column 2 (char 1)\n"),
            std::string::npos);
  EXPECT_NE(out.find("[OK] hooks: Removed"), std::string::npos);
  EXPECT_NE(out.find("[OK] permissions"), std::string::npos);
  // Cursor is missing from the plan because its config failed, although it reads .claude/skills.
  // Gemini was configured but has no skills directory, which is said and is not an error.
  EXPECT_NE(out.find("[OK] skills: .claude/skills -> serves claude\n"
                     "[--] skills: no known skills directory for gemini (skipped)\n"),
            std::string::npos);
  EXPECT_EQ(read(".cursor/mcp.json"), "{not json");
  EXPECT_TRUE(exists(".gemini/settings.json"));

  // Without the broken agent the same project gives status 0, so the earlier 1 came from Cursor
  // and not from Gemini's skipped skills.
  args.agents = {"gemini"};
  args.no_skill = true;
  EXPECT_EQ(init(args), 0);
  // With no_skill the word must not appear at all, which also rules out the "[--] skills" line for
  // Gemini.
  EXPECT_EQ(out_.str().find("skill"), std::string::npos);
}

TEST_F(CliSetup, InitSkillFailureSetsTheStatus) {
  fs::create_directories(path(".claude/skills/norvak-map/SKILL.md"));  // a directory where a file belongs
  InitArgs args;
  args.agents = {"claude"};
  // The servers, rules and permission have nothing in their way here, so the status can only come
  // from the skill that could not be written.
  EXPECT_EQ(init(args), 1);
  EXPECT_NE(out_.str().find("[FAIL] skill (project): failed: "), std::string::npos);
}

// An agent looks the entry's command up on its PATH: init names the program
// so that it is found, and says so when that takes its full path.
TEST_F(CliSetup, InitNamesTheProgramSoThatAgentsFindIt) {
  // Resolves links, since the entries are expected to hold the program's real path and not the
  // name it was started by.
  const fs::path self = fs::canonical(ZN_PROGRAM_PATH);
  const fs::path odd = outside_.path() / "odd";
  fs::create_directories(odd / "zelto-norvak");  // a directory of that name
  zn::testing::write_file(outside_.path() / "plain" / "zelto-norvak", "not executable\n");
  struct Case {
    const char* name;
    std::string path_value;
    bool bare;  // the entries name "zelto-norvak"
  };
  // A bare name is allowed only when the search of PATH finds something that can be run. The third
  // row puts a directory and then a plain file of the right name in its way, and both must be
  // passed over.
  const std::vector<Case> cases = {
      {"on PATH", bin_.path().string() + ":/usr/bin:/bin", true},
      {"not on PATH", "/usr/bin:/bin", false},
      {"a directory and a file that is not executable", odd.string() + ":" + (outside_.path() / "plain").string(),
       false},
      {"PATH empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the block so that the result outlives it. PATH is restored when the block
    // closes, before anything is checked.
    CapturedRun run;
    {
      zn::testing::ScopedEnv path_env("PATH", c.path_value);
      // The config files stay between rows, so the second row also tests that an existing entry
      // with the bare name is replaced by one with the full path.
      run = program({"--repo-root", root_.string(), "init", "--ai", "claude", "--ai", "opencode", "--no-skill"}, root_);
    }
    ASSERT_EQ(run.returncode, 0) << run.stdout_bytes << run.stderr_bytes;
    const std::string command = c.bare ? "zelto-norvak" : self.string();
    EXPECT_EQ(kit::json_loads(read(".mcp.json"))["mcpServers"]["zelto-norvak"],
              (kit::Json{{"command", command}, {"args", {"mcp"}}}));
    // opencode keeps the program and its argument in one list, unlike .mcp.json, which separates
    // "command" from "args".
    EXPECT_EQ(kit::json_loads(read("opencode.json"))["mcp"]["zelto-norvak"]["command"], (kit::Json{command, "mcp"}));
    const std::string why =
        "[--] command: zelto-norvak is not found on PATH, so the MCP entries name the program by "
        "its path, " +
        self.string() + " (once zelto-norvak is on PATH, run init again for the bare name)\n";
    // Compares two truth values: the explanation must be there when the full path was used and
    // absent when the bare name was.
    EXPECT_EQ(run.stdout_bytes.find(why) != std::string::npos, !c.bare) << run.stdout_bytes;
  }
}

// Each value is split at commas, trimmed, and blank parts dropped; repeats go, with the first
// occurrence fixing the order. So " copilot , ,windsurf" followed by "copilot" gives copilot,
// windsurf. The fallback is used when nothing is left, as for " , " and "". Keys are not checked
// here, so "Claude" and "claude" remain two entries.
TEST(AgentFlags, Parsing) {
  const std::vector<std::string> fallback = {"claude"};
  struct Case {
    std::vector<std::string> values;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {{}, {"claude"}},
      {{"claude,cursor-agent", "cursor-agent"}, {"claude", "cursor-agent"}},
      {{" copilot , ,windsurf", "copilot"}, {"copilot", "windsurf"}},
      {{" , ", ""}, {"claude"}},
      {{"Claude", "claude"}, {"Claude", "claude"}},
  };
  for (const Case& c : cases) EXPECT_EQ(_parse_agent_flags(c.values, fallback), c.keys);
}

TEST_F(CliSetup, SkillShow) {
  SkillArgs args;
  args.skill_command = "show";
  EXPECT_EQ(skill(args), 0);
  // The skill goes to the output stream with one line end added, so it can be redirected to a
  // file.
  EXPECT_EQ(out_.str(), setup::render_skill_md_current("norvak") + "\n");
  args.skill = "Norvak";
  // Skill names are matched with their case, and the complaint goes to the error stream, not the
  // output.
  EXPECT_EQ(skill(args), 1);
  EXPECT_EQ(err_.str(), "Unknown skill 'Norvak'. Available: norvak, norvak-map, norvak-wiki\n");
}

TEST_F(CliSetup, SkillInstallAndStatus) {
  SkillArgs status;
  status.skill_command = "status";
  EXPECT_EQ(skill(status), 0);
  const std::string home = home_.path().string();
  // With no agents given the report covers claude, and its first line is for the user scope. The
  // padding after the state lines up the paths and is compared too.
  EXPECT_TRUE(kit::starts_with(out_.str(), "  [user   ] not installed                            " + home +
                                               "/.claude/skills/norvak/SKILL.md [claude]\n"))
      << out_.str();
  EXPECT_EQ(err_.str(), "");

  SkillArgs install;
  install.skill_command = "install";
  install.scope = "project";
  // One value with a comma stands for two agents here, whereas init takes such a value as a single
  // key. The plan line below names them in the order given.
  install.agents = {"cursor-agent,claude"};
  install.dry_run = true;
  EXPECT_EQ(skill(install), 0);
  EXPECT_TRUE(kit::starts_with(out_.str(),
                               "  .claude/skills -> serves cursor-agent, claude\n[OK] skill (project): would "
                               "install v"));
  EXPECT_TRUE(snapshot(root_).empty());
  install.dry_run = false;
  // The same request without the dry run; only its first output line was foretold above, so here
  // the path printed beneath a skill's line is checked as well.
  EXPECT_EQ(skill(install), 0);
  EXPECT_NE(out_.str().find("\n     " + path(".claude/skills/norvak-wiki/SKILL.md").string() + "\n"),
            std::string::npos);

  // A user-scope copy now hides the project's.
  install.scope = "user";
  // The project copies from the step before stay in place, so each of the three skills now exists
  // in both scopes and gets its own warning from the status.
  EXPECT_EQ(skill(install), 0);
  EXPECT_EQ(skill(status), 0);
  EXPECT_EQ(err_.str(),
            "  [warn] 'norvak' is installed at BOTH user and project scope; the user-scope copy takes precedence and "
            "shadows this project's.\n"
            "  [warn] 'norvak-map' is installed at BOTH user and project scope; the user-scope copy takes precedence "
            "and shadows this project's.\n"
            "  [warn] 'norvak-wiki' is installed at BOTH user and project scope; the user-scope copy takes precedence "
            "and shadows this project's.\n");

  // Agents without skills directories are refused, whatever the scope.
  install.agents = {"gemini", "claude", "nobody", "gemini"};
  const auto before = snapshot(root_);
  EXPECT_EQ(skill(install), 1);
  EXPECT_EQ(err_.str(),
            "No known skill directories for: gemini, nobody. Skill-capable agents: claude, copilot, cursor-agent, "
            "windsurf\n");
  EXPECT_EQ(snapshot(root_), before);

  // One file that cannot be written fails the command.
  fs::remove_all(path(".claude/skills/norvak"));
  fs::create_directories(path(".claude/skills/norvak/SKILL.md"));
  // An empty list falls back to the default agent, whose directory .claude/skills now holds the
  // obstacle.
  install.agents = {};
  install.scope = "project";
  EXPECT_EQ(skill(install), 1);
  EXPECT_NE(out_.str().find("[FAIL] skill (project): failed: "), std::string::npos);
}

// ---- the program -------------------------------------------------------------------

TEST_F(CliSetup, HooksEntryPrunesQuietlyAndNeverReadsInput) {
  write(".claude/settings.json", kStale);
  fs::create_directories(path(".git"));
  fs::create_directories(path("src/deep"));
  // Started two levels below the root with options it does not know: it still has to find the
  // project's settings, and must not fail, because old hook entries may pass any arguments.
  const CapturedRun first = program({"hooks", "session-start", "--agent=claude", "--unknown"}, path("src/deep"));
  EXPECT_EQ(first.returncode, 0);
  EXPECT_EQ(first.stdout_bytes, "");
  // The notice goes to the error stream so that standard output stays empty.
  EXPECT_EQ(
      first.stderr_bytes,
      "zelto-norvak: the hooks subsystem was removed in 2.0; pruned stale hook entries from .claude/settings.json "
      "(1 hook)\n");
  EXPECT_EQ(read(".claude/settings.json"), "{}\n");
  EXPECT_FALSE(fs::exists(home_.path() / "state"));  // no file log on this path

  // Nothing stale is left, so the second call is silent on both streams. It also shows that the
  // command runs without further arguments.
  const CapturedRun second = program({"hooks"}, root_);
  EXPECT_EQ(second.returncode, 0);
  EXPECT_EQ(second.stdout_bytes + second.stderr_bytes, "");

  // From a working directory that no longer exists.
  fs::create_directories(path("gone"));
  // In the shell, $0 is the program and $1 the directory. The shell enters it, removes it and then
  // becomes the program, which so starts in a working directory that is already gone.
  const CapturedRun gone = run_captured(
      {"sh", "-c", "cd \"$1\" && rmdir \"$1\" && exec \"$0\" hooks x", ZN_PROGRAM_PATH, path("gone").string()}, root_,
      60.0);
  EXPECT_EQ(gone.returncode, 0);
  EXPECT_EQ(gone.stdout_bytes, "");
  // Still status 0. The reason inside the brackets is not fixed here, so only the text around it
  // is compared.
  EXPECT_TRUE(kit::starts_with(gone.stderr_bytes, "zelto-norvak: stale hook ignored (")) << gone.stderr_bytes;
  EXPECT_TRUE(kit::ends_with(gone.stderr_bytes, ")\n"));
}

TEST_F(CliSetup, CommandLineStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Status 2 marks a command line that is refused as such, 1 a well-formed request that cannot be
  // met, 0 success. --repo-root goes before the command, so `init --repo-root` is refused, and
  // `hooks` does not accept it even there. The old --no-hooks is still taken.
  const std::vector<Case> cases = {
      {{"--repo-root", root_.string(), "hooks"}, 2},
      {{"skill"}, 2},
      {{"skill", "install", "--scope", "global"}, 2},
      {{"init", "--repo-root", root_.string()}, 2},
      {{"init", "--bogus"}, 2},
      {{"--repo-root", root_.string(), "init", "--no-hooks", "--ai", "claude", "--agent", "roo", "--dry-run"}, 0},
      {{"--repo-root", root_.string(), "skill", "status"}, 0},
      {{"--repo-root", root_.string(), "skill", "install", "--agent", "gemini"}, 1},
      {{"--version"}, 0},
      {{}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kit::join(c.args, " "));
    const CapturedRun run = program(c.args, root_);
    EXPECT_EQ(run.returncode, c.status) << run.stderr_bytes;
  }
  EXPECT_TRUE(snapshot(root_).empty());  // the dry run wrote nothing

  // --ai and --agent feed the same list, so both agents appear in one run.
  const CapturedRun both =
      program({"--repo-root", root_.string(), "init", "--ai", "claude", "--agent", "roo", "--dry-run"}, root_);
  EXPECT_NE(both.stdout_bytes.find("Claude Code: Would create"), std::string::npos);
  EXPECT_NE(both.stdout_bytes.find("Roo Code: Would create"), std::string::npos);
  const CapturedRun help = program({"init", "--help"}, root_);
  // --no-hooks is left out of the help although the parser accepts it, as the statuses above show.
  EXPECT_EQ(help.stdout_bytes.find("--no-hooks"), std::string::npos);
  EXPECT_NE(help.stdout_bytes.find("--no-skill"), std::string::npos);
  const CapturedRun skill_help = program({"skill", "install", "--help"}, root_);
  EXPECT_NE(skill_help.stdout_bytes.find("Skill-capable: claude, copilot, cursor-agent, windsurf. Default: claude"),
            std::string::npos);
}

TEST_F(CliSetup, SkillInstallThatFailsExitsWithOne) {
  fs::create_directories(path(".claude/skills/norvak-map/SKILL.md"));  // a directory where the file belongs
  // Repeats the failure through the real program, to show that the handler's result becomes the
  // exit status.
  const CapturedRun run = program({"--repo-root", root_.string(), "skill", "install", "--scope", "project"}, root_);
  EXPECT_EQ(run.returncode, 1) << run.stdout_bytes;
  EXPECT_NE(run.stdout_bytes.find("[FAIL] skill (project): failed: "), std::string::npos) << run.stdout_bytes;
  EXPECT_NE(run.stdout_bytes.find("[OK] skill (project): installed v"), std::string::npos);  // the others still are
}

TEST_F(CliSetup, InitAllInAFreshCloneOfARealRepository) {
  // A separate repository with a .gitignore of its own, so the clone begins with a tracked file
  // that init has to extend.
  zn::testing::GitRepo origin;
  origin.write("README.md", "# demo\n");
  origin.write("src/app.py", "def main():\n    return 1\n");
  origin.write(".gitignore", "__pycache__/\n");
  origin.commit("first");
  const fs::path clone = root_ / "clone";
  // The user's own git makes the clone: the project's git runner allows no transport at all.
  const CapturedRun cloned = run_captured({"git", "clone", "-q", origin.root().string(), clone.string()}, root_, 60);
  ASSERT_EQ(cloned.returncode, 0) << cloned.stderr_bytes;

  // No --repo-root is given. The folder above the clone has a ".git" of its own, so the files must
  // land at the nearest root and not at the outer one.
  const CapturedRun run = program({"init", "--all"}, clone / "src");  // the root is found from below
  ASSERT_EQ(run.returncode, 0) << run.stdout_bytes << run.stderr_bytes;
  for (const char* rel : {".mcp.json", ".vscode/mcp.json", ".cursor/mcp.json", ".gemini/settings.json", "opencode.json",
                          ".roo/mcp.json", ".amazonq/mcp.json"}) {
    SCOPED_TRACE(rel);
    // An exact count of the top-level keys shows that init writes nothing else into a config it
    // creates.
    const kit::Json doc = kit::json_loads(zn::testing::read_file(clone / rel));
    // opencode's also lists the rules file it reads.
    EXPECT_EQ(doc.size(), rel == std::string("opencode.json") ? 2u : 1u);
    // The first key has to hold the servers, in opencode.json too, where the list of rules files
    // is the second one.
    EXPECT_TRUE(doc.begin()->contains("zelto-norvak"));
  }
  // The tracked line stays first and the entry follows without the heading that a newly created
  // .gitignore gets.
  EXPECT_EQ(zn::testing::read_file(clone / ".gitignore"), "__pycache__/\nmemory/codebase-index/\n");
  EXPECT_TRUE(fs::exists(clone / ".claude/skills/norvak/SKILL.md"));
  EXPECT_TRUE(fs::exists(clone / ".windsurf/skills/norvak-wiki/SKILL.md"));
  // The three agents whose servers live outside the project are not
  // "already configured": the summary says what they are.
  EXPECT_NE(run.stdout_bytes.find("  MCP: Configured 7 agent(s)\n  MCP: Skipped 3 agent(s) (configured outside the "
                                  "project: see the notes above)\n"),
            std::string::npos)
      << run.stdout_bytes;
  // Asks git itself: the new config shows up as untracked, so nothing that init added to
  // .gitignore hides it.
  const GitResult status = run_git_command(clone, {"status", "--porcelain", "--untracked-files=all"});
  EXPECT_NE(status.stdout_text.find("?? .mcp.json"), std::string::npos);

  const auto after_first = snapshot(clone);
  // Started from the root this time instead of src, and it must find the same project and leave
  // every file as it was.
  const CapturedRun again = program({"init", "--all"}, clone);
  EXPECT_EQ(again.returncode, 0);
  EXPECT_EQ(snapshot(clone), after_first);
  EXPECT_NE(again.stdout_bytes.find("  MCP: Skipped 7 agent(s) (already configured)\n  MCP: Skipped 3 agent(s) "
                                    "(configured outside the project: see the notes above)\n"),
            std::string::npos)
      << again.stdout_bytes;
}

// `init` and a project-scope skill install refuse what `start` refuses (a
// missing path, a folder outside a git working tree), with its message, and
// write nothing; listing agents and a user-scope install need no project.
TEST_F(CliSetup, InitRefusesWhatStartRefuses) {
  // Two levels are missing, so checking the parent at the end would also reveal a folder created
  // on the way.
  const fs::path missing = outside_.path() / "nonexistent" / "dir";
  const fs::path plain = outside_.path() / "plain";
  fs::create_directories(plain);
  struct Case {
    fs::path root;
    std::vector<std::string> command;
  };
  // The codex row covers an agent without a config file in the project, in a dry run: both are
  // refused like the rest.
  const std::vector<Case> cases = {
      {missing, {"init", "--ai", "claude"}},
      {missing, {"skill", "install", "--scope", "project"}},
      {plain, {"init", "--ai", "claude"}},
      {plain, {"init", "--ai", "codex", "--dry-run"}},
      {plain, {"skill", "install", "--scope", "project"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root.string() + " " + kit::join(c.command, " "));
    std::vector<std::string> args = {"--repo-root", c.root.string()};
    args.insert(args.end(), c.command.begin(), c.command.end());
    const CapturedRun run = program(args, root_);
    EXPECT_EQ(run.returncode, 1);
    EXPECT_EQ(run.stdout_bytes, "");
    // The reason start gives for the same root, word for word.
    const CapturedRun start = program({"--repo-root", c.root.string(), "start"}, root_);
    ASSERT_EQ(start.returncode, 1);
    // The first line with its line end. Without any line end, npos + 1 wraps to 0 and the reason
    // is empty, which the "Error: Path " check then reports.
    const std::string reason = start.stderr_bytes.substr(0, start.stderr_bytes.find('\n') + 1);
    EXPECT_TRUE(kit::starts_with(reason, "Error: Path ")) << reason;
    // Only the beginning has to agree, because a hint follows that names the command to repeat
    // with a suitable directory.
    EXPECT_TRUE(kit::starts_with(run.stderr_bytes, reason)) << run.stderr_bytes;
    EXPECT_NE(run.stderr_bytes.find("zelto-norvak --repo-root DIR " + c.command.front()), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(missing.parent_path()));
  EXPECT_TRUE(snapshot(plain).empty());

  const CapturedRun listed = program({"--repo-root", plain.string(), "init", "--list"}, root_);
  EXPECT_EQ(listed.returncode, 0);
  // Without --scope the install goes to the user scope, so a folder that is no working tree does
  // not matter and stays empty.
  const CapturedRun user = program({"--repo-root", plain.string(), "skill", "install"}, root_);
  EXPECT_EQ(user.returncode, 0) << user.stderr_bytes;
  EXPECT_TRUE(snapshot(plain).empty());
}

// A `memory` folder, or its `codebase-index`, planted as a link: `init` and a
// project-scope skill install refuse it with start's message and status
// before they write anything (no agent file, rules, skills or .gitignore
// entry), dry runs included; a user-scope install needs no index folder.
TEST_F(CliSetup, InitRefusesALinkedIndexFolderAsStartDoes) {
  const std::vector<std::vector<std::string>> commands = {
      {"init", "--ai", "claude"},
      {"init", "--all"},
      {"init", "--ai", "claude", "--dry-run"},
      {"skill", "install", "--scope", "project"},
      {"skill", "install", "--scope", "project", "--dry-run"},
  };
  const fs::path target = outside_.path() / "elsewhere";
  // The link sits once at the outer folder and once at the inner one, where `memory` itself is a
  // real directory.
  for (const char* linked : {"memory", "memory/codebase-index"}) {
    // Clears the previous round. When `memory` is the link, the link alone is removed; the target
    // is emptied separately on the next line.
    fs::remove_all(path("memory"));
    fs::remove_all(target);
    fs::create_directories(target);
    fs::create_directories(path(linked).parent_path());
    fs::create_directory_symlink(target, path(linked));
    const auto before = snapshot(root_);
    // Run once for each place of the link, as the reference for all commands below.
    const CapturedRun start = program({"--repo-root", root_.string(), "start"}, root_);
    ASSERT_EQ(start.returncode, 1) << start.stdout_bytes;
    const std::string reason = start.stderr_bytes.substr(0, start.stderr_bytes.find('\n') + 1);
    ASSERT_NE(reason.find("is a symbolic link"), std::string::npos) << start.stderr_bytes;
    for (const std::vector<std::string>& command : commands) {
      SCOPED_TRACE(std::string(linked) + ": " + kit::join(command, " "));
      std::vector<std::string> args = {"--repo-root", root_.string()};
      args.insert(args.end(), command.begin(), command.end());
      const CapturedRun run = program(args, root_);
      EXPECT_EQ(run.returncode, start.returncode);
      EXPECT_EQ(run.stdout_bytes, "");
      // The whole error text must equal start's first line, with no hint after it, unlike the
      // refusals of a missing path or a plain folder.
      EXPECT_EQ(run.stderr_bytes, reason);
      EXPECT_EQ(snapshot(root_), before);
      EXPECT_TRUE(snapshot(target).empty());
    }
  }
  // The link of the last round is still in place, so this success shows that the user scope does
  // not look at the index folder.
  const CapturedRun user = program({"--repo-root", root_.string(), "skill", "install"}, root_);
  EXPECT_EQ(user.returncode, 0) << user.stderr_bytes;
}

// Every file `init` cannot read or write is named, whichever step it belongs
// to (the agents' servers, their rules, the .gitignore entry, Claude's
// permission), and the run exits 1; a dry run too. Nothing outside the
// project is touched and no FIFO stalls it.
TEST_F(CliSetup, InitNamesEveryFileItCannotUseAndExitsOne) {
  // The failure trace prints these as numbers from 0 in this order, so 2 stands for a linked file.
  enum class Form { kFifo, kHuge, kLinkedFile, kLinkedFolder };
  struct Case {
    const char* rel;
    Form form;
  };
  const std::vector<Case> cases = {
      {".gitignore", Form::kFifo},
      {".gitignore", Form::kHuge},
      {".gitignore", Form::kLinkedFile},
      {".claude/settings.json", Form::kFifo},
      {".claude/settings.json", Form::kHuge},
      {".claude/settings.json", Form::kLinkedFile},
      {".github", Form::kLinkedFolder},
      {"gemini-zelto-norvak-instructions.md", Form::kLinkedFile},
      {".gemini/settings.json", Form::kLinkedFile},
      {".mcp.json", Form::kFifo},
      {".claude/rules/zelto-norvak.md", Form::kLinkedFile},
  };
  for (const Case& c : cases) {
    for (const bool dry_run : {false, true}) {
      SCOPED_TRACE(std::string(c.rel) + " form " + std::to_string(static_cast<int>(c.form)) +
                   (dry_run ? " (dry run)" : ""));
      // Clears what init and the previous round left behind but keeps ".git", without which init
      // would refuse the project for another reason.
      for (const auto& entry : fs::directory_iterator(root_))
        if (entry.path().filename() != ".git") fs::remove_all(entry.path());
      fs::remove_all(outside_.path() / "target");
      fs::create_directories(outside_.path() / "target");
      // Written anew each round with known text, so a write through a link shows up as a change.
      zn::testing::write_file(outside_.path() / "target.txt", "keep\n");
      fs::create_directories(path(c.rel).parent_path());
      switch (c.form) {
        case Form::kFifo:
          // Opening a FIFO for reading normally waits for a writer, and none comes here. A program
          // that tried it would hang until the limit in program().
          ASSERT_EQ(::mkfifo(path(c.rel).c_str(), 0600), 0);
          break;
        case Form::kHuge:
          write(c.rel, "");
          // Extends the empty file to 2 GiB, as a rule without using disk space. The shift is done
          // in off_t because 2 << 30 is 2147483648, one more than a 32-bit int can hold.
          ASSERT_EQ(::truncate(path(c.rel).c_str(), off_t{2} << 30), 0);
          break;
        case Form::kLinkedFile:
          fs::create_symlink(outside_.path() / "target.txt", path(c.rel));
          break;
        case Form::kLinkedFolder:
          fs::create_directory_symlink(outside_.path() / "target", path(c.rel));
          break;
      }
      // All agents are configured, since the planted paths belong to the steps of different ones.
      std::vector<std::string> args = {"--repo-root", root_.string(), "init", "--all"};
      if (dry_run) args.emplace_back("--dry-run");
      const CapturedRun run = program(args, root_);
      EXPECT_EQ(run.returncode, 1) << run.stdout_bytes << run.stderr_bytes;
      // A failure line names the file.
      bool named = false;
      // The steps mark failures differently, "[x]" or "[FAIL]", and either will do if the same
      // line holds the full path. For .github the path of a file inside it matches as well,
      // because it begins with the folder's path.
      for (const std::string& line : kit::split(run.stdout_bytes, "\n"))
        named = named || ((line.find("[FAIL]") != std::string::npos || line.find("[x]") != std::string::npos) &&
                          line.find(path(c.rel).string()) != std::string::npos);
      EXPECT_TRUE(named) << run.stdout_bytes;
      EXPECT_EQ(zn::testing::read_file(outside_.path() / "target.txt"), "keep\n");
      EXPECT_TRUE(snapshot(outside_.path() / "target").empty());
    }
  }
}

// `init` says the .gitignore entry it adds, or would add, as it says every
// other file it writes.
TEST_F(CliSetup, InitSaysTheGitignoreEntry) {
  struct Case {
    std::optional<std::string> before;  // the .gitignore, when there is one
    bool dry_run;
    std::string said;
  };
  // An entry that is already there is reported with [--], which marks a step with nothing done,
  // and not with [OK].
  const std::vector<Case> cases = {
      {std::nullopt, true, "[OK] gitignore: Would create .gitignore with: memory/codebase-index/\n"},
      {std::nullopt, false, "[OK] gitignore: Created .gitignore with: memory/codebase-index/\n"},
      {"build/\n", true, "[OK] gitignore: Would add to .gitignore: memory/codebase-index/\n"},
      {"build/\n", false, "[OK] gitignore: Added to .gitignore: memory/codebase-index/\n"},
      {"memory/codebase-index/\n", false, "[--] gitignore: All entries already present in .gitignore\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    // Only .gitignore is reset between rows; removing it when it does not exist is no error.
    // Claude's files from earlier rows stay and do not affect the line under test.
    fs::remove(path(".gitignore"));
    if (c.before) write(".gitignore", *c.before);
    InitArgs args;
    args.agents = {"claude"};
    args.dry_run = c.dry_run;
    EXPECT_EQ(init(args), 0) << out_.str();
    EXPECT_NE(out_.str().find(c.said), std::string::npos) << out_.str();
    // After a dry run the file must exist exactly when the row planted one.
    if (c.dry_run) {
      EXPECT_EQ(exists(".gitignore"), c.before.has_value());
    }
  }
}

// opencode reads the rules file that its config lists: init lists it there
// (beside the user's own), so no note asks the user to edit the file init
// has just written; a list of another shape is left alone and the note says
// what to add.
TEST_F(CliSetup, InitListsOpencodesRulesFileInItsConfig) {
  const std::string note = "NOTE: Add 'opencode-zelto-norvak-instructions.md' to instructions array in opencode.json";
  struct Case {
    std::optional<std::string> before;  // opencode.json, when there is one
    kit::Json instructions;             // what it lists afterwards
    bool noted;
  };
  // A missing list is created and an existing one extended at its end. A plain string is not
  // turned into a list, so the user gets the note and the text remains.
  const std::vector<Case> cases = {
      {std::nullopt, kit::Json::array({"opencode-zelto-norvak-instructions.md"}), false},
      {R"({"instructions": ["mine.md"]})", kit::Json::array({"mine.md", "opencode-zelto-norvak-instructions.md"}),
       false},
      {R"({"instructions": "mine.md"})", "mine.md", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before.value_or("(none)"));
    // Both files go, so that each row starts from its own text and not from the rules file of the
    // row before.
    for (const char* rel : {"opencode.json", "opencode-zelto-norvak-instructions.md"}) fs::remove(path(rel));
    if (c.before) write("opencode.json", *c.before);
    InitArgs args;
    args.agents = {"opencode"};
    EXPECT_EQ(init(args), 0) << out_.str();
    EXPECT_EQ(out_.str().find(note) != std::string::npos, c.noted) << out_.str();
    const kit::Json doc = kit::json_loads(read("opencode.json"));
    EXPECT_EQ(doc["instructions"], c.instructions);
    EXPECT_TRUE(doc["mcp"].contains("zelto-norvak"));
    const auto after_first = snapshot(root_);
    // Running again must not list the file a second time. The note comes back only where the
    // reference is still missing.
    EXPECT_EQ(init(args), 0);
    EXPECT_EQ(snapshot(root_), after_first);
    EXPECT_EQ(out_.str().find(note) != std::string::npos, c.noted) << out_.str();
    // A dry run beforehand says what the run leaves to do, no more.
    for (const char* rel : {"opencode.json", "opencode-zelto-norvak-instructions.md"}) fs::remove(path(rel));
    if (c.before) write("opencode.json", *c.before);
    InitArgs dry = args;
    dry.dry_run = true;
    EXPECT_EQ(init(dry), 0) << out_.str();
    // The dry run starts from the same text as the first run and must agree with it about the
    // note, even though it has not written the list it relies on.
    EXPECT_EQ(out_.str().find(note) != std::string::npos, c.noted) << out_.str();
  }
}

// Codex's servers and rules are set up by hand: every run says how, until
// the rules are referenced from AGENTS.md.
TEST_F(CliSetup, CodexStepsAreSaidOnEveryRun) {
  // The expected text comes from the agent table, so a reworded note needs no change here.
  const std::string mcp_note = "      " + setup::get_agent_config("codex")->notes + "\n";
  const std::string rules_note = "      NOTE: Codex does not read codex-zelto-norvak-instructions.md by itself";
  const std::string summary = "  MCP: Skipped 1 agent(s) (configured outside the project: see the notes above)\n";
  // The first run writes the rules file and the second finds it in place; a note tied to writing
  // that file would be missing from the second run.
  for (int run_number = 1; run_number <= 2; ++run_number) {
    SCOPED_TRACE(run_number);
    const CapturedRun run = program({"--repo-root", root_.string(), "init", "--ai", "codex"}, root_);
    EXPECT_EQ(run.returncode, 0) << run.stderr_bytes;
    EXPECT_NE(run.stdout_bytes.find(mcp_note), std::string::npos) << run.stdout_bytes;
    EXPECT_NE(run.stdout_bytes.find(rules_note), std::string::npos) << run.stdout_bytes;
    EXPECT_NE(run.stdout_bytes.find(summary), std::string::npos) << run.stdout_bytes;
    // Codex's server entry lives outside the project, so the summary must not claim that it is
    // done.
    EXPECT_EQ(run.stdout_bytes.find("(already configured)"), std::string::npos) << run.stdout_bytes;
  }
  // Naming the rules file in AGENTS.md is what ends the reminder about the rules.
  write("AGENTS.md", "Read codex-zelto-norvak-instructions.md for the code-index tools of this repository.\n");
  const CapturedRun done = program({"--repo-root", root_.string(), "init", "--ai", "codex"}, root_);
  EXPECT_EQ(done.stdout_bytes.find(rules_note), std::string::npos) << done.stdout_bytes;
  EXPECT_NE(done.stdout_bytes.find(mcp_note), std::string::npos);  // the config.toml step cannot be seen from here
}

}  // namespace
}  // namespace zn::cli
