// One client session per connection on the worker's socket: registration,
// the reader and the runner, the keepalive sender, message handling and the
// clean-up when the client goes.
//
// Invariants a reader might "simplify" away:
//   1. The reader never waits for a request: keepalive messages and
//      "notifications/cancelled" are handled as they arrive, everything else
//      goes to the runner's queue. The runner handles the queue one message
//      after another in arrival order, so the requests of one client still
//      run, and are answered, in the order they came.
//   2. Everything here runs on the loop thread; the per-client maps are changed
//      only between awaits, so they need no lock. `clients_lock_` is held only
//      around list changes.
//   3. The end-of-session steps run shielded (rt::with_cleanup), so a
//      cancelled session still cancels its calls, unregisters, says goodbye
//      and closes. A cancelled call sends no answer; its pool job is told to
//      stop and given up (RepoWorker::_run_blocking), so no call holds up the
//      end of its session.
//   4. A frame whose body is not JSON, or a message that is no request, is
//      answered with the JSON-RPC error and the session goes on: the framing
//      is intact, so there is nothing to resynchronise.
//   5. A client that ended only its sending side (a half-close) still gets
//      the answers to what it asked before; one that is gone entirely, or a
//      worker that stops, cancels what is queued or running.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <utility>

#include "daemon/worker/detail.hpp"
#include "daemon/worker/worker.hpp"
#include "kit/json.hpp"
#include "kit/repr.hpp"
#include "replyshape/replyshape.hpp"
#include "storage/database/database.hpp"
#include "toolbench/toolbench.hpp"

namespace zn {

using kit::Json;
using transport::FramedProtocol;
using worker_detail::logger;

namespace {

// Bound of the end-of-session steps (cancel the calls, unregister, goodbye,
// close).
constexpr auto SESSION_CLEANUP_LIMIT = std::chrono::seconds(15);
// Messages of one client waiting for the runner; with this many queued the
// reader takes no further frame until the runner has taken one.
constexpr size_t MAX_QUEUED_MESSAGES = 16;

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

// Whether a request changes a setting through the config tool (directly or
// through tools/call): such a change may restart the worker.
bool is_config_change(const std::string& method, const Json& params) {
  const Json* arguments = &params;
  if (method == "tools/call") {
    if (!params.is_object() || params.value("name", Json()) != "config") return false;
    arguments = params.contains("arguments") ? &params["arguments"] : nullptr;
  } else if (method != "config") {
    return false;
  }
  if (arguments == nullptr || !arguments->is_object()) return false;
  const Json action = arguments->value("action", Json());
  return action == "set" || action == "reset";
}

// The id a queued message answers under, when it is a request.
std::optional<Json> request_id(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("id");
  if (it == message.end() || it->is_null()) return std::nullopt;
  return *it;
}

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
  auto calls = std::make_shared<SessionCalls>();
  calls->room.set();
  client_calls_.insert_or_assign(client_id, calls);
  {
    auto guard = co_await clients_lock_.scoped_lock();
    clients_.push_back(protocol);
  }
  logger().debug(fmt::format("Client {} connected to worker {}", client_id, repo_root.string()));
  auto executor = co_await asio::this_coro::executor;
  client_keepalive_tasks_[client_id] = rt::spawn(executor, _client_keepalive_sender(protocol, client_id, calls));

