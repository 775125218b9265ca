// Shared pieces of the model-client tests: a key that must never show, an
// injected sleep that records its delays, a hand-driven clock, and helpers
// that catch a failure's type and text.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include "engines/decision/decision.hpp"
#include "engines/llm/llm.hpp"
#include "kit/log.hpp"
#include "kit/repr.hpp"
#include "support/http_stub.hpp"

namespace zn {

// Readable results in test failures.
inline void PrintTo(const LLMResult& r, std::ostream* out) {
  *out << "LLMResult(content=" << kit::repr_str(r.content) << ", model=" << kit::repr_str(r.model)
       << ", prompt_tokens=" << r.prompt_tokens << ", completion_tokens=" << r.completion_tokens
       << ", finish_reason=" << (r.finish_reason ? kit::repr_str(*r.finish_reason) : "None") << ")";
}
inline void PrintTo(const DecisionResult& r, std::ostream* out) {
  *out << "DecisionResult(answers=" << kit::repr(r.answers) << ", model=" << kit::repr_str(r.model)
       << ", input_tokens=" << r.input_tokens << ", output_tokens=" << r.output_tokens
       << ", cost=" << kit::float_repr(r.cost) << ", cached=" << r.cached << ")";
}

}  // namespace zn

namespace zn::testing {

using testing_support::HttpStub;
using testing_support::StubPiece;
using testing_support::StubReply;

inline constexpr const char* kKey = "sk-test-KEY-4711";

// Records the back-off delays instead of waiting.
struct Sleeps {
  std::vector<double> seen;
  std::function<void(double)> fn() {
    return [this](double s) { seen.push_back(s); };
  }
};

// A monotonic clock the test moves by hand.
struct ManualClock {
  double now = 1000.0;
  std::function<double()> fn() {
    return [this] { return now; };
  }
};

// What a call raised: the exception's type name and its text.
struct Failure {
  std::string type;
  std::string text;
  bool raised = false;
};

template <class F>
Failure failure_of(F&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return {typeid(e).name(), e.what(), true};
  }
  return {};
}

// Throws when `call` does not raise E; returns E's text.
template <class E, class F>
std::string text_of_raised(F&& call) {
  try {
    call();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "raised another type: " << typeid(e).name() << ": " << e.what();
    return "";
  }
  ADD_FAILURE() << "nothing raised";
  return "";
}

// No log line of the capture and no error text holds the key.
inline void expect_no_key(const log::ScopedCapture& capture, const std::string& error_text = "") {
  EXPECT_EQ(error_text.find(kKey), std::string::npos) << error_text;
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.message.find(kKey), std::string::npos) << record.message;
    EXPECT_EQ(record.exc_text.find(kKey), std::string::npos) << record.exc_text;
  }
}

// One server-sent event carrying a chat chunk.
inline std::string sse_event(const kit::Json& chunk) { return "data: " + kit::json_dumps(chunk) + "\n\n"; }

// An event-stream reply of these pieces. Each piece after the first follows
// `gap` later, so that it reaches the client in a read of its own (the gap is
// the stub's, not a wait of the test).
inline StubReply sse_reply(const std::vector<std::string>& pieces,
                           std::chrono::milliseconds gap = std::chrono::milliseconds(0)) {
  std::vector<StubPiece> out;
  for (size_t i = 0; i < pieces.size(); ++i) out.push_back({pieces[i], i == 0 ? std::chrono::milliseconds(0) : gap});
  return StubReply::sse(std::move(out));
}

inline kit::Json delta_chunk(const std::string& content, const kit::Json& finish = nullptr) {
  return {{"choices", kit::Json::array({{{"delta", {{"content", content}}}, {"finish_reason", finish}}})}};
}

}  // namespace zn::testing
