// Secrets in names and secrets across a cut.
//
// A file or symbol name can be a secret (`app/ghp_<token>.py`,
// `def AKIA<key>()`): the report, its graph, the wiki on disk (file names
// included) and the requests to chat and embedding services show it
// redacted, as the tools do, and names that redact alike stay apart where
// they are keys. A text that is shortened is redacted first, so no cut
// leaves the head of a secret.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engines/decision/decision.hpp"
#include "engines/embedding/embedding.hpp"
#include "engines/llm/llm.hpp"
#include "kit/json.hpp"
#include "kit/text.hpp"
#include "security/names.hpp"
#include "security/scanner.hpp"
#include "security/secret_forms.hpp"
#include "support/http_stub.hpp"
#include "support/stub_chat.hpp"
#include "toolbench/toolbench.hpp"
#include "workers/contextforge/contextforge.hpp"
#include "workers/edgesettle.hpp"
#include "workers/reportwright/reportwright.hpp"
#include "workers/wikiwright/ground_fixture.hpp"

namespace zn {
namespace {

using kit::Json;
using testing_support::GroundProject;
using testing_support::HttpStub;
using testing_support::bodies_of;
using testing_support::StubReply;

// Assembled from pieces so that this file holds no literal that looks like
// a live credential to other scanners.
// Each seed gives characters of its own, so that no piece of one secret is a
// piece of another and a leak names its secret.
std::string made_up(size_t seed, size_t length, std::string_view alphabet) {
  return testing_support::made_token(seed, length, alphabet);
}
std::string github_token(size_t n) {
  return std::string("ghp_") + made_up(n, 36, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
}
std::string aws_key(size_t n) { return std::string("AKIA") + made_up(100 + n, 16, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"); }

// Every piece of `secret` of 8 characters past its well-known prefix, as
// written and lower-cased (a slug lower-cases what it is made of).
std::vector<std::string> pieces_of(const std::string& secret, size_t prefix) {
  std::vector<std::string> out;
  for (size_t i = prefix; i + 8 <= secret.size(); ++i) {
    out.push_back(secret.substr(i, 8));
    out.push_back(kit::to_lower(secret.substr(i, 8)));
  }
  return out;
}

void expect_no_piece(const std::string& road, const std::string& text, const std::vector<std::string>& secrets) {
  SCOPED_TRACE(road);
  for (const std::string& secret : secrets) {
    const size_t prefix = secret.starts_with("ghp_") ? 4 : secret.starts_with("AKIA") ? 4 : 0;
    // One failure per secret that shows.
    for (const std::string& piece : pieces_of(secret, prefix)) {
      if (text.find(piece) == std::string::npos) continue;
      ADD_FAILURE() << "a piece of " << secret << " (" << piece << ") in:\n" << text.substr(0, 4000);
      break;
    }
  }
}

// ---- redact then shorten ---------------------------------------------------------------

TEST(RedactThenShorten, NoCutLeavesPartOfASecretOrOfAMarker) {
  struct Form {
    std::string what;
    std::string before;
    std::string secret;
    std::string after;
  };
  const std::vector<Form> forms = {
      {"GitHub token in a keyword argument", "def connect(host, token=\"", github_token(0), "\", retries=3):"},
      {"AWS access key id in a default", "def client(region='eu-west-1', key_id='", aws_key(0), "'):"},
      {"bare GitHub token", "TOKEN = ", github_token(1), ""},
      {"AWS key as a name", "def ", aws_key(1), "():"},
      {"quoted high-entropy string", "def sign(secret=\"", "q7Yb2Kx9LmP4vRz8Wn3TcJ6hGf1DsA5e", "\"):"},
      {"URL password", "def db(url=\"postgres://app:", "Hs5URYX4qkASAOsZ", "@db/prod\"):"},
  };
  size_t tried = 0;
  for (const Form& form : forms) {
    const std::string text = form.before + form.secret + form.after;
    const size_t length = kit::cp_len(text);
    // Every cut point, from before the secret to past it.
    for (size_t keep = 0; keep + 1 < length; ++keep) {
      SCOPED_TRACE(form.what + ", cut at " + std::to_string(keep));
      ++tried;
      bool shortened = false;
      const std::string shown = redact_then_shorten(text, keep, keep, "...", &shortened);
      expect_no_piece(form.what, shown, {form.secret});
      EXPECT_EQ(shown.find(form.secret.substr(0, std::min<size_t>(form.secret.size(), 12))), std::string::npos)
          << shown;
      const std::string head = shown.ends_with("...") ? shown.substr(0, shown.size() - 3) : shown;
      EXPECT_LE(kit::cp_len(head), keep) << shown;
      // A marker is whole or absent.
      const size_t open = head.rfind('[');
      if (open != std::string::npos) {
        EXPECT_NE(head.find(']', open), std::string::npos) << shown;
      }
      EXPECT_EQ(shortened, kit::cp_len(redact_secrets(text)) > keep);
    }
    // Long enough: redacted, not cut.
    bool shortened = true;
    EXPECT_EQ(redact_then_shorten(text, 1000, 1000, "...", &shortened), redact_secrets(text));
    EXPECT_FALSE(shortened);
  }
  EXPECT_GT(tried, 300u);
}

TEST(RedactThenShorten, CutRedactedKeepsWholeMarkers) {
  const std::string text = "a [REDACTED] b [REDACTED]";
  const std::vector<std::pair<size_t, std::string>> cases = {
      {0, ""},
      {1, "a"},
      {2, "a "},
      {3, "a "},
      {11, "a "},
      {12, "a [REDACTED]"},
      {13, "a [REDACTED] "},
      {16, "a [REDACTED] b "},
      {24, "a [REDACTED] b "},
      {25, text},
      {40, text},
  };
  for (const auto& [keep, expected] : cases) EXPECT_EQ(cut_redacted(text, keep), expected) << keep;
  // Code points, not bytes.
  EXPECT_EQ(cut_redacted("\u00e9\u00e9[REDACTED]", 2), "\u00e9\u00e9");
}

// ---- names that redact alike -----------------------------------------------------------

TEST(RedactedNames, DistinctNamesStayDistinctWhateverTheirOrder) {
  const std::string a = "app/" + github_token(0) + ".py";
  const std::string b = "app/" + github_token(5) + ".py";
  const std::string c = "app/" + github_token(9) + ".py";
  const std::string plain = "app/[REDACTED].py";  // a real file of that name keeps it
  const std::vector<std::string> names = {b, plain, a, "app/main.py", c, a};
  const std::map<std::string, std::string> shown = redacted_names(names);
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_EQ(shown.at("app/main.py"), "app/main.py");
  EXPECT_EQ(shown.at(plain), plain);
  std::set<std::string> forms;
  for (const auto& [name, form] : shown) {
    forms.insert(form);
    expect_no_piece("name", form, {github_token(0), github_token(5), github_token(9)});
  }
  EXPECT_EQ(forms.size(), 5u);
  // By the names' own order: the same set gives the same forms.
  std::vector<std::string> reversed(names.rbegin(), names.rend());
  EXPECT_EQ(redacted_names(reversed), shown);
  const std::vector<std::string> ordered = {a, b, c};
  std::vector<std::string> sorted = ordered;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(shown.at(sorted[0]), "app/[REDACTED].py#2");
  EXPECT_EQ(shown.at(sorted[1]), "app/[REDACTED].py#3");
  EXPECT_EQ(shown.at(sorted[2]), "app/[REDACTED].py#4");
}

// ---- a project whose names are secrets -------------------------------------------------

struct NamedProject {
  std::map<std::string, std::string> files;
  std::vector<std::string> secrets;
};

const NamedProject& named_project() {
  static const NamedProject project = [] {
    NamedProject p;
    const std::string one = github_token(0);
    const std::string two = github_token(7);
    const std::string dir = github_token(13);
    const std::string other_dir = github_token(17);
    const std::string doc = aws_key(0);
    const std::string function = aws_key(3);
    const std::string in_signature = github_token(21);
    const std::string in_docstring = aws_key(8);
    p.secrets = {one, two, dir, other_dir, doc, function, in_signature, in_docstring};
    p.files["app/" + one + ".py"] = "def helper_one(x):\n    return x + 1\n";
    p.files["app/" + two + ".py"] = "def helper_two(x):\n    return x * 2\n";
    p.files["lib/" + dir + "/core.py"] = "def core_step(x):\n    return helper_one(x)\n";
    p.files["lib/" + dir + "/util.py"] = "def util_step(x):\n    return core_step(x)\n";
    p.files["lib/" + other_dir + "/parse.py"] = "def parse_step(x):\n    return x\n";
    p.files["lib/" + other_dir + "/emit.py"] = "def emit_step(x):\n    return parse_step(x)\n";
    p.files["docs/" + doc + ".md"] = "# Operations\n\nHow the service runs.\n";
    // A signature longer than its cap with a token across the cut, and a
    // docstring longer than its cap with a key across the cut.
    const std::string padding(160, 'p');
    p.files["app/keys.py"] = "def " + function + "():\n    return helper_two(1)\n\n\n" + "def connect(" + padding +
                             "=1, token=\"" + in_signature + "\", retries=3):\n    \"\"\"" + std::string(480, 'd') +
                             " " + in_docstring + " and more.\"\"\"\n    return helper_one(2)\n";
    p.files["app/main.py"] =
        "def run():\n    return helper_one(1) + helper_two(2) + " + function + "() + util_step(3) + emit_step(4)\n";
    return p;
  }();
  return project;
}

std::string tree_text(const std::filesystem::path& dir) {
  std::string out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    out += entry.path().lexically_relative(dir).string() + "\n";
    if (entry.is_regular_file()) out += testing_support::file_text(entry.path()) + "\n";
  }
  return out;
}

class SecretNames : public ::testing::Test {
 protected:
  SecretNames() : project_(named_project().files) {}

  Json call(const std::string& tool, const Json& arguments) {
    ToolContext context{project_.repo(), project_.root()};
    ContextBuilder contextforge(project_.repo());
    context.contextforge = &contextforge;
    return dispatch_tool(context, tool, arguments);
  }

  const std::vector<std::string>& secrets() const { return named_project().secrets; }

  GroundProject project_;
};

TEST_F(SecretNames, ReportAndGraph) {
  const std::optional<std::filesystem::path> written = write_report(project_.repo(), project_.root(), {.force = true});
  ASSERT_TRUE(written);
  const std::string report = testing_support::file_text(*written);
  EXPECT_NE(report.find("[REDACTED]"), std::string::npos) << report;
  expect_no_piece("REPORT.md", report, secrets());

  const std::string graph_text = testing_support::file_text(graph_path(project_.root()));
  expect_no_piece("graph.json", graph_text, secrets());
  const Json graph = kit::json_loads(graph_text);
  // Node ids stay distinct, and every edge names nodes of the graph.
  std::set<std::string> ids;
  for (const Json& node : graph["nodes"]) ids.insert(node["path"].get<std::string>());
  EXPECT_EQ(ids.size(), graph["nodes"].size());
  EXPECT_TRUE(ids.contains("app/[REDACTED].py")) << graph_text;
  EXPECT_TRUE(ids.contains("app/[REDACTED].py#2")) << graph_text;
  ASSERT_FALSE(graph["edges"].empty()) << graph_text;
  for (const Json& edge : graph["edges"]) {
    EXPECT_TRUE(ids.contains(edge["source"].get<std::string>())) << edge.dump();
    EXPECT_TRUE(ids.contains(edge["target"].get<std::string>())) << edge.dump();
  }
}

TEST_F(SecretNames, ToolAnswersShowNoPartOfACutSecret) {
  std::string fqn;
  for (const Symbol& symbol : project_.repo().get_symbols_by_path("app/keys.py")) {
    if (symbol.name() == "connect") fqn = symbol.fqn();
  }
  ASSERT_FALSE(fqn.empty());
  const std::vector<std::pair<std::string, Json>> calls = {
      {"search symbols", {{"action", "symbols"}, {"query", "connect"}, {"limit", 50}}},
      {"symbol detail", {{"action", "detail"}, {"fqn", fqn}}},
      {"file symbols", {{"action", "symbols"}, {"path", "app/keys.py"}}},
      {"context docs", {{"action", "docs"}}},
      {"context task",
       {{"action", "task"}, {"task", "connect with a token"}, {"include_snippets", true}, {"token_budget", 16000}}},
  };
  for (const auto& [road, arguments] : calls) {
    const std::string tool = road.substr(0, road.find(' '));
    const std::string answer = call(tool, arguments).dump();
    EXPECT_NE(answer.find(road == "context docs" ? "docs/[REDACTED].md" : "connect"), std::string::npos)
        << road << ": " << answer;
    expect_no_piece(road, answer, secrets());
  }
  // An outline keyed by path: the keys are redacted as the values are, and
  // the two files whose names redact alike keep an outline each.
  const Json explored = call("explore", {{"query", "helper"}, {"depth", "standard"}});
  expect_no_piece("explore", explored.dump(), secrets());
  ASSERT_TRUE(explored.contains("file_structures")) << explored.dump();
  EXPECT_TRUE(explored["file_structures"].contains("app/[REDACTED].py")) << explored.dump();
  EXPECT_TRUE(explored["file_structures"].contains("app/[REDACTED].py#2")) << explored.dump();
  // What the index keeps is the redacted signature, cut after it.
  bool found = false;
  for (const Symbol& symbol : project_.repo().get_symbols_by_path("app/keys.py")) {
    if (symbol.name() != "connect") continue;
    found = true;
    ASSERT_TRUE(symbol.signature());
    EXPECT_NE(symbol.signature()->find("token=\"[REDACTED]\""), std::string::npos) << *symbol.signature();
    ASSERT_TRUE(symbol.docstring());
    expect_no_piece("stored docstring", *symbol.docstring(), secrets());
  }
  EXPECT_TRUE(found);
}

TEST_F(SecretNames, WikiOnDiskAndModelRequests) {
  HttpStub chat;
  chat.set_handler([](const testing_support::StubRequest&) {
    return testing_support::chat_answer("## Overview\n\nThe helpers [app/main.py:L1-L2].\n");
  });
  HttpStub embeddings;
  embeddings.set_handler([](const testing_support::StubRequest& request) {
    const Json body = request.json();
    Json data = Json::array();
    for (size_t i = 0; i < body["input"].size(); ++i) data.push_back({{"index", i}, {"embedding", {1.0, 0.5}}});
    return StubReply::json(200, {{"data", data}});
  });
  EmbeddingEngine remote(std::make_shared<OpenAIEmbeddingBackend>(embeddings.url("/v1"), "k", "e-1", 2, 5.0, 1));
  LLMClient llm(testing_support::stub_chat_config(chat));
  build_wiki(project_.repo(), project_.root(), "main", &llm, remote, project_.wiki_, project_.generation_);
  ASSERT_GT(chat.request_count(), 0u);
  expect_no_piece("chat requests", bodies_of(chat), secrets());
  ASSERT_GT(embeddings.request_count(), 0u);
  expect_no_piece("embedding requests", bodies_of(embeddings), secrets());

  // File names and contents alike; the pages still name the files.
  const std::string wiki = tree_text(project_.wiki_dir());
  EXPECT_NE(wiki.find("[REDACTED]"), std::string::npos) << wiki;
  expect_no_piece("wiki on disk", wiki, secrets());
  // Page files stay one per page: the manifest's pages each have their own.
  const Json manifest = kit::json_loads(testing_support::file_text(project_.wiki_dir() / "manifest.json"));
  std::set<std::string> paths;
  for (const Json& page : manifest["pages"]) {
    const std::string path = page["path"].get<std::string>();
    paths.insert(path);
    EXPECT_TRUE(std::filesystem::is_regular_file(project_.wiki_dir() / path)) << path;
  }
  EXPECT_EQ(paths.size(), manifest["pages"].size());
  // The two folders whose names redact alike have a page each.
  std::set<std::string> ids;
  for (const Json& page : manifest["pages"]) ids.insert(page["id"].get<std::string>());
  EXPECT_TRUE(ids.contains("module-lib-redacted")) << manifest.dump();
  EXPECT_TRUE(ids.contains("module-lib-redacted-2")) << manifest.dump();
}

TEST_F(SecretNames, EdgeDecisionRequests) {
  // Same-named candidates in files whose names are secrets: the questions
  // name them, and go to the service with the state.
  const std::string one = named_project().secrets[0];
  const std::string two = named_project().secrets[1];
  const Json group = {{"source_path", "app/main.py"},
                      {"source_kind", "function"},
                      {"source_name", "run"},
                      {"start_line", 1},
                      {"end_line", 2},
                      {"target_name", "helper"}};
  const std::vector<Json> candidates = {
      {{"kind", "function"},
       {"fqn", "app." + one + ".helper"},
       {"path", "app/" + one + ".py"},
       {"start_line", 1},
       {"signature", "def helper(x)"}},
      {{"kind", "function"},
       {"fqn", "app." + two + ".helper"},
       {"path", "app/" + two + ".py"},
       {"start_line", 1},
       {"signature", "def helper(x)"}},
  };
  const edgesettle::EdgeRequest request = edgesettle::build_request(group, candidates, project_.root());
  HttpStub stub;  // answers 500: the request is what counts
  const DecisionClient client(testing_support::stub_decision_config(stub));
  try {
    client.decide(request.state, request.questions);
  } catch (const std::exception&) {
  }
  ASSERT_GT(stub.request_count(), 0u);
  EXPECT_NE(bodies_of(stub).find("[REDACTED]"), std::string::npos);
  expect_no_piece("decision request", bodies_of(stub), {one, two});
}

// Names that redact alike, handed back: every fqn and path an answer shows
// redacted (its members and its next_steps' examples) is a handle that the
// tools taking an fqn or a path resolve to what it stood for, and the two
// handles of names that read alike stay apart.
TEST(SecretNameHandles, RedactedNamesHandedBackFindWhatTheyStoodFor) {
  const std::string one = github_token(31);
  const std::string two = github_token(32);
  GroundProject project({{"app/" + one + ".py", "def helper(x):\n    return x + 1\n"},
                         {"app/" + two + ".py", "def helper(x):\n    return x * 2\n"},
                         {"app/main.py", "def run():\n    return 1\n"}});
  const auto call = [&](const std::string& tool, const Json& arguments) {
    ToolContext context{project.repo(), project.root()};
    return dispatch_tool(context, tool, arguments);
  };
  const Json found = call("search", {{"action", "symbols"}, {"query", "helper"}});
  expect_no_piece("search symbols", found.dump(), {one, two});
  std::set<std::string> handles;
  for (const Json& item : found["symbols"]) handles.insert(item["fqn"].get<std::string>());
  EXPECT_EQ(handles, (std::set<std::string>{"app.[REDACTED].helper", "app.[REDACTED].helper#2"})) << found.dump();
  // The example a next step suggests is one of them.
  std::string example;
  for (const Json& step : found["next_steps"]) {
    if (step.value("tool", "") == "symbol") example = step.value("example_fqn", "");
  }
  EXPECT_TRUE(handles.contains(example)) << found.dump();
  // Each handle finds its own symbol, and the answer names it by the same
  // handle; its file's path is a handle as well, which `file symbols`
  // resolves.
  std::set<std::string> bodies;
  for (const std::string& handle : handles) {
    SCOPED_TRACE(handle);
    const Json detail = call("symbol", {{"action", "detail"}, {"fqn", handle}});
    expect_no_piece("symbol detail", detail.dump(), {one, two});
    ASSERT_FALSE(detail.contains("error")) << detail.dump();
    EXPECT_EQ(detail.value("fqn", ""), handle) << detail.dump();
    bodies.insert(detail.dump());
    const Json callers = call("symbol", {{"action", "callers"}, {"fqn", handle}});
    EXPECT_FALSE(callers.contains("error")) << callers.dump();
  }
  EXPECT_EQ(bodies.size(), 2u);
  const Json outline = call("file", {{"action", "symbols"}, {"path", "app/[REDACTED].py#2"}});
  expect_no_piece("file symbols", outline.dump(), {one, two});
  EXPECT_FALSE(outline.contains("error")) << outline.dump();
  EXPECT_NE(outline.dump().find("helper"), std::string::npos) << outline.dump();
  // A marker in a name the index does not hold finds nothing.
  EXPECT_EQ(call("symbol", {{"action", "detail"}, {"fqn", "app.[REDACTED].helper#3"}}).value("found", true), false);
}

}  // namespace
}  // namespace zn
