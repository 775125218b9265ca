// Our MCP stdio server facility: JSON-RPC 2.0, one message per line on
// standard input and output, for the standalone server (toolserver.hpp).
//
// A `StdioServer` is created with a name; the owner registers one tool-list
// handler and one tool-call handler on it and runs it over the two streams
// of a `StdioTransport`. The facility answers "initialize",
// "notifications/initialized", "ping", "tools/list" and "tools/call" and
// checks every request before a handler sees it:
//   - a line that is no JSON (or no UTF-8, or past the size limit): -32700,
//     with a null id;
//   - a message that is not a JSON-RPC 2.0 request or notification (not an
//     object, "jsonrpc" not "2.0", a method that is no text, an id that is
//     null or has no exact echo, see transport::request_id_refusal): -32600;
//   - an unknown method: -32601 (an unknown notification is ignored);
//   - params of the wrong shape, and a "tools/call" outside the tool
//     catalogue (no tool name, a name that is no tool, arguments that are no
//     object or break the tool's schema): -32602, with the catalogue's text
//     (toolbench/args.hpp), the same as the worker's.
// A handler's own failure becomes -32603 with a generic text; a tool's
// failures are the handler's business (it answers with a result marked
// "isError").
//
// Calls run as tasks, so a call that waits (one that works on a worker
// thread) does not hold up the next request; replies go out in the order
// they are ready. At most MAX_CALLS_IN_FLIGHT requests run at once; more
// wait their turn. A client's "notifications/cancelled" cancels the call it
// names (through the runtime: work it runs on a worker thread is told to
// stop and given up), and no answer is sent for it, not even one that was
// ready when the cancellation came. The session ends at the
// end of standard input, after the calls in flight have answered (within a
// minute; then they are cancelled); a cancellation of `run` cancels them.
//
// Threads: everything runs on the caller's event loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/json.hpp"
#include "runtime/async.hpp"

namespace zn::shim {
class StdinLines;
class StdoutLines;
}  // namespace zn::shim

namespace zn::mcp {

using kit::Json;

// The protocol versions this server speaks, newest first; a client asking
// for another gets the newest.
extern const std::vector<std::string> SUPPORTED_PROTOCOL_VERSIONS;

struct ToolDefinition {
  std::string name;
  std::string description;
  Json input_schema = Json::object();
  std::optional<Json> annotations{};
};

struct TextContent {
  std::string text;
};

// What a tool call answers: its content, and whether the tool failed (the
// result's "isError"), so a client never takes a failure for a result.
struct CallToolResult {
  std::vector<TextContent> content;
  bool is_error = false;
};

struct InitializationOptions {
  std::string server_name;
  std::string server_version;
  Json capabilities = Json::object();
};

// Standard input and output as a read stream and a write stream; the
// descriptors' flags are restored when the transport goes.
class StdioTransport {
 public:
  StdioTransport(const rt::Executor& executor, int in_fd = 0, int out_fd = 1);
  ~StdioTransport();
  StdioTransport(const StdioTransport&) = delete;
  StdioTransport& operator=(const StdioTransport&) = delete;

  shim::StdinLines& read_stream() { return *in_; }
  shim::StdoutLines& write_stream() { return *out_; }

 private:
  std::unique_ptr<shim::StdinLines> in_;
  std::unique_ptr<shim::StdoutLines> out_;
};

class StdioServer {
 public:
  static constexpr size_t MAX_CALLS_IN_FLIGHT = 16;

  using ListToolsHandler = std::function<rt::Awaitable<std::vector<ToolDefinition>>()>;
  using CallToolHandler = std::function<rt::Awaitable<CallToolResult>(std::string name, Json arguments)>;

  explicit StdioServer(std::string name);

  const std::string& name() const { return name_; }
  void list_tools(ListToolsHandler handler) { list_tools_ = std::move(handler); }
  void call_tool(CallToolHandler handler) { call_tool_ = std::move(handler); }
  InitializationOptions create_initialization_options() const;

  // Serves until the read stream ends and every call in flight answered.
  rt::Awaitable<void> run(shim::StdinLines& read_stream, shim::StdoutLines& write_stream,
                          InitializationOptions options);

  // The reply to one line of input, or absent (a notification). For tests.
  rt::Awaitable<std::optional<Json>> handle_line(const std::string& line, const InitializationOptions& options);
  // The reply to one decoded message, or absent (a notification).
  rt::Awaitable<std::optional<Json>> handle_message(Json message, const InitializationOptions& options);

 private:
  // A line as a message, or else the reply it gets (neither for a blank
  // line, which gets nothing).
  struct Decoded {
    std::optional<Json> message;
    std::optional<Json> reply;
  };
  static Decoded _decode_line(const std::string& line);
  rt::Awaitable<std::optional<Json>> _handle_message(Json message, const InitializationOptions& options);
  rt::Awaitable<Json> _dispatch(const std::string& method, const Json& params, const InitializationOptions& options);

  std::string name_;
  ListToolsHandler list_tools_;
  CallToolHandler call_tool_;
};

// A request's params were of the wrong shape: answered with -32602 and the
// failure's text as the message.
class InvalidParams : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace zn::mcp
