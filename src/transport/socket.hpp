// Unix domain socket transport: where the daemon's and the workers' sockets
// live, serving a socket (optionally as a singleton), connecting to one,
// liveness probes and the removal of stale socket files.
//
// Safety rules kept here, for every socket the system serves or reaches:
//   1. Sockets live in a per-user directory, "<base>/zelto-norvak-<euid>"
//      (base /tmp), created 0700 and checked with lstat before use: a real
//      directory, owned by the effective uid, mode exactly 0700. Anything else
//      is refused with SocketDirError; it is never "repaired".
//   2. The socket file is chmod 0600 after bind and before listen; the
//      process-wide umask is never touched (other threads create files).
//   3. Both ends check the peer's uid with SO_PEERCRED: a server drops a
//      client of another uid, a client refuses a server of another uid.
//   4. A path always fits the 108-byte sun_path: the user part is cut in
//      bytes (on a character boundary) to make room.
//   5. A socket file is removed only when it is a socket (lstat, never
//      following a link), and before a bind only after a probe found nobody
//      answering, so a live server's path is never taken over.
//
// Threads: the path functions and cleanup_stale_socket may run anywhere; the
// asynchronous operations and SocketTransport belong to one event loop.
#pragma once

#include <sys/types.h>

#include <asio/awaitable.hpp>

#include <cstdint>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "transport/stream.hpp"

namespace zn::transport {

// ---- Socket paths ----------------------------------------------------------------

// Test-only: when set and not empty, socket directories are made under this
// directory instead of /tmp (a test runs its servers in a temp dir, and child
// processes it starts inherit the setting).
inline constexpr const char* SOCKET_BASE_ENV_FOR_TESTING = "NORVAK_TEST_SOCKET_BASE";
inline constexpr size_t MAX_SOCKET_PATH_BYTES = 107;  // sun_path holds 108 bytes with the NUL
inline constexpr size_t MAX_USER_PART_CHARS = 32;

// 16 hex digits: SHA-256 of the canonical absolute path of the root (links
// resolved as far as the path exists, "." and ".." removed, no trailing "/").
std::string get_repo_hash(const std::filesystem::path& repo_root);
// Replaces / \ : * ? " < > | . and Unicode white space by "_", then keeps the
// first 32 characters.
std::string _sanitize_username(std::string_view user);
// The effective uid's account name (not $USER, which anyone can set);
// "default" when the account has no entry.
std::string _current_username();
// "<base>/zelto-norvak-<euid>": the directory of this user's sockets.
std::string get_socket_dir();
// "<dir>/zelto-norvak-<user>-<hash16>.sock" for the worker of `repo_root`.
// Throws std::invalid_argument when even an empty user part would not fit.
std::string get_socket_path(const std::filesystem::path& repo_root);
// "<dir>/zelto-norvak-<user>-daemon.sock".
std::string get_daemon_socket_path();

// A socket directory that is not this user's private directory.
class SocketDirError : public std::system_error {
 public:
  explicit SocketDirError(std::string message)
      : std::system_error(std::make_error_code(std::errc::operation_not_permitted)), message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Checks `dir` with lstat: a directory, not a link, owned by `owner`, mode
// exactly 0700. Throws SocketDirError; zn::OsError when lstat itself fails.
void _verify_socket_dir(const std::string& dir, uid_t owner);
// Creates `dir` (mode 0700; missing ancestors as mkdir -p would) when it is
// missing, then verifies it for the effective uid.
void _ensure_socket_dir(const std::string& dir);
// Why no socket of this user can be served or reached in `dir`: the refusal
// of _verify_socket_dir (which names the path and the reason: a link, not a
// directory, another owner, a wider mode) or the failure to examine it.
// Nothing when the directory is fine or not there yet (it is made when first
// served). For the starters of the daemon, which must say why before they
// start one that could only fail out of sight.
std::optional<std::string> socket_dir_refusal(const std::string& dir = get_socket_dir());
// What the user can do about the refusal of `dir` (absent when there is
// none): whose the folder is (the owner's name and uid), where a link
// points, and what to remove or change before starting again.
std::optional<std::string> socket_dir_remedy(const std::string& dir = get_socket_dir());

// ---- Probes and clean-up --------------------------------------------------------

// True when a connection to the socket (to a server of this user) was made
// within `timeout` seconds and closed again; false on any failure. A
// cancellation of the caller propagates.
asio::awaitable<bool> is_socket_available(std::string socket_path, double timeout = 1.0);

// Removes the entry at `socket_path` when it is a socket (never following a
// link); true when it removed one. Logs a refusal of anything else, and other
// failures; a missing entry gives false silently. Synchronous.
bool cleanup_stale_socket(const std::string& socket_path);

// ---- Server and client ------------------------------------------------------------

// An exclusive server start found a live server already answering at the path.
class AlreadyServingError : public ConnectionError {
 public:
  AlreadyServingError(const std::string& socket_path, std::exception_ptr cause)
      : ConnectionError(std::make_error_code(std::errc::address_in_use), socket_path + " already served",
                        std::move(cause)) {}
};

inline constexpr double _EXCLUSIVE_PROBE_TIMEOUT = 5.0;
inline constexpr double DEFAULT_CONNECT_TIMEOUT = 5.0;

// Serves or reaches one socket path.
//
// Client side: no connection -> connect() -> connected -> close() -> no
// connection. A failed connect leaves the state as it was; a second connect
// replaces the held streams without closing the earlier ones.
// Server side: idle -> start_server() -> serving -> stop_server() -> idle
// (the socket file removed). is_serving turns false while the handle is held
// when the listener dies; the owner then stops and starts again.
//
// Threads: the owning loop only; one task at a time per transport.
class SocketTransport {
 public:
  // Runs for each accepted connection as a task of its own.
  using ClientHandler = std::function<asio::awaitable<void>(StreamReader, StreamWriter)>;

