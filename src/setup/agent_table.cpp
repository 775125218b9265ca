// The agent table (see agent_table.hpp).
//
// What each record rests on:
//  - claude: Claude Code reads project MCP servers from ".mcp.json"
//    ("mcpServers") and loads every file in ".claude/rules/" as project memory.
//  - copilot: VS Code reads ".vscode/mcp.json" ("servers", entries with a
//    "type") as JSON with comments and trailing commas; Copilot reads
//    ".github/copilot-instructions.md" as it is.
//  - cursor-agent: Cursor (editor and CLI) reads ".cursor/mcp.json"
//    ("mcpServers"); a ".mdc" rule applies to every chat only with
//    "alwaysApply: true" in its front matter.
//  - windsurf: MCP servers live only in ~/.codeium/windsurf/mcp_config.json;
//    a rule is always on with "trigger: always_on".
//  - gemini: Gemini CLI reads ".gemini/settings.json" ("mcpServers").
//  - codex: MCP servers live only in ~/.codex/config.toml.
//  - opencode: "opencode.json" holds servers under "mcp" in its own shape.
//  - auggie: MCP servers live in Augment's settings (UI or ~/.augment).
//  - roo: Roo Code reads ".roo/mcp.json" ("mcpServers") and ".roo/rules/".
//  - q: Amazon Q Developer reads ".amazonq/mcp.json" ("mcpServers") and
//    ".amazonq/rules/".
#include "setup/agent_table.hpp"

#include "utils/process.hpp"

namespace zn::setup {

namespace {

const char* const kProgram = "zelto-norvak";

// The block that rules files carry. Keep its first line the only one that
// starts with the marker, and its last the end marker; once a release has
// written it, a change of this text needs no migration (the end marker proves
// the old block), but the old text without its end marker should be added to
// the legacy digests if it was ever written that way.
const std::string kInstructionBlock = std::string(INSTRUCTION_MARKER) + R"md(

This repository is indexed by zelto-norvak. Its MCP server "zelto-norvak" answers code
questions from a symbol-level index, a resolved call and dependency graph, a repository
report and the project wiki: one call replaces a chain of text searches and file reads.

- Orientation: read `memory/codebase-index/REPORT.md` first; refresh it with `status(action="report")`.
- Find code by name or meaning: `explore(query=...)` or `search(action="symbols")`, not grep or glob.
- Who calls or uses a symbol: `symbol(action="callers")` or `symbol(action="references")`.
- Before changing code: `quality(action="impact")` shows the blast radius.
- Tests for a change: `tests(action="recommended", changed_files=[...])`, then run them.
- What a file does: `file(action="symbols", path=...)` before reading it whole.
- How a subsystem works: `wiki(action="ask", query=...)`.
- Decisions to keep: `remember(action="store", key=..., value=...)`.
- Exact strings, configuration values and edit anchors: the built-in search and read stay right.

Without the MCP server the same tools run from the shell: `zelto-norvak query <tool> --action <action>`
(`zelto-norvak query --schema` lists them).
)md" + std::string(INSTRUCTION_END_MARKER);

// In listing order; fields not named keep their defaults (which GCC 12 warns
// about even in designated initializers, hence the pragma).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
std::vector<AgentConfig> build_records() {
  using Form = ToolserverEntryForm;
  return {
      {.key = "claude",
       .name = "Claude Code",
       .workspace_path = ".mcp.json",
       .mcp_key = "mcpServers",
       .instruction_path = ".claude/rules/zelto-norvak.md",
       .skills_project_roots = {".claude/skills"},
       .skills_user_roots = {".claude/skills"}},
      {.key = "copilot",
       .name = "GitHub Copilot (VS Code)",
       .workspace_path = ".vscode/mcp.json",
       .mcp_key = "servers",
       .mcp_file_jsonc = true,
       .entry_form = Form::kVscode,
       .instruction_path = ".github/copilot-instructions.md",
       .skills_project_roots = {".claude/skills"}},
      {.key = "cursor-agent",
       .name = "Cursor",
       .workspace_path = ".cursor/mcp.json",
       .mcp_key = "mcpServers",
       .instruction_path = ".cursor/rules/zelto-norvak.mdc",
       .instruction_frontmatter =
           "---\ndescription: zelto-norvak code intelligence for this repository\nglobs:\nalwaysApply: true\n---\n",
       .legacy_instruction_paths = {".cursor/rules/zelto-norvak.md"},
       .skills_project_roots = {".cursor/skills", ".claude/skills"},
       .skills_user_roots = {".claude/skills"}},
      {.key = "windsurf",
       .name = "Windsurf",
       .mcp_key = "mcpServers",
       .instruction_path = ".windsurf/rules/zelto-norvak.md",
       .instruction_frontmatter = "---\ntrigger: always_on\n---\n",
       .notes = "MCP servers live in ~/.codeium/windsurf/mcp_config.json: add \"zelto-norvak\": "
                "{\"command\": \"zelto-norvak\", \"args\": [\"mcp\"]} under \"mcpServers\"",
       .skills_project_roots = {".windsurf/skills"},
       .skills_user_roots = {".codeium/windsurf/skills"}},
      {.key = "gemini",
       .name = "Gemini CLI",
       .workspace_path = ".gemini/settings.json",
       .mcp_key = "mcpServers",
       .instruction_path = "gemini-zelto-norvak-instructions.md"},
      {.key = "codex",
       .name = "Codex CLI",
       .mcp_key = "mcp_servers",
       .instruction_path = "codex-zelto-norvak-instructions.md",
       .notes = "MCP servers live in ~/.codex/config.toml: add a [mcp_servers.zelto-norvak] table with "
                "command = \"zelto-norvak\" and args = [\"mcp\"]"},
      {.key = "opencode",
       .name = "opencode",
       .workspace_path = "opencode.json",
       .mcp_key = "mcp",
       .entry_form = Form::kOpencode,
       .instruction_path = "opencode-zelto-norvak-instructions.md",
       .notes = "Server entry in opencode's own form: {\"type\": \"local\", \"command\": [\"zelto-norvak\", \"mcp\"]}"},
      {.key = "auggie",
       .name = "Augment (Auggie)",
       .mcp_key = "mcpServers",
       .instruction_path = ".augment/rules/zelto-norvak.md",
       .instruction_frontmatter = "---\ntype: always_apply\n---\n",
       .notes = "MCP servers live in Augment's settings (Settings > MCP Servers, or ~/.augment/settings.json); "
                "the rule's 'type: always_apply' front matter follows Augment's rules format, not verified here"},
      {.key = "roo",
       .name = "Roo Code",
       .workspace_path = ".roo/mcp.json",
       .mcp_key = "mcpServers",
       .instruction_path = ".roo/rules/zelto-norvak.md"},
      {.key = "q",
       .name = "Amazon Q Developer",
       .workspace_path = ".amazonq/mcp.json",
       .mcp_key = "mcpServers",
       .instruction_path = ".amazonq/rules/zelto-norvak.md"},
  };
}
#pragma GCC diagnostic pop

}  // namespace

