// The index settings that decide what enters the index, each set through the
// config tool as an agent sets it and then seen as a user sees it, through
// the tools of a real worker on a real repository: on the first pass, for a
// file saved while the worker runs, after the restart the change asks for
// (the index made under the old value), and on a rebuild.
#include <fstream>
#include <functional>
#include <iterator>

#include "daemon/worker/fixture.hpp"
#include "daemon/worker/indexing.hpp"
#include "kit/files.hpp"
#include "storage/database/database.hpp"
#include "storage/repository/repository.hpp"
#include "support/identifier.hpp"
#include "utils/process.hpp"

namespace zn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct SettingCase;

class IndexSettingsTest : public WorkerTest, public ::testing::WithParamInterface<SettingCase> {
 public:
  IndexSettingsTest() {
    EXPECT_EQ(run_captured({"git", "init", "-q", "-b", "main"}, root(), 30.0).returncode, 0);
    // The user's file allows the size caps the cases set in the repository's.
    const fs::path global = fs::path(std::getenv("XDG_CONFIG_HOME")) / "zelto-norvak" / "config.yaml";
    fs::create_directories(global.parent_path());
    std::ofstream(global) << "index:\n  max_file_size_mb: 1024\n";
    write("web/app.js", "function renderPage() {\n  return 1;\n}\n");
    // The saves of the tests reach the index within moments.
    set("debounce_ms", "50");
    set("syntax_retry_delay_s", "0.1");
  }

  // Sets a key of the index section through the config tool (values are
  // texts there, a list's items separated by commas).
  Json set(const std::string& key, std::string value) {
    const Json args{{"action", "set"}, {"section", "index"}, {"key", key}, {"value", std::move(value)}};
    Json result = run(RepoWorkerTestAccess::config(worker(), args));
    EXPECT_FALSE(result.contains("error")) << key << ": " << result.dump();
    return result;
  }

  Json tool(const std::string& name, Json args) { return call_tool(name, std::move(args)); }
  int64_t symbols_named(const std::string& name) {
    const Json found = tool("search", {{"action", "symbols"}, {"query", name}});
    int64_t count = 0;
    for (const Json& symbol : found["symbols"]) count += symbol.value("name", std::string()) == name ? 1 : 0;
    return count;
  }
  Json check() { return tool("status", {{"action", "check"}}); }

  // What a worker restart does: the running worker stops, a new one starts
  // and brings the index up to date.
  void restart() {
    run(worker().stop());
    started_ = false;
    worker_.reset();
    start();
  }

  // Waits until the index holds `sentinel` and the worker has nothing left
  // to do for the saves before it.
  void settle(const std::string& sentinel) {
    WorkerIndexing& w = RepoWorkerTestAccess::indexing(worker());
    auto body = [&]() -> rt::Awaitable<void> {
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (!(w._watcher_pending() == 0 && w.background_tasks() == 0 && w.syntax_retries_in_flight() == 0 &&
               w.indexing_in_progress_now() == 0 &&
               RepoWorkerTestAccess::repository(worker()).db()._count("SELECT COUNT(*) FROM symbols WHERE name = '" +
                                                                      sentinel + "'") == 1)) {
        if (std::chrono::steady_clock::now() > deadline) {
          ADD_FAILURE() << "the index never took " << sentinel;
          co_return;
        }
        co_await rt::sleep(5ms);
      }
    };
    run(body());
  }
  void save_sentinel(int n) {
    write("web/sentinel" + std::to_string(n) + ".js", "function sentinel" + std::to_string(n) + "() {}\n");
    settle("sentinel" + std::to_string(n));
  }

  void rebuild() {
    const Json reply = tool("status", {{"action", "reindex"}, {"clear_existing", true}});
    EXPECT_EQ(reply["status"], "accepted") << reply.dump();
    run(RepoWorkerTestAccess::wait_indexed(worker()));
    settle("renderPage");
  }

