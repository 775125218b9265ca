// The page-writing tests' rig: the indexed shop project of the spine tests
// and a scripted loopback chat service that answers a page request with the
// reply scripted for the page's title and a sequence-diagram request with the
// scripted diagram, counting what it was asked.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engines/llm/llm.hpp"
#include "kit/json.hpp"
#include "support/http_stub.hpp"
#include "workers/wikiwright/detail.hpp"
#include "workers/wikiwright/spine_fixture.hpp"
#include "workers/wikiwright/wikiwright.hpp"

namespace zn::testing_support {

// One chat completion body with the given usage.
inline kit::Json chat_completion(const std::string& content, int prompt_tokens, int completion_tokens) {
  return {{"model", "m"},
          {"choices", kit::Json::array({{{"message", {{"content", content}}}, {"finish_reason", "stop"}}})},
          {"usage", {{"prompt_tokens", prompt_tokens}, {"completion_tokens", completion_tokens}}}};
}

class SynthRig {
 public:
  static constexpr int kPageIn = 100, kPageOut = 20, kSequenceIn = 7, kSequenceOut = 3;

  SynthRig() {
    stub_.set_handler([this](const StubRequest& request) { return answer(request); });
  }

  // The reply for pages whose prompt names this title.
  void script_page(const std::string& title, const std::string& reply) {
    std::lock_guard lock(mutex_);
    pages_[title] = reply;
  }
  void script_sequence(const std::string& reply) {
    std::lock_guard lock(mutex_);
    sequence_ = reply;
  }

  // The user messages of the page requests so far, in arrival order.
  std::vector<std::string> page_prompts() const {
    std::vector<std::string> out;
    for (const StubRequest& request : stub_.requests()) {
      const kit::Json sent = request.json();
      if (!is_sequence(sent)) out.push_back(sent["messages"][1]["content"].get<std::string>());
    }
    return out;
  }
  size_t requests() const { return stub_.request_count(); }

  std::unique_ptr<WikiGenerator> generator(bool with_chat = true) {
    return std::make_unique<WikiGenerator>(shop.repo(), shop.root(), "main", with_chat ? &client_ : nullptr,
                                           shop.embedding_, shop.wiki_, shop.generation_);
  }

  WikiShop shop;

 private:
  static bool is_sequence(const kit::Json& sent) {
    return sent["messages"][0]["content"].get<std::string>().starts_with(
        "You produce a single Mermaid sequenceDiagram");
  }

  StubReply answer(const StubRequest& request) {
    const kit::Json sent = request.json();
    std::lock_guard lock(mutex_);
    if (is_sequence(sent)) return StubReply::json(200, chat_completion(sequence_, kSequenceIn, kSequenceOut));
    const std::string user = sent["messages"][1]["content"];
    for (const auto& [title, reply] : pages_) {
      if (user.find("page titled '" + title + "'") != std::string::npos)
        return StubReply::json(200, chat_completion(reply, kPageIn, kPageOut));
    }
    return StubReply::json(500, {{"error", "no scripted page"}});
  }

  static LLMConfig config(const HttpStub& stub) {
    LLMConfig c;
    c.base_url = stub.url("/v1");
    c.model = "m";
    c.api_key = "k";
    c.stream = false;
    c.max_retries = 0;
    c.timeout_s = 5;
    return c;
  }

  HttpStub stub_;
  LLMClient client_{config(stub_)};
  mutable std::mutex mutex_;
  std::map<std::string, std::string> pages_;
  std::string sequence_;
};

}  // namespace zn::testing_support
