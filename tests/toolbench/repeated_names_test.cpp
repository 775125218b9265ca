// Definitions that share a qualified name within their file, through the
// tools an agent calls: each is found, listed, traced, and its calls seen,
// over an index the real indexer built; and the types that get vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kit/json.hpp"
#include "runtime/loop.hpp"
#include "storage/repository/repository.hpp"
#include "storage/storage_fixture.hpp"
#include "toolbench/toolbench.hpp"
#include "workers/contextforge/contextforge.hpp"
#include "workers/indexer/indexer.hpp"

namespace zn {
namespace {

using kit::Json;
using testing_support::TempDir;

// One index over four small sources, each defining some name twice within a file. The first
// definition keeps the plain qualified name and the second gets the mark "#2". The index is built
// once, and the tests only query it.
class RepeatedNamesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // The method of T and the free function both become p.Run. Only the second has a doc comment
    // and calls helper, which is how the tests tell them apart.
    write("p.go",
          "package p\n\ntype T struct{}\n\nfunc (t *T) Run() {}\n\n// Run runs alone.\nfunc Run() {\n\thelper()\n}\n\n"
          "func helper() {}\n");
    // Here a field and a method share the name a.Arg.long; the field comes first, so the method is
    // the one marked "#2".
    write("a.rs", "struct Arg {\n    long: u8,\n}\n\nimpl Arg {\n    fn long(&self) {\n        check();\n    }\n}\n\n"
                  "fn check() {}\n");
    write("O.java",
          "class O {\n  static O of(int a) { return null; }\n  static O of(String b) {\n    return build(b);\n  }\n"
          "  static O build(String b) { return null; }\n}\n");
    // A Ruby class opened twice. The mark carries over to what the second body holds, so its
    // method is lib.b.Base#2.two.
    write("lib/b.rb", "class Root\nend\n\nclass Base < Root\n  def go; end\nend\n\nclass Base < Root\n  def two\n"
                      "    self.go\n  end\nend\n");
    // release() hands ownership to the raw static pointer, so TearDownTestSuite has to delete it.
    repo_ = create_repository(dir_->path() / "memory" / "codebase-index" / "index.db").release();
    std::vector<std::filesystem::path> files;
    for (const char* name : {"p.go", "a.rs", "O.java", "lib/b.rb"}) files.push_back(dir_->path() / name);
    Indexer indexer(*repo_, dir_->path());
    rt::Loop loop;
    const IndexStats& stats = loop.run_until_complete(indexer.full_index(files, false));
    // Stops at the cause: a source that failed to index would otherwise only show as missing names
    // in the tests below.
    ASSERT_EQ(stats.errors, 0);
  }
  static void TearDownTestSuite() {
    // The database file lies inside the temporary folder, so the repository is closed and deleted
    // before the folder goes.
    repo_->close();
    delete repo_;
    delete dir_;
  }
  static void write(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories((dir_->path() / rel).parent_path());
    // Binary mode keeps each line end as the single byte given, with no platform translation.
    std::ofstream(dir_->path() / rel, std::ios::binary) << text;
  }

  static Json call(const std::string& tool, const Json& arguments) {
    ContextBuilder contextforge(*repo_);
    ToolContext context{*repo_, dir_->path()};
    // The context holds only a pointer to the builder, so the builder must live until
    // dispatch_tool returns; both are locals of this call.
    context.contextforge = &contextforge;
    return dispatch_tool(context, tool, arguments);
  }

  // The fqn of each item of a list in the answer.
  static std::vector<std::string> fqns(const Json& items) {
    std::vector<std::string> out;
    for (const Json& item : items) out.push_back(item.at("fqn").get<std::string>());
    // Sorted so that the tests do not depend on the order of an answer. Expected lists must
    // therefore be in byte order, capitals first: "p.T" stands before "p.helper". Duplicates stay
    // and would fail a comparison.
    std::sort(out.begin(), out.end());
    return out;
  }

  static TempDir* dir_;
  static Repository* repo_;
};

TempDir* RepeatedNamesTest::dir_ = nullptr;
Repository* RepeatedNamesTest::repo_ = nullptr;

using Names = std::vector<std::string>;

