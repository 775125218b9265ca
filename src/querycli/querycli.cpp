// The `query` command: its tree generated from the tool catalogue, the
// parameter object, and the one call to the repository's worker.
#include "querycli/querycli.hpp"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <stdexcept>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "daemon/shim/shim.hpp"
#include "kit/text.hpp"
#include "runtime/loop.hpp"
#include "toolshape/toolshape.hpp"
#include "transport/protocol.hpp"
#include "transport/socket.hpp"
#include "utils/gitkit.hpp"

namespace zn::querycli {

namespace fs = std::filesystem;

namespace {

constexpr const char* QUERY_HELP = "Query the codebase index (CLI fallback for MCP tools)";
constexpr const char* QUERY_DESCRIPTION =
    "Execute MCP tools via CLI. Auto-starts daemon/worker if needed. Use --schema to get JSON schema of all tools "
    "(for AI agent discovery).";
constexpr const char* BOOL_SUFFIX = " (use --flag or --flag true/false)";

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string attribute_of(const std::string& option) {
  const size_t start = option.find_first_not_of('-');
  return _kebab_to_snake(start == std::string::npos ? std::string() : option.substr(start));
}

void add_tool_option(CLI::App& sub, const QueryOption& option, QueryArgs& args) {
  const std::string param = option.param;
  CLI::Option* added = nullptr;
  switch (option.type) {
    case CliValueType::INTEGER:
      added = sub.add_option_function<int64_t>(
          option.flag, [&args, param](const int64_t& v) { args.values[param] = v; }, option.help);
      break;
    case CliValueType::NUMBER:
      added = sub.add_option_function<double>(
          option.flag, [&args, param](const double& v) { args.values[param] = v; }, option.help);
      break;
    case CliValueType::STRING:
      added = sub.add_option_function<std::string>(
          option.flag, [&args, param](const std::string& v) { args.values[param] = v; }, option.help);
      break;
    case CliValueType::BOOLEAN:
      // The option alone arrives as an empty value and means true.
      added = sub.add_option_function<std::string>(
          option.flag, [&args, param](const std::string& v) { args.values[param] = v.empty() ? true : _parse_bool(v); },
          option.help + BOOL_SUFFIX);
      added->expected(0, 1)->type_name("BOOL");
      added->check(CLI::Validator(
          [](std::string& value) -> std::string {
            if (value.empty()) return {};
            try {
              _parse_bool(value);
              return {};
            } catch (const std::invalid_argument& e) {
              return e.what();
            }
          },
          ""));
      break;
  }
  // Given twice, the last value counts.
  added->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // Checked after parsing (see add_query_subparser); shown here.
  if (option.required) added->type_name(added->get_type_name() + " REQUIRED");
}

}  // namespace

CLI::App* add_query_subparser(CLI::App& app, QueryArgs& args, bool with_tools) {
  CLI::App* query = app.add_subcommand("query", QUERY_HELP);
  // CLI11 shows one description both in the command list and atop the
  // command's own help screen: the short help there, the long text below.
  query->footer(QUERY_DESCRIPTION);
  query->add_flag("--schema", args.schema, "Output JSON schema of all tools and parameters (for AI agent discovery)");
  query->require_subcommand(0, 1);
  query->group("Available commands");
  if (!with_tools) return query;
  for (const QueryCommand& command : get_query_commands()) {
    CLI::App* sub = query->add_subcommand(command.command, command.help);
    sub->group("TOOL (Tool to execute)");
    if (command.description) sub->footer(*command.description);
    for (const QueryOption& option : command.options) add_tool_option(*sub, option, args);
    sub->add_flag("--pretty", args.pretty, "Pretty-print JSON output (default: compact)");
    // Required options are checked after parsing, so that `--schema` with a
    // tool named beside it is not refused for the tool's missing options.
    std::vector<std::pair<std::string, std::string>> required;
    for (const QueryOption& option : command.options)
      if (option.required) required.emplace_back(option.param, option.flag);
    const std::string typed = command.command;
    sub->final_callback([&args, required, typed] {
      args.tool = typed;
      if (args.schema) return;
      for (const auto& [param, flag] : required)
        if (!args.values.contains(param)) throw CLI::RequiredError(flag);
    });
  }
  return query;
}

Json get_tools_schema() {
  Json tools = Json::array();
  for (const std::string& name : ALL_TOOLS) {
    Json entry = Json::object();
    entry["name"] = name;
    auto blurb = TOOLBLURBS.find(name);
    entry["description"] = blurb != TOOLBLURBS.end() ? blurb->second.full() : "Execute " + name;
    Json schema = get_mcp_schema(name);
    if (schema.is_object() && schema.contains("properties") && !schema["properties"].empty())
      entry["parameters"] = std::move(schema);
    tools.push_back(std::move(entry));
  }
  return tools;
}

Json _build_params(const QueryArgs& args, std::string_view tool_name) {
  const std::set<std::string> arrays = get_array_params();
  Json params = Json::object();
  for (const CliParam& option : get_cli_params(tool_name)) {
    const std::string attribute = attribute_of(option.option);
    auto it = args.values.find(attribute);
    if (it == args.values.end()) continue;
    Json value = it->second;
    if (arrays.contains(attribute) && value.is_string()) value = *_parse_list_param(value.get<std::string>());
    auto mapped = PARAM_NAME_MAPPINGS.find(attribute);
    params[mapped != PARAM_NAME_MAPPINGS.end() ? mapped->second : attribute] = std::move(value);
  }
  return params;
}

std::optional<std::vector<std::string>> _parse_list_param(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::vector<std::string> pieces;
  for (const std::string& piece : kit::split(*value, ",")) {
    std::string trimmed = kit::strip(piece);
    if (!trimmed.empty()) pieces.push_back(std::move(trimmed));
  }
  return pieces;
}

bool _parse_bool(const std::string& value) {
  const std::string folded = lower(value);
  if (folded == "true" || folded == "1" || folded == "yes" || folded == "on") return true;
  if (folded == "false" || folded == "0" || folded == "no" || folded == "off") return false;
  throw std::invalid_argument("Invalid boolean value: " + value + ". Use true/false.");
}

std::string _kebab_to_snake(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

std::string _format_result(const Json& result, bool pretty) {
  return pretty ? kit::json_dumps_indented(result, 2, true) : kit::json_dumps(result);
}

namespace {

Json error_object(std::string text) {
  Json out = Json::object();
  out["error"] = std::move(text);
  return out;
}

// What the reply means: its result, or the error object of its failure.
Json reply_value(const Json& reply) {
  if (reply.contains("result")) return reply["result"];
  const Json& error = reply["error"];
  if (error.is_object() && error.contains("message")) {
    const Json& message = error["message"];
    return error_object(message.is_string() ? message.get<std::string>() : kit::json_dumps(message));
  }
  return error_object("Unknown error");
}

// Connect, send, read until the reply with the request's id. Absent when the
// stream ends first; the deadline sets `timed_out`; `sent` once the request
// has left.
rt::Awaitable<void> call_worker(transport::SocketTransport& transport, Json request, double deadline,
                                double read_timeout, std::optional<Json>& out, bool& timed_out, bool& sent) {
  auto [reader, writer] = co_await transport.connect(QUERY_CONNECT_TIMEOUT);
  const Json id = request["id"];
  co_await transport::write_message(writer, std::move(request));
  sent = true;
  const auto end = std::chrono::steady_clock::now() + transport::detail::seconds_to_duration(deadline);
  for (;;) {
    const double left = std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      co_return;
    }
    std::optional<Json> message = co_await transport::read_message(reader, std::min(read_timeout, left));
    if (!message) co_return;
    if (!message->is_object()) continue;
    // Transport-internal messages (keepalive, goodbye), notifications such as
    // "status.update" and answers to anything else are not the reply.
    auto it = message->find("id");
    if (message->contains("method") || it == message->end() || *it != id) continue;
    out = std::move(*message);
    co_return;
  }
}

rt::Awaitable<void> close_transport(transport::SocketTransport& transport) { co_await transport.close(); }

}  // namespace

namespace {

// One try of the call: the daemon and the worker made sure of, the request
// sent, the reply read. `lost`: the connection went before the reply (the
// daemon killed or restarting) at a point where sending the request once more
// cannot run it twice.
rt::Awaitable<Json> try_tool(const std::string& tool_name, const Json& params, const fs::path& repo_root,
                             double deadline, double read_timeout, bool& lost) {
  lost = false;
  if (!co_await shim::ensure_daemon_running()) co_return error_object(shim::daemon_start_failure_text());
  std::string why;
  const std::optional<std::string> socket_path = co_await shim::ensure_worker_running(repo_root, &why);
  if (!socket_path || socket_path->empty())
    co_return error_object(why.empty() ? std::string("Failed to start worker") : "Failed to start worker: " + why);

  Json request = Json::object();
  request["jsonrpc"] = "2.0";
  request["id"] = 1;
  request["method"] = tool_name;
  request["params"] = params;

  transport::SocketTransport transport(*socket_path);
  std::optional<Json> reply;
  bool timed_out = false;
  bool sent = false;
  std::string failure;
  bool connection_lost = false;
  try {
    co_await rt::with_cleanup(
        call_worker(transport, std::move(request), deadline, read_timeout, reply, timed_out, sent),
        close_transport(transport), transport::detail::seconds_to_duration(transport::DEFAULT_CLOSE_TIMEOUT + 1.0));
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    failure = e.what();
    connection_lost = shim::is_lost_connection(e);
  }
  const bool no_reply = failure.empty() && !timed_out && !reply;
  // A call that changes state and may have reached the worker is not sent
  // again: it could run twice.
  const bool again_is_safe =
      !sent || !_is_mutation(tool_name, params.is_object() ? params.value("action", Json()) : Json());
  lost = (connection_lost || no_reply) && again_is_safe;
  if (!failure.empty()) co_return error_object("Communication error: " + failure);
  if (timed_out)
    co_return error_object(fmt::format("Timed out after {}s waiting for worker response", static_cast<int>(deadline)));
  if (!reply || (!reply->contains("result") && !reply->contains("error")))
    co_return error_object("No response from worker");
  co_return reply_value(*reply);
}

rt::Awaitable<Json> call_tool(std::string tool_name, Json params, fs::path repo_root, double deadline,
                              double read_timeout) {
  bool lost = false;
  Json result = co_await try_tool(tool_name, params, repo_root, deadline, read_timeout, lost);
  if (!lost) co_return result;
  // Once more, the daemon and the worker started again if need be.
  co_return co_await try_tool(tool_name, params, repo_root, deadline, read_timeout, lost);
}

}  // namespace

rt::Awaitable<Json> _execute_tool(std::string tool_name, Json params, fs::path repo_root, double deadline,
                                  double read_timeout) {
  // A daemon whose process is stopped takes the connections and answers
  // nothing: the call gives up on it, naming it.
  std::optional<Json> result;
  std::string stopped;
  try {
    rt::Awaitable<Json> work =
        call_tool(std::move(tool_name), std::move(params), std::move(repo_root), deadline, read_timeout);
    result = co_await shim::unless_daemon_stops(std::move(work));
  } catch (const shim::DaemonStoppedError& e) {
    stopped = e.what();
  }
  if (!stopped.empty()) co_return error_object(stopped);
  co_return std::move(*result);
}

int cmd_query(const QueryArgs& args, const std::optional<fs::path>& repo_root) {
  if (args.schema) {
    Json listing = Json::object();
    listing["tools"] = get_tools_schema();
    std::cout << kit::json_dumps_indented(listing, 2, true) << std::endl;
    return 0;
  }
  if (!args.tool || args.tool->empty()) {
    std::cout << "Usage: zelto-norvak query <tool> [options]\n"
              << "       zelto-norvak query --schema  (get JSON schema for AI agents)\n\n"
              << "Available tools:\n";
    for (const std::string& name : ALL_TOOLS) std::cout << "  " << snake_to_kebab(name) << "\n";
    std::cout << "\nUse 'zelto-norvak query <tool> --help' for tool options." << std::endl;
    return 1;
  }
  const std::string tool_name = _kebab_to_snake(*args.tool);
  if (TOOLSHAPE.find(tool_name) == TOOLSHAPE.end()) {
    std::cerr << "Unknown tool: " << *args.tool << std::endl;
    return 1;
  }
  const fs::path root = repo_root ? *repo_root : find_repo_root();
  Json params = _build_params(args, tool_name);
  rt::Loop loop;
  const Json result = loop.run_until_complete(_execute_tool(tool_name, std::move(params), root));
  std::cout << _format_result(result, args.pretty) << std::endl;
  return result.is_object() && result.contains("error") ? 1 : 0;
}

}  // namespace zn::querycli
