// Secrets in a repository never leave the machine: every road by which
// repository text is handed out (tool results through the dispatcher, the
// documentation pack, context packs, symbol and code search, wiki grounding,
// decision-model requests, chat prompts and the pages a wiki build writes)
// shows each secret form redacted.
//
// The project holds every form twice: all of them in ".env.example" (a
// configuration document), and each in the docstring of a function of its own
// in "app/settings.py" (so that snippets, signatures and docstrings carry it).
// A second project holds the forms that span lines or hide behind what a
// file writes around them: private keys in strings, behind comment and quote
// marks, cut without their END line and in DER on one line, passwords in
// URLs and chat tokens in prose; its roads run through the dispatcher, a
// worker over its socket and the standalone server, and its model requests
// reach loopback stubs.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "daemon/worker/fixture.hpp"
#include "daemon/worker/indexing.hpp"
#include "engines/decision/decision.hpp"
#include "engines/llm/llm.hpp"
#include "kit/json.hpp"
#include "kit/text.hpp"
#include "lifecycle/lifecycle_fixture.hpp"
#include "security/secret_forms.hpp"
#include "support/http_stub.hpp"
#include "support/stub_chat.hpp"
#include "toolbench/toolbench.hpp"
#include "toolbench/wiki.hpp"
#include "toolserver/toolserver.hpp"
#include "workers/contextforge/contextforge.hpp"
#include "workers/edgesettle.hpp"
#include "workers/wikiwright/ground_fixture.hpp"

namespace zn {
namespace {

using kit::Json;
using testing_support::GroundProject;
using testing_support::HttpStub;
using testing_support::bodies_of;
using testing_support::SecretForm;
using testing_support::StubReply;
using testing::ScopedEnv;
using testing::TempDir;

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
    if (form.whole_file) {
      EXPECT_EQ(found["total_count"], 0) << form.form << ": " << found.dump();
      continue;
    }
    ASSERT_FALSE(found["matches"].empty()) << form.form << ": " << found.dump();
    expect_redacted("search code " + form.form, texts_of(found["matches"]), "[REDACTED]");
  }
}

// Notes an agent kept: what `remember` gives back of each form.
TEST_F(HandedOutText, RememberedNotes) {
  for (size_t i = 0; i < forms_.size(); ++i) {
    const Json stored = call("remember", {{"action", "store"}, {"key", "form_" + std::to_string(i)},
                                          {"value", forms_[i].text}, {"category", "context"}});
    ASSERT_FALSE(stored.contains("error")) << stored.dump();
  }
  expect_redacted("remember list", texts_of(call("remember", {{"action", "list"}})), "form_");
  for (size_t i = 0; i < forms_.size(); ++i) {
    expect_redacted("remember recall " + forms_[i].form,
                    texts_of(call("remember", {{"action", "recall"}, {"key", "form_" + std::to_string(i)}})),
                    "[REDACTED]");
  }
}

