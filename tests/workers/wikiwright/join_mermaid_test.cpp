// Every kind of Mermaid diagram the wiki draws (flowchart and graph, class
// diagram, model-drawn sequence diagram) parses with Mermaid's own parser.
// The diagrams come from an indexed fixture project whose file, directory and
// class names carry quotes, brackets, backticks, non-ASCII text and Mermaid
// keywords, drawn through the generator's graph; the sequence diagrams are
// every candidate the statement allow-list admits, plus the replies of a
// scripted chat model. tests/workers/wikiwright/mermaid_parse.cjs runs Mermaid in headless
// Debian chromium through playwright-core; the test is skipped only when
// chromium cannot start.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "kit/json.hpp"
#include "kit/text.hpp"
#include "utils/process.hpp"
#include "utils/temp_dir.hpp"
#include "workers/wikiwright/graph.hpp"
#include "workers/wikiwright/join_fixture.hpp"

namespace zn {
namespace {

namespace fs = std::filesystem;
using kit::Json;
using testing::HttpStub;
using testing::StubReply;
using testing::StubRequest;
using testing::TempDir;

// Names Mermaid's grammars treat specially, in every place the wiki draws a
// repository name: file labels, subsystem labels, class names.
const testing::FileList& awkward_files() {
  static const testing::FileList files{
      {"shop/donn\xc3\xa9"
       "es/mod\xc3\xa8le.py",
       "from shop.storage.repository import Repository\n"
       "\n"
       "\n"
       "class note(Repository):\n"
       "    def keep(self):\n"
       "        return brouillon_v2()\n"
       "\n"
       "\n"
       "class click(note):\n"
       "    def press(self):\n"
       "        return gabarit()\n"
       "\n"
       "\n"
       "class style(Exception):\n"
       "    pass\n"},
      {"shop/donn\xc3\xa9"
       "es/[draft] it's \"v2\" `x`.py",
       "from shop.storage.repository import Repository\n"
       "\n"
       "\n"
       "def brouillon_v2():\n"
       "    return Repository()\n"},
      {"shop/donn\xc3\xa9"
       "es/`gabarit`.py",
       "def gabarit():\n"
       "    return brouillon_v2()\n"},
      {"shop/end/graph.py",
       "from shop.api.handlers import serve\n"
       "\n"
       "\n"
       "class classDef:\n"
       "    def run(self):\n"
       "        return serve(\"x\")\n"},
  };
  return files;
}

// Sequence diagrams a model might send: statements of every allowed form with
// awkward text, and forms Mermaid refuses. Only those the allow-list admits
// go to the parser.
std::vector<std::string> sequence_candidates() {
  const std::string head = "sequenceDiagram\n";
  std::vector<std::string> out{
      head +
          "    autonumber\n    participant Handler as The \"API\" [v2] (\xc3\xbc) \xe6\x95\xb0\xe6\x8d\xae\n"
          "    actor User\n    User->>+Handler: request(\"x\") [y] 100% | a: b \\ c\n"
          "    Handler->>Repository: save end loop note\n    Repository-->>Handler: saved\n"
          "    Handler-->>-User: done\n    Note over Handler,Repository: one \"tx\"\n"
          "    note left of User: waits\n    Handler-)Repository: async\n    Handler--xRepository: lost\n"
          "    Handler->Repository: open\n    Handler-->Repository: dotted\n    Handler--)Repository: later\n",
      head +
          "    loop every minute\n      User->>Handler: poll\n    end\n    alt ok\n      Handler->>User: y\n"
          "    else failed\n      Handler->>User: n\n    end\n    opt maybe\n    end\n    par one\n"
          "      User->>Handler: a\n    and two\n      User->>Repository: b\n    end\n    critical c\n"
          "    option o\n    end\n    break stop\n      User->>Handler: x\n    end\n"
          "    rect rgba(0, 0, 255, 0.1)\n      activate Handler\n      deactivate Handler\n    end\n",
      head +
          "    loop outer\n      alt inner\n        User->>Handler: a\n      else\n        User->>Handler: b\n"
          "      end\n    end\n",
      head,
      // Refused by Mermaid: keyword participants, unbalanced or misplaced
      // blocks, deactivating an idle participant.
      head + "    participant end\n    end->>B: x\n",
      head + "    loop->>B: x\n",
      head + "    Note->>B: x\n",
      head + "    A->>deactivate: x\n",
      head + "    A->>B: x\n    end\n",
      head + "    loop forever\n    A->>B: x\n",
      head + "    A->>B: x\n    else nope\n",
      head + "    par a\n    A->>B: x\n    option o\n    end\n",
      head + "    A->>B: x\n    deactivate B\n",
      head + "    A->>-B: x\n",
  };
  return out;
}

fs::path node_modules() { return fs::path(ZN_SOURCE_DIR) / "third_party" / "node_modules"; }

TEST(WikiMermaid, EveryDiagramTheWikiDrawsParses) {
  ASSERT_TRUE(fs::exists(node_modules() / "mermaid" / "dist" / "mermaid.min.js"))
      << "npm mermaid is missing from " << node_modules().string() << " (third_party/package-lock.json pins it)";
  ASSERT_TRUE(fs::exists(node_modules() / "playwright-core" / "package.json"))
      << "npm playwright-core is missing from " << node_modules().string();

  testing::JoinProject project(awkward_files());
  HttpStub stub;
  LLMClient client(testing::stub_chat_config(stub));
  const auto generator = project.generator(&client);
  generator->_begin_planning_pass();

  Json sample = Json::array();
  auto add = [&](const std::string& name, const std::string& text) {
    sample.push_back({{"name", name}, {"text", text}});
  };
  // The deterministic diagrams of every planned page (the awkward
  // directory is a module page of its own), and of a data page whose topic
  // finds the keyword-named classes.
  std::vector<PagePlan> plans = generator->_plan_pages();
  PagePlan keywords;
  keywords.page_id = "data-keywords";
  keywords.level = "data";
  keywords.topic = "note click style classDef";
  plans.push_back(keywords);
  for (const PagePlan& plan : plans) {
    for (const auto& [heading, text] : generator->_build_diagrams(plan)) add(plan.page_id + ": " + heading, text);
  }

  // Model-drawn sequence diagrams: the allow-list's verdict on each
  // candidate, then the scripted model's replies through the generator.
  size_t admitted = 0;
  const std::vector<std::string> candidates = sequence_candidates();
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!_mermaid_sequence_allowed(candidates[i])) continue;
    ++admitted;
    add("sequence candidate " + std::to_string(i), candidates[i]);
  }
  EXPECT_EQ(admitted, 4u) << "the rich candidates must stay admitted, the refused ones refused";
  PagePlan flow;
  flow.page_id = "flows";
  flow.level = "flow";
  flow.title = "Key Flows";
  const std::string grounding = "User calls Handler.handle, which asks Repository.save.";
  for (size_t i = 0; i < 2; ++i) {
    stub.push(StubReply::json(200, testing::chat_completion("```mermaid\n" + candidates[i] + "```")));
    const std::optional<SequenceResult> drawn = generator->_sequence_diagram(flow, grounding);
    ASSERT_TRUE(drawn.has_value()) << candidates[i];
    add("model sequence " + std::to_string(i), drawn->diagram);
  }

