// Recommended tests say where their change set came from: the working tree,
// or the diff against the base branch asked for (compared only when the
// working tree has no changes, and said so when it has). The project's own
// files (the index folder, the wiki's pages) are never a change: an
// untracked wiki would otherwise keep the base branch from ever being
// compared.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "toolserver/toolserver_fixture.hpp"

namespace zn {
namespace {

using kit::Json;
using testing::write_file;

class RecommendedChangesTest : public testing::ToolServerFixture {
 protected:
  void git(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"git", "-c", "user.name=t", "-c", "user.email=t@example.com"};
    argv.insert(argv.end(), args.begin(), args.end());
    const CapturedRun r = run_captured(argv, root_, 60.0);
    ASSERT_EQ(r.returncode, 0) << r.stderr_bytes;
  }
};

TEST_F(RecommendedChangesTest, TheAnswerSaysWhichChangesItAnalysed) {
  // A test of pkg/b.py, and a feature branch that changes pkg/b.py.
  write_file(root_ / "tests" / "test_b.py", "from pkg.b import Gamma\n\ndef test_gamma():\n    Gamma().delta()\n");
  git({"add", "-A"});
  git({"commit", "-q", "-m", "a test"});
  git({"checkout", "-q", "-b", "feature"});
  write_file(root_ / "pkg" / "b.py", "class Gamma:\n    def delta(self):\n        return 3\n");
  git({"commit", "-q", "-am", "change b"});
  ASSERT_EQ(reindex({{"clear_existing", true}})["status"], "accepted");
  // The project's own files, untracked: the index beside its report, and a
  // built wiki.
  write_file(data_dir() / "REPORT.md", "# report\n");
  write_file(root_ / "memory" / "zevo-dezu" / "feature" / "overview.md", "# Overview\n");
  write_file(root_ / "memory" / "zevo-dezu" / "steering.yaml", "pages: []\n");

  struct Case {
    const char* name;
    Json arguments;
    std::function<void()> before = nullptr;
    std::optional<std::string> changes_from;
    std::optional<std::string> base_branch = std::nullopt;
    bool noted = false;
    int64_t analysed = 0;
  };
  const std::vector<Case> cases = {
      {"base branch, clean tree but for the project's files",
       {{"action", "recommended"}, {"base_branch", "main"}},
       nullptr,
       "base_branch",
       "main",
       false,
       1},
      {"no base branch, clean tree", {{"action", "recommended"}}, nullptr, "working_tree", std::nullopt, false, 0},
      {"base branch, a changed file in the tree",
       {{"action", "recommended"}, {"base_branch", "main"}},
       [&] { write_file(root_ / "a.py", "def alpha():\n    return 2\n"); },
       "working_tree",
       std::nullopt,
       true,
       1},
      {"no base branch, a changed file in the tree",
       {{"action", "recommended"}},
       nullptr,
       "working_tree",
       std::nullopt,
       false,
       1},
      {"changed files given",
       {{"action", "recommended"}, {"changed_files", Json::array({"pkg/b.py"})}, {"base_branch", "main"}},
       nullptr,
       std::nullopt,
       std::nullopt,
       false,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    const Json answer = call("tests", c.arguments);
    const std::string text = kit::json_dumps(answer);
    EXPECT_FALSE(answer.contains("error")) << text;
    EXPECT_EQ(answer.value("changed_files_analyzed", int64_t{0}), c.analysed) << text;
    if (c.changes_from) {
      EXPECT_EQ(answer.value("changes_from", ""), *c.changes_from) << text;
    } else {
      EXPECT_FALSE(answer.contains("changes_from")) << text;
    }
    EXPECT_EQ(answer.contains("base_branch"), c.base_branch.has_value()) << text;
    if (c.base_branch) {
      EXPECT_EQ(answer.value("base_branch", ""), *c.base_branch) << text;
    }
    EXPECT_EQ(answer.contains("note"), c.noted) << text;
    if (c.noted) {
      EXPECT_NE(answer.value("note", "").find("base_branch 'main'"), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("memory/"), std::string::npos) << text;
    if (c.analysed == 1 && !c.arguments.contains("changed_files") && c.changes_from == "base_branch") {
      ASSERT_EQ(answer["tests"].size(), 1u) << text;
      EXPECT_EQ(answer["tests"][0]["path"], "tests/test_b.py") << text;
    }
  }
}

}  // namespace
}  // namespace zn
