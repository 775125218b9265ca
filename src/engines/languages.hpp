// Which language a file is written in, and the tree-sitter grammar that parses
// it. Detection reads the text of the path alone (never the file system);
// grammars are linked into the program and handed out once per process.
//
// Thread-safety: the tables are constants, usable from any thread without a
// lock (they are constant-initialised, so also from other static
// initialisers). `detect_language` and `is_supported` are pure.
// `get_language` may be called from any number of threads at once; its cache
// is guarded by a mutex of its own and a handle, once returned, stays valid
// for the life of the process.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern "C" {
struct TSLanguage;
}

namespace zn {

namespace languages_detail {
using namespace std::string_view_literals;
inline constexpr std::array kPython{".py"sv, ".pyi"sv, ".pyw"sv};
inline constexpr std::array kJavascript{".js"sv, ".jsx"sv, ".mjs"sv, ".cjs"sv};
inline constexpr std::array kTypescript{".ts"sv, ".tsx"sv};
inline constexpr std::array kTsx{".tsx"sv};
inline constexpr std::array kJava{".java"sv};
inline constexpr std::array kGo{".go"sv};
inline constexpr std::array kCsharp{".cs"sv};
inline constexpr std::array kRust{".rs"sv};
inline constexpr std::array kRuby{".rb"sv, ".rake"sv, ".gemspec"sv};
inline constexpr std::array kPhp{".php"sv, ".phtml"sv, ".php3"sv, ".php4"sv, ".php5"sv, ".phps"sv};
inline constexpr std::array kSql{".sql"sv, ".ddl"sv, ".dml"sv};
inline constexpr std::array kJson{".json"sv};
inline constexpr std::array kYaml{".yml"sv, ".yaml"sv};
inline constexpr std::array kToml{".toml"sv};
inline constexpr std::array kXml{".xml"sv, ".csproj"sv, ".fsproj"sv, ".vbproj"sv, ".sln"sv, ".props"sv, ".targets"sv};
inline constexpr std::array kEnv{".env"sv};
inline constexpr std::array kConfig{".config"sv, ".cfg"sv, ".ini"sv, ".conf"sv};
inline constexpr std::array kMarkdown{".md"sv, ".markdown"sv, ".mdown"sv, ".mkd"sv};
}  // namespace languages_detail

// One entry of LANGUAGE_EXTENSIONS: a language name and its extensions (each
// starting with a dot, lower case).
struct LanguageExtensions {
  std::string_view language;
  std::span<const std::string_view> extensions;
};

// Language name -> extensions. The order is the detection priority: the first
// entry whose list holds a file's suffix wins. ".tsx" is listed under both
// "typescript" and "tsx"; detection gives it to "tsx" before this table is
// consulted, and any extension map built from the table must do the same.
inline constexpr std::array<LanguageExtensions, 18> LANGUAGE_EXTENSIONS{{
    {"python", languages_detail::kPython},
    {"javascript", languages_detail::kJavascript},
    {"typescript", languages_detail::kTypescript},
    {"tsx", languages_detail::kTsx},
    {"java", languages_detail::kJava},
    {"go", languages_detail::kGo},
    {"csharp", languages_detail::kCsharp},
    {"rust", languages_detail::kRust},
    {"ruby", languages_detail::kRuby},
    {"php", languages_detail::kPhp},
    {"sql", languages_detail::kSql},
    {"json", languages_detail::kJson},
    {"yaml", languages_detail::kYaml},
    {"toml", languages_detail::kToml},
    {"xml", languages_detail::kXml},
    {"env", languages_detail::kEnv},
    {"config", languages_detail::kConfig},
    {"markdown", languages_detail::kMarkdown},
}};

// Exact (case-sensitive) last path component -> language name.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 46> CONFIG_FILENAMES{{
    {"Dockerfile", "dockerfile"},
    {"docker-compose.yml", "yaml"},
    {"docker-compose.yaml", "yaml"},
    {"docker-compose.override.yml", "yaml"},
    {"docker-compose.override.yaml", "yaml"},
    {"yarn.lock", "yaml"},
    {"pnpm-lock.yaml", "yaml"},
    {"Makefile", "makefile"},
    {"GNUmakefile", "makefile"},
    {"makefile", "makefile"},
    {"package.json", "json"},
    {"package-lock.json", "json"},
    {"appsettings.json", "json"},
    {"appsettings.Development.json", "json"},
    {"appsettings.Production.json", "json"},
    {"global.json", "json"},
    {"tsconfig.json", "json"},
    {"jsconfig.json", "json"},
    {".babelrc", "json"},
    {".eslintrc", "json"},
    {".eslintrc.json", "json"},
    {".prettierrc", "json"},
    {".prettierrc.json", "json"},
    {".npmrc", "config"},
    {".yarnrc", "config"},
    {".editorconfig", "config"},
    {"Cargo.toml", "toml"},
    {"Cargo.lock", "toml"},
    {"go.mod", "gomod"},
    {"go.sum", "gosum"},
    {"pom.xml", "xml"},
    {"nuget.config", "xml"},
    {"build.gradle", "gradle"},
    {"build.gradle.kts", "gradle"},
    {"settings.gradle", "gradle"},
    {"settings.gradle.kts", "gradle"},
    {"gradlew", "shell"},
    {"babel.config.js", "javascript"},
    {"webpack.config.js", "javascript"},
    {"vite.config.js", "javascript"},
    {"rollup.config.js", "javascript"},
    {".eslintrc.js", "javascript"},
    {".prettierrc.js", "javascript"},
    {"vite.config.ts", "typescript"},
    {".gitignore", "gitignore"},
    {".gitattributes", "gitattributes"},
}};

