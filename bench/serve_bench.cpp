// Serving through the stdio shim, as an agent sees it: the cold start (no
// daemon) to the first tool answer, round trips of a `status` and a `symbol`
// call through the running shim, and the daemon's resident memory with one
// idle worker. Prints one JSON line with the machine's core count and load
// average beside the figures.
//
// Usage: serve_bench PROGRAM [REPO] [round trips per call (2000)]
//   PROGRAM  the built zelto-norvak
//   REPO     an indexed repository (e.g. a checkout of the Go standard
//            library after `zelto-norvak start` has indexed it); without it
//            a bare repository served by the test stand-in worker, which
//            measures the shim, the daemon and the transport alone (an
//            empty REPO argument too, to give a round-trip count)
//
// HOME, the XDG directories and the socket base live in a temporary directory
// for the run (the repository's own index is used in place), and the daemon
// started here is stopped at the end.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/child_process.hpp"
#include "kit/json.hpp"
#include "storage/database.hpp"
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

// Resident memory of a process in MiB, from /proc.
double rss_mib(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1.0;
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
  void notify(const std::string& method) { shim_.write(R"({"jsonrpc": "2.0", "method": ")" + method + "\"}\n"); }
  void close() {
    shim_.close_stdin();
    shim_.wait(std::chrono::seconds(10));
  }

 private:
  zn::testing::ChildProcess shim_;
  long next_id_ = 0;
};

Json tool_call(const std::string& name, Json arguments) {
  Json params = Json::object();
  params["name"] = name;
  params["arguments"] = std::move(arguments);
  return params;
}

Json figures(const std::vector<double>& samples) {
  Json out = Json::object();
  out["p50"] = percentile(samples, 0.50);
  out["p99"] = percentile(samples, 0.99);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
    std::cerr << "usage: serve_bench PROGRAM [REPO] [round trips per call (2000)]" << std::endl;
    return 2;
  }
  const std::string program = fs::absolute(argv[1]).string();
  const long rounds = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 2000;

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
  Json status_args = Json::object({{"action", "check"}});
  // Real names from the index, so that symbol calls do real look-ups; every
  // call differs from the last (a counter argument), so that none is answered
  // by the worker's duplicate-call suppression.
  std::vector<std::string> fqns;
  if (argc > 2 && argv[2][0] != '\0') {
    repo = fs::canonical(argv[2]);
    worker_kind = "repository";
    ::unsetenv("NORVAK_TEST_WORKER");
    const fs::path db_path = repo / "memory" / "codebase-index" / "index.db";
    if (fs::exists(db_path)) {
      zn::Database db(db_path);
      db.connect();
      for (const auto& row : db.fetchall("SELECT fqn FROM symbols WHERE kind = 'function' ORDER BY id LIMIT 500")) {
        fqns.push_back(zn::as_text(row[0]));
      }
    }
  } else {
    repo = dir / "repo";
    fs::create_directories(repo / ".git");
    worker_kind = "stand-in";
    ::setenv("NORVAK_TEST_WORKER", "echo", 1);
  }
  if (fqns.empty()) fqns.push_back("fmt.Println");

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
    Json init_params = Json::object();
    init_params["protocolVersion"] = "2024-11-05";
    init_params["capabilities"] = Json::object();
    init_params["clientInfo"] = Json::object({{"name", "serve_bench"}, {"version", "1"}});
    session.call("initialize", init_params);
    session.notify("notifications/initialized");
    session.call("tools/call", tool_call("status", status_args));
    out["cold_start_ms"] = ms_since(cold);

    for (const std::string name : {"status", "symbol"}) {
      std::vector<double> samples;
      samples.reserve(static_cast<size_t>(rounds));
      for (long i = 0; i < rounds; ++i) {
        Json args = name == "status" ? Json::object({{"action", "check"}, {"n", i}})
                                     : Json::object({{"action", "detail"},
                                                     {"fqn", fqns[static_cast<size_t>(i) % fqns.size()]},
                                                     {"n", i}});
        const auto start = Clock::now();
        session.call("tools/call", tool_call(name, std::move(args)));
        samples.push_back(ms_since(start));
      }
      out[name + "_ms"] = figures(samples);
    }

    // The daemon with its one worker, idle.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::ifstream state(dir / "config" / "zelto-norvak" / "daemon.json");
    const Json recorded = Json::parse(state);
    out["daemon_rss_mib"] = rss_mib(recorded.value("pid", 0L));
    session.close();
  } catch (const std::exception& e) {
    out["error"] = e.what();
    status = 1;
  }
  zn::run_captured({program, "daemon", "stop"}, dir, 30.0);
  std::cout << zn::kit::json_dumps(out) << std::endl;
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return status;
}
