/*
 * Serves JSON-RPC over two line streams. The run loop reads a line, decodes it, and either answers
 * a decoding error itself, acts on a cancellation notice, or spawns a task for the message. That
 * task passes through the message checks and _dispatch to a registered handler, then writes its
 * own reply, so replies leave in the order they finish. The list of calls in flight is shared by
 * the reader, the wait at the end of input and the cleanup of a cancelled session. Handlers have
 * to be registered before the requests that need them arrive.
 */
#include "toolserver/mcp.hpp"

#include <fmt/format.h>

#include <chrono>
#include <list>

#include "daemon/shim/shim.hpp"
#include "kit/log.hpp"
#include "kit/text.hpp"
#include "kit/version.hpp"
#include "toolbench/args.hpp"
#include "transport/protocol.hpp"

namespace zn::mcp {

namespace {

log::Logger& toolserver_mcp_log() { return log::get_logger("zelto_norvak.toolserver.mcp"); }

// How long the end of input waits for calls still running, and the end of a
// session for its cancelled calls.
constexpr auto CALLS_DRAIN_LIMIT = std::chrono::seconds(60);

// A request the method table does not hold.
class MethodNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The id goes back as the client sent it; with replies out of order it is the client's only way to
// match them.
Json success(const Json& id, Json result) {
  Json response = Json::object();
  response["jsonrpc"] = "2.0";
  response["id"] = id;
  response["result"] = std::move(result);
  return response;
}

Json failure(const Json& id, int code, const std::string& message) {
  return transport::create_error_response(id, code, message);
}

}  // namespace

// The order is behaviour, since _dispatch falls back to front(): a client asking for "2024-11-05"
// gets it back, one asking for "2023-01-01" is offered "2025-06-18".
const std::vector<std::string> SUPPORTED_PROTOCOL_VERSIONS = {"2025-06-18", "2025-03-26", "2024-11-05"};

StdioTransport::StdioTransport(const rt::Executor& executor, int in_fd, int out_fd)
    : in_(std::make_unique<shim::StdinLines>(executor, in_fd)),
      out_(std::make_unique<shim::StdoutLines>(executor, out_fd)) {}

// Defined here because the header only declares the two stream classes, and unique_ptr needs the
// complete types to delete them.
StdioTransport::~StdioTransport() = default;

StdioServer::StdioServer(std::string name) : name_(std::move(name)) {}

InitializationOptions StdioServer::create_initialization_options() const {
  InitializationOptions options;
  options.server_name = name_;
  options.server_version = kVersion;
  Json tools = Json::object();
  tools["listChanged"] = false;
  options.capabilities["tools"] = std::move(tools);
  return options;
}

// Returns only the result body. Refusals leave as exceptions, which _handle_message turns into
// error codes, and params must already be an object.
rt::Awaitable<Json> StdioServer::_dispatch(const std::string& method, const Json& params,
                                           const InitializationOptions& options) {
  if (method == "initialize") {
    std::string version = SUPPORTED_PROTOCOL_VERSIONS.front();
    if (params.contains("protocolVersion") && params["protocolVersion"].is_string()) {
      const std::string asked = params["protocolVersion"].get<std::string>();
      for (const std::string& known : SUPPORTED_PROTOCOL_VERSIONS) {
        if (known == asked) version = asked;
      }
    }
    Json result = Json::object();
    result["protocolVersion"] = version;
    result["capabilities"] = options.capabilities;
    result["serverInfo"] = Json{{"name", options.server_name}, {"version", options.server_version}};
    co_return result;
  }
  if (method == "ping") co_return Json::object();
  if (method == "tools/list") {
    // Without a registered handler the method counts as unknown (-32601), not as an internal
    // error.
    if (!list_tools_) throw MethodNotFound(method);
    Json tools = Json::array();
    for (ToolDefinition& tool : co_await list_tools_()) {
      Json item = Json::object();
      item["name"] = std::move(tool.name);
      item["description"] = std::move(tool.description);
      item["inputSchema"] = std::move(tool.input_schema);
      // Absent annotations leave the key out; they are not sent as null.
      if (tool.annotations) item["annotations"] = std::move(*tool.annotations);
      tools.push_back(std::move(item));
    }
    co_return Json{{"tools", std::move(tools)}};
  }
  if (method == "tools/call") {
    if (!call_tool_) throw MethodNotFound(method);
    // A call outside the tool catalogue is refused before the tool runs.
    if (auto refused = tool_call_refusal(params)) throw InvalidParams(*refused);
    // Absent and null arguments both reach the handler as {}.
    Json arguments = Json::object();
    if (params.contains("arguments") && !params["arguments"].is_null()) arguments = params["arguments"];
    // The name is read without a check of its own: tool_call_refusal above must already have
    // turned away a call that has none.
    CallToolResult called = co_await call_tool_(params["name"].get<std::string>(), std::move(arguments));
    Json content = Json::array();
    for (TextContent& item : called.content) content.push_back(Json{{"type", "text"}, {"text", std::move(item.text)}});
    // A failed tool is still a successful response at the protocol level; only "isError" tells it
    // apart.
    co_return Json{{"content", std::move(content)}, {"isError", called.is_error}};
  }
  throw MethodNotFound(method);
}

// Checks run from the outside in: object, id, version, method, params. An absent reply means that
// nothing may be written for this message.
rt::Awaitable<std::optional<Json>> StdioServer::_handle_message(Json message, const InitializationOptions& options) {
  if (!message.is_object()) co_return failure(nullptr, transport::INVALID_REQUEST, "Invalid Request");
  // Comes before the id is copied, so that every later failure can echo an id known to be
  // acceptable; until then replies carry null.
  if (std::optional<std::string> refused = transport::request_id_refusal(message)) {
    co_return failure(nullptr, transport::INVALID_REQUEST, *refused);
  }
  const bool has_id = message.contains("id");
  const Json id = has_id ? message["id"] : Json(nullptr);
  if (!message.contains("jsonrpc") || message["jsonrpc"] != "2.0") {
    co_return failure(id, transport::INVALID_REQUEST, "Invalid Request: jsonrpc must be \"2.0\"");
  }
  if (!message.contains("method")) {
    // A response: this server sends no requests, so nothing waits for one.
    if (message.contains("result") || message.contains("error")) co_return std::nullopt;
    co_return failure(id, transport::INVALID_REQUEST, "Invalid Request: no method");
  }
  // Stands before the notification test, so {"jsonrpc":"2.0","method":5} is answered with a null
  // id although it has none.
  if (!message["method"].is_string()) co_return failure(id, transport::INVALID_REQUEST, "Invalid Request: method");
  const std::string method = message["method"].get<std::string>();
  // A "tools/call" without an id ends here as well, and its tool does not run.
  if (!has_id) co_return std::nullopt;  // notifications need no answer; unknown ones are ignored
  const Json params = message.contains("params") ? message["params"] : Json::object();
  if (!params.is_object() && !params.is_null()) {
    co_return failure(id, transport::INVALID_PARAMS, "Invalid params: params must be an object");
  }
  // Null params count as none. Both branches yield a temporary, which the reference keeps alive
  // across the co_await below.
  const Json& checked = params.is_null() ? Json::object() : params;
  std::optional<Json> reply;
  // The two specific exceptions must be caught ahead of std::exception, or both would be answered
  // as internal errors.
  try {
    reply = success(id, co_await _dispatch(method, checked, options));
  } catch (const MethodNotFound&) {
    reply = failure(id, transport::METHOD_NOT_FOUND, "Method not found: " + method);
  } catch (const InvalidParams& e) {
    reply = failure(id, transport::INVALID_PARAMS, e.what());
  } catch (const std::exception& e) {
    // A cancellation has to travel on so that the task ends without a reply; answering it here
    // would send the client an error for a request it gave up.
    if (rt::is_cancellation(e)) throw;
    // The cause goes to the log only; the client sees a generic text.
    toolserver_mcp_log().exception(fmt::format("Request {} failed", method));
    reply = failure(id, transport::INTERNAL_ERROR, "Internal error");
  }
  co_return reply;
}

StdioServer::Decoded StdioServer::_decode_line(const std::string& line) {
  Decoded out;
  if (kit::strip(line).empty()) return out;
  // Tested before parsing, so that bad bytes get a message of their own.
  if (!kit::is_valid_utf8(line)) {
    out.reply = failure(nullptr, transport::PARSE_ERROR, "Parse error: not UTF-8 text");
    return out;
  }
  try {
    // A line holding just null sets message to a JSON null. That still counts as a message, and
    // _handle_message refuses it as no object.
    out.message = kit::json_loads(line);
  } catch (const kit::JsonError& e) {
    out.reply = failure(nullptr, transport::PARSE_ERROR, std::string("Parse error: ") + e.what());
  }
  return out;
}

rt::Awaitable<std::optional<Json>> StdioServer::handle_line(const std::string& line,
                                                            const InitializationOptions& options) {
  Decoded decoded = _decode_line(line);
  if (!decoded.message) co_return std::move(decoded.reply);
  co_return co_await _handle_message(std::move(*decoded.message), options);
}

namespace {

// One request or notification of the session, run as a task of its own.
struct Call {
  rt::Task<void> task;
  // Empty for a notification or an id that cannot be echoed; a client cannot cancel such a call.
  std::optional<Json> id;  // the request's id, when it is one
};
using Calls = std::list<Call>;

rt::Awaitable<void> write_reply(shim::StdoutLines& out, Json reply) {
  std::string text;
  try {
    // Serialized before anything is written: a reply that fails here is replaced by an internal
    // error under the same id, so the client is not left waiting.
    text = kit::json_dumps(reply);
  } catch (const kit::JsonError& e) {
    const Json id = reply.contains("id") ? reply["id"] : Json(nullptr);
    text = kit::json_dumps(failure(id, transport::INTERNAL_ERROR, "Internal error"));
  }
  co_await out.write_line(std::move(text));
}

// A cancelled call ends at its next wait, before its answer is written; its
// work on a worker thread is told to stop (rt::run_blocking_stoppable).
rt::Awaitable<void> answer(StdioServer& server, Json message, shim::StdoutLines& out,
                           const InitializationOptions& options) {
  // The server, stream and options are held by reference, and the options live in the frame of
  // run, which therefore has to outlast this task.
  std::optional<Json> reply = co_await server.handle_message(std::move(message), options);
  // A cancellation that came while the answer was on its way back to this
  // task still wins: the client has given the request up.
  auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
  if (reply) co_await write_reply(out, std::move(*reply));
}

// The id a "notifications/cancelled" names, for such a notification.
std::optional<Json> cancelled_request(const Json& message) {
  // With an id it would be a request, so it is left to the normal path and answered as an unknown
  // method.
  if (!message.is_object() || message.contains("id") || message.value("method", Json()) != "notifications/cancelled")
    return std::nullopt;
  const Json params = message.value("params", Json::object());
  if (!params.is_object() || !params.contains("requestId") || params["requestId"].is_null()) return std::nullopt;
  return params["requestId"];
}

// Runs on a message that has not been checked yet, hence the tests for shape here.
std::optional<Json> request_id_of(const Json& message) {
  if (!message.is_object() || !message.contains("method") || !message.contains("id")) return std::nullopt;
  if (!transport::is_echoable_id(message["id"])) return std::nullopt;
  return message["id"];
}

rt::Awaitable<void> wait_calls(std::shared_ptr<Calls> calls) {
  // Joins one after another, which takes as long as the slowest call. A failure is logged and
  // swallowed so that the remaining calls are still joined.
  for (Call& call : *calls) {
    try {
      co_await call.task.join();
    } catch (const std::exception& e) {
      if (!rt::is_cancellation(e)) toolserver_mcp_log().warning(fmt::format("A call ended with a failure: {}", e.what()));
    }
  }
}

rt::Awaitable<void> drain(std::shared_ptr<Calls> calls, bool cancel) {
  if (cancel) {
    // All are cancelled before the first join, so they wind down side by side.
    for (Call& call : *calls) call.task.cancel();
  }
  co_await wait_calls(calls);
  calls->clear();
}

// After the end of input the calls in flight may still answer, within the
// limit; then they are cancelled like those of a stopped session.
rt::Awaitable<void> finish_calls(std::shared_ptr<Calls> calls) {
  bool in_time = true;
  try {
    co_await rt::wait_for(wait_calls(calls), CALLS_DRAIN_LIMIT);
  } catch (const rt::TimeoutError&) {
    in_time = false;
  }
  if (!in_time) toolserver_mcp_log().warning("Calls still running after the end of input are cancelled");
  // Needed in both cases: calls that ended in time are only joined and cleared, those past the
  // limit are cancelled first.
  co_await drain(calls, true);
}

}  // namespace

// The public way in for answer(), which is no member and cannot reach the private method.
rt::Awaitable<std::optional<Json>> StdioServer::handle_message(Json message, const InitializationOptions& options) {
  return _handle_message(std::move(message), options);
}

rt::Awaitable<void> StdioServer::run(shim::StdinLines& read_stream, shim::StdoutLines& write_stream,
                                     InitializationOptions options) {
  // Shared ownership, because serve and the cleanup passed to with_cleanup both work on this list.
  auto calls = std::make_shared<Calls>();
  auto executor = co_await asio::this_coro::executor;
  // Kept as a named local: the coroutine reaches its captures through the closure, which must live
  // until it ends.
  auto serve = [&]() -> rt::Awaitable<void> {
    for (;;) {
      // Finished calls are dropped first, or they would take up places in the count below.
      calls->remove_if([](const Call& call) { return call.task.done(); });
      // With 16 calls running no further line is read; input waits in the stream until one of them
      // completes.
      while (calls->size() >= MAX_CALLS_IN_FLIGHT) {
        std::vector<rt::TaskHandle> handles;
        for (const Call& call : *calls) handles.push_back(call.task);
        co_await rt::wait_first_completed(std::move(handles));
        calls->remove_if([](const Call& call) { return call.task.done(); });
      }
      shim::StdinLines::Line line = co_await read_stream.next();
      if (line.kind == shim::StdinLines::Kind::kEnd) break;
      if (line.kind == shim::StdinLines::Kind::kTooLong) {
        toolserver_mcp_log().warning(fmt::format("Refusing a line longer than {} bytes", transport::MAX_MESSAGE_SIZE));
        co_await write_stream.write_line(
            kit::json_dumps(failure(nullptr, transport::PARSE_ERROR, "Parse error: message too large")));
        continue;
      }
      Decoded decoded = _decode_line(line.text);
      // Decoding errors are answered by the reader itself and take no place among the calls. A
      // blank line has no reply.
      if (!decoded.message) {
        if (decoded.reply) co_await write_reply(write_stream, std::move(*decoded.reply));
        continue;
      }
      Json message = std::move(*decoded.message);
      if (std::optional<Json> target = cancelled_request(message)) {
        // Handled here, not queued behind the call it names. The call sends
        // no answer; one that has answered already is left alone.
        for (Call& call : *calls) {
          // Ids compare with their JSON type, so a notice for "7" leaves request 7 alone. There is
          // no break: calls sharing an id are all cancelled.
          if (call.id && *call.id == *target && !call.task.done()) {
            toolserver_mcp_log().info(fmt::format("Request {} cancelled by the client", kit::json_dumps(*target)));
            call.task.cancel();
          }
        }
        continue;
      }
      // Taken now because the next statement moves the message away.
      std::optional<Json> id = request_id_of(message);
      calls->push_back(Call{rt::spawn(executor, answer(*this, std::move(message), write_stream, options)), id});
    }
    toolserver_mcp_log().info("stdin closed (EOF)");
    co_await finish_calls(calls);
  };
  // A cancelled session cancels its calls and waits for them, so none
  // outlives the streams it writes to.
  co_await rt::with_cleanup(serve(), drain(calls, true), CALLS_DRAIN_LIMIT);
}

}  // namespace zn::mcp
