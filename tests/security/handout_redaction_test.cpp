// Secrets in a repository never leave the machine: every road by which
// repository text is handed out (tool results through the dispatcher, the
// documentation pack, context packs, symbol and code search, wiki grounding,
// decision-model requests, chat prompts and the pages a wiki build writes)
// shows each secret form redacted.
//
// The project holds every form twice: all of them in ".env.example" (a
// configuration document), and each in the docstring of a function of its own
// in "app/settings.py" (so that snippets, signatures and docstrings carry it).
// A second project holds private keys across many lines: in a module-level
// string, in a function's body and in the README.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "daemon/worker/indexing.hpp"
#include "engines/decision/decision.hpp"
#include "engines/llm/llm.hpp"
#include "kit/json.hpp"
#include "kit/text.hpp"
#include "security/secret_forms.hpp"
#include "support/http_stub.hpp"
#include "support/stub_chat.hpp"
#include "toolbench/toolbench.hpp"
#include "toolbench/wiki.hpp"
#include "workers/contextforge/contextforge.hpp"
#include "workers/edgesettle.hpp"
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

// One tool call as the dispatcher answers it, with a pack builder at hand.
Json call_tool(GroundProject& project, const std::string& tool, const Json& arguments) {
  ToolContext context{project.repo(), project.root()};
  ContextBuilder contextforge(project.repo());
  context.contextforge = &contextforge;
  return dispatch_tool(context, tool, arguments);
}

