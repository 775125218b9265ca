// One client session per connection on the worker's socket: registration,
// the receive loop, the keepalive sender, message handling and the clean-up
// when the client goes.
//
// Invariants a reader might "simplify" away:
//   1. A session handles its client's messages one after another; the next
//      frame is read only after the reply to the previous one is written.
//   2. Everything here runs on the loop thread; the per-client maps are changed
//      only between awaits, so they need no lock. `clients_lock_` is held only
//      around list changes.
//   3. The end-of-session steps run shielded (rt::with_cleanup), so a
//      cancelled session still unregisters, says goodbye and closes.
//   4. A frame whose body is not JSON, or a message that is no request, is
//      answered with the JSON-RPC error and the session goes on: the framing
//      is intact, so there is nothing to resynchronise.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>

#include "kit/json.hpp"
#include "kit/repr.hpp"
#include "replyshape.hpp"
#include "toolbench.hpp"
#include "workers/worker.hpp"
#include "workers/worker_detail.hpp"

namespace zn {

using kit::Json;
using transport::FramedProtocol;
using worker_detail::logger;

namespace {

// Bound of the end-of-session steps (unregister, goodbye, close).
constexpr auto SESSION_CLEANUP_LIMIT = std::chrono::seconds(15);

// Keeps the worker's count of running sessions; the destructor runs however
// the session's coroutine ends (returned, failed, or destroyed).
struct SessionCount {
  int64_t& running;
  rt::Event& idle;
  SessionCount(int64_t& r, rt::Event& i) : running(r), idle(i) {
    ++running;
    idle.clear();
  }
  ~SessionCount() {
    if (--running == 0) idle.set();
  }
  SessionCount(const SessionCount&) = delete;
  SessionCount& operator=(const SessionCount&) = delete;
};

// Errors of a frame body that did not decode: the frame itself was consumed
// whole, so the next one can be read.
bool is_undecodable_body(const transport::ProtocolError& e) {
  const std::string_view text = e.what();
  return text.starts_with("Invalid JSON") || text.starts_with("Invalid UTF-8");
}

std::string id_text(const Json& id) { return id.is_null() ? "None" : kit::text_form(id); }

}  // namespace

rt::Awaitable<void> RepoWorker::_handle_client(transport::StreamReader reader, transport::StreamWriter writer) {
  if (stopping_) {
    // A stopping worker takes no new clients.
    writer.close();
    co_return;
  }
  SessionCount counted(sessions_running_, *sessions_idle_);
  auto protocol = std::make_shared<FramedProtocol>(std::move(reader), std::move(writer));
  const auto client_id = static_cast<int64_t>(reinterpret_cast<intptr_t>(protocol.get()));
  client_metrics_.insert_or_assign(client_id, transport::KeepaliveMetrics());
  client_pending_pings_.insert_or_assign(client_id, std::map<std::string, double>{});
  {
    auto guard = co_await clients_lock_.scoped_lock();
    clients_.push_back(protocol);
  }
  logger().debug(fmt::format("Client {} connected to worker {}", client_id, repo_root.string()));
  auto executor = co_await asio::this_coro::executor;
  client_keepalive_tasks_[client_id] = rt::spawn(executor, _client_keepalive_sender(protocol, client_id));

  auto serve = _session_receive_loop(protocol, client_id);
  auto cleanup = _session_end(protocol, client_id);
  co_await rt::with_cleanup(std::move(serve), std::move(cleanup), SESSION_CLEANUP_LIMIT);
}

rt::Awaitable<void> RepoWorker::_session_receive_loop(std::shared_ptr<FramedProtocol> protocol, int64_t client_id) {
  std::string failure;
  try {
    while (true) {
      std::optional<Json> message;
      bool undecodable = false;
      try {
        message = co_await protocol->receive(keepalive_timeout_s);
      } catch (const transport::ProtocolError& e) {
        if (!is_undecodable_body(e)) throw;
        logger().warning(fmt::format("Client {} sent an undecodable frame: {}", client_id, e.what()));
        undecodable = true;
      }
      if (undecodable) {
        _update_activity();
        Json error{{"code", transport::PARSE_ERROR}, {"message", "Parse error"}};
        co_await protocol->send_response(nullptr, nullptr, std::move(error));
        continue;
      }
      if (!message) break;
      _update_activity();
      if (!co_await _handle_message(*protocol, *message, client_id)) break;
    }
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    failure = e.what();
  }
  if (!failure.empty()) logger().error(fmt::format("Client {} error: {}", client_id, failure));
}

rt::Awaitable<void> RepoWorker::_session_end(std::shared_ptr<FramedProtocol> protocol, int64_t client_id) {
  if (auto it = client_keepalive_tasks_.find(client_id); it != client_keepalive_tasks_.end()) {
    it->second.cancel();
    client_keepalive_tasks_.erase(it);
  }
  if (auto it = client_metrics_.find(client_id); it != client_metrics_.end()) {
    const Json metrics = it->second.to_dict();
    const double latency = metrics.value("avg_latency_ms", 0.0);
    const auto pings = metrics.value("pings_sent", int64_t{0});
    const auto pongs = metrics.value("pongs_received", int64_t{0});
    std::vector<std::string> issues;
    if (latency > transport::LATENCY_WARNING_THRESHOLD_MS)
      issues.push_back(fmt::format("high latency ({:.1f}ms)", latency));
    if (pings > 0) {
      const double loss = 1.0 - static_cast<double>(pongs) / static_cast<double>(pings);
      if (loss > transport::PACKET_LOSS_WARNING_THRESHOLD) {
        issues.push_back(fmt::format("packet loss ({:.1f}%)", loss * 100.0));
      }
    }
    const std::string dumped = kit::json_dumps(metrics);
    if (!issues.empty()) {
      logger().warning(fmt::format("Client {} issues: {} - {}", client_id, fmt::join(issues, ", "), dumped));
    } else {
      logger().debug(fmt::format("Client {} final metrics: {}", client_id, dumped));
    }
    client_metrics_.erase(client_id);
  }
  client_pending_pings_.erase(client_id);
  {
    auto guard = co_await clients_lock_.scoped_lock();
    std::erase(clients_, protocol);
  }
  // Cached results of an ended client never reach a later connection that is
  // given the same id.
  _forget_client_results(client_id);
  co_await _send_client_goodbye(*protocol, "shutdown");
  co_await protocol->close();
  logger().debug(fmt::format("Client {} disconnected from worker {}", client_id, repo_root.string()));
}

rt::Awaitable<void> RepoWorker::_send_client_goodbye(FramedProtocol& protocol, std::string reason) {
  if (protocol.writer.is_closing()) co_return;
  std::string failure;
  try {
    co_await transport::write_message(protocol.writer, transport::create_goodbye_message(reason));
    logger().debug(fmt::format("Sent goodbye to client: {}", reason));
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    failure = e.what();
  }
  if (!failure.empty()) logger().debug(fmt::format("Failed to send goodbye (expected during shutdown): {}", failure));
}

rt::Awaitable<void> RepoWorker::_client_keepalive_sender(std::shared_ptr<FramedProtocol> protocol, int64_t client_id) {
  // Nothing of the worker is touched after a cancellation: the session that
  // cancels this task does not wait for it.
  try {
    while (true) {
      co_await rt::sleep(transport::detail::seconds_to_duration(keepalive_interval_s));
      if (!client_metrics_.contains(client_id)) co_return;
      Json ping = transport::create_ping_message();
      const auto id_value = transport::get_ping_id(ping);
      const std::string ping_id = id_value && id_value->is_string() ? id_value->get<std::string>() : "";
      const double sent = transport::monotonic();
      co_await transport::write_message(protocol->writer, std::move(ping));
      if (!ping_id.empty()) {
        if (auto it = client_metrics_.find(client_id); it != client_metrics_.end())
          it->second.record_ping_sent(ping_id);
        if (auto it = client_pending_pings_.find(client_id); it != client_pending_pings_.end()) {
          it->second[ping_id] = sent;
        }
      }
      logger().debug(fmt::format("Sent ping to client {} (id={})", client_id, ping_id));
    }
  } catch (const transport::ConnectionError& e) {
    logger().warning(fmt::format("Failed to send ping to client {}: {}", client_id, e.what()));
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) {
      logger().debug(fmt::format("Keepalive sender for client {} cancelled", client_id));
    } else {
      logger().warning(fmt::format("Keepalive error for client {}: {}", client_id, e.what()));
    }
  }
}