  auto serve = _session_receive_loop(protocol, client_id, calls);
  auto cleanup = _session_end(protocol, client_id);
  co_await rt::with_cleanup(std::move(serve), std::move(cleanup), SESSION_CLEANUP_LIMIT);
}

rt::Awaitable<void> RepoWorker::_session_receive_loop(std::shared_ptr<FramedProtocol> protocol, int64_t client_id,
                                                      std::shared_ptr<SessionCalls> calls) {
  auto executor = co_await asio::this_coro::executor;
  calls->runner = rt::spawn(executor, _session_runner(protocol, client_id, calls));
  std::string failure;
  bool drain = false;
  try {
    while (!calls->runner.done()) {
      if (calls->queue.size() >= MAX_QUEUED_MESSAGES) {
        calls->room.clear();
        co_await calls->room.wait();
        continue;
      }
      std::optional<Json> message;
      bool undecodable = false;
      bool quiet_while_busy = false;
      try {
        message = co_await protocol->receive(keepalive_timeout_s);
      } catch (const transport::ProtocolError& e) {
        if (is_undecodable_body(e)) {
          logger().warning(fmt::format("Client {} sent an undecodable frame: {}", client_id, e.what()));
          undecodable = true;
        } else if (transport::is_timeout_error(e) && calls->busy()) {
          // A client waiting for its answer may well be silent meanwhile;
          // only an idle one is dropped for silence.
          quiet_while_busy = true;
        } else {
          throw;
        }
      }
      if (quiet_while_busy) continue;
      if (undecodable) {
        _update_activity();
        calls->queue.push_back(QueuedMessage{Json(nullptr), true});
        calls->wake.set();
        continue;
      }
      if (!message) {
        // A client that only ended what it sends still reads: what it asked
        // for is answered first. One that is gone gets nothing more.
        drain = !stopping_ && !protocol->writer.is_closing() && !protocol->writer.peer_gone();
        break;
      }
      _update_activity();
      if (!co_await _handle_message(*protocol, *message, client_id, *calls)) break;
    }
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    failure = e.what();
  }
  if (!failure.empty()) logger().error(fmt::format("Client {} error: {}", client_id, failure));
  if (!drain) co_return;
  calls->closing = true;
  calls->wake.set();
  try {
    co_await calls->runner.join();
  } catch (const std::exception& e) {
    // Cancelled by the worker's stop, or ended by a failed write: the session
    // ends either way.
    if (!rt::is_cancellation(e)) logger().debug(fmt::format("Client {} runner ended: {}", client_id, e.what()));
  }
}

rt::Awaitable<void> RepoWorker::_session_runner(std::shared_ptr<FramedProtocol> protocol, int64_t client_id,
                                                std::shared_ptr<SessionCalls> calls) {
  auto executor = co_await asio::this_coro::executor;
  // However the runner ends, a reader waiting for room in the queue goes on
  // (and finds the runner done).
  struct RoomOnExit {
    SessionCalls& calls;
    ~RoomOnExit() { calls.room.set(); }
  } room_on_exit{*calls};
  std::string failure;
  try {
    for (;;) {
      // A stopping worker starts nothing more: a request answered now would
      // be answered with what the worker read at its start (a restart's new
      // settings are the next worker's). The session ends and the client
      // asks again over a new connection.
      if (stopping_) break;
      if (calls->queue.empty()) {
        if (calls->closing) break;
        calls->wake.clear();
        co_await calls->wake.wait();
        continue;
      }
      QueuedMessage item = std::move(calls->queue.front());
      calls->queue.pop_front();
      calls->room.set();
      // A request whose client has gone (it gave up waiting, as the command
      // line does on a stopped daemon, and said the request was not carried
      // out) is not carried out later either: no answer could reach it.
      if (const std::optional<Json> id = item.undecodable ? std::nullopt : request_id(item.message);
          id && !id->is_null() && protocol->writer.peer_gone()) {
        logger().info(fmt::format("Client {} has gone: request {} ({}) dropped unanswered", client_id, id_text(*id),
                                  kit::text_form(item.message.value("method", Json()))));
        continue;
      }
      calls->running_id = item.undecodable ? std::nullopt : request_id(item.message);
      calls->running_config_change =
          !item.undecodable && item.message.is_object() && item.message.value("method", Json()).is_string() &&
          is_config_change(item.message["method"].get<std::string>(), item.message.value("params", Json::object()));
      calls->running = rt::spawn(executor, _run_request(protocol, std::move(item), client_id));
      bool call_cancelled = false;
      try {
        co_await calls->running.join();
      } catch (const std::exception& e) {
        if (!rt::is_cancellation(e)) throw;
        call_cancelled = true;
      }
      calls->running_id.reset();
      if (call_cancelled) {
        // The request's own cancellation (the client asked for it) ends only
        // that request; the runner's own ends the runner.
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) throw rt::Cancelled();
      }
    }
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    failure = e.what();
  }
  if (failure.empty()) co_return;
  // An answer could not be written: the connection is broken. Closing it
  // ends the reader, and with it the session.
  logger().error(fmt::format("Client {} error: {}", client_id, failure));
  protocol->writer.abort();
}

