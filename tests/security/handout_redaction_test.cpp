// Secrets in a repository never leave the machine: every road by which
// repository text is handed out (tool results through the dispatcher, the
// documentation pack, context packs, symbol and code search, wiki grounding,
// decision-model requests, chat prompts and the pages a wiki build writes)
// shows each secret form redacted.
//
// The project holds every form twice: all of them in ".env.example" (a
// configuration document), and each in the docstring of a function of its own
// in "app/settings.py" (so that snippets, signatures and docstrings carry it).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engines/decision/decision.hpp"
#include "engines/llm/llm.hpp"
#include "kit/json.hpp"
#include "kit/text.hpp"
#include "security/secret_forms.hpp"
#include "support/http_stub.hpp"
#include "support/stub_chat.hpp"
#include "toolbench/toolbench.hpp"
#include "workers/contextforge/contextforge.hpp"
#include "workers/wikiwright/ground_fixture.hpp"

namespace zn {
namespace {

using kit::Json;
using testing_support::GroundProject;
using testing_support::HttpStub;
using testing_support::SecretForm;
using testing_support::StubReply;

std::string function_name(size_t i) { return "form_" + std::to_string(i); }

std::map<std::string, std::string> project_files(const std::vector<SecretForm>& forms) {
  std::string env;
  std::string settings = "\"\"\"Settings samples.\"\"\"\n\n";
  for (size_t i = 0; i < forms.size(); ++i) {
    env += forms[i].text + "\n";
    settings += "\ndef " + function_name(i) + "():\n    \"\"\"Sample.\n\n    ";
    for (const std::string& line : kit::split(kit::rstrip(forms[i].text), "\n")) settings += line + "\n    ";
    settings += "\"\"\"\n    return load_settings('" + function_name(i) + "')\n\n";
  }
  settings += "\ndef load_settings(name):\n    return {'name': name}\n";
  return {{".env.example", env}, {"app/settings.py", settings}};
}

// Every text of a JSON value, one per line.
void collect_texts(const Json& value, std::string& out) {
  if (value.is_string()) {
    out += value.get<std::string>() + "\n";
  } else if (value.is_array() || value.is_object()) {
    for (const auto& item : value.items()) {
      if (value.is_object()) out += item.key() + "\n";
      collect_texts(item.value(), out);
    }
  }
}

std::string texts_of(const Json& value) {
  std::string out;
  collect_texts(value, out);
  return out;
}

std::string bodies_of(const HttpStub& stub) {
  std::string out;
  for (const auto& request : stub.requests()) out += request.body + "\n";
  return out;
}

class HandedOutText : public ::testing::Test {
 protected:
  HandedOutText() : forms_(testing_support::secret_forms()), project_(project_files(forms_)) {
    // Vectors for the semantic search, as the background embedder stores them.
    for (const Symbol& symbol : project_.repo().get_symbols_by_path("app/settings.py")) {
      if (symbol.kind() != "function" || !symbol.name().starts_with("form_")) continue;
      project_.repo().store_symbol_embedding(*symbol.id(), project_.embedding_.embed_single(symbol.name()),
                                             project_.embedding_.backend_name());
      fqns_.push_back(symbol.fqn());
    }
  }

  Json call(const std::string& tool, Json arguments) {
    ToolContext context{project_.repo(), project_.root()};
    ContextBuilder contextforge(project_.repo());
    context.contextforge = &contextforge;
    return dispatch_tool(context, tool, arguments);
  }

  // Fails for every form whose secret `text` shows; `seen` says what the road
  // must show of the project, so that a road that hands out nothing passes
  // nothing.
  void expect_redacted(const std::string& road, const std::string& text, const std::string& seen) {
    SCOPED_TRACE(road);
    EXPECT_NE(text.find(seen), std::string::npos) << text;
    for (const SecretForm& form : forms_) {
      EXPECT_EQ(text.find(form.secret), std::string::npos) << form.form << " shows in:\n" << text;
    }
  }

