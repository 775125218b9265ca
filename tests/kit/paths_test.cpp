// Glob matching and normpath: the exact answers the skip rules, the log
// clean-up and agents' file patterns rely on.
#include "kit/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "utils/temp_dir.hpp"

namespace zn::kit {
namespace {

const std::vector<std::string> kNames = {"a.py",
                                         "src/x/a.py",
                                         "abc",
                                         "axbxc",
                                         "ac",
                                         "dx",
                                         "ax",
                                         "-x",
                                         "]",
                                         "[",
                                         "z",
                                         "a",
                                         "-",
                                         "b",
                                         ".py",
                                         "foo/bar.py",
                                         "a/b",
                                         "[a",
                                         "xb",
                                         "x^",
                                         "x[",
                                         "\\",
                                         "&",
                                         "src/a/test_b.py",
                                         "src/a/b/test_c.py",
                                         "service.log.1",
                                         "service.log",
                                         "!]",
                                         "]]",
                                         "\xC3\xA9"
                                         "a",
                                         "\xC3\xA9",
                                         "x9",
                                         "a\nb",
                                         "^"};

// A name missing from the set is an expected miss, so an empty set says that the pattern matches
// none of kNames.
struct GlobCase {
  const char* pattern;
  std::set<std::string> matches;  // the names of kNames that match
};

const GlobCase kGlobCases[] = {
    {"*.py", {"a.py", "src/x/a.py", ".py", "foo/bar.py", "src/a/test_b.py", "src/a/b/test_c.py"}},
    {"a*b*c", {"abc", "axbxc"}},
    {"[!a-c]x", {"dx", "-x"}},
    {"[]]", {"]"}},
    {"[z-a]", {}},
    {"[a-z-a]", {"z", "a", "-", "b"}},
    {"[a-]", {"a", "-"}},
    {"[!]", {}},
    {"**/*.py", {"src/x/a.py", "foo/bar.py", "src/a/test_b.py", "src/a/b/test_c.py"}},
    {"a?b", {"a/b", "a\nb"}},
    {"[a", {"[a"}},
    {"x[^b]", {"xb", "x^"}},
    {"[\\]", {"\\"}},
    {"[a&&b]", {"a", "b", "&"}},
    {"src/*/test_*.py", {"src/a/test_b.py", "src/a/b/test_c.py"}},
    {"*.log.*", {"service.log.1"}},
    {"[!]]", {"[", "z", "a", "-", "b", "\\", "&", "\xC3\xA9", "^"}},
    {"[^a]", {"a", "^"}},
    {"\xC3\xA9?",
     {"\xC3\xA9"
      "a"}},
    {"*[0-9]", {"service.log.1", "x9"}},
};

TEST(Fnmatch, ReferenceTable) {
  for (const auto& c : kGlobCases) {
    for (const auto& name : kNames) {
      const bool expected = c.matches.count(name) > 0;
      EXPECT_EQ(fnmatchcase(name, c.pattern), expected) << "name '" << name << "' pattern '" << c.pattern << "'";
      EXPECT_EQ(fnmatch(name, c.pattern), expected);
    }
    // Compiled once, matched many times: the same answers.
    const CompiledGlob compiled(c.pattern);
    for (const auto& name : kNames) EXPECT_EQ(compiled.matches(name), c.matches.count(name) > 0) << c.pattern;
  }
  EXPECT_TRUE(fnmatchcase("", "*"));
  EXPECT_FALSE(fnmatchcase("", "?"));
  EXPECT_FALSE(fnmatchcase("A.PY", "*.py"));  // case-sensitive
}

TEST(Fnmatch, TranslateTextAndAgreement) {
  struct Case {
    const char* pattern;
    const char* regex;
  };
  // Only the end is anchored, so these texts must be run with match, not search. (?s:) lets "."
  // take a newline. Each star but the last becomes an atomic group that settles on the earliest
  // place of the next fixed part: "a*b*c" gives (?>.*?b) and then .*c. The earliest place leaves
  // the most text for the rest, so nothing is lost by never going back. A run of stars counts as
  // one, and (?!) can never match.
  const Case cases[] = {
      {"*.py", R"((?s:.*\.py)\Z)"},
      {"a*b*c", R"((?s:a(?>.*?b).*c)\Z)"},
      {"[!a-c]x", R"((?s:[^a-c]x)\Z)"},
      {"[]]", R"((?s:[]])\Z)"},
      {"[z-a]", R"((?s:(?!))\Z)"},
      {"[a-z-a]", R"((?s:[a-z\-a])\Z)"},
      {"[a-]", R"((?s:[a\-])\Z)"},
      {"[!]", R"((?s:\[!\])\Z)"},
      {"*", R"((?s:.*)\Z)"},
      {"**/*.py", R"((?s:(?>.*?/).*\.py)\Z)"},
      {"a?b", R"((?s:a.b)\Z)"},
      {"[a", R"((?s:\[a)\Z)"},
      {"x[^b]", R"((?s:x[\^b])\Z)"},
      {"[\\]", R"((?s:[\\])\Z)"},
      {"[a&&b]", R"((?s:[a\&\&b])\Z)"},
  };
  for (const auto& c : cases) EXPECT_EQ(fnmatch_translate(c.pattern), c.regex) << c.pattern;
}

TEST(Fnmatch, LongNamesStayFast) {
  // Many stars over a long non-matching name: no exponential backtracking.
  const std::string name(20000, 'a');
  // The name has no "b", so a matcher that retried each placement of the stars would go through a
  // huge number of them before giving up. No time is asserted; such a matcher would show as a test
  // that hangs.
  EXPECT_FALSE(fnmatchcase(name, "*a*a*a*a*a*a*a*a*b"));
  EXPECT_TRUE(fnmatchcase(name + "b", "*a*a*a*a*a*a*a*a*b"));
}

TEST(Normpath, ReferenceTable) {
  struct Case {
    const char* path;
    const char* expected;
  };
  // The answer comes from the text alone: "a/../b" is "b" whether or not "a" exists. Exactly two
  // leading slashes are kept, but three become one. A ".." is dropped at the root and kept at the
  // start of a relative path. In "foo/bar/../../../baz/." two of the ".." cancel bar and foo, the
  // third stays, and the result is "../baz".
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "//"},
      {"///", "/"},
      {"a/./b", "a/b"},
      {"a/../b", "b"},
      {"../a", "../a"},
      {"/../a", "/a"},
      {"a/b/..", "a"},
      {"a//b/", "a/b"},
      {"//a/../b", "//b"},
      {"./", "."},
      {"a/b/../../..", ".."},
      {"/a/b/../../../c", "/c"},
      {"foo/bar/../../../baz/.", "../baz"},
  };
  for (const auto& c : cases) EXPECT_EQ(normpath(c.path), c.expected) << c.path;
}

TEST(HomeDirectory, EnvironmentFirstThenPasswordDatabase) {
  {
    zn::testing::ScopedEnv home("HOME", "/some/where");
    EXPECT_EQ(home_directory(), std::filesystem::path("/some/where"));
  }
  const struct passwd* pw = ::getpwuid(::getuid());
  // A user id without a passwd entry gives null; the test stops here instead of reading pw_dir
  // through it.
  ASSERT_NE(pw, nullptr);
  // A missing HOME and an empty one must both lead to the passwd entry; an empty value is not
  // taken as a path.
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    zn::testing::ScopedEnv home("HOME", value);
    EXPECT_EQ(home_directory(), std::filesystem::path(pw->pw_dir));
  }
}

}  // namespace
}  // namespace zn::kit
