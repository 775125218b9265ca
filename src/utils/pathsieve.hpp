// Which repository paths are in scope, and which are test code.
//
// The skip rule decides what indexing and file watching leave out; it lives
// here alone so that file discovery and the watcher agree. It is judged on the
// path relative to the repository root, and on directories only: a file's own
// name is never judged as a directory, so "pkg/__init__.py" and
// ".github/dependabot.yml" stay in scope, and a repository that itself lives
// under a hidden or build-named folder is still indexed. The system's own data
// folder "memory" is skipped only directly under the repository root.
//
// The test-path rule is the one definition of test code, offered as a
// predicate, as the SQLite function "zelto_is_test_path" (registered on every
// index connection) and as the SQL condition around it, so a path has the same
// test status in code and in SQL.
//
// Paths split at "/" alone: empty and "." components are dropped, ".." stays,
// an absolute path has "/" as its first component, "\" is an ordinary
// character. Everything here is pure and constant: any thread, no locks.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/paths.hpp"
#include "kit/sqlvalue.hpp"

struct sqlite3;

namespace zn {

// Directory names skipped at any depth.
inline constexpr std::array<std::string_view, 23> ALWAYS_SKIP_DIRS = {
    ".cache",        ".git",        ".gradle",      ".mypy_cache", ".next", ".npm",   ".nuxt",       ".pixi",
    ".pytest_cache", ".ruff_cache", ".tox",         ".uv",         ".venv", ".yarn",  "__pycache__", "build",
    "coverage",      "dist",        "node_modules", "obj",         "out",   "target", "venv"};
// Directory names skipped only directly under the repository root: the
// system's own per-repository data (memory/codebase-index, memory/zevo-dezu).
inline constexpr std::array<std::string_view, 1> TOP_LEVEL_SKIP_DIRS = {"memory"};
// Hidden names that are not skipped for being hidden.
inline constexpr std::array<std::string_view, 5> ALLOWED_HIDDEN_DIRS = {".circleci", ".github", ".gitlab", ".idea",
                                                                        ".vscode"};
// The only names allowed directly inside a ".github" directory.
inline constexpr std::array<std::string_view, 4> GITHUB_ALLOWED_SUBDIRS = {"ISSUE_TEMPLATE", "PULL_REQUEST_TEMPLATE",
                                                                           "actions", "workflows"};

// The components of a path as described above.
std::vector<std::string_view> _path_components(std::string_view path);

// Whether the directory `dirname` is out of scope. `parent_path` is the
// repository-relative path of the directory holding it; absent, "" or "."
// mean the repository root. Only the parent's last component and whether the
// parent is the root are looked at. Case-sensitive, no normalisation.
bool should_skip_directory(std::string_view dirname, std::optional<std::string_view> parent_path = std::nullopt);

// Whether any directory above the entry `path` (relative to the repository
// root) is out of scope; the entry's own name is not judged.
bool should_skip_path(std::string_view path);
// The same for a path that may be absolute: it is judged relative to
// `repo_root` (compared lexically, component by component). An absolute path
// outside `repo_root` is out of scope.
bool should_skip_path(std::string_view path, const std::filesystem::path& repo_root);
bool is_indexable_path(std::string_view path);
bool is_indexable_path(std::string_view path, const std::filesystem::path& repo_root);

// ---- generated code ------------------------------------------------------------

// Minified bundles are generated code, left out of the index as build folders
// are: a script whose name says so (`app.min.js`, `x.min.mjs`, `x.min.cjs`,
// `lib-min.js`), judged on the file's own name alone (case-sensitive).
inline constexpr std::array<std::string_view, 5> MINIFIED_SUFFIXES = {".min.js", ".min.mjs", ".min.cjs", "-min.js",
                                                                      ".min.jsx"};
bool is_minified_name(std::string_view name);
// The same told by the text: a few very long lines (at least
// MINIFIED_MIN_BYTES, at most MINIFIED_MAX_LINES lines, averaging at least
// MINIFIED_MIN_LINE_BYTES bytes a line), as a minifier writes them and no
// one writes a source file.
inline constexpr size_t MINIFIED_MIN_BYTES = 4096;
inline constexpr size_t MINIFIED_MAX_LINES = 64;
inline constexpr size_t MINIFIED_MIN_LINE_BYTES = 500;
bool looks_minified(std::string_view content);

// ---- test code ---------------------------------------------------------------

// Test directory names, compared with the lower-cased directory components.
inline constexpr std::array<std::string_view, 6> TEST_DIR_NAMES = {"__tests__", "spec",    "specs",
                                                                   "test",      "testing", "tests"};
// Test file-name patterns, matched case-sensitively against the whole name.
inline constexpr std::array<std::string_view, 19> TEST_FILE_GLOBS = {
    "conftest.py", "test_*.py",  "*_test.py", "*_test.go",  "*_test.rs", "*.test.ts",  "*.test.tsx",
    "*.test.js",   "*.test.jsx", "*.spec.ts", "*.spec.tsx", "*.spec.js", "*.spec.jsx", "*Test.java",
    "*Tests.java", "*Test.cs",   "*Tests.cs", "*_spec.rb",  "*Test.php"};
// The name of the SQL function.
inline constexpr std::string_view SQL_TEST_PATH_FN = "zelto_is_test_path";

// True when the path's name matches a test-file pattern, or a directory
// component above it (lower-cased) is a test directory name.
bool is_test_path(std::string_view path);
// False for an absent (SQL NULL) or empty path, else is_test_path.
bool _sql_is_test_path(std::optional<std::string_view> path);
// ---- globs ---------------------------------------------------------------------

// The name of the SQL function that matches a path against a glob.
inline constexpr std::string_view SQL_PATH_GLOB_FN = "zelto_path_matches";

// A shell-style glob matched exactly and case-sensitively against whole
// paths ("*" crosses "/"; a "\" in the path is read as "/"), as
// kit::fnmatchcase decides, compiled once.
class PathGlob {
 public:
  explicit PathGlob(std::string_view glob);
  bool matches(std::string_view path) const;

 private:
  kit::CompiledGlob compiled_;
};

// Puts on the connection zelto_is_test_path(path) (one argument,
// deterministic, 1 for test code and 0 otherwise) and
// zelto_path_matches(path, glob) (PathGlob; 0 for a NULL path, the glob
// compiled once per statement). Raises std::runtime_error when SQLite
// refuses a registration.
void register_path_functions(sqlite3* connection);
// The SQL condition selecting test code (exclude = false) or everything else
// (exclude = true) for the rows of `alias`, and its parameters (always none).
// via == "id" gives "<alias>.id [NOT ]IN (SELECT id FROM files WHERE
// zelto_is_test_path(path))", any other value "[NOT ]zelto_is_test_path(<alias>.path)".
// `alias` comes from code and is inserted verbatim.
std::pair<std::string, std::vector<SqlValue>> sql_test_pathsieve(std::string_view alias, bool exclude,
                                                                 std::string_view via = "path");
// The production surface: `paths` minus test code, in order; all of `paths`
// when that leaves nothing (a repository of nothing but tests) or when
// include_tests is set.
std::vector<std::string> production_paths(const std::vector<std::string>& paths, bool include_tests = false);

}  // namespace zn
