// The `copilot` command: `login` (the GitHub device-flow sign-in), `models`
// (the Copilot models of the account) and `status` (where the credential
// comes from, and the configured provider and model).
//
// No token is ever printed: `status` names the source only. The handlers
// return the exit status: 0 success, 1 a handled failure (no subcommand, a
// failed sign-in, no credential, a model list that cannot be fetched).
//
// Synchronous; for the single thread of the command-line process (the sign-in
// blocks until the user has approved it in a browser or the code expires).
#pragma once

#include <iosfwd>
#include <string>

#include "engines/copilot.hpp"

namespace CLI {
class App;
}  // namespace CLI

namespace zn::cli {

struct CopilotArgs {
  std::string copilot_command;  // "login", "models", "status"; empty when none was given
};

// What the handlers talk on and build their adapter with (tests point the
// adapter at a loopback stub and give it a clock and a sleep).
struct CopilotIo {
  std::ostream& out;
  std::ostream& err;
  CopilotOptions adapter;
};

int cmd_copilot(const CopilotArgs& args, const CopilotIo& io);
int cmd_copilot_login(const CopilotArgs& args, const CopilotIo& io);
int cmd_copilot_models(const CopilotArgs& args, const CopilotIo& io);
// Exit statuses of `copilot status`, as its "Authorized" line reads: yes;
// no (no credential, or GitHub refused it); unknown (the sign-in could not
// be checked). 2 is the command line's own, for a usage error.
inline constexpr int kCopilotSignedIn = 0;
inline constexpr int kCopilotNotSignedIn = 1;
inline constexpr int kCopilotUnchecked = 3;
int cmd_copilot_status(const CopilotArgs& args, const CopilotIo& io);

// Registers `copilot` and its three subcommands under `parent`; choosing a
// subcommand is optional (cmd_copilot prints the usage line without one).
// Dispatch on the returned sub-app's parsed(), then:
//   return cmd_copilot(args, {std::cout, std::cerr, {}});
CLI::App* add_copilot_command(CLI::App& parent, CopilotArgs& args);

}  // namespace zn::cli
