/*
 * Tests File from two sides: direct construction, where the path and hash length are checked, and
 * from_row, which needs exactly seven cells and parses the last one as a timestamp. Most row tests
 * start from row7 and vary only the cell under test. The end of the file checks the list of
 * accepted language names, which matches exact text.
 */
#include "models/file.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace zn {
namespace {

// 64 characters is the length the constructor demands, so tests using this value fail only for
// other reasons.
const std::string HASH(64, 'a');

// Builds a File without an id and returns the error text, or an empty string when construction
// succeeds.
std::string construction_error(const std::string& path, const std::string& hash) {
  try {
    File(std::nullopt, path, "python", hash);
  } catch (const InvalidValueError& e) {
    return e.what();
  }
  return "";
}

TEST(FileTest, Validation) {
  struct Case {
    std::string path, hash, message;
  };
  // Only a leading slash or backslash makes a path count as absolute, so a drive letter, a parent
  // step and even an empty path are accepted. A hash of 63 or 65 characters misses the required
  // length by one on either side.
  const Case cases[] = {
      {"", HASH, ""},
      {"src\\a.py", HASH, ""},
      {"../a.py", HASH, ""},
      {"C:/a.py", HASH, ""},
      {"a.py", std::string(64, '0'), ""},  // the stale marker
      {"a.py", std::string(64, 'z'), ""},  // only the length is judged
      {"/etc/passwd", HASH, "Path must be relative, got: /etc/passwd"},
      {"\\share\\a.py", HASH, "Path must be relative, got: \\share\\a.py"},
      {"a.py", std::string(63, 'a'), "content_hash must be 64 characters (SHA256 hex), got 63"},
      {"a.py", std::string(65, 'a'), "content_hash must be 64 characters (SHA256 hex), got 65"},
      {"a.py", "", "content_hash must be 64 characters (SHA256 hex), got 0"},
      {"/a.py", "abc", "Path must be relative, got: /a.py"},  // path first
  };
  for (const auto& c : cases) {
    EXPECT_EQ(construction_error(c.path, c.hash), c.message) << c.path;
  }
}

TEST(FileTest, Defaults) {
  File f(std::nullopt, "a.py", "python", HASH);
  EXPECT_FALSE(f.id());
  EXPECT_FALSE(f.file_mtime());
  EXPECT_FALSE(f.component_id());
  EXPECT_FALSE(f.indexed_at());
}

// A valid row except for the last cell, which the caller supplies. The other cells are, in order,
// id, path, language, hash, mtime and component id, so tests can overwrite them by index.
Row row7(SqlValue indexed_at) {
  return Row{int64_t{4}, std::string("src/a.py"), std::string("python"), HASH, 1700000000.25,
             int64_t{2}, std::move(indexed_at)};
}

TEST(FileTest, FromRowWidthBeforeAnyCell) {
  for (size_t n : {0u, 6u, 8u}) {
    // Cells that would fail to convert prove no cell was read.
    Row row(n, SqlValue{Blob{"x"}});
    try {
      File::from_row(row);
      // Reached only if no exception came, which would otherwise let the loop pass silently.
      ADD_FAILURE() << n;
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), "File.from_row requires exactly 7 elements, got " + std::to_string(n));
    }
  }
}

TEST(FileTest, FromRowIndexedAtForms) {
  // A NULL cell means the time is unset and is not an error.
  EXPECT_FALSE(File::from_row(row7(std::monostate{})).indexed_at());

  File written = File::from_row(row7(std::string("2025-03-04T05:06:07.000123")));
  EXPECT_EQ(written.indexed_at(), (DateTime{2025, 3, 4, 5, 6, 7, 123, std::nullopt}));

  // The form with a space and no fraction must give the same kind of value as the ISO form with T.
  File defaulted = File::from_row(row7(std::string("2025-03-04 05:06:07")));
  EXPECT_EQ(defaulted.indexed_at(), (DateTime{2025, 3, 4, 5, 6, 7, 0, std::nullopt}));

  EXPECT_THROW(File::from_row(row7(std::string("yesterday"))), InvalidValueError);
  // An integer is not taken as a timestamp; the cell must be text or NULL.
  EXPECT_THROW(File::from_row(row7(int64_t{5})), InvalidValueError);
}

TEST(FileTest, FromRowFields) {
  File f = File::from_row(row7(std::monostate{}));
  EXPECT_EQ(f, File(4, "src/a.py", "python", HASH, 1700000000.25, 2));

  Row no_mtime = row7(std::monostate{});
  no_mtime[4] = std::monostate{};
  // A language outside the accepted list still loads, so from_row does not check it.
  no_mtime[2] = std::string("cobol");
  File g = File::from_row(no_mtime);
  EXPECT_FALSE(g.file_mtime());
  EXPECT_EQ(g.language(), "cobol");
}

TEST(FileTest, EqualityAndHash) {
  File a = File::from_row(row7(std::string("2025-03-04T05:06:07")));
  File b = File::from_row(row7(std::string("2025-03-04T05:06:07")));
  // One second later than the others, which is enough to make it a separate set entry: three files
  // go in and two remain.
  File c = File::from_row(row7(std::string("2025-03-04T05:06:08")));
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<File>{}(a), std::hash<File>{}(b));
  EXPECT_NE(a, c);
  EXPECT_EQ((std::unordered_set<File>{a, b, c}.size()), 2u);
}

TEST(FileTest, ValidLanguages) {
  ASSERT_EQ(Language::ALL.size(), 29u);
  EXPECT_EQ(VALID_LANGUAGES.size(), 29u);
  // Equal sizes alone would not show that the list and the lookup agree, so each listed name is
  // looked up too.
  for (std::string_view lang : Language::ALL) EXPECT_TRUE(is_valid_language(lang)) << lang;
  // Case and surrounding spaces count: no trimming or folding is done before the lookup.
  for (const char* other : {"Python", " python", "python ", "", "c++"}) {
    EXPECT_FALSE(is_valid_language(other)) << other;
  }
}

}  // namespace
}  // namespace zn
