// The file listing with prefix, glob and component filters.
#include <gtest/gtest.h>

#include "kit/paths.hpp"
#include "storage/navigation_fixture.hpp"

namespace zn {
namespace {

using testing_support::json_strings;
using testing_support::NavigationTest;
using testing_support::StatementCounter;
using Names = std::vector<std::string>;

TEST(GlobHelpers, BracketValidatorTexts) {
  // Brackets are balanced by nesting depth: "[[a]" opens two and closes one, so it is unclosed,
  // while "[[a]]" passes. The whole message is compared, position included; nullopt means the
  // pattern is accepted.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"a]", "INVALID_PATTERN: Unmatched ']' at position 1"},
      {"]a[", "INVALID_PATTERN: Unmatched ']' at position 0"},  // the first rule fires first
      {"[abc", "INVALID_PATTERN: Unclosed '[' in pattern"},
      {"[[a]", "INVALID_PATTERN: Unclosed '[' in pattern"},
      {"x[]y", "INVALID_PATTERN: Empty character class '[]'"},
      {"\xc3\xa9\xc3\xa9]", "INVALID_PATTERN: Unmatched ']' at position 2"},  // counted in characters
      {"src\\[a]]", "INVALID_PATTERN: Unmatched ']' at position 7"},          // a backslash protects nothing
      {"[[a]]", std::nullopt},
      {"**/test_[!x]?.py", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [pattern, message] : cases)
    EXPECT_EQ(Repository::_validate_fnmatch_pattern(pattern), message) << pattern;
}

TEST(GlobHelpers, LikeFilterAndNormalisedGlob) {
  // The LIKE text may match more than the glob. A class shrinks to "_", and a literal "%" or "_"
  // goes through unescaped, so "a%b_c" still holds two wildcards. In "[[a]]" the class ends at the
  // first "]", which leaves "_]".
  const std::pair<const char*, const char*> like[] = {
      {"**/*.py", "%.py"}, {"test_?.py", "test__.py"}, {"src/[ab]*.ts", "src/_%.ts"}, {"**/test_?.py", "%test__.py"},
      {"[[a]]", "_]"},     {"a%b_c", "a%b_c"},
  };
  for (const auto& [glob, want] : like) EXPECT_EQ(Repository::_glob_to_sql_like(glob), want) << glob;
  const std::pair<const char*, const char*> normal[] = {
      {"src\\**\\*.py", "src/*/*.py"},
      {"**/test_?.py", "*/test_?.py"},
      {"a/**", "a/*"},
      {"a/***/b", "a/*/b"},
  };
  for (const auto& [glob, want] : normal) EXPECT_EQ(Repository::_normalize_fnmatch_pattern(glob), want) << glob;
}

class FileListingTest : public NavigationTest {
 protected:
  // Keeps the order of the listing, so comparisons with a Names value check the sorting as well as
  // the selection.
  Names listed(const FileListing& listing) { return json_strings(listing.files, "path"); }
};

TEST_F(FileListingTest, GlobsWithoutWildcardCharactersAreDecidedByLike) {
  for (const char* path : {"SRC/B.PY", "setup.py", "src/a.py", "src/b.ts", "src/sub/deep.py"}) file(path);
  // The filter is LIKE "src/%.py". SQLite's LIKE ignores ASCII case, which lets in SRC/B.PY, and
  // "%" crosses slashes, which lets in src/sub/deep.py.
  EXPECT_EQ(listed(repo->list_indexed_files({.pattern = "src/*.py"})),
            (Names{"SRC/B.PY", "src/a.py", "src/sub/deep.py"}));
  EXPECT_EQ(listed(repo->list_indexed_files({.pattern = "**/*.py"})),
            (Names{"SRC/B.PY", "setup.py", "src/a.py", "src/sub/deep.py"}));
}

TEST_F(FileListingTest, QuestionMarkAndBracketsMatchExactlyAfterTheLikeFilter) {
  for (const char* path :
       {"pkg/TEST_a.py", "pkg/test_a.py", "pkg/test_ab.py", "pkg/sub/test_b.py", "test_a.py", "pkg/test_c.py"}) {
    file(path);
  }
  StatementCounter statements(repo->db());
  auto listing = repo->list_indexed_files({.pattern = "**/test_?.py"});
  EXPECT_EQ(listed(listing), (Names{"pkg/sub/test_b.py", "pkg/test_a.py", "pkg/test_c.py"}));
  EXPECT_EQ(listing.total_count, 3);
  EXPECT_FALSE(listing.error);
  EXPECT_EQ(statements.count("COUNT(*)"), 0);  // counted in the same pass

  // As LIKE, both bracket patterns are "pkg/test__.py", which cannot tell test_a.py from
  // test_c.py; only the exact match separates them.
  EXPECT_EQ(listed(repo->list_indexed_files({.pattern = "pkg/test_[ab].py"})), (Names{"pkg/test_a.py"}));
  EXPECT_EQ(listed(repo->list_indexed_files({.pattern = "pkg/test_[!a].py"})), (Names{"pkg/test_c.py"}));
  EXPECT_EQ(listed(repo->list_indexed_files({.pattern = "pkg\\test_?.py"})), (Names{"pkg/test_a.py", "pkg/test_c.py"}));
}

TEST_F(FileListingTest, ExactGlobMatchAgreesWithTheMatcherOnEveryPath) {
  // Ill-formed UTF-8 in a stored name, a line break, brackets: the compiled
  // glob and the matcher must agree path by path.
  const std::vector<std::string> paths = {"m/a.py", "m/\xff.py", "m/\xc3\xa9.py", "m/ab.py", "m/a\nb.py", "m/[.py"};
  for (const auto& path : paths) file(path);
  for (const char* glob : {"m/?.py", "m/??.py", "m/*.py", "m/[!a]*.py", "m/a?b.py", "m/[[]a].py"}) {
    Names want;
    for (const auto& path : paths) {
      // The expectation comes from the matcher itself, given the raw glob, so a difference on any
      // single path shows up.
      if (kit::fnmatchcase(path, glob)) want.push_back(path);
    }
    // Listings come back in byte order of the path. std::string compares bytes as unsigned, so
    // "m/\xff.py" sorts last here as well.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listed(repo->list_indexed_files({.pattern = glob})), want) << glob;
  }
}

TEST_F(FileListingTest, MalformedPatternIsAValueAndRunsNothing) {
  file("a.py");
  // Created after the insert, so that the final count of zero covers the listing calls alone.
  StatementCounter statements(repo->db());
  for (const char* pattern : {"a]", "[abc", "x[]y"}) {
    // Every other filter is set to show that a bad pattern wins over all of them.
    auto listing = repo->list_indexed_files({.path_prefix = "src",
                                             .pattern = std::string(pattern),
                                             .component = "core",
                                             .include_stats = true,
                                             .limit = 5,
                                             .offset = 1,
                                             .source_only = true});
    EXPECT_TRUE(listing.files.empty());
    EXPECT_EQ(listing.total_count, 0);
    EXPECT_FALSE(listing.truncated);
    EXPECT_EQ(listing.error, Repository::_validate_fnmatch_pattern(pattern));
    // Without this check the comparison above would also pass if both sides were nullopt.
    EXPECT_TRUE(listing.error);
  }
  EXPECT_EQ(statements.count(), 0);
}

TEST_F(FileListingTest, PrefixIsNormalisedAndUsedAsALikePrefix) {
  for (const char* path : {"lib/x.py", "src/a.py", "src2/x.py", "srcfile.txt", "sxc/y.py"}) file(path);
  // The trailing slash is dropped before "%" is appended, so the prefix is "src" and not the
  // directory: src2/x.py and srcfile.txt match too.
  EXPECT_EQ(listed(repo->list_indexed_files({.path_prefix = "src/"})), (Names{"src/a.py", "src2/x.py", "srcfile.txt"}));
  EXPECT_EQ(listed(repo->list_indexed_files({.path_prefix = ".\\src\\"})),
            (Names{"src/a.py", "src2/x.py", "srcfile.txt"}));
  // The "_" of a prefix is a LIKE wildcard, so "s_c" finds sxc/y.py beside the src paths.
  EXPECT_EQ(listed(repo->list_indexed_files({.path_prefix = "s_c"})),
            (Names{"src/a.py", "src2/x.py", "srcfile.txt", "sxc/y.py"}));
  // Empty strings count as filters not given.
  auto everything = repo->list_indexed_files({.path_prefix = "", .pattern = "", .component = ""});
  EXPECT_EQ(everything.total_count, 5);
}

TEST_F(FileListingTest, PagingIsTheSameWithAndWithoutTheExactMatch) {
  for (const char* path : {"m/a1.py", "m/a2.py", "m/a3.py", "m/a4.py", "m/a5.py", "m/b1.py"}) file(path);
  struct Case {
    int64_t offset;
    Names files;
    bool truncated;
  };
  // Five paths match. Offset 0 with limit 2 leaves three behind, offset 4 reaches the last one,
  // and offset 5 is past the end but must still report the total.
  const Case cases[] = {{0, {"m/a1.py", "m/a2.py"}, true}, {4, {"m/a5.py"}, false}, {5, {}, false}};
  // LIKE alone decides the first pattern; the "?" in the second brings in the exact match. Both
  // select the same five files.
  for (const char* pattern : {"m/a*", "m/a?.py"}) {
    for (const auto& c : cases) {
      auto listing = repo->list_indexed_files({.pattern = std::string(pattern), .limit = 2, .offset = c.offset});
      EXPECT_EQ(listed(listing), c.files) << pattern << " @" << c.offset;
      EXPECT_EQ(listing.total_count, 5) << pattern << " @" << c.offset;
      EXPECT_EQ(listing.truncated, c.truncated) << pattern << " @" << c.offset;
    }
  }
}

TEST_F(FileListingTest, LargeExactMatchPagesReadTheirRowsInSlices) {
  cap_host_parameters();
  {
    auto tx = repo->db().transaction();
    // Starting at 10000 gives every name five digits, which fits the five "?" and makes text order
    // equal to number order.
    for (int i = 0; i < 1900; ++i) file("m/a" + std::to_string(10000 + i) + ".py");
  }
  auto listing =
      repo->list_indexed_files({.pattern = "m/a?????.py", .include_stats = true, .limit = 1850, .offset = 10});
  ASSERT_EQ(listing.files.size(), 1850u);
  // Offset 10 starts the page at 10010, and 1850 rows end it at 11859. 40 of the 1900 matches
  // remain, hence truncated.
  EXPECT_EQ(listing.files.front()["path"], "m/a10010.py");
  EXPECT_EQ(listing.files.back()["path"], "m/a11859.py");
  EXPECT_EQ(listing.total_count, 1900);
  EXPECT_TRUE(listing.truncated);
}

TEST_F(FileListingTest, StatsComponentsAndSourceOnly) {
  int64_t core = component("core");
  int64_t a = file("core/a.py", "python", core);
  file("core/b.py", "python", core);
  file("README.md", "markdown");
  file("conf/app.yaml", "yaml");
  file("data.json", "json");
  sym(a, {"one"});
  sym(a, {"two"});

  auto with_stats = repo->list_indexed_files({.include_stats = true});
  // Uppercase sorts before lowercase, so README.md is entry 0 and core/a.py, after conf/app.yaml,
  // is entry 2. The dumped text also fixes the order of the keys.
  EXPECT_EQ(kit::json_dumps(with_stats.files[0]),
            R"({"path": "README.md", "language": "markdown", "component": null, "symbol_count": 0})");
  EXPECT_EQ(kit::json_dumps(with_stats.files[2]),
            R"({"path": "core/a.py", "language": "python", "component": "core", "symbol_count": 2})");
  auto plain = repo->list_indexed_files({});
  EXPECT_EQ(kit::json_dumps(plain.files[2]), R"({"path": "core/a.py", "language": "python", "component": "core"})");

  EXPECT_EQ(listed(repo->list_indexed_files({.component = "core"})), (Names{"core/a.py", "core/b.py"}));
  // The component name is compared with case, unlike a path decided by LIKE.
  EXPECT_TRUE(repo->list_indexed_files({.component = "Core"}).files.empty());
  // Markdown, YAML and JSON files do not count as source.
  EXPECT_EQ(listed(repo->list_indexed_files({.source_only = true})), (Names{"core/a.py", "core/b.py"}));
}

}  // namespace
}  // namespace zn
