// Tool-call latency while the worker takes in a save that makes many files
// bind again: a module whose class is used by N files (each calling M of
// its methods, one of them not defined yet) gets that method, so every
// dependent file is bound again whole. A whole RepoWorker serves a git copy
// of the generated tree on an event loop of its own thread; one client calls
// `search` back to back (and `status` every tenth call) before the save and
// from the save until the status is ready again with the new method bound.
// A second client on a connection (and a thread) of its own asks `symbol
// callers` of the new method back to back from the save, each call as soon
// as the previous one returns, until it lists all N callers: the time a user
// waits for the callers of the method just written.
// Prints one JSON object: call latencies before and during the save (p50,
// p99, max), the save's time from the write to ready and to all callers
// listed (each less the debounce), whether the index then equals a clean
// index of the tree, the cores and the load.
//
//   save_stall_bench [--dependents N] [--calls M] [--workdir DIR] [--poll-callers BOOL] [--log LEVEL]
//
// --log LEVEL writes the service's log to standard error, and every call
// during the save slower than 50 ms with the milliseconds since the save.
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/index_rows.hpp"
#include "corpus_index.hpp"
#include "daemon/worker/worker.hpp"
#include "kit/json.hpp"
#include "loadavg.hpp"
#include "runtime/async.hpp"
#include "socket_client.hpp"
#include "storage/repository/repository.hpp"
#include "transport/protocol.hpp"
#include "transport/socket.hpp"

