// Frames on real socket pairs: the exact bytes written, every read error with
// the stream position it leaves, timed reads that lose nothing, the size
// limit on both sides, and frames from concurrent writers kept whole.
#include <asio/read.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kit/log.hpp"
#include "transport/loop_fixture.hpp"
#include "transport/protocol.hpp"

namespace zn::transport {
namespace {

using testing::frame_bytes;
using testing::IoLoop;
using testing::pause_ms;
using testing::send_raw;
using testing::stream_and_peer;

// The read blocks this thread until all n bytes have come, so the tests call it only after
// loop.run has returned from the write that sends them. If the stream ends early, asio::read
// throws and the test fails.
std::string read_raw(UnixSocket& peer, size_t n) {
  std::string out(n, '\0');
  asio::read(peer, asio::buffer(out.data(), n));
  return out;
}

// The message text of the ProtocolError that `body` throws, or "" if none.
template <class F>
std::string protocol_error_text(F&& body) {
  // Only ProtocolError is turned into text; an exception of another type passes through and fails
  // the test, so "" means that nothing was thrown.
  try {
    body();
  } catch (const ProtocolError& e) {
    return e.what();
  }
  return "";
}

TEST(Frame, ObjectWithOneMemberIsExactlyTheseBytes) {
  IoLoop loop;
  auto s = stream_and_peer(loop.io);
  Json message = Json::parse(R"({"a":1})");
  loop.run(write_message(s.writer, message));
  // The explicit length of 12 is needed because the text starts with NUL bytes, where a
  // constructor taking just the pointer would stop. The first four bytes are the body length, most
  // significant byte first (8), and the other eight spell {"a": 1}, with a space after the colon
  // that the parsed input did not have.
  const std::string expected("\x00\x00\x00\x08\x7B\x22\x61\x22\x3A\x20\x31\x7D", 12);
  EXPECT_EQ(read_raw(s.peer, 12), expected);
  EXPECT_EQ(encode_frame(message), expected);
}

// "z" is set before "a" so that a sorted object would fail the comparison. Non-ASCII text grows
// when escaped: the two bytes of é become six characters, and the four-byte emoji U+1F600, outside
// the 16-bit range, becomes the surrogate pair d83d de00, twelve characters.
TEST(Frame, BodyKeepsMemberOrderEscapesNonAsciiAndWritesNonFiniteNumbers) {
  Json message = Json::object();
  message["z"] = "é";
  message["a"] = Json::array({1, 2.5, nullptr, true});
  message["n"] = std::nan("");
  message["i"] = -HUGE_VAL;
  message["emoji"] = "\xF0\x9F\x98\x80";
  const std::string frame = encode_frame(message);
  const std::string body = frame.substr(4);
  EXPECT_EQ(body, R"({"z": "\u00e9", "a": [1, 2.5, null, true], "n": NaN, "i": -Infinity, "emoji": "\ud83d\ude00"})");
  // The length counts the escaped form.
  EXPECT_EQ(decode_frame_header(frame.substr(0, 4)), body.size());
}

TEST(Frame, UnserialisableMessageFailsAndWritesNothing) {
  IoLoop loop;
  auto s = stream_and_peer(loop.io);
  Json bad = Json::object();
  bad["blob"] = Json::binary({1, 2, 3});
  std::string text = protocol_error_text([&] { loop.run(write_message(s.writer, bad)); });
  // rfind with start position 0 can match only at the very beginning, so this is a prefix test;
  // the rest of the text is left open.
  EXPECT_EQ(text.rfind("Cannot serialize message: ", 0), 0u) << text;
  // Nothing reached the stream: the next frame is the first the peer sees.
  Json ok = Json::parse(R"({"b":2})");
  loop.run(write_message(s.writer, ok));
  // The body {"b": 2} is 8 bytes, after a 4-byte header. Had the failed write sent even its
  // header, these 12 bytes would differ.
  EXPECT_EQ(read_raw(s.peer, 4 + 8), frame_bytes(R"({"b": 2})"));
}

TEST(Frame, SizeLimitIsTheSameForWriterAndReader) {
  IoLoop loop;
  auto s = stream_and_peer(loop.io);
  // The socket moves into the new stream pair here, so s.peer must not be used in the rest of this
  // test.
  auto [peer_reader, peer_writer] = open_stream(std::move(s.peer));
  // A string body of exactly MAX_MESSAGE_SIZE bytes: two quotes around it.
  Json largest = std::string(MAX_MESSAGE_SIZE - 2, 'x');
  // Reader and writer run concurrently: the frame exceeds the socket buffer.
  auto both = [&]() -> asio::awaitable<std::optional<Json>> {
    // The write is spawned, not awaited, because awaiting it first would leave nobody draining the
    // socket. The message and the writer live in the test body and so outlast the spawned write.
    rt::spawn(co_await asio::this_coro::executor, write_message(s.writer, largest));
    co_return co_await read_message(peer_reader, 10.0);
  };
  std::optional<Json> got = loop.run(both());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get_ref<const std::string&>().size(), MAX_MESSAGE_SIZE - 2);

