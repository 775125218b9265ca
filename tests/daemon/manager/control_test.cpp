// The daemon's life and its control socket, in process over real sockets:
// start beside another daemon, stale state, the stop in every situation, the
// supervised loops, dispatch and error replies, malformed frames, the
// daemon.* methods and the rebind of a dead control listener.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "daemon/manager/fixture.hpp"
#include "kit/json.hpp"
#include "support/request_ids.hpp"
#include "transport/loop_fixture.hpp"

namespace zn::daemon {
namespace {

// Covers one life: start over a leftover record, refuse a second daemon, stop, stop again. The
// manager is made unstarted so that the leftover record can be planted before start() reads the
// state file.
TEST_F(DaemonTest, StartStopAndTheStateFileAcrossALife) {
  // A record left "running" by a killed daemon, with a dead socket file.
  DaemonManager& manager = make_manager({}, false);
  DaemonState stale;
  stale.status = "running";
  // The case needs a pid with no live process behind it, since start() must judge the recorded
  // daemon dead and log this same number.
  stale.pid = 999999;
  stale.started_at = "2026-01-01T00:00:00";
  stale.workers["/gone"] = {{"socket_path", "/tmp/gone.sock"}, {"started_at", "2026-01-01T00:00:00"}};
  manager.save_state(stale);

  log::ScopedCapture capture;
  EXPECT_TRUE(run(manager.start()));
  EXPECT_TRUE(logged(capture, "Stale state from dead daemon (PID 999999), cleaning up", log::WARNING));
  DaemonState state = manager.load_state();
  EXPECT_EQ(state.status, "running");
  EXPECT_EQ(state.pid, ::getpid());
  EXPECT_EQ(state.identity, manager.identity());
  EXPECT_EQ(manager.identity().size(), 36u);
  EXPECT_TRUE(state.workers.contains("/gone"));  // kept until overwritten
  EXPECT_TRUE(socket_answers(manager.socket_path));

  // A second daemon in the same world refuses at once and touches nothing.
  {
    // Built without a worker factory, but under the environment overrides of the fixture, so it
    // meets the same lock, state file and socket as the first manager.
    DaemonManager second;
    second.set_file_logging_for_testing(false);
    try {
      run(second.start());
      ADD_FAILURE() << "a second daemon started";
    } catch (const DaemonAlreadyRunningError& e) {
      EXPECT_STREQ(e.what(), "Daemon singleton lock is held by a running daemon");
    }
    // A refused start must not leave the second manager believing it owns the lock.
    EXPECT_FALSE(second.holds_singleton_lock());
  }
  EXPECT_EQ(manager.load_state().pid, ::getpid());
  EXPECT_TRUE(socket_answers(manager.socket_path));

  // Read before the stop, because stop() clears pid, identity and workers from the record but must
  // keep started_at. The dereference relies on a running daemon having recorded the time.
  const std::string started = *manager.load_state().started_at;
  EXPECT_TRUE(run(manager.stop()));
  state = manager.load_state();
  EXPECT_EQ(state.status, "stopped");
  EXPECT_FALSE(state.pid);
  EXPECT_FALSE(state.identity);
  EXPECT_TRUE(state.workers.empty());
  EXPECT_EQ(state.started_at, started);
  // symlink_status does not follow links, so even a dangling symlink left at the socket path would
  // count as existing and fail the check.
  EXPECT_FALSE(fs::exists(fs::symlink_status(manager.socket_path)));
  EXPECT_FALSE(manager.holds_singleton_lock());

  // A fresh capture keeps the lines of the first stop out of the check on the second, which must
  // succeed without doing anything.
  log::ScopedCapture again;
  EXPECT_TRUE(run(manager.stop()));
  EXPECT_TRUE(logged(again, "Daemon already stopped", log::INFO));
  // The fixture's destructor stops any manager it still holds. Dropping this one here avoids a
  // further stop() after the two already tested.
  manager_.reset();
}

TEST_F(DaemonTest, StopOfAManagerThatNeverStarted) {
  struct Case {
    const char* name;
    // Absent means that the case runs with no state file at all.
    std::optional<DaemonState> file;
    const char* log;
  };
  DaemonState other;
  other.status = "running";
  // The pid must differ from that of the test process: that difference is what makes stop() treat
  // the record as someone else's and leave it alone.
  other.pid = 1;
  const std::vector<Case> cases = {{"no file", std::nullopt, "Daemon already stopped"},
                                   {"another daemon's record", other, "Not the recorded daemon (state PID 1, own PID"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonManager manager;
    // The managers of all cases resolve to the same state file, so it is cleared first and each
    // case sees only what it writes itself.
    fs::remove(manager.state_file);
    if (c.file) manager.save_state(*c.file);
    const std::string before = c.file ? render_state_file(*c.file) : std::string();
    log::ScopedCapture capture;
    EXPECT_TRUE(run(manager.stop()));
    EXPECT_TRUE(logged(capture, c.log));
    if (c.file) {
      // Both sides are rendered from a DaemonState, so this compares the recorded values and not
      // the raw bytes of the file.
      EXPECT_EQ(render_state_file(manager.load_state()), before);  // not touched
    }
    run(manager.wait_for_shutdown());  // no event: returns at once
  }
}

TEST_F(DaemonTest, StopTearsDownEvenWhenTheStateFileWasDeleted) {
  DaemonManager& manager = make_manager();
  const fs::path repo = make_repo("a");
  // The worker is started through the control socket, so the running manager holds it in memory;
  // that is what stop() has to work from once the file is gone.
  const Json started = result("worker.start", {{"repo_path", repo.string()}});
  const std::string worker_socket = started["socket_path"];
  fs::remove(manager.state_file);

  EXPECT_TRUE(run(manager.stop()));
  // The file said nothing, yet the workers, the socket and the lock are gone.
  EXPECT_FALSE(socket_answers(worker_socket));
  EXPECT_FALSE(socket_answers(manager.socket_path));
  EXPECT_FALSE(manager.holds_singleton_lock());
  // One worker was started, so one stop is due: 0 would mean it was left running, 2 that it was
  // torn down twice.
  EXPECT_EQ(script_->stops, 1);
  manager_.reset();
}

TEST_F(DaemonTest, ControlSocketHeldByAnotherServer) {
  DaemonManager& manager = make_manager({}, false);
  // The squatter is a bare socket server that takes no singleton lock. start() therefore gets past
  // the lock and has to notice the live server at the socket path itself, which is why the message
  // differs from the one for a held lock.
  transport::SocketTransport squatter(manager.socket_path);
  auto serve = [](transport::SocketTransport& t) -> rt::Awaitable<void> {
    // The handler does nothing with a connection; it is enough that the socket accepts one.
    transport::SocketTransport::ClientHandler ignore =
        [](transport::StreamReader, transport::StreamWriter) -> rt::Awaitable<void> { co_return; };
    co_await t.start_server(std::move(ignore));
  };
  run(serve(squatter));
  try {
    run(manager.start());
    ADD_FAILURE() << "started beside a live server";
  } catch (const DaemonAlreadyRunningError& e) {
    EXPECT_EQ(std::string(e.what()), manager.socket_path + " already served");
  }
  // The lock was taken before the socket was found in use, so the failed start has to give it back
  // or no later daemon could start.
  EXPECT_FALSE(manager.holds_singleton_lock());
  // Loading without a state file yields "stopped". A "running" here would mean that start()
  // recorded itself before it had the socket.
  EXPECT_EQ(manager.load_state().status, "stopped");  // nothing written
  run(squatter.stop_server());
  manager_.reset();
}

TEST_F(DaemonTest, SupervisorRestartsAFailingLoopThreeTimes) {
  DaemonManager& manager = make_manager({}, false);
  int runs = 0;
  // The captured reference lives in the closure and not in the coroutine frame, so the function
  // object is kept in a named variable that outlives the run.
  std::function<rt::Awaitable<void>()> failing = [&runs]() -> rt::Awaitable<void> {
    ++runs;
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine. Without it the body would be a plain
    // function that throws when called instead of when awaited.
    co_return;
  };
  log::ScopedCapture capture;
  run(manager._run_with_restart(failing, "health_check", 3, 0.0));
  // One first run plus three restarts gives 4; the fourth failure finds the restarts used up and
  // is logged as giving up.
  EXPECT_EQ(runs, 4);
  EXPECT_TRUE(logged(capture, "Task health_check failed, restarting (attempt 1/3)", log::ERROR));
  EXPECT_TRUE(logged(capture, "Task health_check failed, restarting (attempt 3/3)", log::ERROR));
  EXPECT_TRUE(logged(capture, "Task health_check failed after 3 restarts, giving up", log::ERROR));

  runs = 0;
  std::function<rt::Awaitable<void>()> fine = [&runs]() -> rt::Awaitable<void> {
    ++runs;
    co_return;
  };
  run(manager._run_with_restart(fine, "cleanup", 3, 0.0));
  // A loop that returns normally counts as finished and is not restarted, so a single run is
  // expected.
  EXPECT_EQ(runs, 1);
  manager_.reset();
}

TEST_F(DaemonTest, DispatchAndErrorReplies) {
  config::DaemonConfig settings;
  settings.max_workers = Json(7);
  DaemonManager& manager = make_manager(settings);
  // No case in the table uses id 2, so a pong with that id can only answer this follow-up ping.
  const Json ping = {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "ping"}};
  struct Case {
    const char* name;
    Json request;
    Json reply;  // null: no reply; the ping after it must come next
  };
  const std::vector<Case> cases = {
      {"ping",
       {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}},
       {{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"pong", true}}}}},
      {"text id",
       {{"id", "abc"}, {"method", "ping"}},
       {{"jsonrpc", "2.0"}, {"id", "abc"}, {"result", {{"pong", true}}}}},
      {"notification", {{"method", "ping"}}, nullptr},
      {"null id",
       {{"id", nullptr}, {"method", "ping"}},
       {{"jsonrpc", "2.0"},
        {"id", nullptr},
        {"error", {{"code", -32600}, {"message", "Invalid Request: an id must be a string or a 64-bit integer"}}}}},
      {"null id never runs",
       {{"id", nullptr}, {"method", "daemon.stop"}},
       {{"jsonrpc", "2.0"},
        {"id", nullptr},
        {"error", {{"code", -32600}, {"message", "Invalid Request: an id must be a string or a 64-bit integer"}}}}},
      {"unknown notification", {{"method", "bogus"}}, nullptr},
      {"no method",
       {{"id", 3}},
       {{"jsonrpc", "2.0"}, {"id", 3}, {"error", {{"code", -32601}, {"message", "Method not found: None"}}}}},
      {"unknown method",
       {{"id", 4}, {"method", "bogus"}},
       {{"jsonrpc", "2.0"}, {"id", 4}, {"error", {{"code", -32601}, {"message", "Method not found: bogus"}}}}},
      {"case counts",
       {{"id", 4}, {"method", "Ping"}},
       {{"jsonrpc", "2.0"}, {"id", 4}, {"error", {{"code", -32601}, {"message", "Method not found: Ping"}}}}},
      {"a response",
       {{"id", 9}, {"result", 1}},
       {{"jsonrpc", "2.0"}, {"id", 9}, {"error", {{"code", -32601}, {"message", "Method not found: None"}}}}},
      {"missing repo_path",
       {{"id", 5}, {"method", "worker.stop"}},
       {{"jsonrpc", "2.0"}, {"id", 5}, {"error", {{"code", -32602}, {"message", "repo_path is required"}}}}},
      {"params null",
       {{"id", 6}, {"method", "worker.stop"}, {"params", nullptr}},
       {{"jsonrpc", "2.0"}, {"id", 6}, {"error", {{"code", -32603}, {"message", "Internal server error"}}}}},
      {"repo_path not text",
       {{"id", 7}, {"method", "worker.start"}, {"params", {{"repo_path", true}}}},
       {{"jsonrpc", "2.0"}, {"id", 7}, {"error", {{"code", -32603}, {"message", "Internal server error"}}}}},
      {"list ignores params",
       {{"id", 8}, {"method", "worker.list"}, {"params", {{"x", 1}}}},
       {{"jsonrpc", "2.0"}, {"id", 8}, {"result", {{"workers", Json::array()}}}}},
  };
  // All on one connection: replies come in order, and nothing is sent for
  // a notification (the ping after it is the next frame).
  std::vector<Json> requests;
  for (const Case& c : cases) {
    requests.push_back(c.request);
    // exchange() reads a reply only for requests that carry an id, so a notification adds none and
    // its ping adds one. The 14 cases with 2 notifications make 16 requests and 14 replies, one
    // per case, which lets the loop below walk both lists in step.
    if (c.reply.is_null()) requests.push_back(ping);
  }
  log::ScopedCapture capture;
  const std::vector<std::optional<Json>> replies = run(exchange(manager.socket_path, requests));
  size_t next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(next, replies.size());
    // exchange() stores an absent reply when the daemon closes the connection or breaks the
    // protocol, so this is asserted before the dereference below.
    ASSERT_TRUE(replies[next].has_value());
    const Json pong = {{"jsonrpc", "2.0"}, {"id", 2}, {"result", {{"pong", true}}}};
    EXPECT_EQ(*replies[next], c.reply.is_null() ? pong : c.reply);
    ++next;
  }
  EXPECT_FALSE(manager.shutdown_requested());  // the daemon.stop under a null id never ran
  // The client only sees "Internal server error"; the log is where the failing method is named.
  EXPECT_TRUE(logged(capture, "Handler error for worker.stop", log::ERROR));
  // A message with a result but no method is logged as a stray response and still gets the "Method
  // not found: None" reply checked above.
  EXPECT_TRUE(logged(capture, "Received response for unknown request: 9", log::WARNING));

  const Json status = result("daemon.status");
  std::vector<std::string> keys;
  for (const auto& [k, v] : status.items()) keys.push_back(k);
  // Comparing the keys as a list pins their order in the reply as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "pid", "started_at", "worker_count", "max_workers"}));
  EXPECT_EQ(status["status"], "running");
  EXPECT_EQ(status["pid"], ::getpid());
  EXPECT_EQ(status["max_workers"], 7);

  // With the file gone or broken the live counts still show; a broken file no
  // longer turns every status request into an internal error.
  fs::remove(manager.state_file);
  // status, pid and started_at come from the state file and fall back to a stopped daemon's
  // values, while worker_count and max_workers come from the manager itself, hence the 7 set
  // above.
  EXPECT_EQ(
      result("daemon.status"),
      (Json{
          {"status", "stopped"}, {"pid", nullptr}, {"started_at", nullptr}, {"worker_count", 0}, {"max_workers", 7}}));
  // This is valid JSON of the wrong shape, a list instead of an object. The temporary stream is
  // flushed and closed at the end of the statement, before the next request reads the file.
  std::ofstream(manager.state_file) << "[1, 2, 3]";
  EXPECT_EQ(result("daemon.status")["status"], "stopped");
}

