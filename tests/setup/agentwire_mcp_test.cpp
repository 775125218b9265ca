// Each agent's MCP file in a real temporary project: created fresh, re-run,
// merged into a user's file, refused behind a planted link, left alone when
// it does not parse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/json.hpp"
#include "kit/log.hpp"
#include "setup/agentwire/agentwire.hpp"
#include "setup_fixture.hpp"

namespace zn::setup {
namespace {

namespace fs = std::filesystem;
using zn::testing::ProjectTest;
using zn::testing::snapshot;

// Runs configure_agent on real files in a temporary project and compares the resulting bytes, the
// flags of the SetupResult and its message. The kAgentFiles table drives the tests that hold for
// each agent with a project file: a fresh file, a second run, a merge into a user's file and a
// planted link. Other tests take one agent and go into a single case, such as files that do not
// parse, comments in the VS Code file, dry runs and failed writes. Where nothing may change, a
// snapshot or the file's text from before the call is compared with the state after it.
const char kStandard[] = R"({
  "command": "zelto-norvak",
  "args": [
    "mcp"
  ]
})";

// The file each agent gets in a fresh project: the form that agent reads.
struct AgentFile {
  // The agent's key, as passed to configure_agent and get_agent_config.
  const char* key;
  // The file's path relative to the project root. Both files directly in the root and files in a
  // directory occur, and the link test treats them differently.
  const char* rel;
  // The complete file, with two-space indentation and the final newline, since it is compared byte
  // by byte.
  const char* golden;
};
// The rows stand in the order of list_agents(false), which the coverage test below compares as
// well. Most agents share the "mcpServers" form; copilot uses "servers" and adds a "type", and
// opencode uses "mcp" with the whole command line in one array.
const AgentFile kAgentFiles[] = {
    {"claude", ".mcp.json",
     "{\n  \"mcpServers\": {\n    \"zelto-norvak\": {\n      \"command\": \"zelto-norvak\",\n      \"args\": [\n       "
     " "
     "\"mcp\"\n      ]\n    }\n  }\n}\n"},
    {"copilot", ".vscode/mcp.json",
     "{\n  \"servers\": {\n    \"zelto-norvak\": {\n      \"type\": \"stdio\",\n      \"command\": \"zelto-norvak\",\n"
     "      \"args\": [\n        \"mcp\"\n      ]\n    }\n  }\n}\n"},
    {"cursor-agent", ".cursor/mcp.json",
     "{\n  \"mcpServers\": {\n    \"zelto-norvak\": {\n      \"command\": \"zelto-norvak\",\n      \"args\": [\n       "
     " "
     "\"mcp\"\n      ]\n    }\n  }\n}\n"},
    {"gemini", ".gemini/settings.json",
     "{\n  \"mcpServers\": {\n    \"zelto-norvak\": {\n      \"command\": \"zelto-norvak\",\n      \"args\": [\n       "
     " "
     "\"mcp\"\n      ]\n    }\n  }\n}\n"},
    // opencode's config also lists the rules file it is to read.
    {"opencode", "opencode.json",
     "{\n  \"mcp\": {\n    \"zelto-norvak\": {\n      \"type\": \"local\",\n      \"command\": [\n        "
     "\"zelto-norvak\",\n        \"mcp\"\n      ],\n      \"enabled\": true\n    }\n  },\n  \"instructions\": [\n"
     "    \"opencode-zelto-norvak-instructions.md\"\n  ]\n}\n"},
    {"roo", ".roo/mcp.json",
     "{\n  \"mcpServers\": {\n    \"zelto-norvak\": {\n      \"command\": \"zelto-norvak\",\n      \"args\": [\n       "
     " "
     "\"mcp\"\n      ]\n    }\n  }\n}\n"},
    {"q", ".amazonq/mcp.json",
     "{\n  \"mcpServers\": {\n    \"zelto-norvak\": {\n      \"command\": \"zelto-norvak\",\n      \"args\": [\n       "
     " "
     "\"mcp\"\n      ]\n    }\n  }\n}\n"},
};

