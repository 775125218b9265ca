// The managed block in agents' rules files, and the rules-file step of each
// agent (see agentwire.hpp).
//
// Only lines that can be proven to be this program's own are replaced or
// removed: under-deleting leaves a stale block the user can repair,
// over-deleting destroys writing the user cannot get back. A block is proven
// by its end marker, or, for a block written without one, by the digest of
// its exact line window; a block proven neither way is left as it is.
//
// Invariants the scans keep:
//  1. A fence line (left-stripped, starting with three backticks) flips one
//     inside/outside state and is never itself a marker; a marker inside a
//     fence is the user writing about the block, not the block.
//  2. The block starts at the first unfenced line that begins with the start
//     marker; whether a file holds a block and where it starts come from the
//     same scan, so they never disagree.
//  3. The end-marker proof runs before the digest proof: an earlier block is
//     a prefix of the current one, so hashing first would close the current
//     block one line short of its end marker.
//  4. A second start marker stops the search for the first block's end
//     marker: an end marker below it belongs to the second block.
#include "setup/agentwire/agentwire.hpp"

#include <fmt/format.h>

#include "exceptions/exceptions.hpp"
#include "kit/beneath.hpp"
#include "kit/digest.hpp"
#include "kit/regex.hpp"
#include "kit/text.hpp"
#include "setup/agentwire/detail.hpp"

namespace fs = std::filesystem;

