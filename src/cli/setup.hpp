// The command-line side of agent set-up: the `init` and `skill` commands, the
// silent legacy `hooks` entry, and the registration of `init` and `skill`
// with their options in a CLI11 command tree.
//
// The handlers take their parsed options and the streams they talk on, and
// return the exit status: 0 success, 1 a handled failure (usage errors, 2,
// are the parser's). `init` writes everything on `out`; `skill` writes its
// report on `out` and its errors and warnings on `err`.
//
// Synchronous; for the single thread of the command-line process.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "setup/agentwire/agentwire.hpp"

namespace CLI {
class App;
}  // namespace CLI

namespace zn::cli {

struct InitArgs {
  std::optional<std::filesystem::path> repo_root;  // the top-level --repo-root
  std::vector<std::string> agents;                 // --ai/--agent, in order; empty when absent
  bool all_agents = false;
  bool dry_run = false;
  bool list_agents = false;
  bool no_hooks = false;  // accepted for compatibility; nothing reads it
  bool no_skill = false;
};

struct SkillArgs {
  std::optional<std::filesystem::path> repo_root;
  std::string skill_command;  // "install", "show" or "status"
  std::string skill = "norvak";
  std::vector<std::string> agents;  // raw --agent values; empty when absent
  std::string scope = "user";
  bool force = false;
  bool dry_run = false;
};

// The streams a command talks on.
struct CommandIo {
  std::ostream& out;
  std::ostream& err;
  setup::LineReader read_line;  // absent at end of input or on Ctrl-C
};

// Standard output, standard error, and standard input read one line at a
// time, with Ctrl-C at the prompt ending the read instead of the process.
CommandIo standard_io();

int cmd_init(const InitArgs& args, const CommandIo& io);
int cmd_skill(const SkillArgs& args, const CommandIo& io);

// Repeated --agent values, each possibly holding comma-separated keys, as
// keys in first-seen order; `fallback` when none remains.
std::vector<std::string> _parse_agent_flags(const std::vector<std::string>& values,
                                            const std::vector<std::string>& fallback);

// The legacy `hooks` entry: prunes stale hook entries of the repository
// around the working directory and returns 0 whatever happens. Writes only on
// standard error, never on standard output, and never reads standard input.
int _hooks_shim();

// Register the commands and their options under `parent` (the command tree
// dispatches on the returned sub-app's parsed()).
CLI::App* add_init_command(CLI::App& parent, InitArgs& args);
CLI::App* add_skill_command(CLI::App& parent, SkillArgs& args);

}  // namespace zn::cli
