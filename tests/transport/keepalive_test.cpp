// Keepalive control messages and the per-connection metrics: message shapes,
// predicates and getters, the latency window, the pong rate limit, and a
// ping/pong exchange over a real socket pair.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <set>
#include <vector>

#include "kit/json.hpp"
#include "transport/loop_fixture.hpp"
#include "transport/protocol.hpp"

namespace zn::transport {
namespace {

using testing::IoLoop;
using testing::stream_and_peer;

// Returns the keys in iteration order. Json keeps the order of insertion, so comparing the vector
// checks the order on the wire as well as the names.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Accepts exactly eight lowercase hex digits: "ab12cd34" passes, while "AB12CD34" and a
// seven-digit text do not.
bool is_ping_id(const std::string& id) {
  if (id.size() != 8) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Before the first pong the minimum is held as infinity, which JSON cannot express, so the summary
// reports the integer 0 there. That is why the text has 0 for the minimum but 0.0 for the average
// and the maximum.
TEST(KeepaliveMetrics, FreshRecordSummary) {
  KeepaliveMetrics metrics;
  const Json summary = metrics.to_dict();
  EXPECT_EQ(keys_of(summary), (std::vector<std::string>{"pings_sent", "pongs_received", "pongs_sent", "pings_received",
                                                        "avg_latency_ms", "max_latency_ms", "min_latency_ms",
                                                        "uptime_seconds", "goodbyes_sent", "goodbyes_received"}));
  EXPECT_EQ(kit::json_dumps(summary),
            R"({"pings_sent": 0, "pongs_received": 0, "pongs_sent": 0, "pings_received": 0, "avg_latency_ms": 0.0, )"
            R"("max_latency_ms": 0.0, "min_latency_ms": 0, "uptime_seconds": 0.0, "goodbyes_sent": 0, )"
            R"("goodbyes_received": 0})");
  // Zero stands for no pong so far.
  EXPECT_EQ(metrics.last_pong_time, 0.0);
  EXPECT_TRUE(std::isinf(metrics.min_latency_ms));
  EXPECT_LE(metrics.connection_start_time, monotonic());
}

// Average and maximum cover different spans: the average is taken over the last 100 samples, the
// maximum over the whole connection.
TEST(KeepaliveMetrics, WindowKeepsTheLastHundredWhileTheMaximumCoversTheConnection) {
  KeepaliveMetrics metrics;
  // The second argument is the time the ping was sent, so a value ten seconds back yields a
  // latency of about 10000 ms.
  metrics.record_pong_received("first", monotonic() - 10.0);  // about 10000 ms
  for (int i = 0; i < 100; ++i) metrics.record_pong_received("p", monotonic());
  EXPECT_EQ(metrics.pongs_received, 101);
  ASSERT_EQ(metrics.latency_samples_.size(), 100u);
  // The 101st sample pushed the oldest one out, so the front is now one of the quick samples.
  EXPECT_LT(metrics.latency_samples_.front(), 1000.0);
  double sum = 0;
  for (double v : metrics.latency_samples_) sum += v;
  EXPECT_DOUBLE_EQ(metrics.avg_latency_ms, sum / 100);
  EXPECT_GE(metrics.max_latency_ms, 10000.0);
  // With the 10000 ms sample still among the 100, the average would be at least 10000 / 100 = 100.
  EXPECT_LT(metrics.avg_latency_ms, 100.0);
  EXPECT_GT(metrics.last_pong_time, 0.0);
}

// A send time in the future gives a latency of about -5000 ms. It is counted and enters the
// window, so the average turns negative, but the maximum stays at its starting 0.0 and the minimum
// stays infinite.
TEST(KeepaliveMetrics, NonPositiveLatencyCountsButNeverBecomesTheMinimum) {
  KeepaliveMetrics metrics;
  metrics.record_pong_received("future", monotonic() + 5.0);
  EXPECT_EQ(metrics.pongs_received, 1);
  EXPECT_EQ(metrics.latency_samples_.size(), 1u);
  EXPECT_LT(metrics.avg_latency_ms, 0.0);
  EXPECT_EQ(metrics.max_latency_ms, 0.0);
  EXPECT_TRUE(std::isinf(metrics.min_latency_ms));
  EXPECT_EQ(metrics.to_dict()["min_latency_ms"], Json(0));
  // The first positive latency, at least 2 ms, sets the minimum and the maximum together, so the
  // two are equal.
  metrics.record_pong_received("past", monotonic() - 0.002);
  EXPECT_GT(metrics.min_latency_ms, 0.0);
  EXPECT_EQ(metrics.max_latency_ms, metrics.min_latency_ms);
}

// The summary rounds latencies to two decimals, and the fields are set directly to hit exact ties.
// For 0.125 the two neighbours are equally near and the even digit wins, giving 0.12 where
// rounding half up would give 0.13.
TEST(KeepaliveMetrics, SummaryRoundsHalfToEven) {
  KeepaliveMetrics metrics;
  metrics.avg_latency_ms = 0.125;  // exactly representable: a true tie
  metrics.max_latency_ms = 2.675;  // just below the tie in binary
  metrics.min_latency_ms = 1.005;
  const Json summary = metrics.to_dict();
  EXPECT_EQ(summary["avg_latency_ms"].get<double>(), 0.12);
  // Rounding must work from the true binary value. Multiplying by 100 first gives exactly 267.5 in
  // floating point, a false tie that would end as 2.68.
  EXPECT_EQ(summary["max_latency_ms"].get<double>(), 2.67);
  EXPECT_EQ(summary["min_latency_ms"].get<double>(), 1.0);
  // The uptime stays a floating-point value, so it is written as 0.0 and not 0.
  EXPECT_TRUE(summary["uptime_seconds"].is_number_float());
}

// The default gap between pongs is 0.1 s, and an elapsed time that just reaches it is enough. The
// test moves the stored send time back instead of sleeping.
TEST(KeepaliveMetrics, PongRateLimit) {
  KeepaliveMetrics metrics;
  EXPECT_TRUE(metrics.can_send_pong());
  metrics.record_pong_sent();
  EXPECT_EQ(metrics.pongs_sent, 1);
  // Recording a pong closes the gate; can_send_pong itself only asks, so a sender must call
  // record_pong_sent after each pong or the limit has no effect.
  EXPECT_FALSE(metrics.can_send_pong());
  metrics.last_pong_sent_time_ = monotonic() - 0.1;
  EXPECT_TRUE(metrics.can_send_pong());
  metrics.last_pong_sent_time_ = monotonic() - 0.09;
  EXPECT_FALSE(metrics.can_send_pong());
  metrics.last_pong_sent_time_ = monotonic() - 0.3;
  // The argument replaces the default gap: 0.3 s would satisfy 0.1 but not 0.5.
  EXPECT_FALSE(metrics.can_send_pong(0.5));
  metrics.last_pong_sent_time_ = monotonic() - 0.5;
  EXPECT_TRUE(metrics.can_send_pong(0.5));
}

TEST(KeepaliveMetrics, CountingOperations) {
  KeepaliveMetrics metrics;
  metrics.record_ping_sent("abc");
  metrics.record_ping_received();
  metrics.record_ping_received();
  metrics.record_goodbye_sent();
  metrics.record_goodbye_received();
  EXPECT_EQ(metrics.pings_sent, 1);
  // Sending a ping also stamps the time, beyond raising the counter.
  EXPECT_GT(metrics.last_ping_time, 0.0);
  EXPECT_EQ(metrics.pings_received, 2);
  EXPECT_EQ(metrics.goodbyes_sent, 1);
  EXPECT_EQ(metrics.goodbyes_received, 1);
  EXPECT_GE(metrics.get_uptime_seconds(), 0.0);
}

TEST(KeepaliveMessages, Shapes) {
  const Json ping = create_ping_message();
  EXPECT_EQ(keys_of(ping), (std::vector<std::string>{"jsonrpc", "method", "params"}));
  EXPECT_EQ(ping["jsonrpc"], "2.0");
  EXPECT_EQ(ping["method"], "internal.ping");
  EXPECT_EQ(keys_of(ping["params"]), (std::vector<std::string>{"id", "ts"}));
  EXPECT_TRUE(is_ping_id(ping["params"]["id"].get<std::string>()));
  EXPECT_TRUE(ping["params"]["ts"].is_number_float());
  // Each call without an id makes a new one, so that a pong can be matched to its own ping.
  EXPECT_NE(create_ping_message()["params"]["id"], ping["params"]["id"]);
  // An empty id that was given is kept; it does not count as a missing one.
  EXPECT_EQ(create_ping_message("")["params"]["id"], "");
  EXPECT_EQ(create_ping_message("given")["params"]["id"], "given");

  const Json pong = create_pong_message("abcd1234");
  EXPECT_EQ(pong["method"], "internal.pong");
  EXPECT_EQ(keys_of(pong["params"]), (std::vector<std::string>{"id", "pong_ts"}));
  // A timestamp of 0 is still written. What matters is whether one was passed, not its value,
  // unlike the data of an error response, where 0 is dropped.
  const Json pong_with_ts = create_pong_message("abcd1234", Json(0));
  EXPECT_EQ(keys_of(pong_with_ts["params"]), (std::vector<std::string>{"id", "ping_ts", "pong_ts"}));
  EXPECT_EQ(pong_with_ts["params"]["ping_ts"], Json(0));

  const Json goodbye = create_goodbye_message();
  EXPECT_EQ(goodbye["method"], "internal.goodbye");
  EXPECT_EQ(keys_of(goodbye["params"]), (std::vector<std::string>{"reason", "ts"}));
  EXPECT_EQ(goodbye["params"]["reason"], "shutdown");
  EXPECT_EQ(get_goodbye_reason(create_goodbye_message("restart")), "restart");
  // Without a top-level id a ping is a notification in JSON-RPC terms, and its own id sits inside
  // params. The request and response matching therefore has no part in it.
  EXPECT_FALSE(ping.contains("id"));

  std::set<std::string> ids;
  // Eight hex digits allow 16^8, about 4.3 billion, different ids, so a repeat among 50 points to
  // a broken generator.
  for (int i = 0; i < 50; ++i) ids.insert(generate_ping_id());
  EXPECT_EQ(ids.size(), 50u);
}

// The specific predicates compare the whole method name, and the internal one compares the prefix
// "internal." with its dot and its case. So "internal.Ping" is internal but not a ping, and plain
// "internal" is neither. A method that is not text gives false.
TEST(KeepaliveMessages, Predicates) {
  struct Case {
    const char* message;
    bool ping, pong, goodbye, internal;
  };
  const std::vector<Case> cases = {
      {R"({"method": "internal.ping"})", true, false, false, true},
      {R"({"method": "internal.pong"})", false, true, false, true},
      {R"({"method": "internal.goodbye"})", false, false, true, true},
      {R"({"method": "internal.other"})", false, false, false, true},
      {R"({"method": "internal.Ping"})", false, false, false, true},
      {R"({"method": "Internal.ping"})", false, false, false, false},
      {R"({"method": "internal"})", false, false, false, false},
      {R"({"method": 7})", false, false, false, false},
      {R"({"id": 1})", false, false, false, false},
      {R"({"method": "ping"})", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const Json m = Json::parse(c.message);
    EXPECT_EQ(is_ping_message(m), c.ping);
    EXPECT_EQ(is_pong_message(m), c.pong);
    EXPECT_EQ(is_goodbye_message(m), c.goodbye);
    EXPECT_EQ(is_internal_message(m), c.internal);
  }
  // A message that is not an object is an error, not a plain false or absent, so callers must
  // check the shape first or catch this.
  EXPECT_THROW(is_internal_message(Json::array()), std::invalid_argument);
  EXPECT_THROW(get_ping_id(Json("text")), std::invalid_argument);
}

// For all three getters null means the same as a missing key, and params of another type count as
// empty. They do not look at the method: the pong case yields its id 7, but no timestamp, because
// the getter reads "ts" and not "ping_ts". A reason that is not text is converted, so true becomes
// "True".
TEST(KeepaliveMessages, Getters) {
  struct Case {
    const char* message;
    const char* id;      // "absent" or the compact JSON
    const char* ts;      // "absent" or the compact JSON
    const char* reason;  // the reason text
  };
  const std::vector<Case> cases = {
      {R"({"method": "internal.ping", "params": {"id": "ab12cd34", "ts": 5.5}})", "\"ab12cd34\"", "5.5", "unknown"},
      {R"({"method": "internal.ping", "params": {"ts": 1}})", "absent", "1", "unknown"},
      {R"({"method": "internal.ping", "params": {"id": null, "ts": null}})", "absent", "absent", "unknown"},
      {R"({"method": "internal.ping", "params": [1, 2]})", "absent", "absent", "unknown"},
      {R"({"method": "internal.ping", "params": "x"})", "absent", "absent", "unknown"},
      {R"({"method": "internal.ping"})", "absent", "absent", "unknown"},
      {R"({"method": "internal.pong", "params": {"id": 7, "ping_ts": 1.0}})", "7", "absent", "unknown"},
      {R"({"method": "internal.goodbye", "params": {"reason": "idle"}})", "absent", "absent", "idle"},
      {R"({"method": "internal.goodbye", "params": {"reason": null}})", "absent", "absent", "unknown"},
      {R"({"method": "internal.goodbye", "params": {"reason": 3}})", "absent", "absent", "3"},
      {R"({"method": "internal.goodbye", "params": {"reason": true}})", "absent", "absent", "True"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const Json m = Json::parse(c.message);
    const auto id = get_ping_id(m);
    const auto ts = get_ping_timestamp(m);
    // dump() keeps the quotes around text, so the marker for a missing value cannot be confused
    // with an id whose text is "absent".
    EXPECT_EQ(id ? id->dump() : std::string("absent"), c.id);
    EXPECT_EQ(ts ? ts->dump() : std::string("absent"), c.ts);
    EXPECT_EQ(get_goodbye_reason(m), c.reason);
  }
}

// The order of the exchange that the users follow, over a real socket pair:
// ping, answering pong (rate-limited), measured latency, goodbye.
TEST(KeepaliveExchange, PingPongAndGoodbyeOverASocketPair) {
  IoLoop loop;
  auto a = stream_and_peer(loop.io);
  // The far end is wrapped as a stream of its own: a belongs to the pinger, and b_reader and
  // b_writer belong to the responder.
  auto [b_reader, b_writer] = open_stream(std::move(a.peer));
  KeepaliveMetrics pinger, responder;
  // Send times by ping id, kept by the pinger, so the latency comes from its own clock and not
  // from a timestamp sent over the wire.
  std::map<std::string, double> sent_at;

  auto exchange = [&]() -> asio::awaitable<void> {
    for (int round = 0; round < 3; ++round) {
      Json ping = create_ping_message();
      const std::string id = ping["params"]["id"];
      // Noted before the write, so the time spent writing is part of the measured latency.
      sent_at[id] = monotonic();
      pinger.record_ping_sent(id);
      co_await write_message(a.writer, ping);
    }
    // The responder answers what the rate limit allows: the first ping only.
    for (int round = 0; round < 3; ++round) {
      std::optional<Json> got = co_await read_message(b_reader, 5.0);
      EXPECT_TRUE(is_ping_message(*got));
      responder.record_ping_received();
      if (responder.can_send_pong()) {
        // The pong repeats the id and the timestamp of the ping; the pinger needs the id to look
        // up its send time.
        Json pong = create_pong_message(*get_ping_id(*got), get_ping_timestamp(*got));
        co_await write_message(b_writer, pong);
        // From here the gate is closed for 0.1 s, and the other two pings, already waiting in the
        // socket, are read well within that time.
        responder.record_pong_sent();
      }
    }
    std::optional<Json> pong = co_await read_message(a.reader, 5.0);
    EXPECT_TRUE(is_pong_message(*pong));
    auto it = sent_at.find((*get_ping_id(*pong)).get<std::string>());
    // An EXPECT does not stop the test, so the guard on the next line protects the use of the
    // iterator. ASSERT_NE is no option here, because it contains a plain return, which a coroutine
    // does not allow.
    EXPECT_NE(it, sent_at.end());
    if (it != sent_at.end()) pinger.record_pong_received(it->first, it->second);

    Json goodbye = create_goodbye_message();
    co_await write_message(b_writer, goodbye);
    responder.record_goodbye_sent();
    // The stream keeps its order, and the single pong has already been read, so the next message
    // is the goodbye.
    std::optional<Json> bye = co_await read_message(a.reader, 5.0);
    EXPECT_TRUE(is_goodbye_message(*bye));
    pinger.record_goodbye_received();
    EXPECT_EQ(get_goodbye_reason(*bye), "shutdown");
  };
  loop.run(exchange());

  const Json p = pinger.to_dict();
  EXPECT_EQ(p["pings_sent"], 3);
  EXPECT_EQ(p["pongs_received"], 1);
  EXPECT_EQ(p["goodbyes_received"], 1);
  EXPECT_GE(p["max_latency_ms"].get<double>(), 0.0);
  EXPECT_GT(pinger.last_pong_time, 0.0);
  const Json r = responder.to_dict();
  EXPECT_EQ(r["pings_received"], 3);
  EXPECT_EQ(r["pongs_sent"], 1);
  EXPECT_EQ(r["goodbyes_sent"], 1);
  // Loss as the users derive it: two of three pings went unanswered.
  const double loss = 1.0 - static_cast<double>(pinger.pongs_received) / static_cast<double>(pinger.pings_sent);
  // One pong for three pings gives 1 - 1/3, about 0.67. The casts matter because dividing the
  // whole counts would give 0 and a loss of 1.
  EXPECT_GT(loss, PACKET_LOSS_WARNING_THRESHOLD);
}

}  // namespace
}  // namespace zn::transport
