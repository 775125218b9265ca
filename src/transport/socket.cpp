/*
 * Builds per-user Unix socket paths, serves and reaches those sockets as asio coroutines, and
 * offers helpers that map an identifier to a loopback port. A client call goes through
 * open_connection, which checks the directory, connects and checks the peer before the socket is
 * wrapped in streams. A server start checks the directory, probes and clears a leftover file,
 * binds, then spawns accept_loop, which hands each admitted connection to a handler task. The
 * transport and its loop share one Server object by shared_ptr; closing its acceptor is the stop
 * signal, and its done event answers it.
 */
#include "transport/socket.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "exceptions/exceptions.hpp"
#include "kit/digest.hpp"
#include "kit/files.hpp"
#include "kit/log.hpp"
#include "kit/repr.hpp"
#include "kit/text.hpp"

namespace zn::transport {

namespace fs = std::filesystem;

namespace {

log::Logger& transport_socket_log() {
  static log::Logger& l = log::get_logger("zelto_norvak.transport.socket");
  return l;
}

// The error of a failed system call: ConnectionError for the connection
// errnos (so callers catch refusals and resets as connection errors),
// zn::OsError with the conventional "[Errno N] ..." text otherwise.
[[noreturn]] void raise_errno(int err) {
  // The ConnectionError reuses OsError's text, so the message has the same form whichever type is
  // thrown. SocketTransport::connect relies on the split: it passes a ConnectionError through and
  // wraps other system errors.
  if (is_connection_errno(err)) {
    throw ConnectionError(std::error_code(err, std::generic_category()), OsError(err).what());
  }
  throw OsError(err);
}

// A server (or client) of another uid at the other end.
class PeerCredentialError : public std::system_error {
 public:
  // Deriving from std::system_error lets SocketTransport::connect wrap this as a "Failed to
  // connect" ConnectionError, while is_socket_available turns it into false.
  explicit PeerCredentialError(std::string message)
      : std::system_error(std::make_error_code(std::errc::operation_not_permitted)), message_(std::move(message)) {}
  // Returns the bare message; the text std::system_error composes would also carry the description
  // of the error code.
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

std::string parent_dir(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  // A bare file name has an empty parent, which lstat could not examine; "." names the directory
  // it really lies in.
  return parent.empty() ? std::string(".") : parent.string();
}

// Cuts `text` to at most `max_bytes` bytes without splitting a character.
std::string cut_bytes(std::string text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// "<dir>/zelto-norvak-<user><suffix>", the user part shortened in bytes
// until the whole path fits sun_path.
std::string socket_path_with(const std::string& suffix) {
  const std::string dir = get_socket_dir();
  const std::string head = dir + "/zelto-norvak-";
  // Everything but the user part is fixed, so the user part gets what is left of 107 bytes. For
  // /tmp, uid 1000 and a repository suffix, head has 36 bytes and the suffix 22, leaving 49. A
  // name of 32 three-byte characters (96 bytes) is then cut to 48 bytes, 16 whole characters.
  const size_t fixed = head.size() + suffix.size();
  if (fixed > MAX_SOCKET_PATH_BYTES) {
    throw std::invalid_argument(fmt::format("Socket directory too long for a socket path: {}", dir));
  }
  const std::string user = cut_bytes(_sanitize_username(_current_username()), MAX_SOCKET_PATH_BYTES - fixed);
  return head + user + suffix;
}

// The mask drops the file type bits, so a directory's st_mode of 040755 is shown as 0755.
std::string mode_text(mode_t mode) { return fmt::format("{:04o}", static_cast<unsigned>(mode & 07777)); }

// Checks the socket's directory before a client uses it. A missing
// directory is left to connect() to report.
void verify_parent_if_present(const std::string& socket_path) {
  const std::string dir = parent_dir(socket_path);
  struct stat st {};
  // Only ENOENT is let through. Another lstat failure goes on to _verify_socket_dir, which
  // examines the directory again and throws if it still cannot be read.
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return;
  _verify_socket_dir(dir, ::geteuid());
}

// Compares the uid the kernel reports for the other end with our effective uid. An unknown uid is
// refused just like a foreign one.
void verify_peer(int fd, const std::string& socket_path) {
  const std::optional<uid_t> uid = peer_uid(fd);
  const uid_t me = ::geteuid();
  if (!uid) throw PeerCredentialError(fmt::format("Cannot tell who serves {}", socket_path));
  if (*uid != me) {
    throw PeerCredentialError(fmt::format("{} is served by uid {}, not by this user (uid {})", socket_path, *uid, me));
  }
}

// Opens a connection to the socket at `path` into `*out`. Unix sockets
// answer a full listen queue with EAGAIN rather than EINPROGRESS; the
// attempt is then repeated with a growing pause until it succeeds or the
// caller's time limit cancels it.
asio::awaitable<void> open_connection(std::string path, UnixSocket* out) {
  // The path is taken by value because the coroutine can be suspended for longer than a caller's
  // string lives. `*out` is assigned only as the last step, so a failed or cancelled attempt
  // leaves the caller's socket untouched and the local one closes itself.
  auto executor = co_await asio::this_coro::executor;
  verify_parent_if_present(path);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // This must come before the memcpy, which would otherwise write past sun_path. The limit of 107
  // also leaves the last byte of the zeroed array as the terminating NUL.
  if (path.size() > MAX_SOCKET_PATH_BYTES) raise_errno(ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());
  // The length covers the family field, the path and its NUL, not the whole structure.
  const auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);

  UnixSocket socket(executor);
  socket.open();
  const int fd = static_cast<int>(socket.native_handle());
  set_cloexec(fd);
  // connect is called directly below, not through asio, so the descriptor itself has to be
  // non-blocking or the call could stall the event loop's thread.
  socket.non_blocking(true);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), addr_len) == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms for each further try. The loop has no
      // limit of its own, so callers wrap this coroutine in rt::wait_for.
      asio::steady_timer timer(executor, pause);
      co_await timer.async_wait(asio::use_awaitable);
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
      continue;
    }
    if (err == EINPROGRESS) {
      // Becoming writable only means that the attempt has ended, not that it succeeded; SO_ERROR
      // holds the outcome, with 0 for success.
      co_await socket.async_wait(asio::socket_base::wait_write, asio::use_awaitable);
      int so_error = 0;
      socklen_t len = sizeof so_error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
      if (so_error != 0) raise_errno(so_error);
      break;
    }
    raise_errno(err);
  }
  // Checked before the socket is handed over, so no data is exchanged with a server of another
  // user.
  verify_peer(fd, path);
  *out = std::move(socket);
}

