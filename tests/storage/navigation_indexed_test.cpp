// The navigation queries over an index that the real indexer builds from the
// fixture project in tests/data/navigation/shop (Python services, a Rust
// module, a TypeScript class tree, a file with CRLF line ends, test files):
// the worked examples as indexing really produces them.
#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/async.hpp"
#include "storage/navigation_fixture.hpp"
#include "workers/indexer/indexer.hpp"

namespace zn {
namespace {

namespace fs = std::filesystem;
using testing_support::json_strings;
using testing_support::names_of;
using testing_support::StatementCounter;
using testing_support::TempDir;
using Names = std::vector<std::string>;
using kit::Json;

// One index for the whole suite: the project is copied into a temporary
// repository root, components are detected, and every file goes through the
// indexer, which resolves calls, imports and type uses into edges.
class IndexedShopTest : public ::testing::Test {
 protected:
  // Runs once, before the first test. The database is created inside the copied tree, so the walk
  // below has to leave the database's own directory out.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // The destination already exists, so the contents of shop land directly in the root and the
    // stored paths begin with app/, web/ and the like.
    fs::copy(fs::path(ZN_TESTDATA_DIR) / "navigation" / "shop", dir_->path(), fs::copy_options::recursive);
    // The static raw pointer takes ownership from the smart pointer; TearDownTestSuite deletes it.
    repo_ = create_repository(dir_->path() / "memory" / "codebase-index" / "index.db").release();
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir_->path())) {
      // index.db already lies under the root at this point. Without the /memory/ test it would be
      // handed to the indexer as a project file.
      if (entry.is_regular_file() && entry.path().string().find("/memory/") == std::string::npos) {
        files.push_back(entry.path());
      }
    }
    // Directory iteration has no specified order; sorting hands the indexer the same sequence on
    // every run.
    std::sort(files.begin(), files.end());
    Indexer indexer(*repo_, dir_->path());
    rt::Loop loop;
    // File by file (no streaming): components first, then each file on its own.
    IndexStats& stats = loop.run_until_complete(indexer.full_index(files, false));
    // A skipped or failed file would otherwise surface later as a puzzling total or a missing edge
    // in some test.
    ASSERT_EQ(stats.files_added, static_cast<int64_t>(files.size()));
    ASSERT_EQ(stats.errors, 0);
  }
  // The repository is closed and freed before the directory goes, because its database file lies
  // inside that directory.
  static void TearDownTestSuite() {
    repo_->close();
    delete repo_;
    delete dir_;
  }
  // The tests share one repository, so a result cached by one could answer another. The statement
  // count in the callers test relies on starting with an empty cache.
  void SetUp() override { repo().clear_query_cache(); }

  static Repository& repo() { return *repo_; }
  static fs::path root() { return dir_->path(); }
  // Both the symbol and its id are dereferenced unchecked, so the name must be one that the
  // fixture project defines.
  static int64_t id_of(const std::string& fqn) { return *repo().get_symbol_by_fqn(fqn)->id(); }

  // Static because GoogleTest makes a new fixture object for each test, while the index is built
  // once for the suite.
  static TempDir* dir_;
  static Repository* repo_;
};

TempDir* IndexedShopTest::dir_ = nullptr;
Repository* IndexedShopTest::repo_ = nullptr;

TEST_F(IndexedShopTest, SymbolSearchLadder) {
  // USER and user 100 + 20 + 10, UserService 80 + 30, getUser 60 + 30, and
  // test_user 60 + 20 without the bonus of a name outside test code.
  auto page = repo().search_symbols({.query = {"%user%"}});
  // The sums give 130, 130, 110, 90 and 80. USER and user tie, and the upper-case name comes
  // first.
  EXPECT_EQ(names_of(page.symbols), (Names{"USER", "user", "UserService", "getUser", "test_user"}));
  EXPECT_EQ(page.total_count, 5);
  EXPECT_EQ(page.symbols[0].fqn(), "core.accounts.USER");
  EXPECT_EQ(page.symbols[0].kind(), "variable");

  // Offset 2 skips the two names with 130 points and limit 2 takes the next two. 2 + 2 is less
  // than 5, so test_user is still to come and the page is truncated.
  auto second = repo().search_symbols({.query = {"%user%"}, .limit = 2, .offset = 2});
  EXPECT_EQ(names_of(second.symbols), (Names{"UserService", "getUser"}));
  EXPECT_EQ(second.total_count, 5);
  EXPECT_TRUE(second.truncated);

  // An exact match respects case: USER is not returned, although the pattern search above finds
  // it.
  EXPECT_EQ(names_of(repo().search_symbols({.query = {"user"}, .exact_match = true}).symbols), (Names{"user"}));
  EXPECT_EQ(names_of(repo().search_symbols({.query = {"%user%"}, .kind = "class"}).symbols), (Names{"UserService"}));
  // The Markdown heading counts only without the source filter.
  EXPECT_TRUE(repo().search_symbols({.query = {"Guide"}}).symbols.empty());
  EXPECT_EQ(names_of(repo().search_symbols({.query = {"Guide"}, .source_only = false}).symbols), (Names{"Guide"}));
}

