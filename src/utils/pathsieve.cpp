/*
 * Splits paths into components and applies two rule sets to them: the skip rule to the directories
 * above an entry, the test rule to its name and then its directories. Two SQLite callbacks unwrap
 * their arguments and call the same C++ code, so SQL and C++ answers agree.
 * register_path_functions must have run on a connection before a condition from sql_test_pathsieve
 * is used there. Components are views into the caller's text, which must outlive them.
 */
#include "utils/pathsieve.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>

#include "kit/paths.hpp"
#include "kit/text.hpp"

namespace zn {

namespace {

template <size_t N>
bool path_member(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

// The test-file patterns hold no "?" and no bracket and at most one "*"; they
// are matched through this split form because the SQL function runs once per
// row of a query, under the database lock.
struct StarPattern {
  // Holds the whole pattern when has_star is false; the suffix is then empty.
  std::string_view prefix;
  std::string_view suffix;
  bool has_star;
};

constexpr bool star_only(std::string_view p) {
  int stars = 0;
  for (char c : p) {
    // matches() would compare these characters literally, so a pattern holding one is refused at
    // compile time.
    if (c == '?' || c == '[') return false;
    if (c == '*') ++stars;
  }
  return stars <= 1;
}

constexpr bool all_star_only() {
  for (auto p : TEST_FILE_GLOBS)
    if (!star_only(p)) return false;
  return true;
}
static_assert(all_star_only(), "test-file patterns must stay literal text around at most one '*'");

std::array<StarPattern, TEST_FILE_GLOBS.size()> build_patterns() {
  std::array<StarPattern, TEST_FILE_GLOBS.size()> out{};
  for (size_t i = 0; i < TEST_FILE_GLOBS.size(); ++i) {
    std::string_view p = TEST_FILE_GLOBS[i];
    auto star = p.find('*');
    // "test_*.py" becomes prefix "test_" and suffix ".py"; "conftest.py" stays whole.
    out[i] = star == std::string_view::npos ? StarPattern{p, {}, false}
                                            : StarPattern{p.substr(0, star), p.substr(star + 1), true};
  }
  return out;
}

const std::array<StarPattern, TEST_FILE_GLOBS.size()>& patterns() {
  // Built on the first call; C++ makes that initialisation thread-safe, and afterwards the array
  // is only read.
  static const auto kPatterns = build_patterns();
  return kPatterns;
}

bool matches(const StarPattern& p, std::string_view name) {
  if (!p.has_star) return name == p.prefix;
  // The star may stand for nothing, so "test_.py" matches. The length test keeps prefix and suffix
  // from sharing characters: without it a pattern "a*a" would accept "a".
  return name.size() >= p.prefix.size() + p.suffix.size() && name.starts_with(p.prefix) && name.ends_with(p.suffix);
}

bool is_test_dir_name(std::string_view component) {
  // The bound comes from "spec" and "test", 4 bytes each; a shorter entry in TEST_DIR_NAMES would
  // need it lowered.
  if (component.size() < 4) return false;  // no test directory name is shorter
  bool ascii = std::all_of(component.begin(), component.end(), [](char c) { return (c & 0x80) == 0; });
  std::string lowered = ascii ? kit::ascii_lower(component) : kit::to_lower(component);
  return path_member(TEST_DIR_NAMES, lowered);
}

// The last component of a path without building the list: absent when the
// path has none, "/" for the root alone.
std::optional<std::string_view> last_component(std::string_view path) {
  size_t end = path.size();
  while (end > 0) {
    while (end > 0 && path[end - 1] == '/') --end;
    if (end == 0) break;
    size_t start = path.rfind('/', end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::string_view part = path.substr(start, end - start);
    if (part != ".") return part;
    end = start;
  }
  // Reached when only slashes and "." were found. "/" and "/." give the root, while "" and "."
  // give no component, which should_skip_directory takes as the repository root.
  if (path.starts_with('/')) return std::string_view("/");
  return std::nullopt;
}

// Judges the directory components [begin, end). The first of them sits in the
// repository root when `at_repo_root`, else right under "/".
bool skip_directories(const std::vector<std::string_view>& parts, size_t begin, size_t end, bool at_repo_root) {
  for (size_t i = begin; i < end; ++i) {
    // Stays absent for the first directory in the repository root, which is what switches on
    // TOP_LEVEL_SKIP_DIRS.
    std::optional<std::string_view> parent;
    if (i > begin) {
      // The preceding component is enough, because only the parent's last component is looked at.
      parent = parts[i - 1];
    } else if (!at_repo_root) {
      parent = std::string_view("/");
    }
    if (should_skip_directory(parts[i], parent)) return true;
  }
  return false;
}

void sql_is_test_path(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    // A NULL path gives 0, not NULL, so "NOT zelto_is_test_path(path)" keeps the row; a NULL
    // result would drop it.
    sqlite3_result_int(ctx, 0);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  // Asked for after sqlite3_value_text, which may convert the value: the byte count then belongs
  // to the UTF-8 text.
  int len = sqlite3_value_bytes(argv[0]);
  if (text == nullptr) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  sqlite3_result_int(ctx, _sql_is_test_path(std::string_view(text, static_cast<size_t>(len))) ? 1 : 0);
}

void sql_path_matches(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 2 || sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  // SQLite can keep this data between rows while the glob argument is constant. It may discard it
  // at any time, so a miss simply compiles the glob again.
  auto* glob = static_cast<PathGlob*>(sqlite3_get_auxdata(ctx, 1));
  if (glob == nullptr) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
    if (text == nullptr) {
      sqlite3_result_error_nomem(ctx);
      return;
    }
    try {
      glob = new PathGlob(std::string_view(text, static_cast<size_t>(sqlite3_value_bytes(argv[1]))));
    } catch (const std::exception& e) {
      // Exceptions must not pass through SQLite's C frames, so they become SQL errors. SQLite
      // copies the message, which may die with the exception.
      sqlite3_result_error(ctx, e.what(), -1);
      return;
    }
    // SQLite owns it from here (and may free it at once: read it back).
    sqlite3_set_auxdata(ctx, 1, glob, [](void* p) { delete static_cast<PathGlob*>(p); });
    glob = static_cast<PathGlob*>(sqlite3_get_auxdata(ctx, 1));
    if (glob == nullptr) {
      sqlite3_result_error_nomem(ctx);
      return;
    }
  }
  const auto* path = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  if (path == nullptr) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  try {
    sqlite3_result_int(ctx, glob->matches(std::string_view(path, static_cast<size_t>(sqlite3_value_bytes(argv[0])))));
  } catch (const std::exception& e) {
    sqlite3_result_error(ctx, e.what(), -1);
  }
}

}  // namespace

// "/a//./b/" gives "/", "a" and "b". The views point into `path`, so a temporary string must not
// be passed if the result is kept.
std::vector<std::string_view> _path_components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  if (path.starts_with('/')) {
    out.push_back(path.substr(0, 1));
    start = 1;
  }
  // start equals the size after a trailing slash; the last part is then empty and is dropped.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    size_t end = slash == std::string_view::npos ? path.size() : slash;
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool should_skip_directory(std::string_view dirname, std::optional<std::string_view> parent_path) {
  // Comes before the exceptions below, so "build" is skipped even inside ".github".
  if (path_member(ALWAYS_SKIP_DIRS, dirname)) return true;
  std::optional<std::string_view> parent = parent_path ? last_component(*parent_path) : std::nullopt;
  // No parent component at all: the directory sits in the repository root.
  if (!parent && path_member(TOP_LEVEL_SKIP_DIRS, dirname)) return true;
  // Returns before the next test, so a ".github" directly inside another ".github" passes too.
  if (dirname == ".github") return false;
  // ".github/scripts" is skipped here; ".github/workflows" goes on to the remaining tests.
  if (parent && *parent == ".github" && !path_member(GITHUB_ALLOWED_SUBDIRS, dirname)) return true;
  // A ".." component also starts with a dot and is not in the allowed list, so "../x.py" is out of
  // scope.
  if (dirname.starts_with('.') && !path_member(ALLOWED_HIDDEN_DIRS, dirname)) return true;
  // Either end is enough: "__gen" and "gen__" are both skipped.
  if (dirname.starts_with("__") || dirname.ends_with("__")) return true;
  return dirname.ends_with(".egg-info");
}

bool should_skip_path(std::string_view path) {
  auto parts = _path_components(path);
  // "" and "." name the root itself. The return also keeps size() - 1 below from wrapping around.
  if (parts.empty()) return false;
  // The entry's own name (the last component) is not judged. An absolute
  // path's "/" passes every test, and what sits right under it is not in the
  // repository root.
  if (parts.front() == "/") return skip_directories(parts, 1, parts.size() - 1, false);
  return skip_directories(parts, 0, parts.size() - 1, true);
}

bool should_skip_path(std::string_view path, const std::filesystem::path& repo_root) {
  if (!path.starts_with('/')) return should_skip_path(path);
  auto parts = _path_components(path);
  auto root_parts = _path_components(repo_root.native());
  // The length test comes first, so std::equal cannot read past the end of parts. Comparing
  // components keeps "/srv/app2/x.py" outside the root "/srv/app", where a plain text prefix would
  // let it in.
  if (root_parts.size() > parts.size() || !std::equal(root_parts.begin(), root_parts.end(), parts.begin())) return true;
  if (root_parts.size() == parts.size()) return false;
  // Judging starts after the root's own components: with root "/srv/build/app", the path
  // "/srv/build/app/src/x.py" is judged on "src" alone.
  return skip_directories(parts, root_parts.size(), parts.size() - 1, true);
}

bool is_indexable_path(std::string_view path) { return !should_skip_path(path); }
bool is_indexable_path(std::string_view path, const std::filesystem::path& repo_root) {
  return !should_skip_path(path, repo_root);
}

// The strict size comparison demands text before the suffix, so a file named just ".min.js" does
// not count.
bool is_minified_name(std::string_view name) {
  return std::any_of(MINIFIED_SUFFIXES.begin(), MINIFIED_SUFFIXES.end(),
                     [&](std::string_view suffix) { return name.size() > suffix.size() && name.ends_with(suffix); });
}

bool looks_minified(std::string_view content) {
  if (content.size() < MINIFIED_MIN_BYTES) return false;
  // Starts at 1 for the first line, so the division below never meets zero.
  size_t lines = 1;
  // Stops at the 65th line, so ordinary long sources are not scanned to the end.
  for (size_t at = content.find('\n'); at != std::string_view::npos; at = content.find('\n', at + 1)) {
    // A final line break starts no line.
    if (at + 1 < content.size() && ++lines > MINIFIED_MAX_LINES) return false;
  }
  // 4096 bytes over 8 lines average 512 and count as minified; over 9 lines they average 455 and
  // do not.
  return content.size() / lines >= MINIFIED_MIN_LINE_BYTES;
}

bool is_test_path(std::string_view path) {
  auto parts = _path_components(path);
  if (parts.empty()) return false;
  // The root alone has no name; the empty name matches none of the patterns, as each needs some
  // literal text.
  std::string_view name = parts.back() == "/" ? std::string_view() : parts.back();
  for (const auto& p : patterns())
    if (matches(p, name)) return true;
  // Leaves out the last component: a file called "tests" is not test code by that name, but
  // "src/Tests/util.py" is, through its directory.
  for (size_t i = 0; i + 1 < parts.size(); ++i)
    if (is_test_dir_name(parts[i])) return true;
  return false;
}

bool _sql_is_test_path(std::optional<std::string_view> path) {
  if (!path || path->empty()) return false;
  return is_test_path(*path);
}

PathGlob::PathGlob(std::string_view glob) : compiled_(glob) {}

bool PathGlob::matches(std::string_view path) const {
  // The view cannot be changed in place, so the separators are replaced in a copy. Only the path
  // is rewritten; the glob is used as given.
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return compiled_.matches(slashed);
}

void register_path_functions(sqlite3* connection) {
  struct Function {
    std::string_view name;
    int arguments;
    void (*call)(sqlite3_context*, int, sqlite3_value**);
  };
  for (const Function& f :
       {Function{SQL_TEST_PATH_FN, 1, &sql_is_test_path}, Function{SQL_PATH_GLOB_FN, 2, &sql_path_matches}}) {
    const std::string name(f.name);
    // SQLITE_DETERMINISTIC holds because results depend on the arguments and constant tables
    // alone; a callback that read other state would break it. SQLITE_INNOCUOUS lets views and
    // triggers call the functions even when the schema is not trusted.
    int rc = sqlite3_create_function_v2(connection, name.c_str(), f.arguments,
                                        SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr, f.call, nullptr,
                                        nullptr, nullptr);
    // The first failure ends the loop, so a function registered before it stays on the connection.
    if (rc != SQLITE_OK) throw std::runtime_error("cannot register " + name + ": " + std::string(sqlite3_errstr(rc)));
  }
}

std::pair<std::string, std::vector<SqlValue>> sql_test_pathsieve(std::string_view alias, bool exclude,
                                                                 std::string_view via) {
  std::string negation = exclude ? "NOT " : "";
  std::string fn(SQL_TEST_PATH_FN);
  std::string condition;
  // This form needs only an id column on `alias`, matched against files.id; the other needs a path
  // column.
  if (via == "id") {
    condition = std::string(alias) + ".id " + negation + "IN (SELECT id FROM files WHERE " + fn + "(path))";
  } else {
    condition = negation + fn + "(" + std::string(alias) + ".path)";
  }
  return {condition, {}};
}

std::vector<std::string> production_paths(const std::vector<std::string>& paths, bool include_tests) {
  if (include_tests) return paths;
  std::vector<std::string> selected;
  for (const auto& p : paths)
    if (!is_test_path(p)) selected.push_back(p);
  // {"a.py", "tests/b.py"} gives {"a.py"}, but {"tests/b.py"} comes back unchanged, so the result
  // is empty only for empty input.
  if (selected.empty()) return paths;
  return selected;
}

}  // namespace zn