TEST_F(RepeatedNamesTest, EveryDefinitionIsFoundAndListed) {
  struct Case {
    const char* name;
    Names fqns;
  } cases[] = {
      {"Run", {"p.Run", "p.Run#2"}},
      {"long", {"a.Arg.long", "a.Arg.long#2"}},
      {"of", {"O.O.of", "O.O.of#2"}},
      {"Base", {"lib.b.Base", "lib.b.Base#2"}},
      // Written qualified as the code spells it: every definition of the
      // name, or the one its mark names.
      {"O.of", {"O.O.of", "O.O.of#2"}},
      {"O::of", {"O.O.of", "O.O.of#2"}},
      {"O.of#2", {"O.O.of#2"}},
      {"Arg::long#2", {"a.Arg.long#2"}},
      {"p.Run#2", {"p.Run#2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json found = call("search", {{"action", "definition"}, {"query", c.name}});
    ASSERT_TRUE(found.contains("definitions")) << found.dump();
    EXPECT_EQ(fqns(found.at("definitions")), c.fqns);
  }
  const Json listed = call("file", {{"action", "symbols"}, {"path", "p.go"}});
  ASSERT_TRUE(listed.contains("symbols")) << listed.dump();
  EXPECT_EQ(fqns(listed.at("symbols")), (Names{"p.Run", "p.Run#2", "p.T", "p.helper"}));
  const Json detail = call("symbol", {{"action", "detail"}, {"fqn", "p.Run#2"}});
  // A missing member becomes null and prints as "null" instead of throwing. The expected text
  // includes quotes because dump() writes JSON.
  EXPECT_EQ(detail.value("kind", Json()).dump(), "\"function\"") << detail.dump();
  EXPECT_EQ(detail.value("docstring", Json()).dump(), "\"Run runs alone.\"") << detail.dump();
}

TEST_F(RepeatedNamesTest, TheirCallsAndFramesAreTheirs) {
  // In each source only the second definition makes the call, or holds the method that does, so
  // exactly one caller is expected. A call credited to the plain name would show as p.Run instead
  // of p.Run#2.
  struct Case {
    const char* callee;
    const char* caller;
  } cases[] = {
      {"p.helper", "p.Run#2"},
      {"a.check", "a.Arg.long#2"},
      {"O.O.build", "O.O.of#2"},
      {"lib.b.Base.go", "lib.b.Base#2.two"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.callee);
    const Json callers = call("symbol", {{"action", "callers"}, {"fqn", c.callee}});
    ASSERT_TRUE(callers.contains("callers")) << callers.dump();
    EXPECT_EQ(fqns(callers.at("callers")), Names{c.caller});
  }
  const Json traced = call("context", {{"action", "trace"}, {"trace", "p.Run()\n\t/src/p.go:9 +0x1d\n"}});
  ASSERT_TRUE(traced.contains("matches")) << traced.dump();
  ASSERT_EQ(traced.at("matches").size(), 1u) << traced.dump();
  EXPECT_EQ(traced.at("matches")[0].at("symbol").at("fqn"), "p.Run#2") << traced.dump();

  // Asked for the second Base by its mark; its own "< Root" must be linked, not just that of the
  // first.
  const Json hierarchy = call("symbol", {{"action", "hierarchy"}, {"fqn", "lib.b.Base#2"}, {"direction", "ancestors"}});
  ASSERT_TRUE(hierarchy.contains("ancestors")) << hierarchy.dump();
  EXPECT_EQ(fqns(hierarchy.at("ancestors")), Names{"lib.b.Root"});
}

TEST_F(RepeatedNamesTest, TypesCountAmongTheSymbolsThatGetVectors) {
  // p.go: T, both Run and helper; a.rs: Arg, long#2, check; O.java: O and its
  // three methods; lib/b.rb: Root, both Base, go, two.
  const EmbeddingCoverage coverage = repo_->symbol_embedding_coverage("any-model");
  // 16 in all. The field a.Arg.long is a symbol too but is not counted, which is why a.rs adds 3
  // and not 4.
  EXPECT_EQ(coverage.total, 4 + 3 + 4 + 5);
  EXPECT_EQ(coverage.embedded, 0);
  // The limit of 100 is well above the 16 symbols, so p.T cannot be missing merely because the
  // list was cut.
  const std::vector<Symbol> pending = repo_->get_symbols_without_embedding("any-model", 100);
  EXPECT_TRUE(std::any_of(pending.begin(), pending.end(), [](const Symbol& s) { return s.fqn() == "p.T"; }));
}

}  // namespace
}  // namespace zn
