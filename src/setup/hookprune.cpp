// Stale hook pruning (see hookprune.hpp).
//
// Counting and pruning work on hook commands, not on matcher groups: a group
// is filtered inside and dropped only once nothing of it is left, because
// dropping a whole group would delete a user's hook that merely shares the
// matcher with a stale one.
#include "setup/hookprune.hpp"

#include <iostream>

#include <fmt/format.h>

#include "exceptions/exceptions.hpp"
#include "kit/beneath.hpp"
#include "kit/log.hpp"

namespace fs = std::filesystem;

namespace zn::setup {

namespace {

log::Logger& hookprune_logger() { return log::get_logger("zelto_norvak.setup.hookprune"); }

// null, false, zero and the empty string are false; other scalars are true.
bool truthy(const kit::Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<int64_t>() != 0;
  if (value.is_number_unsigned()) return value.get<uint64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return !value.empty();
}

std::string describe_count(std::string_view rel, size_t count) {
  return fmt::format("{} ({} hook{})", rel, count, count == 1 ? "" : "s");
}

void skip_unreadable(const fs::path& full, const std::exception& error) {
  hookprune_logger().debug(fmt::format("skipping unreadable hook config {}: {}", full.string(), error.what()));
}

}  // namespace

const std::vector<LegacyHookConfig>& LEGACY_HOOK_CONFIGS() {
  static const std::vector<LegacyHookConfig> table = {
      {".claude/settings.json", HookShape::kNested},
      {".cursor/hooks.json", HookShape::kFlat},
      {".windsurf/hooks.json", HookShape::kFlat},
      {".github/hooks/zelto-cache.json", HookShape::kOwned},
  };
  return table;
}

bool _is_zelto_hook(const kit::Json& entry) {
  if (entry.is_array()) {
    for (const kit::Json& item : entry)
      if (_is_zelto_hook(item)) return true;
    return false;
  }
  if (!entry.is_object()) return false;  // a bare string is not a hook, even with the marker
  if (auto it = entry.find("command"); it != entry.end() && it->is_string() &&
                                       it->get_ref<const std::string&>().find(HOOK_COMMAND_MARKER) != std::string::npos)
    return true;
  auto hooks = entry.find("hooks");
  return hooks != entry.end() && _is_zelto_hook(*hooks);
}

kit::Json _as_list(const kit::Json& value) {
  if (value.is_array()) return value;
  if (value.is_object() || truthy(value)) return kit::Json::array({value});
  return kit::Json::array();
}

size_t _count_zelto_commands(const kit::Json& entries) {
  size_t count = 0;
  for (const kit::Json& entry : entries) {
    if (!entry.is_object()) continue;
    if (auto hooks = entry.find("hooks"); hooks != entry.end()) {
      for (const kit::Json& item : _as_list(*hooks))
        if (_is_zelto_hook(item)) ++count;
    } else if (_is_zelto_hook(entry)) {
      ++count;
    }
  }
  return count;
}

kit::Json _prune_nested_event(const kit::Json& entries) {
  kit::Json survivors = kit::Json::array();
  for (const kit::Json& entry : entries) {
    if (!entry.is_object()) {
      survivors.push_back(entry);
      continue;
    }
    auto hooks = entry.find("hooks");
    if (hooks == entry.end()) {
      if (!_is_zelto_hook(entry)) survivors.push_back(entry);
      continue;
    }
    kit::Json inner = kit::Json::array();
    for (const kit::Json& item : _as_list(*hooks))
      if (!_is_zelto_hook(item)) inner.push_back(item);
    if (inner.empty()) continue;
    kit::Json group = entry;
    group["hooks"] = std::move(inner);  // same place among the group's members
    survivors.push_back(std::move(group));
  }
  return survivors;
}

std::pair<kit::Json, size_t> _prune_hooks_block(const kit::Json& hooks, HookShape shape) {
  kit::Json block = kit::Json::object();
  size_t removed = 0;
  for (auto it = hooks.begin(); it != hooks.end(); ++it) {
    const kit::Json entries = _as_list(it.value());
    kit::Json survivors;
    if (shape == HookShape::kNested) {
      survivors = _prune_nested_event(entries);
    } else {
      survivors = kit::Json::array();
      for (const kit::Json& entry : entries)
        if (!_is_zelto_hook(entry)) survivors.push_back(entry);
    }
    removed += _count_zelto_commands(entries) - _count_zelto_commands(survivors);
    if (!survivors.empty()) block[it.key()] = std::move(survivors);
  }
  return {std::move(block), removed};
}

void _atomic_write_json(const fs::path& project_root, const fs::path& rel, const kit::Json& data) {
  kit::JsonStyle style;
  style.indent = 2;
  kit::BeneathWriteOptions options;
  options.atomic.mode = 0600;
  // A name unique per writer: several processes may prune one repository.
  options.atomic.temp_prefix = rel.filename().string() + ".";
  options.atomic.temp_suffix = ".tmp";
  kit::atomic_write_beneath(project_root, rel, kit::json_dumps(data, style) + "\n", options);
}

void _report_failure(std::string_view rel_path, const std::exception& exc, std::ostream& err) {
  hookprune_logger().warning(fmt::format("could not prune stale zelto hooks from {}: {}", rel_path, exc.what()));
  try {
    err << "zelto-norvak: could not remove stale hook entries from " << rel_path << " (" << exc.what()
        << "); fix the file's permissions and re-run `zelto-norvak init`.\n"
        << std::flush;
  } catch (const std::ios_base::failure&) {
    // A closed or broken standard error: nothing else may be tried.
  }
}

std::vector<std::string> prune_zelto_hooks(const fs::path& project_root, bool dry_run) {
  return prune_zelto_hooks(project_root, dry_run, std::cerr);
}

std::vector<std::string> prune_zelto_hooks(const fs::path& project_root, bool dry_run, std::ostream& err) {
  std::vector<std::string> result;
  for (const LegacyHookConfig& row : LEGACY_HOOK_CONFIGS()) {
    const fs::path rel(row.rel_path);
    const fs::path full = project_root / rel;
    try {
      if (kit::entry_kind_beneath(project_root, rel) == kit::EntryKind::kMissing) continue;
    } catch (const std::system_error&) {
      continue;  // existence that cannot be established counts as absent
    }

    // The file's text, or absent after a debug line when it cannot be read.
    const std::optional<std::string> text = kit::with_unusable_file(
        [&]() -> std::optional<std::string> {
          return kit::read_text_beneath(project_root, rel, kMaxHookFileBytes, false);
        },
        [&](const std::exception& e) -> std::optional<std::string> {
          skip_unreadable(full, e);
          return std::nullopt;
        });
    if (!text) continue;

    if (row.shape == HookShape::kOwned) {
      if (text->find(HOOK_COMMAND_MARKER) == std::string::npos) {
        hookprune_logger().debug(fmt::format("leaving {} alone: no zelto hook commands in it", full.string()));
        continue;
      }
      if (!dry_run) {
        try {
          kit::remove_file_beneath(project_root, rel);
        } catch (const std::system_error& e) {
          _report_failure(row.rel_path, e, err);
          continue;
        }
        // Only the file's own directory, and only when empty; never above it.
        kit::remove_empty_dir_beneath(project_root, rel.parent_path());
      }
      result.push_back(std::string(row.rel_path) + " (removed)");
      continue;
    }

    kit::Json document;
    try {
      document = kit::json_loads(*text);
    } catch (const kit::JsonError& e) {
      skip_unreadable(full, e);
      continue;
    }
    if (!document.is_object()) continue;
    auto hooks = document.find("hooks");
    if (hooks == document.end() || !hooks->is_object()) continue;
    auto [block, count] = _prune_hooks_block(*hooks, row.shape);
    // Nothing of ours: the file stays byte for byte, even where pruning would
    // have reshaped it.
    if (count == 0) continue;
    if (!dry_run) {
      if (block.empty())
        document.erase("hooks");
      else
        *hooks = std::move(block);
      try {
        _atomic_write_json(project_root, rel, document);
      } catch (const std::system_error& e) {
        _report_failure(row.rel_path, e, err);
        continue;
      }
    }
    result.push_back(describe_count(row.rel_path, count));
  }
  return result;
}

}  // namespace zn::setup
