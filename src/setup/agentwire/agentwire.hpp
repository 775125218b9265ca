// Agent configuration: the server entry in each agent's project MCP file, the
// managed block in its rules file, the Claude Code permission, the
// `.gitignore` entry, the set-up report and the driver that runs them all.
//
// Contract, for every operation that touches a file:
//  1. Files that users also own are changed additively: only what can be
//     proven to be this program's own is replaced; a user's text outside the
//     managed block is kept byte for byte (line ends aside: files are read
//     with CR LF and CR turned into LF and written with LF).
//  2. Every file lies below the project root and is reached without
//     following links (kit/beneath.hpp): a link planted anywhere below the
//     root, the target included, is refused and its target left untouched.
//  3. Every write is atomic (unique temporary file, rename); a failure leaves
//     the previous file as it was.
//  4. A file that does not parse, is not UTF-8 or is not a regular file is
//     reported in that agent's result and left alone; the other agents go on.
//     A file its agent reads as JSON with comments (VS Code) is read so; when
//     it has comments or trailing commas it is changed by a targeted edit
//     that keeps them, or, when that edit cannot be proven, left alone with
//     the entry to add by hand in the result.
//     A parse error is reported by its position only: a file's bytes never
//     appear in a message.
//  5. Under a dry run the outcome is computed the same way and nothing is
//     created, written or deleted.
// Failures are logged as warnings on "zelto_norvak.setup.agentwire".
//
// Synchronous; meant for the single thread of the command-line process.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/json.hpp"
#include "setup/agent_table.hpp"

