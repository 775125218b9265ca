// References to edges: target resolution, the module-path index and import
// evidence, edge creation, pending references, and a two-package Python
// fixture end to end.
#include <gtest/gtest.h>

#include <algorithm>

#include "workers/indexer/fixture.hpp"
#include "workers/indexer/test_access.hpp"

namespace zn {
namespace {

using zn::testing::IndexerFixture;

Symbol sym(int64_t id, int64_t file_id, const std::string& name = "x") {
  return Symbol(id, file_id, name, "function", "f" + std::to_string(id), 1, 1);
}

// ---- target resolution ---------------------------------------------------------------

TEST(ResolveTargetTest, RulesInOrder) {
  IndexerFixture fx;
  const Indexer& ix = fx.indexer();
  std::map<int64_t, File> files;
  auto add = [&](int64_t id, const std::string& path) {
    files.emplace(id, File(id, path, "python", std::string(64, 'a')));
  };
  add(1, "app/main.py");
  add(2, "root.py");
  add(3, "a/x.py");
  add(4, "a/y.py");
  add(5, "tests/test_a.py");
  add(6, "pkg/testing/harness.py");
  auto resolve = [&](std::vector<Symbol> candidates, int64_t source_file, bool source_is_test,
                     std::set<int64_t> imported) -> std::string {
    auto r = IndexerTestAccess::_resolve_reference_target(ix, candidates, source_file, source_is_test, imported, files);
    return r ? std::to_string(*r->target.id()) + ":" + r->resolution : "none";
  };
  EXPECT_EQ(resolve({}, 1, false, {}), "none");
  // Production code does not reach test code it does not import...
  EXPECT_EQ(resolve({sym(50, 5), sym(60, 6)}, 1, false, {}), "none");
  // ...but does when it imports it.
  EXPECT_EQ(resolve({sym(50, 5), sym(60, 6)}, 1, false, {6}), "60:import");
  // Local wins, first in candidate order, even over shallower candidates.
  EXPECT_EQ(resolve({sym(20, 2), sym(11, 1), sym(10, 1)}, 1, false, {}), "11:local");
  // Two imported files: ambiguous among those two only.
  EXPECT_EQ(resolve({sym(20, 2), sym(40, 4), sym(30, 3)}, 1, false, {3, 4}), "30:ambiguous");
  // One production definition beside test ones: unique for production code.
  EXPECT_EQ(resolve({sym(50, 5), sym(30, 3)}, 1, false, {}), "30:unique");
  // A test source sees all of them: ambiguous, picked over all.
  EXPECT_EQ(resolve({sym(50, 5), sym(30, 3)}, 5, true, {}), "50:local");
  EXPECT_EQ(resolve({sym(50, 5), sym(30, 3)}, 1, true, {}), "30:ambiguous");
  EXPECT_EQ(resolve({sym(30, 3)}, 1, true, {}), "30:unique");
  // Pick: root beats a/x, a/x beats a/y, the same file goes to the lower id,
  // and a candidate whose file is unknown (depth 0, empty path) wins.
  EXPECT_EQ(resolve({sym(30, 3), sym(20, 2)}, 1, false, {}), "20:ambiguous");
  EXPECT_EQ(resolve({sym(40, 4), sym(30, 3)}, 1, false, {}), "30:ambiguous");
  EXPECT_EQ(resolve({sym(31, 3), sym(30, 3)}, 1, false, {}), "30:ambiguous");
  EXPECT_EQ(resolve({sym(20, 2), sym(99, 77)}, 1, false, {}), "99:ambiguous");
}

// ---- module keys -------------------------------------------------------------------------

TEST(ModuleKeyTest, RelativeKeysAndPackageQualifiedKeys) {
  struct Rel {
    std::string source, module;
    std::optional<std::string> key;
  } relative[] = {
      {"beta/app.py", ".utils", "beta/utils"},
      {"a/b/c.py", "..pkg.util2", "a/pkg/util2"},
      {"pkg/app.py", ".", "pkg"},
      {"pkg/app.py", "..x", "x"},
      {"app.py", ".x", "x"},
      {"app.py", ".", std::nullopt},
      {"app.py", "..x", std::nullopt},
      {"pkg/app.py", "...x", std::nullopt},
      {"", ".x", "x"},
      {"", "..x", std::nullopt},
      {"a\\b\\c.py", ".d", "a/b/d"},
  };
  for (const auto& c : relative) {
    EXPECT_EQ(IndexerTestAccess::_relative_module_key(c.module, c.source), c.key) << c.source << " " << c.module;
  }
  struct Pkg {
    std::unordered_set<std::string> packages;
    std::string stem, key;
  } qualified[] = {
      {{"src/shop", "src/shop/storage"}, "src/shop/storage/repository", "shop/storage/repository"},
      {{"src/shop"}, "src/shop", "shop"},
      {{}, "lib/common", "common"},
      {{}, "tools/run", ""},
      {{"pkg", "pkg/sub"}, "pkg/sub/mod", ""},
      {{"a/b", "a/b/c"}, "a/b/c/d", "b/c/d"},
      {{"a/b"}, "a/b/c/d", ""},
      {{"services/billing/app"}, "services/billing/app/models", "app/models"},
      {{"src"}, "src/x", "x"},
  };
  for (const auto& c : qualified) EXPECT_EQ(IndexerTestAccess::_package_qualified(c.stem, c.packages), c.key) << c.stem;
}

class ModuleIndexTest : public ::testing::Test {
 protected:
  int64_t add(const std::string& path) {
    return fx.repository().insert_file(File(std::nullopt, path, "python", std::string(64, 'a')));
  }
  std::optional<int64_t> lookup(const std::string& module, const std::string& source = "") {
    return IndexerTestAccess::_file_id_for_module(fx.indexer(), module, source);
  }
  IndexerFixture fx;
};

TEST_F(ModuleIndexTest, ClaimsAndLookups) {
  int64_t harness = add("myproj/testing/harness.py");
  int64_t shop = add("src/shop/__init__.py");
  add("src/shop/storage/__init__.py");
  int64_t repo = add("src/shop/storage/repository.py");
  add("src/utils/json.py");
  int64_t billing = add("services/billing/app/models.py");
  add("services/billing/app/__init__.py");
  int64_t users = add("services/users/app/models.py");
  add("services/users/app/__init__.py");
  add("web/utils.py");
  add("web/utils.ts");
  int64_t loose = add("src/a/b.py");
  int64_t init = add("__init__.py");
  int64_t makefile = add("Makefile");
  int64_t beta_utils = add("beta/utils.py");
  // A package below a folder that is none: its own name and its modules'.
  int64_t cart_package = add("proj/cart/__init__.py");
  int64_t cart_items = add("proj/cart/items.py");

  EXPECT_EQ(lookup("myproj.testing.harness"), harness);
  EXPECT_EQ(lookup("shop.storage.repository"), repo);
  EXPECT_EQ(lookup("shop"), shop);
  EXPECT_EQ(lookup("src.shop"), shop);
  EXPECT_EQ(lookup("json"), std::nullopt);        // never a suffix match
  EXPECT_EQ(lookup("app.models"), std::nullopt);  // claimed twice
  EXPECT_EQ(lookup("services.billing.app.models"), billing);
  EXPECT_EQ(lookup("services.users.app.models"), users);
  EXPECT_EQ(lookup("web.utils"), std::nullopt);  // utils.py beside utils.ts
  EXPECT_EQ(lookup("a.b"), loose);
  EXPECT_EQ(lookup("src.a.b"), loose);
  EXPECT_EQ(lookup("__init__"), init);
  EXPECT_EQ(lookup("Makefile"), makefile);
  EXPECT_EQ(lookup("cart"), cart_package);
  EXPECT_EQ(lookup("cart.items"), cart_items);
  EXPECT_EQ(lookup("proj.cart"), cart_package);
  EXPECT_EQ(lookup("src/shop/storage/repository"), repo);  // "/" reads like "."
  EXPECT_EQ(lookup("///"), std::nullopt);
  EXPECT_EQ(lookup(".utils", "beta/app.py"), beta_utils);
  EXPECT_EQ(lookup(".utils", "beta\\app.py"), beta_utils);
  EXPECT_EQ(lookup("..utils", "beta/app.py"), std::nullopt);
}

TEST_F(ModuleIndexTest, RebuiltWhenTheFileSetOrGenerationChanges) {
  int64_t first = add("pkg/one.py");
  EXPECT_EQ(lookup("pkg.one"), first);
  EXPECT_TRUE(IndexerTestAccess::module_index_cached(fx.indexer()));
  auto cached = IndexerTestAccess::_module_index(fx.indexer());
  EXPECT_EQ(IndexerTestAccess::_module_index(fx.indexer()), cached);  // unchanged: the same map

  // One file added and another deleted: the count stays, the largest id grows.
  int64_t second = add("pkg/two.py");
  fx.repository().delete_file(first);
  EXPECT_EQ(lookup("pkg.two"), second);
  EXPECT_EQ(lookup("pkg.one"), std::nullopt);

  // A renumbering swap keeps count and largest id but raises the generation.
  fx.db().execute("UPDATE files SET path = 'pkg/three.py' WHERE id = ?", {second});
  EXPECT_EQ(lookup("pkg.three"), std::nullopt);  // content changes do not rebuild
  fx.db()._bump_index_generation();
  EXPECT_EQ(lookup("pkg.three"), second);
  EXPECT_EQ(cached->count("pkg/one"), 1u);  // a stored map is never modified
}

TEST_F(ModuleIndexTest, ImportEvidence) {
  int64_t a = add("pkg/a.py");
  int64_t b = add("pkg/b.py");
  std::unordered_map<std::string, std::vector<Symbol>> lookup_table{
      {"only_a", {sym(1, a), sym(2, a)}},
      {"both", {sym(3, a), sym(4, b)}},
      {"none", {}},
  };
  auto ids = [&](std::vector<ReferenceInfo> refs, const std::string& source = "") {
    return IndexerTestAccess::_imported_file_ids(fx.indexer(), refs, lookup_table, source);
  };
  EXPECT_TRUE(ids({}).empty());
  EXPECT_EQ(ids({{"only_a", 1, "import"}}), std::set<int64_t>{a});
  EXPECT_EQ(ids({{"only_a", 1, "imports"}}), std::set<int64_t>{a});
  EXPECT_TRUE(ids({{"both", 1, "import"}, {"none", 1, "import"}, {"missing", 1, "import"}}).empty());
  EXPECT_TRUE(ids({{"only_a", 1, "call"}, {"only_a", 1, "type"}}).empty());
  EXPECT_EQ(ids({{"pkg.b", 1, "import_module"}}), std::set<int64_t>{b});
  EXPECT_EQ(ids({{".b", 1, "import_module"}}, "pkg/a.py"), std::set<int64_t>{b});
}

// ---- edge creation and pending references ------------------------------------------------

TEST(CreateEdgesTest, SourcesTargetsAndPendingRows) {
  IndexerFixture fx;
  Indexer& ix = fx.indexer();
  fx.write("lib/defs.py",
           "def known():\n    pass\n\ndef twice():\n    pass\n\nclass Host:\n    def method(self):\n        pass\n");
  fx.write("docs/notes.md", "# only_in_docs\n");
  ASSERT_TRUE(fx.index("lib/defs.py"));
  ASSERT_TRUE(fx.index("docs/notes.md"));
  // The file's own symbols: a class spanning 1-9 and a method inside (3-5),
  // and two one-line functions on the same line range as each other; and
  // the file's own, which holds what no other symbol holds.
  auto file_id = fx.repository().insert_file(File(std::nullopt, "src/user.py", "python", std::string(64, 'b')));
  fx.repository().insert_symbols_batch({
      Symbol(std::nullopt, file_id, "user.py", "file", "src/user.py", 1, 1),
      Symbol(std::nullopt, file_id, "Outer", "class", "src.user.Outer", 1, 9),
      Symbol(std::nullopt, file_id, "inner", "method", "src.user.Outer.inner", 3, 5),
      Symbol(std::nullopt, file_id, "early", "function", "src.user.early", 20, 22),
      Symbol(std::nullopt, file_id, "late", "function", "src.user.late", 21, 23),
  });
  SymbolIdMap own;
  for (const auto& s : fx.repository().get_symbols_by_file(file_id)) own.emplace_back(s.name(), *s.id());
  std::vector<ReferenceInfo> refs = {
      {"known", 4, "call"},              // inside the method, not the class
      {"known", 4, "call"},              // again: one search, two submitted, one stored
      {"twice", 22, "call"},             // equal spans: the later start holds it
      {"known", 50, "call"},             // outside all: the file's own symbol
      {"nowhere", 2, "call"},            // no definition: pending
      {"only_in_docs", 2, "type"},       // only in a non-code file: pending
      {"inner", 4, "call"},              // refers to its own symbol: dropped
      {"lib.defs", 1, "import_module"},  // never an edge or pending row
  };
  EXPECT_EQ(IndexerTestAccess::_create_edges_from_references(ix, refs, own, file_id), 4);
  // The module reference names lib/defs.py: its definitions are imported.
  EXPECT_EQ(fx.edges(), (std::vector<std::string>{"call:src.user.Outer.inner->lib.defs.known:import",
                                                  "call:src.user.late->lib.defs.twice:import",
                                                  "call:src/user.py->lib.defs.known:import"}));
  EXPECT_EQ(fx.pending(),
            (std::vector<std::string>{"call :src.user.Outer->nowhere", "type:src.user.Outer->only_in_docs"}));
  // A stored edge keeps its resolution and still counts; without tracking,
  // nothing new becomes pending.
  fx.db().execute("UPDATE edges SET resolution = 'model'");
  EXPECT_EQ(IndexerTestAccess::_create_edges_from_references(ix, {{"known", 4, "call"}, {"ghost", 4, "call"}}, own,
                                                             file_id, false),
            1);
  EXPECT_EQ(fx.db()._count("SELECT COUNT(*) FROM edges WHERE resolution = 'model'"), 3);
  EXPECT_EQ(fx.pending().size(), 2u);
  // A file without symbols drops its references without a trace.
  auto bare = fx.repository().insert_file(File(std::nullopt, "bare.py", "python", std::string(64, 'c')));
  EXPECT_EQ(
      IndexerTestAccess::_create_edges_from_references(ix, {{"known", 1, "call"}, {"ghost", 1, "call"}}, {}, bare), 0);
  EXPECT_EQ(fx.pending().size(), 2u);
  EXPECT_EQ(IndexerTestAccess::_create_edges_from_references(ix, {}, own, file_id), 0);
}

TEST(CreateEdgesTest, OnlyTheTenBestRankedDefinitionsAreCandidates) {
  IndexerFixture fx;
  Indexer& ix = fx.indexer();
  // Twelve definitions of "dup": two exported ones rank first.
  for (int i = 0; i < 12; ++i) {
    auto id = fx.repository().insert_file(
        File(std::nullopt, "d" + std::to_string(i) + "/m.py", "python", std::string(64, 'a')));
    fx.repository().insert_symbols_batch(
        {Symbol(std::nullopt, id, "dup", "function", "d" + std::to_string(i) + ".m.dup", 1, 1, std::nullopt, i >= 10)});
  }
  auto found = IndexerTestAccess::_search_symbols_exact(ix, "dup", 10);
  ASSERT_EQ(found.size(), 10u);
  EXPECT_EQ(found[0].fqn(), "d10.m.dup");
  EXPECT_EQ(found[1].fqn(), "d11.m.dup");
  // A name defined hundreds of times is ranked by the database, with the
  // same order: exported first, then not test-looking, then by id.
  std::vector<std::pair<int, int64_t>> expected;  // (score, symbol id)
  {
    auto tx = fx.db().transaction();
    auto id = fx.repository().insert_file(File(std::nullopt, "hot/m.py", "python", std::string(64, 'b')));
    std::vector<Symbol> hot;
    for (int i = 0; i < 300; ++i) {
      bool exported = i % 50 == 7;
      std::string fqn = (i % 3 == 0 ? "hot.Test" : "hot.m") + std::to_string(i) + ".hot";
      hot.emplace_back(std::nullopt, id, "hot", "function", fqn, 1, 1, std::nullopt, exported);
    }
    fx.repository().insert_symbols_batch(hot);
    tx.commit();
    for (const auto& s : fx.repository().get_symbols_by_file(id)) {
      int score = (s.is_export() ? 20 : 0) + (s.fqn().find("Test") == std::string::npos ? 10 : 0);
      expected.emplace_back(-score, *s.id());
    }
    std::sort(expected.begin(), expected.end());
  }
  auto hot = IndexerTestAccess::_search_symbols_exact(ix, "hot", 10);
  ASSERT_EQ(hot.size(), 10u);
  for (size_t i = 0; i < hot.size(); ++i) EXPECT_EQ(*hot[i].id(), expected[i].second) << i;

  // The search is answered from the name index, never by scanning symbols.
  std::string plan;
  Params params{std::string("dup"), std::string("python"), int64_t{10}};
  for (const auto& row :
       fx.db().fetchall("EXPLAIN QUERY PLAN " + IndexerTestAccess::_search_symbols_exact_sql(), params)) {
    plan += as_text(row[3]) + "\n";
  }
  EXPECT_NE(plan.find("USING INDEX idx_symbols_name"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("SCAN s"), std::string::npos) << plan;
}

TEST(CreateEdgesTest, ReferencesBindWithinTheirLanguageFamily) {
  IndexerFixture fx;
  fx.write("py/app.py", "def run(x):\n    widget()\n    split(x)\n    helper()\n    return render()\n");
  fx.write("py/util.py", "def helper():\n    return 1\n\ndef compute():\n    return 2\n");
  fx.write("js/widget.js", "function widget() {}\nfunction split(s) { return s; }\nfunction helper() {}\n");
  fx.write("js/main.js", "function start() {\n  helper();\n  compute();\n  return render();\n}\n");
  fx.write("ts/render.ts", "function render(): number {\n  return 1;\n}\n");
  fx.write("go/use.go", "package use\n\nfunc Use() { helper() }\n");
  fx.run(fx.indexer().full_index());
  // Python binds to Python alone; JavaScript reaches TypeScript, its family.
  EXPECT_EQ(fx.edges(), (std::vector<std::string>{"call:js.main.start->js.widget.helper:unique",
                                                  "call:js.main.start->ts.render.render:unique",
                                                  "call:py.app.run->py.util.helper:unique"}));
  EXPECT_EQ(fx.pending(),
            (std::vector<std::string>{"call ():go.use.Use->helper", "call ():js.main.start->compute",
                                      "call ():py.app.run->render", "call ():py.app.run->split",
                                      "call ():py.app.run->widget"}));

  // Pending references bind only to a definition of their own family.
  fx.write("js/late.js", "function widget2() {}\nfunction compute() {}\n");
  ASSERT_TRUE(fx.index("js/late.js"));
  fx.write("py/late.py", "def widget():\n    return 3\n");
  ASSERT_TRUE(fx.index("py/late.py"));
  auto edges = fx.edges();
  EXPECT_NE(std::find(edges.begin(), edges.end(), "call:js.main.start->js.late.compute:unique"), edges.end());
  EXPECT_NE(std::find(edges.begin(), edges.end(), "call:py.app.run->py.late.widget:unique"), edges.end());
  EXPECT_EQ(fx.pending(),
            (std::vector<std::string>{"call ():go.use.Use->helper", "call ():py.app.run->render",
                                      "call ():py.app.run->split"}));
}

TEST(PendingReferencesTest, BindingRulesAndLargeNameSets) {
  IndexerFixture fx;
  fx.limit_host_parameters();  // 1000 names need their slices
  Indexer& ix = fx.indexer();
  EXPECT_EQ(IndexerTestAccess::_process_pending_references(ix, {}), 0);
  // 1000 calls to names that do not exist yet: pending.
  std::string caller = "def caller():\n";
  for (int i = 0; i < 1000; ++i) caller += "    fn_" + std::to_string(i) + "()\n";
  caller += "    fn_0()\n";  // same name, kind and source on another line
  caller += "    caller()\n";
  fx.write("a/caller.py", caller);
  ASSERT_TRUE(fx.index("a/caller.py"));
  EXPECT_EQ(fx.count("pending_references"), 1001);  // the call to itself is an edge-less self-reference
  EXPECT_EQ(IndexerTestAccess::_process_pending_references(ix, {"unrelated"}), 0);
  // Definitions arrive: every row binds, the two rows of fn_0 give one stored
  // edge, and the 1001 rows are deleted in chunks.
  std::string defs;
  for (int i = 0; i < 1000; ++i) defs += "def fn_" + std::to_string(i) + "():\n    pass\n";
  fx.write("b/defs.py", defs);
  IndexStats before = ix.stats;
  ASSERT_TRUE(fx.index("b/defs.py"));
  EXPECT_EQ(ix.stats.edges_added - before.edges_added, 1001);
  EXPECT_EQ(fx.count("pending_references"), 0);
  EXPECT_EQ(fx.count("edges"), 1000);
  EXPECT_EQ(fx.db()._count("SELECT COUNT(*) FROM edges WHERE resolution = 'unique'"), 1000);
}

TEST(PendingReferencesTest, RowsThatCannotBindStay) {
  IndexerFixture fx;
  Indexer& ix = fx.indexer();
  auto file_id = fx.repository().insert_file(File(std::nullopt, "s.py", "python", std::string(64, 'a')));
  auto yaml_id = fx.repository().insert_file(File(std::nullopt, "c.yaml", "yaml", std::string(64, 'b')));
  fx.repository().insert_symbols_batch({Symbol(std::nullopt, file_id, "self_ref", "function", "s.self_ref", 1, 3),
                                        Symbol(std::nullopt, yaml_id, "cfg", "variable", "c.cfg", 1, 1)});
  auto own = fx.repository().get_symbols_by_file(file_id).front();
  fx.repository().insert_pending_references_batch(
      {{file_id, *own.id(), "self_ref", 2, "call"}, {file_id, *own.id(), "cfg", 2, "call"}});
  EXPECT_EQ(IndexerTestAccess::_process_pending_references(ix, {"self_ref", "cfg"}), 0);
  EXPECT_EQ(fx.count("pending_references"), 2);
  EXPECT_EQ(fx.count("edges"), 0);
}

// ---- a two-package Python repository -------------------------------------------------------

class TwoPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.write("alpha/__init__.py", "");
    fx.write("alpha/core.py", "class Engine:\n    def start(self):\n        pass\n\ndef compute():\n    return 1\n");
    fx.write("alpha/util.py", "def helper():\n    return 2\n");
    fx.write("beta/__init__.py", "");
    fx.write("beta/utils.py", "def fmt(value):\n    return value\n");
    fx.write("gamma/misc.py", "def shared_thing():\n    return 3\n");
    fx.write("one/dup.py", "def twin():\n    pass\n");
    fx.write("two/dup.py", "def twin():\n    pass\n");
    fx.write("beta/app.py", app_source_);
    for (const char* rel : {"alpha/__init__.py", "alpha/core.py", "alpha/util.py", "beta/__init__.py", "beta/utils.py",
                            "gamma/misc.py", "one/dup.py", "two/dup.py", "beta/app.py"}) {
      ASSERT_TRUE(fx.index(rel)) << rel;
    }
  }

