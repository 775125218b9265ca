// Source-language and non-API filters.
#include "utils/langsieve.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zn {
namespace {

TEST(LangsieveTest, Tables) {
  EXPECT_EQ(SOURCE_LANGUAGES.front(), "python");
  // A set drops repeats, so this counts distinct names. The placeholder test below pins the array
  // itself to 16 entries, and the two together rule out a duplicate language.
  EXPECT_EQ(std::set<std::string_view>(SOURCE_LANGUAGES.begin(), SOURCE_LANGUAGES.end()).size(), 16u);
  EXPECT_EQ(std::set<std::string_view>(SOURCE_EXTENSIONS.begin(), SOURCE_EXTENSIONS.end()).size(), 28u);
  for (auto ext : SOURCE_EXTENSIONS) EXPECT_TRUE(ext.starts_with('.')) << ext;
}

TEST(LangsieveTest, NonApiFiles) {
  struct Case {
    std::string_view path;
    bool non_api;
  } cases[] = {
      {"schema.sql", true},         {"api.yaml", false},          {"controller.py", false}, {"docs/README.MD", true},
      {"NOTES.Markdown", true},     {"notes.md.bak", false},      {"x.cmd", false},         {".md", true},
      {"migrations/001.ddl", true}, {"spec/openapi.json", false}, {"guide.ADOC", true},     {"dir.md/file.py", false},
  };
  // The last extension decides, in any letter case: docs/README.MD counts, notes.md.bak does not,
  // and the .md in dir.md/file.py belongs to a directory. A bare .md counts here, whereas src/.py
  // in the next test has no source extension.
  for (const auto& c : cases) EXPECT_EQ(is_non_api_file(c.path), c.non_api) << c.path;
}

TEST(LangsieveTest, SourceExtensions) {
  struct Case {
    std::string_view path;
    bool source;
  } cases[] = {
      {"app.py", true},
      {"src/Main.JAVA", true},
      {"lib/util.hpp", true},
      {"README.md", false},
      {"pkg/stubs.pyi", false},
      {"db/schema.ddl", false},
      {"dir.py/Makefile", false},
      {"src/.py", false},
      {"file.", false},
      {"lib/module.py/", true},
      {"", false},
      {"types.d.ts", true},
      {"archive.tar.gz", false},
      {"a/./b.tsx/.", true},
      {"x\\y.rs", true},
      {"Makefile", false},
  };
  // A trailing slash or "/." does not hide the name before it, so lib/module.py/ is judged as
  // module.py, while in dir.py/Makefile the directory's extension has no say.
  for (const auto& c : cases) EXPECT_EQ(is_source_extension(c.path), c.source) << c.path;
}

TEST(LangsieveTest, SourceLanguagesAndPlaceholders) {
  for (auto lang : {"python", "kotlin", "tsx", "cpp", "sql"}) EXPECT_TRUE(is_source_language(lang)) << lang;
  // Names are compared exactly, so Python fails where python passes.
  for (auto lang : {"markdown", "json", "Python", "", "env", "yaml"}) EXPECT_FALSE(is_source_language(lang)) << lang;
  std::string ph = get_source_language_placeholders();
  EXPECT_EQ(ph, "?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?");
  // n question marks need n - 1 commas between them: 16 + 15 = 31 characters.
  EXPECT_EQ(ph.size(), SOURCE_LANGUAGES.size() * 2 - 1);
}

}  // namespace
}  // namespace zn
