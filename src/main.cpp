// Program entry of zelto-norvak. The legacy `hooks` call is told apart before
// anything else (no parsing, no log: it runs on agents' hook paths); every
// other command line starts the process's file log, is parsed and goes to
// one handler, whose result is the exit status (2 for a rejected command
// line).
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "cli_setup.hpp"
#include "logwire.hpp"
#include "version.hpp"

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "hooks") return zn::cli::_hooks_shim();

  zn::logwire::init_logging();
  CLI::App app{"Codebase index service for AI coding agents", "zelto-norvak"};
  app.set_version_flag("--version", std::string("zelto-norvak ") + zn::kVersion);
  std::optional<std::string> repo_root;
  app.add_option("--repo-root", repo_root, "Repository root path (auto-detected if not provided)");
  zn::cli::InitArgs init_args;
  zn::cli::SkillArgs skill_args;
  CLI::App* init = zn::cli::add_init_command(app, init_args);
  CLI::App* skill = zn::cli::add_skill_command(app, skill_args);
  app.require_subcommand(0, 1);
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }
  try {
    if (init->parsed()) {
      if (repo_root) init_args.repo_root = *repo_root;
      return zn::cli::cmd_init(init_args, zn::cli::standard_io());
    }
    if (skill->parsed()) {
      if (repo_root) skill_args.repo_root = *repo_root;
      return zn::cli::cmd_skill(skill_args, zn::cli::standard_io());
    }
  } catch (const std::exception& e) {
    // What a handler does not turn into a result ends the process with its
    // description, as a failure.
    std::cerr << "zelto-norvak: " << e.what() << std::endl;
    return 1;
  }
  std::cout << app.help();
  return 0;
}
