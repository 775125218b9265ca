// A loopback HTTP/1.1 server with scripted replies, standing in for the model
// services (embeddings, chat, decision model, GitHub and Copilot) in tests.
//
//   HttpStub stub;                                    // binds 127.0.0.1 on a free port
//   stub.push(StubReply::json(429, {{"error", "slow down"}}));
//   stub.push(StubReply::json(200, {{"embeddings", {{0.1, 0.2}}}}));
//   ... client posts to stub.url("/v1/embed") ...
//   EXPECT_EQ(stub.request_count(), 2u);
//   EXPECT_EQ(stub.requests()[1].header("Authorization"), "Bearer k");
//
// Replies are served in the order pushed, one per request; when the script is
// empty the stub answers 500 "no scripted reply" (or what set_handler's
// function computes, for tests that answer by request). A reply can be:
//   - a status with headers and a body (Content-Length added);
//   - `chunks`: a chunked body sent piece by piece, each piece after its
//     `delay` and after `after_gate` gates were opened with open_gate(): a test
//     opens a gate from its own streaming callback, so a piece is known to
//     arrive in a read of its own without any sleep (server-sent events: put
//     "data: ...\n\n" texts in the pieces, StubReply::sse does);
//   - `delay` before the status line (a slow reply), or `hang`: no reply at all
//     until the stub is destroyed, for time-out and cancellation tests;
//   - `close_without_reply` or `reset`: the request is read, then the
//     connection is closed or reset; `raw`: exact bytes, then close (malformed
//     or truncated replies);
//   - a redirect: StubReply::redirect(302, other_stub.url()).
// Every request is recorded whole (method, target, headers in order, body)
// before its reply starts; requests(), request_count() and wait_for_requests()
// may be called from the test thread at any time.
//
// With Options{.tls = true} the stub speaks HTTPS with a fresh self-signed
// certificate for 127.0.0.1 and localhost; ca_file() is its PEM file, to be
// trusted explicitly by a client under test (Request::ca_file_for_testing).
//
// Each connection carries one request and is closed after the reply
// ("Connection: close"). The server runs on a thread of its own; destroying the
// stub closes every connection, hung ones included.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engines/http.hpp"
#include "kit/json.hpp"

namespace zn::testing_support {

struct StubPiece {
  std::string bytes;
  std::chrono::milliseconds delay{0};
  int after_gate = 0;  // sent once open_gate() was called this many times in all
};

struct StubReply {
  int status = 200;
  http::Headers headers;
  std::string body;
  std::vector<StubPiece> chunks;  // when not empty: a chunked body instead of `body`
  std::chrono::milliseconds delay{0};
  bool hang = false;
  bool close_without_reply = false;
  bool reset = false;
  std::optional<std::string> raw;

  static StubReply json(int status, const kit::Json& body, http::Headers extra = {}) {
    StubReply r;
    r.status = status;
    r.headers = std::move(extra);
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = kit::json_dumps(body);
    return r;
  }
  static StubReply text(int status, std::string body, std::string content_type = "text/plain") {
    StubReply r;
    r.status = status;
    r.headers.emplace_back("Content-Type", std::move(content_type));
    r.body = std::move(body);
    return r;
  }
  static StubReply redirect(int status, std::string location) {
    StubReply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
  }
  static StubReply sse(std::vector<StubPiece> pieces) {
    StubReply r;
    r.headers.emplace_back("Content-Type", "text/event-stream");
    r.chunks = std::move(pieces);
    return r;
  }
  static StubReply hanging() {
    StubReply r;
    r.hang = true;
    return r;
  }
};

struct StubRequest {
  std::string method;
  std::string target;  // path and query as sent
  http::Headers headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    auto v = http::find_header(headers, name);
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
  }
  kit::Json json() const { return kit::json_loads(body); }
};

class HttpStub {
 public:
  struct Options {
    bool tls = false;
    // 0: a free port. A given one serves a service that comes back where it
    // was after a stub on it was destroyed.
    uint16_t port = 0;
  };

