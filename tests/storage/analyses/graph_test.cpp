// The analyses over indexes that the real indexer builds: the fixture
// project tests/data/analyses/ledgerapp (components "services" and "models"
// that import each other, a tests folder, a duplicate pair, unused exported
// and unexported functions) and, when installed, Django's own sources.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "kit/text.hpp"
#include "storage/analyses/fixture.hpp"

namespace zn {
namespace {

namespace fs = std::filesystem;
using testing_support::IndexedProject;
using Strings = std::vector<std::string>;

class LedgerApp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { project_ = new IndexedProject(fs::path(ZN_TESTDATA_DIR) / "analyses" / "ledgerapp"); }
  static void TearDownTestSuite() { delete project_; }
  static Repository& repo() { return project_->repo(); }
  static IndexedProject* project_;
};
IndexedProject* LedgerApp::project_ = nullptr;

Strings fqns(const std::vector<kit::Json>& entries) {
  Strings out;
  for (const auto& e : entries) out.push_back(e["fqn"].get<std::string>());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(LedgerApp, DeadCodeIsTheUnexportedUnusedFunction) {
  const DeadCodePage page = repo().get_dead_code({});
  ASSERT_EQ(page.total_count, 1);
  EXPECT_EQ(page.symbols[0],
            (DeadSymbol{"services.invoice._unused_helper", "_unused_helper", "function", "services/invoice.py", 18}));
  EXPECT_EQ(repo().get_dead_code({.component = "models"}).total_count, 0);
}

TEST_F(LedgerApp, ComponentsDependOnEachOtherInACycle) {
  const auto components = repo().find_circular_dependencies();
  ASSERT_EQ(components.size(), 1u);
  Strings nodes = components[0].nodes;
  std::sort(nodes.begin(), nodes.end());
  EXPECT_EQ(nodes, (Strings{"models", "services"}));
  const auto files = repo().find_circular_dependencies("file");
  ASSERT_EQ(files.size(), 1u);
  nodes = files[0].nodes;
  std::sort(nodes.begin(), nodes.end());
  EXPECT_EQ(nodes, (Strings{"models/accounts.py", "services/invoice.py"}));

  std::set<std::string> pairs;
  for (const auto& d : repo().get_component_dependencies({})) pairs.insert(d.source + "->" + d.target);
  EXPECT_EQ(pairs, (std::set<std::string>{"models->services", "services->models", "tests->services"}));
  const auto dependents = repo().get_file_dependencies("services/invoice.py");
  ASSERT_FALSE(dependents.empty());
  EXPECT_EQ(
      dependents[0],
      kit::json_loads(R"({"file": "tests/test_invoice.py", "symbol": "create_invoice", "kind": "call", "count": 2})"));
}

TEST_F(LedgerApp, ImpactReachesTheTests) {
  const ImpactAnalysis impact = repo().analyze_impact("services.invoice.format_total", 3, true);
  EXPECT_EQ(fqns(impact.direct_callers), (Strings{"models.accounts.post_entry", "services.invoice.create_invoice"}));
  EXPECT_EQ(fqns(impact.transitive_callers),
            (Strings{"tests.test_invoice.test_create_invoice", "tests.test_invoice.test_total_text"}));
  EXPECT_EQ(impact.affected_files, (Strings{"models/accounts.py", "services/invoice.py", "tests/test_invoice.py"}));
  EXPECT_EQ(impact.affected_components, (Strings{"models", "services", "tests"}));
  EXPECT_EQ(impact.affected_tests, (Strings{"tests/test_invoice.py"}));
  EXPECT_GT(impact.impact_score, 0.5);
}

TEST_F(LedgerApp, TestsOfAFileAndCodeOfATest) {
  const kit::Json tests = repo().get_tests_for("services/invoice.py");
  EXPECT_EQ(tests, kit::json_loads(
                       R"({"tests": [{"path": "tests/test_invoice.py", "imported_symbols": [)"
                       R"({"fqn": "services.invoice.create_invoice", "name": "create_invoice", "import_line": 4},)"
                       R"( {"fqn": "services.invoice.create_invoice", "name": "create_invoice", "import_line": 9}],)"
                       R"( "symbols_count": 2, "symbols_truncated": false}], "total_count": 1})"));
  // The accounts are reached only through the invoice.
  EXPECT_EQ(repo().get_tests_for("models/accounts.py")["total_count"], 0);
  EXPECT_EQ(repo().get_tests_for("models/accounts.py", true)["total_count"], 1);
  const kit::Json code = repo().get_code_for_test("tests/test_invoice.py");
  EXPECT_EQ(code["total_count"], 1);
  EXPECT_EQ(code["source_files"][0]["path"], "services/invoice.py");
}

TEST_F(LedgerApp, DuplicatesSimilarAndRelated) {
  const kit::Json duplicates = repo().find_duplicates({});
  ASSERT_EQ(duplicates["total_count"], 1);
  EXPECT_EQ(fqns(duplicates["duplicate_groups"][0]["members"].get<std::vector<kit::Json>>()),
            (Strings{"models.reports.summarize_costs", "models.reports.summarize_sales"}));
  EXPECT_EQ(duplicates["duplicate_groups"][0]["avg_similarity"], 0.71);

  const kit::Json similar = repo().find_similar("models.reports.summarize_sales");
  ASSERT_FALSE(similar["similar"].empty());
  EXPECT_EQ(similar["similar"][0]["fqn"], "models.reports.summarize_costs");
  EXPECT_EQ(similar["similar"][0]["score"], 0.71);

  std::map<std::string, std::string> related;
  const kit::Json found = repo().get_related_files("services\\invoice.py");
  for (const auto& r : found["related"]) {
    related[r["path"].get<std::string>()] = r["relationship"].get<std::string>();
  }
  EXPECT_EQ(related, (std::map<std::string, std::string>{{"tests/test_invoice.py", "test"},
                                                         {"models/accounts.py", "imports"},
                                                         {"services/invoice.yaml", "config"},
                                                         {"services/invoice.ts", "companion"}}));
}

// ---- claims the index can back ---------------------------------------------------------------

// tests/data/analyses/claims: in seven languages, live symbols whose uses
// leave no name the index could bind to them (a method called through a
// receiver, a namesake holding the only edge, a constructor used by `new`, a
// function used as a value, a property accessor) beside symbols that nothing
// uses (one of them named in its own doc comment).
class ClaimsProject : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { project_ = new IndexedProject(fs::path(ZN_TESTDATA_DIR) / "analyses" / "claims"); }
  static void TearDownTestSuite() { delete project_; }
  static Repository& repo() { return project_->repo(); }
  static IndexedProject* project_;
};
IndexedProject* ClaimsProject::project_ = nullptr;

TEST_F(ClaimsProject, OnlySymbolsNothingCouldUseAreClaimedDead) {
  const DeadCodePage page = repo().get_dead_code({});
  Strings claimed;
  for (const DeadSymbol& d : page.symbols) claimed.push_back(d.fqn);
  // A JavaScript call of _never_called does not keep the Python function
  // alive: it could never bind to it.
  EXPECT_EQ(claimed, (Strings{"go.box.box.unusedHelper", "java.box.ListBox.ListBox.Unused", "js.app.unusedJs",
                              "rust.src.lib.dead_fn", "store.cache._never_called"}));
  EXPECT_EQ(page.total_count, 5);
}

TEST_F(ClaimsProject, TheAnswerNamesWhatWasLeftOutAndWhy) {
  const DeadCodePage page = repo().get_dead_code({});
  // (language, kinds, symbols, whether the reason is the text of the
  // directory rather than the kind).
  using Entry = std::tuple<std::string, Strings, int64_t, bool>;
  std::vector<Entry> left_out;
  for (const DeadCodeLeftOut& entry : page.left_out) {
    EXPECT_FALSE(entry.reason.empty()) << entry.language;
    left_out.emplace_back(entry.language, entry.kinds, entry.symbols,
                          entry.reason.find("stands in the text") != std::string::npos);
  }
  // The Go function used as a value in another file of its package, and the
  // Python property accessor, have no reference, but their names stand in
  // their directories' text.
  EXPECT_EQ(left_out, (std::vector<Entry>{{"go", {"method"}, 1, false},
                                          {"go", {"function"}, 1, true},
                                          {"java", {"method"}, 3, false},
                                          {"javascript", {"class", "method"}, 2, false},
                                          {"php", {"method"}, 1, false},
                                          {"python", {"function"}, 1, true},
                                          {"ruby", {"method"}, 1, false},
                                          {"rust", {"method"}, 2, false}}));
  EXPECT_TRUE(repo().get_dead_code({.component = "nowhere"}).left_out.empty());
}

// tests/data/analyses/entrypoints: functions that no code calls but the
// runtime or the test runner does, by convention (Go's init; Rust test,
// bench, runtime and linker attributes in their forms: several on one item,
// over several lines, with comments, under cfg_attr, on the item's own
// line; Python's Enum and IPython hooks; a Rust impl of a type declared
// elsewhere), beside functions that nothing calls in forms that look alike
// (a doc comment naming #[test], an attribute no runtime calls by, a module's
// inner attribute), and a Go testdata folder.
class EntryPointsProject : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    project_ = new IndexedProject(fs::path(ZN_TESTDATA_DIR) / "analyses" / "entrypoints");
  }
  static void TearDownTestSuite() { delete project_; }
  static Repository& repo() { return project_->repo(); }
  static IndexedProject* project_;
};
IndexedProject* EntryPointsProject::project_ = nullptr;

