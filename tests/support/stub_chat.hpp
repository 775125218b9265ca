// The chat and decision settings that point a client at a loopback stub: no
// retries, no streaming, a short time limit.
#pragma once

#include "engines/decision/decision.hpp"
#include "engines/llm/llm.hpp"
#include "support/http_stub.hpp"

namespace zn::testing_support {

inline LLMConfig stub_chat_config(const HttpStub& stub) {
  LLMConfig c;
  c.base_url = stub.url("/v1");
  c.model = "m-1";
  c.api_key = "k";
  c.timeout_s = 5;
  c.max_retries = 0;
  c.stream = false;
  return c;
}

// Decisions on, at the stub's "/decide"; each test switches on the uses it
// exercises.
inline DecisionConfig stub_decision_config(const HttpStub& stub) {
  DecisionConfig c;
  c.enabled = true;
  c.base_url = stub.url("/decide");
  c.model = "d-1";
  c.api_key = "k";
  c.timeout_s = 5;
  c.max_retries = 0;
  return c;
}

}  // namespace zn::testing_support
