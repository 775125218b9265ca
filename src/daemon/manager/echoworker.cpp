// The stand-in worker (see echoworker.hpp).
#include "daemon/manager/echoworker.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "kit/log.hpp"
#include "runtime/timers.hpp"
#include "kit/version.hpp"

namespace zn::daemon {

namespace fs = std::filesystem;

namespace {

log::Logger& manager_echoworker_log() {
  static log::Logger& l = log::get_logger("zelto_norvak.daemon.echoworker");
  return l;
}

// Given afresh to each receive, so the 90 seconds apply to the wait for one message and not to the
// length of a session.
constexpr double IDLE_LIMIT_S = 90.0;

// These names are accepted as methods themselves, not as names inside tools/call: a tools/call for
// "search" still gets the "Unknown tool" result.
const std::set<std::string>& tool_names() {
  static const std::set<std::string> names = {"status",       "search",   "symbol",  "file",    "files",
                                              "architecture", "git",      "quality", "context", "tests",
                                              "explore",      "remember", "wiki",    "config"};
  return names;
}

}  // namespace

// Shared by the worker object, the connection handler and each session's coroutine, so a session
// that unwinds after the EchoWorker is destroyed still finds its state alive.
struct EchoWorker::State {
  std::string repo_root;
  std::string socket_path;
  std::optional<std::string> started_at;
  std::optional<std::string> last_activity;
  std::unique_ptr<transport::SocketTransport> transport;
  std::vector<transport::StreamWriter> clients;
  bool stopping = false;
  // A count and not a flag, because sessions on several connections can be suspended in answer()
  // together: with two echo.hold requests it is 2, and answering() stays true until both have
  // ended.
  int64_t answering = 0;  // requests being answered now
  // Set by the next echo.release, which puts a new one in its place: the
  // requests held until then answer, later ones wait for the one after.
  std::shared_ptr<rt::Event> released = std::make_shared<rt::Event>();
};

namespace {

using State = EchoWorker::State;

Json error_object(int code, std::string message) {
  Json e = Json::object();
  e["code"] = code;
  e["message"] = std::move(message);
  return e;
}

// One request; absent result means "answered already / nothing to send".
rt::Awaitable<void> answer(std::shared_ptr<State> st, transport::FramedProtocol& protocol, const Json& message,
                           bool& end_session) {
  const std::string method = message.value("method", std::string());
  const Json params = message.contains("params") ? message["params"] : Json::object();
  const Json id = message.contains("id") ? message["id"] : Json(nullptr);
  // A request whose id is missing or null still runs with all its effects and only goes without
  // the reply at the end; an echo.release without an id does release the held requests.
  const bool reply = !id.is_null();
  Json result;
  Json error;
  if (method == "initialize") {
    result = Json{{"protocolVersion", "2024-11-05"},
                  {"capabilities", Json{{"tools", Json::object()}}},
                  {"serverInfo", Json{{"name", "zelto-norvak"}, {"version", kVersion}}}};
  } else if (method == "notifications/initialized") {
    result = Json::object();
  } else if (method == "tools/list") {
    Json tool = Json{{"name", "echo"},
                     {"description", "Returns its arguments"},
                     {"inputSchema", Json{{"type", "object"}, {"properties", Json::object()}}}};
    result = Json{{"tools", Json::array({tool})}};
  } else if (method == "tools/call") {
    const std::string name = params.is_object() ? params.value("name", std::string()) : std::string();
    const Json arguments = params.is_object() && params.contains("arguments") ? params["arguments"] : Json::object();
    if (name == "echo") {
      result = Json{{"content", Json::array({Json{{"type", "text"}, {"text", kit::json_dumps_indented(arguments)}}})}};
    } else {
      // An unknown tool is reported inside a successful result, while an unknown method goes out
      // as a protocol error.
      result = Json{{"content", Json::array({Json{{"type", "text"}, {"text", "Tool error: Unknown tool: " + name}}})},
                    {"isError", true}};
    }
  } else if (method == "ping") {
    result = Json{{"pong", true}, {"repo_path", st->repo_root}};
  } else if (method == "worker.status") {
    // The session registers its writer before its first receive, so client_count includes the
    // connection that asks.
    result = Json{{"repo_path", st->repo_root},
                  {"socket_path", st->socket_path},
                  {"started_at", st->started_at ? Json(*st->started_at) : Json(nullptr)},
                  {"last_activity", st->last_activity ? Json(*st->last_activity) : Json(nullptr)},
                  {"client_count", st->clients.size()}};
  } else if (tool_names().count(method) != 0) {
    Json note = Json{{"jsonrpc", "2.0"}, {"method", "status.update"}, {"params", Json{{"phase", "echo"}}}};
    co_await transport::write_message(protocol.writer, std::move(note));
    if (method == "status" && params.is_object() && params.value("action", std::string()) == "reindex") {
      result = Json{{"status", "accepted"},
                    {"message", "Reindexing started in background"},
                    {"clear_existing", params.value("clear_existing", false)}};
    } else if (const char* index = std::getenv(INDEX_STATUS_ENV_FOR_TESTING);
               method == "status" && params.is_object() && params.value("action", std::string()) == "check" &&
               index != nullptr && *index != '\0') {
      // The index status a test has the worker report.
      result = kit::json_loads(index);
    } else {
      // Also reached by "status" with another action, and by "check" when the test variable is
      // unset or empty.
      result = Json{{"tool", method}, {"params", params}};
    }
  } else if (method == "echo.sleep") {
    const double s = params.is_object() ? params.value("seconds", 0.0) : 0.0;
    // Suspends this connection's session only; other connections are served meanwhile, and the
    // request stays counted as being answered.
    co_await rt::sleep(transport::detail::seconds_to_duration(s));
    result = Json{{"slept", s}};
  } else if (method == "echo.hold") {
    // The local copy ties this request to the current event and keeps that event alive, since
    // echo.release replaces the one in the state while this coroutine waits.
    const std::shared_ptr<rt::Event> released = st->released;
    co_await released->wait();
    result = Json{{"held", true}};
  } else if (method == "echo.release") {
    // The new event is in place before the old one is set. If A and B hold, a release wakes both;
    // a hold C that comes afterwards waits on the new event until the next release.
    std::exchange(st->released, std::make_shared<rt::Event>())->set();
    result = Json{{"released", true}};
  } else if (method == "echo.close") {
    // Returning here skips the reply below, and the flag makes the session leave its loop and
    // close the connection.
    end_session = true;
    co_return;
  } else if (method == "echo.restart") {
    // As a worker that restarts: the messages that came after this request
    // are taken and never run, and the answer is the last, with a restart's
    // goodbye right behind it.
    const int64_t taken = params.is_object() ? params.value("read", int64_t{0}) : 0;
    // Internal messages are taken but not counted, and a ping taken here gets no pong. With "read"
    // 2 and the sequence request, ping, request, three messages are received while i goes 0, 1, 1,
    // 2. A receive that yields nothing ends the count early, and the answer is still sent.
    for (int64_t i = 0; i < taken;) {
      std::optional<Json> next = co_await protocol.receive(IDLE_LIMIT_S);
      if (!next) break;
      if (!next->is_object() || !transport::is_internal_message(*next)) ++i;
    }
    Json restarted = Json::object();
    restarted["restarted"] = true;
    co_await protocol.send_last_response(id, std::move(restarted), transport::RESTART_GOODBYE_REASON, nullptr);
    end_session = true;
    co_return;
  } else if (method == "echo.goodbye") {
    co_await transport::write_message(protocol.writer, transport::create_goodbye_message("shutdown"));
    end_session = true;
    co_return;
  } else {
    error = error_object(transport::METHOD_NOT_FOUND, "Method not found: " + method);
  }
  if (reply) co_await protocol.send_response(id, std::move(result), std::move(error));
}

// Runs one connection from registration to close. Each answer is awaited before the next receive,
// so requests on a connection are handled strictly in order, and a held or sleeping one delays
// those behind it.
rt::Awaitable<void> session(std::shared_ptr<State> st, transport::StreamReader reader, transport::StreamWriter writer) {
  transport::FramedProtocol protocol(reader, writer);
  st->clients.push_back(writer);
  transport::KeepaliveMetrics metrics;
  try {
    bool end_session = false;
    while (!end_session) {
      std::optional<Json> message = co_await protocol.receive(IDLE_LIMIT_S);
      if (!message || !message->is_object()) break;
      if (transport::is_internal_message(*message)) {
        if (transport::is_ping_message(*message)) {
          metrics.record_ping_received();
          // A ping over the rate limit is recorded and otherwise ignored; the session goes on.
          if (metrics.can_send_pong()) {
            const Json ping_id = transport::get_ping_id(*message).value_or(Json("unknown"));
            co_await transport::write_message(
                writer, transport::create_pong_message(ping_id, transport::get_ping_timestamp(*message)));
            metrics.record_pong_sent();
          }
        } else if (transport::is_goodbye_message(*message)) {
          break;
        }
        // Internal messages stop here, before the activity time and the answering count, so
        // keepalive pings alone do not make the worker look active.
        continue;
      }
      st->last_activity = now_iso();
      // Counted however the answer ends.
      struct Answering {
        // The destructor runs at the end of each loop pass, and also when answer() throws or is
        // cancelled, so the count cannot stay raised after a request has ended.
        State& st;
        explicit Answering(State& s) : st(s) { ++st.answering; }
        ~Answering() { --st.answering; }
      } answering{*st};
      co_await answer(st, protocol, *message, end_session);
    }
  } catch (const std::exception& e) {
    // Cancellation must travel on to whoever cancelled the task; another failure ends just this
    // connection and is logged at debug level.
    if (rt::is_cancellation(e)) throw;
    manager_echoworker_log().debug(fmt::format("Echo session ended: {}", e.what()));
  }
  // The list holds copies of the writer, so the entry is matched by its native handle. After
  // stop() has emptied the list this finds nothing, which is harmless.
  std::erase_if(st->clients,
                [&](const transport::StreamWriter& w) { return w.native_handle() == writer.native_handle(); });
  writer.close();
}

}  // namespace

EchoWorker::EchoWorker(const fs::path& repo_root) : state_(std::make_shared<State>()) {
  state_->repo_root = fs::weakly_canonical(repo_root).string();
  state_->socket_path = transport::get_socket_path(repo_root);
}

// A destructor cannot await, so remaining connections are aborted without a goodbye. After stop()
// the list it took over is empty, and this loop has only later arrivals to end.
EchoWorker::~EchoWorker() {
  state_->stopping = true;
  for (auto& w : state_->clients) w.abort();
}

rt::Awaitable<bool> EchoWorker::start() {
  manager_echoworker_log().info(fmt::format("Starting worker for {}", state_->repo_root));
  state_->transport = std::make_unique<transport::SocketTransport>(state_->socket_path);
  std::shared_ptr<State> st = state_;
  // Captures the shared state and not `this`, so sessions do not depend on the worker object's
  // lifetime.
  transport::SocketTransport::ClientHandler handler = [st](transport::StreamReader r, transport::StreamWriter w) {
    return session(st, std::move(r), std::move(w));
  };
  co_await state_->transport->start_server(std::move(handler));
  // Set only once the server has started; a failed start leaves both times absent. Activity begins
  // at the start time, so a worker that no client has used yet still has a time to measure
  // idleness from.
  state_->started_at = now_iso();
  state_->last_activity = state_->started_at;
  manager_echoworker_log().info(fmt::format("Worker started for {} at {}", state_->repo_root, state_->socket_path));
  co_return true;
}

rt::Awaitable<void> EchoWorker::stop() {
  manager_echoworker_log().info(fmt::format("Stopping worker for {}", state_->repo_root));
  state_->stopping = true;
  // Every client hears the goodbye of a stop on purpose, then the end.
  for (auto& w : std::exchange(state_->clients, {})) {
    try {
      w.write(transport::encode_frame(transport::create_goodbye_message("shutdown")));
    } catch (const transport::ConnectionError&) {
      // Gone already.
    }
    w.close();
  }
  // There is no transport before start(), so stopping a worker that was never started passes over
  // this step.
  if (state_->transport) co_await state_->transport->stop_server();
  if (const char* delay = std::getenv(STOP_DELAY_ENV_FOR_TESTING); delay != nullptr && *delay != '\0') {
    // Text without leading digits parses as 0, so it adds no delay; "250" gives 250 ms, "-5" gives
    // 0 and "99999" is cut to 10000.
    const long ms = std::clamp(std::strtol(delay, nullptr, 10), 0L, 10000L);
    co_await rt::sleep(std::chrono::milliseconds(ms));
  }
  manager_echoworker_log().info(fmt::format("Worker stopped for {}", state_->repo_root));
}

std::optional<std::string> EchoWorker::last_activity() const { return state_->last_activity; }

bool EchoWorker::answering() const { return state_->answering > 0; }

const std::string& EchoWorker::socket_path() const { return state_->socket_path; }

void EchoWorker::kill_listener_for_testing() {
  if (state_->transport) state_->transport->close_listener_for_testing();
}

}  // namespace zn::daemon
