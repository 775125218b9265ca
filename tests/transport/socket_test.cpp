// Socket transport over real Unix sockets in temp dirs: path forms, the
// private socket directory, serving and connecting, exclusive starts, probes,
// stale-socket removal, and peers of another uid refused on both ends.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>

#include "exceptions/exceptions.hpp"
#include "kit/log.hpp"
#include "transport/loop_fixture.hpp"
#include "transport/protocol.hpp"
#include "transport/socket.hpp"
#include "utils/temp_dir.hpp"

namespace zn::transport {
namespace {

namespace fs = std::filesystem;
using testing::IoLoop;
using testing::ScopedEnv;
using testing::TempDir;

// Runs the socket transport, its path functions, the probe and the stale-socket cleanup against
// real sockets, mostly with both ends on one IoLoop. SocketBase points the path functions at a
// fresh directory and must be in place before a test asks for a path under it. EchoServer supplies
// the handler and counts what it saw, while make_dead_socket and FullListener stage peers that
// refuse or stall. Tests that need a file in the socket directory before a server starts create
// that directory with mode 0700 themselves, because other modes are refused. The peer tests fork a
// child that changes its ids, so they need root.
constexpr uid_t kNobody = 65534;

// Uses lstat, so a link reports itself and not its target. If the call fails, the zeroed struct
// gives mode 0, which passes none of the file type checks.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// A dangling link counts as existing here, whereas fs::exists would follow it and say no.
bool exists_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The path must be shorter than sun_path; the zeroed struct then supplies the terminating NUL.
sockaddr_un address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// A socket file with nobody behind it: bound, then closed without unlinking.
void make_dead_socket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = address_of(path);
  // bind creates the file and closing the descriptor leaves it there. A later connect finds the
  // path but gets ECONNREFUSED, where a missing path gives ENOENT.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// A listener that never accepts, its queue filled so a new connection waits.
struct FullListener {
  explicit FullListener(const std::string& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = address_of(path);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Linux still queues a connection with a backlog of 0, so the loop below fills the queue until
    // it is refused instead of relying on a count.
    EXPECT_EQ(::listen(fd, 0), 0);
    for (int i = 0; i < 64; ++i) {
      // Non-blocking, because a full queue then answers EAGAIN at once; a blocking connect would
      // hang the constructor.
      const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        EXPECT_EQ(errno, EAGAIN);
        ::close(c);
        break;
      }
      clients.push_back(c);
    }
  }
  ~FullListener() {
    for (int c : clients) ::close(c);
    ::close(fd);
  }
  int fd = -1;
  // The connections that got into the queue, owned here and closed by the destructor.
  std::vector<int> clients;
};

// A base directory for the socket directory, set for the scope.
struct SocketBase {
  SocketBase() : env(SOCKET_BASE_ENV_FOR_TESTING, tmp.path().string()) {}
  std::string dir() const { return get_socket_dir(); }
  // Only names a path. The directory itself is made by the test or by start_server.
  std::string path(const std::string& name) const { return get_socket_dir() + "/" + name; }
  // Must stay declared before env: members are built in declaration order and env's initialiser
  // reads tmp.path(). Teardown runs in reverse, so the variable is put back before tmp goes.
  TempDir tmp;
  ScopedEnv env;
};

// Echoes every frame back until the client leaves; counts connections.
struct EchoServer {
  int connections = 0;
  int messages = 0;
  // Set when a client leaves before its first frame, which is what a probe looks like to a server.
  bool saw_immediate_end = false;

