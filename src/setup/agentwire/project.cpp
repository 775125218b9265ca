// The Claude Code permission entry and the project's `.gitignore` entry (see
// agentwire.hpp). Both only add: nothing the user wrote is removed,
// reordered or changed in meaning.
//
// The permission granted is "mcp__zelto-norvak" in "permissions" > "allow" of
// ".claude/settings.json", the project settings file Claude Code reads: it
// lets every tool of the server registered as "zelto-norvak" run without a
// prompt for each call. Nothing else is granted.
#include "setup/agentwire/agentwire.hpp"

#include <fmt/format.h>

#include "exceptions/exceptions.hpp"
#include "kit/beneath.hpp"
#include "kit/text.hpp"
#include "setup/agentwire/detail.hpp"

namespace fs = std::filesystem;

namespace zn::setup {

using detail::agentwire_logger;

const std::vector<std::string>& GITIGNORE_ENTRIES() {
  static const std::vector<std::string> entries = {"memory/codebase-index/"};
  return entries;
}

kit::Json& _ensure_permission_allow(kit::Json& config) {
  if (!config.is_object()) return config;
  if (!config.contains("permissions")) config["permissions"] = kit::Json::object();
  kit::Json& permissions = config["permissions"];
  if (!permissions.is_object()) return config;
  if (!permissions.contains("allow")) permissions["allow"] = kit::Json::array();
  kit::Json& allow = permissions["allow"];
  if (!allow.is_array()) return config;
  // A plain prefix test: the server itself, a per-tool wildcard and a single
  // tool of the server all count as allowed already.
  for (const kit::Json& item : allow)
    if (item.is_string() && kit::starts_with(item.get_ref<const std::string&>(), _NORVAK_PERMISSION)) return config;
  allow.push_back(std::string(_NORVAK_PERMISSION));
  return config;
}

bool configure_claude_permissions(const fs::path& project_root, bool dry_run, std::string* failure) {
  const fs::path rel(_CLAUDE_SETTINGS_PATH);
  const std::string shown = (project_root / rel).string();
  auto& logger = agentwire_logger();
  auto failed = [&](std::string text) {
    if (failure != nullptr) *failure = std::move(text);
  };
  // Absent after the warning when the file cannot be read or parsed.
  auto unreadable = [&](const std::exception& e) -> std::optional<kit::Json> {
    logger.warning(fmt::format("Could not read {}; leaving permissions untouched", shown));
    failed(fmt::format("Could not read {}: {}", shown, e.what()));
    return std::nullopt;
  };
  const std::optional<kit::Json> read = kit::with_unusable_file(
      [&]() -> std::optional<kit::Json> {
        if (kit::entry_kind_beneath(project_root, rel) == kit::EntryKind::kMissing) return kit::Json::object();
        try {
          return kit::json_loads(kit::read_text_beneath(project_root, rel, kMaxAgentFileBytes, false));
        } catch (const kit::JsonError& e) {
          return unreadable(e);
        }
      },
      unreadable);
  if (!read) return false;
  kit::Json document = *read;
  if (!document.is_object()) {
    failed(fmt::format("Could not use {}: it holds no JSON object", shown));
    return false;
  }

  kit::JsonStyle canonical;
  canonical.sort_keys = true;
  const std::string before = kit::json_dumps(document, canonical);
  _ensure_permission_allow(document);
  if (kit::json_dumps(document, canonical) == before) return false;
  if (dry_run) return true;
  try {
    _atomic_write_text(project_root, rel, _agent_json_text(document));
  } catch (const std::system_error& e) {
    logger.exception(fmt::format("Could not write {}", shown), log::WARNING);
    failed(fmt::format("Could not write {}: {}", shown, e.what()));
    return false;
  }
  return true;
}

namespace {

// Lines of LF text without their ends; a final LF makes no empty last line.
std::vector<std::string> lf_lines(const std::string& text) {
  std::vector<std::string> lines = kit::split(text, "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

bool entry_present(const std::vector<std::string>& lines, const std::string& entry) {
  std::string bare = entry;
  while (!bare.empty() && bare.back() == '/') bare.pop_back();
  for (const std::string& line : lines)
    if (line == entry || line == bare) return true;
  return false;
}

}  // namespace

GitignoreResult configure_gitignore(const fs::path& project_root, bool dry_run) {
  const fs::path rel(".gitignore");
  const fs::path path = project_root / rel;
  const std::vector<std::string>& entries = GITIGNORE_ENTRIES();
  auto done = [&](std::string message, std::vector<std::string> added = {}) {
    GitignoreResult result{true, std::move(message)};
    result.gitignore_path = path;
    result.entries_added = std::move(added);
    return result;
  };
  auto fail = [&](const std::exception& error) {
    agentwire_logger().exception(fmt::format("Failed to configure .gitignore at {}", path.string()), log::WARNING);
    GitignoreResult result{false, std::string("Error configuring .gitignore: ") + error.what()};
    result.gitignore_path = path;
    return result;
  };
  return kit::with_unusable_file(
      [&]() -> GitignoreResult {
        if (kit::entry_kind_beneath(project_root, rel) != kit::EntryKind::kMissing) {
          const std::string text = kit::read_text_beneath(project_root, rel, kMaxAgentFileBytes, true);
          const std::vector<std::string> lines = lf_lines(text);
          std::vector<std::string> missing;
          for (const std::string& entry : entries)
            if (!entry_present(lines, entry)) missing.push_back(entry);
          if (missing.empty()) {
            GitignoreResult result = done("All entries already present in .gitignore");
            result.skipped = true;
            return result;
          }
          if (dry_run) return done("Would add to .gitignore: " + kit::join(missing, ", "), missing);
          _atomic_write_text(project_root, rel, kit::rstrip(text) + "\n" + kit::join(missing, "\n") + "\n");
          GitignoreResult result = done("Added to .gitignore: " + kit::join(missing, ", "), missing);
          result.updated = true;
          return result;
        }
        if (dry_run) return done("Would create .gitignore with: " + kit::join(entries, ", "), entries);
        _atomic_write_text(project_root, rel, "# Zelto Repo Index\n" + kit::join(entries, "\n") + "\n");
        GitignoreResult result = done("Created .gitignore with: " + kit::join(entries, ", "), entries);
        result.created = true;
        return result;
      },
      fail);
}

}  // namespace zn::setup
