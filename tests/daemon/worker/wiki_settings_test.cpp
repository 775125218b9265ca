// The wiki settings as a user sets them: each key through the key operations
// into the repository's file, then the worker the daemon starts after the
// change (it reads its settings at start), over a real git repository, a real
// index and a loopback chat service. Each row observes what the user gets:
// the requests the chat service receives and what they carry, the build's
// outcome, the answer of a question, whether an automatic build starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "daemon/worker/fixture.hpp"
#include "kit/text.hpp"
#include "support/http_stub.hpp"
#include "toolbench/wiki.hpp"
#include "utils/gitkit.hpp"

namespace zn {
namespace {

using kit::Json;
using testing_support::HttpStub;
using testing_support::StubReply;
using testing_support::StubRequest;
using Access = RepoWorkerTestAccess;

constexpr double kSettingsClockStart = 1.0e9;  // the injected wall clock's first reading

StubReply chat_reply(const std::string& content) {
  return StubReply::json(200,
                         {{"model", "m-1"},
                          {"choices", Json::array({{{"message", {{"content", content}}}, {"finish_reason", "stop"}}})},
                          {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 2}}}});
}

// The whole text a chat request sends (its messages, one after another).
std::string prompt_of(const StubRequest& request) {
  std::string text;
  for (const Json& message : request.json().value("messages", Json::array())) {
    text += message.value("content", "") + "\n";
  }
  return text;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What a request asks for, read from the prompts the program sends.
bool writes_page(const std::string& p) {
  return contains(p, "Write the wiki page titled '") || contains(p, "REVISE the existing wiki page titled '");
}
bool is_correction(const std::string& p) {
  return writes_page(p) && contains(p, "were NOT found in the codebase index");
}
bool is_ask(const std::string& p) { return contains(p, "Answer the question grounded in the context"); }
bool is_deep_step(const std::string& p) { return contains(p, "Findings so far:"); }
bool is_deep_synthesis(const std::string& p) { return contains(p, "Accumulated findings:"); }
bool is_business_pass(const std::string& p) { return contains(p, "Summarize the BUSINESS context"); }
bool is_structure_plan(const std::string& p) { return contains(p, "planning the MODULE pages"); }
bool is_sequence_diagram(const std::string& p) { return contains(p, "Draw a sequenceDiagram for the single"); }
bool is_lint(const std::string& p) {
  return !writes_page(p) && !is_ask(p) && !is_deep_step(p) && !is_deep_synthesis(p) && !is_business_pass(p) &&
         !is_structure_plan(p) && !is_sequence_diagram(p);
}

// The page title a page request names.
std::string title_in(const std::string& p) {
  for (const char* lead : {"Write the wiki page titled '", "REVISE the existing wiki page titled '"}) {
    const size_t at = p.find(lead);
    if (at == std::string::npos) continue;
    const size_t start = at + std::string(lead).size();
    return p.substr(start, p.find("'. Page intent", start) - start);
  }
  return "";
}

// The code block an ask prompt carries, up to the end of the context.
std::string code_section(const std::string& p) {
  const std::string head = "=== CODE SYMBOLS & SNIPPETS";
  const size_t at = p.find(head);
  if (at == std::string::npos) return "";
  const size_t end = p.find("\nAnswer the question grounded in the context", at);
  return p.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A module of documented functions whose names all match the questions: the
// code context of an answer has far more to give than a small budget takes.
std::string orders_module() {
  std::string text;
  for (int i = 0; i < 24; ++i) {
    const std::string n = std::to_string(i);
    text += "def order_total_" + n + "(order, discount):\n";
    text += "    \"\"\"Compute the order total " + n + " with its discount, line by line.\"\"\"\n";
    text += "    return sum(line.price for line in order.lines) - discount\n\n\n";
  }
  return text;
}

// A page body of numbered words (w0 w1 ...) after one cited sentence: where
// a chunk starts and ends shows in its words.
std::string numbered_prose(int words) {
  std::string text = "Greeter greets callers [app/main.py:L1-L2].";
  for (int i = 0; i < words; ++i) text += " w" + std::to_string(i);
  return text;
}
std::set<std::string> numbered_words(const std::string& text) {
  std::set<std::string> out;
  for (const std::string& word : kit::split_ws(text)) {
    if (word.size() > 1 && word[0] == 'w' && std::all_of(word.begin() + 1, word.end(), ::isdigit)) out.insert(word);
  }
  return out;
}
// The most numbered words one excerpt of an answer holds.
size_t longest_chunk(const Json& answer) {
  size_t most = 0;
  for (const Json& section : answer["sections"])
    most = std::max(most, numbered_words(section.value("excerpt", "")).size());
  return most;
}
// The most numbered words two excerpts of one page share.
size_t most_shared_words(const Json& answer) {
  const Json& sections = answer["sections"];
  size_t most = 0;
  for (size_t i = 0; i < sections.size(); ++i) {
    const std::set<std::string> a = numbered_words(sections[i].value("excerpt", ""));
    for (size_t j = i + 1; j < sections.size(); ++j) {
      if (sections[i].value("page_id", "") != sections[j].value("page_id", "")) continue;
      const std::set<std::string> b = numbered_words(sections[j].value("excerpt", ""));
      size_t shared = 0;
      for (const std::string& word : a) shared += b.count(word);
      most = std::max(most, shared);
    }
  }
  return most;
}

class WikiSettings : public testing::WorkerTest {
 public:
  WikiSettings() {
    write("app/orders.py", "from app.models import Order, Line\n\n\n" + orders_module());
    write("app/models.py",
          "class Record:\n    def save(self):\n        return self\n\n\n"
          "class Order(Record):\n    def lines(self):\n        return [Line()]\n\n\n"
          "class Line(Record):\n    def price(self):\n        return 1\n");
    // An entry point gives the wiki a flows page, one that gets a sequence
    // diagram; a test folder is no module page unless tests are documented.
    write("app/main.py",
          "def greet(name):\n    return 'hi ' + name\n\n\nclass Greeter:\n    def run(self):\n"
          "        return greet('x')\n\n\nif __name__ == '__main__':\n    Greeter().run()\n");
    write("tests/test_orders.py",
          "from app.orders import order_total_0\n\n\ndef test_total():\n    assert order_total_0 is not None\n");
    write("README.md", "# Shop\n\nThe shop greets its callers and computes order totals.\n");
    write(".gitignore", "memory/\n");
    git({"init", "-q", "-b", "main"});
    git({"add", "-A"});
    git({"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-qm", "one"});
    // The user's global file: the wiki on and a chat model; builds never
    // wait for idleness, one page at a time, no extra passes of their own.
    const auto path = dir_.path() / "cfg" / "zelto-norvak" / "config.yaml";
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "generation:\n  stream: false\n  max_retries: 0\n  timeout_s: 10\n"
                        << "wiki:\n  enabled: true\n  idle_only: false\n  diagrams: false\n"
                        << "  sequence_diagrams: false\n  business_context: false\n  concurrency: 1\n"
                        << "  file_change_threshold: 1\n";
    chat_.set_handler([this](const StubRequest& request) {
      const std::string p = prompt_of(request);
      std::lock_guard lock(replies_lock_);
      if (writes_page(p)) return chat_reply(page_reply_(p));
      if (is_ask(p)) return chat_reply(ask_reply_);
      if (is_deep_step(p)) return chat_reply("The greeter greets callers.\nNEXT_QUERY: greet helper");
      if (is_deep_synthesis(p)) return chat_reply("## Executive Summary\nThe greeter greets callers.");
      return chat_reply("{\"findings\": []}");
    });
  }

  void git(const std::vector<std::string>& args) { ASSERT_EQ(run_git_command(root(), args).returncode, 0); }

  // Back to the global file's settings: the repository's own file goes (the
  // next change seeds it again from the global file).
  void fresh_settings() { std::filesystem::remove(config::get_default_config_path(root())); }

  // A change through the key operations, as `config set` makes it: a wiki
  // key is the repository's, and applies once its worker restarts.
  void set(const char* key, Json value) {
    const Json change = config::set_config_value(root(), "wiki", key, std::move(value));
    ASSERT_EQ(change["scope"], "per-repo") << change.dump();
    ASSERT_EQ(change["restart_target"], "worker") << change.dump();
  }

  // The restart the change asks for: the running worker stops, a new one
  // starts on the same repository and reads the settings as they are now.
  // Each row looks at its setting alone: the pause after the last build
  // (which a new worker takes from the stored pages) is cleared, so that it
  // holds back no build of the row.
  void restart() {
    if (worker_ && started_) run(worker_->stop());
    started_ = false;
    worker_.reset();
    Access::set_wall_clock(worker(), [this] { return now_; });
    start();
    Access::set_build_state(worker(), 0, 0.0);
  }

  void set_page_reply(std::function<std::string(const std::string&)> reply) {
    std::lock_guard lock(replies_lock_);
    page_reply_ = std::move(reply);
  }
  void set_ask_reply(std::string reply) {
    std::lock_guard lock(replies_lock_);
    ask_reply_ = std::move(reply);
  }

  // The chat requests that arrived since `before`, as prompt texts.
  std::vector<std::string> prompts_since(size_t before) const {
    std::vector<std::string> out;
    const std::vector<StubRequest> all = chat_.requests();
    for (size_t i = before; i < all.size(); ++i) out.push_back(prompt_of(all[i]));
    return out;
  }
  static size_t count_if(const std::vector<std::string>& prompts, bool (*kind)(const std::string&)) {
    return static_cast<size_t>(std::count_if(prompts.begin(), prompts.end(), kind));
  }

  // A build asked for through the wiki tool, as a user asks for it: the
  // notice that ends it (every field of the build's result).
  Json build(bool force, bool replan = false) {
    return build_started_by([force, replan](WikiSettings& t, testing::WorkerClient& client) -> rt::Awaitable<void> {
      const Json generate{{"action", "generate"}, {"force", force}, {"replan", replan}};
      const Json accepted = testing::envelope_json(co_await client.tool("wiki", generate));
      if (accepted.value("status", "") != "accepted") throw std::runtime_error("not accepted: " + accepted.dump());
      (void)t;
    });
  }
  // The automatic build that changed files start.
  Json build_after_changes(std::vector<std::string> files) {
    return build_started_by([files](WikiSettings& t, testing::WorkerClient&) -> rt::Awaitable<void> {
      co_await Access::trigger(t.worker(), files, std::nullopt);
      if (!Access::build_in_flight(t.worker())) throw std::runtime_error("the changes started no build");
    });
  }
  Json build_started_by(std::function<rt::Awaitable<void>(WikiSettings&, testing::WorkerClient&)> starter) {
    auto body = [](WikiSettings& t, auto starter) -> rt::Awaitable<Json> {
      auto client = co_await t.connect();
      co_await client->call("ping");  // the session is registered for notices
      co_await starter(t, *client);
      while (true) {
        std::optional<Json> message = co_await client->next_message(60.0);
        if (!message) throw std::runtime_error("connection ended before the build did");
        if (message->value("method", "") != "status.update") continue;
        const Json notice = (*message)["params"];
        const std::string type = notice.value("type", "");
        if (type == "wiki_build_complete" || type == "wiki_build_failed") {
          co_await Access::join_wiki_build(t.worker());
          co_return notice;
        }
      }
    };
    return run(body(*this, std::move(starter)));
  }
  // The page files of the main branch's wiki, by name.
  std::map<std::string, std::string> page_files() const {
    std::map<std::string, std::string> out;
    const std::filesystem::path pages = wiki_dir_for(root(), "main") / "pages";
    if (!std::filesystem::is_directory(pages)) return out;
    for (const auto& entry : std::filesystem::directory_iterator(pages)) {
      std::ifstream in(entry.path(), std::ios::binary);
      out[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }
  // A worker on the settings as they are, and a wiki (built once): the rows
  // that ask questions need pages to retrieve.
  void ensure_wiki() {
    restart();
    if (wiki_built_) return;
    const Json built = build(true);
    ASSERT_EQ(built.value("type", ""), "wiki_build_complete") << built.dump();
    ASSERT_GT(built.value("pages_built", 0), 0) << built.dump();
    wiki_built_ = true;
  }

  Json wiki(Json params) { return run(Access::wiki(worker(), std::move(params))); }
  Json ask(const std::string& mode, Json extra = Json::object()) {
    Json params{{"action", "ask"}, {"query", "order total discount greet"}, {"mode", mode}};
    params.update(extra);
    Json answer = wiki(std::move(params));
    EXPECT_FALSE(answer.contains("error")) << answer.dump();
    return answer;
  }

  HttpStub chat_;
  testing::ScopedEnv provider_{"ZELTO_LLM_PROVIDER", std::string("openai")};
  testing::ScopedEnv base_url_{"ZELTO_LLM_BASE_URL", chat_.url("/v1")};
  testing::ScopedEnv model_{"ZELTO_LLM_MODEL", std::string("m-1")};
  testing::ScopedEnv key_{"ZELTO_LLM_API_KEY", std::string("k")};
  std::mutex replies_lock_;
  std::function<std::string(const std::string&)> page_reply_ = [](const std::string&) {
    return std::string("Greeter greets callers [app/main.py:L1-L2].");
  };
  std::string ask_reply_ = "Greeter greets callers.";
  double now_ = kSettingsClockStart;
  bool wiki_built_ = false;
};

// One row per key the wiki code reads that no other test sets as a user
// does. Each row starts from the global file's settings, sets its key, lets
// the worker restart, and observes the effect next to the default's.
TEST_F(WikiSettings, EachWikiSettingActsOnWhatTheRestartedWorkerDoes) {
  struct Row {
    const char* key;
    std::function<void()> effect;
  };
  const std::vector<Row> rows = {
      {"min_interval_s",
       [&] {
         // A build a minute ago, then a change: the default hour holds the
         // automatic build back; two minutes do not, once they have passed.
         restart();
         Access::set_build_state(worker(), 0, kSettingsClockStart);
         now_ = kSettingsClockStart + 120;
         run(Access::trigger(worker(), std::nullopt, 5));
         EXPECT_FALSE(Access::build_in_flight(worker()));
         EXPECT_EQ(Access::changed_counter(worker()), 5);
         set("min_interval_s", 120);
         restart();
         Access::set_build_state(worker(), 0, kSettingsClockStart);
         now_ = kSettingsClockStart + 119;
         run(Access::trigger(worker(), std::nullopt, 5));
         EXPECT_FALSE(Access::build_in_flight(worker()));
         now_ = kSettingsClockStart + 120;
         run(Access::trigger(worker(), std::nullopt, 1));
         EXPECT_TRUE(Access::build_in_flight(worker()));
         run(Access::join_wiki_build(worker()));
         EXPECT_EQ(Access::last_build_time(worker()), kSettingsClockStart + 120);
         wiki_built_ = true;
         now_ = kSettingsClockStart;
       }},
      {"incremental_edits",
       [&] {
         ensure_wiki();
         // A change names a file whose text is as it was: the pages built
         // from everything are rebuilt, and by default each keeps its prose,
         // since nothing it was written from has changed.
         size_t before = chat_.request_count();
         const Json reused = build_after_changes({"app/util.py"});
         EXPECT_EQ(reused.value("pages_built", -1), 0) << reused.dump();
         const int64_t pages = reused.value("pages_unchanged", 0);
         EXPECT_GT(pages, 0) << reused.dump();
         EXPECT_EQ(count_if(prompts_since(before), writes_page), 0u);
         // Off, the same pages are written in full again.
         set("incremental_edits", false);
         restart();
         before = chat_.request_count();
         const Json rewritten = build_after_changes({"app/util.py"});
         EXPECT_EQ(rewritten.value("pages_built", -1), pages) << rewritten.dump();
         EXPECT_EQ(rewritten.value("pages_unchanged", -1), 0) << rewritten.dump();
         const std::vector<std::string> sent = prompts_since(before);
         EXPECT_EQ(count_if(sent, writes_page), static_cast<size_t>(pages));
         for (const std::string& p : sent) EXPECT_FALSE(contains(p, "REVISE the existing wiki page"));
       }},
      {"retrieval_top_k",
       [&] {
         ensure_wiki();
         const size_t all = ask("rag")["sections"].size();
         ASSERT_GT(all, 3u);
         set("retrieval_top_k", 3);
         restart();
         EXPECT_EQ(ask("rag")["sections"].size(), 3u);
         // The chunks the model reads are those retrieved.
         const size_t before = chat_.request_count();
         ask("answer");
         const std::vector<std::string> sent = prompts_since(before);
         ASSERT_EQ(sent.size(), 1u);
         const std::string context = sent[0].substr(0, sent[0].find("=== CODE SYMBOLS & SNIPPETS"));
         EXPECT_EQ(count_of(context, "\n## "), 3u) << context;
         // The question's own top_k still wins.
         EXPECT_EQ(ask("rag", {{"top_k", 1}})["sections"].size(), 1u);
       }},
      {"code_context_token_budget",
       [&] {
         ensure_wiki();
         auto code_sent = [&] {
           const size_t before = chat_.request_count();
           ask("answer");
           const std::vector<std::string> sent = prompts_since(before);
           EXPECT_EQ(sent.size(), 1u);
           return sent.empty() ? std::string() : code_section(sent[0]);
         };
         const std::string full = code_sent();
         set("code_context_token_budget", 150);
         restart();
         const std::string small = code_sent();
         EXPECT_FALSE(small.empty());
         EXPECT_LT(count_of(small, "### "), count_of(full, "### ")) << small;
         EXPECT_LT(small.size() * 2, full.size());
         set("code_context_token_budget", 0);
         restart();
         EXPECT_EQ(code_sent(), "");
       }},
      {"ask_followup",
       [&] {
         ensure_wiki();
         // The model asks for a file it names: by default it gets the file
         // and is asked once more.
         set_ask_reply("{\"need_files\": [\"app/util.py\"]}");
         size_t before = chat_.request_count();
         Json answer = ask("answer");
         std::vector<std::string> sent = prompts_since(before);
         ASSERT_EQ(sent.size(), 2u);
         EXPECT_TRUE(contains(sent[1], "=== REQUESTED SOURCE FILES (actual source) ==="));
         EXPECT_TRUE(contains(sent[1], "def helper():"));
         EXPECT_TRUE(contains(answer.value("note", ""), "etched 1 requested file(s)")) << answer.dump();
         // Off: one request, which does not offer the follow-up.
         set("ask_followup", false);
         restart();
         before = chat_.request_count();
         answer = ask("answer");
         sent = prompts_since(before);
         EXPECT_EQ(sent.size(), 1u);
         EXPECT_FALSE(contains(sent.at(0), "need_files"));
         EXPECT_FALSE(contains(answer.value("note", ""), "requested file(s)")) << answer.dump();
         set_ask_reply("Greeter greets callers.");
       }},
      {"deep_research_max_steps",
       [&] {
         ensure_wiki();
         // The model always has a next query: the steps run to the bound,
         // then one synthesis.
         auto deep = [&] {
           const size_t before = chat_.request_count();
           const Json answer = ask("deep");
           EXPECT_EQ(answer.value("mode", ""), "deep") << answer.dump();
           const std::vector<std::string> sent = prompts_since(before);
           EXPECT_EQ(count_if(sent, is_deep_synthesis), 1u);
           return count_if(sent, is_deep_step);
         };
         EXPECT_EQ(deep(), 8u);
         set("deep_research_max_steps", 2);
         restart();
         EXPECT_EQ(deep(), 2u);
         set("deep_research_max_steps", 5);
         restart();
         EXPECT_EQ(deep(), 5u);
       }},
      {"enrich",
       [&] {
         ensure_wiki();
         // Pages whose every backticked name is unknown to the index score 0.
         set_page_reply([](const std::string& p) {
           return is_correction(p) ? std::string("Greeter greets callers [app/main.py:L1-L2].")
                                   : std::string("`no_such_helper` greets callers [app/main.py:L1-L2].");
         });
         size_t before = chat_.request_count();
         Json built = build(true);
         EXPECT_EQ(built.value("pages_corrected", -1), 0) << built.dump();
         EXPECT_EQ(count_if(prompts_since(before), is_correction), 0u);
         set("enrich", true);
         restart();
         before = chat_.request_count();
         built = build(true);
         const std::vector<std::string> sent = prompts_since(before);
         const size_t pages = count_if(sent, writes_page) - count_if(sent, is_correction);
         EXPECT_GT(pages, 0u);
         EXPECT_EQ(built.value("pages_corrected", -1), static_cast<int64_t>(std::min<size_t>(pages, 8)))
             << built.dump();
         EXPECT_EQ(count_if(sent, is_correction), std::min<size_t>(pages, 8));
         for (const std::string& p : sent) {
           if (is_correction(p)) {
             EXPECT_TRUE(contains(p, "no_such_helper"));
           }
         }
       }},
      {"enrich_threshold",
       [&] {
         ensure_wiki();
         // The score of a page is the share of its backticked names the index
         // knows: the guide pages (overview, getting started) write one known
         // name of three (0.333), the others one of two (0.5).
         std::mutex lock;
         std::vector<std::string> third;  // the titles written at 0.333
         set_page_reply([&](const std::string& p) {
           if (is_correction(p)) return std::string("Greeter greets callers [app/main.py:L1-L2].");
           const std::string title = title_in(p);
           if (title != "Overview" && title != "Getting Started") {
             return std::string("`greet` and `no_such_helper` [app/main.py:L1-L2].");
           }
           std::lock_guard guard(lock);
           third.push_back(title);
           return std::string("`greet`, `no_such_helper` and `no_such_other` [app/main.py:L1-L2].");
         });
         set("enrich", true);
         set("enrich_max_fixes", 100);
         auto corrected = [&] {
           {
             std::lock_guard guard(lock);
             third.clear();
           }
           restart();
           const size_t before = chat_.request_count();
           const Json built = build(true);
           EXPECT_EQ(built.value("type", ""), "wiki_build_complete") << built.dump();
           std::vector<std::string> titles;
           for (const std::string& p : prompts_since(before)) {
             if (is_correction(p)) titles.push_back(title_in(p));
           }
           std::sort(titles.begin(), titles.end());
           EXPECT_EQ(built.value("pages_corrected", -1), static_cast<int64_t>(titles.size()));
           return titles;
         };
         // The default 0.5: only the pages below it, those at 0.333.
         const std::vector<std::string> at_default = corrected();
         std::vector<std::string> low;
         {
           std::lock_guard guard(lock);
           low = third;
         }
         std::sort(low.begin(), low.end());
         EXPECT_FALSE(low.empty());
         EXPECT_EQ(at_default, low);
         set("enrich_threshold", 0.3);
         EXPECT_EQ(corrected(), std::vector<std::string>{});
         set("enrich_threshold", 0.6);
         const std::vector<std::string> all = corrected();
         EXPECT_GT(all.size(), low.size());
         set_page_reply([](const std::string&) { return std::string("Greeter greets callers [app/main.py:L1-L2]."); });
       }},
      {"lint_llm",
       [&] {
         ensure_wiki();
         auto lint = [&] {
           const size_t before = chat_.request_count();
           const Json report = wiki({{"action", "lint"}});
           EXPECT_FALSE(report.contains("error")) << report.dump();
           const std::vector<std::string> sent = prompts_since(before);
           EXPECT_EQ(count_if(sent, is_lint), sent.size());
           return std::pair{sent.size(), report["summary"].value("llm_tier", false)};
         };
         EXPECT_EQ(lint(), std::pair(size_t{0}, false));
         set("lint_llm", true);
         restart();
         EXPECT_EQ(lint(), std::pair(size_t{1}, true));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("wiki.") + row.key);
    fresh_settings();
    row.effect();
  }
}

// The settings that shape a build, one row each, as the first table: each
// row sets its key, lets the worker restart, and compares a forced build with
// the one of the global file's settings.
TEST_F(WikiSettings, EachBuildSettingShapesTheNextBuild) {
  struct Row {
    const char* key;
    std::function<void()> effect;
  };
  // A forced build: its notice and the prompts it sent.
  auto forced = [&](bool replan = false) {
    restart();
    const size_t before = chat_.request_count();
    const Json built = build(true, replan);
    EXPECT_EQ(built.value("type", ""), "wiki_build_complete") << built.dump();
    return std::pair{built, prompts_since(before)};
  };
  const std::vector<Row> rows = {
      {"max_pages",
       [&] {
         const int64_t all = forced().first.value("pages_built", 0);
         ASSERT_GT(all, 2);
         // The page set of a wiki is kept from build to build, but a forced
         // build re-plans a kept set that no longer fits the budget.
         set("max_pages", 2);
         const auto [built, sent] = forced();
         EXPECT_EQ(built.value("pages_built", 0), 2) << built.dump();
         EXPECT_EQ(count_if(sent, writes_page), 2u);
         EXPECT_EQ(page_files().size(), 2u);
       }},
      {"max_pages_per_build",
       [&] {
         const int64_t all = forced().first.value("pages_built", 0);
         ASSERT_GT(all, 1);
         set("max_pages_per_build", 1);
         const auto [built, sent] = forced();
         EXPECT_EQ(built.value("pages_built", 0), 1) << built.dump();
         EXPECT_EQ(count_if(sent, writes_page), 1u);
       }},
      {"diagrams",
       [&] {
         forced();
         for (const auto& [name, text] : page_files()) EXPECT_FALSE(contains(text, "```mermaid")) << name;
         set("diagrams", true);
         forced();
         size_t drawn = 0;
         for (const auto& [name, text] : page_files()) drawn += contains(text, "```mermaid") ? 1 : 0;
         EXPECT_GT(drawn, 0u);
       }},
      {"planning",
       [&] {
         EXPECT_EQ(count_if(forced().second, is_structure_plan), 0u);
         set("planning", "llm");
         EXPECT_EQ(count_if(forced().second, is_structure_plan), 1u);
       }},
      {"business_context",
       [&] {
         EXPECT_EQ(count_if(forced().second, is_business_pass), 0u);
         set("business_context", true);
         EXPECT_EQ(count_if(forced().second, is_business_pass), 1u);
       }},
      {"enrich_max_fixes",
       [&] {
         // Every page scores 0: the pass corrects as many as the cap allows.
         set_page_reply([](const std::string& p) {
           return is_correction(p) ? std::string("Greeter greets callers [app/main.py:L1-L2].")
                                   : std::string("`no_such_helper` greets callers [app/main.py:L1-L2].");
         });
         set("enrich", true);
         const auto [all, all_sent] = forced();
         ASSERT_GT(all.value("pages_corrected", 0), 1) << all.dump();
         set("enrich_max_fixes", 1);
         const auto [capped, sent] = forced();
         EXPECT_EQ(capped.value("pages_corrected", -1), 1) << capped.dump();
         EXPECT_EQ(count_if(sent, is_correction), 1u);
         set_page_reply([](const std::string&) { return std::string("Greeter greets callers [app/main.py:L1-L2]."); });
       }},
      {"steering",
       [&] {
         // The owner's note reaches every page prompt, until steering is off.
         write("memory/zevo-dezu/steering.yaml", "notes:\n  - Always name the zebra mascot.\n");
         const std::vector<std::string> on = forced().second;
         ASSERT_GT(count_if(on, writes_page), 0u);
         for (const std::string& p : on) {
           if (writes_page(p)) {
             EXPECT_TRUE(contains(p, "zebra mascot"));
           }
         }
         set("steering", false);
         for (const std::string& p : forced().second) EXPECT_FALSE(contains(p, "zebra mascot"));
         std::filesystem::remove(root() / "memory" / "zevo-dezu" / "steering.yaml");
       }},
      {"max_files_per_page",
       [&] {
         // Above one file a module page has child pages of its own.
         const int64_t whole = forced().first.value("pages_built", 0);
         set("max_files_per_page", 1);
         const int64_t split = forced().first.value("pages_built", 0);
         EXPECT_GT(split, whole);
       }},
      {"view",
       [&] {
         // The comprehensive view has a data-models page; the concise one not.
         forced();
         EXPECT_TRUE(page_files().contains("data-models.md"));
         set("view", "concise");
         forced();
         EXPECT_FALSE(page_files().contains("data-models.md"));
         EXPECT_FALSE(page_files().empty());
       }},
      {"min_citations_per_page",
       [&] {
         // A page an agent writes with one citation: refused below the
         // default minimum of five, saved once the minimum is one.
         forced();
         const Json save{{"action", "save_page"},
                         {"page_id", "getting-started"},
                         {"content", "# Getting Started\n\nAn agent's own start page [app/main.py:L1-L2].\n"}};
         const Json refused = wiki(save);
         EXPECT_EQ(refused.value("error", ""),
                   "page has 1 valid citation(s); at least 5 required. Cite sources as [path/to/file.py:L10-L20] "
                   "using paths that exist in the index.")
             << refused.dump();
         EXPECT_FALSE(contains(page_files()["getting-started.md"], "agent's own start page"));
         set("min_citations_per_page", 1);
         restart();
         const Json saved = wiki(save);
         EXPECT_FALSE(saved.contains("error")) << saved.dump();
         EXPECT_TRUE(contains(page_files()["getting-started.md"], "agent's own start page")) << saved.dump();
       }},
      {"chunk_words",
       [&] {
         // Pages of numbered words: the longest chunk a question finds holds
         // at most the setting's words.
         set_page_reply([](const std::string&) { return numbered_prose(300); });
         forced();
         EXPECT_GT(longest_chunk(ask("rag", {{"top_k", 50}})), 200u);
         set("chunk_words", 60);
         forced();
         const size_t longest = longest_chunk(ask("rag", {{"top_k", 50}}));
         EXPECT_LE(longest, 60u);
         EXPECT_GT(longest, 30u);
         set_page_reply([](const std::string&) { return std::string("Greeter greets callers [app/main.py:L1-L2]."); });
       }},
      {"chunk_overlap",
       [&] {
         // Consecutive chunks of a page share the setting's words.
         set_page_reply([](const std::string&) { return numbered_prose(300); });
         set("chunk_words", 60);
         set("chunk_overlap", 0);
         forced();
         EXPECT_EQ(most_shared_words(ask("rag", {{"top_k", 50}})), 0u);
         set("chunk_overlap", 20);
         forced();
         const size_t shared = most_shared_words(ask("rag", {{"top_k", 50}}));
         EXPECT_GE(shared, 15u);
         EXPECT_LE(shared, 20u);
         set_page_reply([](const std::string&) { return std::string("Greeter greets callers [app/main.py:L1-L2]."); });
       }},
      {"answer_token_budget",
       [&] {
         // The grounding of a page is held to the budget (at least 1000
         // tokens): the largest page prompt shrinks with it.
         auto largest = [&] {
           size_t most = 0;
           for (const std::string& p : forced().second) {
             if (writes_page(p)) most = std::max(most, p.size());
           }
           return most;
         };
         const size_t full = largest();
         set("answer_token_budget", 1000);
         const size_t bound = largest();
         EXPECT_LT(bound, full);
       }},
      {"default_branch_only",
       [&] {
         git({"checkout", "-q", "-b", "feature"});
         restart();
         const Json refused = wiki({{"action", "generate"}});
         EXPECT_EQ(refused.value("status", ""), "skipped") << refused.dump();
         set("default_branch_only", false);
         restart();
         const Json accepted = wiki({{"action", "generate"}});
         EXPECT_EQ(accepted.value("status", ""), "accepted") << accepted.dump();
         run(Access::join_wiki_build(worker()));
         git({"checkout", "-q", "main"});
       }},
      {"branches",
       [&] {
         // Automatic builds on a branch other than the default one: only a
         // branch the list names gets them.
         git({"checkout", "-q", "-B", "feature"});
         set("default_branch_only", false);
         restart();
         run(Access::trigger(worker(), std::nullopt, 5));
         EXPECT_FALSE(Access::build_in_flight(worker()));
         set("branches", Json::array({"feature"}));
         restart();
         run(Access::trigger(worker(), std::nullopt, 5));
         EXPECT_TRUE(Access::build_in_flight(worker()));
         run(Access::join_wiki_build(worker()));
         git({"checkout", "-q", "main"});
       }},
      {"sequence_diagrams",
       [&] {
         // With diagrams on, the key pages ask the model for a sequence
         // diagram, unless sequence diagrams are off.
         set("diagrams", true);
         EXPECT_EQ(count_if(forced().second, is_sequence_diagram), 0u);
         set("sequence_diagrams", true);
         EXPECT_GT(count_if(forced().second, is_sequence_diagram), 0u);
       }},
      {"include_tests",
       [&] {
         // As a new page budget, a new set of documented files applies to
         // the next plan made afresh.
         auto test_pages = [&] {
           size_t n = 0;
           for (const std::string& p : forced(/*replan=*/true).second) {
             if (writes_page(p) && contains(title_in(p), "tests")) ++n;
           }
           return n;
         };
         EXPECT_EQ(test_pages(), 0u);
         set("include_tests", true);
         EXPECT_EQ(test_pages(), 1u);
       }},
      {"enabled",
       [&] {
         // Off: changes start no automatic build, and are not even counted.
         restart();
         run(Access::trigger(worker(), std::nullopt, 5));
         EXPECT_TRUE(Access::build_in_flight(worker()));
         run(Access::join_wiki_build(worker()));
         set("enabled", false);
         restart();
         run(Access::trigger(worker(), std::nullopt, 5));
         EXPECT_FALSE(Access::build_in_flight(worker()));
         EXPECT_EQ(Access::changed_counter(worker()), 0);
       }},
      {"file_change_threshold",
       [&] {
         set("file_change_threshold", 8);
         restart();
         run(Access::trigger(worker(), std::nullopt, 5));
         EXPECT_FALSE(Access::build_in_flight(worker()));
         run(Access::trigger(worker(), std::nullopt, 3));
         EXPECT_TRUE(Access::build_in_flight(worker()));
         run(Access::join_wiki_build(worker()));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("wiki.") + row.key);
    fresh_settings();
    row.effect();
  }
}

}  // namespace
}  // namespace zn