  SocketTransport::ClientHandler handler() {
    // The handler captures this, so the EchoServer has to outlive the connections that run it.
    return [this](StreamReader reader, StreamWriter writer) -> asio::awaitable<void> {
      ++connections;
      bool first = true;
      for (;;) {
        std::optional<Json> m = co_await read_message(reader, 5.0);
        if (!m) {
          if (first) saw_immediate_end = true;
          break;
        }
        first = false;
        ++messages;
        co_await write_message(writer, *m);
      }
      writer.close();
    };
  }
};

// An empty result means nothing was thrown, so a match with a non-empty text also proves that the
// call failed.
template <class F>
std::string error_text(F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// ---- Paths ------------------------------------------------------------------------

TEST(SocketPaths, SanitizeUsername) {
  // Separators, dots and white space, U+3000 included, become underscores, while accented letters
  // stay. The result is then cut to 32: 31 letters plus two dots make 33 characters and come out
  // as 31 letters and one underscore. Different names can end up the same, as "a.b" and "a_b" do.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"alice.smith", "alice_smith"},
      {"John Doe", "John_Doe"},
      {"a/b:c", "a_b_c"},
      {"a.b", "a_b"},
      {"a_b", "a_b"},
      {"", ""},
      {"x\\y*z?\"<>|", "x_y_z_____"},
      {"tab\there", "tab_here"},
      {"ideo\u3000space", "ideo_space"},
      {std::string(40, 'u'), std::string(32, 'u')},
      {std::string(32, 'v'), std::string(32, 'v')},
      {std::string(31, 'w') + "..", std::string(31, 'w') + "_"},
      {"\u00e9\u00e9", "\u00e9\u00e9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(_sanitize_username(in), out) << in;
}

TEST(SocketPaths, FormsUseTheEffectiveUsersAccountNotTheEnvironment) {
  SocketBase base;
  const std::string uid = std::to_string(::geteuid());
  EXPECT_EQ(base.dir(), base.tmp.path().string() + "/zelto-norvak-" + uid);
  const std::string user = _sanitize_username(_current_username());
  const struct passwd* pw = ::getpwuid(::geteuid());
  // A uid without an account entry falls back to the fixed name "default".
  EXPECT_EQ(_current_username(), pw ? std::string(pw->pw_name) : std::string("default"));

  const std::string daemon = get_daemon_socket_path();
  EXPECT_EQ(daemon, base.dir() + "/zelto-norvak-" + user + "-daemon.sock");
  const std::string worker = get_socket_path("/Users/dev/app");
  // The 16 hex digits are the repo hash of this root, the same value that the hash test below
  // pins.
  EXPECT_EQ(worker, base.dir() + "/zelto-norvak-" + user + "-9e270cd0a1b05c91.sock");
  EXPECT_NE(worker, daemon);

  // The paths computed above must not change with these variables, or two processes of one user
  // with different environments would look for different sockets.
  ScopedEnv user_env("USER", std::string("mallory"));
  ScopedEnv username_env("USERNAME", std::string("mallory"));
  EXPECT_EQ(get_daemon_socket_path(), daemon);
  EXPECT_EQ(get_socket_path("/Users/dev/app"), worker);
}

TEST(SocketPaths, DefaultBaseIsTmp) {
  ScopedEnv unset(SOCKET_BASE_ENV_FOR_TESTING, std::nullopt);
  EXPECT_EQ(get_socket_dir(), "/tmp/zelto-norvak-" + std::to_string(::geteuid()));
  ScopedEnv tmpdir("TMPDIR", std::string("/var/elsewhere"));
  // rfind with position 0 is a prefix test. TMPDIR has no say, so a daemon and a client started
  // with different values still agree on the path.
  EXPECT_EQ(get_daemon_socket_path().rfind("/tmp/zelto-norvak-" + std::to_string(::geteuid()) + "/", 0), 0u);
}

TEST(SocketPaths, RepoHashOfEquivalentSpellingsIsTheSame) {
  TempDir tmp;
  fs::create_directories(tmp / "repo/sub");
  fs::create_directories(tmp / "other");
  fs::create_directory_symlink(tmp / "repo", tmp / "link");
  // One repo must give one hash however its root is spelled, since the hash decides which socket a
  // client looks for. The cases cover a trailing slash, a link, dot segments and a relative path.
  const std::string canonical = get_repo_hash(tmp / "repo");
  EXPECT_EQ(canonical.size(), 16u);
  EXPECT_EQ(get_repo_hash(tmp.path().string() + "/repo/"), canonical);
  EXPECT_EQ(get_repo_hash(tmp / "link"), canonical);
  EXPECT_EQ(get_repo_hash(tmp / "repo/sub/.."), canonical);
  EXPECT_EQ(get_repo_hash(tmp / "repo/./sub/../"), canonical);
  {
    testing::ScopedCwd cwd(tmp / "other");
    EXPECT_EQ(get_repo_hash("../repo"), canonical);
  }
  EXPECT_NE(get_repo_hash(tmp / "other"), canonical);
  // A root that does not exist still gets a hash.
  EXPECT_EQ(get_repo_hash("/Users/dev/app"), "9e270cd0a1b05c91");
  // Dot segments are folded even where the directories are missing: y/../x and x agree although y
  // was never made.
  EXPECT_EQ(get_repo_hash(tmp / "missing/x"), get_repo_hash(tmp / "missing/y/../x"));
}

TEST(SocketPaths, UserPartIsCutInBytesToFitSunPath) {
  TempDir tmp;
  const std::string user = _sanitize_username(_current_username());
  const std::string suffix_worker = "-0123456789abcdef.sock";
  // A base so long that only two bytes of the user part fit a worker path.
  const size_t dir_room = MAX_SOCKET_PATH_BYTES - (std::string("/zelto-norvak-").size() + suffix_worker.size() + 2);
  const std::string dir_tail = "/zelto-norvak-" + std::to_string(::geteuid());
  std::string base = tmp.path().string() + "/";
  // Pads the base until the socket directory is exactly dir_room bytes long. The rest of a worker
  // path is 14 bytes of "/zelto-norvak-", 2 of the user part and 22 of suffix, 38 together, which
  // lands on the limit.
  base += std::string(dir_room - base.size() - dir_tail.size(), 'b');
  ScopedEnv env(SOCKET_BASE_ENV_FOR_TESTING, base);
  const std::string worker = get_socket_path("/Users/dev/app");
  EXPECT_EQ(worker.size(), std::min(MAX_SOCKET_PATH_BYTES, worker.size()));
  EXPECT_LE(worker.size(), MAX_SOCKET_PATH_BYTES);
  // Only the user part is shortened. The hash stays whole, so paths of different repos remain
  // distinct.
  EXPECT_EQ(worker, get_socket_dir() + "/zelto-norvak-" + user.substr(0, 2) + "-9e270cd0a1b05c91.sock");
  // The daemon suffix is shorter, so more of the user part fits.
  EXPECT_LE(get_daemon_socket_path().size(), MAX_SOCKET_PATH_BYTES);

  // The base alone now has more than 100 bytes, so even dropping the whole user part would not
  // make the path fit. The call throws instead of returning a path that is too long or cut in the
  // wrong place.
  ScopedEnv too_long(SOCKET_BASE_ENV_FOR_TESTING, tmp.path().string() + "/" + std::string(100, 'c'));
  EXPECT_THROW(get_socket_path("/Users/dev/app"), std::invalid_argument);
}

// ---- Serving and connecting ----------------------------------------------------------

TEST(SocketTransport, ServesAPrivateSocketAndExchangesFrames) {
  SocketBase base;
  IoLoop loop;
  const std::string path = get_daemon_socket_path();
  SocketTransport server(path);
  SocketTransport client(path);
  EchoServer echo;
  log::ScopedCapture capture;
  const mode_t old_mask = ::umask(0);  // the socket is 0600 whatever the mask

  EXPECT_FALSE(server.is_serving());
  loop.run(server.start_server(echo.handler(), true));
  // A umask can only be read by setting one, so this call restores the old mask and returns the
  // one that was in force.
  EXPECT_EQ(::umask(old_mask), 0u);  // unchanged by the start
  EXPECT_TRUE(server.is_serving());
  EXPECT_TRUE(S_ISSOCK(mode_of(path)));
  EXPECT_EQ(mode_of(path) & 07777, 0600u);
  EXPECT_TRUE(S_ISDIR(mode_of(base.dir())));
  // Nothing made the directory beforehand; start_server created it with this mode.
  EXPECT_EQ(mode_of(base.dir()) & 07777, 0700u);

  EXPECT_FALSE(client.is_connected());
  // The coroutine reaches client through the closure's captures, so the closure must live until it
  // finishes. Naming it and running it to the end with loop.run ensures that.
  auto exchange = [&]() -> asio::awaitable<Json> {
    auto [reader, writer] = co_await client.connect(2.0);
    Json hello = Json::parse(R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})");
    co_await write_message(writer, hello);
    std::optional<Json> back = co_await read_message(reader, 5.0);
    co_return back ? *back : Json();
  };
  // The dump has no spaces and keeps the key order of the input, so comparing text is enough.
  EXPECT_EQ(loop.run(exchange()).dump(), R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  // The reader and writer of the exchange are gone by now, yet the transport holds its connection
  // until its own close.
  EXPECT_TRUE(client.is_connected());
  loop.run(client.close());
  EXPECT_FALSE(client.is_connected());
  loop.run(client.close());  // a second close does nothing

  loop.run(server.stop_server());
  EXPECT_FALSE(server.is_serving());
  EXPECT_FALSE(exists_no_follow(path));
  EXPECT_EQ(echo.connections, 1);
  EXPECT_EQ(echo.messages, 1);
  const auto infos = capture.messages(log::INFO);
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Server listening on socket: " + path), infos.end());
}

// The stream bounds given to the transport reach the connections it
// accepts: a client that reads nothing cannot hold its handler.
TEST(SocketTransport, AcceptedConnectionsKeepTheTransportsWriteBounds) {
  SocketBase base;
  IoLoop loop;
  const std::string path = base.path("bounded.sock");
  SocketTransport server(path, {.write_timeout = std::chrono::milliseconds(30)});
  SocketTransport client(path);
  std::string handler_error;
  rt::Event handled;
  auto handler = [&](StreamReader, StreamWriter writer) -> asio::awaitable<void> {
    try {
      // 4 MiB is more than the socket buffers take, so drain has to wait for a peer that reads
      // nothing until the 30 ms limit ends it.
      writer.write(std::string(4 << 20, 'x'));
      co_await writer.drain();
    } catch (const ConnectionError& e) {
      handler_error = e.what();
    }
    // Reached with or without the error, so a write that wrongly succeeds shows up in the
    // comparison of handler_error and not as a stuck run.
    handled.set();
  };
  loop.run(server.start_server(handler));
  // Captures nothing and takes its objects as parameters, so the coroutine does not depend on the
  // temporary closure.
  auto body = [](SocketTransport& client, rt::Event& handled) -> asio::awaitable<void> {
    auto streams = co_await client.connect(2.0);  // held, never read
    co_await handled.wait();
  };
  loop.run(body(client, handled), std::chrono::seconds(5));
  EXPECT_EQ(handler_error, "Write timed out after 0.03s: the peer reads nothing");
  loop.run(client.close());
  loop.run(server.stop_server());
}

TEST(SocketTransport, ConnectFailures) {
  SocketBase base;
  IoLoop loop;
  fs::create_directory(base.dir());
  // The client checks the directory too. With another mode each connect below would fail for that
  // reason and never reach the socket.
  fs::permissions(base.dir(), fs::perms::owner_all, fs::perm_options::replace);

  const std::string missing = base.path("missing.sock");
  SocketTransport to_missing(missing);
  // A missing socket is reported in a message that names the path, while the refusal below comes
  // through as the bare system error with its code.
  EXPECT_EQ(error_text([&] { loop.run(to_missing.connect(1.0)); }),
            "Failed to connect to " + missing + ": [Errno 2] No such file or directory");
  EXPECT_FALSE(to_missing.is_connected());

  const std::string dead = base.path("dead.sock");
  make_dead_socket(dead);
  SocketTransport to_dead(dead);
  try {
    loop.run(to_dead.connect(1.0));
    ADD_FAILURE() << "connected to a dead socket";
  } catch (const ConnectionError& e) {
    EXPECT_STREQ(e.what(), "[Errno 111] Connection refused");
    EXPECT_EQ(e.code().value(), ECONNREFUSED);
  }

  const std::string busy = base.path("busy.sock");
  // The full queue keeps connect waiting, so only its own limit of 0.2 seconds can end it.
  FullListener listener(busy);
  SocketTransport to_busy(busy);
  const auto start = std::chrono::steady_clock::now();
  try {
    loop.run(to_busy.connect(0.2));
    ADD_FAILURE() << "connected to a listener that never accepts";
  } catch (const ConnectionError& e) {
    EXPECT_EQ(std::string(e.what()), "Connection to " + busy + " timed out");
    EXPECT_TRUE(e.cause());
  }
  // 190 ms and not 200 leaves a little room for timer rounding, yet still shows that connect
  // waited.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
}

TEST(SocketTransport, CloseWithoutAConnectionDoesNothing) {
  IoLoop loop;
  // The directory does not exist either: building a transport and closing it must not depend on
  // the path.
  SocketTransport transport("/nonexistent/x.sock");
  loop.run(transport.close());
  loop.run(transport.close());
  EXPECT_FALSE(transport.is_connected());
}

TEST(SocketTransport, LeftoverSocketIsRemovedBeforeServing) {
  SocketBase base;
  IoLoop loop;
  const std::string path = get_daemon_socket_path();
  fs::create_directory(base.dir());
  fs::permissions(base.dir(), fs::perms::owner_all, fs::perm_options::replace);
  make_dead_socket(path);
  log::ScopedCapture capture;
  SocketTransport server(path);
  EchoServer echo;
  loop.run(server.start_server(echo.handler(), true));
  EXPECT_TRUE(server.is_serving());
  // is_serving speaks for the handle alone; the probe shows that the path now leads to the new
  // listener and not to the dead socket.
  EXPECT_TRUE(loop.run(is_socket_available(path)));
  const auto infos = capture.messages(log::INFO);
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Removed stale socket: " + path), infos.end());
  loop.run(server.stop_server());
}

TEST(SocketTransport, RegularFileAtThePathIsKeptAndTheBindFails) {
  SocketBase base;
  IoLoop loop;
  fs::create_directory(base.dir());
  fs::permissions(base.dir(), fs::perms::owner_all, fs::perm_options::replace);
  const std::string path = base.path("file.sock");
  std::ofstream(path) << "data";
  // Both modes must end in the plain bind error. An exclusive start reports a live server only
  // when there is one, and nothing listens behind a regular file.
  for (bool exclusive : {false, true}) {
    SocketTransport server(path);
    EchoServer echo;
    try {
      loop.run(server.start_server(echo.handler(), exclusive));
      ADD_FAILURE() << "served over a regular file";
    } catch (const AlreadyServingError&) {
      ADD_FAILURE() << "a regular file is no live server";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), EADDRINUSE);
    }
    EXPECT_FALSE(server.is_serving());
    // Clearing a leftover before the bind is for sockets alone, so the user's file must survive
    // the failed start.
    EXPECT_TRUE(S_ISREG(mode_of(path)));
  }
}

TEST(SocketTransport, SecondExclusiveStartFailsWhileTheFirstServes) {
  SocketBase base;
  IoLoop loop;
  const std::string path = get_daemon_socket_path();
  SocketTransport first(path);
  EchoServer echo;
  loop.run(first.start_server(echo.handler(), true));

  // A known mask, so that the check after the failed start shows whether it was put back on the
  // error path as well.
  const mode_t old_mask = ::umask(022);
  SocketTransport second(path);
  try {
    loop.run(second.start_server(echo.handler(), true));
    ADD_FAILURE() << "two exclusive servers";
  } catch (const AlreadyServingError& e) {
    EXPECT_EQ(std::string(e.what()), path + " already served");
    EXPECT_TRUE(e.cause());
    // Code that handles ConnectionError also receives this case and can recognise it by its code.
    const ConnectionError& as_connection_error = e;
    EXPECT_EQ(as_connection_error.code(), std::make_error_code(std::errc::address_in_use));
  }
  EXPECT_EQ(::umask(old_mask), 022u);
  EXPECT_FALSE(second.is_serving());

  // Without exclusive the bind error itself comes through.
  try {
    // The same object is started again after its failure, so a failed start must leave it usable.
    loop.run(second.start_server(echo.handler(), false));
    ADD_FAILURE() << "two servers";
  } catch (const AlreadyServingError&) {
    ADD_FAILURE() << "not exclusive";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EADDRINUSE);
  }
  // The first still serves, from the same file.
  EXPECT_TRUE(first.is_serving());
  // Neither failed start may have removed the file: unlinking it would leave the first server
  // running but unreachable.
  EXPECT_TRUE(loop.run(is_socket_available(path)));
  loop.run(first.stop_server());
}

