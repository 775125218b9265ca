// A stand-in repository worker for tests of the daemon, the shim and the
// command line: it serves the repository's worker socket with the framed
// protocol and answers like a worker without touching any index.
//
// Chosen by the program's daemon only when the test-only environment variable
// NORVAK_TEST_WORKER is "echo" (default_worker_factory); in-process tests make
// it directly.
//
// What it answers, one message at a time per connection (as a worker does):
//   internal.ping -> internal.pong (rate-limited); internal.goodbye ends the
//   session; other internal.* are dropped.
//   initialize, notifications/initialized, ping, worker.status: as a worker.
//   tools/list: one tool, "echo". tools/call: "echo" returns its arguments as
//   indented JSON text; any other name an isError result.
//   The 14 tool names as direct methods: a "status.update" notification
//   first, then {"tool": name, "params": params} (for "status" with the
//   action "reindex": the "accepted" answer of a worker; with "check", the
//   JSON object of the test-only variable NORVAK_TEST_INDEX_STATUS when it
//   is set: the index state, counts and health a test has it report).
//   echo.sleep {"seconds"}: answers after that long (in-flight requests).
//   echo.hold: answers once echo.release came on any connection (a request
//   in flight for as long as a test needs); echo.release answers at once.
//   echo.close: closes the connection without an answer.
//   echo.goodbye: sends a goodbye, then closes.
//   echo.restart {"read"}: takes that many more messages without running
//   them, then answers with a restart's goodbye right behind, and closes.
//   anything else: -32601.
// stop() ends every connection after a goodbye, as a stopping worker does.
//
// Threads: the daemon's loop only.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "daemon/manager/manager.hpp"

namespace zn::daemon {

inline constexpr const char* WORKER_ENV_FOR_TESTING = "NORVAK_TEST_WORKER";
inline constexpr const char* INDEX_STATUS_ENV_FOR_TESTING = "NORVAK_TEST_INDEX_STATUS";
// Milliseconds (at most 10000) a stand-in worker's stop takes after its socket
// has closed, as a real worker's stop takes a while: the daemon that stops it
// is then seen stopping by its clients.
inline constexpr const char* STOP_DELAY_ENV_FOR_TESTING = "NORVAK_TEST_WORKER_STOP_DELAY_MS";

class EchoWorker : public ManagedWorker {
 public:
  explicit EchoWorker(const std::filesystem::path& repo_root);
  ~EchoWorker() override;

  rt::Awaitable<bool> start() override;
  rt::Awaitable<void> stop() override;
  std::optional<std::string> last_activity() const override;
  // A request is being answered now.
  bool answering() const override;

  const std::string& socket_path() const;
  // Test-only: closes the listener as if it had died (the socket file stays).
  void kill_listener_for_testing();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zn::daemon
