// The index folder swapped for a link (or for something that is no folder)
// while the worker runs: nothing the worker writes at any moment afterwards
// (report, pass, error log, rebuild, config change, note, stop) lands in the
// link's target or touches a file there, the status says what happened, and
// the next start after the folder is put back works as before. The worker is
// real, on a real repository; the calls come over its socket.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "daemon/worker/fixture.hpp"
#include "daemon/worker/indexing.hpp"
#include "kit/files.hpp"
#include "service/service.hpp"

namespace zn::testing {
namespace {

namespace fs = std::filesystem;

// Every entry below `dir` (recursively) with its content, links as links.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string rel = entry.path().lexically_relative(dir).string();
    if (entry.is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      out[rel] = kit::read_file_if_exists(entry.path()).value_or("");
    } else {
      out[rel] = "<dir>";
    }
  }
  return out;
}

class IndexFolderSwap : public WorkerTest {
 public:
  fs::path outside() const { return dir_.path() / "outside"; }
  fs::path moved() const { return dir_.path() / "moved"; }

  // A folder of the user's holding files of every name the index folder
  // holds, the write-ahead log and shared-memory files included.
  void plant_outside() const {
    fs::create_directories(outside() / "codebase-index");
    for (const fs::path& dir : {outside(), outside() / "codebase-index"}) {
      for (const char* name : {"REPORT.md", "graph.json", "errors.jsonl", "config.yaml", "index.db", "index.db-wal",
                               "index.db-shm", "index.db.pass-incomplete", ".gitignore", "service.json"}) {
        std::ofstream(dir / name) << "the user's own " << name << "\n";
      }
    }
  }

  // A tool's answer as JSON; one that is plain text comes as {"text": ...}.
  Json tool(const std::string& name, Json args) {
    auto body = [&]() -> rt::Awaitable<Json> {
      auto client = co_await connect();
      Json params{{"name", name}, {"arguments", std::move(args)}};
      Json reply = co_await client->call("tools/call", std::move(params));
      if (!reply.contains("result")) throw std::runtime_error("tools/call " + name + " failed: " + reply.dump());
      const std::string text = reply["result"]["content"][0]["text"].get<std::string>();
      try {
        co_return kit::json_loads(text);
      } catch (const std::exception&) {
        co_return Json{{"text", text}};
      }
    };
    return run(body());
  }
  Json check() { return tool("status", Json{{"action", "check"}}); }
  WorkerIndexing& indexing() { return RepoWorkerTestAccess::indexing(worker()); }
  void stop() {
    run(worker().stop());
    started_ = false;
    worker_.reset();
  }
};

TEST_F(IndexFolderSwap, ALinkMadeWhileTheWorkerRunsIsNeverWrittenThrough) {
  struct Form {
    const char* name;
    const char* said;  // in the refusal
    std::function<void(IndexFolderSwap&)> swap;
    std::function<void(IndexFolderSwap&)> put_back;
  };
  const std::vector<Form> forms = {
      {"memory moved away, a link to another folder in its place", "memory is a symbolic link",
       [](IndexFolderSwap& t) {
         fs::rename(t.root() / "memory", t.moved());
         fs::create_directory_symlink(t.outside(), t.root() / "memory");
       },
       [](IndexFolderSwap& t) {
         fs::remove(t.root() / "memory");
         fs::rename(t.moved(), t.root() / "memory");
       }},
      {"the index folder moved away, a link in its place", "codebase-index is a symbolic link",
       [](IndexFolderSwap& t) {
         fs::rename(t.root() / "memory" / "codebase-index", t.moved());
         fs::create_directory_symlink(t.outside() / "codebase-index", t.root() / "memory" / "codebase-index");
       },
       [](IndexFolderSwap& t) {
         fs::remove(t.root() / "memory" / "codebase-index");
         fs::rename(t.moved(), t.root() / "memory" / "codebase-index");
       }},
      {"memory moved away, a link to where it went in its place", "memory is a symbolic link",
       [](IndexFolderSwap& t) {
         fs::rename(t.root() / "memory", t.moved());
         fs::create_directory_symlink(t.moved(), t.root() / "memory");
       },
       [](IndexFolderSwap& t) {
         fs::remove(t.root() / "memory");
         fs::rename(t.moved(), t.root() / "memory");
       }},
      {"memory moved away, a file in its place", "memory is not a folder",
       [](IndexFolderSwap& t) {
         fs::rename(t.root() / "memory", t.moved());
         std::ofstream(t.root() / "memory") << "not a folder\n";
       },
       [](IndexFolderSwap& t) {
         fs::remove(t.root() / "memory");
         fs::rename(t.moved(), t.root() / "memory");
       }},
  };
  plant_outside();
  const std::map<std::string, std::string> before = snapshot(outside());
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    start();
    ASSERT_EQ(check()["status"], "ready");
    form.swap(*this);

    // Each writer in turn, at its own moment.
    struct Writer {
      const char* name;
      std::function<void()> act;
    };
    const std::vector<Writer> writers = {
        {"the status tool's report",
         [&] {
           EXPECT_TRUE(tool("status", {{"action", "report"}}).contains("error"));
         }},
        {"a pass after an edit, with a file that fails to index",
         [&] {
           write("app/main.py", "def greet(name):\n    return 'hello ' + name\n");
           write("app/huge.py", std::string(MAX_INDEXED_FILE_BYTES + 1, '#'));
           run(indexing()._run_delta_check());
         }},
        {"a rebuild",
         [&] {
           tool("status", {{"action", "reindex"}, {"clear_existing", true}});
           run(RepoWorkerTestAccess::wait_indexed(worker()));
         }},
        {"a config change",
         [&] {
           Json changed =
               tool("config", {{"action", "set"}, {"section", "index"}, {"key", "debounce_ms"}, {"value", "777"}});
           EXPECT_NE(changed.dump().find("cannot be used"), std::string::npos) << changed.dump();
         }},
        {"a note",
         [&] {
           tool("remember", {{"action", "store"}, {"key", "k"}, {"value", "a note"}});
         }},
        {"the standalone server's state file",
         [&] {
           ServiceManager service(root());
           EXPECT_THROW(service.save_state(ServiceState{}), std::system_error);
         }},
    };
    for (const Writer& writer : writers) {
      SCOPED_TRACE(writer.name);
      writer.act();
      EXPECT_EQ(snapshot(outside()), before);
      const Json status = check();
      EXPECT_EQ(status["status"], "error") << status.dump();
      EXPECT_EQ(status["health"], "unhealthy") << status.dump();
      const std::string error = status.value("error", std::string());
      EXPECT_NE(error.find(form.said), std::string::npos) << error;
      EXPECT_NE(error.find("Nothing more is written there"), std::string::npos) << error;
    }
    // The stop closes the index: its log and shared memory stay where they
    // are, and nothing of the same names in the target is removed.
    stop();
    EXPECT_EQ(snapshot(outside()), before);

    // Put back, the folder is the index's again.
    form.put_back(*this);
    start();
    const Json status = check();
    EXPECT_EQ(status["status"], "ready") << status.dump();
    EXPECT_FALSE(tool("status", {{"action", "report"}}).contains("error"));
    EXPECT_TRUE(fs::is_regular_file(root() / "memory" / "codebase-index" / "REPORT.md"));
    stop();
  }
  EXPECT_EQ(snapshot(outside()), before);
}

}  // namespace
}  // namespace zn::testing
