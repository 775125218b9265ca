// `start`, `stop`, `status` and `rebuild`: the commands that act on the
// worker of one repository. Each makes at most one request over one
// connection of its own and closes it on every way out; a connection lost
// before the reply (a daemon killed or restarting) is tried once more, and a
// daemon whose process is stopped is given up on after a short wait, by
// name.
#include <algorithm>
#include <exception>
#include <functional>
#include <iostream>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "config/config.hpp"
#include "daemon/manager/manager.hpp"
#include "daemon/shim/shim.hpp"
#include "kit/log.hpp"
#include "kit/text.hpp"
#include "logwire/logwire.hpp"
#include "replyshape/replyshape.hpp"
#include "security/scanner.hpp"
#include "storage/database/database.hpp"

namespace zn::cli {

namespace fs = std::filesystem;
using kit::Json;

namespace {

bool has(const std::optional<Json>& reply, const char* member) {
  return reply && reply->is_object() && !reply->empty() && reply->contains(member);
}

std::string error_message(const Json& reply) {
  const Json& error = reply["error"];
  if (error.is_object() && error.contains("message") && error["message"].is_string())
    return error["message"].get<std::string>();
  return "Unknown error";
}

std::string text_member(const Json& object, const char* key, const std::string& fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  return it->is_string() ? it->get<std::string>() : kit::json_dumps(*it);
}

// One request on a fresh connection to `socket_path`, the reply read by its
// id; the connection is closed however the exchange ends.
rt::Awaitable<std::optional<Json>> exchange_once(std::string socket_path, double connect_timeout, Json request,
                                                 double reply_timeout) {
  transport::SocketTransport transport(socket_path);
  std::optional<Json> reply;
  auto body = [](transport::SocketTransport& t, double connect_limit, Json req, double reply_limit,
                 std::optional<Json>& out) -> rt::Awaitable<void> {
    auto [reader, writer] = co_await t.connect(connect_limit);
    const int64_t id = req["id"].get<int64_t>();
    co_await transport::write_message(writer, std::move(req));
    out = co_await _read_reply(reader, id, reply_limit, reply_limit);
  };
  auto close = [](transport::SocketTransport& t) -> rt::Awaitable<void> { co_await t.close(); };
  co_await rt::with_cleanup(body(transport, connect_timeout, std::move(request), reply_timeout, reply),
                            close(transport),
                            transport::detail::seconds_to_duration(transport::DEFAULT_CLOSE_TIMEOUT + 1.0));
  co_return reply;
}

// exchange_once, tried once more after a lost connection on the socket
// `reconnect` gives; DaemonStoppedError when the daemon's process is found
// stopped meanwhile.
rt::Awaitable<std::optional<Json>> exchange(std::string socket_path, double connect_timeout, Json request,
                                            double reply_timeout, Reconnect reconnect = {}) {
  std::function<rt::Awaitable<std::optional<Json>>(std::string)> attempt =
      [connect_timeout, request = std::move(request), reply_timeout](std::string path) -> rt::Awaitable<std::optional<Json>> {
    Json sent = request;  // copied before the first suspension
    co_return co_await exchange_once(std::move(path), connect_timeout, std::move(sent), reply_timeout);
  };
  rt::Awaitable<std::optional<Json>> tries =
      _once_more_when_lost(std::move(attempt), std::move(socket_path), std::move(reconnect));
  co_return co_await shim::unless_daemon_stops(std::move(tries));
}

template <class F>
int run_on_loop(F&& body) {
  rt::Loop loop;
  return loop.run_until_complete(body());
}

rt::Awaitable<std::optional<std::string>> running_worker_once(fs::path root) {
  if (!co_await shim::ensure_daemon_running()) {
    std::cerr << shim::daemon_start_failure_text() << std::endl;
    co_return std::nullopt;
  }
  std::string why;
  std::optional<std::string> socket_path = co_await shim::ensure_worker_running(root, &why);
  if (!socket_path || socket_path->empty()) {
    std::cerr << "Failed to start worker" << (why.empty() ? "" : ": " + why) << std::endl;
    co_return std::nullopt;
  }
  co_return socket_path;
}

// The socket of the repository's running worker, after starting the daemon
// and the worker when needed; absent, with the failure and its cause on
// standard error, when either does not start (a stopped daemon included).
rt::Awaitable<std::optional<std::string>> running_worker(fs::path root) {
  std::optional<std::string> socket_path;
  std::string stopped;
  try {
    rt::Awaitable<std::optional<std::string>> once = running_worker_once(std::move(root));
    socket_path = co_await shim::unless_daemon_stops(std::move(once));
  } catch (const shim::DaemonStoppedError& e) {
    stopped = e.what();
  }
  if (!stopped.empty()) std::cerr << stopped << std::endl;
  co_return socket_path;
}

// running_worker as the way to try a request once more.
Reconnect restarted_worker(fs::path root) {
  return [root]() -> rt::Awaitable<std::optional<std::string>> {
    const fs::path copy = root;
    co_return co_await running_worker(copy);
  };
}

// The result of one request to the worker; absent when it does not answer
// (logged at debug level, as the status command's own request is), with
// `stopped` set to the reason when that is a stopped daemon.
rt::Awaitable<std::optional<Json>> worker_result(std::string socket_path, std::string root, std::string method,
                                                 Json params, std::string shown_method, Reconnect reconnect,
                                                 std::string* stopped = nullptr,
                                                 double reply_timeout = transport::DEFAULT_READ_TIMEOUT) {
  try {
    Json request = _request(1, method, std::move(params));
    std::optional<Json> reply =
        co_await exchange(socket_path, 5.0, std::move(request), reply_timeout, std::move(reconnect));
    if (has(reply, "result") && (*reply)["result"].is_object()) co_return (*reply)["result"];
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    if (stopped != nullptr && dynamic_cast<const shim::DaemonStoppedError*>(&e) != nullptr) *stopped = e.what();
    logger().log(log::DEBUG,
                 fmt::format("JSON-RPC call failed: method={} repo_root={} socket_path={} error={}", shown_method, root,
                             socket_path, e.what()),
                 log::current_exception_text());
  }
  co_return std::nullopt;
}

// The index as the worker reports it (the status tool's check): its state,
// counts, health and, after a failed pass, the reason and the next retry.
rt::Awaitable<std::optional<Json>> index_status(std::string socket_path, std::string root, Reconnect reconnect,
                                                std::string* stopped = nullptr) {
  return worker_result(std::move(socket_path), std::move(root), "status", Json{{"action", "check"}}, "status(check)",
                       std::move(reconnect), stopped);
}

// A member shown as text: a text as it stands, anything else as JSON.
std::string shown_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : kit::json_dumps(value);
}

// A member of the index status that is there and not null.
const Json* present(const Json& index, const char* key) {
  auto it = index.find(key);
  return it == index.end() || it->is_null() ? nullptr : &*it;
}

rt::Awaitable<int> start_async(fs::path root) {
  const std::optional<std::string> socket_path = co_await running_worker(root);
  if (!socket_path) co_return 1;
  // What the worker says of its index decides the second line: a ready index
  // is not "running in background", and one in error says why. A stopped
  // daemon's sockets still take connections: no worker runs for it.
  std::string stopped;
  const std::optional<Json> index =
      co_await index_status(*socket_path, root.string(), restarted_worker(root), &stopped);
  if (!stopped.empty()) {
    std::cerr << stopped << std::endl;
    co_return 1;
  }
  std::cout << "Worker running at " << *socket_path << "\n";
  const std::string state = index ? text_member(*index, "status", "") : std::string();
  if (state == "ready") {
    std::cout << "The index is ready";
    if (const Json* files = present(*index, "files_indexed")) std::cout << " (" << shown_text(*files) << " files)";
    std::cout << ". Use 'zelto-norvak status' to see it." << std::endl;
  } else if (state == "error") {
    std::cout << "The index reports an error";
    if (const Json* error = present(*index, "error")) std::cout << ": " << shown_text(*error);
    std::cout << ". Use 'zelto-norvak status' to see it." << std::endl;
  } else {
    std::cout << "Indexing is running in background. Use 'zelto-norvak status' to check progress." << std::endl;
  }
  co_return 0;
}

rt::Awaitable<int> stop_async(fs::path root) {
  const std::optional<std::string> socket_path = co_await _running_daemon_socket();
  if (!socket_path) co_return 0;
  std::optional<Json> reply;
  std::string failure;
  // Set when the daemon went away while asked (killed) and none took its
  // place: then no worker runs either.
  const auto gone = std::make_shared<bool>(false);
  try {
    // Named before the co_await (see runtime/async.hpp on braced temporaries).
    Json params = Json::object();
    params["repo_path"] = _resolved_root(root);
    Json request = _request(1, "worker.stop", std::move(params));
    reply = co_await exchange(*socket_path, 5.0, std::move(request), transport::DEFAULT_READ_TIMEOUT,
                              _same_socket(*socket_path, gone));
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    if (!*gone) {
      logger().exception(fmt::format("JSON-RPC call failed: method={} repo_root={} socket_path={} error={}",
                                     "worker.stop", root.string(), *socket_path, e.what()));
      failure = e.what();
    }
  }
  if (*gone && !reply) {
    std::cout << "Daemon is not running" << std::endl;
    co_return 0;
  }
  if (!failure.empty()) {
    std::cerr << "Error stopping worker: " << failure << std::endl;
    co_return 1;
  }
  if (has(reply, "result")) {
    const bool stopped = text_member((*reply)["result"], "status", "") == "stopped";
    std::cout << (stopped ? "Worker stopped for " : "Worker was not running for ") << root.string() << std::endl;
    co_return 0;
  }
  if (has(reply, "error")) {
    std::cerr << "Error: " << error_message(*reply) << std::endl;
    co_return 1;
  }
  std::cout << "No response from daemon" << std::endl;
  co_return 1;
}

// `status` where there is no repository: says so and why, with what it
// knows of the daemon; nothing is asked of a worker.
rt::Awaitable<int> no_repository_status(std::string refusal, bool json_output) {
  const fs::path log_dir = logwire::get_log_dir();
  const bool daemon_running = co_await daemon::is_daemon_running();
  if (json_output) {
    Json status = Json::object();
    status["status"] = "no_repository";
    status["repo_root"] = nullptr;
    status["data_dir"] = nullptr;
    status["log_dir"] = log_dir.string();
    status["daemon_running"] = daemon_running;
    status["worker_socket"] = nullptr;
    status["error"] = refusal;
    std::cout << kit::json_dumps_indented(status, 2) << std::endl;
    co_return 0;
  }
  std::error_code ec;
  const bool log_dir_exists = fs::is_directory(log_dir, ec);
  std::cout << "Zelto Repo Index Service\n" << std::string(40, '-') << "\n";
  std::cout << "Status:      no repository\n\n";
  std::cout << refusal << "\n";
  std::cout << "Run it inside a git working tree, or name one: zelto-norvak --repo-root DIR status\n\n";
  std::cout << "Repo root:   none\n";
  std::cout << "Log dir:     " << log_dir.string() << (log_dir_exists ? "" : " (not created yet)") << "\n";
  std::cout << "Daemon:      " << (daemon_running ? "running" : "stopped") << std::endl;
  co_return 0;
}

// What the configuration files of the repository put in force against what
// they say: the notes of values held to their defaults, or why a file
// cannot be used at all. Read here, beside the worker: a worker that does
// not start for a file of the wrong shape cannot report it.
struct ConfigProblems {
  std::vector<std::string> notes;
  std::optional<std::string> error;
};

ConfigProblems config_problems(const fs::path& root) {
  ConfigProblems out;
  // Each file decides the keys of its own scope (a seeded copy of the global
  // file in the repository does not decide the daemon's).
  auto add_notes = [&out](const config::Config& loaded, std::string_view scope) {
    for (std::string& note : config::held_notes(loaded, scope))
      if (std::find(out.notes.begin(), out.notes.end(), note) == out.notes.end()) out.notes.push_back(std::move(note));
  };
  auto guarded = [&out](const auto& load) {
    try {
      load();
    } catch (const config::DataDirError&) {
      // Shown as the index folder's own error.
    } catch (const std::exception& e) {
      if (!out.error) out.error = e.what();
    }
  };
  guarded([&] { add_notes(config::load_effective_config(root, false), "per-repo"); });
  guarded([&] { add_notes(config::load_global_config(), "global"); });
  return out;
}

// A label of the report: the text and its colon, padded to 13 characters.
std::string label(std::string text) {
  text += ":";
  if (text.size() < 13)
    text.resize(13, ' ');
  else
    text += " ";
  return text;
}

// The embedding line of the report: the back end and its state, how many
// symbols have their vector, and what went wrong (on a line below).
void print_embedding(const Json& embedding) {
  std::string line = text_member(embedding, "backend", "not settled yet");
  if (const Json* host = present(embedding, "host")) line += " at " + shown_text(*host);
  line += ", " + text_member(embedding, "state", "unknown");
  if (const Json* symbols = present(embedding, "symbols"); symbols && symbols->is_object()) {
    line += "; " + text_member(*symbols, "embedded", "?") + " of " + text_member(*symbols, "total", "?") +
            " symbols embedded";
  }
  std::cout << label("Embedding") << line << "\n";
  std::string detail;
  if (const Json* error = present(embedding, "error")) {
    detail = shown_text(*error);
    if (const Json* in = present(embedding, "next_check_in_s")) detail += " (next check in " + shown_text(*in) + " s)";
  } else if (const Json* reason = present(embedding, "fallback_reason")) {
    detail = "asked for " + text_member(embedding, "requested", "?") + ": " + shown_text(*reason);
  }
  if (!detail.empty()) std::cout << std::string(13, ' ') << detail << "\n";
}

// A model service's line (chat, decisions), and its failure below it.
void print_service(const std::string& name, const Json& chat) {
  std::cout << label(name) << text_member(chat, "service", "the model") << ", " << text_member(chat, "state", "unknown")
            << "\n";
  if (const Json* error = present(chat, "error")) {
    std::string detail = shown_text(*error);
    if (const Json* in = present(chat, "next_check_in_s")) detail += " (next check in " + shown_text(*in) + " s)";
    std::cout << std::string(13, ' ') << detail << "\n";
  }
}

// The index lines of the report, from the status tool's check.
void print_index(const Json& index) {
  std::string state = text_member(index, "status", "unknown");
  if (state == "indexing") {
    std::string detail;
    const Json* phase = present(index, "phase");
    if (phase == nullptr || *phase == Json("idle")) {
      // The pass has not counted its files yet: its 0% says nothing.
      detail = "starting";
    } else {
      detail = shown_text(*phase);
      if (const Json* progress = present(index, "progress")) detail += ", " + shown_text(*progress) + "%";
    }
    if (!detail.empty()) state += " (" + detail + ")";
  }
  std::cout << label("Index") << state << "\n";
  // The branch as the JSON form gives it: a detached HEAD says so, with its
  // commit.
  if (const Json* branch = present(index, "branch")) std::cout << label("Branch") << shown_text(*branch) << "\n";
  if (const Json* files = present(index, "files_indexed")) {
    std::cout << label("Files") << shown_text(*files);
    if (const Json* symbols = present(index, "symbols_indexed"))
      std::cout << ", " << shown_text(*symbols) << " symbols";
    if (const Json* errors = present(index, "errors_count"); errors && *errors != Json(0))
      std::cout << ", " << shown_text(*errors) << " with errors";
    std::cout << "\n";
  }
  // The JSON form's "unindexed_files", in words.
  if (const Json* unindexed = present(index, "unindexed_files")) {
    if (const std::string line = describe_unindexed_files(*unindexed); !line.empty())
      std::cout << label("Not indexed") << line << "\n";
  }
  // What is wrong beside the index's own health: shown on the health line,
  // so that "healthy" never stands alone above a problem, and each on a
  // line of its own below.
  const Json* embedding = present(index, "embedding");
  if (embedding != nullptr && !embedding->is_object()) embedding = nullptr;
  const std::string embedding_state = embedding ? text_member(*embedding, "state", "") : "";
  const Json* edges = present(index, "edge_resolution");
  const Json* budget_warning = edges && edges->is_object() ? present(*edges, "warning") : nullptr;
  std::vector<std::string> problems;
  if (embedding_state == "degraded") problems.emplace_back("the embedding service is failing");
  if (embedding_state == "fallback") problems.emplace_back("embeddings fall back to another back end");
  const Json* chat = present(index, "chat");
  if (chat != nullptr && !chat->is_object()) chat = nullptr;
  if (chat && text_member(*chat, "state", "") == "degraded") problems.emplace_back("the chat service is failing");
  const Json* decision = present(index, "decision");
  if (decision != nullptr && !decision->is_object()) decision = nullptr;
  if (decision && text_member(*decision, "state", "") == "degraded")
    problems.emplace_back("the decision service is failing");
  if (budget_warning) problems.emplace_back("edge resolution ran out of its decision budget");
  const Json* write_errors = present(index, "write_errors");
  if (write_errors && (!write_errors->is_array() || write_errors->empty())) write_errors = nullptr;
  if (write_errors) problems.emplace_back("files of the index folder cannot be written");
  const Json* watcher = present(index, "file_watcher");
  if (watcher != nullptr && !watcher->is_object()) watcher = nullptr;
  if (watcher) problems.emplace_back("the file watcher stopped");
  if (const Json* health = present(index, "health")) {
    std::cout << label("Health") << shown_text(*health);
    if (!problems.empty()) std::cout << " (the index); problems: " << kit::join(problems, "; ");
    std::cout << "\n";
  }
  if (const Json* reason = present(index, "health_reason")) std::cout << label("Reason") << shown_text(*reason) << "\n";
  if (const Json* error = present(index, "error")) std::cout << label("Error") << shown_text(*error) << "\n";
  if (const Json* why = present(index, "rebuild_reason")) std::cout << label("Rebuild") << shown_text(*why) << "\n";
  if (const Json* queued = present(index, "reindex_queued"); queued && *queued == Json(true))
    std::cout << label("Rebuild") << "queued: it starts once the indexing in progress ends\n";
  // A failed pass: when it is tried again, or that it is not.
  if (const Json* retry = present(index, "next_retry")) {
    std::cout << label("Next retry") << shown_text(*retry);
    if (const Json* in = present(index, "next_retry_in_s")) std::cout << " (in " << shown_text(*in) << " s)";
    std::cout << "\n";
  } else if (present(index, "failed_pass")) {
    std::cout << label("Next retry") << "none\n";
  }
  if (write_errors) {
    for (const Json& error : *write_errors) std::cout << label("Not written") << shown_text(error) << "\n";
  }
  if (watcher) {
    std::cout << label("Watcher") << text_member(*watcher, "state", "stopped");
    if (const Json* reason = present(*watcher, "reason")) std::cout << ": " << shown_text(*reason);
    if (const Json* fallback = present(*watcher, "fallback")) std::cout << "; " << shown_text(*fallback);
    std::cout << "\n";
  }
  if (embedding) print_embedding(*embedding);
  if (chat) print_service("Chat", *chat);
  if (decision) print_service("Decisions", *decision);
  if (budget_warning) std::cout << label("Warning") << shown_text(*budget_warning) << "\n";
}

// How long status waits for the daemon to say whether a worker without a
// socket is being restarted.
constexpr double RESTART_PROBE_TIMEOUT_S = 5.0;

rt::Awaitable<int> status_async(fs::path root, bool json_output) {
  const fs::path data_dir = root / "memory" / "codebase-index";
  const fs::path log_dir = logwire::get_log_dir();
  const bool daemon_running = co_await daemon::is_daemon_running();
  const std::string socket_path = transport::get_socket_path(root);
  const bool worker_running = daemon_running && co_await transport::is_socket_available(socket_path);

  // A worker being replaced after a settings change has no socket for a
  // moment: the daemon says so, and that is no stopped worker to start.
  std::optional<std::string> restarting;
  if (daemon_running && !worker_running) {
    const std::string control = transport::get_daemon_socket_path();
    Json params = Json::object();
    params["repo_path"] = _resolved_root(root);
    // A daemon slow to answer only leaves the worker shown as stopped.
    const std::optional<Json> pooled =
        co_await worker_result(control, root.string(), "worker.status", std::move(params), "worker.status",
                               _same_socket(control), nullptr, RESTART_PROBE_TIMEOUT_S);
    if (pooled && pooled->value("status", Json()) == Json("restarting")) {
      const Json reason = pooled->value("reason", Json());
      restarting = reason.is_string() ? reason.get<std::string>() : std::string("restarting");
    }
  }

  Json status = Json::object();
  status["status"] = std::string(worker_running ? "running" : restarting ? "restarting" : "stopped");
  if (restarting) status["reason"] = *restarting;
  status["repo_root"] = root.string();
  status["data_dir"] = data_dir.string();
  status["log_dir"] = log_dir.string();
  status["daemon_running"] = daemon_running;
  status["worker_socket"] = worker_running ? Json(socket_path) : Json(nullptr);
  std::optional<Json> index;
  std::string stopped;  // a stopped daemon, as it answers nothing
  if (worker_running) {
    const std::optional<Json> worker =
        co_await worker_result(socket_path, root.string(), "worker.status", Json::object(), "worker.status",
                               _same_socket(socket_path), &stopped);
    if (worker)
      for (const auto& [key, value] : worker->items()) status[key] = value;
    if (stopped.empty()) index = co_await index_status(socket_path, root.string(), _same_socket(socket_path), &stopped);
    status["index"] = index ? *index : Json(nullptr);
    if (!stopped.empty()) status["error"] = stopped;
  }
  // What stops the repository's worker from working, found here: its
  // folder, and, while no worker runs to say it, the index's own files (a
  // FIFO or a second name where the index file is, a folder made
  // immutable), which keep a worker from starting.
  std::optional<std::string> folder_refusal = config::data_dir_refusal(root);
  const ConfigProblems problems = folder_refusal ? ConfigProblems{} : config_problems(root);
  if (!folder_refusal && !worker_running) folder_refusal = index_refusal(data_dir / "index.db");
  if (folder_refusal && !status.contains("error")) status["error"] = *folder_refusal;
  // A socket folder another user made (or a link) keeps every worker of this
  // user from starting: its refusal, whose it is and what to do.
  const std::optional<std::string> socket_refusal = worker_running ? std::nullopt : transport::socket_dir_refusal();
  const std::optional<std::string> socket_remedy = socket_refusal ? transport::socket_dir_remedy() : std::nullopt;
  if (socket_refusal) {
    status["socket_error"] = *socket_refusal;
    if (socket_remedy) status["socket_remedy"] = *socket_remedy;
  }
  if (problems.error) status["config_error"] = *problems.error;
  if (!problems.notes.empty()) status["config_notes"] = problems.notes;
  redact_secrets_in(status);

  if (json_output) {
    std::cout << kit::json_dumps_indented(status, 2) << std::endl;
    co_return 0;
  }
  auto shown = [&](const char* key, const std::string& fallback) {
    auto it = status.find(key);
    if (it == status.end() || it->is_null()) return fallback;
    return it->is_string() ? it->get<std::string>() : kit::json_dumps(*it);
  };
  std::cout << "Zelto Repo Index Service\n" << std::string(40, '-') << "\n";
  std::cout << "Status:      " << shown("status", "") << "\n";
  if (worker_running) {
    std::cout << "Socket:      " << shown("socket_path", "N/A") << "\n";
    std::cout << "Started:     " << shown("started_at", "N/A") << "\n";
    std::cout << "Last active: " << shown("last_activity", "N/A") << "\n";
    // The worker counts every connection, this status check's own among them.
    const auto clients = status.find("client_count");
    const bool counted = clients != status.end() && clients->is_number_integer() && clients->get<int64_t>() > 0;
    std::cout << "Clients:     " << shown("client_count", "0") << (counted ? " (this status check included)" : "")
              << "\n";
    if (index) {
      print_index(*index);
    } else {
      std::cout << label("Index") << "unknown (" << (stopped.empty() ? "the worker did not answer" : stopped) << ")\n";
    }
  } else if (socket_refusal) {
    // No worker can start until the folder is dealt with: said, not "start".
    std::cout << "\nWorker is not running: no worker can start while its socket folder cannot be used.\n";
    std::cout << "Error:       " << *socket_refusal << "\n";
    if (socket_remedy) std::cout << "What to do:  " << *socket_remedy << "\n";
  } else if (restarting) {
    std::cout << "\nWorker is " << *restarting << ": it serves again once the new worker has started.\n";
  } else {
    std::cout << "\nWorker is not running.\nStart with: zelto-norvak start\n";
  }
  if (folder_refusal) std::cout << "Error:       " << redact_secrets(*folder_refusal) << "\n";
  if (problems.error) std::cout << "Config:      " << redact_secrets(*problems.error) << "\n";
  for (const std::string& note : problems.notes) std::cout << "Config:      " << redact_secrets(note) << "\n";
  std::error_code ec;
  const bool log_dir_exists = fs::is_directory(log_dir, ec);
  std::cout << "\n";
  std::cout << "Repo root:   " << shown("repo_root", "") << "\n";
  std::cout << "Data dir:    " << shown("data_dir", "") << "\n";
  std::cout << "Log dir:     " << shown("log_dir", "") << (log_dir_exists ? "" : " (not created yet)") << "\n";
  std::cout << "Daemon:      " << (daemon_running ? "running" : "stopped") << std::endl;
  co_return 0;
}

rt::Awaitable<int> rebuild_async(fs::path root) {
  const std::optional<std::string> socket_path = co_await running_worker(root);
  if (!socket_path) co_return 1;
  std::optional<Json> reply;
  std::string failure;
  try {
    Json params = Json::object();
    params["action"] = "reindex";
    params["clear_existing"] = true;
    Json request = _request(1, "status", std::move(params));
    reply = co_await exchange(*socket_path, 10.0, std::move(request), 60.0, restarted_worker(root));
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    logger().exception(fmt::format("JSON-RPC call failed: method={} repo_root={} socket_path={} error={}",
                                   "status(reindex)", root.string(), *socket_path, e.what()));
    failure = e.what();
  }
  if (!failure.empty()) {
    std::cerr << "Error during rebuild: " << failure << std::endl;
    co_return 1;
  }
  if (has(reply, "result")) {
    const Json& result = (*reply)["result"];
    const std::string status = text_member(result, "status", "unknown");
    const std::string message = text_member(result, "message", "");
    if (status == "accepted") {
      std::cout << "Rebuild started: " << message << std::endl;
      co_return 0;
    }
    if (status == "queued") {
      std::cout << "Rebuild queued: " << message << std::endl;
      co_return 0;
    }
    if (status == "in_progress") {
      std::cout << "Rebuild already in progress: " << message << std::endl;
      co_return 0;
    }
    std::cerr << "Rebuild failed: " << text_member(result, "error", message) << std::endl;
    co_return 1;
  }
  if (has(reply, "error")) {
    std::cerr << "Rebuild failed: " << error_message(*reply) << std::endl;
    co_return 1;
  }
  std::cerr << "No response from worker" << std::endl;
  co_return 1;
}

}  // namespace

int cmd_start(const Args& args) {
  const fs::path root = _repo_root(args);
  return run_on_loop([&] { return start_async(root); });
}

int cmd_stop(const Args& args) {
  const fs::path root = _repo_root(args);
  return run_on_loop([&] { return stop_async(root); });
}

int cmd_status(const Args& args) {
  const fs::path root = _repo_root(args);
  if (std::optional<std::string> refusal = _repository_refusal(args, root))
    return run_on_loop([&] { return no_repository_status(std::move(*refusal), args.json_output); });
  return run_on_loop([&] { return status_async(root, args.json_output); });
}

int cmd_rebuild(const Args& args) {
  const fs::path root = _repo_root(args);
  return run_on_loop([&] { return rebuild_async(root); });
}

}  // namespace zn::cli
