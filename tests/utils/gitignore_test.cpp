// The ignore-pattern matcher: a table of git's rules, and the same verdicts as
// git's own check-ignore for a larger set of patterns and paths.
#include "utils/gitignore.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "utils/git_fixture.hpp"
#include "utils/gitkit.hpp"

namespace zn {
namespace {

using zn::testing::GitRepo;

const ::testing::Environment* const git_isolation = ::testing::AddGlobalTestEnvironment(new zn::testing::GitIsolation);

TEST(GitIgnoreTest, RulesTable) {
  struct Case {
    std::vector<std::string> lines;
    std::string path;
    bool ignored;
  } cases[] = {
      // Blank lines and comments match nothing; "\#" is a literal "#".
      {{"", "# x.py", "   "}, "x.py", false},
      {{"\\#x"}, "#x", true},
      // Unanchored patterns match the last component at any depth.
      {{"*.log"}, "a/b/c.log", true},
      {{"*.log"}, "c.log.txt", false},
      // A directory pattern matches directories only, and what is below them.
      {{"gen/"}, "gen/", true},
      {{"gen/"}, "gen", false},
      {{"gen/"}, "src/gen/x.py", true},
      // A slash anchors at the root.
      {{"/top.txt"}, "top.txt", true},
      {{"/top.txt"}, "sub/top.txt", false},
      {{"docs/*.md"}, "docs/a.md", true},
      {{"docs/*.md"}, "docs/sub/a.md", false},
      {{"docs/*.md"}, "x/docs/a.md", false},
      // "*" and "?" stop at "/", "**" crosses levels as a whole component.
      {{"a/*/c"}, "a/b/c", true},
      {{"a/*/c"}, "a/b/x/c", false},
      {{"a/**/c"}, "a/c", true},
      {{"a/**/c"}, "a/b/x/c", true},
      {{"**/cache"}, "cache", true},
      {{"**/cache"}, "p/q/cache/file", true},
      {{"out/**"}, "out/x/y", true},
      {{"out/**"}, "out/", false},
      {{"a**b"}, "axxb", true},
      {{"a**b"}, "ax/xb", false},
      {{"?.c"}, "a.c", true},
      {{"?.c"}, "ab.c", false},
      // Brackets: ranges, negation, classes; never "/".
      {{"f[0-9].c"}, "f7.c", true},
      {{"f[!0-9].c"}, "f7.c", false},
      {{"f[!0-9].c"}, "fx.c", true},
      {{"f[[:upper:]].c"}, "fQ.c", true},
      {{"f[[:upper:]].c"}, "fq.c", false},
      {{"a[/]b"}, "a/b", false},
      {{"f[x"}, "f[x", false},
      {{"f[[:bogus:]]"}, "fa", false},
      // Negation: the last matching pattern decides...
      {{"*.log", "!keep.log"}, "keep.log", false},
      {{"!keep.log", "*.log"}, "keep.log", true},
      {{"sub/*", "!sub/inc/"}, "sub/inc/x.py", false},
      {{"sub/*", "!sub/inc/"}, "sub/other.py", true},
      // ...but nothing comes back from below an ignored directory.
      {{"gen/", "!gen/keep.py"}, "gen/keep.py", true},
      // Trailing blanks drop unless escaped; "\!" is a literal "!".
      {{"name  "}, "name", true},
      {{"name\\ "}, "name ", true},
      {{"\\!bang"}, "!bang", true},
      {{"!"}, "x", false},
      // Case-sensitive; CRLF lines work.
      {{"*.LOG"}, "a.log", false},
      {{"*.tmp\r"}, "a.tmp", true},
  };
  for (const auto& c : cases) {
    GitIgnore matcher(c.lines);
    EXPECT_EQ(matcher.is_ignored(c.path), c.ignored) << ::testing::PrintToString(c.lines) << " on " << c.path;
  }
}

TEST(GitIgnoreTest, PathologicalPatternsStayFast) {
  GitIgnore matcher({"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", "**/**/**/**/**/**/**/**/**/**/z"});
  std::string long_name(4000, 'a');
  EXPECT_FALSE(matcher.is_ignored(long_name));
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "d/";
  EXPECT_FALSE(matcher.is_ignored(deep + "y"));
  EXPECT_TRUE(matcher.is_ignored(deep + "z"));
}

// Every verdict equals git's own for the same root .gitignore.
TEST(GitIgnoreTest, AgreesWithGitCheckIgnore) {
  std::vector<std::string> lines = {
      "# generated",      "gen/",        "!gen/keep.py", "*.log",      "!important.log", "/root_only.txt",
      "docs/*.md",        "!docs/keep/", "foo/**/bar",   "**/cache",   "build/**",       "\\#hash",
      "\\!bang",          "trail  ",     "a[0-9].c",     "sub/*",      "!sub/inc/",      "x?z",
      "deep/**/*.tmp",    "*.py[cod]",   "!*.pyc",       "vendor/",    "/vendor/keep/",  "lib/**/",
      "[[:digit:]]*.txt", "spa\\ ce",    "a/*/b/",       "**/node/**", "weird[",         "*~",
  };
  // Files only, created on disk: git judges a path's directories by what it
  // finds there.
  std::vector<std::string> paths = {
      "gen/keep.py",
      "gen/x.py",
      "x/gen/y.py",
      "a.log",
      "dir/important.log",
      "important.log",
      "root_only.txt",
      "d/root_only.txt",
      "docs/a.md",
      "docs/x/a.md",
      "docs/keep/a.md",
      "foo/bar",
      "foo/a/b/bar",
      "x/cache/z",
      "cache",
      "build/x",
      "#hash",
      "!bang",
      "trail",
      "trail  ",
      "a1.c",
      "ab.c",
      "sub/inc/x.py",
      "sub/y.py",
      "xyz",
      "x/z",
      "xy/z",
      "deep/a.tmp",
      "deep/q/r/a.tmp",
      "m.pyc",
      "m.pyo",
      "m.py",
      "vendor/a.js",
      "vendor/keep/a.js",
      "lib/x/y.py",
      "lib/y.py",
      "9lives.txt",
      "nine.txt",
      "spa ce",
      "spa\\ ce",
      "a/q/b/c.py",
      "a/q/c.py",
      "p/node/x.js",
      "node/x.js",
      "weird[",
      "file~",
      "dir~/f",
  };
  GitRepo repo;
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  repo.write(".gitignore", text);
  for (const auto& p : paths) repo.write(p, "x");
  std::string input;
  for (const auto& p : paths) input += p + std::string(1, '\0');
  auto run = run_git_raw(repo.root(), {"check-ignore", "-z", "--no-index", "--stdin"}, 30.0, input);
  ASSERT_TRUE(run.returncode == 0 || run.returncode == 1) << run.stderr_bytes;
  std::set<std::string> git_ignored;
  size_t start = 0;
  for (size_t i = 0; i < run.stdout_bytes.size(); ++i) {
    if (run.stdout_bytes[i] == '\0') {
      if (i > start) git_ignored.insert(run.stdout_bytes.substr(start, i - start));
      start = i + 1;
    }
  }
  ASSERT_FALSE(git_ignored.empty());
  GitIgnore matcher(lines);
  for (const auto& p : paths) {
    EXPECT_EQ(matcher.is_ignored(p), git_ignored.count(p) == 1) << p;
  }
}

}  // namespace
}  // namespace zn