  std::vector<SecretForm> forms_;
  GroundProject project_;
  std::vector<std::string> fqns_;
};

TEST_F(HandedOutText, ToolResults) {
  // The documentation pack shows each form's redacted line.
  const std::string docs = texts_of(call("context", Json{{"action", "docs"}}));
  expect_redacted("context docs", docs, "[REDACTED]");
  for (const SecretForm& form : forms_) {
    EXPECT_NE(docs.find(form.redacted), std::string::npos) << form.form << ":\n" << docs;
  }

  expect_redacted("context task",
                  texts_of(call("context", Json{{"action", "task"},
                                                {"task", "form settings samples"},
                                                {"include_snippets", true},
                                                {"token_budget", 16000}})),
                  "[REDACTED]");
  expect_redacted(
      "search symbols",
      texts_of(
          call("search", Json{{"action", "symbols"}, {"query", "form_"}, {"include_snippets", true}, {"limit", 50}})),
      "[REDACTED]");
  ASSERT_EQ(fqns_.size(), forms_.size());
  for (const std::string& fqn : fqns_) {
    expect_redacted("symbol detail " + fqn, texts_of(call("symbol", Json{{"action", "detail"}, {"fqn", fqn}})),
                    "[REDACTED]");
  }
  expect_redacted("file symbols", texts_of(call("file", Json{{"action", "symbols"}, {"path", "app/settings.py"}})),
                  "[REDACTED]");
  // Code search for each secret itself finds its lines and shows them
  // redacted (the query, the agent's own text, is left out of the check).
  for (const SecretForm& form : forms_) {
    Json found = call("search", Json{{"action", "code"}, {"query", form.secret.substr(0, 12)}, {"context_lines", 2}});
    ASSERT_FALSE(found["matches"].empty()) << form.form << ": " << found.dump();
    expect_redacted("search code " + form.form, texts_of(found["matches"]), "[REDACTED]");
  }
}

TEST_F(HandedOutText, WikiGrounding) {
  std::unique_ptr<WikiGenerator> generator = project_.generator();
  const WikiGenerator::Grounding grounding =
      generator->_gather_context(testing_support::page("settings", "module", {"app/settings.py"}, "form settings"));
  expect_redacted("wiki grounding", grounding.text, "[REDACTED]");
}

TEST_F(HandedOutText, DecisionRequests) {
  HttpStub stub;  // answers 500: the search keeps its cosine order; the request is what counts
  DecisionConfig config = testing_support::stub_decision_config(stub);
  config.search_rerank = true;
  const DecisionClient client(config);
  ToolContext context{project_.repo(), project_.root()};
  context.embedding_engine = &project_.embedding_;
  context.decision_client = &client;
  const Json arguments{{"action", "semantic"}, {"query", "form settings samples"}, {"limit", 50}};
  _embed_semantic_query(context, "search", arguments);
  const Json result = dispatch_tool(context, "search", arguments);
  ASSERT_TRUE(result.contains("decisions")) << result.dump();
  ASSERT_EQ(stub.request_count(), 1u);
  expect_redacted("semantic re-ranking request", bodies_of(stub), "[REDACTED]");
}

TEST_F(HandedOutText, ChatPromptsAndWrittenPages) {
  HttpStub chat;
  chat.set_handler([](const testing_support::StubRequest&) {
    return testing_support::chat_answer("## Overview\n\nSettings samples [app/settings.py:L1-L3].\n");
  });
  LLMClient llm(testing_support::stub_chat_config(chat));
  build_wiki(project_.repo(), project_.root(), "main", &llm, project_.embedding_, project_.wiki_, project_.generation_);
  ASSERT_GT(chat.request_count(), 0u);
  expect_redacted("chat prompts", bodies_of(chat), "[REDACTED]");
  std::string pages;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(project_.wiki_dir())) {
    if (entry.is_regular_file()) pages += testing_support::file_text(entry.path()) + "\n";
  }
  expect_redacted("written pages", pages, "form_");
}

}  // namespace
}  // namespace zn
