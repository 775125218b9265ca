// The control socket: one task per accepted connection, whose messages are
// handled one at a time (each answered before the next is read); dispatch
// through the table of the eight control methods with the JSON-RPC error
// replies; the ping, daemon.status and daemon.stop handlers; and the rebind of
// a control listener that died.
#include <sys/socket.h>

#include <fmt/format.h>

#include "daemon/manager/detail.hpp"
#include "daemon/manager/manager.hpp"
#include "kit/log.hpp"
#include "kit/repr.hpp"
#include "models/record.hpp"

namespace zn::daemon {

using detail::logger;

namespace {

// Unix connections carry no address; the peer's process id names it.
std::string peer_name(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid > 0) {
    return fmt::format("pid {}", cred.pid);
  }
  return "unknown";
}

// The method as "Method not found: " shows it: text as it stands, absent or
// null as None, any other value in its literal form.
std::string method_text(const Json& method) {
  if (method.is_string()) return method.get<std::string>();
  return kit::repr(method);
}

// Reads frames until the peer ends the stream; a failure (malformed frame,
// read time-out, a frame that is no object, a failed error reply) is logged
// and ends the connection without a reply.
rt::Awaitable<void> serve_client(DaemonManager& self, transport::FramedProtocol& protocol) {
  std::string failure;
  try {
    for (;;) {
      std::optional<Json> message = co_await protocol.receive(transport::DEFAULT_READ_TIMEOUT);
      if (!message) break;
      if (!message->is_object()) {
        throw transport::ProtocolError(
            fmt::format("Invalid message: expected a JSON object, got {}", kit::type_name(*message)));
      }
      co_await self._handle_message(protocol, std::move(*message));
    }
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    failure = e.what();
  }
  if (!failure.empty()) logger().error(fmt::format("Client error: {}", failure));
}

rt::Awaitable<void> close_client(transport::FramedProtocol& protocol, std::string peer) {
  co_await protocol.close();
  logger().debug(fmt::format("Client disconnected: {}", peer));
}

}  // namespace

rt::Awaitable<void> DaemonManager::_handle_client(transport::StreamReader reader, transport::StreamWriter writer) {
  transport::FramedProtocol protocol(reader, writer);
  std::string peer = peer_name(writer.native_handle());
  logger().debug(fmt::format("Client connected: {}", peer));
  // The close and its log line run however the connection ends, a
  // cancellation included.
  co_await rt::with_cleanup(serve_client(*this, protocol), close_client(protocol, peer),
                            transport::detail::seconds_to_duration(transport::DEFAULT_CLOSE_TIMEOUT + 1.0));
}

rt::Awaitable<void> DaemonManager::_handle_message(transport::FramedProtocol& protocol, Json message) {
  // The daemon sends no requests of its own, so this only logs a stray
  // response; it is then answered like any message without a method.
  if (protocol.handle_response(message)) co_return;
  const Json method = message.contains("method") ? message["method"] : Json(nullptr);
  Json params = message.contains("params") ? message["params"] : Json::object();
  if (std::optional<std::string> refused = transport::request_id_refusal(message)) {
    // Answered under no id rather than under one the caller did not send;
    // a request under a null id is refused before it runs.
    Json error{{"code", transport::INVALID_REQUEST}, {"message", std::move(*refused)}};
    co_await protocol.send_response(nullptr, nullptr, std::move(error));
    co_return;
  }
  const Json request_id = message.contains("id") ? message["id"] : Json(nullptr);
  const bool answer = !request_id.is_null();  // a notification is carried out, never answered

  std::optional<Handler> handler = _get_handler(method);
  if (!handler) {
    if (answer) {
      Json response = transport::create_error_response(request_id, transport::METHOD_NOT_FOUND,
                                                       "Method not found: " + method_text(method));
      co_await protocol.send_response(request_id, nullptr, response["error"]);
    }
    co_return;
  }

  // A request whose client has gone (it gave up waiting, as the command line
  // does on a stopped daemon, and said the request was not carried out) is
  // not carried out later either: no answer could reach it.
  if (answer && protocol.writer.peer_gone()) {
    logger().info(fmt::format("Client has gone: request {} ({}) dropped unanswered", kit::text_form(request_id),
                              method_text(method)));
    co_return;
  }

  int code = 0;
  std::string error_message;
  try {
    Json result = co_await (*handler)(std::move(params));
    // Sending the result is part of the guarded step: a result that cannot be
    // sent is answered like a failing handler.
    if (answer) co_await protocol.send_response(request_id, std::move(result));
    co_return;
  } catch (const InvalidValueError& e) {
    code = transport::INVALID_PARAMS;
    error_message = e.what();
  } catch (const WorkerStartError& e) {
    // Already logged with the repository; the client needs the cause.
    code = transport::INTERNAL_ERROR;
    error_message = e.what();
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    logger().exception(fmt::format("Handler error for {}", method_text(method)));
    code = transport::INTERNAL_ERROR;
    error_message = "Internal server error";
  }
  if (answer) {
    Json error = Json::object();
    error["code"] = code;
    error["message"] = error_message;
    co_await protocol.send_response(request_id, nullptr, std::move(error));
  }
}