  std::string error_log() {
    std::ifstream in(root() / "memory" / "codebase-index" / "errors.jsonl");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// A Python file of `megabytes` MB whose one function is `name`.
std::string big_python(const std::string& name, size_t megabytes) {
  std::string text = "def " + name + "():\n    return 1\n\n# ";
  text.append(megabytes * 1024 * 1024, 'x');
  return text + "\n";
}

// Each setting, then what a user sees of it: `observe` is run after every
// road. The roads: the setting made before the first pass; files saved while
// the worker runs; the setting made on an index built under the default,
// then the restart; a rebuild.
struct SettingCase {
  const char* name;
  const char* key;
  std::string value;
  // Files in the tree from the start, and files saved while it runs.
  std::function<void(IndexSettingsTest&)> plant;
  std::function<void(IndexSettingsTest&)> save;
  std::function<void(IndexSettingsTest&, const std::string& road)> observe;
  // The roads a case takes besides the first pass and the saves: the
  // restart (pointless where the effect shows only when a file is parsed)
  // and the rebuild (the staging build's indexer).
  bool restart = true;
  bool rebuild = true;
};

std::ostream& operator<<(std::ostream& out, const SettingCase& c) { return out << c.name; }

const std::vector<SettingCase> kSettingCases = {
    {"max_file_size_mb 1 leaves a 3 MB file out", "max_file_size_mb", "1",
     [](IndexSettingsTest& t) { t.write("app/big.py", big_python("big_one", 3)); },
     [](IndexSettingsTest& t) { t.write("app/saved_big.py", big_python("saved_big", 3)); },
     [](IndexSettingsTest& t, const std::string& road) {
       EXPECT_EQ(t.symbols_named("big_one"), 0) << road;
       EXPECT_EQ(t.symbols_named("saved_big"), 0) << road;
       EXPECT_EQ(t.symbols_named("greet"), 1) << road;
       EXPECT_GE(t.check()["errors_count"].get<int64_t>(), 1) << road;
     }},
    {"max_file_size_mb 20 takes a 12 MB file", "max_file_size_mb", "20",
     [](IndexSettingsTest& t) { t.write("app/big.py", big_python("big_one", 12)); },
     [](IndexSettingsTest& t) { t.write("app/saved_big.py", big_python("saved_big", 12)); },
     [](IndexSettingsTest& t, const std::string& road) {
       EXPECT_EQ(t.symbols_named(road == "saved while running" ? "saved_big" : "big_one"), 1) << road;
       EXPECT_EQ(t.check()["errors_count"], 0) << road;
     },
     true, false},
    {"languages [javascript] leaves Python out", "languages", "javascript", [](IndexSettingsTest&) {},
     [](IndexSettingsTest& t) {
       t.write("app/fresh.py", "def fresh_python():\n    return 2\n");
       t.write("app/main.py", "def greet(name):\n    return name\n\n\ndef added_later():\n    return 3\n");
       t.write("web/more.js", "function moreScript() {}\n");
     },
     [](IndexSettingsTest& t, const std::string& road) {
       for (const char* python : {"greet", "helper", "fresh_python", "added_later"}) {
         EXPECT_EQ(t.symbols_named(python), 0) << road << ": " << python;
       }
       EXPECT_EQ(t.symbols_named("renderPage"), 1) << road;
       if (road == "saved while running") {
         EXPECT_EQ(t.symbols_named("moreScript"), 1) << road;
       }
     }},
    {"no_parser_languages [] warns of a Dockerfile", "no_parser_languages", "",
     [](IndexSettingsTest& t) { t.write("Dockerfile", "FROM scratch\n"); },
     [](IndexSettingsTest& t) { t.write("docker/Dockerfile", "FROM debian\n"); },
     [](IndexSettingsTest& t, const std::string& road) {
       EXPECT_NE(t.error_log().find("No parser available for dockerfile"), std::string::npos) << road;
     },
     false},
};

TEST_P(IndexSettingsTest, EachSettingShowsOnEveryRoad) {
  const SettingCase& c = GetParam();
  auto fresh = [&] {
    if (started_) run(worker().stop());
    started_ = false;
    worker_.reset();
    fs::remove_all(root() / "memory");
    fs::remove_all(root() / "app");
    fs::remove_all(root() / "docker");
    fs::remove(root() / "Dockerfile");
    for (const char* name : {"web/more.js", "web/sentinel1.js"}) fs::remove(root() / name);
    write("app/main.py",
          "def greet(name):\n    return 'hi ' + name\n\n\nclass Greeter:\n    def run(self):\n        return "
          "greet('x')\n");
    write("app/util.py", "import os\n\n\ndef helper():\n    return os.getcwd()\n");
    set("debounce_ms", "50");
    set("syntax_retry_delay_s", "0.1");
  };

  fresh();
  set(c.key, c.value);
  c.plant(*this);
  start();
  c.observe(*this, "first pass");
  if (c.rebuild) {
    rebuild();
    c.observe(*this, "rebuild");
  }

  fresh();
  set(c.key, c.value);
  start();
  c.save(*this);
  save_sentinel(1);
  c.observe(*this, "saved while running");

  if (!c.restart) return;
  fresh();
  c.plant(*this);
  start();
  const Json changed = set(c.key, c.value);
  // No daemon here to restart the worker: the answer says the change is
  // saved and waits for the restart, which the test does itself.
  EXPECT_EQ(changed["restart_target"], "worker") << changed.dump();
  EXPECT_EQ(changed["restarted"], false) << changed.dump();
  restart();
  c.observe(*this, "restart after the change");
}

INSTANTIATE_TEST_SUITE_P(Settings, IndexSettingsTest, ::testing::ValuesIn(kSettingCases),
                         [](const ::testing::TestParamInfo<SettingCase>& info) {
                           return identifier_of(info.param.name);
                         });

// The status check says how many tracked files no indexed language covers,
// with their commonest suffixes: C++ sources in a repository of Python, and
// Python too once index.languages leaves it out. Untracked files and those
// below skipped folders are not counted; a folder outside git has no count.
TEST(UnindexedFilesStatus, TheStatusCountsTrackedFilesNoIndexedLanguageCovers) {
  struct Case {
    const char* name;
    std::string languages;  // index.languages; empty: the default
    Json unindexed;
  };
  const std::vector<Case> cases = {
      {"default languages", "",
       Json{{"files", 5}, {"by_suffix", {{".cpp", 2}, {"(no suffix)", 1}, {".hpp", 1}, {".sh", 1}}}, {"minified", 1}}},
      {"javascript only", "javascript",
       Json{{"files", 7},
            {"by_suffix", {{".cpp", 2}, {".py", 2}, {"(no suffix)", 1}, {".hpp", 1}, {".sh", 1}}},
            {"minified", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    class Worker : public WorkerTest {
      void TestBody() override {}
    } t;
    ASSERT_EQ(run_captured({"git", "init", "-q", "-b", "main"}, t.root(), 30.0).returncode, 0);
    t.write("src/engine.cpp", "int main() { return 0; }\n");
    t.write("src/util.cpp", "int util() { return 1; }\n");
    t.write("src/engine.hpp", "int util();\n");
    t.write("scripts/build.sh", "echo build\n");
    t.write("LICENSE", "MIT\n");
    t.write("node_modules/dep/dep.c", "int dep;\n");
    t.write("web/app.js", "function renderPage() {}\n");
    t.write("web/app.min.js", "function r(){}\n");
    ASSERT_EQ(run_captured({"git", "add", "-A", "-f"}, t.root(), 30.0).returncode, 0);
    t.write("src/untracked.cpp", "int later;\n");
    if (!c.languages.empty()) {
      const Json set{{"action", "set"}, {"section", "index"}, {"key", "languages"}, {"value", c.languages}};
      t.run(RepoWorkerTestAccess::config(t.worker(), set));
    }
    t.start();
    const Json status = t.call_tool("status", {{"action", "check"}});
    EXPECT_EQ(status["unindexed_files"], c.unindexed) << status.dump();
    EXPECT_EQ(status["health"], "healthy") << status.dump();
  }
  // Outside git nothing can say which files are tracked.
  class Plain : public WorkerTest {
    void TestBody() override {}
  } plain;
  plain.start();
  EXPECT_FALSE(plain.call_tool("status", {{"action", "check"}}).contains("unindexed_files"));
}

}  // namespace
}  // namespace zn::testing
