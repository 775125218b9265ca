// The program entry, the command tree and the dispatch to one handler; and
// the JSON-RPC exchange helpers the socket commands share.
#include "cli/cli.hpp"

#include <algorithm>
#include <iostream>
#include <string_view>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "config/config.hpp"
#include "daemon/manager/manager.hpp"
#include "daemon/shim/shim.hpp"
#include "exceptions/exceptions.hpp"
#include "kit/log.hpp"
#include "kit/text.hpp"
#include "kit/version.hpp"
#include "logwire/logwire.hpp"
#include "toolshape/toolshape.hpp"
#include "transport/protocol.hpp"
#include "utils/gitkit.hpp"

namespace zn::cli {

namespace fs = std::filesystem;

namespace {

constexpr const char* COMMAND_GROUP = "Available commands";

CLI::App* command(CLI::App& app, const std::string& name, const std::string& help) {
  CLI::App* sub = app.add_subcommand(name, help);
  sub->group(COMMAND_GROUP);
  return sub;
}

}  // namespace

std::unique_ptr<CLI::App> create_parser(Args& args, bool with_query_tools) {
  auto app = std::make_unique<CLI::App>("Codebase index service for AI coding agents", "zelto-norvak");
  app->set_version_flag("--version", std::string("zelto-norvak ") + kVersion);
  app->add_option_function<std::string>(
      "--repo-root", [&args](const std::string& value) { args.repo_root = fs::path(value); },
      "Repository root path (auto-detected if not provided)");
  app->require_subcommand(0, 1);

  CLI::App* daemon = command(*app, "daemon", "Daemon management");
  daemon->require_subcommand(0, 1);
  CLI::App* daemon_start = daemon->add_subcommand("start", "Start the daemon");
  daemon_start->add_flag("--foreground,-f", args.foreground, "Run in foreground (don't daemonize)");
  daemon_start->callback([&args] { args.daemon_command = "start"; });
  CLI::App* daemon_stop = daemon->add_subcommand("stop", "Stop the daemon");
  daemon_stop->callback([&args] { args.daemon_command = "stop"; });
  CLI::App* daemon_status = daemon->add_subcommand("status", "Show daemon status");
  daemon_status->add_flag("--json", args.json_output, "Output status as JSON");
  daemon_status->callback([&args] { args.daemon_command = "status"; });

  command(*app, "mcp", "Run MCP server (stdio shim for IDE integration)");
  CLI::App* start = command(*app, "start", "Start worker for current repo");
  start->add_option_function<int64_t>(
      "--parent-pid", [&args](const int64_t& pid) { args.parent_pid = pid; },
      "Parent process ID to monitor (for auto-shutdown)");
  command(*app, "stop", "Stop worker for current repo");
  CLI::App* status = command(*app, "status", "Show worker status");
  status->add_flag("--json", args.json_output, "Output status as JSON");
  command(*app, "rebuild", "Force full index rebuild");
  CLI::App* report = command(*app, "report", "Regenerate the static repo report (memory/codebase-index/REPORT.md)");
  report->add_flag("--print", args.print_report, "Print the generated report to stdout");

  add_init_command(*app, args.init)->group(COMMAND_GROUP);
  add_skill_command(*app, args.skill)->group(COMMAND_GROUP);
  querycli::add_query_subparser(*app, args.query, with_query_tools)->group(COMMAND_GROUP);
  add_copilot_command(*app, args.copilot)->group(COMMAND_GROUP);
  return app;
}

int _main_inner(int argc, char** argv) {
  // Before anything is parsed: help, --version and rejected command lines
  // are logged too.
  logwire::init_logging();
  Args args;
  const bool names_query = std::any_of(argv + std::min(argc, 1), argv + argc,
                                       [](const char* word) { return std::string_view(word) == "query"; });
  std::unique_ptr<CLI::App> app = create_parser(args, names_query);
  try {
    app->parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app->exit(e);
  } catch (const CLI::ParseError& e) {
    app->exit(e);
    return 2;
  }
  const std::vector<CLI::App*> chosen = app->get_subcommands();
  if (chosen.empty()) {
    std::cout << app->help();
    return 0;
  }
  args.command = chosen.front()->get_name();
  if (args.repo_root) {
    args.init.repo_root = *args.repo_root;
    args.skill.repo_root = *args.repo_root;
  }
  const std::string& name = args.command;
  if (std::optional<fs::path> root = _root_it_needs(args)) {
    std::optional<std::string> refusal = _repository_refusal(args, *root);
    std::string hint;
    if (refusal) {
      hint = "Run it inside a git working tree, or name one before the command: zelto-norvak --repo-root DIR " + name;
    } else {
      // The commands that use the index folder, and those that set up agents
      // whose server will use it: one planted as a link is refused here, as
      // the daemon would refuse it, before anything is written.
      refusal = config::data_dir_refusal(*root);
    }
    if (refusal) {
      if (name == "query") {
        // The query command answers in JSON on standard output, refusals too.
        const std::string text = hint.empty() ? *refusal : *refusal + ". " + hint;
        std::cout << querycli::_format_result(kit::Json{{"error", text}}, args.query.pretty) << std::endl;
      } else {
        std::cerr << "Error: " << *refusal << "\n" << (hint.empty() ? "" : hint + "\n") << std::flush;
      }
      return 1;
    }
  }
  if (name == "daemon") return cmd_daemon(args);
  if (name == "mcp") return cmd_mcp(args);
  if (name == "start") return cmd_start(args);
  if (name == "stop") return cmd_stop(args);
  if (name == "status") return cmd_status(args);
  if (name == "rebuild") return cmd_rebuild(args);
  if (name == "report") return cmd_report(args);
  if (name == "init") return cmd_init(args.init, standard_io());
  if (name == "skill") return cmd_skill(args.skill, standard_io());
  if (name == "query") return querycli::cmd_query(args.query, args.repo_root);
  if (name == "copilot") {
    CopilotOptions endpoints;
    try {
      endpoints = copilot_options_from_environment();
    } catch (const std::invalid_argument& e) {
      std::cerr << "Error: " << e.what() << std::endl;
      return 1;
    }
    return cmd_copilot(args.copilot, {std::cout, std::cerr, std::move(endpoints)});
  }
  std::cout << app->help();
  return 1;
}

int main(int argc, char** argv) {
  // Agents configured by old releases still run `zelto-norvak hooks ...` on
  // their hook events; the parser would reject the word with status 2, which
  // their hook transport reads as "block the action". Only the first argument
  // is looked at.
  if (argc >= 2 && std::string_view(argv[1]) == "hooks") return _hooks_shim();
  try {
    return _main_inner(argc, argv);
  } catch (const std::exception& e) {
    // What a handler does not turn into a result ends the process with its
    // description, as a failure.
    std::cerr << "zelto-norvak: " << e.what() << std::endl;
    return 1;
  }
}

// ---- shared by the commands ---------------------------------------------------------------

fs::path _repo_root(const Args& args) { return args.repo_root ? *args.repo_root : find_repo_root(); }

std::optional<fs::path> _root_it_needs(const Args& args) {
  const std::string& name = args.command;
  if (name == "start" || name == "rebuild" || name == "report") return _repo_root(args);
  // What init and a project-scope skill install write belongs in a working
  // tree: a missing path or a folder outside one is refused as by start.
  if (name == "init" && !args.init.list_agents) return _repo_root(args);
  if (name == "skill" && args.skill.skill_command == "install" && args.skill.scope == "project")
    return _repo_root(args);
  if (name == "mcp") {
    // The root the shim will serve, found the way the shim finds it.
    std::vector<std::string> shim_args;
    if (args.repo_root) shim_args = {"--repo-root", args.repo_root->string()};
    return shim::get_repo_root_from_args(shim_args);
  }
  if (name == "query" && !args.query.schema && args.query.tool &&
      TOOLSHAPE.find(querycli::_kebab_to_snake(*args.query.tool)) != TOOLSHAPE.end())
    return _repo_root(args);
  return std::nullopt;
}

std::optional<std::string> _repository_refusal(const Args& args, const fs::path& root) {
  try {
    // The daemon's own test, on the path it would be sent.
    daemon::DaemonManager::_validate_repo_path(_resolved_root(root));
    return std::nullopt;
  } catch (const InvalidValueError& e) {
    std::string reason = e.what();
    // Most reasons name the path they refused; the others get the root.
    if (reason.find(root.string()) == std::string::npos && reason.find(_resolved_root(root)) == std::string::npos)
      reason += ": " + root.string();
    // Found from the working directory: no folder above it was one either.
    if (!args.repo_root && kit::starts_with(reason, "Path is not a git repository"))
      reason += " (nor is any folder above it)";
    return reason;
  }
}

std::string _resolved_root(const fs::path& root) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(root), ec);
  if (ec) resolved = fs::absolute(root).lexically_normal();
  return resolved.string();
}