// The language families of reference binding. A reference is written in one
// language and names something of that language's world: a Python call
// never means a JavaScript function of the same name, while a JavaScript
// file calls what a TypeScript file beside it defines. So a reference binds
// only to symbols of files of its own family; a language of no family (data
// and documentation formats) binds to nothing. Each code language belongs to
// exactly one family; a family is named after its first language.
struct LanguageFamily {
  std::string_view name;
  std::span<const std::string_view> languages;
};

namespace languages_detail {
inline constexpr std::array kPythonFamily{"python"sv};
inline constexpr std::array kJavascriptFamily{"javascript"sv, "typescript"sv, "tsx"sv};
inline constexpr std::array kJavaFamily{"java"sv};
inline constexpr std::array kCsharpFamily{"csharp"sv};
inline constexpr std::array kGoFamily{"go"sv};
inline constexpr std::array kRustFamily{"rust"sv};
inline constexpr std::array kRubyFamily{"ruby"sv};
inline constexpr std::array kPhpFamily{"php"sv};
inline constexpr std::array kSqlFamily{"sql"sv};
}  // namespace languages_detail

inline constexpr std::array<LanguageFamily, 9> LANGUAGE_FAMILIES{{
    {"python", languages_detail::kPythonFamily},
    {"javascript", languages_detail::kJavascriptFamily},
    {"java", languages_detail::kJavaFamily},
    {"csharp", languages_detail::kCsharpFamily},
    {"go", languages_detail::kGoFamily},
    {"rust", languages_detail::kRustFamily},
    {"ruby", languages_detail::kRubyFamily},
    {"php", languages_detail::kPhpFamily},
    {"sql", languages_detail::kSqlFamily},
}};

// The family of a language name (exact, case-sensitive), or null when the
// language belongs to none.
const LanguageFamily* language_family(std::string_view language);

// The language of a file from its path (only the last component is read), or
// absent when the file is not recognised. Never touches the file system.
std::optional<std::string> detect_language(std::string_view file_path);

// True exactly when detect_language(file_path) is not absent (26 names, ten of
// them without a grammar).
bool is_supported(std::string_view file_path);

// The tree-sitter grammar of a language name (exact, case-sensitive), or null
// when the name has no grammar or its grammar failed to load. Successful
// loads are cached for the process; failures are not, so the next call tries
// again (and logs again, at debug level).
const TSLanguage* get_language(std::string_view name);

// The 16 names that have a grammar, in table order ("python" .. "markdown").
std::vector<std::string> get_supported_languages();

// Test hooks. A loader returns a grammar or throws; it replaces the built-in
// loader of that name until cleared (an empty function clears it).
void set_language_loader_for_testing(std::string_view name, std::function<const TSLanguage*()> loader);
bool language_cached_for_testing(std::string_view name);

}  // namespace zn
