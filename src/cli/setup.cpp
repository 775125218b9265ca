// The `init`, `skill` and legacy `hooks` commands (see setup.hpp).
#include "cli/setup.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <iostream>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "kit/text.hpp"
#include "setup/hookprune.hpp"
#include "setup/skill/skill.hpp"
#include "utils/gitkit.hpp"

namespace fs = std::filesystem;

namespace zn::cli {

namespace {

// Written by the signal handler and read by read_stdin_line. The type volatile sig_atomic_t is
// what the language allows a handler to store to while ordinary code reads it.
volatile std::sig_atomic_t g_interrupted = 0;

// Does nothing but set the flag, since very little may be called from a signal handler. The
// decision to give up is taken in read_stdin_line once the read returns.
void on_interrupt(int) { g_interrupted = 1; }

// One line from standard input, read a byte at a time so that nothing past
// the line is consumed. Ctrl-C while it waits ends the read (absent) instead
// of the process: SIGINT is caught for the duration, without SA_RESTART, so
// the pending read returns EINTR.
std::optional<std::string> read_stdin_line() {
  // The empty braces zero the whole structure, sa_flags included, and that is what leaves
  // SA_RESTART off.
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  // Cleared before the handler goes in, so that a Ctrl-C from an earlier call does not cancel this
  // read.
  g_interrupted = 0;
  ::sigaction(SIGINT, &action, &previous);
  std::string line;
  bool got_any = false;
  bool ended = false;
  while (true) {
    char c;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    // Another signal can also break off the read with EINTR. Only SIGINT sets the flag, so any
    // other interruption just reads again.
    if (n < 0 && errno == EINTR && !g_interrupted) continue;
    // Zero is end of input and a negative count is an error or the Ctrl-C; all of them end the
    // line here.
    if (n <= 0) {
      ended = true;
      break;
    }
    got_any = true;
    if (c == '\n') break;
    line.push_back(c);
  }
  ::sigaction(SIGINT, &previous, nullptr);
  // An interrupt discards what was already typed. End of input counts as absent only when no byte
  // came: "ab" without a newline still gives "ab", and a bare newline gives an empty string, not
  // an absent one.
  if (g_interrupted || (ended && !got_any)) return std::nullopt;
  return line;
}

// An empty path is treated like one that was not given. A given root is returned unchecked, and an
// exception from find_repo_root passes on to the caller.
fs::path project_root_of(const std::optional<fs::path>& repo_root) {
  if (repo_root && !repo_root->empty()) return *repo_root;
  return find_repo_root();
}

// Left-aligns the text, taking the width from the second argument: padded("abc", 5) gives "abc"
// and two spaces. Longer text is not cut, so it pushes the following columns to the right.
std::string padded(std::string_view text, size_t width) { return fmt::format("{:<{}}", text, width); }

void print_agent_list(std::ostream& out) {
  out << "\nSupported AI Agents for MCP Configuration (workspace-level)\n" << std::string(60, '-') << "\n\n";
  for (const setup::AgentConfig* record : setup::list_agents(true)) {
    // An absent path and an empty one both mean manual setup. The flag also guards the dereference
    // in the Config line below.
    const bool in_workspace = record->workspace_path && !record->workspace_path->empty();
    out << "  " << padded(record->key, 15) << " " << padded(record->name, 20) << " "
        << (in_workspace ? "[auto]" : "[manual]") << "\n";
    out << "                  Config: " << (in_workspace ? *record->workspace_path : std::string("N/A")) << "\n";
    if (!record->instruction_path.empty()) out << "                  Rules:  " << record->instruction_path << "\n";
    if (!record->notes.empty()) out << "                  Note: " << record->notes << "\n";
    out << "\n";
  }
}

// The numbered menu of `init`; false when the user cancelled or chose
// nothing valid (the reason is printed).
bool choose_agents(const CommandIo& io, std::vector<std::string>& selected, bool& all_agents) {
  // The menu numbers are positions in this vector, so the printed list and the lookup of the
  // answer must both use it. Keys without a record, or whose record has no MCP support, are left
  // out and leave no gap in the numbering.
  std::vector<const setup::AgentConfig*> menu;
  for (const std::string& key : setup::AUTO_CONFIGURABLE_AGENTS()) {
    const setup::AgentConfig* record = setup::get_agent_config(key);
    if (record != nullptr && record->has_mcp_support) menu.push_back(record);
  }
  // Signed, like the parsed number, so that zero and negative answers compare correctly with the
  // bounds below.
  const auto n = static_cast<long long>(menu.size());
  io.out << "\nSelect AI assistant:\n";
  for (long long i = 0; i < n; ++i) io.out << "  " << fmt::format("{:>2}", i + 1) << " - " << menu[i]->name << "\n";
  io.out << "  " << fmt::format("{:>2}", n + 1) << " - All supported agents\n\n";
  io.out << "Enter number: " << std::flush;
  // A CommandIo without a reader is handled as if the user had cancelled, since calling an empty
  // std::function would throw.
  const std::optional<std::string> line = io.read_line ? io.read_line() : std::nullopt;
  if (!line) {
    io.out << "\nCancelled\n";
    return false;
  }
  const std::string choice = kit::strip(*line);
  if (const std::optional<long long> number = setup::parse_menu_number(choice)) {
    // With 5 agents in the menu, 1 to 5 pick one, 6 picks all, and 0 or 7 fall through to the
    // "Invalid choice" message. The menu counts from 1 and the vector from 0, hence the
    // subtraction.
    if (*number == n + 1) {
      all_agents = true;
      return true;
    }
    if (*number >= 1 && *number <= n) {
      selected = {menu[static_cast<size_t>(*number - 1)]->key};
      return true;
    }
  } else if (setup::AGENT_CONFIG().contains(choice)) {
    // Text that is not a number may be an agent key. It is looked up in the whole agent table, so
    // a key that the menu does not show is accepted too.
    selected = {choice};
    return true;
  }
  io.out << "Invalid choice: " << choice << "\n";
  return false;
}

}  // namespace

// Streams cannot be copied, so the result refers to the process's own std::cout and std::cerr.
CommandIo standard_io() { return CommandIo{std::cout, std::cerr, read_stdin_line}; }

// Resolves the agents first, then runs setup_mcp and the follow-up steps, which depend on its
// results. A failing follow-up step does not stop the later ones; it is printed and remembered for
// the exit status at the end. The dry_run flag has to reach each step that can write.
int cmd_init(const InitArgs& args, const CommandIo& io) {
  const fs::path project_root = project_root_of(args.repo_root);
  if (args.list_agents) {
    print_agent_list(io.out);
    return 0;
  }
  // The whole list is checked before any setup runs, so a misspelt second key does not leave the
  // first agent configured.
  for (const std::string& key : args.agents) {
    if (!setup::AGENT_CONFIG().contains(key)) {
      io.out << "Unknown agent: " << key << "\nUse 'zelto-norvak init --list' to see available agents\n";
      return 1;
    }
  }
  // Working copies, because the menu may fill in either of them while args is const.
  bool all_agents = args.all_agents;
  std::vector<std::string> selected = args.agents;
  // The menu appears only when neither --all nor an agent key was given. A cancelled or invalid
  // choice ends the run with status 1 before anything is set up.
  if (!all_agents && selected.empty() && !choose_agents(io, selected, all_agents)) return 1;

  setup::SetupRequest request;
  request.project_root = project_root;
  request.agents = selected;
  request.all_agents = all_agents;
  request.dry_run = args.dry_run;
  const setup::SetupOutcome outcome = setup::setup_mcp(request);
  // With no results the run ends as a success, and hook pruning, permissions and skills are
  // skipped too.
  if (outcome.mcp_results.empty()) {
    io.out << "No agents configured.\n";
    return 0;
  }
  io.out << "\n";
  setup::print_setup_results(io.out, outcome.mcp_results, &outcome.instruction_results, args.dry_run);

  // The entry that keeps the index folder out of the repository's history,
  // said as any other file init writes (or would write), and named when the
  // file cannot be read or written.
  bool gitignore_failed = false;
  if (outcome.gitignore) {
    const setup::GitignoreResult& r = *outcome.gitignore;
    std::string message = r.message;
    // A failure message that does not already contain the path gets it appended, so that the user
    // knows which file to look at.
    if (!r.success && r.gitignore_path && message.find(r.gitignore_path->string()) == std::string::npos)
      message += " (" + r.gitignore_path->string() + ")";
    // The skipped flag counts only for a success: a skipped entry shows [--], a written one [OK],
    // and a failure [FAIL] whatever the flag says.
    io.out << (r.success ? (r.skipped ? "[--]" : "[OK]") : "[FAIL]") << " gitignore: " << message << "\n";
    gitignore_failed = !r.success;
  }

  // An entry naming a command that is not on PATH would start nothing; the
  // entries then name the program by its path, and the user learns why.
  const setup::ToolserverCommand program = setup::toolserver_command();
  // The remark about the command makes sense only if some result names a config file, so at least
  // one must carry a path.
  const bool entries_written = std::any_of(outcome.mcp_results.begin(), outcome.mcp_results.end(),
                                           [](const setup::SetupResult& r) { return r.config_path.has_value(); });
  if (program.why && entries_written)
    io.out << "[--] command: " << *program.why << ", so the MCP entries " << (args.dry_run ? "would name" : "name")
           << " the program by its path, " << program.command
           << " (once zelto-norvak is on PATH, run init again for the bare name)\n";

  // Runs whichever agents were chosen. The pruning function gets the error stream for its own
  // messages, which keeps them apart from the report on io.out.
  const std::vector<std::string> pruned = setup::prune_zelto_hooks(project_root, args.dry_run, io.err);
  if (!pruned.empty())
    io.out << "[OK] hooks: " << (args.dry_run ? "Would remove" : "Removed") << " stale zelto hook entries from "
           << kit::join(pruned, ", ") << "\n";

  // The permission entry is added only when the setup of the "claude" agent itself succeeded.
  const bool claude_ok = std::any_of(outcome.mcp_results.begin(), outcome.mcp_results.end(),
                                     [](const setup::SetupResult& r) { return r.agent_key == "claude" && r.success; });
  // Doubles as the failure flag: the exit status below treats any text here as a failure. It stays
  // empty when claude_ok is false, because the && then skips the call.
  std::string permission_failure;
  if (claude_ok && setup::configure_claude_permissions(project_root, args.dry_run, &permission_failure))
    io.out << "[OK] permissions: " << (args.dry_run ? "would allow" : "allowed")
           << " mcp__zelto-norvak in .claude/settings.json\n";
  // Tested outside the branch above, since a call that returns false may still have filled in a
  // reason.
  if (!permission_failure.empty()) io.out << "[FAIL] permissions: " << permission_failure << "\n";

  bool skill_failed = false;
  if (!args.no_skill) {
    // Only agents whose MCP setup succeeded go on to the skill steps; a failed one gets no skills
    // in this run.
    std::vector<std::string> configured;
    for (const setup::SetupResult& r : outcome.mcp_results)
      if (r.success) configured.push_back(r.agent_key);
    // The plan is asked for with the same agents, scope and root as the installation below, so the
    // two must be changed together.
    for (const auto& [dir, served] : setup::skill_install_plan(configured, "project", project_root))
      io.out << "[OK] skills: " << dir << (args.dry_run ? " -> would serve " : " -> serves ") << kit::join(served, ", ")
             << "\n";
    const std::vector<std::string> capable = setup::skill_capable_agents();
    std::vector<std::string> skipped;
    // Agents without a skills directory are mentioned but do not fail the run. They also stay in
    // the configured list that is passed to install_skills.
    for (const std::string& key : configured)
      if (std::find(capable.begin(), capable.end(), key) == capable.end()) skipped.push_back(key);
    if (!skipped.empty())
      io.out << "[--] skills: no known skills directory for " << kit::join(skipped, ", ") << " (skipped)\n";
    setup::InstallSkillsOptions options;
    options.agents = configured;
    options.dry_run = args.dry_run;
    for (const setup::SkillResult& r : setup::install_skills("project", project_root, options)) {
      io.out << (r.success ? "[OK]" : "[FAIL]") << " skill (project): " << r.message << " " << r.path << "\n";
      if (!r.success) skill_failed = true;
    }
  }
  io.out.flush();

  // Any file init could not read or write fails the run, whichever step it
  // belongs to: each was named above.
  const bool mcp_failed = std::any_of(outcome.mcp_results.begin(), outcome.mcp_results.end(),
                                      [](const setup::SetupResult& r) { return !r.success; });
  const bool rules_failed = std::any_of(outcome.instruction_results.begin(), outcome.instruction_results.end(),
                                        [](const setup::InstructionResult& r) { return !r.success; });
  // The conditional operator binds more loosely than ||, so the whole chain is its condition. One
  // failed step is enough: good MCP entries with an unwritable gitignore still return 1, while
  // skipped items do not count.
  return mcp_failed || rules_failed || gitignore_failed || !permission_failure.empty() || skill_failed ? 1 : 0;
}

// Flattens repeated and comma-separated flags into one list without duplicates, in order of first
// appearance: "claude, cursor" followed by "claude" gives claude, cursor.
std::vector<std::string> _parse_agent_flags(const std::vector<std::string>& values,
                                            const std::vector<std::string>& fallback) {
  if (values.empty()) return fallback;
  std::vector<std::string> keys;
  for (const std::string& value : values) {
    for (const std::string& piece : kit::split(value, ",")) {
      std::string key = kit::strip(piece);
      if (!key.empty() && std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
    }
  }
  // Values holding nothing but commas or blanks, such as ",", also end up with the fallback, so
  // the result is empty only if the fallback is.
  return keys.empty() ? fallback : keys;
}

// Handles "show" first, as it needs neither agents nor a project, then "status"; any other command
// value is carried out as an install. The names are set by the callbacks in add_skill_command, so
// a new subcommand needs its own branch before the install part.
int cmd_skill(const SkillArgs& args, const CommandIo& io) {
  if (args.skill_command == "show") {
    const std::string name = args.skill.empty() ? std::string(setup::SKILL_DIR_NAME) : args.skill;
    // The name is checked before rendering. The complaint goes to io.err, so io.out carries
    // nothing but skill text and can be redirected to a file.
    if (setup::skill_template(name) == nullptr) {
      std::vector<std::string> names;
      for (const auto& [skill_name, text] : setup::SKILL_TEMPLATES()) names.emplace_back(skill_name);
      std::sort(names.begin(), names.end());
      io.err << "Unknown skill '" << name << "'. Available: " << kit::join(names, ", ") << "\n";
      return 1;
    }
    io.out << setup::render_skill_md_current(name) << "\n";
    io.out.flush();
    return 0;
  }

  const std::vector<std::string> agents = _parse_agent_flags(args.agents, setup::DEFAULT_AGENTS());
  const std::vector<std::string> capable = setup::skill_capable_agents();
  // Collects every unsuitable key before refusing, so one run names them all, and nothing has been
  // installed by then.
  std::vector<std::string> unknown;
  for (const std::string& key : agents)
    if (std::find(capable.begin(), capable.end(), key) == capable.end()) unknown.push_back(key);
  if (!unknown.empty()) {
    io.err << "No known skill directories for: " << kit::join(unknown, ", ")
           << ". Skill-capable agents: " << kit::join(capable, ", ") << "\n";
    return 1;
  }
  const fs::path project_root = project_root_of(args.repo_root);

  if (args.skill_command == "status") {
    for (const setup::SkillResult& r : setup::skill_status(project_root, agents)) {
      io.out << "  [" << padded(r.scope, 7) << "] " << padded(r.message, 40) << " " << r.path << " ";
      if (!r.agents.empty()) io.out << "[" << kit::join(r.agents, ", ") << "]";
      io.out << "\n";
    }
    io.out.flush();
    // Shadowed skills are only a warning: they go to io.err and the status stays 0.
    for (const std::string& name : setup::shadowed_skills(project_root, agents))
      io.err << "  [warn] '" << name
             << "' is installed at BOTH user and project scope; the user-scope copy takes precedence and shadows "
                "this project's.\n";
    return 0;
  }

  // install
  for (const auto& [dir, served] : setup::skill_install_plan(agents, args.scope, project_root))
    io.out << "  " << dir << " -> serves " << kit::join(served, ", ") << "\n";
  setup::InstallSkillsOptions options;
  options.agents = agents;
  // Only this command passes force on; cmd_init leaves the option at its default.
  options.force = args.force;
  options.dry_run = args.dry_run;
  bool all_ok = true;
  for (const setup::SkillResult& r : setup::install_skills(args.scope, project_root, options)) {
    io.out << (r.success ? "[OK]" : "[FAIL]") << " skill (" << r.scope << "): " << r.message << "\n";
    io.out << "     " << r.path << "\n";
    // Once false it stays false, yet the loop goes on, so every result is printed before the
    // status is decided.
    all_ok = all_ok && r.success;
  }
  io.out.flush();
  return all_ok ? 0 : 1;
}

// Cleans up leftover hook entries and returns 0 on every path, because the calling agent would
// take another status for a failing hook.
int _hooks_shim() {
  // A hook transport may close its end of standard error; a write there must
  // then fail quietly instead of ending the process with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    fs::path root;
    try {
      root = find_repo_root();
    } catch (const std::exception&) {
      // Without a repository root the pruning still runs, on the current directory. If that cannot
      // be read either, the outer handler catches the exception.
      root = fs::current_path();
    }
    // The false turns dry run off, so the entries are really removed. When there is nothing to
    // remove, the command stays silent.
    const std::vector<std::string> pruned = setup::prune_zelto_hooks(root, false, std::cerr);
    if (!pruned.empty())
      std::cerr << "zelto-norvak: the hooks subsystem was removed in 2.0; pruned stale hook entries from "
                << kit::join(pruned, ", ") << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "zelto-norvak: stale hook ignored (" << e.what() << ")" << std::endl;
  } catch (...) {
    // Whatever it was, the agent must not see a failing hook.
    std::cerr << "zelto-norvak: stale hook ignored (unknown error)" << std::endl;
  }
  return 0;
}

// The options are bound to the fields of args by reference and filled during parsing, so args must
// outlive the parse.
CLI::App* add_init_command(CLI::App& parent, InitArgs& args) {
  CLI::App* init = parent.add_subcommand("init", "Initialize zelto-norvak for AI agents");
  init->footer(
      "Initialize zelto-norvak MCP server configuration for AI agents. Creates workspace-level config files in the "
      "current project. Interactive mode when --ai is not specified.");
  // Each flag takes exactly one value, so a following word is not swallowed, and TakeAll keeps
  // every repetition: "--ai claude --ai cursor" gives two keys. cmd_init does not split commas,
  // unlike cmd_skill.
  init->add_option("--ai,--agent", args.agents,
                   "AI agent to configure (can be repeated). Use --list to see all available agents.")
      ->type_name("AGENT")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  init->add_flag("--all", args.all_agents, "Configure all supported agents");
  init->add_flag("--dry-run", args.dry_run, "Show what would be done without making changes");
  init->add_flag("--list", args.list_agents, "List available agents and their config paths");
  // The empty group name hides the flag from the help text while the parser still accepts it.
  init->add_flag("--no-hooks", args.no_hooks)->group("");
  init->add_flag("--no-skill", args.no_skill,
                 "Skip installing the project-scope agent skills (norvak, norvak-map, norvak-wiki)");
  return init;
}

// The three subcommands write into one shared SkillArgs, and the callback of the one that was
// parsed records its name for cmd_skill.
CLI::App* add_skill_command(CLI::App& parent, SkillArgs& args) {
  CLI::App* skill =
      parent.add_subcommand("skill", "Install or inspect the embedded agent skills (norvak, norvak-map, norvak-wiki)");
  skill->footer(
      "Manage the embedded agent skills: 'norvak' (decision-time playbook: report-first defaults, artifact routing, "
      "semantic tools vs grep), 'norvak-map' (/norvak-map orientation over the static report), and 'norvak-wiki' "
      "(/norvak-wiki agent-session wiki generation). Install commands always install ALL skills together, into "
      "whichever directories the chosen agents actually read. Agents share directories (Cursor and Copilot both "
      "read .claude/skills), so the directories chosen are the ones that reach every selected agent exactly once "
      "\u2014 never twice.");
  // Exactly one subcommand per run. This also keeps install and status, which both bind --agent to
  // the same list, from mixing their values.
  skill->require_subcommand(1);

  CLI::App* install = skill->add_subcommand("install", "Install/upgrade all embedded skills");
  install->footer("");  // sub-commands would repeat the parent's description otherwise
  // The scope is checked here, during parsing; cmd_skill passes it on without a check of its own.
  install->add_option("--scope", args.scope, "Install target: user (home directory, all projects) or project")
      ->check(CLI::IsMember({"user", "project"}));
  install
      ->add_option("--agent", args.agents,
                   "Agent to install skills for (repeatable, or comma-separated). Skill-capable: " +
                       kit::join(setup::skill_capable_agents(), ", ") + ". Default: claude")
      ->type_name("KEY")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  install->add_flag("--force", args.force, "Overwrite even if same/newer version installed");
  install->add_flag("--dry-run", args.dry_run, "Show what would be done without writing");
  install->callback([&args] { args.skill_command = "install"; });

  CLI::App* show = skill->add_subcommand("show", "Print an embedded skill's content");
  show->footer("");
  show->add_option("--skill", args.skill, "Which skill to print: norvak (default), norvak-map, or norvak-wiki");
  show->callback([&args] { args.skill_command = "show"; });

  CLI::App* status = skill->add_subcommand("status", "Show installed skill versions per scope for every skill");
  status->footer("");
  // Takes the same forms as the install option, comma-separated lists included, because cmd_skill
  // sends both through _parse_agent_flags.
  status->add_option("--agent", args.agents, "Agent whose skill directories to inspect (repeatable). Default: claude")
      ->type_name("KEY")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  status->callback([&args] { args.skill_command = "status"; });
  return skill;
}

}  // namespace zn::cli