// Runs a connection's handler as a task of its own; an escaped failure is
// logged, since nobody awaits the task.
asio::awaitable<void> run_client_handler(SocketTransport::ClientHandler handler, StreamReader reader,
                                         StreamWriter writer, std::string socket_path) {
  // The arguments are held by value in this task's frame, since accept_loop moves on to the next
  // connection without waiting for it. A cancellation is an expected end and is not logged.
  try {
    co_await handler(std::move(reader), std::move(writer));
  } catch (const std::exception& e) {
    if (!rt::is_cancellation(e)) {
      transport_socket_log().exception(fmt::format("Unhandled exception in client handler on {}", socket_path));
    }
  }
}

// Shortages of descriptors or memory, which may pass while the listener itself stays usable;
// accept_loop pauses before trying again.
bool transient_accept_error(const std::error_code& ec) {
  const int err = ec.value();
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Errors that concern one connection attempt or one interrupted call, so accept_loop goes straight
// to the next accept.
bool ignorable_accept_error(const std::error_code& ec) {
  const int err = ec.value();
  return err == ECONNABORTED || err == EINTR || err == EAGAIN || err == EPROTO || err == EPERM;
}

}  // namespace

// ---- Socket paths ----------------------------------------------------------------

std::string get_repo_hash(const fs::path& repo_root) {
  fs::path path = repo_root.empty() ? fs::path(".") : repo_root;
  // Trailing slashes are trimmed so that "/srv/repo/" and "/srv/repo" give the same hash, and with
  // it the same socket. The size test keeps the root "/" from becoming empty.
  std::string text = fs::absolute(path).string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(fs::path(text), ec);
  // When links cannot be resolved, the path is normalised by its text alone, so a hash is still
  // produced.
  if (ec) canonical = fs::path(text).lexically_normal();
  // Trimmed a second time because normalising can bring a slash back: "/a/b/." becomes "/a/b/".
  std::string canon = canonical.string();
  while (canon.size() > 1 && canon.back() == '/') canon.pop_back();
  return kit::sha256_hex(canon).substr(0, 16);
}