  // One character more than the largest string: MAX_MESSAGE_SIZE - 1 characters plus two quotes
  // make 16777217 bytes, one past the limit of 16777216.
  Json too_large = std::string(MAX_MESSAGE_SIZE - 1, 'x');
  EXPECT_EQ(protocol_error_text([&] { loop.run(write_message(s.writer, too_large)); }),
            "Message too large: 16777217 bytes (max 16777216)");
  // The header bytes 01 00 00 01 give 2^24 + 1 = 16777217. The reader's check needs only these
  // four bytes and gives the same text as the writer's.
  EXPECT_EQ(protocol_error_text([&] { decode_frame_header(std::string("\x01\x00\x00\x01", 4)); }),
            "Message too large: 16777217 bytes (max 16777216)");
}

// What a read gives for the bytes a peer sends (then optionally closes), and
// whether the stream is back at a frame boundary afterwards.
struct ReadCase {
  const char* name;
  std::string bytes;
  // Shuts down just the peer's sending side: the reader sees the end of the stream after the
  // bytes, while the peer socket itself stays open.
  bool close_after;
  std::string error_prefix;  // empty: no error expected
  // Compared only when error_prefix is empty, so the error cases leave it "".
  std::string value_json;    // the expected value as compact text, "absent" for none
  // True also for bad bodies, since the reader takes the whole body before it judges it. False
  // when the stream has ended or the header was refused, because no later frame boundary can be
  // found then.
  bool next_frame_intact;    // a frame sent afterwards reads whole
};

TEST(Frame, ReadOutcomes) {
  // A null body reads as "absent", the same as a clean close, so a caller cannot tell the two
  // apart by the value. Truncated body: the frame is 4 + 10 bytes, and cutting it to 7 leaves the
  // header and 3 body bytes, hence "got 3 bytes, expected 10". Positions in the UTF-8 errors count
  // from the start of the body, so a bad byte after the opening quote is at position 1.
  const std::vector<ReadCase> cases = {
      {"closed before anything", "", true, "", "absent", false},
      {"literal null", frame_bytes("null"), false, "", "absent", true},
      {"array", frame_bytes("[1, 2]"), false, "", "[1,2]", true},
      {"string", frame_bytes("\"text\""), false, "", "\"text\"", true},
      {"number with white space", frame_bytes(" 42 "), false, "", "42", true},
      {"repeated member, last wins", frame_bytes(R"({"k": 1, "k": 2})"), false, "", R"({"k":2})", true},
      {"incomplete header", std::string("\x00\x00", 2), true, "Incomplete header: got 2 bytes, expected 4", "", false},
      {"empty message", std::string(4, '\0'), false, "Empty message", "", true},
      {"oversized", std::string("\x01\x00\x00\x01", 4), false, "Message too large: 16777217 bytes (max 16777216)", "",
       false},
      {"truncated body", frame_bytes("0123456789").substr(0, 7), true,
       "Connection closed mid-message: got 3 bytes, expected 10", "", false},
      {"byte-order mark", frame_bytes("\xEF\xBB\xBF{}"), false, "Invalid JSON: ", "", true},
      {"neither UTF-8 nor JSON", frame_bytes("\xFF{"), false,
       "Invalid UTF-8: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte", "", true},
      {"encoded surrogate", frame_bytes("\"\xED\xA0\x80\""), false,
       "Invalid UTF-8: 'utf-8' codec can't decode byte 0xed in position 1: invalid continuation byte", "", true},
      {"cut sequence", frame_bytes("\"\xE2\x82"), false,
       "Invalid UTF-8: 'utf-8' codec can't decode bytes in position 1-2: unexpected end of data", "", true},
      {"not JSON", frame_bytes("{bad"), false, "Invalid JSON: Expecting property name enclosed in double quotes", "",
       true},
      {"raw control character", frame_bytes("\"a\nb\""), false, "Invalid JSON: ", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IoLoop loop;
    auto s = stream_and_peer(loop.io);
    send_raw(s.peer, c.bytes);
    if (c.close_after) s.peer.shutdown(asio::socket_base::shutdown_send);
    std::string error;
    std::optional<Json> value;
    try {
      value = loop.run(read_message(s.reader, 5.0));
    } catch (const ProtocolError& e) {
      error = e.what();
    }
    if (c.error_prefix.empty()) {
      EXPECT_EQ(error, "");
      // dump() writes compact text without spaces, unlike the body of a written frame, so
      // value_json has none either.
      EXPECT_EQ(value ? value->dump() : std::string("absent"), c.value_json);
    } else {
      EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << error;
    }
    // This also runs after the two cut-off cases: the error is reported once, and the next read
    // gives a plain end of stream, not the same error again.
    if (c.close_after) {
      // Nothing more: the next read reports the end.
      EXPECT_FALSE(loop.run(read_message(s.reader, 5.0)));
    }
    if (c.next_frame_intact) {
      send_raw(s.peer, frame_bytes(R"({"next": true})"));
      std::optional<Json> next = loop.run(read_message(s.reader, 5.0));
      ASSERT_TRUE(next);
      EXPECT_EQ(next->dump(), R"({"next":true})");
    }
  }
}

TEST(Frame, NaNFrameReadsAsNaN) {
  IoLoop loop;
  auto s = stream_and_peer(loop.io);
  send_raw(s.peer, frame_bytes("[NaN, Infinity, -Infinity]"));
  std::optional<Json> value = loop.run(read_message(s.reader, 5.0));
  ASSERT_TRUE(value);
  // NaN compares unequal to everything, itself included, so it needs isnan where the infinities
  // can use EXPECT_EQ.
  EXPECT_TRUE(std::isnan((*value)[0].get<double>()));
  EXPECT_EQ((*value)[1].get<double>(), HUGE_VAL);
  EXPECT_EQ((*value)[2].get<double>(), -HUGE_VAL);
}

// The end of the stream is already queued behind the frame when the first read starts. That read
// must still deliver the frame, and the second must return no value without throwing, because the
// stream ended on a frame boundary.
TEST(Frame, StreamClosedRightAfterAFrameEndsCleanly) {
  IoLoop loop;
  auto s = stream_and_peer(loop.io);
  send_raw(s.peer, frame_bytes(R"({"x": 1})"));
  s.peer.shutdown(asio::socket_base::shutdown_send);
  EXPECT_TRUE(loop.run(read_message(s.reader, 5.0)));
  EXPECT_FALSE(loop.run(read_message(s.reader, 5.0)));
}

TEST(Frame, HeaderTimeoutLosesNothingAndTheNextFrameArrivesIntact) {
  IoLoop loop;
  auto s = stream_and_peer(loop.io);
  // Idle: the header wait times out, with the limit written as a decimal.
  std::string error;
  try {
    loop.run(read_message(s.reader, 0.05));
  } catch (const ProtocolError& e) {
    error = e.what();
    // These checks sit inside the handler because they need the exception object; the comparison
    // of the text after it is what fails if nothing was thrown.
    EXPECT_TRUE(is_timeout_error(e));
    EXPECT_TRUE(e.cause());
  }
  EXPECT_EQ(error, "Read timeout after 0.05s waiting for message header");

  // Half a header, then a time-out: the two bytes stay for the next read.
  const std::string frame = frame_bytes(R"({"intact": [1, 2, 3]})");
  send_raw(s.peer, frame.substr(0, 2));
  error.clear();
  try {
    loop.run(read_message(s.reader, 0.05));
  } catch (const ProtocolError& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "Read timeout after 0.05s waiting for message header");
  // The body is 21 bytes, so the header is 00 00 00 15. If the timed-out read had lost its two
  // bytes, the next one would take 00 15 7B 22 as the header and wait for a body of 1407778 bytes.
  send_raw(s.peer, frame.substr(2));
  std::optional<Json> value = loop.run(read_message(s.reader, 5.0));
  ASSERT_TRUE(value);
  EXPECT_EQ(value->dump(), R"({"intact":[1,2,3]})");
}

// A body that stalls past its wait leaves the stream inside a frame, where
// nothing later could be read: the connection is dropped, with the bytes it
// held, whichever limit ran out first (the caller's or the frame's).
TEST(Frame, BodyTimeoutDropsTheConnectionAndItsBytes) {
  struct Case {
    const char* name;
    // nullopt means that the caller sets no limit; the frame limit then still ends a stalled body.
    std::optional<double> caller_timeout;
    double frame_timeout;
    const char* error;
  };
  const Case cases[] = {
      {"the caller's limit", 0.05, 60.0, "Read timeout after 0.05s waiting for message body"},
      {"the frame limit, the caller waiting without one", std::nullopt, 0.05,
       "Read timeout after 0.05s waiting for message body"},
      {"the frame limit, shorter than the caller's", 60.0, 0.05, "Read timeout after 0.05s waiting for message body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedReadLimits limits(ReadLimits{DEFAULT_HELD_BYTES_CAP, c.frame_timeout});
    IoLoop loop;
    auto s = stream_and_peer(loop.io);
    // The held-bytes figure covers more than this one connection, so the test compares it with its
    // value before the frame, not with zero.
    const size_t held_before = held_read_bytes();
    const std::string frame = frame_bytes(R"({"slow": "body"})");
    // Nine bytes are the whole header and 5 of the 16 body bytes, so the wait that runs out is the
    // one for the body. A cut inside the header would time out with the other text and keep the
    // connection.
    send_raw(s.peer, frame.substr(0, 9));
    std::string error;
    try {
      loop.run(read_message(s.reader, c.caller_timeout));
    } catch (const ProtocolError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(s.reader.buffered(), 0u);
    EXPECT_EQ(held_read_bytes(), held_before);
    // The peer sees its connection end, and this side reads nothing more.
    loop.run(testing::peer_hung_up(s.peer));
    // A dropped connection throws here, whereas a stream that the peer closed cleanly would give
    // an empty result.
    EXPECT_THROW(loop.run(read_message(s.reader, 1.0)), ConnectionError);
  }
}

// A frame that could never fit the bytes held for unfinished frames is
// refused from its header, and its connection dropped.
TEST(Frame, FrameLargerThanTheHeldBytesCapDropsItsConnection) {
  // The cap of 1024 is far below MAX_MESSAGE_SIZE, so it is the limit that decides here and the
  // one the error text names. The first frame, with a body of 1002 bytes, fits.
  testing::ScopedReadLimits limits(ReadLimits{1024, DEFAULT_FRAME_TIMEOUT});
  IoLoop loop;
  auto s = stream_and_peer(loop.io);
  const std::string fits = frame_bytes(std::string("\"") + std::string(1000, 'a') + "\"");
  send_raw(s.peer, fits);
  std::optional<Json> value = loop.run(read_message(s.reader, 5.0));
  ASSERT_TRUE(value);
  EXPECT_EQ(value->get<std::string>().size(), 1000u);
  // Only the header goes out, announcing 1100 characters plus two quotes, 1102 bytes. The refusal
  // therefore cannot depend on any body byte arriving.
  send_raw(s.peer, frame_bytes(std::string("\"") + std::string(1100, 'a') + "\"").substr(0, 4));
  std::string error;
  try {
    loop.run(read_message(s.reader, 5.0));
  } catch (const ProtocolError& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "Message too large: 1102 bytes (max 1024)");
  loop.run(testing::peer_hung_up(s.peer));
  EXPECT_THROW(loop.run(read_message(s.reader, 1.0)), ConnectionError);
}

// A whole number of seconds keeps its decimal part in the text, "1.0s" and not "1s". No bytes are
// sent, so the test lasts the full second.
TEST(Frame, DefaultTimeoutTextAndLimitOfOneSecond) {
  IoLoop loop;
  auto s = stream_and_peer(loop.io);
  std::string error;
  try {
    loop.run(read_message(s.reader, 1.0));
  } catch (const ProtocolError& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "Read timeout after 1.0s waiting for message header");
}

TEST(Frame, HeaderInSeparatePiecesIsReadNormally) {
  IoLoop loop;
  auto s = stream_and_peer(loop.io);
  const std::string frame = frame_bytes(R"({"pieces": 4})");
  // The lambda is a named local on purpose: its captures live in the closure object, which must
  // outlast the spawned coroutine. The pauses let the reader run between the pieces, so it meets a
  // header that is still incomplete.
  auto trickle = [&]() -> asio::awaitable<void> {
    for (size_t i = 0; i < 4; ++i) {
      co_await pause_ms(5);
      send_raw(s.peer, frame.substr(i, 1));
    }
    co_await pause_ms(5);
    send_raw(s.peer, frame.substr(4));
  };
  auto body = [&]() -> asio::awaitable<std::optional<Json>> {
    rt::spawn(co_await asio::this_coro::executor, trickle());
    co_return co_await read_message(s.reader, 5.0);
  };
  std::optional<Json> value = loop.run(body());
  ASSERT_TRUE(value);
  EXPECT_EQ(value->dump(), R"({"pieces":4})");
}

TEST(Frame, UnlimitedReadWaitsForALateFrame) {
  IoLoop loop;
  auto s = stream_and_peer(loop.io);
  auto late = [&]() -> asio::awaitable<void> {
    co_await pause_ms(150);
    send_raw(s.peer, frame_bytes("{}"));
  };
  auto body = [&]() -> asio::awaitable<std::optional<Json>> {
    rt::spawn(co_await asio::this_coro::executor, late());
    // With nullopt the header wait has no limit, so the 150 ms of silence before the frame must
    // not end the read.
    co_return co_await read_message(s.reader, std::nullopt);
  };
  std::optional<Json> value = loop.run(body());
  ASSERT_TRUE(value);
  EXPECT_EQ(value->dump(), "{}");
}

TEST(Frame, ConcurrentWritersNeverInterleaveFrames) {
  IoLoop loop;
  auto s = stream_and_peer(loop.io);
  auto [peer_reader, peer_writer] = open_stream(std::move(s.peer));
  constexpr int kPerWriter = 20;
  // The tag is taken by value so that the coroutine owns its copy; a reference to the temporary
  // made at the spawn call would dangle once the coroutine resumes later.
  auto writer_task = [&](std::string tag) -> asio::awaitable<void> {
    for (int i = 0; i < kPerWriter; ++i) {
      Json message = Json::object();
      message["tag"] = tag;
      message["i"] = i;
      // A large body makes it likely that a write needs several steps, which gives the other
      // writer a chance to cut in between them.
      message["fill"] = std::string(200000, tag[0]);
      co_await write_message(s.writer, message);
    }
  };
  auto body = [&]() -> asio::awaitable<int> {
    auto executor = co_await asio::this_coro::executor;
    rt::spawn(executor, writer_task("a"));
    rt::spawn(executor, writer_task("b"));
    int next_a = 0, next_b = 0;
    for (int n = 0; n < 2 * kPerWriter; ++n) {
      std::optional<Json> m = co_await read_message(peer_reader, 10.0);
      const std::string tag = (*m)["tag"];
      // Each tag has its own counter: the frames of one writer must arrive in order, 0 to 19,
      // while the two writers may alternate in any way. A mixed frame would show as a parse error,
      // a wrong number or a foreign letter in the fill.
      int& expected = tag == "a" ? next_a : next_b;
      EXPECT_EQ((*m)["i"].get<int>(), expected);
      ++expected;
      EXPECT_EQ((*m)["fill"].get_ref<const std::string&>(), std::string(200000, tag[0]));
    }
    co_return next_a + next_b;
  };
  EXPECT_EQ(loop.run(body()), 2 * kPerWriter);
}

TEST(Frame, WriteToAClosedPeerFailsWithAConnectionError) {
  IoLoop loop;
  auto s = stream_and_peer(loop.io);
  s.peer.close();
  Json message = Json::object();
  message["fill"] = std::string(1 << 20, 'x');
  EXPECT_THROW(loop.run(write_message(s.writer, message)), ConnectionError);
  // The connection stays failed.
  Json small = Json::object();
  // This body is just {}, so the failure cannot come from its size: the writer must still report
  // the broken connection on later calls.
  EXPECT_THROW(loop.run(write_message(s.writer, small)), ConnectionError);
}

TEST(Frame, LogsOneDebugLinePerFrame) {
  // The capture must exist before the first write, or that line would be missed.
  log::ScopedCapture capture;
  IoLoop loop;
  auto s = stream_and_peer(loop.io);
  Json message = Json::parse(R"({"a":1})");
  loop.run(write_message(s.writer, message));
  send_raw(s.peer, frame_bytes("[1]"));
  loop.run(read_message(s.reader, 5.0));
  send_raw(s.peer, std::string(4, '\0'));
  EXPECT_THROW(loop.run(read_message(s.reader, 5.0)), ProtocolError);
  std::vector<std::string> lines;
  for (const auto& r : capture.records()) {
    if (r.name == "zelto_norvak.transport.protocol") lines.push_back(r.message);
  }
  // The sizes count the body without its 4-byte header: {"a": 1} is 8 bytes and [1] is 3. The
  // empty frame that was refused adds no line under this logger name.
  EXPECT_EQ(lines, (std::vector<std::string>{"Sent message: 8 bytes", "Received message: 3 bytes"}));
}

}  // namespace
}  // namespace zn::transport
