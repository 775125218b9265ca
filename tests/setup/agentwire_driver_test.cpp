// The set-up report, the interactive choice of agents and the set-up driver.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "kit/text.hpp"
#include "setup/agentwire/agentwire.hpp"
#include "setup_fixture.hpp"

namespace zn::setup {
namespace {

namespace fs = std::filesystem;
using zn::testing::ProjectTest;
using zn::testing::snapshot;

// Checks three parts of agent set-up: the text print_setup_results writes, the agents
// _interactive_select_agents returns for a typed answer, and the targets and steps setup_mcp runs.
// The report tests hand results to the printer, built by hand or taken from a dry run, and compare
// what lands in a string stream. The selection tests replace the terminal with a LineReader that
// returns a fixed line. The driver tests work on the project directory of ProjectTest, and within
// one test a later request sees the files an earlier one wrote.
SetupResult mcp(std::string key, bool success, bool skipped, std::string message) {
  SetupResult r(std::move(key), success, std::move(message));
  r.skipped = skipped;
  return r;
}

// One result of each kind: done prints [ok], skipped prints [-] although its success is true, and
// failed prints [x]. A key the agent table does not know, such as "mystery", is printed as it
// stands in place of a display name.
TEST(SetupReport, McpOnly) {
  const std::vector<SetupResult> results = {mcp("claude", true, false, "Created /p/.mcp.json"),
                                            mcp("roo", true, true, "Already configured in /p/.roo/mcp.json"),
                                            mcp("mystery", false, false, "Unknown agent: mystery")};
  const std::vector<InstructionResult> empty;
  {
    // No instruction list and an empty one print the same.
    for (const std::vector<InstructionResult>* inst :
         {&empty, static_cast<const std::vector<InstructionResult>*>(nullptr)}) {
      std::ostringstream out;
      print_setup_results(out, results, inst);
      EXPECT_EQ(out.str(),
                "\n=== MCP Configuration ===\n"
                "  [ok] Claude Code: Created /p/.mcp.json\n"
                "  [-] Roo Code: Already configured in /p/.roo/mcp.json\n"
                "  [x] mystery: Unknown agent: mystery\n"
                "\n=== Summary ===\n"
                "  MCP: Configured 1 agent(s)\n"
                "  MCP: Skipped 1 agent(s) (already configured)\n"
                "  MCP: Failed 1 agent(s)\n");
    }
  }
  // With no results at all both headings still appear, but no count lines, so a count of zero is
  // left out rather than printed as 0.
  std::ostringstream out;
  print_setup_results(out, {});
  EXPECT_EQ(out.str(), "\n=== MCP Configuration ===\n\n=== Summary ===\n");
}

// An agent whose servers are configured outside the project is no "already
// configured" one: its line says what to do, and the summary says so.
TEST(SetupReport, AgentsConfiguredByHand) {
  SetupResult codex = mcp("codex", true, true, "Codex CLI uses user-level or UI-based MCP configuration");
  // The kind of skip decides which summary line counts the result. The roo result below leaves it
  // at its default, which counts as already configured.
  codex.skip = SetupResult::Skip::by_hand;
  codex.note = "MCP servers live in ~/.codex/config.toml";
  SetupResult none = mcp("mystery", true, true, "mystery does not support MCP");
  none.skip = SetupResult::Skip::no_mcp;
  std::ostringstream out;
  // Three skipped results of three kinds must give three summary lines of 1 each, not one line of
  // 3.
  print_setup_results(out, {codex, mcp("roo", true, true, "Already configured in /p/.roo/mcp.json"), none});
  EXPECT_EQ(out.str(),
            "\n=== MCP Configuration ===\n"
            "  [-] Codex CLI: Codex CLI uses user-level or UI-based MCP configuration\n"
            "      MCP servers live in ~/.codex/config.toml\n"
            "  [-] Roo Code: Already configured in /p/.roo/mcp.json\n"
            "  [-] mystery: mystery does not support MCP\n"
            "\n=== Summary ===\n"
            "  MCP: Skipped 1 agent(s) (already configured)\n"
            "  MCP: Skipped 1 agent(s) (configured outside the project: see the notes above)\n"
            "  MCP: Skipped 1 agent(s) (no MCP support)\n");
  // What configure_agent gives such an agent.
  const SetupResult made = configure_agent("codex", "/p");
  EXPECT_EQ(made.skip, SetupResult::Skip::by_hand);
  ASSERT_TRUE(made.note.has_value());
  // Compared with the table's own notes, so rewording a note there does not break this test.
  EXPECT_EQ(*made.note, get_agent_config("codex")->notes);
}

TEST(SetupReport, InstructionsWithNotes) {
  InstructionResult created("gemini", true, "Created /p/g.md");
  created.note = "NOTE: add it";
  InstructionResult current("claude", true, "Instructions already current in /p/c.md");
  current.skipped = true;
  // A note that is present but empty must not print a blank indented line under the result.
  current.note = "";
  InstructionResult failed("copilot", false, "Permission denied: /p/x.md");
  // A note is printed for the created file above but not for a failed one, whose message stands
  // alone.
  failed.note = "never shown";
  InstructionResult odd("q", false, "odd");
  // Failure wins over skipped for the mark, so this line shows [x]. In the summary the four
  // results add up to five: 1 updated, 2 skipped (current and odd) and 2 failed (failed and odd).
  odd.skipped = true;  // counted as skipped and as failed
  const std::vector<InstructionResult> inst = {created, current, failed, odd};
  std::ostringstream out;
  print_setup_results(out, {mcp("claude", true, false, "Configured /p/.mcp.json")}, &inst);
  EXPECT_EQ(out.str(),
            "\n=== MCP Configuration ===\n"
            "  [ok] Claude Code: Configured /p/.mcp.json\n"
            "\n=== Instruction Files ===\n"
            "  [ok] Gemini CLI: Created /p/g.md\n"
            "      NOTE: add it\n"
            "  [-] Claude Code: Instructions already current in /p/c.md\n"
            "  [x] GitHub Copilot (VS Code): Permission denied: /p/x.md\n"
            "  [x] Amazon Q Developer: odd\n"
            "\n=== Summary ===\n"
            "  MCP: Configured 1 agent(s)\n"
            "  Instructions: Updated 1 file(s)\n"
            "  Instructions: Skipped 2 file(s) (already present)\n"
            "  Instructions: Failed 2 file(s)\n");
}

// A rules file of the user's for agents whose rules need front matter: the
// note quotes that front matter over several lines, each kept under the note's
// indentation; a dry run's summary says what would be done.
class SetupReportOfARun : public ProjectTest {};

// The user's rules files must exist before the run, because finding them is what brings out the
// long notes. Windsurf has no project MCP file and is skipped there, while cursor-agent would be
// configured, hence one of each in the MCP counts.
TEST_F(SetupReportOfARun, MultiLineNotesAndDryRunSummary) {
  write(".windsurf/rules/zelto-norvak.md", "mine\n");
  write(".cursor/rules/zelto-norvak.mdc", "mine too\n");
  SetupRequest request;
  request.project_root = root_;
  request.agents = {"windsurf", "cursor-agent"};
  request.dry_run = true;
  const SetupOutcome outcome = setup_mcp(request);
  std::ostringstream out;
  print_setup_results(out, outcome.mcp_results, &outcome.instruction_results, true);
  const std::string report = out.str();
  const size_t section = report.find("=== Instruction Files ===\n");
  ASSERT_NE(section, std::string::npos) << report;
  // Cuts out just the instruction section, from its heading to the first blank line, so the looser
  // checks below cannot match lines of the MCP part or the summary.
  const std::vector<std::string> lines =
      kit::splitlines(report.substr(section, report.find("\n\n", section) - section));
  // The heading and two result lines make three, so more than five lines means at least three
  // lines of notes. Without this the loop below could pass with no note to look at.
  ASSERT_GT(lines.size(), 5u) << report;  // the notes span lines
  for (size_t i = 1; i < lines.size(); ++i) {
    // A result line has two spaces and a bracket; whatever else is in the section must be a note
    // line with six spaces. A note whose second line lost its indentation would fail here.
    const bool result_line = kit::starts_with(lines[i], "  [");
    EXPECT_TRUE(result_line || kit::starts_with(lines[i], "      ")) << lines[i];
  }
  EXPECT_NE(report.find("      trigger: always_on\n"), std::string::npos) << report;
  EXPECT_NE(report.find("  MCP: Would configure 1 agent(s)\n  MCP: Skipped 1 agent(s)"), std::string::npos) << report;
  EXPECT_NE(report.find("  Instructions: Would update 2 file(s)\n"), std::string::npos) << report;
}

// Gives the selection tests a small table of their own, so their numbering does not depend on the
// real list of agents.
AgentTable three_agents() {
  std::vector<AgentConfig> records;
  for (const char* key : {"a1", "b2", "c3"}) {
    AgentConfig a;
    a.key = key;
    a.name = std::string("Agent ") + key;
    a.workspace_path = std::string(".") + key + "/mcp.json";
    records.push_back(a);
  }
  AgentConfig elsewhere;  // not offered: configured outside the workspace
  elsewhere.key = "z";
  elsewhere.name = "Elsewhere";
  // Puts the agent that is not offered second, giving the order a1, z, b2, c3. The menu must
  // number only what it offers: answer 2 has to mean b2, and an index into the whole table would
  // give z.
  records.insert(records.begin() + 1, elsewhere);
  return AgentTable(records);
}

// The reader gives the same line however often it is called; nullopt stands for the end of input.
LineReader answer(std::optional<std::string> line) {
  return [line] { return line; };
}

TEST(InteractiveSelection, Answers) {
  const AgentTable table = three_agents();
  struct Case {
    std::optional<std::string> answer;
    std::vector<std::string> keys;
    const char* tail;  // printed after the prompt
  };
  // Numbers are 1 to 3 for the agents and 4 for all of them. A 4 anywhere selects each agent once,
  // so "1,4" does not list a1 twice, yet "1, 1" keeps its duplicate. Numbers out of range are
  // dropped: "0, 5, -1, +2" leaves b2. Blank parts are ignored, and the quit words match in any
  // case. At the end of input a newline closes the prompt line.
  const std::vector<Case> cases = {
      {"4", {"a1", "b2", "c3"}, ""},
      {" 2, 1 ", {"b2", "a1"}, ""},
      {"1,4", {"a1", "b2", "c3"}, ""},
      {"4,x", {}, "Invalid selection\n"},  // nothing is selected when any part is not a number
      {"1, 1", {"a1", "a1"}, ""},
      {"0, 5, -1, +2", {"b2"}, ""},
      {"1, two", {}, "Invalid selection\n"},
      {" QUIT ", {}, ""},
      {"Exit", {}, ""},
      {"q", {}, ""},
      {" , ,", {}, ""},
      {"", {}, ""},
      {std::nullopt, {}, "\n"},
  };
  // The same listing and prompt come before every answer, so only the returned keys and the tail
  // differ between cases.
  const std::string listing =
      "\nConfigure MCP for AI agents in: /proj\n" + std::string(50, '-') +
      "\n\nAvailable agents:\n  1. Agent a1 (.a1/mcp.json)\n  2. Agent b2 (.b2/mcp.json)\n  3. Agent c3 "
      "(.c3/mcp.json)\n  4. All of the above\n\nSelect agents (comma-separated numbers, or 'q' to quit): ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.value_or("<end of input>"));
    std::ostringstream out;
    EXPECT_EQ(_interactive_select_agents("/proj", out, answer(c.answer), table), c.keys);
    EXPECT_EQ(out.str(), listing + c.tail);
  }