// The control socket answers an id only as it was sent: every form, as raw
// frames on one connection.
TEST_F(DaemonTest, RequestIdsAreEchoedExactlyOrTheRequestRefused) {
  DaemonManager& manager = make_manager();
  auto body = [](std::string socket) -> rt::Awaitable<std::vector<Json>> {
    transport::SocketTransport client(socket);
    auto [reader, writer] = co_await client.connect(5.0);
    std::vector<Json> replies;
    for (const testing::RequestIdCase& c : testing::request_id_cases()) {
      // The id goes out as literal text inside a hand-made frame, because building the request as
      // a Json value could already change how the id is written.
      writer.write(testing::frame_bytes(testing::ping_with_id(c.literal)));
      std::optional<Json> reply = co_await transport::read_message(reader, 5.0);
      // A missing reply still takes a place in the list, so the later replies keep the index of
      // their case.
      replies.push_back(reply ? *reply : Json("no reply"));
    }
    co_await client.close();
    co_return replies;
  };
  const std::vector<Json> replies = run(body(manager.socket_path));
  ASSERT_EQ(replies.size(), testing::request_id_cases().size());
  for (size_t i = 0; i < replies.size(); ++i) {
    const testing::RequestIdCase& c = testing::request_id_cases()[i];
    SCOPED_TRACE(c.name);
    if (c.echo != nullptr) {
      // The id is compared as serialized text, so a number that came back equal in value but
      // written differently would still fail.
      EXPECT_EQ(kit::json_dumps(replies[i]["id"]), c.echo) << replies[i].dump();
      EXPECT_EQ(replies[i]["result"], (Json{{"pong", true}})) << replies[i].dump();
    } else {
      // A refused id is not repeated: the reply carries a null id with the Invalid Request code.
      EXPECT_TRUE(replies[i]["id"].is_null()) << replies[i].dump();
      EXPECT_EQ(replies[i]["error"]["code"], -32600) << replies[i].dump();
    }
  }
}

