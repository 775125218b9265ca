// libFuzzer target: arbitrary bytes on the shim's standard input, through the
// line reader the shim relays agent messages with.
//
// The input is written into a pipe in pieces whose size the first byte picks
// (so lines arrive split across reads, and a line end may come in a read of
// its own), while the reader, with a line limit the second byte picks, reads
// until the end. What it gives must be exactly the input's lines, in order:
// each line ending at "\n" (and a last one without it), its text when it is
// within the limit, "too long" once when it is not, then the end. A mismatch,
// a hang, a crash or a sanitizer report is a finding.
#include <fcntl.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/write.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "daemon/shim/shim.hpp"
#include "runtime/async.hpp"

namespace {

using zn::shim::StdinLines;

struct Expected {
  StdinLines::Kind kind;
  std::string text;
};

// The input's lines as the reader must give them.
std::vector<Expected> lines_of(const std::string& input, size_t limit) {
  std::vector<Expected> out;
  size_t start = 0;
  while (start < input.size()) {
    size_t end = input.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = input.size();
    const size_t length = end - start;
    if (length > limit) {
      out.push_back({StdinLines::Kind::kTooLong, {}});
    } else {
      out.push_back({StdinLines::Kind::kLine, input.substr(start, length)});
    }
    start = last ? end : end + 1;
  }
  out.push_back({StdinLines::Kind::kEnd, {}});
  return out;
}

asio::awaitable<void> feed(asio::posix::stream_descriptor& out, const std::string& bytes, size_t piece) {
  for (size_t at = 0; at < bytes.size(); at += piece) {
    std::error_code ec;
    co_await asio::async_write(out, asio::buffer(bytes.data() + at, std::min(piece, bytes.size() - at)),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) std::abort();
    // One piece per turn of the loop, so the reader sees it alone.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  std::error_code ignored;
  out.close(ignored);
}

const char* kind_name(StdinLines::Kind kind) {
  switch (kind) {
    case StdinLines::Kind::kLine:
      return "line";
    case StdinLines::Kind::kTooLong:
      return "too long";
    case StdinLines::Kind::kEnd:
      return "end";
  }
  return "?";
}

asio::awaitable<void> read_all(StdinLines& in, std::vector<Expected> expected) {
  // The end stays the end.
  expected.push_back({StdinLines::Kind::kEnd, {}});
  for (size_t i = 0; i < expected.size(); ++i) {
    const Expected& want = expected[i];
    const StdinLines::Line got = co_await in.next();
    if (got.kind != want.kind || got.text != want.text) {
      std::fprintf(stderr, "item %zu: expected %s (%zu bytes), got %s (%zu bytes)\n", i, kind_name(want.kind),
                   want.text.size(), kind_name(got.kind), got.text.size());
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zn::rt::init_runtime();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = 1 + data[0] % 97;
  const size_t limit = 1 + data[1] % 64;
  const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  asio::io_context io;
  auto executor = io.get_executor();
  asio::posix::stream_descriptor writer(io, fds[1]);
  {
    StdinLines in(executor, fds[0], limit);
    zn::rt::Task<void> feeder = zn::rt::spawn(executor, feed(writer, bytes, piece));
    zn::rt::Task<void> reader = zn::rt::spawn(executor, read_all(in, lines_of(bytes, limit)));
    while (!(feeder.done() && reader.done())) {
      if (io.run_one() == 0) break;
    }
    if (!(feeder.done() && reader.done())) std::abort();
    feeder.result();
    reader.result();
  }
  ::close(fds[0]);
  return 0;
}