namespace zn::setup {

// The member under which the index service is listed among an agent's servers.
inline constexpr std::string_view TOOLSERVER_NAME = "zelto-norvak";

// Agent files are small; anything larger than this is refused unread.
inline constexpr size_t kMaxAgentFileBytes = 4 * 1024 * 1024;

// ---- result records ---------------------------------------------------------
// Plain values; the constructor takes the required fields, the rest are set
// by name.

// The outcome of one agent's MCP step.
struct SetupResult {
  SetupResult(std::string agent_key_, bool success_, std::string message_)
      : agent_key(std::move(agent_key_)), success(success_), message(std::move(message_)) {}
  std::string agent_key;
  bool success = false;  // false only when the agent cannot be configured
  std::string message;
  std::optional<std::filesystem::path> config_path;
  bool created = false;  // the file did not exist (would be) created
  bool updated = false;  // a different entry was (would be) replaced
  bool skipped = false;  // nothing to do, or nothing doable in the project
  // Why, when skipped: the entry is there already, the agent's servers are
  // configured outside the project (by hand, as `note` says), or the agent
  // has no MCP at all.
  enum class Skip { already_configured, by_hand, no_mcp };
  Skip skip = Skip::already_configured;
  std::optional<std::string> note;  // what the user does by hand; shown on every run
};

// The outcome of one agent's rules-file step.
struct InstructionResult {
  InstructionResult(std::string agent_key_, bool success_, std::string message_)
      : agent_key(std::move(agent_key_)), success(success_), message(std::move(message_)) {}
  std::string agent_key;
  bool success = false;
  std::string message;
  std::optional<std::filesystem::path> instruction_path;
  bool created = false;
  bool appended = false;  // block appended or refreshed, or front matter added
  bool skipped = false;
  std::optional<std::string> note;
};

// The outcome of the `.gitignore` step.
struct GitignoreResult {
  GitignoreResult(bool success_, std::string message_) : success(success_), message(std::move(message_)) {}
  bool success = false;
  std::string message;
  std::optional<std::filesystem::path> gitignore_path;
  bool created = false;
  bool updated = false;
  bool skipped = false;
  std::vector<std::string> entries_added;
};

// ---- MCP configuration ------------------------------------------------------

// The table's records in order; with `mcp_only`, only agents with MCP support.
std::vector<const AgentConfig*> list_agents(bool mcp_only = true);

SetupResult configure_agent(std::string_view agent_key, const std::filesystem::path& project_root,
                            bool dry_run = false);

// Merges the entry into the agent's MCP file below `project_root`.
SetupResult _configure_json_agent(const AgentConfig& config, const std::filesystem::path& project_root,
                                  bool dry_run = false);

// The text every rewritten agent JSON file gets: indent 2, members in order,
// ASCII with \u escapes, one "\n" at the end.
std::string _agent_json_text(const kit::Json& document);

// Deep equality of JSON values in which object member order does not count.
bool _json_equal_unordered(const kit::Json& a, const kit::Json& b);

// ---- JSON with comments (VS Code) ---------------------------------------------
// "//" and "/* */" comments and trailing commas in objects and arrays.

// The text with every comment and trailing comma turned into blanks (line
// ends kept), so that offsets, lines and columns stay those of the original
// and a strict reader reads what VS Code reads (a comment or string that does
// not end is left as it stands, for that reader to name its place). Without
// `trailing_commas` only the comments are blanked.
std::string _blank_jsonc_extras(std::string_view text, bool trailing_commas = true);
kit::Json _jsonc_loads(std::string_view text);

// The text with the object member `mcp_key` > `name` set to `entry` by one
// insertion or one replacement of that member's value; every other byte stays.
// Absent when the edited text cannot be proven to read back as exactly the
// document with that member set (and nothing else changed).
std::optional<std::string> _jsonc_set_member(std::string_view text, std::string_view mcp_key, std::string_view name,
                                             const kit::Json& entry);

// ---- managed instruction block ----------------------------------------------

// Leading U+FEFF characters removed, then split at line boundaries.
std::vector<std::string> _content_lines(std::string_view existing);

// Calls `visit(index, line)` for each unfenced line from `begin` (fence state
// outside there), in order, until it returns false.
void _unfenced(const std::vector<std::string>& lines, size_t begin,
               const std::function<bool(size_t, const std::string&)>& visit);

// Normalised digest: stripped, lines right-stripped, joined with LF, SHA-256.
std::string _block_digest(std::string_view text);

// Line counts and digests of blocks written without the end marker, largest
// count first.
const std::vector<std::pair<size_t, std::string>>& _LEGACY_BLOCK_DIGESTS();

// [start, end) of the managed block, when its extent can be proven.
std::optional<std::pair<size_t, size_t>> _managed_block_bounds(const std::vector<std::string>& lines);

bool _has_unfenced_marker(std::string_view content);

// The file text with the block replaced; absent when the block is current or
// cannot be proven.
std::optional<std::string> replace_managed_block(std::string_view existing, std::string_view new_block);

// Cuts the block out of a rules file at a path no agent reads any more (rel
// below project_root); a message for the user, or absent. Raises the OS error
// of a failed delete or rewrite.
std::optional<std::string> _retire_legacy_instruction_file(const std::filesystem::path& project_root,
                                                           const std::filesystem::path& rel, bool dry_run = false);

// Writes `content` to rel below project_root atomically, creating missing
// directories, keeping an existing file's permission bits.
void _atomic_write_text(const std::filesystem::path& project_root, const std::filesystem::path& rel,
                        std::string_view content);

// Reads rel below project_root as rules-file text (UTF-8, LF line ends).
std::string _read_rules_text(const std::filesystem::path& project_root, const std::filesystem::path& rel);

// ---- instruction files --------------------------------------------------------

InstructionResult configure_instruction_file(std::string_view agent_key, const std::filesystem::path& project_root,
                                             bool dry_run = false);

// ---- Claude permission and .gitignore ---------------------------------------

inline constexpr std::string_view _NORVAK_PERMISSION = "mcp__zelto-norvak";
inline constexpr std::string_view _CLAUDE_SETTINGS_PATH = ".claude/settings.json";
const std::vector<std::string>& GITIGNORE_ENTRIES();

// Adds the permission to ".claude/settings.json"; true when it was (would be)
// added. False as well when the file cannot be read, parsed or written: then
// `failure`, when given, names the file and why.
bool configure_claude_permissions(const std::filesystem::path& project_root, bool dry_run = false,
                                  std::string* failure = nullptr);
// Adds the permission to a parsed settings object in place, when its shape
// allows; returns the same object.
kit::Json& _ensure_permission_allow(kit::Json& config);

GitignoreResult configure_gitignore(const std::filesystem::path& project_root, bool dry_run = false);

// ---- report and interactive selection ---------------------------------------

// Reads one line of input without its line end; absent at end of input or
// on an interrupt.
using LineReader = std::function<std::optional<std::string>()>;

// A decimal integer with an optional sign, as typed at a menu prompt; absent
// for anything else.
std::optional<long long> parse_menu_number(std::string_view text);

// The report of one set-up run; with `dry_run` its summary says what would
// be done.
void print_setup_results(std::ostream& out, const std::vector<SetupResult>& mcp_results,
                         const std::vector<InstructionResult>* instruction_results = nullptr, bool dry_run = false);

std::vector<std::string> _interactive_select_agents(const std::filesystem::path& project_root, std::ostream& out,
                                                    const LineReader& read_line,
                                                    const AgentTable& table = AGENT_CONFIG());

// ---- driver -------------------------------------------------------------------

struct SetupRequest {
  std::filesystem::path project_root;
  std::vector<std::string> agents;  // empty: none given
  bool all_agents = false;
  bool dry_run = false;
  bool interactive = false;
  bool include_instructions = true;
  bool include_gitignore = true;
  // Where the interactive selection talks (used only with `interactive`).
  std::ostream* out = nullptr;
  LineReader read_line;
};

struct SetupOutcome {
  std::vector<SetupResult> mcp_results;
  std::vector<InstructionResult> instruction_results;
  std::optional<GitignoreResult> gitignore;
};

SetupOutcome setup_mcp(const SetupRequest& request);

}  // namespace zn::setup