  // `stream_options` bound the write side of every connection this transport
  // opens or accepts.
  explicit SocketTransport(std::string socket_path, StreamOptions stream_options = {});
  ~SocketTransport();
  SocketTransport(const SocketTransport&) = delete;
  SocketTransport& operator=(const SocketTransport&) = delete;

  // Opens a connection within `timeout` seconds. Throws ConnectionError: the
  // refusal or reset itself, "Connection to <path> timed out", or "Failed to
  // connect to <path>: <error>" for any other failure.
  asio::awaitable<std::pair<StreamReader, StreamWriter>> connect(double timeout = DEFAULT_CONNECT_TIMEOUT);

  // Listens on the path (removing a leftover socket nobody answers on first)
  // and runs `client_handler` for every accepted connection of this user.
  // With `exclusive`, a bind that fails while a live server answers at the
  // path throws AlreadyServingError; otherwise bind errors propagate.
  asio::awaitable<void> start_server(ClientHandler client_handler, bool exclusive = false);
  // Stops accepting, waits for the listener to close, removes the socket file.
  // Connections already accepted are their handlers' to close. The wait is
  // shielded: a caller cancelled meanwhile still gets the file removed.
  asio::awaitable<void> stop_server();
  // Closes the client connection, if any (StreamWriter::close_and_wait).
  asio::awaitable<void> close();

  bool is_connected() const;
  bool is_serving() const;

  const std::string& socket_path() const { return socket_path_; }

  // Test-only: closes the listening socket under the held server handle, as
  // if the listener had died.
  void close_listener_for_testing();

  // The listener and its accept loop (internal; public for the loop's sake).
  struct Server;

 private:
  // Fixed after construction.
  const std::string socket_path_;
  const StreamOptions stream_options_;
  // Owned by the loop's tasks.
  std::shared_ptr<Server> server_;
  std::optional<StreamReader> reader_;
  std::optional<StreamWriter> writer_;
};

// ---- Loopback port transport: building blocks only ------------------------------
//
// For a platform without Unix sockets, an identifier (a socket path above)
// stands for a TCP port on 127.0.0.1. Only these pure helpers exist; no
// server or client here uses them.

inline constexpr const char* _HANDSHAKE_MAGIC = "ZNSOCK";  // six ASCII characters
inline constexpr int64_t PORT_RANGE_START = 30000;
inline constexpr int64_t PORT_RANGE_SIZE = 7000;

// 30000 + (first two SHA-256 bytes, big-endian) mod 7000.
int64_t _hash_to_port(std::string_view path);
// "<LOCALAPPDATA or HOME>/zelto-norvak/ports/<hash16>.port"; creates the
// directory (with parents) every time.
std::filesystem::path _get_port_file_path(std::string_view socket_path);
// Records the port (decimal digits, no line end); logs a warning on failure.
void _write_port_file(std::string_view socket_path, int64_t port);
// The recorded port, or absent (missing, unreadable, not an integer).
std::optional<int64_t> _read_port_file(std::string_view socket_path);
// Removes the port file; a missing one is fine, other failures are logged.
void _delete_port_file(std::string_view socket_path);
// The derived port, then the recorded one when it differs.
std::vector<int64_t> _windows_ports_to_try(std::string_view socket_path);
// "<magic> <identifier>\n" as bytes.
std::string _identity_line(std::string_view socket_path);

// Peer credentials of a connected Unix socket: the uid, or absent when the
// system cannot tell.
std::optional<uid_t> peer_uid(int fd);

}  // namespace zn::transport