namespace zn::setup {

using detail::agentwire_logger;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string_view without_leading_boms(std::string_view text) {
  while (kit::starts_with(text, kBom)) text.remove_prefix(kBom.size());
  return text;
}

bool is_fence_line(const std::string& line) { return kit::starts_with(kit::lstrip(line), "```"); }
bool is_start_line(const std::string& line) { return kit::starts_with(line, INSTRUCTION_MARKER); }
bool is_end_line(const std::string& line) { return kit::strip(line) == INSTRUCTION_END_MARKER; }

std::string join_range(const std::vector<std::string>& lines, size_t begin, size_t end) {
  std::string out;
  for (size_t i = begin; i < end; ++i) {
    if (i > begin) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

// Text that is only front matter: "---", a line break, anything, a line
// break, "---".
const kit::Regex& frontmatter_only() {
  static const kit::Regex re = kit::Regex::compile("---\n.*?\n---", kit::kDotAll);
  return re;
}

std::optional<std::string> with_note(const std::vector<std::string>& legacy_notes, std::optional<std::string> note) {
  std::vector<std::string> parts = legacy_notes;
  if (note && !note->empty()) parts.push_back(*note);
  if (parts.empty()) return std::nullopt;
  return kit::join(parts, "; ");
}

// A step the user takes by hand so that the agent reads its rules file at
// all. It is said on every run until one of the files the agent reads names
// the rules file (`mark`): a run that finds the rules current must still say
// what is missing, not only the run that wrote them.
struct HandStep {
  std::string_view key;
  std::vector<std::string_view> read_files;  // below the project root
  std::string_view mark;
  const char* note;
  // The agent's MCP step lists the rules file in its one read file (a JSON
  // config with the list under "instructions"), unless that member has
  // another shape: a dry run, which writes nothing, says what a real run
  // would leave to do.
  bool listed_by_mcp_step = false;
};

const std::vector<HandStep>& hand_steps() {
  static const std::vector<HandStep> steps = {
      {"gemini",
       {"GEMINI.md"},
       "@gemini-zelto-norvak-instructions.md",
       "NOTE: Add '@gemini-zelto-norvak-instructions.md' to your GEMINI.md file"},
      // Codex reads one instructions file per directory (AGENTS.override.md,
      // else AGENTS.md, else a configured fallback name), so a fallback name
      // is never read beside an AGENTS.md; a reference from AGENTS.md is.
      {"codex",
       {"AGENTS.override.md", "AGENTS.md"},
       "codex-zelto-norvak-instructions.md",
       "NOTE: Codex does not read codex-zelto-norvak-instructions.md by itself: add a line to AGENTS.md (create it "
       "if the project has none) that points to it, e.g. \"Read codex-zelto-norvak-instructions.md for the "
       "code-index tools of this repository.\""},
      {"opencode",
       {"opencode.json"},
       "opencode-zelto-norvak-instructions.md",
       "NOTE: Add 'opencode-zelto-norvak-instructions.md' to instructions array in opencode.json", true},
  };
  return steps;
}

// The hand step of an agent that is still to be taken; absent when there is
// none or a file the agent reads already names its rules file.
std::optional<std::string> open_hand_step(std::string_view key, const fs::path& project_root, bool dry_run) {
  for (const HandStep& step : hand_steps()) {
    if (step.key != key) continue;
    for (std::string_view file : step.read_files) {
      bool missing = false;
      try {
        missing = kit::entry_kind_beneath(project_root, file) == kit::EntryKind::kMissing;
      } catch (const std::system_error&) {
        // Not usable: read below as no text.
      }
      const std::optional<std::string> text = kit::with_unusable_file(
          [&]() -> std::optional<std::string> {
            if (kit::entry_kind_beneath(project_root, file) != kit::EntryKind::kRegular) return std::nullopt;
            return kit::read_text_beneath(project_root, file, kMaxAgentFileBytes, false);
          },
          [](const std::exception&) -> std::optional<std::string> { return std::nullopt; });
      if (text && text->find(step.mark) != std::string::npos) return std::nullopt;
      if (dry_run && step.listed_by_mcp_step && (missing || text)) {
        std::optional<kit::Json> config = kit::Json::object();
        if (text) {
          try {
            config = kit::json_loads(*text);
          } catch (const kit::JsonError&) {
            config.reset();
          }
        }
        if (config && config->is_object() &&
            (!config->contains("instructions") || (*config)["instructions"].is_array()))
          return std::nullopt;
      }
    }
    return std::string(step.note);
  }
  return std::nullopt;
}

// The one-line notes said when the rules file was written: advice for the
// agent's set-up that the program cannot act on.
const char* agent_setup_note(std::string_view key) {
  static const std::pair<std::string_view, const char*> kNotes[] = {
      {"auggie", "NOTE: Augment uses Easy MCP (configure via UI: Settings > MCP Servers)"},
      {"roo", "NOTE: Restart VS Code after MCP configuration for changes to take effect"},
      {"q", "NOTE: Ensure AWS credentials are configured for Amazon Q"},
  };
  for (const auto& [k, note] : kNotes)
    if (k == key) return note;
  return nullptr;
}

// What a run that wrote the rules file says: the open hand step, else the
// advice.
std::optional<std::string> written_note(std::string_view key, const fs::path& project_root, bool dry_run) {
  if (std::optional<std::string> step = open_hand_step(key, project_root, dry_run)) return step;
  const char* advice = agent_setup_note(key);
  return advice != nullptr ? std::optional<std::string>(advice) : std::nullopt;
}

}  // namespace

std::vector<std::string> _content_lines(std::string_view existing) {
  return kit::splitlines(without_leading_boms(existing));
}

void _unfenced(const std::vector<std::string>& lines, size_t begin,
               const std::function<bool(size_t, const std::string&)>& visit) {
  bool inside = false;
  for (size_t i = begin; i < lines.size(); ++i) {
    if (is_fence_line(lines[i])) {
      inside = !inside;
      continue;
    }
    if (!inside && !visit(i, lines[i])) return;
  }
}

std::string _block_digest(std::string_view text) {
  std::vector<std::string> lines = kit::splitlines(kit::strip(text));
  for (std::string& line : lines) line = kit::rstrip(line);
  return kit::sha256_hex(kit::join(lines, "\n"));
}

const std::vector<std::pair<size_t, std::string>>& _LEGACY_BLOCK_DIGESTS() {
  // Blocks proven by their window digest because they carry no end marker.
  // This program has always written the end marker; the one entry is the
  // current block without its end line, the form a block takes when the end
  // line alone was lost. A test pins it to the current block text: when that
  // text changes, keep this entry and add the new one.
  static const std::vector<std::pair<size_t, std::string>> table = {
      {18, "5aff540da030c8a795859059ce04ef9db90014146549a62fe88f104351a17e0f"},
  };
  return table;
}

std::optional<std::pair<size_t, size_t>> _managed_block_bounds(const std::vector<std::string>& lines) {
  std::optional<size_t> start;
  _unfenced(lines, 0, [&](size_t i, const std::string& line) {
    if (!is_start_line(line)) return true;
    start = i;
    return false;
  });
  if (!start) return std::nullopt;

  std::optional<size_t> end;
  _unfenced(lines, *start + 1, [&](size_t i, const std::string& line) {
    if (is_start_line(line)) return false;
    if (!is_end_line(line)) return true;
    end = i + 1;
    return false;
  });
  if (end) return std::make_pair(*start, *end);

  for (const auto& [length, digest] : _LEGACY_BLOCK_DIGESTS()) {
    if (lines.size() - *start < length) continue;
    if (_block_digest(join_range(lines, *start, *start + length)) == digest)
      return std::make_pair(*start, *start + length);
  }
  return std::nullopt;
}

bool _has_unfenced_marker(std::string_view content) {
  bool found = false;
  _unfenced(_content_lines(content), 0, [&](size_t, const std::string& line) {
    found = is_start_line(line);
    return !found;
  });
  return found;
}

std::optional<std::string> replace_managed_block(std::string_view existing, std::string_view new_block) {
  const std::vector<std::string> lines = _content_lines(existing);
  const auto bounds = _managed_block_bounds(lines);
  if (!bounds) return std::nullopt;
  const auto [start, end] = *bounds;
  const std::string stripped_block = kit::strip(new_block);
  if (kit::strip(join_range(lines, start, end)) == stripped_block) return std::nullopt;

  std::vector<std::string> out(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(start));
  for (std::string& line : kit::splitlines(stripped_block)) out.push_back(std::move(line));
  if (end < lines.size()) {
    out.emplace_back();
    out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(end), lines.end());
  }
  return kit::rstrip(kit::join(out, "\n")) + "\n";
}

std::string _read_rules_text(const fs::path& project_root, const fs::path& rel) {
  return kit::read_text_beneath(project_root, rel, kMaxAgentFileBytes, true);
}

void _atomic_write_text(const fs::path& project_root, const fs::path& rel, std::string_view content) {
  kit::BeneathWriteOptions options;
  options.keep_existing_mode = true;
  options.atomic.mode = 0644;
  options.atomic.temp_prefix = "." + rel.filename().string() + ".";
  kit::atomic_write_beneath(project_root, rel, content, options);
}

std::optional<std::string> _retire_legacy_instruction_file(const fs::path& project_root, const fs::path& rel,
                                                           bool dry_run) {
  const std::string shown = (project_root / rel).string();
  // Only a regular file is ours to look at; a link there is not followed. A
  // file that is not UTF-8 is no rules file this program could have written.
  const std::optional<std::string> read = kit::with_unusable_file(
      [&]() -> std::optional<std::string> {
        if (kit::entry_kind_beneath(project_root, rel) != kit::EntryKind::kRegular) return std::nullopt;
        return _read_rules_text(project_root, rel);
      },
      [](const std::exception&) -> std::optional<std::string> { return std::nullopt; });
  if (!read) return std::nullopt;
  const std::string& text = *read;
  if (!_has_unfenced_marker(text)) return std::nullopt;

  const std::vector<std::string> lines = _content_lines(text);
  const auto bounds = _managed_block_bounds(lines);
  if (!bounds)
    return "NOTE: " + shown +
           " is a retired rules path with a zelto block that matches no block zelto-norvak wrote; delete it by hand "
           "\u2014 its content is stale.";

  std::vector<std::string> rest(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(bounds->first));
  rest.insert(rest.end(), lines.begin() + static_cast<std::ptrdiff_t>(bounds->second), lines.end());
  const std::string remainder = kit::join(rest, "\n");
  const std::string stripped = kit::strip(remainder);
  if (stripped.empty() || frontmatter_only().fullmatch(stripped)) {
    if (!dry_run) kit::remove_file_beneath(project_root, rel);
    return std::string(dry_run ? "Would remove" : "Removed") + " retired rules file " + shown + " (superseded path)";
  }
  if (!dry_run) _atomic_write_text(project_root, rel, kit::rstrip(remainder) + "\n");
  return std::string(dry_run ? "Would remove" : "Removed") + " the stale zelto block from retired rules path " + shown;
}

InstructionResult configure_instruction_file(std::string_view agent_key, const fs::path& project_root, bool dry_run) {
  const AgentConfig* config = get_agent_config(agent_key);
  if (config == nullptr) return {std::string(agent_key), false, "Unknown agent: " + std::string(agent_key)};
  if (config->instruction_path.empty()) {
    InstructionResult result{std::string(agent_key), true, config->name + " has no instruction file configured"};
    result.skipped = true;
    return result;
  }
  const std::optional<fs::path> found = get_instruction_file_path(project_root, agent_key);
  if (!found) return {std::string(agent_key), false, "Could not determine instruction file path"};
  const fs::path& path = *found;
  const fs::path rel = config->instruction_path;
  const std::string shown = path.string();
  const std::string& content = get_zelto_instruction_content();

  std::vector<std::string> legacy_notes;
  for (const std::string& legacy : config->legacy_instruction_paths) {
    std::optional<std::string> message;
    try {
      message = _retire_legacy_instruction_file(project_root, legacy, dry_run);
    } catch (const std::system_error& e) {
      // The current rules file is still configured; the user learns what
      // was left behind.
      message = "NOTE: could not retire " + (project_root / legacy).string() + ": " + e.what();
    }
    if (message && !message->empty()) legacy_notes.push_back(*message);
  }

  auto make = [&](std::string message, std::optional<std::string> note) {
    InstructionResult result{config->key, true, std::move(message)};
    result.instruction_path = path;
    result.note = with_note(legacy_notes, std::move(note));
    return result;
  };
  // The existence test, reading, the block checks and every write form one
  // guarded region; its failures become this agent's result, with no note.
  auto fail = [&](const std::exception& e) {
    InstructionResult result{config->key, false, ""};
    result.instruction_path = path;
    if (detail::is_permission_error(e)) {
      agentwire_logger().exception(
          fmt::format("Permission denied writing instruction file {} for agent {}", shown, config->key), log::WARNING);
      result.message = "Permission denied: " + shown;
    } else {
      // Also a file that is not UTF-8 or larger than any rules file: left as it is.
      agentwire_logger().exception(fmt::format("Failed to write instruction file {} for agent {}", shown, config->key),
                                   log::WARNING);
      result.message = "Error writing " + shown + ": " + e.what();
    }
    return result;
  };
  return kit::with_unusable_file(
      [&]() -> InstructionResult {
        if (kit::entry_kind_beneath(project_root, rel) != kit::EntryKind::kMissing) {
          const std::string text = _read_rules_text(project_root, rel);
          if (_has_unfenced_marker(text)) {
            const std::optional<std::string> refreshed = replace_managed_block(text, content);
            const bool ours = _managed_block_bounds(_content_lines(text)).has_value();
            // A block of ours: current or refreshed, a hand step still open
            // is said again.
            std::optional<std::string> note = open_hand_step(config->key, project_root, dry_run);
            if (!ours)
              note = "NOTE: the zelto block in " + shown +
                     " matches no block zelto-norvak wrote, so where it ends could not be proven and it was left "
                     "untouched. Delete the block to have the current one written.";
            const bool needs_frontmatter =
                !config->instruction_frontmatter.empty() && !kit::starts_with(without_leading_boms(text), "---");
            if (!refreshed && !needs_frontmatter) {
              InstructionResult result = ours
                                             ? make("Instructions already current in " + shown, std::move(note))
                                             : make("Left the zelto block in " + shown + " untouched", std::move(note));
              result.skipped = true;
              return result;
            }
            std::string body = refreshed ? *refreshed : text;
            if (needs_frontmatter) body = config->instruction_frontmatter + std::string(without_leading_boms(body));
            if (!dry_run) _atomic_write_text(project_root, rel, body);
            InstructionResult result =
                ours ? make(std::string(dry_run ? "Would refresh" : "Refreshed") + " zelto instructions in " + shown,
                            std::move(note))
                     : make(std::string(dry_run ? "Would add" : "Added") + " activation frontmatter to " + shown,
                            std::move(note));
            result.appended = true;
            return result;
          }
          // No block outside fences: append. Front matter cannot be added here,
          // it would land in the middle of the file.
          const std::string new_text = kit::rstrip(text) + "\n\n" + content + "\n";
          if (!dry_run) _atomic_write_text(project_root, rel, new_text);
          std::optional<std::string> note = written_note(config->key, project_root, dry_run);
          if (!config->instruction_frontmatter.empty())
            note = "NOTE: " + shown + " already existed \u2014 check its frontmatter activates the rule for " +
                   config->name + " (expected: " + kit::strip(config->instruction_frontmatter) + ")";
          InstructionResult result =
              make(std::string(dry_run ? "Would append to" : "Appended to") + " " + shown, std::move(note));
          result.appended = true;
          return result;
        }
        const std::string new_text = config->instruction_frontmatter + content + "\n";
        if (!dry_run) _atomic_write_text(project_root, rel, new_text);
        InstructionResult result = make(std::string(dry_run ? "Would create" : "Created") + " " + shown,
                                        written_note(config->key, project_root, dry_run));
        result.created = true;
        return result;
      },
      fail);
}

}  // namespace zn::setup
