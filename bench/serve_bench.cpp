// Serving through the stdio shim, as an agent sees it, in one run:
//   cold_start_ms   no daemon runs: spawn, initialize, first `status` answer;
//   status_ms       round trips of a `status` check through the running shim;
//   symbol_ms       `symbol` detail round trips over a list of distinct names
//                   of the index, each asked once (the worker's initial pass
//                   is over first: the steady state an agent meets);
//   concurrent      many shims at once, each making its `symbol` detail calls
//                   one after another over names of its own;
//   worker_start    the worker stopped, the index opened once by the bench
//                   alone (`index_open_ms`: what the worker's own open costs),
//                   then a new shim: spawn to the first `symbol` detail answer
//                   (`first_answer_ms`), the part of it beyond the index open
//                   (`beyond_open_ms`), the part beyond the open the worker
//                   itself logged (`beyond_worker_open_ms`: the bench's own
//                   open of the same file varies by tens of milliseconds
//                   from it) and the first call's own round trip after
//                   initialize (`first_call_ms`); medians of restarts;
//   daemon_rss_mib  the daemon with its one worker, idle.
// Prints one JSON line with the machine's core count and load average beside
// the figures.
//
// Usage: serve_bench PROGRAM [REPO] [ROUNDS] [--names N] [--clients N]
//                    [--calls N] [--restarts N] [--dump FILE]
//   PROGRAM  the built zelto-norvak
//   REPO     an indexed repository (e.g. a checkout of the Go standard
//            library after `zelto-norvak start` has indexed it); without it
//            (or with an empty argument) a bare repository served by the test
//            stand-in worker, which measures the shim, the daemon and the
//            transport alone (no symbol, concurrent or restart figures)
//   ROUNDS   status round trips (2000)
//   --names  how many fully qualified names, spread evenly over the index's
//            symbols in id order (3400; 0 for every symbol)
//   --dump   writes each name and the text of its detail answer, one per
//            line, so that two builds' answers can be compared
//
// HOME, the XDG directories and the socket base live in a temporary directory
// for the run (the repository's own index is used in place), and the daemon
// started here is stopped at the end.
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../tests/support/child_process.hpp"
#include "kit/json.hpp"
#include "storage/database/database.hpp"
#include "utils/process.hpp"

namespace fs = std::filesystem;
using zn::kit::Json;
using Clock = std::chrono::steady_clock;

namespace {

double load_average() {
  double load[1] = {0.0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  return values[index];
}

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

// Resident memory of a process in MiB, from /proc.
double rss_mib(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1.0;
}

Json tool_call(const std::string& name, Json arguments) {
  Json params = Json::object();
  params["name"] = name;
  params["arguments"] = std::move(arguments);
  return params;
}

// The text of a tool reply's first content item ("" when it has none).
std::string reply_text(const Json& reply) {
  const Json& content = reply.value("result", Json::object()).value("content", Json::array());
  if (!content.is_array() || content.empty() || !content[0].contains("text")) return "";
  return content[0]["text"].get<std::string>();
}

class Session {
 public:
  Session(const std::string& program, const fs::path& repo, const fs::path& log)
      : shim_({program, "--repo-root", repo.string(), "mcp"}, repo, log) {}

  // Sends a request and waits for the reply with its id (notifications are
  // passed over). Throws when none comes within the limit.
  Json call(const std::string& method, Json params, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const long id = ++next_id_;
    Json request = Json::object();
    request["jsonrpc"] = "2.0";
    request["id"] = id;
    request["method"] = method;
    request["params"] = std::move(params);
    shim_.write(zn::kit::json_dumps(request) + "\n");
    const auto end = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      std::optional<std::string> line = shim_.read_line(std::max(left, std::chrono::milliseconds(1)));
      if (!line) throw std::runtime_error("no reply to " + method);
      Json message = zn::kit::json_loads(*line);
      if (message.is_object() && message.value("id", Json()) == Json(id)) return message;
    }
  }
  void initialize() {
    Json init_params = Json::object();
    init_params["protocolVersion"] = "2024-11-05";
    init_params["capabilities"] = Json::object();
    init_params["clientInfo"] = Json::object({{"name", "serve_bench"}, {"version", "1"}});
    call("initialize", init_params);
    notify("notifications/initialized");
  }
  Json detail(const std::string& fqn) {
    return call("tools/call", tool_call("symbol", Json::object({{"action", "detail"}, {"fqn", fqn}})));
  }
  void notify(const std::string& method) { shim_.write(R"({"jsonrpc": "2.0", "method": ")" + method + "\"}\n"); }
  void close() {
    shim_.close_stdin();
    shim_.wait(std::chrono::seconds(10));
  }

 private:
  zn::testing::ChildProcess shim_;
  long next_id_ = 0;
};

Json figures(const std::vector<double>& samples) {
  Json out = Json::object();
  out["calls"] = samples.size();
  out["p50"] = percentile(samples, 0.50);
  out["p99"] = percentile(samples, 0.99);
  out["max"] = samples.empty() ? 0.0 : *std::max_element(samples.begin(), samples.end());
  return out;
}

