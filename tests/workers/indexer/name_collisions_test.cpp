// Two files that define the same qualified names (util.py beside util.pyi):
// which one holds them, what the other keeps, and how the other gets them
// back once the holder lets go of them.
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
    // The first path holds the shared names; the other keeps the rest.
    EXPECT_EQ(holder_of(fx, "util.Tool"), "util.py");
    EXPECT_EQ(fqns_of(fx, "util.pyi"), std::vector<std::string>{"util.only_stub"});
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
  // It keeps the placeholder a file without symbols gets, which holds its
  // references.
  EXPECT_EQ(fqns_of(fx, "util.pyi"), std::vector<std::string>{"util.pyi"});
  auto edges = fx.edges();
  EXPECT_NE(std::find(edges.begin(), edges.end(), "call:util.pyi->h.helper:unique"), edges.end())
      << ::testing::PrintToString(edges);
}

TEST(NameCollisionsTest, ANameTurnedAwaySpendsNoId) {
  // Ids are handed out in storing order; a colliding symbol that is left
  // out must not take one, or every later symbol would be numbered apart
  // from a pass without the collision.
  IndexerFixture fx;
  fx.write("a/util.py", "class Tool:\n    pass\n\ndef only_py():\n    pass\n");
  fx.write("a/util.pyi", "class Tool:\n    pass\n\ndef only_stub():\n    pass\n");
  fx.write("b/after.py", "def later():\n    pass\n");
  fx.run(fx.indexer().full_index());
  EXPECT_EQ(fqns_of(fx, "a/util.pyi"), std::vector<std::string>{"a.util.only_stub"});
  EXPECT_EQ(fx.count("symbols"), 4);
  EXPECT_EQ(as_int((*fx.db().fetchone("SELECT MAX(id) FROM symbols"))[0]), 4);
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
  EXPECT_EQ(fqns_of(fx, "util.pyi"), std::vector<std::string>{"util.pyi"});
}

}  // namespace
}  // namespace zn