  // It has no workspace path, so the menu would be empty. The selection then ends with one
  // message, without a listing or a prompt, and the answer "1" has no effect.
  AgentConfig none;
  none.key = "none";
  none.name = "None";
  std::ostringstream out;
  EXPECT_TRUE(_interactive_select_agents("/proj", out, answer("1"), AgentTable({none})).empty());
  EXPECT_EQ(out.str(), "No agents available for configuration.\n");
}

class SetupDriver : public ProjectTest {
 protected:
  // Reduces results to their keys in order, so that one comparison covers order, duplicates and
  // missing agents.
  static std::vector<std::string> keys(const std::vector<SetupResult>& results) {
    std::vector<std::string> out;
    for (const SetupResult& r : results) out.push_back(r.agent_key);
    return out;
  }
};

TEST_F(SetupDriver, TargetsAndSteps) {
  SetupRequest all;
  all.project_root = root_;
  all.all_agents = true;
  // all_agents overrides this list; if the list won, there would be a single result for claude.
  all.agents = {"claude"};
  all.dry_run = true;
  const SetupOutcome everything = setup_mcp(all);
  EXPECT_EQ(keys(everything.mcp_results), AUTO_CONFIGURABLE_AGENTS());
  EXPECT_EQ(everything.instruction_results.size(), AUTO_CONFIGURABLE_AGENTS().size());
  ASSERT_TRUE(everything.gitignore.has_value());
  EXPECT_TRUE(snapshot(root_).empty());  // a dry run

  // Naming no agents and not asking for all of them means the same as asking for all.
  SetupRequest none_given;
  none_given.project_root = root_;
  none_given.dry_run = true;
  EXPECT_EQ(keys(setup_mcp(none_given).mcp_results), AUTO_CONFIGURABLE_AGENTS());

  SetupRequest twice;
  twice.project_root = root_;
  // Duplicates are not removed and an unknown name does not end the run. The first roo writes the
  // file, so the second finds its entry there and reports it as already configured.
  twice.agents = {"roo", "nobody", "roo"};
  const SetupOutcome outcome = setup_mcp(twice);
  EXPECT_EQ(keys(outcome.mcp_results), (std::vector<std::string>{"roo", "nobody", "roo"}));
  EXPECT_EQ(outcome.mcp_results[1].message, "Unknown agent: nobody");
  EXPECT_EQ(outcome.instruction_results[1].message, "Unknown agent: nobody");
  EXPECT_EQ(outcome.mcp_results[2].message, "Already configured in " + path(".roo/mcp.json").string());
  // True only because the two runs before were dry and left no .gitignore behind.
  EXPECT_TRUE(outcome.gitignore->created);

  SetupRequest bare;
  bare.project_root = root_;
  bare.agents = {"gemini"};
  bare.include_instructions = false;
  bare.include_gitignore = false;
  const SetupOutcome only_mcp = setup_mcp(bare);
  EXPECT_EQ(only_mcp.mcp_results.size(), 1u);
  EXPECT_TRUE(only_mcp.instruction_results.empty());
  // A step that was switched off leaves the optional empty, which tells it apart from a step that
  // ran and changed nothing.
  EXPECT_FALSE(only_mcp.gitignore.has_value());

  // The run for roo created this file. It has to go, or the last run could not report it as
  // created.
  fs::remove(path(".gitignore"));
  std::ostringstream out;
  SetupRequest interactive;
  interactive.project_root = root_;
  interactive.interactive = true;
  interactive.out = &out;
  // Quitting gives an empty selection, which must not be taken for a request without agents: that
  // one, as above, means all of them.
  interactive.read_line = answer("q");
  const SetupOutcome chose_nothing = setup_mcp(interactive);
  EXPECT_TRUE(chose_nothing.mcp_results.empty() && chose_nothing.instruction_results.empty());
  EXPECT_TRUE(chose_nothing.gitignore->created);  // the .gitignore step still runs
}

}  // namespace
}  // namespace zn::setup