// Fails for every secret (a name and its text) that `text` shows; `seen` says
// what the road must show of the project, so that a road that hands out
// nothing passes nothing.
void expect_hidden(const std::string& road, const std::string& text, const std::string& seen,
                   const std::vector<std::pair<std::string, std::string>>& secrets) {
  SCOPED_TRACE(road);
  EXPECT_NE(text.find(seen), std::string::npos) << text;
  for (const auto& [name, secret] : secrets) {
    EXPECT_EQ(text.find(secret), std::string::npos) << name << " shows in:\n" << text;
  }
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

  Json call(const std::string& tool, const Json& arguments) { return call_tool(project_, tool, arguments); }

  void expect_redacted(const std::string& road, const std::string& text, const std::string& seen) {
    std::vector<std::pair<std::string, std::string>> secrets;
    for (const SecretForm& form : forms_) secrets.emplace_back(form.form, form.secret);
    expect_hidden(road, text, seen, secrets);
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

// ---- private keys ---------------------------------------------------------------------

std::vector<std::string> key_lines(size_t seed) { return testing_support::key_body(14, seed); }

std::map<std::string, std::string> key_project() {
  using testing_support::pem_block;
  return {
      {"app/keys.py", "\"\"\"Keys of the test server.\"\"\"\n\nTEST_KEY = \"\"\"" +
                          pem_block("PRIVATE KEY", key_lines(1), "\n") +
                          "\n\"\"\"\n\n\ndef load_key():\n    \"\"\"Load the server key.\"\"\"\n    pem = \"\"\"" +
                          pem_block("RSA PRIVATE KEY", key_lines(2), "\n") +
                          "\n\"\"\"\n    return decode(pem)\n\n\ndef key_size():\n    \"\"\"The length of the test "
                          "key.\"\"\"\n    return len(TEST_KEY)\n"},
      {"app/one.py", "def decode(text):\n    return text\n"},
      {"app/two.py", "def decode(text):\n    return text.strip()\n"},
      {"README.md",
       "# Keys\n\nThe test server and its key.\n\n```\n" + pem_block("PRIVATE KEY", key_lines(3), "\n") + "\n```\n"},
  };
}

// A key's body goes nowhere: not one of its lines, whole or in part, shows in
// what any road hands out or sends away, however the text is cut.
class HandedOutKeys : public ::testing::Test {
 protected:
  HandedOutKeys() : project_(key_project()) {
    for (size_t seed : {1, 2, 3}) {
      for (const std::string& line : key_lines(seed))
        pieces_.emplace_back("key " + std::to_string(seed), line.substr(0, 16));
    }
    for (const Symbol& symbol : project_.repo().get_symbols_by_path("app/keys.py")) {
      project_.repo().store_symbol_embedding(*symbol.id(), project_.embedding_.embed_single(symbol.name()),
                                             project_.embedding_.backend_name());
    }
  }

  Json call(const std::string& tool, const Json& arguments) { return call_tool(project_, tool, arguments); }

  void expect_no_key(const std::string& road, const std::string& text, const std::string& seen) {
    expect_hidden(road, text, seen, pieces_);
  }

  GroundProject project_;
  // The first 16 characters of every line of every key's body.
  std::vector<std::pair<std::string, std::string>> pieces_;
};

TEST_F(HandedOutKeys, ToolResults) {
  struct Road {
    std::string what;
    std::string tool;
    Json arguments;
    std::string seen;
  };
  const std::vector<Road> roads = {
      {"search code for the BEGIN line",
       "search",
       {{"action", "code"}, {"query", "BEGIN"}, {"context_lines", 3}},
       "BEGIN"},
      {"search code around the key",
       "search",
       {{"action", "code"}, {"query", "TEST_KEY"}, {"context_lines", 8}},
       "[REDACTED]"},
      {"search code within a function that holds one",
       "search",
       {{"action", "code"}, {"query", "decode"}, {"context_lines", 20}},
       "return decode(pem)"},
      {"context task",
       "context",
       {{"action", "task"}, {"task", "load the server key size"}, {"include_snippets", true}, {"token_budget", 16000}},
       "load_key"},
      {"search symbols", "search", {{"action", "symbols"}, {"query", "key"}, {"include_snippets", true}}, "key_size"},
      {"symbol detail", "symbol", {{"action", "detail"}, {"fqn", "app.keys.load_key"}}, "load_key"},
      {"file symbols", "file", {{"action", "symbols"}, {"path", "app/keys.py"}}, "TEST_KEY"},
      {"context docs", "context", {{"action", "docs"}}, "The test server and its key."},
  };
  for (const Road& road : roads) expect_no_key(road.what, texts_of(call(road.tool, road.arguments)), road.seen);
  // The key's own lines are found nowhere: the search reads the file as it
  // is handed out.
  for (const auto& [key, piece] : pieces_) {
    const Json found = call("search", Json{{"action", "code"}, {"query", piece}});
    EXPECT_EQ(found["total_count"], 0) << piece << ": " << found.dump();
  }
  // The lines after a key keep their numbers.
  const Json size = call("search", Json{{"action", "code"}, {"query", "def key_size"}});
  ASSERT_EQ(size["matches"].size(), 1u) << size.dump();
  EXPECT_EQ(size["matches"][0]["line"], 44);
}

TEST_F(HandedOutKeys, ModelRequests) {
  // Wiki grounding, the chat prompts of a build, and a question in mode
  // "answer" over the built wiki.
  std::unique_ptr<WikiGenerator> generator = project_.generator();
  expect_no_key("wiki grounding",
                generator->_gather_context(testing_support::page("keys", "module", {"app/keys.py"}, "keys")).text,
                "load_key");
  HttpStub chat;
  chat.set_handler([](const testing_support::StubRequest&) {
    return testing_support::chat_answer("## Overview\n\nThe server key is loaded by load_key [app/keys.py:L10-L28].\n");
  });
  LLMClient llm(testing_support::stub_chat_config(chat));
  build_wiki(project_.repo(), project_.root(), "main", &llm, project_.embedding_, project_.wiki_, project_.generation_);
  ASSERT_GT(chat.request_count(), 0u);
  expect_no_key("chat prompts of a build", bodies_of(chat), "load_key");
  HttpStub asked;
  asked.set_handler([](const testing_support::StubRequest&) {
    return testing_support::chat_answer("load_key reads it [app/keys.py:L10-L28].");
  });
  LLMClient answering(testing_support::stub_chat_config(asked));
  WikiRequest ask;
  ask.repo_root = project_.root();
  ask.branch = "main";
  ask.wiki_dir = wiki_dir_for(project_.root(), "main");
  ask.query = "how is the server key loaded";
  ask.query_embedding = project_.embedding_.embed_single(*ask.query);
  ask.mode = "answer";
  ask.llm_client = &answering;
  ask.embedding_engine = &project_.embedding_;
  ask.wiki_config = &project_.wiki_;
  ask.generation_config = &project_.generation_;
  const Json answer = handle_wiki(project_.repo(), "ask", ask);
  ASSERT_FALSE(answer.contains("error")) << answer.dump();
  ASSERT_GT(asked.request_count(), 0u);
  expect_no_key("chat prompt of a question", bodies_of(asked), "load_key");

  // The decision model asked which `decode` load_key calls: its body is sent.
  HttpStub decide;
  decide.set_handler([](const testing_support::StubRequest&) { return StubReply::json(500, {{"error", "down"}}); });
  DecisionConfig config = testing_support::stub_decision_config(decide);
  config.resolve_edges = true;
  config.send_source = true;
  const DecisionClient client(config);
  const ResolveSummary summary = resolve_ambiguous_edges(project_.repo(), project_.root(), client);
  ASSERT_GE(summary.errors, 1) << summary.as_dict().dump();
  expect_no_key("edge decision requests", bodies_of(decide), "return decode(pem)");

  // What the background embedder sends an embedding service.
  std::string embedded;
  for (const Symbol& symbol : project_.repo().get_symbols_by_path("app/keys.py")) {
    embedded += WorkerIndexing::_embedding_text(symbol) + "\n";
  }
  expect_no_key("embedding texts", embedded, "load_key");
}

}  // namespace
}  // namespace zn
