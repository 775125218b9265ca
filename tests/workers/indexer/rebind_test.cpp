// A change binds again every file whose references may bind otherwise now,
// not only the edges into the names it touched: a reference also weighs what
// its file imports, by module (the module-path index, which a package's
// __init__ or a file of the same stem changes) and by name (a name defined
// in exactly one file). After each change, through a delta pass and through
// the watcher's per-file road, the index has exactly the rows of a clean
// index of the tree as it is then, pending references (one per reference,
// with its line) included.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/index_rows.hpp"
#include "workers/indexer/fixture.hpp"

namespace zn {
namespace {

using zn::testing::IndexerFixture;
using zn::testing::index_rows;
using zn::testing::index_rows_difference;
namespace fs = std::filesystem;

struct Change {
  std::string path;
  std::optional<std::string> content;  // none: the file is removed
};

struct Case {
  const char* name;
  std::vector<Change> tree;
  std::vector<Change> changes;
};

// tz.py and trans.py both define `override`; user.py imports it by name and
// calls `localtime`, which tz.py alone defines (and `helper`, defined twice).
const std::vector<Change> kImportsByName = {
    {"tz.py", "class override:\n    pass\n\ndef localtime():\n    return 1\n\ndef helper():\n    return 2\n"},
    {"trans.py", "class override:\n    pass\n\ndef gettext():\n    return 3\n"},
    {"other.py", "def helper():\n    return 4\n"},
    {"user.py",
     "from trans import override\n\n"
     "def show():\n    return localtime() + helper()\n\n"
     "def again():\n    return gettext() + gettext()\n\n"
     "def third():\n    return gettext()\n"},
};

// app/pkg is a package: `import pkg.mod` names app/pkg/mod.py, which defines
// `helper` beside other.py.
const std::vector<Change> kPackage = {
    {"app/pkg/__init__.py", ""},
    {"app/pkg/mod.py", "def helper():\n    return 1\n"},
    {"other.py", "def helper():\n    return 2\n"},
    {"user.py", "import pkg.mod\n\ndef show():\n    return pkg.mod.helper()\n"},
};

// enc.py reads `parts.append` (a member's name, written with its object)
// and calls `append`, a local name: every definition of it is a method (in
// mlist.py, and in a test file no production file binds to by a guess), so
// neither way binds, and each reference stays pending as written. enc.py
// also calls `helper`, which tu.py defines, so removing tu.py binds enc.py
// again.
const std::vector<Change> kBareCallOfMembers = {
    {"enc.py",
     "def uri_to_iri(uri):\n    parts = []\n    append = parts.append\n    for bit in uri:\n"
     "        append(bit)\n        append(bit)\n    return parts\n\n"
     "def other():\n    return helper()\n"},
    {"mlist.py", "class ListMixin:\n    def append(self, value):\n        pass\n"},
    {"test/html.py", "class Element:\n    def append(self, element):\n        pass\n"},
    {"tu.py", "def helper():\n    return 1\n"},
};

// The same in JavaScript, whose calls of a name alone reach no member either.
const std::vector<Change> kBareCallOfMembersJs = {
    {"enc.js",
     "function uriToIri(uri) {\n  const parts = [];\n  const push = parts.push;\n  for (const bit of uri) {\n"
     "    push(bit);\n    push(bit);\n  }\n  return parts;\n}\n\nfunction other() {\n  return helper();\n}\n"},
    {"mlist.js", "class ListMixin {\n  push(value) {\n    return value;\n  }\n}\n"},
    {"test/html.js", "class Element {\n  push(element) {\n    return element;\n  }\n}\n"},
    {"tu.js", "function helper() {\n  return 1;\n}\n"},
};

// The same with enough other files calling `helper` that binding
// them again reads a snapshot of the index.
std::vector<Change> with_many_users(std::vector<Change> tree) {
  for (int i = 0; i < 80; ++i) {
    tree.push_back({"users/u" + std::to_string(i) + ".py",
                    "def use" + std::to_string(i) + "():\n    return helper()\n"});
  }
  return tree;
}

// No report: the cases compare rows only.
IndexerOptions quiet() {
  IndexerOptions options;
  options.refresh_report = false;
  return options;
}

std::vector<Change> without(std::vector<Change> tree, const std::string& path) {
  std::erase_if(tree, [&](const Change& file) { return file.path == path; });
  return tree;
}

std::vector<std::string> clean_rows(const IndexerFixture& fx) {
  IndexerFixture clean(quiet());
  fs::remove_all(clean.root());
  fs::copy(fx.root(), clean.root(), fs::copy_options::recursive);
  clean.run([&]() -> rt::Awaitable<void> { co_await clean.indexer().full_index(); }());
  return index_rows(clean.db());
}

void apply(IndexerFixture& fx, const std::vector<Change>& changes) {
  for (const Change& change : changes) {
    if (change.content) {
      fx.write(change.path, *change.content);
    } else {
      fs::remove(fx.path(change.path));
    }
  }
}

TEST(RebindAfterChange, EveryRoadEndsWithTheRowsOfACleanIndex) {
  const Case cases[] = {
      {"an imported name's other definition goes: the import now names one file", kImportsByName,
       {{"trans.py", std::nullopt}}},
      {"an imported name gains a second definition", without(kImportsByName, "trans.py"),
       {{"trans.py", "class override:\n    pass\n"}}},
      {"a file whose names are referenced goes and comes back otherwise", kImportsByName,
       {{"trans.py", std::nullopt}, {"trans2.py", "def gettext():\n    return 5\n"}}},
      {"a package's __init__ goes: the module key names no file", kPackage, {{"app/pkg/__init__.py", std::nullopt}}},
      {"a package's __init__ comes", without(kPackage, "app/pkg/__init__.py"), {{"app/pkg/__init__.py", ""}}},
      {"a second file of the same stem makes the module key ambiguous", kPackage, {{"app/pkg/mod.pyi", "X = 1\n"}}},
      {"the definitions of two names a file references go: its bare calls of members stay pending",
       kBareCallOfMembers,
       {{"mlist.py", std::nullopt}, {"tu.py", std::nullopt}}},
      {"the same, with enough files to bind again that a snapshot is read", with_many_users(kBareCallOfMembers),
       {{"mlist.py", std::nullopt}, {"tu.py", std::nullopt}}},
      {"the same in JavaScript", kBareCallOfMembersJs, {{"mlist.js", std::nullopt}, {"tu.js", std::nullopt}}},
  };
  for (const Case& c : cases) {
    for (const bool per_file : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (per_file ? ", per-file road" : ", delta pass"));
      IndexerFixture fx(quiet());
      apply(fx, c.tree);
      fx.run([&]() -> rt::Awaitable<void> { co_await fx.indexer().full_index(); }());
      if (c.name == cases[0].name && !per_file) {
        // The fixture binds as the cases expect: one definition of
        // `localtime`, reached as the only one before the change.
        const auto before = fx.edges();
        EXPECT_NE(std::find(before.begin(), before.end(), "call:user.show->tz.localtime:unique"), before.end());
      }
      apply(fx, c.changes);
      if (per_file) {
        std::vector<FileEvent> events;
        for (const Change& change : c.changes) {
          events.push_back({change.content ? FileEventType::MODIFIED : FileEventType::DELETED, fx.path(change.path)});
        }
        fx.run(fx.indexer().handle_events(events));
      } else {
        fx.run([&]() -> rt::Awaitable<void> { co_await fx.indexer().delta_index(); }());
      }
      const auto rows = index_rows(fx.db());
      const auto expected = clean_rows(fx);
      EXPECT_EQ(rows, expected) << index_rows_difference(rows, expected, 12);
    }
  }
}

// A save that makes more files bind again than its own transaction takes
// (a definition of a name hundreds of files call) binds them after it, off
// the loop: other tasks of the loop run and read the index while it does,
// and the index then has the rows of a clean index.
TEST(RebindAfterChange, ASaveThatBindsManyFilesAgainLeavesTheLoopToOthers) {
  IndexerFixture fx(quiet());
  fx.write("util.py", "def helper():\n    return 1\n");
  for (int i = 0; i < 3 * static_cast<int>(Indexer::kRebindInTransaction); ++i) {
    fx.write("users/u" + std::to_string(i) + ".py", "def use" + std::to_string(i) + "():\n    return helper()\n");
  }
  fx.run([&]() -> rt::Awaitable<void> { co_await fx.indexer().full_index(); }());
  // A second definition: every caller of `helper` may bind otherwise now.
  fx.write("util2.py", "def helper():\n    return 2\n");

  bool saving = true;
  int turns = 0;  // the other task's turns on the loop, each with a read of the index
  auto other = [&]() -> rt::Awaitable<void> {
    while (saving) {
      fx.db()._count("SELECT COUNT(*) FROM edges");
      ++turns;
      co_await rt::yield_to_loop();
    }
  };
  int turns_during_save = 0;
  auto body = [&]() -> rt::Awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    rt::Task<void> task = rt::spawn(executor, other());
    const bool indexed = co_await fx.indexer().index_file(fx.path("util2.py"));
    turns_during_save = turns;
    saving = false;
    co_await task.join();
    EXPECT_TRUE(indexed);
  };
  fx.run(body());
  EXPECT_GT(turns_during_save, 0) << "the loop ran nothing else while the save bound the files that call helper";
  const auto rows = index_rows(fx.db());
  const auto expected = clean_rows(fx);
  EXPECT_EQ(rows, expected) << index_rows_difference(rows, expected, 12);
}

