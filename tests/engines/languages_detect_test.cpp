// Language detection from file names: the priority of the name rules, the
// case rules of suffixes and prefixes, and the table shapes other modules
// rely on.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "engines/languages.hpp"

namespace zn {
namespace {

struct DetectCase {
  const char* path;
  std::optional<std::string> expected;
};

const DetectCase kCases[] = {
    // .tsx is always "tsx"; "typescript" only through .ts
    {"Main.TSX", "tsx"},
    {"src/component.test.tsx", "tsx"},
    {"index.ts", "typescript"},
    {"types.d.ts", "typescript"},
    // suffixes are lower-cased, nothing else is
    {"script.PY", "python"},
    {"script.Py", "python"},
    {"archive.tar.gz", std::nullopt},
    {"LICENSE", std::nullopt},
    {"README", std::nullopt},
    // a name that ends in a dot has no suffix
    {"Dockerfile.", "dockerfile"},
    {"main.py.", std::nullopt},
    // .env family
    {".env", "env"},
    {".env.local", "env"},
    {".env.production", "env"},
    {".envrc", "env"},
    {"prod.env", "env"},
    {".ENV", std::nullopt},
    {".env.json", "env"},
    // Dockerfile
    {"Dockerfile", "dockerfile"},
    {"Dockerfile.dev", "dockerfile"},
    {"Dockerfile.yml", "dockerfile"},
    {"dockerfile", std::nullopt},
    {"dev.Dockerfile", std::nullopt},
    // compose, appsettings, tsconfig
    {"docker-compose.prod.yml", "yaml"},
    {"docker-compose.test.YAML", "yaml"},
    {"docker-compose.json", "json"},
    {"appsettings.Staging.json", "json"},
    {"tsconfig.base.JSON", "json"},
    {"appsettings.yaml", "yaml"},
    {"tsconfig", std::nullopt},
    // gradle
    {"build.gradle", "gradle"},
    {"build.gradle.kts", "gradle"},
    {"build.gradle.bak", "gradle"},
    {"app.gradle", std::nullopt},
    {"gradlew", "shell"},
    {"gradlew.bat", std::nullopt},
    // make
    {"Makefile", "makefile"},
    {"makefile", "makefile"},
    {"GNUmakefile", "makefile"},
    {"MAKEFILE", std::nullopt},
    {"Makefile.am", std::nullopt},
    // exact names
    {"go.mod", "gomod"},
    {"go.sum", "gosum"},
    {"yarn.lock", "yaml"},
    {"Cargo.lock", "toml"},
    {"package-lock.json", "json"},
    {"nuget.config", "xml"},
    {"NuGet.config", "config"},
    {"web.config", "config"},
    {".eslintrc", "json"},
    {".eslintrc.js", "javascript"},
    {".eslintrc.yml", "yaml"},
    {"vite.config.ts", "typescript"},
    // extension table
    {"Solution.sln", "xml"},
    {"App.csproj", "xml"},
    {"settings.INI", "config"},
    {"notes.mkd", "markdown"},
    {"lib.rs", "rust"},
    {"tasks.rake", "ruby"},
    {"index.phtml", "php"},
    {"schema.ddl", "sql"},
    {"Program.cs", "csharp"},
    {"Main.java", "java"},
    {"main.go", "go"},
    {"pyproject.toml", "toml"},
    {"notes.txt", std::nullopt},
    {"image.png", std::nullopt},
    // only the last component counts
    {"Dockerfile/main.py", "python"},
    {"docs/.gitignore", "gitignore"},
    {"/abs/repo/.gitattributes", "gitattributes"},
    {"src/pkg/", std::nullopt},
    {"src/main.py/", "python"},
    {"", std::nullopt},
};

TEST(LanguagesDetect, Table) {
  for (const DetectCase& c : kCases) {
    EXPECT_EQ(detect_language(c.path), c.expected) << "path: '" << c.path << "'";
    EXPECT_EQ(is_supported(c.path), c.expected.has_value()) << "path: '" << c.path << "'";
  }
}

TEST(LanguagesDetect, SuffixIsCaseFoldedWithUnicodeRules) {
  // KELVIN SIGN lower-cases to an ASCII k, so ".mKd" written with it is ".mkd".
  EXPECT_EQ(detect_language("notes.m\u212Ad"), "markdown");
}

TEST(LanguagesDetect, TableShapes) {
  ASSERT_EQ(LANGUAGE_EXTENSIONS.size(), 18u);
  EXPECT_EQ(LANGUAGE_EXTENSIONS.front().language, "python");
  EXPECT_EQ(LANGUAGE_EXTENSIONS.back().language, "markdown");
  std::set<std::string_view> seen;
  int tsx_lists = 0;
  for (const auto& entry : LANGUAGE_EXTENSIONS) {
    for (std::string_view ext : entry.extensions) {
      EXPECT_TRUE(ext.starts_with(".")) << ext;
      if (ext == ".tsx") {
        ++tsx_lists;
        continue;
      }
      EXPECT_TRUE(seen.insert(ext).second) << "extension listed twice: " << ext;
    }
  }
  EXPECT_EQ(tsx_lists, 2);

  std::set<std::string_view> names;
  std::set<std::string_view> detected;
  for (const auto& [name, language] : CONFIG_FILENAMES) {
    EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_EQ(detect_language(name), std::string(language)) << name;
    detected.insert(language);
  }
  for (const auto& entry : LANGUAGE_EXTENSIONS) detected.insert(entry.language);
  // 18 extension languages + the 8 only the file names give.
  EXPECT_EQ(detected.size(), 26u);
}

}  // namespace
}  // namespace zn