namespace {

using zn::kit::Json;
namespace fs = std::filesystem;
namespace rt = zn::rt;
namespace tp = zn::transport;

constexpr int64_t kDebounceMs = 50;

using bench::Client;
using bench::connect;

// One tools/call; its result's text, or absent when no answer came. A
// tool's error fails the bench, unless `errors_answer` (a symbol not found
// yet is an answer while the save is taken in).
rt::Awaitable<std::optional<std::string>> call(Client& client, std::string tool, Json arguments,
                                               bool errors_answer = false) {
  const int64_t id = ++client.next_id;
  Json params{{"name", std::move(tool)}, {"arguments", std::move(arguments)}};
  Json request{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", std::move(params)}};
  co_await tp::write_message(client.protocol->writer, std::move(request));
  while (true) {
    auto reply = co_await client.protocol->receive(60.0);
    if (!reply) co_return std::nullopt;
    if (reply->contains("method")) continue;  // pings and status updates
    if (!errors_answer && reply->contains("result") && (*reply)["result"].value("isError", false)) {
      throw std::runtime_error("the call failed: " + zn::kit::json_dumps(*reply));
    }
    if (reply->value("id", Json(nullptr)) != Json(id) || !reply->contains("result")) co_return std::nullopt;
    co_return (*reply)["result"]["content"][0].value("text", std::string());
  }
}

// The CPU seconds this process (worker, clients and all) has used so far.
double cpu_seconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds of each thread of this process, by thread id.
std::map<pid_t, double> thread_cpu_seconds() {
  std::map<pid_t, double> out;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // After the name in parentheses: fields 3 on; utime and stime are 14 and 15.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    out[static_cast<pid_t>(std::stol(entry.path().filename().string()))] = (utime + stime) / tick;
  }
  return out;
}

std::string method_names(int count, const char* prefix) {
  std::string out;
  for (int m = 0; m < count; ++m) out += fmt::format("{}b.m{}()\n", prefix, m);
  return out;
}

// The module, with `methods` methods m0.. of class Base.
std::string base_module(int methods) {
  std::string out = "class Base:\n";
  for (int m = 0; m < methods; ++m) out += fmt::format("    def m{}(self):\n        return {}\n\n", m, m);
  return out;
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

Json latencies(const bench::Samples& s) {
  auto r = [](double v) { return std::round(v * 10) / 10; };
  double most = 0;
  for (double v : s.ms) most = std::max(most, v);
  return Json{{"calls", s.ms.size()}, {"p50_ms", r(s.pct(50))}, {"p99_ms", r(s.pct(99))}, {"max_ms", r(most)}};
}

// A symbol search that no earlier call asked (no answer from a cache).
Json symbols_query(int n) {
  Json args = Json::object();
  args["action"] = "symbols";
  args["query"] = fmt::format("use_{}%", n);
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Tool-call latency during a save that binds many files again"};
  int dependents = 5000;
  int calls = 41;
  std::string workdir_arg;
  app.add_option("--dependents", dependents, "Files using the module's class");
  app.add_option("--calls", calls, "Method calls per dependent file (the last one is the method the save adds)");
  app.add_option("--workdir", workdir_arg, "Work here (emptied first) instead of a temporary directory");
  bool poll_callers = true;
  app.add_option("--poll-callers", poll_callers,
                 "Poll the new method's callers back to back during the save (true); false leaves the worker to the "
                 "search client alone");
  std::string log_level;
  app.add_option("--log", log_level, "Write the service's log at this level to standard error");
  CLI11_PARSE(app, argc, argv);
  if (!log_level.empty()) bench::log_to_stderr(log_level);
  calls = std::max(calls, 2);

  fs::path work;
  if (workdir_arg.empty()) {
    std::string templ = (fs::temp_directory_path() / "save-stall-bench-XXXXXX").string();
    if (!::mkdtemp(templ.data())) return 1;
    work = templ;
  } else {
    work = fs::absolute(workdir_arg);
    fs::remove_all(work);
    fs::create_directories(work);
  }
  const fs::path root = work / "repo";
  const int defined = calls - 1;  // the save adds m<defined>
  write_text(root / "core" / "base.py", base_module(defined));
  for (int i = 0; i < dependents; ++i) {
    write_text(root / "app" / fmt::format("d{:05}.py", i),
               fmt::format("from core.base import Base\n\n\ndef use_{}(b):\n{}", i, method_names(calls, "    ")));
  }
  if (std::system(fmt::format("git -C '{}' init -q && git -C '{}' add -A && git -C '{}' -c user.email=b@b -c "
                              "user.name=b commit -qm tree",
                              root.string(), root.string(), root.string())
                      .c_str()) != 0) {
    std::cerr << "git failed\n";
    return 1;
  }
  ::setenv("XDG_CONFIG_HOME", (work / "config").c_str(), 1);
  ::setenv("ZELTO_DEBOUNCE_MS", std::to_string(kDebounceMs).c_str(), 1);

  rt::Loop worker_loop;
  worker_loop.start();
  auto worker = std::make_unique<zn::RepoWorker>(fs::canonical(root));
  worker_loop.call(worker->start());
  const pid_t worker_loop_tid = worker_loop.call([]() -> rt::Awaitable<pid_t> { co_return ::gettid(); }());
  const pid_t client_tid = ::gettid();
  std::atomic<pid_t> poller_tid{0};

  Json out = Json::object();
  out["dependents"] = dependents;
  out["calls_per_file"] = calls;
  // The callers poller's figures: its calls, and when all callers were listed.
  bench::Samples callers_calls;
  double all_callers_ms = -1;
  double all_callers_cpu_s = -1;
  rt::Loop client_loop;
  client_loop.run_until_complete([&]() -> rt::Awaitable<void> {
    Client client = co_await connect(worker->socket_path);
    auto ready = [&]() -> rt::Awaitable<bool> {
      Json args = Json::object();
      args["action"] = "check";
      auto text = co_await call(client, "status", std::move(args));
      co_return text && zn::kit::json_loads(*text).value("status", std::string()) == "ready";
    };
    auto bound = [&]() -> rt::Awaitable<bool> {
      Json args = Json::object();
      args["action"] = "definition";
      args["query"] = fmt::format("m{}", defined);
      auto text = co_await call(client, "search", std::move(args));
      co_return text && text->find("core/base.py") != std::string::npos;
    };
    while (!co_await ready()) co_await rt::sleep(std::chrono::milliseconds(100));
    // The first pass's report is written after the status reads ready: the
    // save waits for it, so its time is the save's own, not shared with the
    // report's queries and git logs.
    const fs::path report = root / "memory" / "codebase-index" / "REPORT.md";
    while (!fs::exists(report)) co_await rt::sleep(std::chrono::milliseconds(50));
    // The new method's name, as the index names m0's.
    std::string new_fqn;
    {
      Json args = Json::object();
      args["action"] = "definition";
      args["query"] = "m0";
      auto text = co_await call(client, "search", std::move(args));
      const Json found = text ? zn::kit::json_loads(*text) : Json::object();
      for (const Json& d : found.value("definitions", Json::array())) {
        const std::string fqn = d.value("fqn", std::string());
        if (fqn.size() > 2 && fqn.compare(fqn.size() - 3, 3, ".m0") == 0) {
          new_fqn = fqn.substr(0, fqn.size() - 2) + fmt::format("m{}", defined);
          break;
        }
      }
      if (new_fqn.empty()) throw std::runtime_error("no definition of m0 found");
    }

    // Before: searches on a quiet worker.
    bench::Samples quiet;
    for (int i = 0; i < 300; ++i) {
      const auto start = bench::Clock::now();
      co_await call(client, "search", symbols_query(i % dependents));
      quiet.add(bench::ms_since(start));
    }

    // The save, then calls until the method is defined and the status is
    // ready again.
    write_text(root / "core" / "base.py", base_module(defined + 1));
    const auto saved = bench::Clock::now();
    const double cpu_at_save = cpu_seconds();
    const std::map<pid_t, double> threads_at_save = thread_cpu_seconds();
    std::map<pid_t, double> threads_at_done;
    std::thread callers_poller([&, socket = worker->socket_path] {
      if (!poll_callers) return;
      poller_tid = ::gettid();
      rt::Loop poll_loop;
      poll_loop.run_until_complete([&]() -> rt::Awaitable<void> {
        Client poller = co_await connect(socket);
        Json args = Json::object();
        args["action"] = "callers";
        args["fqn"] = new_fqn;
        args["limit"] = 1;
        while (bench::ms_since(saved) < 120000) {
          const auto start = bench::Clock::now();
          auto text = co_await call(poller, "symbol", args, true);
          callers_calls.add(bench::ms_since(start));
          const Json page = text ? zn::kit::json_loads(*text) : Json::object();
          if (page.value("total_count", int64_t{0}) >= dependents) {
            all_callers_ms = bench::ms_since(saved);
            all_callers_cpu_s = cpu_seconds() - cpu_at_save;
            threads_at_done = thread_cpu_seconds();
            break;
          }
        }
        co_await poller.protocol->close();
      }());
    });
    bench::Samples during;
    bool seen = false;
    for (int i = 0;; ++i) {
      const auto start = bench::Clock::now();
      if (i % 10 == 9) {
        const bool is_ready = co_await ready();
        during.add(bench::ms_since(start));
        if (seen && is_ready) break;
        continue;
      }
      if (i % 10 == 8) {
        seen = seen || co_await bound();
      } else {
        co_await call(client, "search", symbols_query((300 + i) % dependents));
      }
      during.add(bench::ms_since(start));
      if (!log_level.empty() && during.ms.back() > 50) {
        std::cerr << fmt::format("slow call: {:.0f} ms, ended {:.0f} ms after the save\n", during.ms.back(),
                                 bench::ms_since(saved));
      }
      if (bench::ms_since(saved) > 120000) break;
    }
    const double ready_ms = bench::ms_since(saved);
    const double ready_cpu_s = cpu_seconds() - cpu_at_save;
    callers_poller.join();
    out["quiet"] = latencies(quiet);
    out["during_save"] = latencies(during);
    out["save_to_ready_ms"] = std::round(ready_ms - static_cast<double>(kDebounceMs));
    out["save_to_all_callers_ms"] =
        all_callers_ms < 0 ? Json(nullptr) : Json(std::round(all_callers_ms - static_cast<double>(kDebounceMs)));
    out["callers_calls"] = latencies(callers_calls);
    // CPU the process spent from the save (what the save's work and the
    // calls answered meanwhile share when cores are few).
    out["cpu_s_to_ready"] = std::round(ready_cpu_s * 100) / 100;
    out["cpu_s_to_all_callers"] =
        all_callers_cpu_s < 0 ? Json(nullptr) : Json(std::round(all_callers_cpu_s * 100) / 100);
    // The same window by thread: the worker's event loop (answering the
    // calls), the two clients, and every other thread (the save's own work
    // on the worker's pools).
    if (!threads_at_done.empty()) {
      double loop = 0, clients = 0, others = 0;
      for (const auto& [tid, seconds] : threads_at_done) {
        const auto before = threads_at_save.find(tid);
        const double used = seconds - (before == threads_at_save.end() ? 0.0 : before->second);
        if (tid == worker_loop_tid) {
          loop += used;
        } else if (tid == client_tid || tid == poller_tid.load()) {
          clients += used;
        } else {
          others += used;
        }
      }
      const auto r2 = [](double v) { return std::round(v * 100) / 100; };
      out["cpu_s_to_all_callers_by_thread"] =
          Json{{"worker_loop", r2(loop)}, {"clients", r2(clients)}, {"others", r2(others)}};
    }
    co_await client.protocol->close();
  }());

  worker_loop.call(worker->stop());
  worker_loop.call([&]() -> rt::Awaitable<void> {
    worker.reset();
    co_return;
  }());
  worker_loop.stop();

  // The index after the save against a clean index of the same tree.
  {
    auto live = zn::create_repository(root / "memory" / "codebase-index" / "index.db");
    const std::vector<std::string> got = zn::testing::index_rows(live->db());
    live->close();
    auto clean = zn::create_repository(work / "clean.db");
    zn::IndexerOptions options;
    options.refresh_report = false;
    options.error_log_path = work / "clean-errors.jsonl";
    {
      zn::Indexer indexer(*clean, root, options);
      rt::Loop loop;
      loop.run_until_complete(indexer.full_index());
    }
    const std::vector<std::string> expected = zn::testing::index_rows(clean->db());
    clean->close();
    std::vector<std::string> differ;
    std::set_symmetric_difference(got.begin(), got.end(), expected.begin(), expected.end(),
                                  std::back_inserter(differ));
    out["rows"] = got.size();
    out["rows_differing_from_clean"] = differ.size();
  }
  cpu_set_t usable;
  CPU_ZERO(&usable);
  out["cores"] = ::sched_getaffinity(0, sizeof(usable), &usable) == 0 ? CPU_COUNT(&usable) : 0;
  out["loadavg"] = load_average();
  std::cout << zn::kit::json_dumps(out) << std::endl;
  if (workdir_arg.empty()) fs::remove_all(work);
  return 0;
}