rt::Awaitable<bool> RepoWorker::_handle_message(FramedProtocol& protocol, const Json& message, int64_t client_id) {
  if (!message.is_object()) {
    Json error{{"code", transport::INVALID_REQUEST}, {"message", "Invalid Request"}};
    co_await protocol.send_response(nullptr, nullptr, std::move(error));
    co_return true;
  }
  if (protocol.handle_response(message)) co_return true;
  auto metrics = client_metrics_.find(client_id);
  const bool has_metrics = metrics != client_metrics_.end();

  if (transport::is_ping_message(message)) {
    auto id = transport::get_ping_id(message);
    Json ping_id = id && !transport::_is_empty(*id) ? *id : Json("unknown");
    const auto ping_ts = transport::get_ping_timestamp(message);
    if (has_metrics) metrics->second.record_ping_received();
    if (has_metrics && metrics->second.can_send_pong(transport::DEFAULT_PING_RATE_LIMIT)) {
      std::string failure;
      try {
        co_await transport::write_message(protocol.writer, transport::create_pong_message(ping_id, ping_ts));
        if (auto again = client_metrics_.find(client_id); again != client_metrics_.end())
          again->second.record_pong_sent();
        logger().debug(fmt::format("Responded to keepalive ping (id={})", kit::text_form(ping_id)));
      } catch (const std::exception& e) {
        if (rt::is_cancellation(e)) throw;
        failure = e.what();
      }
      if (!failure.empty()) logger().warning(fmt::format("Failed to send pong response: {}", failure));
    } else {
      logger().debug(fmt::format("Rate limiting pong response for client {}", client_id));
    }
    co_return true;
  }

  if (transport::is_pong_message(message)) {
    auto id = transport::get_ping_id(message);
    const std::string pong_id = id && id->is_string() ? id->get<std::string>() : (id ? kit::text_form(*id) : "");
    if (has_metrics && !pong_id.empty()) {
      std::optional<double> sent;
      if (auto pending = client_pending_pings_.find(client_id); pending != client_pending_pings_.end()) {
        if (auto it = pending->second.find(pong_id); it != pending->second.end()) {
          sent = it->second;
          pending->second.erase(it);
        }
      }
      if (sent) {
        metrics->second.record_pong_received(pong_id, *sent);
        logger().debug(fmt::format("Received pong from client {} (id={}, latency={:.1f}ms)", client_id, pong_id,
                                   metrics->second.avg_latency_ms));
      } else {
        metrics->second.pongs_received += 1;
        metrics->second.last_pong_time = transport::monotonic();
        logger().debug(fmt::format("Received pong from client {} (id={}, no latency data)", client_id, pong_id));
      }
    }
    co_return true;
  }

  if (transport::is_goodbye_message(message)) {
    const std::string reason = transport::get_goodbye_reason(message);
    if (has_metrics) metrics->second.record_goodbye_received();
    logger().info(fmt::format("Client {} sent goodbye: {}", client_id, reason));
    co_return false;
  }

  const Json id = message.contains("id") ? message["id"] : Json(nullptr);
  const Json* method_value = message.contains("method") ? &message["method"] : nullptr;
  if (method_value && !method_value->is_string() && !method_value->is_null()) {
    // A method that is no text is no request.
    if (!id.is_null()) {
      Json error{{"code", transport::INVALID_REQUEST}, {"message", "Invalid Request"}};
      co_await protocol.send_response(id, nullptr, std::move(error));
    }
    co_return true;
  }
  const std::string method = method_value && method_value->is_string() ? method_value->get<std::string>() : "";
  const Json params = message.contains("params") ? message["params"] : Json::object();
  if (!method.empty() && !method.starts_with("internal.")) {
    logger().info(fmt::format("Request: {} (id={})", method, id_text(id)));
  }

  const Handler handler = _get_mcp_handler(method);
  if (handler == nullptr) {
    if (id.is_null()) co_return true;
    logger().warning(fmt::format("Method not found: {}", method));
    Json error = transport::create_error_response(id, transport::METHOD_NOT_FOUND, "Method not found: " + method);
    co_await protocol.send_response(id, nullptr, error["error"]);
    co_return true;
  }

  std::optional<Json> refusal;
  bool failed = false;
  try {
    const auto start = std::chrono::steady_clock::now();
    Json result;
    // A tool call outside the catalogue is refused before anything runs.
    std::optional<std::string> refused;
    if (method == "tools/call") {
      refused = tool_call_refusal(params);
    } else if (find_tool_schema(method)) {
      refused = tool_arguments_refusal(method, params);
    }
    if (refused) {
      refusal = Json{{"code", transport::INVALID_PARAMS}, {"message", std::move(*refused)}};
    } else if (method == "tools/call") {
      result = co_await _handle_mcp_tools_call(params, client_id);
    } else {
      result = co_await (this->*handler)(params);
      if (find_tool_schema(method)) {
        // A direct tool method's answer has the bound of a tool call's; the
        // measure writes the answer, which is pool work.
        auto fit = [answer = std::move(result), limit = answer_char_limit(config_.get())]() mutable {
          fit_answer(answer, limit);
          return std::move(answer);
        };
        result = co_await _run_blocking(std::move(fit));
      }
    }
    const double elapsed_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!refusal) {
      if (!id.is_null()) co_await protocol.send_response(id, std::move(result));
      logger().info(fmt::format("Response: {} completed in {:.1f}ms", method, elapsed_ms));
    }
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    logger().exception(fmt::format("Handler error for {}: {}", method, e.what()));
    failed = true;
  }
  if (refusal && !id.is_null()) co_await protocol.send_response(id, nullptr, std::move(*refusal));
  if (failed && !id.is_null()) {
    Json error{{"code", transport::INTERNAL_ERROR}, {"message", "Internal server error"}};
    co_await protocol.send_response(id, nullptr, std::move(error));
  }
  co_return true;
}

}  // namespace zn