std::string _sanitize_username(std::string_view user) {
  // Works on code points, so the length limit counts characters and cannot split one;
  // socket_path_with applies the byte limit later. Replacement is one for one: "DOM\j.doe" becomes
  // "DOM_j_doe". Replacing "/" keeps the name within a single path component.
  std::u32string cps = kit::to_u32(user);
  static constexpr std::u32string_view kReplaced = U"/\\:*?\"<>|.";
  for (char32_t& cp : cps) {
    if (kReplaced.find(cp) != std::u32string_view::npos || kit::is_space(cp)) cp = U'_';
  }
  if (cps.size() > MAX_USER_PART_CHARS) cps.resize(MAX_USER_PART_CHARS);
  return kit::from_u32(cps);
}

std::string _current_username() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no suggestion; 1024 bytes then serve as the first guess.
  std::vector<char> buffer(static_cast<size_t>(size > 0 ? size : 1024));
  for (;;) {
    struct passwd pwd {};
    struct passwd* result = nullptr;
    const int rc = ::getpwuid_r(::geteuid(), &pwd, buffer.data(), buffer.size(), &result);
    // ERANGE means the entry did not fit, so the buffer doubles and the lookup is repeated. Growth
    // stops once the buffer has reached 1 MiB, after which ERANGE ends in "default" like any other
    // failure.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr || result->pw_name == nullptr) return "default";
    // pw_name points into `buffer`; the returned string copies it before the buffer is freed.
    return result->pw_name;
  }
}

std::string get_socket_dir() {
  std::string base = "/tmp";
  if (const char* env = std::getenv(SOCKET_BASE_ENV_FOR_TESTING); env != nullptr && *env != '\0') base = env;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return fmt::format("{}/zelto-norvak-{}", base, ::geteuid());
}

std::string get_socket_path(const fs::path& repo_root) {
  // The repository hash sets apart the workers of one user, whose paths are otherwise the same.
  return socket_path_with("-" + get_repo_hash(repo_root) + ".sock");
}

std::string get_daemon_socket_path() { return socket_path_with("-daemon.sock"); }

void _verify_socket_dir(const std::string& dir, uid_t owner) {
  struct stat st {};
  // lstat examines the entry itself; stat would follow a link and judge its target instead.
  if (::lstat(dir.c_str(), &st) != 0) throw OsError(errno, dir);
  if (S_ISLNK(st.st_mode)) throw SocketDirError(fmt::format("Unsafe socket directory {}: it is a symbolic link", dir));
  if (!S_ISDIR(st.st_mode)) throw SocketDirError(fmt::format("Unsafe socket directory {}: not a directory", dir));
  if (st.st_uid != owner) {
    throw SocketDirError(fmt::format("Unsafe socket directory {}: owned by uid {}, not {}", dir, st.st_uid, owner));
  }
  // The comparison covers the setuid, setgid and sticky bits as well, so 02700 is refused just as
  // 0750 is.
  if ((st.st_mode & 07777) != 0700) {
    throw SocketDirError(fmt::format("Unsafe socket directory {}: mode {}, expected 0700", dir, mode_text(st.st_mode)));
  }
}

void _ensure_socket_dir(const std::string& dir) {
  const fs::path parent = fs::path(dir).parent_path();
  if (!parent.empty()) kit::make_dirs(parent, 0777);
  // mkdir both tests and creates in one step. Only a directory made by this very call gets the
  // chmod; one that already existed is left as it is and must pass the check at the end.
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // The umask may have taken owner bits away; the directory is new and ours.
    if (::chmod(dir.c_str(), 0700) != 0) throw OsError(errno, dir);
  } else if (errno != EEXIST) {
    throw OsError(errno, dir);
  }
  _verify_socket_dir(dir, ::geteuid());
}

