// Shared pieces of the wiki tool tests: the indexed shop project on branch
// main with a structural wiki built, a request factory for handle_wiki, and a
// scripted loopback chat service.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engines/llm/llm.hpp"
#include "kit/json.hpp"
#include "support/http_stub.hpp"
#include "support/stub_chat.hpp"
#include "toolbench/wiki.hpp"
#include "workers/wikiwright/spine_fixture.hpp"

namespace zn::testing_support {

// The shop on branch main (its default branch), wiki built without a model.
class ToolShop {
 public:
  ToolShop() {
    run_git_command(shop.root(), {"branch", "-M", "main"});
    built = shop.build();
    // A wiki in use; the tests of a wiki that is off turn it off.
    shop.wiki_.enabled = kit::Json(true);
  }

  // A request for branch `branch` with the shop's engine and sections.
  WikiRequest request(const std::string& branch = "main") {
    WikiRequest r;
    r.repo_root = shop.root();
    r.branch = branch;
    r.wiki_dir = wiki_dir_for(shop.root(), branch);
    r.embedding_engine = &shop.embedding_;
    r.wiki_config = &shop.wiki_;
    r.generation_config = &shop.generation_;
    return r;
  }
  kit::Json call(const std::string& action, const WikiRequest& r) { return handle_wiki(shop.repo(), action, r); }

  std::vector<double> embed(const std::string& text) { return shop.embedding_.embed_single(text); }

  std::vector<kit::Json> pages(const std::string& branch = "main") { return shop.repo().get_wiki_pages(branch); }

  WikiShop shop;
  WikiBuildResult built;
};

// One chat completion with the given content and token counts.
inline StubReply chat_reply(const std::string& content, int prompt = 10, int completion = 2) {
  return StubReply::json(
      200, {{"model", "m-1"},
            {"choices", kit::Json::array({{{"message", {{"content", content}}}, {"finish_reason", "stop"}}})},
            {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", completion}}}});
}

// The user message of a recorded chat request.
inline std::string user_prompt(const StubRequest& request) {
  return request.json()["messages"][1]["content"].get<std::string>();
}

}  // namespace zn::testing_support
