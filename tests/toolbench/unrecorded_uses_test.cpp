// The reference answers (symbol references and callers, quality impact) over
// code whose uses the index records in some forms only (a PHP static call,
// a Go method called through a value, an exported Go function called from
// another package, Rust method and path calls, a Java method called on a
// variable, a field read as a value): each such target is said to be
// left out of the answer in dead code's words, through the one dispatch
// entry, over an index the real indexer built from tests/data/analyses/uses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/analyses/fixture.hpp"
#include "toolbench/toolbench.hpp"

namespace zn {
namespace {

using kit::Json;
using testing_support::IndexedProject;

class UnrecordedUses : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    project_ = new IndexedProject(std::filesystem::path(ZN_TESTDATA_DIR) / "analyses" / "uses");
  }
  static void TearDownTestSuite() {
    delete project_;
    project_ = nullptr;
  }
  static Json call(const std::string& tool, const Json& arguments) {
    ToolContext context{project_->repo(), project_->root()};
    return dispatch_tool(context, tool, arguments);
  }
  static IndexedProject* project_;
};

IndexedProject* UnrecordedUses::project_ = nullptr;

TEST_F(UnrecordedUses, EveryReferenceAnswerSaysWhatItCannotSee) {
  struct Case {
    std::string fqn;
    std::string language;  // "": the uses are recorded, nothing is left out
    std::string kind;
    std::string reason_holds;
  };
  const std::vector<Case> cases = {
      {"php.Utils.Utils.substr", "php", "method", "PHP names are name nodes"},
      {"go.text.text.Write", "go", "method", "x.M()"},
      {"go.text.text.Upper", "go", "function", "pkg.F()"},  // called from another package
      {"rust.src.lib.Counter.bump", "rust", "method", "x.m()"},
      {"rust.src.lib.api", "rust", "function", "m::f()"},  // called as crate::api()
      {"java.app.Parser.Parser.parse", "java", "method", "obj.run()"},
      {"rust.src.lib.Counter.n", "rust", "variable", "as a value"},  // a field
      // Called by their bare names, as their own package or module does.
      {"go.text.text.lower", "", "", ""},
      {"rust.src.lib.helper", "", "", ""},
      {"py.mod._check", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fqn);
    const Json answers[] = {
        call("symbol", {{"action", "references"}, {"fqn", c.fqn}}),
        call("symbol", {{"action", "callers"}, {"fqn", c.fqn}}),
        call("quality", {{"action", "impact"}, {"fqn", c.fqn}}),
    };
    for (const Json& answer : answers) {
      EXPECT_FALSE(answer.contains("error")) << answer.dump();
      if (c.language.empty()) {
        EXPECT_FALSE(answer.contains("left_out")) << answer.dump();
        continue;
      }
      ASSERT_TRUE(answer.contains("left_out")) << answer.dump();
      ASSERT_EQ(answer["left_out"].size(), 1u) << answer.dump();
      const Json& entry = answer["left_out"][0];
      EXPECT_EQ(entry["language"], c.language);
      EXPECT_EQ(entry["kinds"], Json::array({c.kind}));
      EXPECT_NE(entry["reason"].get<std::string>().find(c.reason_holds), std::string::npos) << entry.dump();
    }
    // What is recorded is found: each of these has a caller.
    if (c.language.empty()) {
      EXPECT_EQ(answers[1]["total_count"], 1) << answers[1].dump();
    }
  }
  // A name the index does not hold is not found, and nothing is said left out.
  const Json missing = call("symbol", {{"action", "references"}, {"fqn", "no.such.name"}});
  EXPECT_EQ(missing["error"], "Symbol not found: no.such.name");
  EXPECT_FALSE(missing.contains("left_out"));
}

}  // namespace
}  // namespace zn