TEST_F(DaemonTest, MalformedFramesEndOnlyTheirConnection) {
  DaemonManager& manager = make_manager();
  struct Case {
    const char* name;
    std::string frame;
    // Whether the daemon logs a "Client error" for this input. A null frame and a bare disconnect
    // end the connection without one.
    bool client_error;
  };
  const std::vector<Case> cases = {
      {"array", testing::frame_bytes("[1, 2]"), true},
      {"null", testing::frame_bytes("null"), false},
      {"not json", testing::frame_bytes("{nope"), true},
      {"empty frame", std::string(4, '\0'), true},
      {"connected and closed", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One capture per case, so the connect, error and disconnect lines found below belong to this
    // connection.
    log::ScopedCapture capture;
    auto probe = [](std::string socket, std::string bytes) -> rt::Awaitable<bool> {
      transport::SocketTransport client(socket);
      auto [reader, writer] = co_await client.connect(5.0);
      // Empty bytes stand for a client that leaves without sending anything; there is no reply to
      // judge, so the probe just succeeds.
      if (bytes.empty()) {
        co_await client.close();
        co_return true;
      }
      writer.write(bytes);
      // The daemon closes the connection without a reply.
      std::optional<Json> reply = co_await transport::read_message(reader, 5.0);
      co_await client.close();
      co_return !reply.has_value();
    };
    EXPECT_TRUE(run(probe(manager.socket_path, c.frame)));
    // The daemon logs the disconnection once the connection's task ends.
    EXPECT_TRUE(eventually([&] { return logged(capture, "Client disconnected: pid ", log::DEBUG); }));
    EXPECT_TRUE(logged(capture, "Client connected: pid ", log::DEBUG));
    EXPECT_EQ(logged(capture, "Client error: ", log::ERROR), c.client_error);
  }
  EXPECT_EQ(result("ping"), (Json{{"pong", true}}));  // the daemon serves on
}

TEST_F(DaemonTest, DaemonStopAnswersThenTheMainFlowStops) {
  DaemonManager& manager = make_manager();
  // daemon.stop only sets the shutdown event and answers. The teardown is left to whoever waits on
  // that event, which is why the reply can still be delivered.
  EXPECT_EQ(result("daemon.stop"), (Json{{"status", "stopping"}}));
  run(manager.wait_for_shutdown());  // returns: the event is set
  // A notification stops the daemon just the same.
  run(manager.stop());
  // The reference `manager` dangles from here on; the second half uses `again`.
  manager_.reset();
  DaemonManager& again = make_manager();
  EXPECT_FALSE(again.shutdown_requested());
  run(exchange(again.socket_path, {Json{{"method", "daemon.stop"}}}));
  // A notification gets no reply, so nothing tells when it was handled; the flag is polled while
  // the loop runs the daemon's side.
  EXPECT_TRUE(eventually([&] { return again.shutdown_requested(); }));
}

TEST_F(DaemonTest, DeadControlListenerIsReboundOrTheDaemonGivesUp) {
  DaemonManager& manager = make_manager();
  log::ScopedCapture capture;
  run(manager._ensure_control_server());  // serving: nothing happens
  EXPECT_EQ(manager.control_rebind_failures(), 0);
  // All messages about the rebind share this prefix, so its absence shows that a healthy listener
  // was left alone.
  EXPECT_FALSE(logged(capture, "Control socket"));

  manager.kill_control_listener_for_testing();
  run(manager._ensure_control_server());
  EXPECT_TRUE(logged(capture, "Control socket listener died; attempting rebind", log::ERROR));
  EXPECT_TRUE(logged(capture, "Control socket rebound successfully", log::INFO));
  // The request connects to the unchanged socket path, so it proves that the new listener really
  // serves there.
  EXPECT_EQ(result("ping"), (Json{{"pong", true}}));

  // A socket directory that is no longer private makes every bind fail.
  const fs::path socket_dir = fs::path(manager.socket_path).parent_path();
  // One failed rebind: the listener is killed, the directory is opened to its group during the
  // attempt, then made private again so that the next attempt outside the cycle can succeed.
  auto fail_cycle = [&] {
    manager.kill_control_listener_for_testing();
    ::chmod(socket_dir.c_str(), 0750);
    run(manager._ensure_control_server());
    ::chmod(socket_dir.c_str(), 0700);
  };
  fail_cycle();
  fail_cycle();
  EXPECT_EQ(manager.control_rebind_failures(), 2);
  // The last cycle left the listener dead but the directory private, so this call rebinds and
  // clears the count of failures.
  run(manager._ensure_control_server());  // failure, failure, success
  EXPECT_EQ(manager.control_rebind_failures(), 0);
  fail_cycle();
  // The count restarts at 1. Had the success not cleared it, the two earlier failures would make
  // this the third and shut the daemon down too soon.
  EXPECT_EQ(manager.control_rebind_failures(), 1);
  fail_cycle();
  fail_cycle();
  // Three failures in a row reach the limit, and the daemon asks for its own shutdown instead of
  // running on without a control socket.
  EXPECT_EQ(manager.control_rebind_failures(), 3);
  EXPECT_TRUE(logged(capture, "Control socket rebind failed (1/3)", log::ERROR));
  EXPECT_TRUE(logged(capture, "Control socket rebind failed (3/3)", log::ERROR));
  EXPECT_TRUE(logged(capture, "Control socket cannot be rebound; shutting down so a fresh daemon can take over"));
  run(manager.wait_for_shutdown());  // the event is set
}

}  // namespace
}  // namespace zn::daemon