// The command line an entry starts, whatever its form.
std::vector<std::string> started_command(const kit::Json& entry) {
  std::vector<std::string> argv;
  // In opencode's form the array already holds the program and its arguments, so there is no
  // "args" to append.
  if (entry["command"].is_array()) {
    for (const auto& item : entry["command"]) argv.push_back(item.get<std::string>());
  } else {
    argv.push_back(entry["command"].get<std::string>());
    for (const auto& item : entry["args"]) argv.push_back(item.get<std::string>());
  }
  return argv;
}

class AgentMcp : public ProjectTest {};

// Guards the table the other tests loop over: an agent that gains a project file fails here until
// it has a row, instead of going untested.
TEST_F(AgentMcp, TableCoversEveryAgentWithAProjectFile) {
  std::vector<std::string> with_file;
  for (const AgentConfig* config : list_agents(false))
    if (config->workspace_path) with_file.push_back(config->key);
  std::vector<std::string> in_table;
  for (const AgentFile& f : kAgentFiles) in_table.push_back(f.key);
  // Compares order too, so a row in the wrong place fails just like a missing one.
  EXPECT_EQ(with_file, in_table);
}

// The agents share one project root, so each later agent is also set up beside the files of those
// before it.
TEST_F(AgentMcp, CreatedFreshThenReRunChangesNothing) {
  for (const AgentFile& f : kAgentFiles) {
    SCOPED_TRACE(f.key);
    const SetupResult first = configure_agent(f.key, root_);
    EXPECT_TRUE(first.success);
    EXPECT_TRUE(first.created);
    EXPECT_FALSE(first.updated || first.skipped);
    EXPECT_EQ(first.message, "Created " + path(f.rel).string());
    EXPECT_EQ(first.config_path, path(f.rel));
    EXPECT_EQ(read(f.rel), f.golden);

    const kit::Json doc = kit::json_loads(read(f.rel));
    const AgentConfig* config = get_agent_config(f.key);
    // The member that holds the servers differs by agent, so its name comes from the agent's
    // config: "servers" for copilot, "mcp" for opencode.
    const kit::Json& entry = doc[config->mcp_key][std::string(TOOLSERVER_NAME)];
    EXPECT_EQ(started_command(entry), (std::vector<std::string>{"zelto-norvak", "mcp"}));

    const auto before = snapshot(root_);
    // A rewrite with the same bytes would leave the content equal; the modification time is there
    // to show that the second run did not write the file at all.
    const auto mtime = fs::last_write_time(path(f.rel));
    const SetupResult again = configure_agent(f.key, root_);
    EXPECT_TRUE(again.success && again.skipped);
    EXPECT_FALSE(again.created || again.updated);
    EXPECT_EQ(again.message, "Already configured in " + path(f.rel).string());
    EXPECT_EQ(snapshot(root_), before);
    EXPECT_EQ(fs::last_write_time(path(f.rel)), mtime);
  }
}