TEST_F(EntryPointsProject, WhatTheRuntimeCallsIsNeverClaimed) {
  const DeadCodePage page = repo().get_dead_code({});
  Strings claimed;
  for (const DeadSymbol& d : page.symbols) claimed.push_back(d.fqn);
  // A testdata folder means nothing outside Go.
  EXPECT_EQ(claimed, (Strings{"go.pkg.pkg.unusedGo", "py.hooks._really_unused", "py.testdata.data._data_helper",
                              "rust.src.lib.truly_dead", "rust.src.lib.doc_mentions_test",
                              "rust.src.lib.tests.unused_test_helper"}));
  // The Go testdata folder's symbols, of every kind, are said to be left out.
  const auto testdata = std::find_if(page.left_out.begin(), page.left_out.end(), [](const DeadCodeLeftOut& entry) {
    return entry.reason.find("testdata") != std::string::npos;
  });
  ASSERT_NE(testdata, page.left_out.end());
  EXPECT_EQ(testdata->language, "go");
  EXPECT_EQ(testdata->kinds, (Strings{"function", "method", "type"}));
  EXPECT_EQ(testdata->symbols, 3);
  // The other Go method is not in the testdata folder: none is left out for its kind.
  for (const DeadCodeLeftOut& entry : page.left_out) {
    if (entry.language == "go" && &entry != &*testdata) ADD_FAILURE() << entry.reason;
  }
}