const AgentConfig* AgentTable::get(std::string_view key) const {
  for (const AgentConfig& record : records_)
    if (record.key == key) return &record;
  return nullptr;
}

const AgentTable& AGENT_CONFIG() {
  static const AgentTable table(build_records());
  return table;
}

const std::vector<std::string>& AUTO_CONFIGURABLE_AGENTS() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    for (const AgentConfig& record : AGENT_CONFIG()) out.push_back(record.key);
    return out;
  }();
  return keys;
}

const AgentConfig* get_agent_config(std::string_view key) { return AGENT_CONFIG().get(key); }

std::optional<std::filesystem::path> get_workspace_config_path(const std::filesystem::path& project_root,
                                                               std::string_view key) {
  const AgentConfig* config = get_agent_config(key);
  if (config == nullptr || !config->workspace_path || config->workspace_path->empty()) return std::nullopt;
  return project_root / *config->workspace_path;
}

std::optional<std::filesystem::path> get_instruction_file_path(const std::filesystem::path& project_root,
                                                               std::string_view key) {
  const AgentConfig* config = get_agent_config(key);
  if (config == nullptr || config->instruction_path.empty()) return std::nullopt;
  return project_root / config->instruction_path;
}

ToolserverCommand toolserver_command() {
  if (find_on_search_path(kProgram)) return {kProgram, std::nullopt};
  // An entry naming a command the agent cannot find starts nothing; the
  // running program's own path works from any PATH.
  if (const std::optional<std::string> self = get_console_script_path())
    return {*self, std::string(kProgram) + " is not found on PATH"};
  return {kProgram, std::nullopt};
}

kit::Json get_toolserver_entry() {
  return kit::Json{{"command", toolserver_command().command}, {"args", kit::Json::array({"mcp"})}};
}

kit::Json get_vscode_toolserver_entry() {
  return kit::Json{{"type", "stdio"}, {"command", toolserver_command().command}, {"args", kit::Json::array({"mcp"})}};
}

kit::Json get_opencode_toolserver_entry() {
  return kit::Json{
      {"type", "local"}, {"command", kit::Json::array({toolserver_command().command, "mcp"})}, {"enabled", true}};
}

kit::Json toolserver_entry_for(const AgentConfig& config) {
  switch (config.entry_form) {
    case ToolserverEntryForm::kVscode:
      return get_vscode_toolserver_entry();
    case ToolserverEntryForm::kOpencode:
      return get_opencode_toolserver_entry();
    case ToolserverEntryForm::kStandard:
      break;
  }
  return get_toolserver_entry();
}

const std::string& get_zelto_instruction_content() { return kInstructionBlock; }

}  // namespace zn::setup