// A clean pass keeps one pending row per reference, each as it is written:
// a call through an object reads as such (with the object's name), not as
// every way the file writes the name in its symbol; a member read and not
// called is a reference.
TEST(RebindAfterChange, ACleanIndexKeepsOnePendingRowPerReference) {
  struct Tree {
    const char* name;  // the member both ways reference
    std::vector<Change> files;
    std::vector<std::string> rows;
  };
  const Tree trees[] = {
      // (A member of a Python local that a literal made is no reference.)
      {"append", without(without(kBareCallOfMembers, "mlist.py"), "tu.py"), {"5|call ()", "6|call ()"}},
      {"push",
       without(without(kBareCallOfMembersJs, "mlist.js"), "tu.js"),
       {"3|reference =parts", "5|call ()", "6|call ()"}},
  };
  for (const Tree& tree : trees) {
    SCOPED_TRACE(tree.name);
    IndexerFixture fx(quiet());
    apply(fx, tree.files);
    fx.run([&]() -> rt::Awaitable<void> { co_await fx.indexer().full_index(); }());
    std::vector<std::string> rows;
    for (const auto& row : fx.db().fetchall(
             "SELECT line, kind FROM pending_references WHERE target_name = ? ORDER BY line, kind", {tree.name})) {
      rows.push_back(as_text(row[0]) + "|" + as_text(row[1]));
    }
    EXPECT_EQ(rows, tree.rows);
  }
}

}  // namespace
}  // namespace zn