  // The sample holds every kind and every awkward name.
  const std::string all = sample.dump();
  for (const char* needle :
       {"graph TD", "flowchart LR", "classDiagram", "sequenceDiagram", "[draft] it's 'v2' 'x'.py", "mod\xc3\xa8le.py",
        "'gabarit'.py", "class note_", "class click_", "class style_", "class classDef_", "[\\\"end\\\"]"}) {
    EXPECT_NE(all.find(needle), std::string::npos) << needle << "\n" << sample.dump(2);
  }

  TempDir dir;
  const fs::path input = dir.path() / "diagrams.json";
  testing::write_file(input, sample.dump());
  const CapturedRun run = run_captured(
      {"node", (fs::path(ZN_SOURCE_DIR) / "tests" / "workers" / "wikiwright" / "mermaid_parse.cjs").string(),
       input.string(), node_modules().string()},
      dir.path(), 90.0);
  ASSERT_FALSE(run.timed_out);
  if (run.returncode == 3) GTEST_SKIP() << "chromium cannot start here: " << run.stderr_bytes;
  ASSERT_TRUE(run.returncode == 0 || run.returncode == 1) << run.stderr_bytes;
  size_t parsed = 0;
  for (const std::string& line : kit::splitlines(run.stdout_bytes)) {
    const Json result = Json::parse(line);
    if (!result.contains("ok")) continue;
    ++parsed;
    EXPECT_TRUE(result["ok"].get<bool>()) << result["name"] << ": " << result.value("error", "") << "\n"
                                          << sample[parsed - 1]["text"].get<std::string>();
  }
  EXPECT_EQ(parsed, sample.size());
}

}  // namespace
}  // namespace zn
