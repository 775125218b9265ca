// Removal of the hook entries that releases before 2.0 wrote into agent
// settings files ("zelto-norvak hooks ..." commands). Such a command no longer
// exists, and an agent reads the failing exit status as "block the action",
// so a stale entry breaks the agent until it is removed.
//
// Contract:
//  1. Only hook commands whose "command" string contains HOOK_COMMAND_MARKER
//     are removed; the user's hooks (also one that shares a matcher group
//     with a stale one) and every other setting stay, in their order.
//  2. Never raises for a file it cannot handle and never writes to standard
//     output: the `hooks` entry runs on an agent's hook path, where standard
//     output is the agent's channel. A failed rewrite or delete is reported
//     by one warning and one line on standard error.
//  3. Every file lies below the project root and is reached without
//     following links; a settings file that is a link is skipped (its target
//     may be any file of the user's), never rewritten.
//  4. Rewrites go to a uniquely named temporary file and are renamed into
//     place: several processes (one per stale hook that fires) may prune the
//     same repository at once, and a settings file is at every moment either
//     the old version or a complete new one.
//
// Holds no state; safe to call from several processes at once.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/json.hpp"

namespace zn::setup {

inline constexpr std::string_view HOOK_COMMAND_MARKER = "zelto-norvak hooks";

enum class HookShape {
  kNested,  // event -> [matcher group {"hooks": [{"command": ...}]}]
  kFlat,    // event -> [{"command": ...}]
  kOwned,   // a file only older releases wrote; deleted whole
};

struct LegacyHookConfig {
  std::string_view rel_path;
  HookShape shape;
};

// The files looked at, in this order.
const std::vector<LegacyHookConfig>& LEGACY_HOOK_CONFIGS();

// Hook files are small; a larger one is skipped unread.
inline constexpr size_t kMaxHookFileBytes = 4 * 1024 * 1024;

// Removes stale hook entries below `project_root`; one description per file
// changed (would be changed under `dry_run`): "<rel> (removed)" or
// "<rel> (N hook[s])". Failure lines go to `err` (standard error).
std::vector<std::string> prune_zelto_hooks(const std::filesystem::path& project_root, bool dry_run = false);
std::vector<std::string> prune_zelto_hooks(const std::filesystem::path& project_root, bool dry_run, std::ostream& err);

// The marker test, at any depth.
bool _is_zelto_hook(const kit::Json& entry);
kit::Json _as_list(const kit::Json& value);
size_t _count_zelto_commands(const kit::Json& entries);
kit::Json _prune_nested_event(const kit::Json& entries);
// (new block, removed count)
std::pair<kit::Json, size_t> _prune_hooks_block(const kit::Json& hooks, HookShape shape);
// Writes `data` as indented ASCII JSON to rel below project_root, owner-only.
void _atomic_write_json(const std::filesystem::path& project_root, const std::filesystem::path& rel,
                        const kit::Json& data);
void _report_failure(std::string_view rel_path, const std::exception& exc, std::ostream& err);

}  // namespace zn::setup