void RepoWorker::_cancel_request(SessionCalls& calls, const Json& params, int64_t client_id) {
  if (!params.is_object()) return;
  auto it = params.find("requestId");
  if (it == params.end() || it->is_null()) return;
  const Json& target = *it;
  std::string reason;
  if (auto r = params.find("reason"); r != params.end() && r->is_string()) reason = ": " + r->get<std::string>();
  if (calls.running_id && *calls.running_id == target && calls.running.valid() && !calls.running.done()) {
    logger().info(fmt::format("Client {} cancelled request {}{}", client_id, id_text(target), reason));
    calls.running.cancel();
    return;
  }
  const size_t before = calls.queue.size();
  std::erase_if(calls.queue, [&](const QueuedMessage& q) {
    const std::optional<Json> id = q.undecodable ? std::nullopt : request_id(q.message);
    return id && *id == target;
  });
  if (calls.queue.size() != before) {
    calls.room.set();
    logger().info(fmt::format("Client {} cancelled request {} before it ran{}", client_id, id_text(target), reason));
    return;
  }
  // Answered already, or never sent: nothing to do.
  logger().debug(fmt::format("Client {} cancelled request {}, which is not in flight", client_id, id_text(target)));
}

rt::Awaitable<void> RepoWorker::_session_end(std::shared_ptr<FramedProtocol> protocol, int64_t client_id) {
  if (auto it = client_keepalive_tasks_.find(client_id); it != client_keepalive_tasks_.end()) {
    it->second.cancel();
    client_keepalive_tasks_.erase(it);
  }
  // Nobody waits for the answers any more: what is queued is dropped, what
  // runs is cancelled (its job told to stop). The runner is seen to its end
  // before anything it refers to goes.
  if (auto it = client_calls_.find(client_id); it != client_calls_.end()) {
    std::shared_ptr<SessionCalls> calls = it->second;
    client_calls_.erase(it);
    calls->closing = true;
    calls->queue.clear();
    calls->wake.set();
    calls->room.set();
    if (calls->runner.valid() && !calls->runner.done()) {
      calls->runner.cancel();
      try {
        co_await calls->runner.join();
      } catch (const std::exception&) {
        // Its end, however it came, is all that matters here.
      }
    }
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

rt::Awaitable<void> RepoWorker::_client_keepalive_sender(std::shared_ptr<FramedProtocol> protocol, int64_t client_id,
                                                         std::shared_ptr<SessionCalls> calls) {
  // Nothing of the worker is touched after a cancellation: the session that
  // cancels this task does not wait for it. (`calls` is shared with it.)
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
    // Nothing reaches the client any more: a session that still answers what
    // it was asked before a half-close stops doing so.
    if (calls->runner.valid()) calls->runner.cancel();
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) {
      logger().debug(fmt::format("Keepalive sender for client {} cancelled", client_id));
    } else {
      logger().warning(fmt::format("Keepalive error for client {}: {}", client_id, e.what()));
    }
  }
}