// `count` fully qualified names spread evenly over the index's symbols in id
// order (all of them when `count` is 0), so that consecutive calls read
// different parts of the file.
std::vector<std::string> spread_names(const fs::path& db_path, size_t count) {
  std::vector<std::string> all;
  zn::Database db(db_path);
  db.connect();
  for (const auto& row : db.fetchall("SELECT fqn FROM symbols ORDER BY id")) all.push_back(zn::as_text(row[0]));
  db.close();
  if (count == 0 || count >= all.size()) return all;
  std::vector<std::string> picked;
  picked.reserve(count);
  for (size_t i = 0; i < count; ++i) picked.push_back(all[i * all.size() / count]);
  return picked;
}

// Polls the status check until the worker reports "ready" (its initial pass
// is over), at most `limit`.
void wait_until_ready(Session& session, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  for (long i = 0; Clock::now() < end; ++i) {
    const Json reply =
        session.call("tools/call", tool_call("status", Json::object({{"action", "check"}, {"poll", i}})));
    const Json report = zn::kit::json_loads(reply_text(reply));
    if (report.is_object() && report.value("status", Json()) == Json("ready")) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("the worker did not become ready");
}

// `clients` shims at once, each initialized first, then all making `calls`
// detail calls one after another, client c over names c*calls... of the list.
Json concurrent_details(const std::string& program, const fs::path& repo, const fs::path& dir,
                        const std::vector<std::string>& names, int clients, int calls) {
  std::vector<std::unique_ptr<Session>> sessions;
  for (int c = 0; c < clients; ++c) {
    sessions.push_back(std::make_unique<Session>(program, repo, dir / ("shim-" + std::to_string(c) + ".log")));
    sessions.back()->initialize();
  }
  std::mutex samples_lock;
  std::vector<double> samples;
  std::barrier start_line(clients);
  std::vector<std::string> failures(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  const auto wall = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::vector<double> mine;
      start_line.arrive_and_wait();
      try {
        for (int i = 0; i < calls; ++i) {
          const std::string& fqn = names[static_cast<size_t>(c * calls + i) % names.size()];
          const auto start = Clock::now();
          sessions[static_cast<size_t>(c)]->detail(fqn);
          mine.push_back(ms_since(start));
        }
      } catch (const std::exception& e) {
        failures[static_cast<size_t>(c)] = e.what();
      }
      std::lock_guard lock(samples_lock);
      samples.insert(samples.end(), mine.begin(), mine.end());
    });
  }
  for (auto& thread : threads) thread.join();
  const double wall_ms = ms_since(wall);
  for (auto& session : sessions) session->close();
  for (const std::string& failure : failures) {
    if (!failure.empty()) throw std::runtime_error("concurrent client: " + failure);
  }
  Json out = figures(samples);
  out["clients"] = clients;
  out["calls_per_client"] = calls;
  out["wall_ms"] = wall_ms;
  return out;
}

// The duration of the last index open the daemon's log names, in ms; absent
// when the log has none.
std::optional<double> last_logged_open_ms(const fs::path& log_path) {
  static constexpr std::string_view kMark = "Index opened and checked in ";
  std::ifstream in(log_path);
  std::optional<double> found;
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(kMark);
    if (at != std::string::npos) found = std::strtod(line.c_str() + at + kMark.size(), nullptr);
  }
  return found;
}

