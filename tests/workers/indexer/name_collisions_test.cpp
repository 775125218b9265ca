// Two files that define the same qualified names (util.py beside util.pyi):
// which one holds them, the names the other's definitions are stored under,
// and how the other gets the plain names back once the holder lets go.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "storage/database/database.hpp"
#include "workers/indexer/pipeline_fixture.hpp"
#include "workers/indexer/test_access.hpp"

namespace zn {
namespace {

using zn::testing::IndexerFixture;
using zn::testing::ScopedEnv;

// The qualified names stored for one file, sorted.
std::vector<std::string> fqns_of(IndexerFixture& fx, const std::string& path) {
  std::vector<std::string> out;
  for (const auto& row : fx.db().fetchall(
           "SELECT s.fqn FROM symbols s JOIN files f ON f.id = s.file_id WHERE f.path = ? ORDER BY s.fqn", {path})) {
    out.push_back(as_text(row[0]));
  }
  return out;
}

// The file that holds a qualified name, or "" when none does.
std::string holder_of(IndexerFixture& fx, const std::string& fqn) {
  auto row = fx.db().fetchone("SELECT f.path FROM symbols s JOIN files f ON f.id = s.file_id WHERE s.fqn = ?", {fqn});
  return row ? as_text((*row)[0]) : "";
}

// "class Tool" and `shared` more functions f_<i>, then the file's own `tail`.
std::string module_text(int shared, const std::string& tail) {
  std::string text = "class Tool:\n    pass\n\n";
  for (int i = 0; i < shared; ++i) text += "def f_" + std::to_string(i) + "():\n    pass\n\n";
  return text + tail;
}

TEST(NameCollisionsTest, TheLoserGetsItsNamesBackWhenTheHolderLetsGo) {
  const int kShared = 1000;  // more names than one statement may bind here
  struct Case {
    const char* name;
    std::function<void(IndexerFixture&)> let_go;
  } cases[] = {
      {"holder removed, delta pass",
       [](IndexerFixture& fx) {
         std::filesystem::remove(fx.path("util.py"));
         fx.run(fx.indexer().delta_index());
       }},
      {"holder changed, delta pass",
       [](IndexerFixture& fx) {
         fx.write("util.py", "def only_py():\n    return 2\n");
         fx.run(fx.indexer().delta_index());
       }},
      {"holder removed, file event",
       [](IndexerFixture& fx) {
         std::filesystem::remove(fx.path("util.py"));
         EXPECT_TRUE(fx.run(fx.indexer().delete_file(fx.path("util.py"))));
       }},
      {"holder changed, file event",
       [](IndexerFixture& fx) {
         fx.write("util.py", "def only_py():\n    return 2\n");
         EXPECT_TRUE(fx.run(fx.indexer().index_file(fx.path("util.py"))));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IndexerFixture fx;
    fx.limit_host_parameters();
    Indexer& ix = fx.indexer();
    fx.write("util.py", module_text(kShared, "def only_py():\n    return 1\n"));
    fx.write("util.pyi", module_text(kShared, "def only_stub():\n    return 1\n"));
    fx.write("user.py", "from util import Tool\n\ndef use():\n    return Tool()\n");
    fx.run(ix.full_index());
    // The first path holds the shared names; the other stores its own under
    // their ordinal forms.
    EXPECT_EQ(holder_of(fx, "util.Tool"), "util.py");
    EXPECT_EQ(holder_of(fx, "util.Tool#2"), "util.pyi");
    EXPECT_EQ(holder_of(fx, "util.f_999#2"), "util.pyi");
    EXPECT_EQ(fqns_of(fx, "util.pyi").size(), static_cast<size_t>(kShared + 2));
    EXPECT_EQ(IndexerTestAccess::lost_names(ix)["util.pyi"].size(), static_cast<size_t>(kShared + 1));

    c.let_go(fx);
    EXPECT_EQ(holder_of(fx, "util.Tool"), "util.pyi");
    EXPECT_EQ(holder_of(fx, "util.f_999"), "util.pyi");
    EXPECT_EQ(fqns_of(fx, "util.pyi").size(), static_cast<size_t>(kShared + 2));
    // The reference to Tool binds to its new holder.
    auto row = fx.db().fetchone(
        "SELECT f.path FROM edges e JOIN symbols s ON s.id = e.source_id JOIN symbols t ON t.id = e.target_id "
        "JOIN files f ON f.id = t.file_id WHERE s.fqn = 'user.use' AND t.fqn = 'util.Tool' AND e.kind = 'call'");
    ASSERT_TRUE(row);
    EXPECT_EQ(as_text((*row)[0]), "util.pyi");
    EXPECT_EQ(zn::testing::marked_for_reindex(fx), 0);
    EXPECT_TRUE(IndexerTestAccess::lost_names(ix).empty());
  }
}

TEST(NameCollisionsTest, AFileWhoseEverySymbolCollidesKeepsItsReferences) {
  IndexerFixture fx;
  fx.write("h.py", "def helper():\n    return 1\n");
  fx.write("util.py", "def Tool():\n    return 1\n");
  fx.write("util.pyi", "def Tool():\n    return helper()\n");
  for (const char* rel : {"h.py", "util.py", "util.pyi"}) ASSERT_TRUE(fx.index(rel)) << rel;
  // Its definition is stored under a name of its own, and holds its
  // references.
  EXPECT_EQ(fqns_of(fx, "util.pyi"), std::vector<std::string>{"util.Tool#2"});
  auto edges = fx.edges();
  EXPECT_NE(std::find(edges.begin(), edges.end(), "call:util.Tool#2->h.helper:unique"), edges.end())
      << ::testing::PrintToString(edges);
}

TEST(NameCollisionsTest, ANameTurnedAwaySpendsNoId) {
  // Ids are handed out in storing order; a colliding symbol stored under a
  // name of its own must not take two, or every later symbol would be
  // numbered apart from a pass without the collision.
  IndexerFixture fx;
  fx.write("a/util.py", "class Tool:\n    pass\n\ndef only_py():\n    pass\n");
  fx.write("a/util.pyi", "class Tool:\n    pass\n\ndef only_stub():\n    pass\n");
  fx.write("b/after.py", "def later():\n    pass\n");
  fx.run(fx.indexer().full_index());
  EXPECT_EQ(fqns_of(fx, "a/util.pyi"), (std::vector<std::string>{"a.util.Tool#2", "a.util.only_stub"}));
  EXPECT_EQ(fx.count("symbols"), 5);
  EXPECT_EQ(as_int((*fx.db().fetchone("SELECT MAX(id) FROM symbols"))[0]), 5);
  // In the order parsed.
  auto first = fx.db().fetchone("SELECT fqn FROM symbols WHERE id = 3");
  ASSERT_TRUE(first);
  EXPECT_EQ(as_text((*first)[0]), "a.util.Tool#2");
}

TEST(NameCollisionsTest, TheFirstPathWinsWhicheverParseFinishesFirst) {
  ScopedEnv workers("NORVAK_PARSE_WORKERS", "4");
  IndexerFixture fx;
  // The first path takes far longer to parse than the second.
  std::string big = "class Tool:\n    pass\n\n";
  for (int i = 0; i < 20000; ++i) big += "def pad_" + std::to_string(i) + "(x):\n    return x\n\n";
  fx.write("util.py", big);
  fx.write("util.pyi", "class Tool:\n    pass\n");
  fx.run(fx.indexer().full_index());
  EXPECT_EQ(holder_of(fx, "util.Tool"), "util.py");
  EXPECT_EQ(fqns_of(fx, "util.pyi"), std::vector<std::string>{"util.Tool#2"});
}

// Every stored symbol as "path fqn line", sorted.
std::vector<std::string> all_rows(IndexerFixture& fx) {
  std::vector<std::string> out;
  for (const auto& row : fx.db().fetchall("SELECT f.path, s.fqn, s.start_line FROM symbols s JOIN files f ON "
                                          "f.id = s.file_id ORDER BY f.path, s.fqn")) {
    out.push_back(as_text(row[0]) + " " + as_text(row[1]) + " " + std::to_string(as_int(row[2])));
  }
  return out;
}

TEST(NameCollisionsTest, FilesSharingAStemKeepEveryDefinitionOnEveryRoad) {
  // Pairs of one folder whose qualified names collide, each file defining
  // a class with a method, a function, the same function twice (so the
  // holder has `NAME#2` of its own) and one name alone; the loser calls
  // the holder's module-level helper from inside its class.
  struct Stem {
    const char* holder;
    const char* loser;
    std::string holder_text;
    std::string loser_text;
  };
  const std::string py =
      "class Tool:\n    def run(self):\n        return helper()\n\n"
      "def helper():\n    return 1\n\ndef helper():\n    return 2\n\n";
  const std::string js =
      "class Tool {\n  run() {\n    return helper();\n  }\n}\n"
      "function helper() { return 1; }\nfunction helper() { return 2; }\n";
  const Stem stems[] = {
      {"lib/x.cjs", "lib/x.js", js + "function only_cjs() {}\n", js + "function only_js() {}\n"},
      {"lib/x.js", "lib/x.ts", js + "function only_js() {}\n", js + "export function only_ts(): void {}\n"},
      {"lib/x.py", "lib/x.pyi", py + "def only_py():\n    pass\n", py + "def only_stub(): ...\n"},
      {"lib/base.js", "lib/base.py", js + "function only_js() {}\n", py + "def only_py():\n    pass\n"},
  };
  for (const Stem& stem : stems) {
    SCOPED_TRACE(stem.loser);
    const std::string loser = stem.loser;
    const std::string holder = stem.holder;
    const std::string prefix = loser.substr(0, loser.rfind('.'));
    std::string dotted = prefix;
    std::replace(dotted.begin(), dotted.end(), '/', '.');
    // What a clean pass over the files as they end up stores.
    auto clean_rows = [&](const std::string& holder_text, const std::string& loser_text) {
      IndexerFixture clean;
      clean.write(holder, holder_text);
      clean.write(loser, loser_text);
      clean.run(clean.indexer().full_index());
      return all_rows(clean);
    };

    IndexerFixture fx;
    fx.write(holder, stem.holder_text);
    fx.write(loser, stem.loser_text);
    fx.run(fx.indexer().full_index());
    // The holder keeps its names; every definition of the other is stored,
    // what a class encloses under the class's new name.
    EXPECT_EQ(holder_of(fx, dotted + ".Tool"), holder);
    EXPECT_EQ(holder_of(fx, dotted + ".helper#2"), holder);
    EXPECT_EQ(holder_of(fx, dotted + ".Tool#2"), loser);
    EXPECT_EQ(holder_of(fx, dotted + ".Tool#2.run"), loser);
    EXPECT_EQ(holder_of(fx, dotted + ".helper#3"), loser);
    EXPECT_EQ(holder_of(fx, dotted + ".helper#4"), loser);
    const size_t loser_count = fqns_of(fx, loser).size();
    EXPECT_EQ(loser_count, 5u) << ::testing::PrintToString(fqns_of(fx, loser));
    // Calls inside the renamed method belong to it.
    auto edges = fx.edges();
    EXPECT_TRUE(std::any_of(edges.begin(), edges.end(), [&](const std::string& e) {
      return e.starts_with("call:" + dotted + ".Tool#2.run->");
    })) << ::testing::PrintToString(edges);
    const auto after_pass = all_rows(fx);
    EXPECT_EQ(after_pass, clean_rows(stem.holder_text, stem.loser_text));

    // A save of either file, by a file event and by a delta pass, keeps
    // both files' symbols as a clean pass stores them.
    std::string holder_text = stem.holder_text;
    std::string loser_text = stem.loser_text;
    const bool loser_is_py = loser.ends_with(".py") || loser.ends_with(".pyi");
    const bool holder_is_py = holder.ends_with(".py");
    holder_text += holder_is_py ? "# saved\n" : "// saved\n";
    fx.write(holder, holder_text);
    ASSERT_TRUE(fx.index(holder));
    EXPECT_EQ(all_rows(fx), clean_rows(holder_text, loser_text)) << "holder saved";
    loser_text += loser_is_py ? "# saved\n" : "// saved\n";
    fx.write(loser, loser_text);
    ASSERT_TRUE(fx.index(loser));
    EXPECT_EQ(all_rows(fx), clean_rows(holder_text, loser_text)) << "loser saved";
    loser_text += loser_is_py ? "def late():\n    pass\n" : "function late() {}\n";
    holder_text += holder_is_py ? "def later():\n    pass\n" : "function later() {}\n";
    fx.write(loser, loser_text);
    fx.write(holder, holder_text);
    fx.run(fx.indexer().delta_index());
    EXPECT_EQ(all_rows(fx), clean_rows(holder_text, loser_text)) << "both saved, delta pass";
    EXPECT_EQ(fqns_of(fx, loser).size(), loser_count + 1);
    // Saved together, as the watcher hands a burst over.
    holder_text += holder_is_py ? "# again\n" : "// again\n";
    loser_text += loser_is_py ? "# again\n" : "// again\n";
    fx.write(holder, holder_text);
    fx.write(loser, loser_text);
    std::vector<FileEvent> saves(2);
    saves[0].path = fx.path(loser);
    saves[1].path = fx.path(holder);
    fx.run(fx.indexer().handle_events(std::move(saves)));
    EXPECT_EQ(all_rows(fx), clean_rows(holder_text, loser_text)) << "both saved, events";
    // The holder gone, the other file takes the plain names.
    std::filesystem::remove(fx.path(holder));
    std::vector<FileEvent> gone(1);
    gone[0].event_type = FileEventType::DELETED;
    gone[0].path = fx.path(holder);
    fx.run(fx.indexer().handle_events(std::move(gone)));
    IndexerFixture alone;
    alone.write(loser, loser_text);
    alone.run(alone.indexer().full_index());
    EXPECT_EQ(all_rows(fx), all_rows(alone)) << "holder removed";
    EXPECT_EQ(holder_of(fx, dotted + ".Tool.run"), loser);
  }
}

}  // namespace
}  // namespace zn