std::optional<std::string> socket_dir_refusal(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  try {
    _verify_socket_dir(dir, ::geteuid());
  } catch (const std::system_error& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

std::optional<std::string> socket_dir_remedy(const std::string& dir) {
  if (!socket_dir_refusal(dir)) return std::nullopt;
  struct stat st {};
  // The entry is examined afresh, so it may have changed since the refusal; if it cannot be read,
  // only general advice can be given.
  if (::lstat(dir.c_str(), &st) != 0) return fmt::format("check that {} can be examined, then start again", dir);
  auto owner_of = [](uid_t uid) {
    const struct passwd* pw = ::getpwuid(uid);
    return pw != nullptr && pw->pw_name != nullptr ? fmt::format("{} (uid {})", pw->pw_name, uid)
                                                   : fmt::format("uid {}", uid);
  };
  const std::string owner = owner_of(st.st_uid);
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(dir, ec);
    // When the link's target cannot be read, the text simply leaves it out.
    return fmt::format(
        "{} is a link{} owned by {}; this user's sockets are made only in a folder of its own: remove the link "
        "({}), then start again",
        dir, ec ? std::string() : " to " + target.string(), owner,
        st.st_uid == ::geteuid() ? "rm " + dir : "as its owner or root: rm " + dir);
  }
  if (!S_ISDIR(st.st_mode)) {
    return fmt::format("{} is no folder (owned by {}): remove it ({}rm {}), then start again", dir, owner,
                       st.st_uid == ::geteuid() ? "" : "as its owner or root: ", dir);
  }
  if (st.st_uid != ::geteuid()) {
    return fmt::format(
        "{} belongs to {}, not to this user, {}: another user made it first; ask them or root to remove it "
        "(rm -r {}), then start again",
        dir, owner, owner_of(::geteuid()), dir);
  }
  // Link, file type and owner were ruled out above, in the same order as in _verify_socket_dir, so
  // the mode is what remains.
  return fmt::format("make the folder private (chmod 700 {}), then start again", dir);
}

// ---- Loopback port transport: building blocks only ------------------------------

int64_t _hash_to_port(std::string_view path) {
  const auto digest = kit::sha256_digest(path);
  // For the bytes FF FF, n is 65535, the remainder by 7000 is 2535 and the port is 32535. The
  // result lies between 30000 and 36999.
  const int64_t n = (static_cast<int64_t>(digest[0]) << 8) | digest[1];
  return PORT_RANGE_START + n % PORT_RANGE_SIZE;
}

fs::path _get_port_file_path(std::string_view socket_path) {
  std::string base;
  if (const char* local = std::getenv("LOCALAPPDATA"); local != nullptr) {
    base = local;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = home;
  } else {
    const struct passwd* pw = ::getpwuid(::getuid());
    base = pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "/";
  }
  const fs::path dir = fs::path(base) / "zelto-norvak" / "ports";
  kit::make_dirs(dir);
  return dir / (kit::sha256_hex(socket_path).substr(0, 16) + ".port");
}

void _write_port_file(std::string_view socket_path, int64_t port) {
  try {
    // The path lookup stays inside the try because it also creates the directory, which can fail;
    // such a failure is logged like a failed write.
    kit::atomic_write(_get_port_file_path(socket_path), std::to_string(port));
  } catch (const std::exception& e) {
    transport_socket_log().warning(fmt::format("Could not write port file: {}", e.what()));
  }
}

std::optional<int64_t> _read_port_file(std::string_view socket_path) {
  try {
    // A port is a few digits; anything large is not a port file.
    const std::string text = kit::read_file_nofollow(_get_port_file_path(socket_path), 4096);
    return kit::parse_int(kit::strip(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void _delete_port_file(std::string_view socket_path) {
  try {
    const fs::path path = _get_port_file_path(socket_path);
    // Thrown only to reach the catch just below, so that this failure and one from the path lookup
    // share a single warning.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw OsError(errno, path.string());
  } catch (const std::exception& e) {
    transport_socket_log().warning(fmt::format("Could not delete port file: {}", e.what()));
  }
}

std::vector<int64_t> _windows_ports_to_try(std::string_view socket_path) {
  std::vector<int64_t> ports{_hash_to_port(socket_path)};
  const std::optional<int64_t> recorded = _read_port_file(socket_path);
  // The list has one entry or two; an equal recorded port is left out so that it is not tried
  // twice.
  if (recorded && *recorded != ports.front()) ports.push_back(*recorded);
  return ports;
}

std::string _identity_line(std::string_view socket_path) {
  return std::string(_HANDSHAKE_MAGIC) + " " + std::string(socket_path) + "\n";
}

std::optional<uid_t> peer_uid(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  // A short answer would leave part of `cred` unfilled, so it counts as no answer.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return cred.uid;
}

// ---- Probes and clean-up --------------------------------------------------------

asio::awaitable<bool> is_socket_available(std::string socket_path, double timeout) {
  // Filled only after open_connection has passed its checks. A server of another uid or a refused
  // directory therefore gives false, the same as nobody answering.
  std::optional<UnixSocket> socket;
  bool ok = true;
  try {
    UnixSocket opened(co_await asio::this_coro::executor);
    co_await rt::wait_for(open_connection(socket_path, &opened), detail::seconds_to_duration(timeout));
    socket.emplace(std::move(opened));
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) {
      // The probe's own time limit surfaces as TimeoutError; this is the caller.
      throw;
    }
    ok = false;
  }
  if (socket) {
    std::error_code ignored;
    // To the server, a probe is an ordinary accepted connection that ends at once, so client
    // handlers have to cope with an immediate end of stream.
    socket->shutdown(asio::socket_base::shutdown_both, ignored);
    socket->close(ignored);
  }
  co_return ok;
}

// Does not test whether a server still answers. A caller about to bind has to probe first, as
// start_server does, because unlinking a live server's file cuts it off from new clients.
bool cleanup_stale_socket(const std::string& socket_path) {
  struct stat st {};
  if (::lstat(socket_path.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) {
      transport_socket_log().warning(
          fmt::format("Failed to remove stale socket {}: {}", socket_path, OsError(err, socket_path).what()));
    }
    return false;
  }
  if (!S_ISSOCK(st.st_mode)) {
    transport_socket_log().warning(fmt::format("Refusing to remove non-socket file: {} (mode={:o})", socket_path,
                                 static_cast<unsigned>(st.st_mode)));
    return false;
  }
  if (::unlink(socket_path.c_str()) != 0) {
    const int err = errno;
    // ENOENT here means someone else removed the file after the lstat, which needs no warning.
    if (err != ENOENT) {
      transport_socket_log().warning(
          fmt::format("Failed to remove stale socket {}: {}", socket_path, OsError(err, socket_path).what()));
    }
    return false;
  }
  transport_socket_log().info(fmt::format("Removed stale socket: {}", socket_path));
  return true;
}

// ---- Server and client ------------------------------------------------------------

struct SocketTransport::Server {
  Server(const asio::any_io_executor& executor, ClientHandler h, std::string p, StreamOptions o)
      : acceptor(executor), handler(std::move(h)), path(std::move(p)), options(o) {}

  // Used by both the transport, which closes it, and accept_loop, which waits on it. Closing it
  // aborts the pending accept and so ends the loop.
  UnixAcceptor acceptor;
  const ClientHandler handler;
  const std::string path;
  const StreamOptions options;
  bool running = false;  // the accept loop has not ended
  rt::Event done;        // set when the accept loop ends
};

namespace {

// Binds the listener, restricts the socket file to its owner, then listens:
// nobody can connect before the mode is 0600.
void bind_listener(UnixAcceptor& acceptor, const std::string& path) {
  if (path.size() > MAX_SOCKET_PATH_BYTES) throw OsError(ENAMETOOLONG, path);
  std::error_code ec;
  acceptor.open(asio::local::stream_protocol(), ec);
  if (ec) throw OsError(ec.value());
  set_cloexec(static_cast<int>(acceptor.native_handle()));
  acceptor.bind(UnixEndpoint(path), ec);
  // After a failed bind the entry at the path is not ours, so it is left alone. The later failure
  // branches do unlink, since by then this call has created the file.
  if (ec) {
    std::error_code ignored;
    acceptor.close(ignored);
    throw OsError(ec.value(), path);
  }
  if (::chmod(path.c_str(), 0600) != 0) {
    // Saved first, because close and unlink may overwrite errno.
    const int err = errno;
    std::error_code ignored;
    acceptor.close(ignored);
    ::unlink(path.c_str());
    throw OsError(err, path);
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::error_code ignored;
    acceptor.close(ignored);
    ::unlink(path.c_str());
    throw OsError(ec.value(), path);
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<SocketTransport::Server> server) {
  // The loop holds its own shared_ptr to the server, so the acceptor and event outlive a transport
  // that is destroyed while an accept is pending.
  auto executor = co_await asio::this_coro::executor;
  const uid_t me = ::geteuid();
  while (server->acceptor.is_open()) {
    std::error_code ec;
    UnixSocket socket = co_await server->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A closed listener normally shows as operation_aborted; the is_open test covers a close
      // that happens while a different error is being delivered. This comes first so that a
      // deliberate stop is not logged as a failure.
      if (ec == asio::error::operation_aborted || !server->acceptor.is_open()) break;
      if (ignorable_accept_error(ec)) continue;
      if (transient_accept_error(ec)) {
        // Out of descriptors or memory: back off instead of spinning.
        transport_socket_log().warning(fmt::format("Accept failed on {}: {}", server->path, OsError(ec.value()).what()));
        // A close during this 100 ms pause is noticed by the loop condition afterwards, so
        // stopping can take that much longer.
        asio::steady_timer pause(executor, std::chrono::milliseconds(100));
        std::error_code ignored;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        continue;
      }
      transport_socket_log().error(fmt::format("Listener on {} failed: {}", server->path, OsError(ec.value()).what()));
      break;
    }
    const int fd = static_cast<int>(socket.native_handle());
    set_cloexec(fd);
    const std::optional<uid_t> uid = peer_uid(fd);
    // A peer whose uid cannot be determined is dropped as well, before any stream or handler
    // exists for it.
    if (!uid || *uid != me) {
      transport_socket_log().warning(fmt::format("Dropping connection on {} from uid {}: not this user (uid {})", server->path,
                                   uid ? std::to_string(*uid) : std::string("unknown"), me));
      std::error_code ignored;
      socket.shutdown(asio::socket_base::shutdown_both, ignored);
      socket.close(ignored);
      continue;
    }
    auto [reader, writer] = open_stream(std::move(socket), server->options);
    // Spawned rather than awaited, so a slow handler does not hold up further accepts.
    rt::spawn(executor, run_client_handler(server->handler, std::move(reader), std::move(writer), server->path));
  }
  // Set before the event, so a task woken by `done` already sees the loop as ended.
  server->running = false;
  server->done.set();
}

}  // namespace

SocketTransport::SocketTransport(std::string socket_path, StreamOptions stream_options)
    : socket_path_(std::move(socket_path)), stream_options_(stream_options) {}

SocketTransport::~SocketTransport() {
  // Closing the acceptor lets the loop finish on its own reference. The socket file stays on disk,
  // since only stop_server removes it; the probe in a later start_server clears it.
  if (server_) {
    std::error_code ignored;
    server_->acceptor.close(ignored);
  }
}

asio::awaitable<std::pair<StreamReader, StreamWriter>> SocketTransport::connect(double timeout) {
  auto executor = co_await asio::this_coro::executor;
  UnixSocket socket(executor);
  std::exception_ptr failure;
  bool timed_out = false;
  try {
    co_await rt::wait_for(open_connection(socket_path_, &socket), detail::seconds_to_duration(timeout));
  } catch (const rt::TimeoutError&) {
    timed_out = true;
    failure = std::current_exception();
  } catch (const ConnectionError&) {
    throw;
  } catch (const std::system_error& e) {
    // Tested before wrapping; otherwise a cancelled caller would see a failed connection instead
    // of its own cancellation. What gets wrapped includes a refused directory and a server of
    // another uid.
    if (rt::is_cancellation(e)) throw;
    throw ConnectionError(e.code(), fmt::format("Failed to connect to {}: {}", socket_path_, e.what()),
                          std::current_exception());
  }
  if (timed_out) {
    throw ConnectionError(std::make_error_code(std::errc::timed_out),
                          fmt::format("Connection to {} timed out", socket_path_), failure);
  }
  auto streams = open_stream(std::move(socket), stream_options_);
  // The transport keeps the pair it also returns; is_connected and close work on this held writer.
  reader_ = streams.first;
  writer_ = streams.second;
  transport_socket_log().debug(fmt::format("Connected to socket: {}", socket_path_));
  co_return streams;
}

asio::awaitable<void> SocketTransport::start_server(ClientHandler client_handler, bool exclusive) {
  // Errors making or checking the directory propagate before anything else;
  // a refused directory is logged too, since a detached daemon has no
  // terminal to show the error on.
  try {
    _ensure_socket_dir(parent_dir(socket_path_));
  } catch (const SocketDirError& e) {
    transport_socket_log().error(fmt::format("Cannot serve {}: {}", socket_path_, e.what()));
    throw;
  }

  struct stat st {};
  if (::lstat(socket_path_.c_str(), &st) == 0) {
    // If a server answers, its file stays and the bind below fails because the path is taken. If
    // nobody does, cleanup_stale_socket still removes nothing but a socket, so a regular file at
    // the path also makes the bind fail.
    const bool answered = co_await is_socket_available(socket_path_, 1.0);
    if (!answered) cleanup_stale_socket(socket_path_);
  }

  auto executor = co_await asio::this_coro::executor;
  auto server = std::make_shared<Server>(executor, std::move(client_handler), socket_path_, stream_options_);
  std::exception_ptr bind_error;
  try {
    bind_listener(server->acceptor, socket_path_);
  } catch (const std::system_error&) {
    // Kept for later because co_await is not allowed inside a catch block, and the exclusive case
    // has to probe next.
    bind_error = std::current_exception();
  }
  if (bind_error) {
    if (exclusive) {
      // This probe waits up to 5 seconds instead of 1, giving a busy server more time to answer.
      // Without an answer the original bind error is thrown.
      const bool answered = co_await is_socket_available(socket_path_, _EXCLUSIVE_PROBE_TIMEOUT);
      if (answered) throw AlreadyServingError(socket_path_, bind_error);
    }
    std::rethrow_exception(bind_error);
  }

  // Set before the loop is spawned, so that it cannot overwrite the false the loop stores when it
  // ends.
  server->running = true;
  rt::spawn(executor, accept_loop(server));
  server_ = server;
  transport_socket_log().info(fmt::format("Server listening on socket: {}", socket_path_));
}

asio::awaitable<void> SocketTransport::stop_server() {
  if (server_) {
    // This local reference keeps the Server and its event alive across the wait, whatever happens
    // to server_ meanwhile. If the loop has already ended, `running` is false and there is nothing
    // to wait for.
    std::shared_ptr<Server> server = server_;
    std::error_code ec;
    server->acceptor.close(ec);
    if (ec) throw OsError(ec.value(), socket_path_);
    // The accept loop ends as soon as it sees its listener closed.
    if (server->running) co_await rt::shielded(server->done.wait(), stream_options_.close_timeout);
    server_.reset();
  }
  cleanup_stale_socket(socket_path_);
}

asio::awaitable<void> SocketTransport::close() {
  if (!writer_) co_return;
  // The held streams are dropped only once the wait is over; if close_and_wait throws, they stay
  // in place.
  StreamWriter writer = *writer_;
  co_await writer.close_and_wait();
  writer_.reset();
  reader_.reset();
}

bool SocketTransport::is_connected() const { return writer_ && !writer_->is_closing(); }

// Both tests are needed: `running` turns false when the loop gives up while the acceptor is still
// open, and is_open turns false at once on a close that the loop has not yet noticed.
bool SocketTransport::is_serving() const { return server_ && server_->running && server_->acceptor.is_open(); }

void SocketTransport::close_listener_for_testing() {
  if (!server_) return;
  std::error_code ignored;
  // server_ is kept, so is_serving reports false while stop_server can still finish the clean-up.
  server_->acceptor.close(ignored);
}

}  // namespace zn::transport
