// The framed transport on one loop over a real socket pair: JSON-RPC round
// trips (request, response), one-way notifications written back to back,
// and bulk frames of 1 MiB. Prints one JSON line with the machine's core
// count and load average beside the figures.
//
// Usage: transport_bench [round trips (20000)] [notifications (100000)]
//        [bulk frames (200)]
#include <asio/local/connect_pair.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "kit/json.hpp"
#include "runtime/async.hpp"
#include "transport/protocol.hpp"

namespace rt = zn::rt;
using zn::kit::Json;
using namespace zn::transport;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The fallback applies only when the argument is absent; text that does not start with a number
// parses as 0.
long arg(int argc, char** argv, int index, long fallback) {
  return argc > index ? std::strtol(argv[index], nullptr, 10) : fallback;
}

// The one-minute average; -1.0 marks that the system gave no sample, so it can't be mistaken for
// an idle machine.
double load_average() {
  double load[1] = {0.0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

struct Ends {
  FramedProtocol client;
  FramedProtocol server;
};

// Both ends run on the same io_context, so one thread drives the sender and the receiver in turn
// and the figures include both sides' work.
Ends connected_pair(asio::io_context& io) {
  UnixSocket a(io), b(io);
  asio::local::connect_pair(a, b);
  auto [ar, aw] = open_stream(std::move(a));
  auto [br, bw] = open_stream(std::move(b));
  return {FramedProtocol(ar, aw), FramedProtocol(br, bw)};
}

// Echoes the params back under the request's own id, which is what lets the client match the
// response. It ends after count requests, so the caller must send exactly that many for the join
// to finish.
rt::Awaitable<void> answer(FramedProtocol& server, long count) {
  for (long i = 0; i < count; ++i) {
    std::optional<Json> request = co_await server.receive(std::nullopt);
    co_await server.send_response((*request)["id"], (*request)["params"]);
  }
}

// The client's receiving half: it hands each response to the protocol, which completes the
// send_request waiting for it.
rt::Awaitable<void> route(FramedProtocol& client, long count) {
  for (long i = 0; i < count; ++i) {
    std::optional<Json> message = co_await client.receive(std::nullopt);
    client.handle_response(*message);
  }
}

// Both helper tasks must be running before the first request, since each send_request is awaited
// until its response has been routed back. One request is in flight at a time, so this measures
// latency, not throughput.
rt::Awaitable<double> round_trips(Ends& ends, long count) {
  auto executor = co_await asio::this_coro::executor;
  rt::Task<void> server = rt::spawn(executor, answer(ends.server, count));
  rt::Task<void> reader = rt::spawn(executor, route(ends.client, count));
  Json params = Json::parse(R"({"query": "symbol", "limit": 20})");
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) co_await ends.client.send_request("search", params);
  // Taken before the joins, so winding down the helpers is not counted.
  const double seconds = seconds_since(start);
  co_await server.join();
  co_await reader.join();
  co_return seconds;
}

rt::Awaitable<void> receive_all(FramedProtocol& peer, long count) {
  for (long i = 0; i < count; ++i) co_await peer.receive(std::nullopt);
}

rt::Awaitable<double> one_way(Ends& ends, long count, Json params) {
  auto executor = co_await asio::this_coro::executor;
  rt::Task<void> reader = rt::spawn(executor, receive_all(ends.client, count));
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) co_await ends.server.send_notification("status.update", params);
  // The clock stops only once the peer has received the last frame; stopping after the last send
  // would leave out frames still buffered in the socket.
  co_await reader.join();
  co_return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const long trips = arg(argc, argv, 1, 20000);
  const long notifications = arg(argc, argv, 2, 100000);
  const long bulk = arg(argc, argv, 3, 200);
  const double load_before = load_average();

  // Declared before the pairs, so it is destroyed after the sockets that use its context.
  rt::Loop loop;
  Ends a = connected_pair(loop.context());
  const double trip_s = loop.run_until_complete(round_trips(a, trips));

  Ends b = connected_pair(loop.context());
  Json small = Json::parse(R"({"state": "indexing", "files_done": 1234, "files_total": 5678})");
  const double notify_s = loop.run_until_complete(one_way(b, notifications, small));

  Ends c = connected_pair(loop.context());
  Json big = Json::object();
  // 1 << 20 is 1,048,576 bytes, so each frame carries 1 MiB of fill and frames per second reads
  // directly as MiB per second.
  big["fill"] = std::string(1 << 20, 'x');
  const double bulk_s = loop.run_until_complete(one_way(c, bulk, big));

  Json out = Json::object();
  out["cores"] = std::thread::hardware_concurrency();
  out["load1"] = load_before;
  out["round_trips"] = trips;
  // Seconds to microseconds per trip: 20000 trips in 1 s give 50.
  out["round_trip_us"] = trip_s / static_cast<double>(trips) * 1e6;
  out["notifications"] = notifications;
  out["notifications_per_s"] = static_cast<double>(notifications) / notify_s;
  out["bulk_frames"] = bulk;
  out["bulk_mib_per_s"] = static_cast<double>(bulk) / bulk_s;
  std::cout << zn::kit::json_dumps(out) << std::endl;
  return 0;
}