log::Logger& logger() {
  static log::Logger& l = log::get_logger("zelto_norvak.cli");
  return l;
}

rt::Awaitable<std::optional<std::string>> _running_daemon_socket() {
  std::optional<std::string> socket_path;
  if (co_await daemon::is_daemon_running()) {
    socket_path = transport::get_daemon_socket_path();
  } else {
    std::cout << "Daemon is not running" << std::endl;
  }
  co_return socket_path;
}

Reconnect _same_socket(std::string socket_path, std::shared_ptr<bool> gone) {
  return [socket_path = std::move(socket_path), gone = std::move(gone)]() -> rt::Awaitable<std::optional<std::string>> {
    // Copied before the first suspension: the closure may not outlive it.
    const std::string path = socket_path;
    const std::shared_ptr<bool> flag = gone;
    if (co_await transport::is_socket_available(path)) co_return path;
    if (flag) *flag = true;
    co_return std::nullopt;
  };
}

void _log_trying_once_more(const std::string& socket_path) {
  logger().info(fmt::format("The connection to {} was lost before the reply; trying once more", socket_path));
}

kit::Json _request(int64_t id, const std::string& method, kit::Json params) {
  kit::Json request = kit::Json::object();
  request["jsonrpc"] = "2.0";
  request["id"] = id;
  request["method"] = method;
  request["params"] = std::move(params);
  return request;
}

rt::Awaitable<std::optional<kit::Json>> _read_reply(transport::StreamReader reader, int64_t id, double read_timeout,
                                                    double deadline) {
  const auto end = std::chrono::steady_clock::now() + transport::detail::seconds_to_duration(deadline);
  for (;;) {
    const double left = std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) throw rt::TimeoutError();
    std::optional<kit::Json> message = co_await transport::read_message(reader, std::min(read_timeout, left));
    if (!message) co_return std::nullopt;
    if (!message->is_object()) continue;
    auto it = message->find("id");
    // A notification (no id) or an answer to something else is not the
    // reply: a "status.update" sent while the worker indexes comes first
    // more often than not.
    if (it == message->end() || *it != kit::Json(id) || message->contains("method")) continue;
    co_return message;
  }
}

}  // namespace zn::cli