TEST(SocketTransport, ListenerClosedUnderTheHandleIsNotServing) {
  SocketBase base;
  IoLoop loop;
  const std::string path = get_daemon_socket_path();
  SocketTransport server(path);
  EchoServer echo;
  loop.run(server.start_server(echo.handler(), true));
  // Closes the listener without going through stop_server, so the transport has to find out by
  // itself.
  server.close_listener_for_testing();
  // The accept loop notices on its next turn.
  loop.run(testing::pause_ms(1));
  EXPECT_FALSE(server.is_serving());
  // The owner's recovery: stop, then start again.
  loop.run(server.stop_server());
  // The same transport serves again at the same path, so stop_server must clear its state even
  // when the listener is already closed.
  loop.run(server.start_server(echo.handler(), true));
  EXPECT_TRUE(server.is_serving());
  EXPECT_TRUE(loop.run(is_socket_available(path)));
  loop.run(server.stop_server());
}

TEST(SocketTransport, StopWithoutServingRemovesOnlyALeftoverSocket) {
  SocketBase base;
  IoLoop loop;
  fs::create_directory(base.dir());
  fs::permissions(base.dir(), fs::perms::owner_all, fs::perm_options::replace);
  const std::string sock = base.path("left.sock");
  make_dead_socket(sock);
  SocketTransport a(sock);
  // This transport never started, yet stop_server still removes the dead socket at its path.
  loop.run(a.stop_server());
  EXPECT_FALSE(exists_no_follow(sock));
  const std::string file = base.path("file.sock");
  std::ofstream(file) << "x";
  SocketTransport b(file);
  loop.run(b.stop_server());
  EXPECT_TRUE(exists_no_follow(file));
}