TEST_F(AgentMcp, UserServersAndMembersAreKeptInPlace) {
  for (const AgentFile& f : kAgentFiles) {
    SCOPED_TRACE(f.key);
    const std::string key = get_agent_config(f.key)->mcp_key;
    // Compact on purpose, with a non-ASCII letter and a large number, so that the effects of
    // parsing and writing again show in the expected text below.
    const std::string user_text =
        "{\"first\": 1.5, \"" + key +
        "\": {\"theirs\": {\"command\": \"/opt/caf\u00e9/bin\", \"n\": 10}}, \"last\": [true, "
        "null, {}], \"big\": 1e300}";
    write(f.rel, user_text);
    const SetupResult result = configure_agent(f.key, root_);
    EXPECT_TRUE(result.success);
    // Adding our entry to a file that already exists sets none of the three flags. Created is for
    // a new file and updated for replacing an older entry of ours; only the message tells this
    // case.
    EXPECT_FALSE(result.created || result.updated || result.skipped);
    EXPECT_EQ(result.message, "Configured " + path(f.rel).string());

    const kit::Json entry = toolserver_entry_for(*get_agent_config(f.key));
    std::string entry_text = kit::json_dumps(entry, kit::JsonStyle{.indent = 2});
    // Re-indent the entry to its depth (two levels in).
    std::string nested;
    // The entry was dumped as if it stood at the top level. Four more spaces after each newline
    // bring it to its place: a member indented by 2 ends up at 6. The first line needs none, as it
    // follows the key on the same line.
    for (char c : entry_text) {
      nested.push_back(c);
      if (c == '\n') nested += "    ";
    }
    // The user's members keep their order and values and our entry goes after theirs. The layout
    // does not survive: the file is written with two-space indentation, the accented letter
    // becomes an ASCII escape, and 1e300 becomes 1e+300. For opencode the missing "instructions"
    // list is added as the last member.
    const std::string expected = "{\n  \"first\": 1.5,\n  \"" + key +
                                 "\": {\n    \"theirs\": {\n      \"command\": \"/opt/caf\\u00e9/bin\",\n"
                                 "      \"n\": 10\n    },\n    \"zelto-norvak\": " +
                                 nested +
                                 "\n  },\n  \"last\": [\n    true,\n    null,\n    {}\n  ],\n  \"big\": 1e+300" +
                                 (f.key == std::string("opencode")
                                      ? ",\n  \"instructions\": [\n    \"opencode-zelto-norvak-instructions.md\"\n  ]"
                                      : "") +
                                 "\n}\n";
    EXPECT_EQ(read(f.rel), expected);
  }
}

TEST_F(AgentMcp, ADifferentEntryIsReplacedWhereItStood) {
  // Has to be in place before configure_agent runs, because the warning about the replaced entry
  // is logged during that call.
  log::ScopedCapture capture(log::WARNING);
  write(".mcp.json",
        R"({"mcpServers": {"zelto-norvak": {"command": "/old/zn", "args": ["serve"]}, "theirs": {"command": "x"}}})");
  const SetupResult result = configure_agent("claude", root_);
  EXPECT_TRUE(result.success && result.updated);
  EXPECT_EQ(result.message, "Updated " + path(".mcp.json").string());
  const kit::Json doc = kit::json_loads(read(".mcp.json"));
  // Our entry was first and must still be first. Removing it and adding it again at the end would
  // put "theirs" ahead of it.
  EXPECT_EQ(doc["mcpServers"].begin().key(), "zelto-norvak");
  // The old entry is replaced as a whole, so the old command and its "serve" argument do not
  // linger.
  EXPECT_EQ(doc["mcpServers"]["zelto-norvak"], get_toolserver_entry());
  EXPECT_EQ(doc["mcpServers"]["theirs"]["command"], "x");
  const auto warnings = capture.messages(log::WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "Replacing existing zelto-norvak MCP entry in " + path(".mcp.json").string() + " for agent claude");

  // The same entry with its members in another order is the same entry.
  write(".vscode/mcp.json",
        R"({"servers": {"zelto-norvak": {"args": ["mcp"], "command": "zelto-norvak", "type": "stdio"}}})");
  // Keeps the user's member order as text, so the check after the run also fails if the members
  // were merely put into our order.
  const std::string before = read(".vscode/mcp.json");
  const SetupResult same = configure_agent("copilot", root_);
  EXPECT_TRUE(same.skipped);
  EXPECT_EQ(read(".vscode/mcp.json"), before);
  // The standard form is not the VS Code form.
  write(".vscode/mcp.json", std::string(R"({"servers": {"zelto-norvak": )") + kStandard + "}}");
  // The entry lacks "type": "stdio", so for copilot it counts as different and is replaced,
  // although its command line is the same.
  EXPECT_TRUE(configure_agent("copilot", root_).updated);
}

