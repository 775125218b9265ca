// libFuzzer target: arbitrary bytes from a peer, through the frame reader and
// the JSON-RPC handling of one connection end.
//
// Each input is sent into a real socket pair by a peer task (in pieces whose
// sizes the input's first byte picks, so headers and bodies arrive split),
// which then ends its side, while the reading end runs what a worker session does with
// each message until the stream ends or a frame is refused: classify it,
// answer pings, hand responses to the waiting requests, build an error
// response for requests. Two requests wait on the connection meanwhile, so
// responses with matching ids are routed, and close() ends what still waits.
// Only ProtocolError (and std::invalid_argument for non-object messages
// offered to the keepalive getters) may come out; anything else, a crash or a
// sanitizer report is a finding.
#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/redirect_error.hpp>
#include <asio/write.hpp>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "runtime/async.hpp"
#include "transport/protocol.hpp"

namespace {

using zn::kit::Json;
namespace tp = zn::transport;

void exercise_message(tp::FramedProtocol& peer, const Json& message) {
  if (peer.handle_response(message)) return;
  if (!message.is_object()) return;
  try {
    if (tp::is_internal_message(message)) {
      if (tp::is_ping_message(message)) {
        std::optional<Json> id = tp::get_ping_id(message);
        Json pong = tp::create_pong_message(id ? *id : Json(nullptr), tp::get_ping_timestamp(message));
        (void)tp::encode_frame(pong);
      } else if (tp::is_goodbye_message(message)) {
        (void)tp::get_goodbye_reason(message);
      }
      return;
    }
  } catch (const std::invalid_argument&) {
    return;
  }
  auto id = message.find("id");
  if (message.contains("method") && id != message.end()) {
    Json error = tp::create_error_response(*id, tp::METHOD_NOT_FOUND, "Method not found", message["method"]);
    (void)tp::encode_frame(error);
  }
}

asio::awaitable<void> read_all(tp::FramedProtocol& peer) {
  for (;;) {
    std::optional<Json> message;
    try {
      message = co_await peer.receive(std::nullopt);
    } catch (const tp::ProtocolError&) {
      break;  // a refused frame ends the session, as in the worker
    }
    if (!message) break;
    exercise_message(peer, *message);
  }
  co_await peer.close();
}

asio::awaitable<void> request(tp::FramedProtocol& peer, const char* method) {
  try {
    co_await peer.send_request(method);
  } catch (const tp::ProtocolError&) {
  } catch (const std::system_error& e) {
    if (!zn::rt::is_cancellation(e)) throw;
  }
}

// The peer: sends the input in small pieces while the session reads, then
// ends its side. A session that stopped reading closes the connection, and
// the rest of the input is refused.
asio::awaitable<void> feed(tp::UnixSocket& theirs, const std::string& bytes, size_t piece) {
  for (size_t at = 0; at < bytes.size(); at += piece) {
    std::error_code ec;
    co_await asio::async_write(theirs, asio::buffer(bytes.data() + at, std::min(piece, bytes.size() - at)),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
  std::error_code ignored;
  theirs.shutdown(asio::socket_base::shutdown_send, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zn::rt::init_runtime();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  // The pure decoders on the raw input as well.
  if (size >= tp::HEADER_SIZE) {
    try {
      (void)tp::decode_frame_header(std::string_view(bytes).substr(0, tp::HEADER_SIZE));
    } catch (const tp::ProtocolError&) {
    }
    try {
      (void)tp::decode_frame_body(std::string_view(bytes).substr(tp::HEADER_SIZE));
    } catch (const tp::ProtocolError&) {
    }
  }

  asio::io_context io;
  tp::UnixSocket ours(io), theirs(io);
  asio::local::connect_pair(ours, theirs);
  const size_t piece = size == 0 ? 1 : 1 + static_cast<unsigned char>(bytes[0]) % 7;

  auto [reader, writer] = tp::open_stream(std::move(ours));
  tp::FramedProtocol peer(reader, writer);
  peer.set_request_timeout_for_testing(5.0);
  auto executor = io.get_executor();
  zn::rt::Task<void> first = zn::rt::spawn(executor, request(peer, "first"));
  zn::rt::Task<void> second = zn::rt::spawn(executor, request(peer, "second"));
  zn::rt::Task<void> session = zn::rt::spawn(executor, read_all(peer));
  zn::rt::Task<void> feeder = zn::rt::spawn(executor, feed(theirs, bytes, piece));
  while (!(first.done() && second.done() && session.done() && feeder.done())) {
    if (io.run_one() == 0) break;
  }
  if (!(first.done() && second.done() && session.done() && feeder.done())) std::abort();
  feeder.result();
  session.result();
  first.result();
  second.result();
  return 0;
}