rt::Awaitable<bool> RepoWorker::_handle_message(FramedProtocol& protocol, const Json& message, int64_t client_id,
                                                SessionCalls& calls) {
  auto queue = [&calls](const Json& m) {
    calls.queue.push_back(QueuedMessage{m, false});
    calls.wake.set();
  };
  if (!message.is_object()) {
    queue(message);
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

  // A cancellation must reach the request it names while that request runs,
  // so it does not wait in the queue behind it.
  auto method = message.find("method");
  if (method != message.end() && *method == "notifications/cancelled" && !request_id(message)) {
    _cancel_request(calls, message.contains("params") ? message["params"] : Json::object(), client_id);
    co_return true;
  }
  queue(message);
  co_return true;
}

rt::Awaitable<void> RepoWorker::_run_request(std::shared_ptr<FramedProtocol> session, QueuedMessage item,
                                             int64_t client_id) {
  FramedProtocol& protocol = *session;
  if (item.undecodable) {
    Json error{{"code", transport::PARSE_ERROR}, {"message", "Parse error"}};
    co_await protocol.send_response(nullptr, nullptr, std::move(error));
    co_return;
  }
  const Json& message = item.message;
  if (!message.is_object()) {
    Json error{{"code", transport::INVALID_REQUEST}, {"message", "Invalid Request"}};
    co_await protocol.send_response(nullptr, nullptr, std::move(error));
    co_return;
  }

  if (std::optional<std::string> refused = transport::request_id_refusal(message)) {
    // An answer under another id than the one sent would reach no caller,
    // or the wrong one; a request under a null id would run unanswered.
    Json error{{"code", transport::INVALID_REQUEST}, {"message", std::move(*refused)}};
    co_await protocol.send_response(nullptr, nullptr, std::move(error));
    co_return;
  }
  const Json id = message.contains("id") ? message["id"] : Json(nullptr);
  const Json* method_value = message.contains("method") ? &message["method"] : nullptr;
  if (method_value && !method_value->is_string() && !method_value->is_null()) {
    // A method that is no text is no request.
    if (!id.is_null()) {
      Json error{{"code", transport::INVALID_REQUEST}, {"message", "Invalid Request"}};
      co_await protocol.send_response(id, nullptr, std::move(error));
    }
    co_return;
  }
  const std::string method = method_value && method_value->is_string() ? method_value->get<std::string>() : "";
  const Json params = message.contains("params") ? message["params"] : Json::object();
  if (!method.empty() && !method.starts_with("internal.")) {
    logger().info(fmt::format("Request: {} (id={})", method, id_text(id)));
  }

  const Handler handler = _get_mcp_handler(method);
  if (handler == nullptr) {
    if (id.is_null()) co_return;
    logger().warning(fmt::format("Method not found: {}", method));
    Json error = transport::create_error_response(id, transport::METHOD_NOT_FOUND, "Method not found: " + method);
    co_await protocol.send_response(id, nullptr, error["error"]);
    co_return;
  }

  std::optional<Json> refusal;
  bool failed = false;
  std::string failure_message = "Internal server error";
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
    if (!refusal && stopping_) {
      // The worker stops (a config change's restart among others): the
      // answer is this session's last, with the goodbye right behind it, so
      // that the client sends its next request to the next worker. A
      // restart's goodbye says so: what the client sent after this request
      // never ran here and belongs to the next worker.
      if (!id.is_null()) {
        auto metrics = client_metrics_.find(client_id);
        co_await protocol.send_last_response(id, std::move(result),
                                             restart_scheduled_ ? transport::RESTART_GOODBYE_REASON : "shutdown",
                                             metrics != client_metrics_.end() ? &metrics->second : nullptr);
      }
      logger().info(fmt::format("Response: {} completed in {:.1f}ms (last of the session)", method, elapsed_ms));
      co_return;
    }
    if (!refusal) {
      if (!id.is_null()) co_await protocol.send_response(id, std::move(result));
      logger().info(fmt::format("Response: {} completed in {:.1f}ms", method, elapsed_ms));
    }
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    logger().exception(fmt::format("Handler error for {}: {}", method, e.what()));
    failed = true;
    // An index the file system will not let be written is named with its
    // cause and what to do; anything else stays in the log.
    if (const auto* database = dynamic_cast<const DatabaseError*>(&e); database && is_read_only(*database)) {
      failure_message = e.what();
    }
  }
  if (refusal && !id.is_null()) co_await protocol.send_response(id, nullptr, std::move(*refusal));
  if (failed && !id.is_null()) {
    Json error{{"code", transport::INTERNAL_ERROR}, {"message", std::move(failure_message)}};
    co_await protocol.send_response(id, nullptr, std::move(error));
  }
}

}  // namespace zn
