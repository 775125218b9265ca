// Tool-call round trips on a repository worker's socket, over a real index of
// a corpus (the Go standard library by default): one client making calls one
// after another (`status` check and `symbol` detail), then many clients at
// once. The worker runs on an event loop of its own thread, the clients on
// another, as a daemon and its shims would. Prints one JSON object with the
// percentiles, lost replies, the core count and the machine's load.
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corpus_index.hpp"
#include "daemon/worker/worker.hpp"
#include "kit/json.hpp"
#include "runtime/async.hpp"
#include "socket_client.hpp"
#include "storage/repository/repository.hpp"
#include "transport/protocol.hpp"
#include "transport/socket.hpp"

namespace {

using zn::kit::Json;
namespace rt = zn::rt;
namespace tp = zn::transport;

using bench::Client;
using bench::connect;

// One tools/call round trip; false when the reply is missing or not ours.
rt::Awaitable<bool> round_trip(Client& client, Json arguments, std::string tool) {
  const int64_t id = ++client.next_id;
  Json params{{"name", std::move(tool)}, {"arguments", std::move(arguments)}};
  Json request{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", std::move(params)}};
  co_await tp::write_message(client.protocol->writer, std::move(request));
  while (true) {
    auto reply = co_await client.protocol->receive(30.0);
    if (!reply) co_return false;
    if (reply->contains("method")) continue;  // pings and status updates
    co_return reply->value("id", Json(nullptr)) == Json(id) && reply->contains("result");
  }
}

double loadavg() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

Json percentiles(const bench::Samples& samples) {
  return Json{{"calls", samples.ms.size()},
              {"p50_ms", std::round(samples.pct(50) * 1000) / 1000},
              {"p99_ms", std::round(samples.pct(99) * 1000) / 1000}};
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Worker socket round-trip benchmark"};
  std::string repo_dir = "/usr/share/go-1.19/src";
  std::string workdir_arg;
  int single_calls = 2000;
  int clients_n = 50;
  int calls_per_client = 200;
  app.add_option("REPO_DIR", repo_dir, "Repository to index and serve");
  app.add_option("--workdir", workdir_arg, "Keep the copied repository and its index here (reused when present)");
  app.add_option("--single", single_calls, "Calls per tool of the single client");
  app.add_option("--clients", clients_n, "Concurrent clients");
  app.add_option("--calls", calls_per_client, "Calls per concurrent client");
  CLI11_PARSE(app, argc, argv);

  bench::CorpusIndex corpus(repo_dir, "", workdir_arg, "serve-bench-worker");
  const auto root = corpus.root();
  std::vector<std::string> fqns;
  {
    auto repo = zn::create_repository(corpus.db_path());
    for (const auto& row : repo->db().fetchall("SELECT fqn FROM symbols WHERE kind = 'function' ORDER BY id LIMIT 500")) {
      fqns.push_back(zn::as_text(row[0]));
    }
    repo->close();
  }
  if (fqns.empty()) fqns.push_back("fmt.Println");

  rt::Loop worker_loop;
  worker_loop.start();
  auto worker = std::make_unique<zn::RepoWorker>(root);
  worker_loop.call(worker->start());

  rt::Loop client_loop;
  Json out = Json::object();
  out["corpus"] = repo_dir;
  client_loop.run_until_complete([&]() -> rt::Awaitable<void> {
    Client client = co_await connect(worker->socket_path);
    // Wait until the worker's initial pass over the copy is over.
    for (int i = 0; i < 6000; ++i) {
      Json check_args{{"action", "check"}, {"poll", i}};
      const int64_t id = ++client.next_id;
      Json params{{"name", "status"}, {"arguments", check_args}};
      Json request{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", params}};
      co_await tp::write_message(client.protocol->writer, std::move(request));
      std::optional<Json> reply;
      do {
        reply = co_await client.protocol->receive(30.0);
      } while (reply && reply->contains("method"));
      if (!reply) break;
      Json report = zn::kit::json_loads((*reply)["result"]["content"][0]["text"].get<std::string>());
      if (report["status"] == "ready") break;
      co_await rt::sleep(std::chrono::milliseconds(100));
    }

    bench::Samples status_samples, symbol_samples;
    int lost = 0;
    for (int i = 0; i < single_calls; ++i) {
      // Arguments differ per call, so no call is answered from the cache.
      Json args{{"action", "check"}, {"n", i}};
      auto start = bench::Clock::now();
      if (!co_await round_trip(client, std::move(args), "status")) ++lost;
      status_samples.add(bench::ms_since(start));
    }
    for (int i = 0; i < single_calls; ++i) {
      Json args{{"action", "detail"}, {"fqn", fqns[static_cast<size_t>(i) % fqns.size()]}, {"n", i}};
      auto start = bench::Clock::now();
      if (!co_await round_trip(client, std::move(args), "symbol")) ++lost;
      symbol_samples.add(bench::ms_since(start));
    }
    out["single_status"] = percentiles(status_samples);
    out["single_symbol"] = percentiles(symbol_samples);
    out["single_lost"] = lost;

    // Many clients at once, each making its calls one after another.
    auto executor = co_await asio::this_coro::executor;
    auto shared = std::make_shared<bench::Samples>();
    auto lost_many = std::make_shared<int>(0);
    std::vector<rt::Task<void>> tasks;
    const auto wall = bench::Clock::now();
    for (int c = 0; c < clients_n; ++c) {
      // Parameters, not captures: the coroutine frame keeps its parameters,
      // while the lambda object holding captures goes after this iteration.
      auto body = [](std::string path, const std::vector<std::string>* names, int c, int calls,
                     std::shared_ptr<bench::Samples> shared, std::shared_ptr<int> lost_many) -> rt::Awaitable<void> {
        const auto& fqns = *names;
        const int calls_per_client = calls;
        Client mine = co_await connect(path);
        for (int i = 0; i < calls_per_client; ++i) {
          const bool status = i % 2 == 0;
          Json args = status ? Json{{"action", "check"}, {"c", c}, {"n", i}}
                             : Json{{"action", "detail"}, {"fqn", fqns[static_cast<size_t>(c * 7 + i) % fqns.size()]}};
          auto start = bench::Clock::now();
          const bool ok = co_await round_trip(mine, std::move(args), status ? "status" : "symbol");
          if (!ok) ++*lost_many;
          shared->add(bench::ms_since(start));
        }
        co_await mine.protocol->close();
      };
      tasks.push_back(rt::spawn(executor, body(worker->socket_path, &fqns, c, calls_per_client, shared, lost_many)));
    }
    for (auto& task : tasks) co_await task.join();
    Json many = percentiles(*shared);
    many["clients"] = clients_n;
    many["calls_per_client"] = calls_per_client;
    many["lost"] = *lost_many;
    many["wall_ms"] = std::round(bench::ms_since(wall));
    out["concurrent"] = many;
    co_await client.protocol->close();
  }());

  worker_loop.call(worker->stop());
  worker_loop.call([&]() -> rt::Awaitable<void> {
    worker.reset();
    co_return;
  }());
  worker_loop.stop();
  out["cores"] = std::thread::hardware_concurrency();
  out["loadavg_1m"] = loadavg();
  std::cout << zn::kit::json_dumps(out) << std::endl;
  return 0;
}
