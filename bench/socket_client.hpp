// A bench's client of a worker's socket: the framed protocol over one
// connection, and the id of its next request. For benches only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "runtime/async.hpp"
#include "transport/protocol.hpp"
#include "transport/socket.hpp"

namespace bench {

struct Client {
  std::unique_ptr<zn::transport::FramedProtocol> protocol;
  int64_t next_id = 0;
};

inline zn::rt::Awaitable<Client> connect(std::string path) {
  zn::transport::SocketTransport transport(path);
  auto [reader, writer] = co_await transport.connect(5.0);
  co_return Client{std::make_unique<zn::transport::FramedProtocol>(std::move(reader), std::move(writer))};
}

}  // namespace bench