std::optional<DaemonManager::Handler> DaemonManager::_get_handler(const Json& method) {
  if (!method.is_string() || method.get<std::string>().empty()) return std::nullopt;
  const std::string name = method.get<std::string>();
  // Built on each look-up, each entry bound to this manager.
  const std::vector<std::pair<std::string, Handler>> table = {
      {"daemon.status", [this](Json p) { return _handle_status(std::move(p)); }},
      {"daemon.stop", [this](Json p) { return _handle_stop(std::move(p)); }},
      {"worker.start", [this](Json p) { return _handle_worker_start(std::move(p)); }},
      {"worker.stop", [this](Json p) { return _handle_worker_stop(std::move(p)); }},
      {"worker.restart", [this](Json p) { return _handle_worker_restart(std::move(p)); }},
      {"worker.status", [this](Json p) { return _handle_worker_status(std::move(p)); }},
      {"worker.list", [this](Json p) { return _handle_worker_list(std::move(p)); }},
      {"ping", [this](Json p) { return _handle_ping(std::move(p)); }},
  };
  for (const auto& [key, handler] : table)
    if (key == name) return handler;
  return std::nullopt;
}

rt::Awaitable<Json> DaemonManager::_handle_ping(Json) { co_return Json{{"pong", true}}; }

rt::Awaitable<Json> DaemonManager::_handle_status(Json) {
  const DaemonState state = load_state();
  Json out = Json::object();
  out["status"] = state.status;
  out["pid"] = state.pid ? Json(*state.pid) : Json(nullptr);
  out["started_at"] = state.started_at ? Json(*state.started_at) : Json(nullptr);
  out["worker_count"] = workers_.size();
  out["max_workers"] = config.max_workers.value();
  co_return out;
}

rt::Awaitable<Json> DaemonManager::_handle_stop(Json) {
  // The reply goes out at once; the daemon's main flow, which waits on the
  // event, carries out the stop.
  request_shutdown();
  co_return Json{{"status", "stopping"}};
}

rt::Awaitable<void> DaemonManager::_ensure_control_server() {
  if (!transport_ || transport_->is_serving()) {
    control_rebind_failures_ = 0;
    co_return;
  }
  logger().error("Control socket listener died; attempting rebind");
  bool rebound = false;
  std::string trace;
  try {
    co_await transport_->stop_server();
    transport::SocketTransport::ClientHandler handler = [this](transport::StreamReader reader,
                                                               transport::StreamWriter writer) {
      return _handle_client(std::move(reader), std::move(writer));
    };
    co_await transport_->start_server(std::move(handler), true);
    rebound = true;
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    trace = log::current_exception_text();
  }
  if (rebound) {
    control_rebind_failures_ = 0;
    logger().info("Control socket rebound successfully");
    co_return;
  }
  ++control_rebind_failures_;
  logger().log(
      log::ERROR,
      fmt::format("Control socket rebind failed ({}/{})", control_rebind_failures_, MAX_CONTROL_REBIND_FAILURES),
      trace);
  if (control_rebind_failures_ >= MAX_CONTROL_REBIND_FAILURES && shutdown_event_) {
    logger().error("Control socket cannot be rebound; shutting down so a fresh daemon can take over");
    shutdown_event_->set();
  }
}

}  // namespace zn::daemon