  std::vector<std::string> app_edges() {
    std::vector<std::string> out;
    for (const auto& e : fx.edges()) {
      if (e.find(":beta.app.") != std::string::npos || e.find(":beta/app.py->") != std::string::npos) out.push_back(e);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  const std::string app_source_ =
      "from .utils import fmt\n"
      "from alpha.core import compute, Engine\n"
      "\n"
      "def run():\n"
      "    x = compute()\n"
      "    fmt(x)\n"
      "    local_fn()\n"
      "    shared_thing()\n"
      "    twin()\n"
      "    Engine().start()\n"
      "\n"
      "def local_fn():\n"
      "    return None\n";
  // Engine.start has one candidate, in an imported file: "import".
  const std::vector<std::string> expected_ = {
      "call:beta.app.run->alpha.core.Engine.start:import", "call:beta.app.run->alpha.core.Engine:import",
      "call:beta.app.run->alpha.core.compute:import",      "call:beta.app.run->beta.app.local_fn:local",
      "call:beta.app.run->beta.utils.fmt:import",          "call:beta.app.run->gamma.misc.shared_thing:unique",
      "call:beta.app.run->one.dup.twin:ambiguous",         "import:beta/app.py->alpha.core.Engine:import",
      "import:beta/app.py->alpha.core.compute:import",     "import:beta/app.py->beta.utils.fmt:import",
  };
  IndexerFixture fx;
};

TEST_F(TwoPackageTest, RelativeAndAbsoluteImportsLocalAndUniqueTargets) {
  EXPECT_EQ(app_edges(), expected_);
  EXPECT_TRUE(fx.pending().empty());
}

TEST_F(TwoPackageTest, TargetsThatGoAwayBecomePendingAndBindAgain) {
  // The definitions leave alpha/core.py: the edges into it become pending
  // references of beta/app.py.
  std::string core = "class Engine:\n    def start(self):\n        pass\n\ndef compute():\n    return 1\n";
  fx.write("alpha/core.py", "VALUE = 1\n");
  ASSERT_TRUE(fx.index("alpha/core.py"));
  auto pending = fx.pending();
  std::sort(pending.begin(), pending.end());
  // As a clean pass writes them: the bare calls keep their form.
  EXPECT_EQ(pending, (std::vector<std::string>{"call ():beta.app.run->Engine", "call ():beta.app.run->compute",
                                               "call =Engine():beta.app.run->start", "import:beta/app.py->Engine",
                                               "import:beta/app.py->compute"}));
  // Restored: the pending references bind again with the importing file's
  // imports, as a clean index of the same files binds them.
  fx.write("alpha/core.py", core);
  ASSERT_TRUE(fx.index("alpha/core.py"));
  EXPECT_TRUE(fx.pending().empty());
  EXPECT_EQ(app_edges(), expected_);

  // The file removed from the index the way a pass removes a vanished file;
  // re-indexing the restored file binds everything again.
  auto core_id = *fx.repository().get_file_by_path("alpha/core.py")->id();
  fx.repository().save_incoming_edges_as_pending(core_id);
  fx.repository().delete_symbols_for_file(core_id);
  fx.repository().delete_edges_for_file(core_id);
  fx.repository().delete_file(core_id);
  EXPECT_EQ(fx.pending().size(), 5u);
  ASSERT_TRUE(fx.index("alpha/core.py"));
  EXPECT_TRUE(fx.pending().empty());
  EXPECT_EQ(app_edges().size(), expected_.size());

  // Re-indexing the importing file itself brings the import evidence back.
  fx.write("beta/app.py", app_source_ + "# touched\n");
  ASSERT_TRUE(fx.index("beta/app.py"));
  EXPECT_EQ(app_edges(), expected_);
}

// What a reference binds to depends on every candidate of its name: when
// another file gains or loses one, the edges of that name bind again, as a
// clean index of the same files binds them.
TEST_F(TwoPackageTest, CandidatesThatComeAndGoElsewhereRebindTheEdgesOfTheirName) {
  auto clean_edges = [](const std::vector<std::pair<std::string, std::string>>& files) {
    IndexerFixture clean;
    for (const auto& [rel, text] : files) clean.write(rel, text);
    for (const auto& [rel, text] : files) EXPECT_TRUE(clean.index(rel)) << rel;
    std::vector<std::string> out;
    for (const auto& e : clean.edges()) {
      if (e.find(":beta.app.") != std::string::npos || e.find(":beta/app.py->") != std::string::npos) out.push_back(e);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::pair<std::string, std::string>> files = {
      {"alpha/__init__.py", ""},
      {"alpha/core.py", "class Engine:\n    def start(self):\n        pass\n\ndef compute():\n    return 1\n"},
      {"alpha/util.py", "def helper():\n    return 2\n"},
      {"beta/__init__.py", ""},
      {"beta/utils.py", "def fmt(value):\n    return value\n"},
      {"gamma/misc.py", "def shared_thing():\n    return 3\n"},
      {"one/dup.py", "def twin():\n    pass\n"},
      {"beta/app.py", app_source_},
  };
  // A second shared_thing (in a new file); a twin that was two becomes one.
  const std::string more = "def shared_thing():\n    return 4\n";
  fx.write("delta/more.py", more);
  ASSERT_TRUE(fx.index("delta/more.py"));
  ASSERT_TRUE(fx.run(fx.indexer().delete_file(fx.path("two/dup.py"))));
  files.emplace_back("delta/more.py", more);
  const std::vector<std::string> expected = clean_edges(files);
  ASSERT_NE(expected, expected_);
  EXPECT_EQ(app_edges(), expected);

  // A name that leaves a file that stays, and one that becomes exported.
  fx.write("delta/more.py", "def other_thing():\n    return 4\n");
  ASSERT_TRUE(fx.index("delta/more.py"));
  files.back().second = "def other_thing():\n    return 4\n";
  EXPECT_EQ(app_edges(), clean_edges(files));
}

}  // namespace
}  // namespace zn