TEST_F(IndexedShopTest, DefinitionsRankByComponentAndFile) {
  // Two functions are called lookup, so the order depends on the file that asks. From orders.py
  // the one in the same component leads.
  auto from_orders = repo().find_definition("lookup", std::string("app/services/orders.py"));
  ASSERT_EQ(from_orders.size(), 2u);
  EXPECT_EQ(from_orders[0].first.fqn(), "app.services.customers.lookup");
  EXPECT_EQ(from_orders[0].second, 0.85);  // exported, same component
  EXPECT_EQ(from_orders[1].first.fqn(), "shared.lookup.lookup");
  EXPECT_EQ(from_orders[1].second, 0.7);

  // Asked from the defining file itself, that definition gets the full 1.0. The one in customers
  // drops from 0.85 to 0.7, as it is now in another component.
  auto from_shared = repo().find_definition("lookup", std::string("shared/lookup.py"));
  EXPECT_EQ(from_shared[0].first.fqn(), "shared.lookup.lookup");
  EXPECT_EQ(from_shared[0].second, 1.0);
  EXPECT_EQ(from_shared[1].second, 0.7);
}

TEST_F(IndexedShopTest, CallersOverRealEdgesAndTheirCache) {
  const int64_t lookup = id_of("app.services.customers.lookup");
  // Without a depth only the direct callers come back, the same two that stand at depth 1 below.
  auto direct = repo().get_callers({.symbol_id = lookup});
  EXPECT_EQ(json_strings(direct.callers, "fqn"),
            (Names{"app.services.customers.find_customer", "app.services.orders.cancel_order"}));

  // Counting starts after the query above, so that one does not add to the number checked below.
  StatementCounter statements(repo().db());
  auto first = repo().get_callers({.symbol_id = lookup, .depth = 3});
  auto second = repo().get_callers({.symbol_id = lookup, .depth = 3});
  EXPECT_EQ(statements.count("caller_chain"), 1);  // asked twice, the query ran once
  EXPECT_EQ(first, second);
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& e : first.callers) got.emplace_back(e["fqn"].get<std::string>(), e["depth"].get<int64_t>());
  // Nearest callers come first, each with its distance: place_order calls find_customer, which
  // calls lookup, hence 2. Within a depth the order is not alphabetical, since get_customer
  // precedes _audit.
  const std::vector<std::pair<std::string, int64_t>> want = {
      {"app.services.customers.find_customer", 1},
      {"app.services.orders.cancel_order", 1},
      {"app.services.customers.CustomerService.get_customer", 2},
      {"app.services.customers.CustomerService._audit", 2},
      {"app.services.orders.place_order", 2},
      {"tests.test_a.test_user", 3},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(first.total_count, 6);

  // Offset 4 leaves two of the six callers. 4 + 2 reaches the total, so nothing is truncated,
  // though the page is not full.
  auto paged = repo().get_callers({.symbol_id = lookup, .depth = 3, .limit = 4, .offset = 4});
  EXPECT_EQ(paged.callers.size(), 2u);
  EXPECT_EQ(paged.total_count, 6);
  EXPECT_FALSE(paged.truncated);
}

TEST_F(IndexedShopTest, TypeHierarchyFromExtendsAndImplements) {
  auto up = repo().get_type_hierarchy({.fqn = "web.shapes.Square", .direction = "ancestors"});
  ASSERT_EQ(up["ancestors"].size(), 1u);
  EXPECT_EQ(up["ancestors"][0]["fqn"], "web.shapes.Polygon");
  EXPECT_EQ(up["ancestors"][0]["ancestors"][0]["fqn"], "web.shapes.Shape");
  EXPECT_EQ(up["ancestors"][0]["ancestors"][0]["file"], "web/shapes.ts");
  // The total covers the first level: Shape, nested under Polygon, is not counted.
  EXPECT_EQ(up["ancestors_total_count"], 1);

  // The function whose type uses Shape is not a descendant.
  auto down = repo().get_type_hierarchy({.fqn = "web.shapes.Shape", .direction = "descendants"});
  std::vector<std::string> first_level;
  for (const auto& n : down["descendants"]) first_level.push_back(n["name"]);
  EXPECT_EQ(first_level, (Names{"Circle", "Polygon"}));
  // Square sits below Polygon and is left out of this total, as in the upward walk.
  EXPECT_EQ(down["descendants_total_count"], 2);
  // Index 1 is Polygon, by the order checked above.
  EXPECT_EQ(down["descendants"][1]["descendants"][0]["name"], "Square");
}