// Two places for a link are tried for each agent: the file itself, and the top directory on the
// way to it. Both must make the call fail without changing anything on the other side.
TEST_F(AgentMcp, PlantedLinksAreRefusedAndTheirTargetsUntouched) {
  for (const AgentFile& f : kAgentFiles) {
    SCOPED_TRACE(f.key);
    const fs::path target = outside_.path() / "bashrc";
    zn::testing::write_file(target, "export PATH=/usr/bin\n");
    // Clears what the previous agent left in the project, so each one starts with only its own
    // link.
    fs::remove_all(root_);
    fs::create_directories(root_);
    // For a file directly in the root the parent is the root itself, and this does nothing.
    fs::create_directories(path(f.rel).parent_path());
    fs::create_symlink(target, path(f.rel));
    const SetupResult result = configure_agent(f.key, root_);
    EXPECT_FALSE(result.success);
    EXPECT_NE(result.message.find("symlink"), std::string::npos) << result.message;
    EXPECT_EQ(zn::testing::read_file(target), "export PATH=/usr/bin\n");
    // The link must still be there as well: a refusal neither follows it nor puts a regular file
    // in its place.
    EXPECT_TRUE(fs::is_symlink(path(f.rel)));

    // A link in place of the directory that holds the file.
    const fs::path rel(f.rel);
    // Files such as ".mcp.json" have no directory of their own that could be swapped for a link.
    if (rel.has_parent_path()) {
      // The first component of the path, for example ".roo" of ".roo/mcp.json". Removing it takes
      // the file link inside with it but not that link's target.
      fs::remove_all(root_ / *rel.begin());
      fs::create_directory_symlink(outside_.path(), root_ / *rel.begin());
      // Taken after the link is made, so a file written through the linked directory would show up
      // as a difference.
      const auto outside_before = snapshot(outside_.path());
      const SetupResult through_dir = configure_agent(f.key, root_);
      EXPECT_FALSE(through_dir.success);
      EXPECT_EQ(snapshot(outside_.path()), outside_before);
      EXPECT_FALSE(configure_agent(f.key, root_, true).success);  // a dry run reports it too
      // Removes the link itself, not the directory it points to.
      fs::remove(root_ / *rel.begin());
    }
  }
}