// ---- The socket directory ---------------------------------------------------------

TEST(SocketDirectory, CreatedPrivateWhateverTheUmask) {
  SocketBase base;
  IoLoop loop;
  // The harshest mask: a plain mkdir with 0700 would end up as 0000. The exact modes below hold
  // only if the start does not let the mask decide.
  const mode_t old_mask = ::umask(0777);
  SocketTransport server(get_daemon_socket_path());
  EchoServer echo;
  loop.run(server.start_server(echo.handler()));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(base.dir()) & 07777, 0700u);
  EXPECT_EQ(mode_of(get_daemon_socket_path()) & 07777, 0600u);
  loop.run(server.stop_server());
}

TEST(SocketDirectory, UnsafeDirectoriesAreRefusedByServerAndClient) {
  struct Case {
    const char* name;
    // Puts the unsafe thing in place at dir, which does not exist yet when this is called. scratch
    // is a separate directory for whatever lies outside it.
    std::function<void(const std::string& dir, const fs::path& scratch)> make;
    std::string reason;  // the text after "Unsafe socket directory <dir>: "
    bool needs_root;
  };
  const std::vector<Case> cases = {
      {"group and others may enter",
       [](const std::string& dir, const fs::path&) {
         fs::create_directory(dir);
         // Set explicitly, because the mode from create_directory depends on the umask of the test
         // run.
         fs::permissions(dir, fs::perms(0755), fs::perm_options::replace);
       },
       "mode 0755, expected 0700", false},
      {"owner may not write",
       [](const std::string& dir, const fs::path&) {
         fs::create_directory(dir);
         fs::permissions(dir, fs::perms(0500), fs::perm_options::replace);
       },
       "mode 0500, expected 0700", false},
      {"a link to a private directory",
       [](const std::string& dir, const fs::path& scratch) {
         fs::create_directory(scratch / "real");
         // The target itself would pass, so the refusal must come from looking at the link without
         // following it.
         fs::permissions(scratch / "real", fs::perms(0700), fs::perm_options::replace);
         fs::create_directory_symlink(scratch / "real", dir);
       },
       "it is a symbolic link", false},
      {"a regular file", [](const std::string& dir, const fs::path&) { std::ofstream(dir) << "x"; }, "not a directory",
       false},
      {"owned by another user",
       [](const std::string& dir, const fs::path&) {
         fs::create_directory(dir);
         fs::permissions(dir, fs::perms(0700), fs::perm_options::replace);
         ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
       },
       "owned by uid 65534, not " + std::to_string(::geteuid()), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a directory away with chown takes root, so the case is passed over for other users
    // while the rest still run.
    if (c.needs_root && ::geteuid() != 0) continue;
    SocketBase base;
    TempDir scratch;
    IoLoop loop;
    c.make(base.dir(), scratch.path());
    const std::string path = get_daemon_socket_path();
    const std::string expected = "Unsafe socket directory " + base.dir() + ": " + c.reason;

    SocketTransport server(path);
    EchoServer echo;
    try {
      loop.run(server.start_server(echo.handler(), true));
      ADD_FAILURE() << "served in an unsafe directory";
    } catch (const SocketDirError& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
    EXPECT_FALSE(server.is_serving());

    SocketTransport client(path);
    // The server throws the reason as it is, while the client puts it behind its usual connect
    // message.
    EXPECT_EQ(error_text([&] { loop.run(client.connect(1.0)); }), "Failed to connect to " + path + ": " + expected);
    // The probe turns the same refusal into a plain false, so its callers need no handler for it.
    EXPECT_FALSE(loop.run(is_socket_available(path)));
  }
}

// ---- Probes and clean-up --------------------------------------------------------

TEST(SocketProbe, Outcomes) {
  SocketBase base;
  IoLoop loop;
  fs::create_directory(base.dir());
  fs::permissions(base.dir(), fs::perms::owner_all, fs::perm_options::replace);

  EXPECT_FALSE(loop.run(is_socket_available(base.path("none.sock"))));
  const std::string dead = base.path("dead.sock");
  make_dead_socket(dead);
  EXPECT_FALSE(loop.run(is_socket_available(dead)));

  // A live server sees a client that leaves without sending a byte.
  const std::string live = base.path("live.sock");
  SocketTransport server(live);
  EchoServer echo;
  loop.run(server.start_server(echo.handler()));
  EXPECT_TRUE(loop.run(is_socket_available(live)));
  loop.run(server.stop_server());
  // A probe is a real connection and reaches the handler, so handlers must cope with a client that
  // ends before its first frame.
  EXPECT_EQ(echo.connections, 1);
  EXPECT_TRUE(echo.saw_immediate_end);
  EXPECT_EQ(echo.messages, 0);

  // A listener that does not accept within the limit.
  const std::string busy = base.path("busy.sock");
  FullListener listener(busy);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(loop.run(is_socket_available(busy, 0.2)));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(190));
  // The lower bound shows that the probe waited, the upper one that the limit of 0.2 seconds ended
  // the wait.
  EXPECT_LT(elapsed, std::chrono::seconds(2));
}

TEST(StaleSocketCleanup, Outcomes) {
  SocketBase base;
  fs::create_directory(base.dir());
  fs::permissions(base.dir(), fs::perms::owner_all, fs::perm_options::replace);
  log::ScopedCapture capture;

  EXPECT_FALSE(cleanup_stale_socket(base.path("missing.sock")));
  // records() covers every level: a missing file is the normal case and leaves no trace in the
  // log.
  EXPECT_TRUE(capture.records().empty());

  const std::string file = base.path("plain");
  std::ofstream(file) << "x";
  // The warning below prints the mode, so it is fixed here instead of being left to the umask.
  fs::permissions(file, fs::perms(0644), fs::perm_options::replace);
  EXPECT_FALSE(cleanup_stale_socket(file));
  EXPECT_TRUE(exists_no_follow(file));

  const std::string target = base.path("target.sock");
  make_dead_socket(target);
  const std::string link = base.path("link.sock");
  fs::create_symlink(target, link);
  // A link is refused even though it leads to a dead socket, and neither the link nor its target
  // is touched.
  EXPECT_FALSE(cleanup_stale_socket(link));
  EXPECT_TRUE(exists_no_follow(link));
  EXPECT_TRUE(exists_no_follow(target));

  EXPECT_TRUE(cleanup_stale_socket(target));
  EXPECT_FALSE(exists_no_follow(target));

  // The mode is printed in octal with the file type in front: 100000 for a regular file plus 644
  // gives 100644, and 120000 for a link plus 777 gives 120777.
  EXPECT_EQ(capture.messages(log::WARNING),
            (std::vector<std::string>{"Refusing to remove non-socket file: " + file + " (mode=100644)",
                                      "Refusing to remove non-socket file: " + link + " (mode=120777)"}));
  EXPECT_EQ(capture.messages(log::INFO), (std::vector<std::string>{"Removed stale socket: " + target}));
}

TEST(StaleSocketCleanup, RemovalThatIsNotAllowedIsLogged) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may remove anything";
  TempDir tmp;
  const std::string sock = (tmp / "s.sock").string();
  make_dead_socket(sock);
  // Unlinking needs write permission on the directory, not on the socket. 0500 takes that away but
  // still lets the file be found.
  fs::permissions(tmp.path(), fs::perms(0500), fs::perm_options::replace);
  log::ScopedCapture capture;
  EXPECT_FALSE(cleanup_stale_socket(sock));
  // Put back before the assertion, so that the directory can be emptied again whatever the
  // outcome.
  fs::permissions(tmp.path(), fs::perms(0700), fs::perm_options::replace);
  EXPECT_EQ(capture.messages(log::WARNING),
            (std::vector<std::string>{"Failed to remove stale socket " + sock + ": [Errno 13] Permission denied: '" +
                                      sock + "'"}));
}