TEST_F(IndexedShopTest, ReferencesUsagesAndImports) {
  auto refs = repo().get_references("app.services.customers.find_customer");
  // Three calls and one import; the usage counts below must add up to the same four.
  EXPECT_EQ(refs.total_count, 4);
  std::vector<std::string> seen;
  for (const auto& r : refs.references)
    seen.push_back(r.file_path + ":" + std::to_string(r.line) + ":" + *r.usage_type);
  // The import at the file's top is the file's own, on line 1; the call is
  // place_order's.
  EXPECT_EQ(seen, (Names{"app/services/customers.py:7:call", "app/services/customers.py:10:call",
                         "app/services/orders.py:1:import", "app/services/orders.py:4:call"}));
  EXPECT_EQ(repo().get_reference_usage_counts("app.services.customers.find_customer"),
            (Counts{{"call", 3}, {"import", 1}}));

  // The whole text is compared, so key order and spacing count too. lookup resolves to the
  // definition in customers, although shared/lookup.py has one of the same name.
  EXPECT_EQ(kit::json_dumps(repo().get_file_imports("app/services/orders.py")),
            R"({"imports": [{"name": "find_customer", "fqn": "app.services.customers.find_customer", "line": 1, )"
            R"("resolved_path": "app/services/customers.py"}, {"name": "lookup", "fqn": )"
            R"("app.services.customers.lookup", "line": 1, "resolved_path": "app/services/customers.py"}], )"
            R"("external_dependencies": []})");
}

TEST_F(IndexedShopTest, FileListingGlobsAndPages) {
  // The question mark stands for exactly one character, which rules out test_ab.py, and case
  // counts here, which rules out TEST_b.py.
  auto tests = repo().list_indexed_files({.pattern = "**/test_?.py", .include_stats = true});
  EXPECT_EQ(kit::json_dumps(Json(tests.files)),
            R"([{"path": "tests/test_a.py", "language": "python", "component": "tests", "symbol_count": 2}])");
  EXPECT_EQ(tests.total_count, 1);
  EXPECT_EQ(json_strings(repo().list_indexed_files({.pattern = "**/test_*.py"}).files, "path"),
            (Names{"tests/TEST_b.py", "tests/test_a.py", "tests/test_ab.py"}));  // LIKE alone: any case

  // Ten files sorted by path: offset 8 leaves the last two, and 8 + 2 reaches the total.
  auto page = repo().list_indexed_files({.limit = 4, .offset = 8});
  EXPECT_EQ(json_strings(page.files, "path"), (Names{"tests/test_ab.py", "web/shapes.ts"}));
  EXPECT_EQ(page.total_count, 10);
  EXPECT_FALSE(page.truncated);
  EXPECT_EQ(repo().list_indexed_files({.component = "services"}).total_count, 2);
  // A malformed glob is reported in the error field of the result, not thrown.
  EXPECT_EQ(repo().list_indexed_files({.pattern = "[abc"}).error, "INVALID_PATTERN: Unclosed '[' in pattern");
}

TEST_F(IndexedShopTest, CodeSearchOnCrlfFileAndEnclosingSymbols) {
  // The fixture keeps its CRLF line ends (nothing normalised it on the way).
  EXPECT_NE(kit::read_file_nofollow(root() / "app" / "legacy.py").find("\r\n"), std::string::npos);
  auto result = repo().search_code({.query = "return", .file_pattern = "app/legacy.py", .context_lines = 1});
  EXPECT_EQ(kit::json_dumps(result["matches"]),
            R"j([{"file": "app/legacy.py", "line": 3, "column": 4, "content": "return value", )j"
            R"j("context_before": [{"line": 2, "content": "    value = 1"}], "context_after": [{"line": 4, )j"
            R"j("content": ""}], "language": "python", "component": null, "symbol": {"name": "legacy_entry", )j"
            R"j("kind": "function", "fqn": "app.legacy.legacy_entry"}}, {"file": "app/legacy.py", "line": 7, )j"
            R"j("column": 4, "content": "return legacy_entry()", "context_before": [{"line": 6, "content": )j"
            R"j("def other():"}], "context_after": [], "language": "python", "component": null, "symbol": )j"
            R"j({"name": "other", "kind": "function", "fqn": "app.legacy.other"}}])j");

  // A method is preferred over its class.
  auto area = repo().search_code({.query = "return 1;", .file_pattern = "web/**"});
  ASSERT_EQ(area["matches"].size(), 1u);
  EXPECT_EQ(area["matches"][0]["symbol"]["fqn"], "web.shapes.Square.area");
  EXPECT_EQ(area["matches"][0]["line"], 13);

  // The limit cuts the returned matches to 3 but not the total of 12, and has_more reports the
  // difference.
  auto everywhere = repo().search_code({.query = "def ", .context_lines = 0, .limit = 3, .source_only = true});
  EXPECT_EQ(everywhere["total_count"], 12);
  EXPECT_EQ(everywhere["matches"].size(), 3u);
  EXPECT_TRUE(everywhere["has_more"]);
}

}  // namespace
}  // namespace zn