TEST_F(AgentMcp, UnparsableFilesAreReportedByPositionAndLeftAlone) {
  struct Case {
    const char* text;
    // The expected end of the message. Syntax errors give line and column counted from 1 and the
    // offset from 0.
    const char* message_tail;  // after "Invalid JSON in <path>: "
  };
  const Case cases[] = {
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"{\"token\": \"s3cr3t\", // note\n}",
       "Expecting property name enclosed in double quotes: line 1 column 21 (char 20)"},
      {"{\"token\": \"s3cr3t\",}", "Expecting property name enclosed in double quotes: line 1 column 20 (char 19)"},
      {"\xEF\xBB\xBF{}", "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
      {"[1, 2]", "the top-level value is not an object"},
      {"{\"mcpServers\": [\"s3cr3t\"]}", "\"mcpServers\" is not an object"},
      {"{\"mcpServers\": null}", "\"mcpServers\" is not an object"},
      {"{\"mcpServers\": {\"k\": \"caf\xE9\"}}", "not valid UTF-8 text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write(".cursor/mcp.json", c.text);
    const auto before = snapshot(root_);
    // The real run goes first; as it must leave the file alone, the dry run meets the same text
    // and has to give the same message.
    for (bool dry_run : {false, true}) {
      const SetupResult result = configure_agent("cursor-agent", root_, dry_run);
      EXPECT_FALSE(result.success);
      EXPECT_EQ(result.message, "Invalid JSON in " + path(".cursor/mcp.json").string() + ": " + c.message_tail);
      // Config files can hold credentials, so the message names a position or a member but must
      // not quote values from the file.
      EXPECT_EQ(result.message.find("s3cr3t"), std::string::npos);
      EXPECT_EQ(result.config_path, path(".cursor/mcp.json"));
    }
    EXPECT_EQ(snapshot(root_), before);
  }
  // One agent's bad file does not stop the others.
  SetupRequest request;
  request.project_root = root_;
  // The file of cursor-agent still holds the last text of the loop above, so the first agent fails
  // and claude after it must still get its file.
  request.agents = {"cursor-agent", "claude"};
  const SetupOutcome outcome = setup_mcp(request);
  ASSERT_EQ(outcome.mcp_results.size(), 2u);
  EXPECT_FALSE(outcome.mcp_results[0].success);
  EXPECT_TRUE(outcome.mcp_results[1].success && outcome.mcp_results[1].created);
}

// VS Code reads ".vscode/mcp.json" as JSON with comments and trailing
// commas. Such a file gets the entry by an edit that keeps every byte of the
// user's, or, where that edit cannot be proven, is left alone with the entry
// to add by hand.
TEST_F(AgentMcp, VscodeFileWithCommentsIsEditedInPlace) {
  // The entry as json_dumps writes it by default; this exact text is spliced into the files below
  // and quoted in the message of a refusal.
  const std::string E = kit::json_dumps(get_vscode_toolserver_entry());
  const std::string rel = ".vscode/mcp.json";
  struct Case {
    const char* name;
    std::string before;
    std::string after;  // the file afterwards
    const char* verb;   // the message before the path: done / dry run; null: refused
    const char* would;
  };
  // In the first case the comma goes right after the last member's value, before its comment, and
  // the entry takes a line of its own at the same indentation. A trailing comma already there is
  // used, not doubled. A file on one line stays on one line, and CR LF line ends are kept for the
  // new line too. With "servers" given twice it is unclear which one counts, so the edit is
  // refused.
  const std::vector<Case> cases = {
      {"comments, our entry absent",
       "{\n  // my servers\n  \"servers\": {\n    /* the one I use */\n    \"theirs\": {\"command\": \"x\"} // keep\n"
       "  }\n}\n",
       "{\n  // my servers\n  \"servers\": {\n    /* the one I use */\n    \"theirs\": {\"command\": \"x\"}, // keep\n"
       "    \"zelto-norvak\": " +
           E + "\n  }\n}\n",
       "Configured ", "Would configure "},
      {"trailing commas, our entry absent",
       "{\n  \"servers\": {\n    \"theirs\": {\"command\": \"x\", \"args\": [\"a\",],},\n  },\n}\n",
       "{\n  \"servers\": {\n    \"theirs\": {\"command\": \"x\", \"args\": [\"a\",],},\n    \"zelto-norvak\": " + E +
           "\n  },\n}\n",
       "Configured ", "Would configure "},
      {"our entry different",
       "{\n  \"servers\": {\n    // ours\n    \"zelto-norvak\": {\"command\": \"old\", /* x */ \"args\": []},\n"
       "    \"theirs\": {},\n  }\n}\n",
       "{\n  \"servers\": {\n    // ours\n    \"zelto-norvak\": " + E + ",\n    \"theirs\": {},\n  }\n}\n", "Updated ",
       "Would update "},
      {"our entry the same", "{\n  // ours\n  \"servers\": {\"zelto-norvak\": " + E + ",},\n}\n",
       "{\n  // ours\n  \"servers\": {\"zelto-norvak\": " + E + ",},\n}\n", "Already configured in ",
       "Already configured in "},
      {"no servers yet", "{\n  // settings\n  \"inputs\": [],\n}\n",
       "{\n  // settings\n  \"inputs\": [],\n  \"servers\": {\"zelto-norvak\": " + E + "}\n}\n", "Configured ",
       "Would configure "},
      {"an empty servers object with a comment", "{\n  \"servers\": {\n    // none yet\n  }\n}\n",
       "{\n  \"servers\": {\n    // none yet\n    \"zelto-norvak\": " + E + "\n  }\n}\n", "Configured ",
       "Would configure "},
      {"on one line", "{\"servers\": {\"theirs\": {}} /* c */}",
       "{\"servers\": {\"theirs\": {}, \"zelto-norvak\": " + E + "} /* c */}", "Configured ", "Would configure "},
      {"a comma inside the comment after the last member",
       "{\n  \"servers\": {\n    \"theirs\": {} // mine, not yours\n  }\n}\n",
       "{\n  \"servers\": {\n    \"theirs\": {}, // mine, not yours\n    \"zelto-norvak\": " + E + "\n  }\n}\n",
       "Configured ", "Would configure "},
      {"CR LF line ends", "{\r\n  // c\r\n  \"servers\": {\r\n    \"theirs\": {}\r\n  }\r\n}\r\n",
       "{\r\n  // c\r\n  \"servers\": {\r\n    \"theirs\": {},\r\n    \"zelto-norvak\": " + E + "\r\n  }\r\n}\r\n",
       "Configured ", "Would configure "},
      {"a member given twice", "{\n  // c\n  \"servers\": {\"a\": {}},\n  \"servers\": {\"b\": {}}\n}\n",
       "{\n  // c\n  \"servers\": {\"a\": {}},\n  \"servers\": {\"b\": {}}\n}\n", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(rel, c.before);
    const std::string shown = path(rel).string();
    // The dry run has to come first, because the real run changes the file that both are meant to
    // judge.
    for (bool dry_run : {true, false}) {
      const SetupResult result = configure_agent("copilot", root_, dry_run);
      if (c.verb == nullptr) {
        EXPECT_FALSE(result.success);
        // A refusal hands the user the complete entry to paste. The text is the same for a dry
        // run, so it has no separate "would" form.
        EXPECT_EQ(result.message, "Left " + shown +
                                      " untouched: it has comments or trailing commas and the entry could not be "
                                      "added without touching them. Add it by hand under \"servers\": "
                                      "\"zelto-norvak\": " +
                                      E);
      } else {
        EXPECT_TRUE(result.success);
        EXPECT_EQ(result.message, (dry_run ? c.would : c.verb) + shown);
      }
      // After the dry run the file must be as it was; after the real run it must match byte for
      // byte, comments included. In the refused case both texts are equal.
      EXPECT_EQ(read(rel), dry_run ? c.before : c.after);
    }
    if (c.verb != nullptr) {
      // Reads the edited text back to show that it still parses, with its comments, and that the
      // entry sits under "servers" with the right value.
      EXPECT_EQ(_jsonc_loads(read(rel))["servers"]["zelto-norvak"], get_vscode_toolserver_entry());
    }
  }
  // Comments are read as VS Code reads them only where VS Code reads the file.
  write(".cursor/mcp.json", "{\n  // c\n  \"mcpServers\": {}\n}\n");
  // The text would be fine in the VS Code file, but for cursor-agent a comment makes the file
  // invalid.
  EXPECT_FALSE(configure_agent("cursor-agent", root_).success);
  // Not JSON even with comments: named by its position, left alone.
  write(rel, "{\n  \"servers\": {} /* no end\n}\n");
  const SetupResult broken = configure_agent("copilot", root_);
  EXPECT_FALSE(broken.success);
  EXPECT_EQ(broken.message,
            "Invalid JSON in " + path(rel).string() + ": Expecting ',' delimiter: line 2 column 17 (char 18)");
  // The file keeps its text, as with any other file that cannot be parsed.
  EXPECT_EQ(read(rel), "{\n  \"servers\": {} /* no end\n}\n");
}

// Sets up one project in which each agent meets a different situation: another server only, an old
// entry of ours, an entry already right, and for gemini no file at all.
TEST_F(AgentMcp, ADryRunReportsTheSameOutcomesAndWritesNothing) {
  write(".mcp.json", R"({"mcpServers": {"theirs": {}}})");
  write(".roo/mcp.json", R"({"mcpServers": {"zelto-norvak": {"command": "old"}}})");
  write(".amazonq/mcp.json", std::string(R"({"mcpServers": {"zelto-norvak": )") + kStandard + "}}");
  const auto before = snapshot(root_);
  struct Case {
    const char* key;
    const char* rel;
    bool created, updated, skipped;
    const char* verb;
  };
  // The flags are those a real run would set, so a caller can tell the outcome without reading the
  // message. "Already configured in" has no "Would" form, because a real run would not write
  // either.
  const Case cases[] = {
      {"claude", ".mcp.json", false, false, false, "Would configure "},
      {"roo", ".roo/mcp.json", false, true, false, "Would update "},
      {"gemini", ".gemini/settings.json", true, false, false, "Would create "},
      {"q", ".amazonq/mcp.json", false, false, true, "Already configured in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const SetupResult result = configure_agent(c.key, root_, true);
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.created, c.created);
    EXPECT_EQ(result.updated, c.updated);
    EXPECT_EQ(result.skipped, c.skipped);
    EXPECT_EQ(result.message, c.verb + path(c.rel).string());
  }
  // Checked once after all four agents, so a write by any of them shows, including a new file for
  // gemini.
  EXPECT_EQ(snapshot(root_), before);
}

TEST_F(AgentMcp, AgentsThatCannotBeConfiguredInTheProject) {
  struct Case {
    const char* key;
    bool success;
    const char* message;
  };
  // Keys are matched exactly, so "Claude" is as unknown as "nobody". Agents known to be configured
  // elsewhere are no failure: they report success and are marked as skipped.
  const Case cases[] = {
      {"nobody", false, "Unknown agent: nobody"},
      {"Claude", false, "Unknown agent: Claude"},
      {"codex", true, "Codex CLI uses user-level or UI-based MCP configuration"},
      {"windsurf", true, "Windsurf uses user-level or UI-based MCP configuration"},
      {"auggie", true, "Augment (Auggie) uses user-level or UI-based MCP configuration"},
  };
  for (const Case& c : cases) {
    const SetupResult result = configure_agent(c.key, root_);
    EXPECT_EQ(result.success, c.success) << c.key;
    // In this table the two flags go together: an unknown agent is a failure and not a skip, while
    // the other three are both successful and skipped.
    EXPECT_EQ(result.skipped, c.success) << c.key;
    EXPECT_EQ(result.message, c.message);
    // Without a project file there is no path to report. This differs from a file that does not
    // parse, where the path is set even though the call fails.
    EXPECT_FALSE(result.config_path.has_value());
  }
  EXPECT_TRUE(snapshot(root_).empty());
}

TEST_F(AgentMcp, WriteFailureKeepsThePreviousFile) {
  write(".mcp.json", R"({"mcpServers": {}})");
  // Declared outside the inner block, with values that do not matter, so that the result is still
  // there once the limit has ended.
  SetupResult result("", false, "");
  {
    // Far less than the new file needs, so the write fails partway. The block confines the limit
    // to this one call and lifts it before the checks.
    zn::testing::ScopedFileSizeLimit limit(8);
    result = configure_agent("claude", root_);
  }
  EXPECT_FALSE(result.success);
  // Searching backwards from position 0 can match only at the start, so this tests the beginning
  // of the message and leaves open what may follow it.
  EXPECT_EQ(result.message.rfind("Error writing " + path(".mcp.json").string() + ": [Errno 27] File too large", 0), 0u)
      << result.message;
  // The old content is complete, not cut off at the limit, so the failed write did not go into the
  // user's file itself.
  EXPECT_EQ(read(".mcp.json"), R"({"mcpServers": {}})");
  EXPECT_EQ(snapshot(root_).size(), 1u);  // no temporary file left
}

TEST_F(AgentMcp, PermissionDeniedIsNamed) {
  if (zn::testing::running_as_root()) GTEST_SKIP() << "permission bits do not stop root";
  fs::create_directories(path(".cursor"));
  // Read and execute allow listing and entering the directory, but without write permission no
  // file can be created in it.
  fs::permissions(path(".cursor"), fs::perms::owner_read | fs::perms::owner_exec);
  const SetupResult result = configure_agent("cursor-agent", root_);
  // Restored straight after the call, so the directory does not stay read-only whatever the checks
  // find.
  fs::permissions(path(".cursor"), fs::perms::owner_all);
  EXPECT_FALSE(result.success);
  // The message names the file that was to be written, although it is the directory that refuses.
  EXPECT_EQ(result.message, "Permission denied: " + path(".cursor/mcp.json").string());
}

// Fixes the keys and their order for the default call. Agents without a project file, such as
// windsurf, codex and auggie, are among them, so this list is wider than kAgentFiles.
TEST_F(AgentMcp, ListAgents) {
  std::vector<std::string> keys;
  for (const AgentConfig* config : list_agents()) keys.push_back(config->key);
  EXPECT_EQ(keys, (std::vector<std::string>{"claude", "copilot", "cursor-agent", "windsurf", "gemini", "codex",
                                            "opencode", "auggie", "roo", "q"}));
  // Passing false leaves nothing out: the list is as long as the whole agent table.
  EXPECT_EQ(list_agents(false).size(), AGENT_CONFIG().size());
}

}  // namespace
}  // namespace zn::setup