// ---- Peers of another uid ---------------------------------------------------------

// Waits (on the loop) until the child exits; its exit status, or -1.
asio::awaitable<int> wait_child(pid_t pid) {
  // 1000 rounds of 10 ms allow about 10 seconds. Polling with WNOHANG and a pause keeps the loop
  // turning; a blocking waitpid would freeze the server that the child is waiting for.
  for (int i = 0; i < 1000; ++i) {
    int status = 0;
    // A child ended by a signal has no exit status and also gives -1.
    if (::waitpid(pid, &status, WNOHANG) == pid) co_return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    co_await testing::pause_ms(10);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  co_return -1;
}

TEST(PeerCredentials, ClientRefusesAServerOfAnotherUid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another uid";
  SocketBase base;
  IoLoop loop;
  fs::create_directory(base.dir());
  fs::permissions(base.dir(), fs::perms::owner_all, fs::perm_options::replace);
  const std::string path = base.path("foreign.sock");
  int ready[2];
  // The child writes one byte here once it listens. A connect before that would be refused and
  // test the wrong thing.
  ASSERT_EQ(::pipe(ready), 0);
  // The child never returns into the test: it leaves through _exit or is killed. Otherwise gtest
  // and the destructors of base and loop would run a second time in the copy.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Bound in our directory as root, but listening as another user: that is
    // whom the kernel reports to connecting clients.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = address_of(path);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    ::chmod(path.c_str(), 0666);
    // The groups go first, because after the uid is given up the process may no longer change
    // them. The bind had to come earlier too, since only root can enter the private directory.
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(3);
    if (::listen(fd, 8) != 0) ::_exit(4);
    (void)!::write(ready[1], "r", 1);
    for (;;) {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c >= 0) ::close(c);
    }
  }
  ::close(ready[1]);
  char byte = 0;
  // If the child exits early, the last write end closes with it, as the parent has closed its own
  // copy. The read then returns 0 and the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  SocketTransport client(path);
  EXPECT_EQ(error_text([&] { loop.run(client.connect(2.0)); }),
            "Failed to connect to " + path + ": " + path + " is served by uid 65534, not by this user (uid 0)");
  EXPECT_FALSE(client.is_connected());
  // A server of another user counts as no server at all for the probe.
  EXPECT_FALSE(loop.run(is_socket_available(path)));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(PeerCredentials, ServerDropsAClientOfAnotherUid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another uid";
  SocketBase base;
  IoLoop loop;
  const std::string path = get_daemon_socket_path();
  SocketTransport server(path);
  EchoServer echo;
  loop.run(server.start_server(echo.handler(), true));
  // Starts after the server is up, so it holds only what the child's connection and the later
  // probe cause.
  log::ScopedCapture capture;

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another effective uid, keeping root's file-system identity so the
    // private directory can still be entered: only the peer check stops it.
    if (::setresgid(kNobody, kNobody, 0) != 0 || ::setresuid(0, kNobody, 0) != 0) ::_exit(3);
    ::setfsuid(0);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = address_of(path);
    // The errno is folded into exit codes 10 to 109, clear of the small codes used elsewhere in
    // the child: a refusal, errno 111, ends as 10 + 11 = 21.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(10 + errno % 100);
    const std::string frame = testing::frame_bytes(R"({"method": "x"})");
    // The server may already have dropped the connection: no SIGPIPE.
    (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    // A hang-up wakes the poll as well as data does, so only a server that does neither within 5
    // seconds leads to code 5.
    if (::poll(&p, 1, 5000) != 1) ::_exit(5);
    char buf[64];
    // End of stream gives 0 and a reset, possible when the frame was left unread, gives -1. Both
    // count as dropped; a positive count means that the server answered.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::_exit(n <= 0 ? 0 : 1);  // 0: dropped without an answer
  }
  // The wait runs on the loop, which lets the server accept and drop the connection meanwhile.
  EXPECT_EQ(loop.run(wait_child(child)), 0);
  // The handler was never entered, so the uid is checked before it gets the streams.
  EXPECT_EQ(echo.connections, 0);
  const auto warnings = capture.messages(log::WARNING);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "Dropping connection on " + path + " from uid 65534: not this user (uid 0)"),
            warnings.end());
  // Clients of this user are still served.
  EXPECT_TRUE(loop.run(is_socket_available(path)));
  loop.run(server.stop_server());
}

}  // namespace
}  // namespace zn::transport
