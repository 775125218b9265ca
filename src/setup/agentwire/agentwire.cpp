// Agent MCP configuration, the set-up report, the interactive choice of
// agents and the set-up driver (see agentwire.hpp).
#include "setup/agentwire/agentwire.hpp"

#include <algorithm>
#include <iostream>
#include <ostream>

#include <fmt/format.h>

#include "exceptions/exceptions.hpp"
#include "kit/beneath.hpp"
#include "kit/text.hpp"
#include "setup/agentwire/detail.hpp"

namespace fs = std::filesystem;

namespace zn::setup {

using detail::agentwire_logger;

namespace {

// Initialises the result's leading members by position (agent key, success flag, message), so a
// change to the order of those members in SetupResult must be matched here and in the other braced
// results below.
SetupResult failed(const AgentConfig& config, const fs::path& path, std::string message) {
  SetupResult result{config.key, false, std::move(message)};
  result.config_path = path;
  return result;
}

}  // namespace

// The pointers refer to records of the function-local static table behind AGENT_CONFIG(), so they
// stay valid after the call and the caller must not delete them.
std::vector<const AgentConfig*> list_agents(bool mcp_only) {
  std::vector<const AgentConfig*> out;
  for (const AgentConfig& record : AGENT_CONFIG())
    if (!mcp_only || record.has_mcp_support) out.push_back(&record);
  return out;
}

// The checks run from the least to the most specific, and each returns early. A key missing from
// the table is a failure, while an agent that cannot be configured here is a success marked as
// skipped. For "windsurf", which has no workspace_path, the result is skipped with by_hand and
// carries the record's notes.
SetupResult configure_agent(std::string_view agent_key, const fs::path& project_root, bool dry_run) {
  const AgentConfig* config = get_agent_config(agent_key);
  if (config == nullptr) return {std::string(agent_key), false, "Unknown agent: " + std::string(agent_key)};
  if (!config->has_mcp_support) {
    SetupResult result{std::string(agent_key), true, config->name + " does not support MCP"};
    result.skipped = true;
    result.skip = SetupResult::Skip::no_mcp;
    return result;
  }
  if (!config->workspace_path) {
    // Nothing the project holds: the user adds the entry, every run says how.
    SetupResult result{std::string(agent_key), true, config->name + " uses user-level or UI-based MCP configuration"};
    result.skipped = true;
    result.skip = SetupResult::Skip::by_hand;
    if (!config->notes.empty()) result.note = config->notes;
    return result;
  }
  // The record and its workspace_path are known to exist at this point, so this fails only for a
  // path that is set but empty.
  if (!get_workspace_config_path(project_root, agent_key))
    return {std::string(agent_key), false, "Could not determine config path"};
  return _configure_json_agent(*config, project_root, dry_run);
}

// Renders the whole document afresh, so the user's own spacing and indentation are not kept. This
// is why text with comments is edited in place by _jsonc_set_member instead.
std::string _agent_json_text(const kit::Json& document) {
  kit::JsonStyle style;
  style.indent = 2;
  return kit::json_dumps(document, style) + "\n";
}

// Decides whether an existing server entry needs rewriting. Member order is ignored at every depth
// but array order counts: {"command": "x", "args": ["mcp"]} equals the same members the other way
// round, while ["a", "b"] differs from ["b", "a"].
bool _json_equal_unordered(const kit::Json& a, const kit::Json& b) {
  if (a.is_object() && b.is_object()) {
    // With equal sizes and unique keys, finding each key of a in b is enough; no second pass from
    // b to a is needed.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !_json_equal_unordered(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!_json_equal_unordered(a[i], b[i])) return false;
    return true;
  }
  // Reached for scalars and for values of different kinds, such as an object against an array.
  return a == b;
}

// Reads the agent's file, merges one server entry into it and writes it back, leaving other
// members and other servers in place. The caller must have checked that workspace_path is set,
// since it is dereferenced without a test.
SetupResult _configure_json_agent(const AgentConfig& config, const fs::path& project_root, bool dry_run) {
  // The entry is chosen before any file is touched.
  const kit::Json entry = toolserver_entry_for(config);
  const fs::path rel = *config.workspace_path;
  const fs::path path = project_root / rel;
  const std::string shown = path.string();
  auto& logger = agentwire_logger();
  // Reading, parsing, creating directories and writing form one guarded
  // region; its failures become this agent's result.
  auto fail = [&](const std::exception& e) -> SetupResult {
    // The specific kinds are tested before the general message, so that bad encoding and denied
    // access get their own wording rather than the raw exception text.
    if (dynamic_cast<const kit::NotUtf8Error*>(&e) != nullptr) {
      logger.exception(fmt::format("Failed to parse existing MCP config {} for agent {}", shown, config.key),
                       log::WARNING);
      return failed(config, path, "Invalid JSON in " + shown + ": not valid UTF-8 text");
    }
    if (detail::is_permission_error(e)) {
      logger.exception(fmt::format("Permission denied writing MCP config {} for agent {}", shown, config.key),
                       log::WARNING);
      return failed(config, path, "Permission denied: " + shown);
    }
    logger.exception(fmt::format("Failed to write MCP config {} for agent {}", shown, config.key), log::WARNING);
    return failed(config, path, "Error writing " + shown + ": " + e.what());
  };
  return kit::with_unusable_file(
      [&]() -> SetupResult {
        kit::Json document = kit::Json::object();
        bool created = false;
        // Set when the file holds comments or trailing commas that must stay.
        std::optional<std::string> jsonc_text;
        // A missing file is treated as an empty object, so the code below builds the server member
        // from nothing. The created flag is taken now because the file exists once it has been
        // written.
        if (kit::entry_kind_beneath(project_root, rel) == kit::EntryKind::kMissing) {
          created = true;
        } else {
          const std::string text = kit::read_text_beneath(project_root, rel, kMaxAgentFileBytes, false);
          try {
            // Strict parsing comes first even for an agent that accepts comments. A plain JSON
            // file therefore takes the simple re-rendering route, and jsonc_text is set only when
            // strict parsing failed and the lenient one succeeded. For other agents the error is
            // rethrown to the outer handler, which also receives errors from _jsonc_loads.
            try {
              document = kit::json_loads(text);
            } catch (const kit::JsonError&) {
              if (!config.mcp_file_jsonc) throw;
              document = _jsonc_loads(text);
              jsonc_text = text;
            }
          } catch (const kit::JsonError& e) {
            logger.exception(fmt::format("Failed to parse existing MCP config {} for agent {}", shown, config.key),
                             log::WARNING);
            return failed(config, path, "Invalid JSON in " + shown + ": " + e.what());
          }
          // A file holding, say, [] parses but has no place for a named member, so it is refused
          // rather than replaced.
          if (!document.is_object()) {
            logger.warning(
                fmt::format("MCP config {} for agent {} is not a JSON object; left untouched", shown, config.key));
            return failed(config, path, "Invalid JSON in " + shown + ": the top-level value is not an object");
          }
        }

        kit::Json servers = kit::Json::object();
        if (auto it = document.find(config.mcp_key); it != document.end()) {
          if (!it->is_object()) {
            logger.warning(fmt::format("MCP config {} for agent {}: \"{}\" is not an object; left untouched", shown,
                                       config.key, config.mcp_key));
            return failed(config, path, "Invalid JSON in " + shown + ": \"" + config.mcp_key + "\" is not an object");
          }
          // Works on a copy that includes the user's other servers; the copy replaces the member
          // further down, so those servers survive the write.
          servers = *it;
        }

        // opencode reads no rules file by itself: its config lists the files
        // it reads under "instructions". The rules file is listed there, so
        // that nothing is left to add by hand to the file written here. A
        // member of another shape is left as the user wrote it.
        const std::string& rules = config.instruction_path;
        // Starts as true so that agents of other forms never trigger the addition. It turns false
        // only when "instructions" is absent or is an array without the exact path. A string value
        // such as "a.md" leaves it true, which also guarantees that the push_back below meets an
        // array.
        bool rules_listed = true;
        if (config.entry_form == ToolserverEntryForm::kOpencode && !rules.empty()) {
          auto it = document.find("instructions");
          if (it == document.end()) {
            rules_listed = false;
          } else if (it->is_array()) {
            rules_listed = std::any_of(it->begin(), it->end(), [&](const kit::Json& item) { return item == rules; });
          }
        }

        bool updated = false;
        if (auto it = servers.find(std::string(TOOLSERVER_NAME)); it != servers.end()) {
          // Nothing is written when both parts are in place, so a repeated run leaves the file
          // alone. The comparison covers the command, which toolserver_command() picks anew on
          // each run: an entry with the bare name counts as different once this run falls back to
          // an absolute path. An equal entry with an unlisted rules file goes on to the write,
          // without the replacement warning.
          if (_json_equal_unordered(*it, entry) && rules_listed) {
            SetupResult result{config.key, true, "Already configured in " + shown};
            result.config_path = path;
            result.skipped = true;
            return result;
          }
          if (!_json_equal_unordered(*it, entry))
            logger.warning(
                fmt::format("Replacing existing {} MCP entry in {} for agent {}", TOOLSERVER_NAME, shown, config.key));
          updated = true;
        }
        // An existing member keeps its place; a new one goes last.
        servers[std::string(TOOLSERVER_NAME)] = entry;
        document[config.mcp_key] = std::move(servers);
        // This changes only the parsed document, not jsonc_text. That suffices because the table's
        // one agent with mcp_file_jsonc uses the kVscode form, for which rules_listed stays true.
        if (!rules_listed) {
          if (document.contains("instructions"))
            document["instructions"].push_back(rules);
          else
            document["instructions"] = kit::Json::array({rules});
        }

        std::string new_text;
        // For commented text the merged document is set aside and just the one server entry is
        // edited into the original text. An absent result means that the edit was not possible;
        // the file then stays as it was and the message spells out the member to paste.
        if (jsonc_text) {
          const std::optional<std::string> edited =
              _jsonc_set_member(*jsonc_text, config.mcp_key, TOOLSERVER_NAME, entry);
          if (!edited) {
            logger.warning(fmt::format("Could not edit {} for agent {} without losing its comments; left untouched",
                                       shown, config.key));
            return failed(config, path,
                          "Left " + shown +
                              " untouched: it has comments or trailing commas and the entry could not be added "
                              "without touching them. Add it by hand under \"" +
                              config.mcp_key + "\": " + kit::json_dumps(kit::Json(std::string(TOOLSERVER_NAME))) +
                              ": " + kit::json_dumps(entry));
          }
          new_text = *edited;
        } else {
          new_text = _agent_json_text(document);
        }
        // A dry run differs only in skipping this write, so unreadable files, wrong shapes and
        // impossible edits are reported just as in a real run.
        if (!dry_run) _atomic_write_text(project_root, rel, new_text);

        // At most one of created and updated is true, since a missing file cannot hold an earlier
        // entry. With both false, the file existed but had no entry for this server.
        SetupResult result{config.key, true, ""};
        result.config_path = path;
        result.created = created;
        result.updated = updated;
        // A dry run says what it would do, in the same three cases.
        const char* done = created ? "Created " : updated ? "Updated " : "Configured ";
        const char* would = created ? "Would create " : updated ? "Would update " : "Would configure ";
        result.message = (dry_run ? would : done) + shown;
        return result;
      },
      fail);
}

// ---- report -------------------------------------------------------------------

namespace {

// Falls back to the key itself, so the failure line for an unknown agent still shows what was
// asked for.
std::string display_name(std::string_view key) {
  const AgentConfig* config = get_agent_config(key);
  return config != nullptr ? config->name : std::string(key);
}

// Failure is tested first and therefore outranks skipped.
const char* line_marker(bool success, bool skipped) {
  if (!success) return "[x]";
  return skipped ? "[-]" : "[ok]";
}

// A skipped result is kept out of success even though its success flag is normally true, so the
// summary's "Configured" line counts just the agents that were handled.
struct Counts {
  int success = 0, skip = 0, fail = 0;
  void add(bool ok, bool skipped) {
    if (ok && !skipped) ++success;
    if (skipped) ++skip;
    if (!ok) ++fail;
  }
};

// Every line of a note, under its result line at the note's indentation.
void print_note(std::ostream& out, const std::optional<std::string>& note) {
  if (!note || note->empty()) return;
  for (const std::string& line : kit::splitlines(*note)) out << "      " << line << "\n";
}

}  // namespace

// Prints one line per result while counting, then a summary that omits zero counts. In a default
// run on an empty project where every write succeeds, seven of the ten agents are configured,
// while windsurf, codex and auggie have no workspace_path and are counted under by_hand.
void print_setup_results(std::ostream& out, const std::vector<SetupResult>& mcp_results,
                         const std::vector<InstructionResult>* instruction_results, bool dry_run) {
  Counts mcp;
  // Skipped for a reason other than an entry already there: not counted as
  // "already configured".
  int by_hand = 0;
  int no_mcp = 0;
  out << "\n=== MCP Configuration ===\n";
  for (const SetupResult& r : mcp_results) {
    out << "  " << line_marker(r.success, r.skipped) << " " << display_name(r.agent_key) << ": " << r.message << "\n";
    if (r.success) print_note(out, r.note);
    mcp.add(r.success, r.skipped);
    if (r.skipped && r.skip == SetupResult::Skip::by_hand) ++by_hand;
    if (r.skipped && r.skip == SetupResult::Skip::no_mcp) ++no_mcp;
  }
  // A null pointer and an empty list are treated alike: neither the section nor its summary lines
  // appear.
  const bool with_instructions = instruction_results != nullptr && !instruction_results->empty();
  Counts inst;
  if (with_instructions) {
    out << "\n=== Instruction Files ===\n";
    for (const InstructionResult& r : *instruction_results) {
      out << "  " << line_marker(r.success, r.skipped) << " " << display_name(r.agent_key) << ": " << r.message << "\n";
      if (r.success) print_note(out, r.note);
      inst.add(r.success, r.skipped);
    }
  }
  out << "\n=== Summary ===\n";
  if (mcp.success > 0)
    out << (dry_run ? "  MCP: Would configure " : "  MCP: Configured ") << mcp.success << " agent(s)\n";
  // What remains after removing the two other reasons are entries already in place. With 4
  // skipped, 3 of them by_hand and none no_mcp, one agent is reported here.
  if (const int already = mcp.skip - by_hand - no_mcp; already > 0)
    out << "  MCP: Skipped " << already << " agent(s) (already configured)\n";
  if (by_hand > 0)
    out << "  MCP: Skipped " << by_hand << " agent(s) (configured outside the project: see the notes above)\n";
  if (no_mcp > 0) out << "  MCP: Skipped " << no_mcp << " agent(s) (no MCP support)\n";
  if (mcp.fail > 0) out << "  MCP: Failed " << mcp.fail << " agent(s)\n";
  if (with_instructions) {
    if (inst.success > 0)
      out << (dry_run ? "  Instructions: Would update " : "  Instructions: Updated ") << inst.success << " file(s)\n";
    if (inst.skip > 0) out << "  Instructions: Skipped " << inst.skip << " file(s) (already present)\n";
    if (inst.fail > 0) out << "  Instructions: Failed " << inst.fail << " file(s)\n";
  }
  out.flush();
}

// ---- interactive selection ------------------------------------------------------

std::optional<long long> parse_menu_number(std::string_view text) {
  // Accepts an optional sign followed by digits only: "+3" gives 3 and "-2" gives -2, while an
  // empty text, a lone sign and "3x" give nothing. Blanks are not trimmed, so the caller strips
  // first.
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i >= text.size()) return std::nullopt;
  // Digits stop being added once the value reaches 10^12, so it stays below 10^13 and neither the
  // multiplication nor the negation can overflow. Later characters are still checked to be digits.
  long long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    // Numbers too large to mean any entry saturate; they select nothing.
    if (value < 1000000000000LL) value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

// Offers only agents with a project-level file, so menu numbers are positions in this filtered
// list, not in the table. With the built-in table, 3 is cursor-agent, 4 is gemini because windsurf
// is left out, and 8 means all seven.
std::vector<std::string> _interactive_select_agents(const fs::path& project_root, std::ostream& out,
                                                    const LineReader& read_line, const AgentTable& table) {
  std::vector<const AgentConfig*> available;
  for (const AgentConfig& record : table)
    if (record.has_mcp_support && record.workspace_path && !record.workspace_path->empty())
      available.push_back(&record);
  if (available.empty()) {
    out << "No agents available for configuration.\n";
    return {};
  }
  // Kept signed so that typed numbers, which may be negative, compare correctly with it.
  const auto n = static_cast<long long>(available.size());
  out << "\nConfigure MCP for AI agents in: " << project_root.string() << "\n" << std::string(50, '-') << "\n\n";
  out << "Available agents:\n";
  for (long long i = 0; i < n; ++i)
    out << "  " << i + 1 << ". " << available[i]->name << " (" << *available[i]->workspace_path << ")\n";
  out << "  " << n + 1 << ". All of the above\n\n";
  out << "Select agents (comma-separated numbers, or 'q' to quit): " << std::flush;

  // An unset reader counts as end of input, and both select nothing. The line break closes the
  // prompt line that the user never ended.
  const std::optional<std::string> line = read_line ? read_line() : std::nullopt;
  if (!line) {
    out << "\n";
    return {};
  }
  const std::string answer = kit::strip(*line);
  const std::string lowered = kit::to_lower(answer);
  if (lowered == "q" || lowered == "quit" || lowered == "exit") return {};

  // The whole answer is parsed before anything is selected, so "1,x" is rejected as a whole
  // instead of selecting agent 1. Empty pieces are passed over, which makes "1,2," valid.
  std::vector<long long> numbers;
  for (const std::string& piece : kit::split(answer, ",")) {
    const std::string part = kit::strip(piece);
    if (part.empty()) continue;
    const std::optional<long long> number = parse_menu_number(part);
    if (!number) {
      out << "Invalid selection\n";
      return {};
    }
    numbers.push_back(*number);
  }
  std::vector<std::string> selected;
  for (long long number : numbers) {
    // The "all" number wins wherever it stands: "2,8" returns all seven keys once and drops the
    // partial selection.
    if (number == n + 1) {
      std::vector<std::string> all;
      for (const AgentConfig* record : available) all.push_back(record->key);
      return all;
    }
    // Numbers outside the menu are ignored, unlike text that is no number: "0,9,2" selects copilot
    // alone. Keys follow the order typed, and a repeated number repeats its key.
    if (number >= 1 && number <= n) selected.push_back(available[static_cast<size_t>(number - 1)]->key);
  }
  return selected;
}

// ---- driver ---------------------------------------------------------------------

SetupOutcome setup_mcp(const SetupRequest& request) {
  std::vector<std::string> targets;
  // The first matching source decides: all_agents overrides a list of names, and a list overrides
  // the interactive choice. An empty interactive choice stays empty and does not fall back to the
  // default set.
  if (request.all_agents) {
    targets = AUTO_CONFIGURABLE_AGENTS();
  } else if (!request.agents.empty()) {
    targets = request.agents;
  } else if (request.interactive) {
    std::ostream& out = request.out != nullptr ? *request.out : std::cout;
    targets = _interactive_select_agents(request.project_root, out, request.read_line);
  } else {
    targets = AUTO_CONFIGURABLE_AGENTS();
  }

  SetupOutcome outcome;
  // A failed result is recorded and the loop moves on to the next agent. The rules file is handled
  // whatever the MCP result was, so an agent whose servers are added by hand is still given its
  // rules.
  for (const std::string& key : targets) {
    outcome.mcp_results.push_back(configure_agent(key, request.project_root, request.dry_run));
    if (request.include_instructions)
      outcome.instruction_results.push_back(configure_instruction_file(key, request.project_root, request.dry_run));
  }
  // Runs once per set-up rather than per agent, and also when no agent was selected.
  if (request.include_gitignore) outcome.gitignore = configure_gitignore(request.project_root, request.dry_run);
  return outcome;
}

}  // namespace zn::setup