// ---- Django -------------------------------------------------------------------------------

// (module file, name) of every single-line "from <module> import a, b as c"
// in the tree, the module turned into its file path.
std::set<std::pair<std::string, std::string>> imported_names(const fs::path& root) {
  std::set<std::pair<std::string, std::string>> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".py") continue;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      const std::string text = kit::strip(line);
      if (!text.starts_with("from ") || text.find(" import ") == std::string::npos ||
          text.find('(') != std::string::npos)
        continue;
      std::string module = text.substr(5, text.find(" import ") - 5);
      std::replace(module.begin(), module.end(), '.', '/');
      for (std::string name : kit::split(text.substr(text.find(" import ") + 8), ",")) {
        name = kit::strip(name);
        if (auto as = name.find(" as "); as != std::string::npos) name = name.substr(0, as);
        out.insert({module + ".py", name});
        out.insert({module + "/__init__.py", name});
      }
    }
  }
  return out;
}

TEST(DjangoDeadCode, ImportedFunctionsAreNotDead) {
  const fs::path django = "/usr/lib/python3/dist-packages/django";
  if (!fs::exists(django / "utils" / "regex_helper.py")) {
    GTEST_SKIP() << "Django's sources are not installed (apt-get install python3-django)";
  }
  // Django's utils and core packages: 145 modules that import one another.
  testing_support::TempDir tree;
  fs::create_directories(tree.path() / "django");
  fs::copy_file(django / "__init__.py", tree.path() / "django" / "__init__.py");
  for (const char* package : {"utils", "core"}) {
    fs::copy(django / package, tree.path() / "django" / package,
             fs::copy_options::recursive | fs::copy_options::skip_symlinks);
  }
  for (auto it = fs::recursive_directory_iterator(tree.path()); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file() && it->path().extension() != ".py") {
      fs::remove(it->path());
    }
  }
  IndexedProject project(tree.path());
  const DeadCodePage dead = project.repo().get_dead_code({.limit = 100000});
  const auto imported = imported_names(project.root());
  ASSERT_TRUE(imported.count({"django/utils/regex_helper.py", "_lazy_re_compile"}));
  Strings wrongly_dead;
  for (const DeadSymbol& d : dead.symbols) {
    if (imported.count({d.file, d.name})) wrongly_dead.push_back(d.fqn);
  }
  EXPECT_EQ(wrongly_dead, Strings{});
  for (const DeadSymbol& d : dead.symbols) EXPECT_NE(d.name, "_lazy_re_compile");
  std::cerr << "django utils+core: " << dead.total_count << " dead symbols\n";
}

}  // namespace
}  // namespace zn
