// The `query` command: one tool of the catalogue called from the shell, for a
// user or an agent that cannot speak MCP. The command tree (one sub-command per
// tool, one option per parameter) is generated from the tool catalogue when
// the parser is built, so the command line offers exactly the catalogue's
// tools and parameters in its order; only `--schema` and `--pretty` are
// written by hand.
//
// A call: find the repository, make sure the daemon and the repository's
// worker run (starting them when needed, as the stdio shim does), send one
// request naming the tool as its method over one connection, wait for the
// reply with the request's id (notifications such as "status.update" and
// transport-internal messages are passed over), print the result as JSON.
//
// Output and statuses: standard output carries one JSON value per call (the
// tool's result, or {"error": text} when the call itself failed); exit 0, or 1
// when that value has an `error` member; usage errors of the parser exit 2.
//
// Threads: the calling thread; the call runs on an event loop made for it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json.hpp"
#include "runtime/async.hpp"

namespace CLI {
class App;
}  // namespace CLI

namespace zn::querycli {

using kit::Json;

inline constexpr double QUERY_CONNECT_TIMEOUT = 10.0;
// Counted from the moment the request has been written.
inline constexpr double QUERY_REPLY_DEADLINE = 300.0;
// Longest wait of one read (at most the time left before the deadline).
inline constexpr double QUERY_READ_TIMEOUT = 120.0;

// What the parser fills for `query`.
struct QueryArgs {
  bool schema = false;              // --schema
  std::optional<std::string> tool;  // the sub-command as typed (kebab case)
  bool pretty = false;              // --pretty
  // Parameter (snake_case) -> the converted value of its option: text (lists
  // still as typed), integer, number or boolean. Only options given.
  std::map<std::string, Json> values;
};

// Adds `query` and everything below it to `app` (without `with_tools`, the
// command alone); returns the command.
CLI::App* add_query_subparser(CLI::App& app, QueryArgs& args, bool with_tools = true);

// One entry per tool in catalogue order: {"name", "description",
// "parameters"} ("parameters" only when the tool has any).
Json get_tools_schema();
// The request's parameter object: the options given, in the tool's parameter
// order, list parameters split; may be empty.
Json _build_params(const QueryArgs& args, std::string_view tool_name);
// Splits at ",", trims each piece, keeps the non-empty ones in order.
std::optional<std::vector<std::string>> _parse_list_param(const std::optional<std::string>& value);
// "true"/"1"/"yes"/"on" and "false"/"0"/"no"/"off", case-insensitive; any
// other text throws std::invalid_argument with the option's usage message.
bool _parse_bool(const std::string& value);
std::string _kebab_to_snake(std::string_view name);

// The handler: exit status 0 or 1 (see above).
int cmd_query(const QueryArgs& args, const std::optional<std::filesystem::path>& repo_root);

// The call itself; failures of the daemon, the worker, the connection, the
// protocol and the deadline come back as {"error": text}, never raised.
// `deadline` and `read_timeout` are the fixed times above unless a caller
// (a test) shortens them.
rt::Awaitable<Json> _execute_tool(std::string tool_name, Json params, std::filesystem::path repo_root,
                                  double deadline = QUERY_REPLY_DEADLINE, double read_timeout = QUERY_READ_TIMEOUT);

// The JSON text of a result as printed: one line with ", " and ": ", or
// indented by two spaces; ASCII only, members in arrival order.
std::string _format_result(const Json& result, bool pretty);

}  // namespace zn::querycli
