// Tool dispatch: the one entry through which the worker and the standalone
// server run a tool call. A call names a tool and carries its arguments; the
// dispatcher reads the arguments against the catalogue (toolbench_args.hpp),
// picks the handler by the `action` argument, runs it and attaches the
// next-step hints of the tool and action (toolbench_hints.hpp).
//
// Contract:
//  1. Repository and arguments in, one result object out. Everything an agent
//     can get wrong is answered with a result whose `error` member says what,
//     and which carries no `next_steps`: an unknown tool, arguments of the
//     wrong type, an unknown action (also one of another letter case, an
//     empty text or a value that is no text), a missing value an action
//     needs. Such refusals are results, not failures, so they never count
//     against a tool's health.
//  2. Exceptions of the handlers (database failures and the like) are not
//     caught here: the caller turns them into its own error reply and counts
//     them for the tool's health.
//  3. Stateless: any number of calls may run at once on any threads, as far
//     as the repository allows. The caller checks that a repository is open
//     before it dispatches (while none is, it answers with
//     get_empty_response of replyshape.hpp).
//
// Adding a handler: give its ActionRoute in the tool's route table of
// toolbench.cpp a function of type ActionHandler; the call reaches it with
// the arguments already checked, and reads them through ToolArgs.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "kit/json.hpp"
#include "toolbench_args.hpp"

namespace zn {

class Repository;

// What the caller holds for a call besides the arguments.
struct ToolContext {
  Repository& repository;
  // Absent where the caller has no working tree (the actions that need one
  // then refuse).
  std::optional<std::filesystem::path> repo_root{};
};

// A handler: the context and the checked arguments in, the result out.
using ActionHandler = kit::Json (*)(ToolContext& context, const ToolArgs& args);

// One action of a tool; `action` is null for the tools without actions
// (files, explore). A null handler marks an action whose handler is not part
// of this build yet: it is answered with a refusal naming the action.
struct ActionRoute {
  const char* action;
  ActionHandler handler;
  // Whether the tool's next-step hints are attached to the handler's result.
  bool hints = true;
};

// Runs one call of `tool_name` with `arguments` (a JSON object; null counts as
// empty).
kit::Json dispatch_tool(ToolContext& context, std::string_view tool_name, const kit::Json& arguments);

// The routes of a tool in the order its refusal lists them (the catalogue's
// order of the `action` values), or nullptr for a name that is no tool.
const std::vector<ActionRoute>* tool_routes(std::string_view tool_name);

// {"error": "<prefix><action as text>. Must be one of: <actions>"}; the
// prefix is "Unknown action: " except for status ("Unknown status action: ").
kit::Json _unknown_action(std::string_view tool_name, const kit::Json& action);

}  // namespace zn