// Stops the repository's worker, times the index open on its own, then a new
// shim to its first detail answer; `restarts` times, figures and medians.
Json worker_restarts(const std::string& program, const fs::path& repo, const fs::path& dir,
                     const std::vector<std::string>& names, int restarts) {
  std::vector<double> open_ms, first_ms, beyond_ms, beyond_worker_ms, call_ms;
  const fs::path daemon_log = dir / "state" / "zelto-norvak" / "logs" / "daemon.log";
  Json runs = Json::array();
  for (int r = 0; r < restarts; ++r) {
    zn::run_captured({program, "--repo-root", repo.string(), "stop"}, repo, 60.0);
    // The same open the worker's start makes (check, schema), on the file in
    // the state the worker finds it.
    const auto opening = Clock::now();
    zn::OpenedIndex opened = zn::open_index_database(repo / "memory" / "codebase-index" / "index.db");
    const double open = ms_since(opening);
    opened.db->close();
    opened.db.reset();

    const auto spawned = Clock::now();
    Session session(program, repo, dir / ("restart-" + std::to_string(r) + ".log"));
    session.initialize();
    const auto asked = Clock::now();
    const std::string& fqn = names[(names.size() / 2 + static_cast<size_t>(r) * 7919) % names.size()];
    const Json reply = session.detail(fqn);
    const double call = ms_since(asked);
    const double first = ms_since(spawned);
    if (reply_text(reply).find("\"found\": false") != std::string::npos) {
      throw std::runtime_error("first answer after a restart found nothing for " + fqn);
    }
    // A worker stopped during its initial pass rebuilds the whole index at
    // its next start: the pass ends before the next stop.
    wait_until_ready(session, std::chrono::seconds(600));
    session.close();
    const std::optional<double> worker_open = last_logged_open_ms(daemon_log);
    if (!worker_open) throw std::runtime_error("the daemon's log names no index open: " + daemon_log.string());
    open_ms.push_back(open);
    first_ms.push_back(first);
    beyond_ms.push_back(first - open);
    beyond_worker_ms.push_back(first - *worker_open);
    call_ms.push_back(call);
    runs.push_back(Json::object({{"index_open_ms", open},
                                 {"worker_open_ms", *worker_open},
                                 {"first_answer_ms", first},
                                 {"beyond_open_ms", first - open},
                                 {"beyond_worker_open_ms", first - *worker_open},
                                 {"first_call_ms", call}}));
  }
  Json out = Json::object();
  out["restarts"] = restarts;
  out["index_open_ms"] = median(open_ms);
  out["first_answer_ms"] = median(first_ms);
  out["beyond_open_ms"] = median(beyond_ms);
  out["beyond_worker_open_ms"] = median(beyond_worker_ms);
  out["first_call_ms"] = median(call_ms);
  out["runs"] = std::move(runs);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Serving through the stdio shim"};
  std::string program_arg, repo_arg, dump_path;
  long rounds = 2000;
  size_t name_count = 3400;
  int clients = 20;
  int calls = 100;
  int restarts = 3;
  app.add_option("PROGRAM", program_arg, "the built zelto-norvak")->required();
  app.add_option("REPO", repo_arg, "an indexed repository (none: the stand-in worker)");
  app.add_option("ROUNDS", rounds, "status round trips");
  app.add_option("--names", name_count, "names for the detail calls, spread over the index (0: all)");
  app.add_option("--clients", clients, "shims at once");
  app.add_option("--calls", calls, "detail calls per concurrent shim");
  app.add_option("--restarts", restarts, "worker restarts timed to the first answer");
  app.add_option("--dump", dump_path, "write each name and its detail answer to this file");
  CLI11_PARSE(app, argc, argv);
  const std::string program = fs::absolute(program_arg).string();

  char pattern[] = "/tmp/zn-serve-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path dir = pattern;
  for (const char* sub : {"home", "config", "state", "s"}) fs::create_directories(dir / sub);
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  ::setenv("NORVAK_TEST_SOCKET_BASE", (dir / "s").c_str(), 1);

  fs::path repo;
  std::string worker_kind;
  std::vector<std::string> names;
  if (!repo_arg.empty()) {
    repo = fs::canonical(repo_arg);
    worker_kind = "repository";
    ::unsetenv("NORVAK_TEST_WORKER");
    const fs::path db_path = repo / "memory" / "codebase-index" / "index.db";
    if (fs::exists(db_path)) names = spread_names(db_path, name_count);
  } else {
    repo = dir / "repo";
    fs::create_directories(repo / ".git");
    worker_kind = "stand-in";
    ::setenv("NORVAK_TEST_WORKER", "echo", 1);
  }

  Json out = Json::object();
  out["bench"] = "serve";
  out["cores"] = std::thread::hardware_concurrency();
  out["load"] = load_average();
  out["worker"] = worker_kind;
  out["round_trips"] = rounds;
  int status = 0;
  try {
    // Cold start: no daemon runs; spawn, initialize, first tool answer.
    const auto cold = Clock::now();
    Session session(program, repo, dir / "shim.log");
    session.initialize();
    session.call("tools/call", tool_call("status", Json::object({{"action", "check"}})));
    out["cold_start_ms"] = ms_since(cold);
    if (!names.empty()) wait_until_ready(session, std::chrono::seconds(600));

    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(rounds));
    for (long i = 0; i < rounds; ++i) {
      // A counter argument: no call is answered by the duplicate suppression.
      Json args = Json::object({{"action", "check"}, {"n", i}});
      const auto start = Clock::now();
      session.call("tools/call", tool_call("status", std::move(args)));
      samples.push_back(ms_since(start));
    }
    out["status_ms"] = figures(samples);

    if (!names.empty()) {
      std::ofstream dump;
      if (!dump_path.empty()) dump.open(dump_path);
      samples.clear();
      for (const std::string& fqn : names) {
        const auto start = Clock::now();
        const Json reply = session.detail(fqn);
        samples.push_back(ms_since(start));
        if (dump) dump << fqn << '\t' << zn::kit::json_dumps(Json(reply_text(reply))) << '\n';
      }
      out["symbol_ms"] = figures(samples);
      out["concurrent_ms"] = concurrent_details(program, repo, dir, names, clients, calls);
    }

    // The daemon with its one worker, idle.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::ifstream state(dir / "config" / "zelto-norvak" / "daemon.json");
    const Json recorded = Json::parse(state);
    out["daemon_rss_mib"] = rss_mib(recorded.value("pid", 0L));
    session.close();

    if (!names.empty() && restarts > 0) out["worker_start"] = worker_restarts(program, repo, dir, names, restarts);
  } catch (const std::exception& e) {
    out["error"] = e.what();
    status = 1;
  }
  out["load_after"] = load_average();
  zn::run_captured({program, "daemon", "stop"}, dir, 30.0);
  std::cout << zn::kit::json_dumps(out) << std::endl;
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return status;
}
