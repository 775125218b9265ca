// The agent table: one record per coding agent that `init` and `skill` know,
// with where the agent reads its MCP servers, its rules file and its skills,
// the server entry written for it, and the managed rules block.
//
// Each MCP file path and member name here is the one that agent documents for
// a project-level configuration; an agent whose MCP servers live only in a
// user-level file or in its settings UI has no workspace path and is reported,
// never written (see each record's notes). The table is constant data, built
// once; every function here is thread-safe. The server entries name the
// program as the agents will look it up, so they read PATH (and the running
// program's path) on every call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json.hpp"

namespace zn::setup {

// The start line of the managed rules block, and the line that closes it.
inline constexpr std::string_view INSTRUCTION_MARKER = "## Zelto Repo Index - Code Intelligence";
inline constexpr std::string_view INSTRUCTION_END_MARKER = "<!-- zelto-norvak:end -->";

// The shape of the server entry an agent reads.
enum class ToolserverEntryForm {
  kStandard,  // {"command": ..., "args": [...]}: Claude Code, Cursor, Gemini, Roo, Amazon Q
  kVscode,    // {"type": "stdio", "command": ..., "args": [...]}: VS Code (Copilot)
  kOpencode,  // {"type": "local", "command": [...], "enabled": true}: opencode
};

struct AgentConfig {
  std::string key;
  std::string name;
  bool has_mcp_support = true;
  // Project-relative MCP file; absent when the agent is configured elsewhere.
  std::optional<std::string> workspace_path;
  // Top-level member holding the servers.
  std::string mcp_key;
  // The agent reads its MCP file as JSON with comments and trailing commas
  // (VS Code's "JSON with comments").
  bool mcp_file_jsonc = false;
  ToolserverEntryForm entry_form = ToolserverEntryForm::kStandard;
  // Project-relative rules file; empty when the agent has none.
  std::string instruction_path;
  // Put verbatim before the block of a new rules file; empty when none.
  std::string instruction_frontmatter;
  std::vector<std::string> legacy_instruction_paths;
  std::string notes;
  // Skills roots relative to the project and to the home directory, the
  // agent's own root first.
  std::vector<std::string> skills_project_roots;
  std::vector<std::string> skills_user_roots;
};

// An ordered, read-only mapping from agent key to its record.
class AgentTable {
 public:
  explicit AgentTable(std::vector<AgentConfig> records) : records_(std::move(records)) {}
  auto begin() const { return records_.begin(); }
  auto end() const { return records_.end(); }
  size_t size() const { return records_.size(); }
  bool contains(std::string_view key) const { return get(key) != nullptr; }
  // The record, or null.
  const AgentConfig* get(std::string_view key) const;

 private:
  std::vector<AgentConfig> records_;
};

// The table, in listing order.
const AgentTable& AGENT_CONFIG();
// The keys an all-agents or default run configures, in this order.
const std::vector<std::string>& AUTO_CONFIGURABLE_AGENTS();

const AgentConfig* get_agent_config(std::string_view key);
// Full path of the agent's MCP file, or absent (unknown key, or configured
// outside the project).
std::optional<std::filesystem::path> get_workspace_config_path(const std::filesystem::path& project_root,
                                                               std::string_view key);
// Full path of the agent's rules file, or absent (unknown key, or none).
std::optional<std::filesystem::path> get_instruction_file_path(const std::filesystem::path& project_root,
                                                               std::string_view key);

// How the server entries name the program. An agent starts its MCP servers
// by looking the command up on its PATH: the bare name when it resolves on
// this process's PATH, else the running program's absolute path, with the
// reason.
struct ToolserverCommand {
  std::string command;
  std::optional<std::string> why;  // set when `command` is not the bare name
};
ToolserverCommand toolserver_command();

// The server entries, naming toolserver_command().command.
kit::Json get_toolserver_entry();
kit::Json get_vscode_toolserver_entry();
kit::Json get_opencode_toolserver_entry();
// The entry in the form the agent reads.
kit::Json toolserver_entry_for(const AgentConfig& config);

// The managed rules block: its first line, and no other, starts with
// INSTRUCTION_MARKER; its last non-blank line is INSTRUCTION_END_MARKER.
const std::string& get_zelto_instruction_content();

}  // namespace zn::setup