// What the background embedder sends an embedding service.
TEST_F(HandedOutText, EmbeddingTexts) {
  std::string embedded;
  for (const Symbol& symbol : project_.repo().get_symbols_by_path("app/settings.py")) {
    embedded += WorkerIndexing::_embedding_text(symbol) + "\n";
  }
  expect_redacted("embedding texts", embedded, "form_");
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

// ---- private keys and the other forms repositories hold secrets in -------------------

std::vector<std::string> key_lines(size_t seed) { return testing_support::key_body(14, seed); }

// The first 16 characters of every line of a key's body.
std::vector<std::string> line_pieces(const std::vector<std::string>& body) {
  std::vector<std::string> out;
  for (const std::string& line : body) out.push_back(line.substr(0, 16));
  return out;
}

// One planted form and what of it must never come back.
struct Planted {
  std::string form;
  std::vector<std::string> pieces;
  // A private key: not even a code search finds a piece of it, as the
  // search reads a file as it is handed out. The one-line forms are found
  // and shown redacted.
  bool key = true;
};

struct PlantedProject {
  std::map<std::string, std::string> files;
  std::vector<Planted> forms;
};

// Tokens and passwords are assembled from pieces so that this file holds no
// literal that looks like a live credential to other scanners.
const PlantedProject& planted_project() {
  static const PlantedProject project = [] {
    using testing_support::pem_block;
    using testing_support::pem_lines;
    PlantedProject p;
    auto key = [&](std::string form, size_t seed) {
      p.forms.push_back({std::move(form), line_pieces(key_lines(seed))});
      return key_lines(seed);
    };
    const std::string db_password = std::string("Tr0ub4dor") + "&3xqZ";
    const std::string cache_password = std::string("c4che-") + "Pa55w0rd";
    const std::string der = testing_support::der_base64(testing_support::pkcs8_rsa_head(), 1217, 3);
    const std::string certificate = testing_support::der_base64(testing_support::certificate_head(), 865, 4);
    const std::vector<std::string> slack = {
        std::string("xoxb-") + "2093357412-4910294832-Qk7vJbN3xLzR5tYw8sFmA2pE",
        std::string("xoxa-") + "2-4910294832-5521093357-c0ffee12ab34cd56ef78",
        std::string("xoxp-") + "2093357412-4910294832-5521093357-9f8e7d6c5b4a3928",
        std::string("xoxr-") + "4910294832-Zq8Wm2Rt6Yp1Lk5Nb9Vc3Xs7",
        std::string("xoxs-") + "2093357412-4910294832-77aa88bb99cc00dd11ee22ff",
    };
    const std::string database_url = "postgres://deployer:" + db_password + "@db.internal:5432/prod";

    const auto in_string = key("PEM in a string", 1);
    const auto in_function = key("PEM in a function's string", 2);
    const auto in_fence = key("PEM in a Markdown fence", 3);
    p.files["app/keys.py"] =
        "\"\"\"Keys of the test server.\"\"\"\n\nTEST_KEY = \"\"\"" + pem_block("PRIVATE KEY", in_string, "\n") +
        "\n\"\"\"\n\n\ndef load_key():\n    \"\"\"Load the server key.\"\"\"\n    pem = \"\"\"" +
        pem_block("RSA PRIVATE KEY", in_function, "\n") +
        "\n\"\"\"\n    return decode(pem)\n\n\ndef key_size():\n    \"\"\"The length of the test "
        "key.\"\"\"\n    return len(TEST_KEY)\n";
    p.files["app/one.py"] = "def decode(text):\n    return text\n";
    p.files["app/two.py"] = "def decode(text):\n    return text.strip()\n";
    p.files["README.md"] = "# Keys\n\nThe test server and its key.\n\n```\n" +
                           pem_block("PRIVATE KEY", in_fence, "\n") +
                           "\n```\n\nAlerts reach the ops channel through the bot, with " + slack[0] + ".\n";

    p.files["app/hashing.py"] = "\"\"\"Hashing helpers.\"\"\"\n\n\ndef sign(data):\n    \"\"\"Sign data with the "
                                "staging key.\"\"\"\n    # The staging key:\n" +
                                pem_lines("PRIVATE KEY", key("PEM behind # in a Python comment", 4), "    # ") +
                                "\n    return decode(data)\n";
    p.files["src/app/Keys.java"] =
        "package app;\n\npublic class Keys {\n    /**\n     * The key of the test server.\n     *\n" +
        pem_lines("RSA PRIVATE KEY", key("PEM behind * in a Java block comment", 5), "     * ") +
        "\n     */\n    public String testKey() {\n        return \"key\";\n    }\n}\n";
    p.files["docs/ops.md"] =
        "# Operations\n\nThe deploy key, as the vault shows it:\n\n" +
        pem_lines("OPENSSH PRIVATE KEY", key("PEM behind > in a Markdown quote", 6), "> ") +
        "\n\nThe alerts app posts with " + slack[1] + " and rotates it monthly.\n";
    p.files["config/app.ini"] = "[tls]\nport = 443\n; the server key:\n" +
                                pem_lines("PRIVATE KEY", key("PEM behind ; in an INI comment", 7), "; ") + "\n";
    p.files["web/sign.js"] = "// The signing key of the web client:\n" +
                             pem_lines("EC PRIVATE KEY", key("PEM behind // in a JavaScript comment", 8), "// ") +
                             "\nexport function signRequest(request) {\n  return request;\n}\n";
    p.files["db/seed.sql"] = "-- Seed data for the key table.\n" +
                             pem_lines("PRIVATE KEY", key("PEM behind -- in an SQL comment", 9), "-- ") +
                             "\nCREATE TABLE keys (id INTEGER PRIMARY KEY);\n";
    p.files["cmd/main.go"] = "package main\n\n// mainKey is the key of the service:\n" +
                             pem_lines("PRIVATE KEY", key("PEM behind a tab-indented Go comment", 10), "//\t") +
                             "\nfunc mainKey() string {\n\treturn \"\"\n}\n";
    const std::vector<std::string> cut = key_lines(11);
    p.forms.push_back({"PEM behind # without its END line", line_pieces({cut[0], cut[1], cut[2]})});
    p.files["app/rotate.py"] = "\"\"\"Key rotation.\"\"\"\n\n\ndef rotate():\n    \"\"\"Rotate the key.\"\"\"\n"
                               "    # The old key began:\n    #   -----BEGIN EC PRIVATE KEY-----\n    #   " +
                               cut[0] + "\n    #   " + cut[1] + "\n    #   " + cut[2] +
                               "\n    # and the rest of it is in the vault.\n    return decode(\"rotated\")\n";

    p.forms.push_back({"DER key on one line", {der.substr(64, 16), der.substr(640, 16), der.substr(1200, 16)}});
    p.forms.push_back({"password in a URL", {db_password}, false});
    p.forms.push_back({"password in a URL without a user", {cache_password}, false});
    p.files["settings.py"] = "\"\"\"Deployment settings.\"\"\"\n\nDATABASE_URL = \"" + database_url +
                             "\"\nCACHE_URL = \"redis://:" + cache_password +
                             "@cache.internal:6379/0\"\n# Alerts are posted with " + slack[2] +
                             "\nSIGNING_KEY_DER = \"" + der + "\"\nCA_CERT_DER = \"" + certificate +
                             "\"\n\n\ndef database_url():\n    \"\"\"The database, " + database_url +
                             ".\"\"\"\n    url = \"" + database_url + "\"\n    return decode(url)\n";
    p.files["app/notify.py"] = "\"\"\"Alerts.\"\"\"\n\n# Refreshed with " + slack[3] +
                               "\n\n\ndef notify(message):\n    \"\"\"Post a message with " + slack[4] +
                               " as the session.\"\"\"\n    return decode(message)\n";
    for (const std::string& token : slack) p.forms.push_back({"Slack " + token.substr(0, 4) + " token", {token.substr(5)}, false});

    // Keys without their BEGIN line: an OpenSSH body in a string, a PuTTY
    // file's private lines in a string, a kubeconfig's key in base64.
    const auto wrapped = [](const std::string& text, size_t width) {
      std::vector<std::string> lines;
      for (size_t at = 0; at < text.size(); at += width) lines.push_back(text.substr(at, width));
      return lines;
    };
    const std::vector<std::string> openssh =
        wrapped(testing_support::base64("openssh-key-v1" + std::string(1, '\0') +
                                        testing_support::der_base64({0, 0, 0, 4}, 380, 41)),
                70);
    const std::vector<std::string> putty = wrapped(testing_support::der_base64({0, 0, 0, 32}, 300, 42), 64);
    const std::string kube = testing_support::base64(pem_block("RSA PRIVATE KEY", key_lines(13)));
    p.forms.push_back({"OpenSSH body without its BEGIN line", line_pieces(openssh)});
    p.forms.push_back({"PuTTY private lines", line_pieces(putty)});
    p.forms.push_back({"kubeconfig key in base64", {kube.substr(40, 16), kube.substr(400, 16), kube.substr(900, 16)}});
    std::string deploy = "\"\"\"Deploy keys.\"\"\"\n\nDEPLOY_KEY = (\n";
    for (const std::string& line : openssh) deploy += "    \"" + line + "\\n\"\n";
    deploy += ")\n\nPPK = \"\"\"PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nPrivate-Lines: " +
              std::to_string(putty.size()) + "\n";
    for (const std::string& line : putty) deploy += line + "\n";
    deploy +=
        "Private-MAC: 0f1e2d3c\n\"\"\"\n\n\ndef deploy_key():\n    \"\"\"The deploy key.\"\"\"\n    return "
        "decode(DEPLOY_KEY)\n";
    p.files["app/deploy.py"] = deploy;
    p.files["deploy/kubeconfig.yaml"] =
        "apiVersion: v1\nusers:\n- name: admin\n  user:\n    client-key-data: " + kube + "\n    username: admin\n";
    return p;
  }();
  return project;
}

// The project's tools as a worker answers them over its socket, and what
// its background embedder sends an embedding service (a loopback stub): a
// worker started on a copy of the project's files.
class WorkerRoute {
 public:
  explicit WorkerRoute(const std::map<std::string, std::string>& files) {
    embeddings_.set_handler([](const testing_support::StubRequest& request) {
      const Json body = request.json();
      Json data = Json::array();
      for (size_t i = 0; i < body["input"].size(); ++i) data.push_back({{"index", i}, {"embedding", {1.0, 0.5}}});
      return StubReply::json(200, {{"data", data}});
    });
    for (const auto& [rel, text] : files) testing_support::write_file(root() / rel, text);
    worker_ = std::make_unique<RepoWorker>(root());
    loop_.run_until_complete(worker_->start());
    loop_.run_until_complete(RepoWorkerTestAccess::wait_indexed(*worker_));
    // The symbols' embedding follows the index.
    std::function<bool()> idle = [this] { return RepoWorkerTestAccess::indexing(*worker_).background_tasks() == 0; };
    if (!loop_.run_until_complete(testing::eventually(idle))) throw std::runtime_error("the embedder never ended");
  }
  ~WorkerRoute() { loop_.run_until_complete(worker_->stop()); }

  Json call(const std::string& tool, const Json& arguments) {
    auto body = [&]() -> rt::Awaitable<Json> {
      auto client = co_await testing::WorkerClient::connect(worker_->socket_path);
      Json params{{"name", tool}, {"arguments", arguments}};
      Json reply = co_await client->call(std::string("tools/call"), std::move(params));
      if (!reply.contains("result")) throw std::runtime_error("tools/call " + tool + " failed: " + reply.dump());
      co_return testing::envelope_json(reply["result"]);
    };
    return loop_.run_until_complete(body());
  }
  const HttpStub& embeddings() const { return embeddings_; }

 private:
  std::filesystem::path root() const { return dir_.path() / "repo"; }

  HttpStub embeddings_;
  TempDir dir_;
  ScopedEnv socket_base_{"NORVAK_TEST_SOCKET_BASE", (dir_.path() / "s").string()};
  ScopedEnv config_home_{"XDG_CONFIG_HOME", (dir_.path() / "cfg").string()};
  ScopedEnv backend_{"ZELTO_EMBEDDING_BACKEND", std::string("openai")};
  ScopedEnv base_url_{"ZELTO_LLM_BASE_URL", embeddings_.url("/v1")};
  ScopedEnv key_{"ZELTO_LLM_API_KEY", std::string("k")};
  rt::Loop loop_;
  std::unique_ptr<RepoWorker> worker_;
};

// No piece of a planted secret goes anywhere: not a line of a key's body,
// whole or in part, nor a password or token, in what any road hands out or
// sends away, however the text is cut.
class HandedOutKeys : public ::testing::Test {
 protected:
  HandedOutKeys() : project_(planted_project().files) {
    for (const Planted& form : planted_project().forms) {
      for (const std::string& piece : form.pieces) pieces_.emplace_back(form.form, piece);
    }
    for (const char* path : {"app/keys.py", "settings.py", "app/hashing.py", "app/notify.py"}) {
      for (const Symbol& symbol : project_.repo().get_symbols_by_path(path)) {
        project_.repo().store_symbol_embedding(*symbol.id(), project_.embedding_.embed_single(symbol.name()),
                                               project_.embedding_.backend_name());
      }
    }
  }

  Json call(const std::string& tool, const Json& arguments) { return call_tool(project_, tool, arguments); }

  void expect_no_key(const std::string& road, const std::string& text, const std::string& seen) {
    expect_hidden(road, text, seen, pieces_);
  }

  GroundProject project_;
  // (form, piece) for every piece of every planted secret.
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
       {{"action", "code"}, {"query", "decode"}, {"context_lines", 10}, {"limit", 50}},
       "return decode(pem)"},
      {"search code around the comments that hold one",
       "search",
       {{"action", "code"}, {"query", "key"}, {"context_lines", 10}, {"limit", 100}},
       "mainKey"},
      {"search code for URLs", "search", {{"action", "code"}, {"query", "://"}, {"context_lines", 2}}, "deployer:"},
      {"search code for chat tokens", "search", {{"action", "code"}, {"query", "xox"}, {"context_lines", 2}}, "Alerts"},
      {"context task",
       "context",
       {{"action", "task"}, {"task", "load the server key size"}, {"include_snippets", true}, {"token_budget", 16000}},
       "load_key"},
      {"context task over the settings",
       "context",
       {{"action", "task"},
        {"task", "database url settings notify sign"},
        {"include_snippets", true},
        {"token_budget", 16000}},
       "database_url"},
      {"search symbols", "search", {{"action", "symbols"}, {"query", "key"}, {"include_snippets", true}}, "key_size"},
      {"search symbols in the settings",
       "search",
       {{"action", "symbols"}, {"query", "database"}, {"include_snippets", true}},
       "database_url"},
      {"symbol detail", "symbol", {{"action", "detail"}, {"fqn", "app.keys.load_key"}}, "load_key"},
      {"symbol detail of a setting",
       "symbol",
       {{"action", "detail"}, {"fqn", "settings.DATABASE_URL"}},
       "deployer:[REDACTED]@db.internal"},
      {"symbol detail of a function with a URL",
       "symbol",
       {{"action", "detail"}, {"fqn", "settings.database_url"}},
       "deployer:[REDACTED]@db.internal"},
      {"file symbols", "file", {{"action", "symbols"}, {"path", "app/keys.py"}}, "TEST_KEY"},
      {"file symbols of the settings", "file", {{"action", "symbols"}, {"path", "settings.py"}}, "CA_CERT_DER"},
      {"file symbols of a Java class", "file", {{"action", "symbols"}, {"path", "src/app/Keys.java"}}, "testKey"},
      {"file symbols of a Go file", "file", {{"action", "symbols"}, {"path", "cmd/main.go"}}, "mainKey"},
      {"file symbols of the alerts", "file", {{"action", "symbols"}, {"path", "app/notify.py"}}, "notify"},
      {"context docs", "context", {{"action", "docs"}}, "The test server and its key."},
      {"search code around the deploy keys",
       "search",
       {{"action", "code"}, {"query", "DEPLOY_KEY"}, {"context_lines", 10}},
       "DEPLOY_KEY"},
      {"search code in the PuTTY file's string",
       "search",
       {{"action", "code"}, {"query", "Private-"}, {"context_lines", 6}},
       "Private-MAC"},
      {"search code in the kubeconfig",
       "search",
       {{"action", "code"}, {"query", "client-key-data"}, {"context_lines", 2}},
       "client-key-data"},
      {"file symbols of the deploy keys", "file", {{"action", "symbols"}, {"path", "app/deploy.py"}}, "deploy_key"},
      {"symbol detail of the deploy key",
       "symbol",
       {{"action", "detail"}, {"fqn", "app.deploy.DEPLOY_KEY"}},
       "DEPLOY_KEY"},
  };
  // The same roads through the dispatcher, a worker over its socket and the
  // standalone server.
  std::shared_ptr<Repository> repository(std::shared_ptr<void>(), &project_.repo());
  auto server = std::make_shared<MCPServer>(repository, project_.root());
  rt::Loop loop;
  auto through_server = [&](const std::string& tool, const Json& arguments) {
    auto body = [&]() -> rt::Awaitable<Json> {
      auto items = co_await server->call_tool(tool, arguments);
      if (items.size() != 1) throw std::runtime_error("expected one content item");
      co_return kit::json_loads(items.front().text);
    };
    return loop.run_until_complete(body());
  };
  WorkerRoute worker(planted_project().files);
  const std::vector<std::pair<std::string, std::function<Json(const std::string&, const Json&)>>> routes = {
      {"dispatcher", [&](const std::string& tool, const Json& arguments) { return call(tool, arguments); }},
      {"worker", [&](const std::string& tool, const Json& arguments) { return worker.call(tool, arguments); }},
      {"standalone server", through_server},
  };
  for (const auto& [route, answer] : routes) {
    SCOPED_TRACE(route);
    for (const Road& road : roads) expect_no_key(road.what, texts_of(answer(road.tool, road.arguments)), road.seen);
    // A key's own lines are found nowhere: the search reads the file as it
    // is handed out. A password or token is found, and shown redacted.
    for (const Planted& form : planted_project().forms) {
      for (const std::string& piece : form.pieces) {
        const Json found = answer("search", Json{{"action", "code"}, {"query", piece}, {"context_lines", 2}});
        if (form.key) {
          EXPECT_EQ(found["total_count"], 0) << form.form << ": " << found.dump();
        } else {
          ASSERT_FALSE(found["matches"].empty()) << form.form << ": " << found.dump();
          expect_no_key("search code for the " + form.form, texts_of(found["matches"]), "[REDACTED]");
        }
      }
    }
    // The lines after a key keep their numbers.
    const Json size = answer("search", Json{{"action", "code"}, {"query", "def key_size"}});
    ASSERT_EQ(size["matches"].size(), 1u) << size.dump();
    EXPECT_EQ(size["matches"][0]["line"], 44);
    const Json go = answer("search", Json{{"action", "code"}, {"query", "func mainKey"}});
    ASSERT_EQ(go["matches"].size(), 1u) << go.dump();
    EXPECT_EQ(go["matches"][0]["line"], 20);
  }
  expect_no_key("a worker's embedding requests", bodies_of(worker.embeddings()), "database_url");
  loop.run_until_complete(server->cleanup());
}