  HttpStub() : HttpStub(Options{}) {}
  explicit HttpStub(Options options) : tls_(options.tls), acceptor_(io_) {
    if (tls_) make_certificate();
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options.port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  ~HttpStub() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    arrived_.notify_all();
    io_.stop();
    thread_.join();
    if (!ca_file_.empty()) std::filesystem::remove(ca_file_);
  }

  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const {
    return std::string(tls_ ? "https://" : "http://") + "127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  const std::string& ca_file() const { return ca_file_; }

  void push(StubReply reply) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(reply));
  }
  void script(std::vector<StubReply> replies) {
    for (auto& r : replies) push(std::move(r));
  }
  // Answers requests for which no scripted reply is left.
  void set_handler(std::function<StubReply(const StubRequest&)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  std::vector<StubRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  size_t request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }
  // Waits until `n` requests arrived in all; false when `limit` passed first.
  bool wait_for_requests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return requests_.size() >= n || stopping_; }) && requests_.size() >= n;
  }

  void open_gate() {
    asio::post(io_, [this] {
      ++gates_opened_;
      for (auto* timer : gate_timers_) timer->cancel();
    });
  }

 private:
  using tcp = asio::ip::tcp;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      std::error_code ec;
      tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      if (tls_) {
        auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), *ssl_);
        asio::co_spawn(io_, serve_tls(stream), asio::detached);
      } else {
        auto stream = std::make_shared<tcp::socket>(std::move(socket));
        asio::co_spawn(io_, serve(stream, stream.get()), asio::detached);
      }
    }
  }

  asio::awaitable<void> serve_tls(std::shared_ptr<asio::ssl::stream<tcp::socket>> stream) {
    std::error_code ec;
    co_await stream->async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // the client refused the certificate, as it should without the CA
    co_await serve(stream, &stream->next_layer());
  }

  template <class Stream>
  asio::awaitable<void> serve(std::shared_ptr<Stream> stream, tcp::socket* socket) {
    std::error_code ec;
    std::string buffer;
    size_t head_end = co_await asio::async_read_until(*stream, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                      asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    StubRequest request;
    size_t content_length = 0;
    bool expect_continue = false;
    {
      std::string head = buffer.substr(0, head_end);
      size_t line_end = head.find("\r\n");
      std::string start = head.substr(0, line_end);
      size_t sp1 = start.find(' ');
      size_t sp2 = start.find(' ', sp1 + 1);
      request.method = start.substr(0, sp1);
      request.target = start.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t pos = line_end + 2;
      while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos || end == pos) break;
        std::string line = head.substr(pos, end - pos);
        size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        request.headers.emplace_back(name, value);
        pos = end + 2;
      }
      if (auto cl = request.header("Content-Length")) content_length = std::stoul(*cl);
      if (auto ex = request.header("Expect")) expect_continue = *ex == "100-continue";
    }
    buffer.erase(0, head_end);
    if (expect_continue) {
      std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(*stream, asio::buffer(cont), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    if (buffer.size() < content_length) {
      size_t have = buffer.size();
      buffer.resize(content_length);
      co_await asio::async_read(*stream, asio::buffer(buffer.data() + have, content_length - have),
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    request.body = buffer.substr(0, content_length);

    StubReply reply = record_and_pick(request);
    if (reply.hang) {
      co_await wait_forever();
      co_return;
    }
    if (reply.close_without_reply) {
      socket->close(ec);
      co_return;
    }
    if (reply.reset) {
      socket->set_option(asio::socket_base::linger(true, 0), ec);
      socket->close(ec);
      co_return;
    }
    if (reply.delay.count() > 0) co_await pause(reply.delay);
    if (reply.raw) {
      co_await asio::async_write(*stream, asio::buffer(*reply.raw), asio::redirect_error(asio::use_awaitable, ec));
      socket->close(ec);
      co_return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    head += "Connection: close\r\n";
    if (reply.chunks.empty()) {
      head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
      head += reply.body;
      co_await asio::async_write(*stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    } else {
      head += "Transfer-Encoding: chunked\r\n\r\n";
      co_await asio::async_write(*stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
      for (const StubPiece& piece : reply.chunks) {
        if (ec) break;
        if (piece.delay.count() > 0) co_await pause(piece.delay);
        co_await wait_gate(piece.after_gate);
        if (piece.bytes.empty()) continue;  // an empty chunk would end the body
        char size_line[32];
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.bytes.size());
        std::string chunk = size_line + piece.bytes + "\r\n";
        co_await asio::async_write(*stream, asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      }
      if (!ec) {
        std::string last = "0\r\n\r\n";
        co_await asio::async_write(*stream, asio::buffer(last), asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    socket->shutdown(tcp::socket::shutdown_send, ec);
    // Let the client read to the end before the socket goes.
    char sink[256];
    for (;;) {
      co_await socket->async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    socket->close(ec);
  }

  StubReply record_and_pick(const StubRequest& request) {
    StubReply reply;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      if (!script_.empty()) {
        reply = std::move(script_.front());
        script_.pop_front();
      } else if (handler_) {
        reply = handler_(request);
      } else {
        reply = StubReply::text(500, "no scripted reply");
      }
    }
    arrived_.notify_all();
    return reply;
  }

  asio::awaitable<void> pause(std::chrono::milliseconds delay) {
    asio::steady_timer timer(io_, delay);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::awaitable<void> wait_forever() {
    asio::steady_timer timer(io_, asio::steady_timer::time_point::max());
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::awaitable<void> wait_gate(int gate) {
    asio::steady_timer timer(io_, asio::steady_timer::time_point::max());
    while (gates_opened_ < gate) {
      gate_timers_.insert(&timer);
      std::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      gate_timers_.erase(&timer);
      timer.expires_at(asio::steady_timer::time_point::max());
    }
  }

  static std::string reason(int status) {
    switch (status) {
      case 200:
        return "OK";
      case 301:
        return "Moved Permanently";
      case 302:
        return "Found";
      case 307:
        return "Temporary Redirect";
      case 308:
        return "Permanent Redirect";
      case 400:
        return "Bad Request";
      case 401:
        return "Unauthorized";
      case 403:
        return "Forbidden";
      case 404:
        return "Not Found";
      case 429:
        return "Too Many Requests";
      case 500:
        return "Internal Server Error";
      case 502:
        return "Bad Gateway";
      case 503:
        return "Service Unavailable";
      default:
        return "Status";
    }
  }

  // A self-signed certificate for 127.0.0.1 and localhost, written to a PEM
  // file a client may trust.
  void make_certificate() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (key == nullptr || cert == nullptr) throw std::runtime_error("stub: no key or certificate");
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::random_device{}() & 0x7fffffff));
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());

    ssl_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX_use_certificate(ssl_->native_handle(), cert);
    SSL_CTX_use_PrivateKey(ssl_->native_handle(), key);

    char path[] = "/tmp/zn-stub-ca-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) throw std::runtime_error("stub: cannot write the certificate");
    ca_file_ = path;
    FILE* out = ::fdopen(fd, "w");
    PEM_write_X509(out, cert);
    std::fclose(out);
    X509_free(cert);
    EVP_PKEY_free(key);
  }

  const bool tls_;
  std::unique_ptr<asio::ssl::context> ssl_;
  std::string ca_file_;
  uint16_t port_ = 0;

  // Touched only on the server thread.
  int gates_opened_ = 0;
  std::set<asio::steady_timer*> gate_timers_;

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::deque<StubReply> script_;
  std::function<StubReply(const StubRequest&)> handler_;
  std::vector<StubRequest> requests_;
  bool stopping_ = false;

  // Declared last but one: destroyed before the members above, after the
  // thread that runs it has stopped.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// Every request body the stub received, one after another, each followed by
// a newline: what a test looks through for text that must not go out.
inline std::string bodies_of(const HttpStub& stub) {
  std::string out;
  for (const auto& request : stub.requests()) out += request.body + "\n";
  return out;
}

}  // namespace zn::testing_support