TEST_F(HandedOutKeys, ModelRequests) {
  // Wiki grounding, the chat prompts of a build, and a question in mode
  // "answer" over the built wiki.
  std::unique_ptr<WikiGenerator> generator = project_.generator();
  expect_no_key("wiki grounding",
                generator->_gather_context(testing_support::page("keys", "module", {"app/keys.py"}, "keys")).text,
                "load_key");
  expect_no_key("wiki grounding of the settings",
                generator
                    ->_gather_context(testing_support::page(
                        "settings", "module",
                        {"settings.py", "app/hashing.py", "app/notify.py", "app/rotate.py", "src/app/Keys.java",
                         "web/sign.js", "cmd/main.go"},
                        "settings"))
                    .text,
                "database_url");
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

  // The decision model asked which `decode` each caller calls: the callers'
  // bodies are sent. It refuses each request (a service that answers, so
  // that every group is asked; one that is down would be asked once).
  HttpStub decide;
  decide.set_handler([](const testing_support::StubRequest&) { return StubReply::json(400, {{"error", "refused"}}); });
  DecisionConfig config = testing_support::stub_decision_config(decide);
  config.resolve_edges = true;
  config.send_source = true;
  const DecisionClient client(config);
  const ResolveSummary summary = resolve_ambiguous_edges(project_.repo(), project_.root(), client);
  ASSERT_GE(summary.errors, 1) << summary.as_dict().dump();
  const std::string decisions = bodies_of(decide);
  for (const char* seen : {"return decode(pem)", "return decode(data)", "return decode(url)", "return decode(message)",
                           "return decode(\\\"rotated\\\")"}) {
    expect_no_key("edge decision requests", decisions, seen);
  }

  // A semantic search re-ranked by the decision model.
  HttpStub rerank;
  DecisionConfig reranking = testing_support::stub_decision_config(rerank);
  reranking.search_rerank = true;
  const DecisionClient reranker(reranking);
  ToolContext context{project_.repo(), project_.root()};
  context.embedding_engine = &project_.embedding_;
  context.decision_client = &reranker;
  const Json arguments{{"action", "semantic"}, {"query", "database url settings"}, {"limit", 50}};
  _embed_semantic_query(context, "search", arguments);
  ASSERT_TRUE(dispatch_tool(context, "search", arguments).contains("decisions"));
  expect_no_key("semantic re-ranking request", bodies_of(rerank), "database_url");

  // What the background embedder sends an embedding service.
  std::string embedded;
  for (const auto& [path, text] : planted_project().files) {
    for (const Symbol& symbol : project_.repo().get_symbols_by_path(path)) {
      embedded += WorkerIndexing::_embedding_text(symbol) + "\n";
    }
  }
  expect_no_key("embedding texts", embedded, "load_key");
}

}  // namespace
}  // namespace zn
