// Dead code: the unexported symbols of production source files that nothing
// uses, claimed only where the index could have seen their uses.
//
// A claim of dead code is acted on by deleting code, so each one must rest on
// evidence, in three steps:
//  1. Kinds. Only kinds whose uses the reference extraction of the symbol's
//     language records by name are examined (kClaimRules): a Go method is
//     called through a selector, which records no name, so no Go method is
//     ever claimed; the answer names what was left out and why. What the
//     runtime or the test runner calls by convention is used, whatever the
//     index holds: Go's `init`, Python's _sunder_ hooks (Enum's `_missing_`,
//     IPython's `_repr_html_`), and, found in step 3, Rust functions under a
//     test or runtime attribute (#[test], #[tokio::test], #[no_mangle], ...).
//     Go files under a testdata folder are data the go tool never builds:
//     left out, and said.
//  2. Names. References are recorded by name and bound to one of the
//     namesakes, so a reference by the symbol's name anywhere in its language
//     family (bound to it or to a namesake, or still pending) keeps it: the
//     index cannot tell which namesake the code meant. One statement, each
//     distinct name looked up once.
//  3. Text. Some uses leave no reference at all: a function passed as a
//     value or returned, a property accessor, a constructor behind `new`. For
//     a symbol that is not exported such a use stands in its own package or
//     module, so the indexed files of its family in its own directory are
//     read (the confined, capped read, spread over the CPU pool, within a time
//     limit) and a symbol whose name stands there as a word, outside its own
//     lines and the comments just above them, is not claimed. A file that is
//     missing or refused is passed over; a directory not read in time leaves
//     its symbols unclaimed, and the answer says so.
//
// The page is cut from the checked claims in memory, in path and line order.
//
// The same rules tell the reference answers (references, callers, impact)
// when a symbol's uses may be missing from them: `unrecorded_uses`.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engines/languages.hpp"
#include "kit/beneath.hpp"
#include "runtime/pool.hpp"
#include "storage/repository/detail.hpp"
#include "storage/repository/repository.hpp"
#include "utils/langsieve.hpp"
#include "utils/pathsieve.hpp"

namespace zn {

using repository_detail::append_languages;
using repository_detail::placeholders;

namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

// What a claim can rest on, per language family: the kinds of symbol whose
// uses the reference extraction of that family records by name. A symbol of
// another kind may be used in a form that leaves no name in the index (a
// member call that records its receiver, a selector or path call that records
// nothing), so no claim about it could be backed.
struct ClaimRule {
  std::string_view family;
  std::span<const std::string_view> kinds;
  // Functions declared inside a type (an impl or trait) are its methods and
  // are left out with them.
  bool members_left_out = false;
  std::string_view reason;  // why the other kinds are left out
  // Another package or module calls an exported function of this family
  // through a qualifier (pkg.F(), m::f()), a form the reason says records
  // no name: only such a function's own package is seen calling it.
  bool qualified_calls_unrecorded = false;
};

constexpr std::array kPythonClaims{"class"sv, "function"sv};
constexpr std::array kJavascriptClaims{"function"sv, "interface"sv, "type"sv};
constexpr std::array kJavaClaims{"class"sv, "interface"sv};
constexpr std::array kGoClaims{"function"sv, "type"sv};
constexpr std::array kRustClaims{"class"sv, "function"sv, "interface"sv, "type"sv};
constexpr std::array<std::string_view, 0> kNoClaims{};

constexpr std::array<ClaimRule, 9> kClaimRules{{
    {"python", kPythonClaims, false, "only classes and functions are examined"},
    {"javascript", kJavascriptClaims, false,
     "a member call on a plain identifier records the receiver (api.save() gives api), and new expressions and "
     "enum members record no name"},
    {"java", kJavaClaims, false,
     "a member call records its receiver (obj.run() gives obj), and annotations and enum constants record no name"},
    {"csharp", kNoClaims, false,
     "a member call records its receiver (obj.Run() gives obj), and type names are plain identifiers that no "
     "reference records"},
    {"go", kGoClaims, false, "selector calls (x.M(), pkg.F()) record no name", true},
    {"rust", kRustClaims, true,
     "method and path calls (x.m(), T::f(), m::f()) record no name; methods are the functions of an impl or trait",
     true},
    {"ruby", kNoClaims, false,
     "a call on a receiver records the receiver, a call without parentheses or arguments is no call to the parser, "
     "and class and module names are never recorded"},
    {"php", kNoClaims, false, "calls record no name (PHP names are name nodes)"},
    {"sql", kNoClaims, false, "statements name tables and routines in forms no reference records"},
}};
constexpr std::string_view kNoReferencesReason = "no references are extracted for this language";
constexpr std::string_view kValueUsesReason =
    "a use of a constant or variable by its name, as a value, records no reference";
constexpr std::string_view kGoTestdataReason =
    "files under a testdata folder are test inputs that the go tool never builds, so nothing in them is claimed";
constexpr std::string_view kNamedInTextReason =
    "no reference was recorded, but the name stands in the text of a file of the same directory (a use as a value, "
    "a callback, a property accessor or a constructor records no reference)";
constexpr std::string_view kUncheckedReason =
    "the files of its directory could not be read within the time limit, so the claim could not be checked";

// The time the text step may take, all its threads together.
constexpr std::chrono::seconds kTextCheckTimeLimit{10};

// ---- what the runtime calls by convention ----------------------------------------

// Python's _sunder_ form (one underscore on each side, as Enum tests it): the
// names Enum reserves for its hooks (`_missing_`, `_generate_next_value_`)
// and other runtimes look up by name (IPython's `_repr_html_`).
bool is_sunder(std::string_view name) {
  return name.size() > 2 && name.front() == '_' && name.back() == '_' && name[1] != '_' && name[name.size() - 2] != '_';
}

// Whether a symbol of this family, kind, name and signature (its first
// line) is used by the runtime without being named ("main" and "__main__"
// hold for every language and are left out with the scope): Go's init,
// Python's _sunder_ hooks, and a Rust impl of a type declared elsewhere
// (its methods are reached through the trait or the type, never by the
// impl's name).
bool called_by_convention(std::string_view family, std::string_view kind, std::string_view name,
                          std::string_view signature) {
  if (family == "go") return kind == "function" && name == "init";
  if (family == "python") return is_sunder(name);
  if (family == "rust") {
    const size_t first = signature.find_first_not_of(" \t");
    if (first == std::string_view::npos) return false;
    signature.remove_prefix(first);
    if (signature.starts_with("unsafe ")) signature = signature.substr(signature.find_first_not_of(' ', 6));
    return signature.starts_with("impl ") || signature.starts_with("impl<");
  }
  return false;
}

// Whether a directory above the file is a Go testdata folder.
bool under_testdata(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return false;
  const std::string dirs = "/" + std::string(path.substr(0, slash + 1));
  return dirs.find("/testdata/") != std::string::npos;
}

// The last segment of the path of each Rust attribute under which the test
// runner, a runtime or the linker calls a function that no code names:
// #[test], #[tokio::test], #[async_std::test], #[bench], #[rstest],
// #[test_case(..)], #[quickcheck], #[no_mangle], #[panic_handler], ...
constexpr std::array kRuntimeAttributes{"test"sv,          "bench"sv,      "rstest"sv,    "test_case"sv,
                                        "test_matrix"sv,   "quickcheck"sv, "proptest"sv,  "wasm_bindgen_test"sv,
                                        "criterion"sv,     "main"sv,       "no_mangle"sv, "export_name"sv,
                                        "panic_handler"sv, "ctor"sv,       "dtor"sv};
// Attribute text looked at above one function, at most: a run of
// attributes and comments longer than this is no preamble of one item.
constexpr size_t kAttributeScanBytes = 16 * 1024;

bool is_path_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
}

// Where the bracket or parenthesis that opens at `open` closes (one past
// it), skipping string literals; npos when it does not within the text.
size_t matching_close(std::string_view text, size_t open) {
  int depth = 0;
  for (size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '[' || c == '(') {
      ++depth;
    } else if ((c == ']' || c == ')') && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Whether the attribute (the text inside #[...]) makes a runtime call the
// item: its path ends in one of kRuntimeAttributes, or it is a cfg_attr or
// unsafe(...) that carries one.
bool is_runtime_attribute(std::string_view attribute, int nesting = 0) {
  size_t i = attribute.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return false;
  const size_t begin = i;
  while (i < attribute.size() && is_path_byte(attribute[i])) ++i;
  const std::string_view path = attribute.substr(begin, i - begin);
  const size_t colon = path.rfind(':');
  const std::string_view last = colon == std::string_view::npos ? path : path.substr(colon + 1);
  if (std::find(kRuntimeAttributes.begin(), kRuntimeAttributes.end(), last) != kRuntimeAttributes.end()) return true;
  if ((path != "cfg_attr" && path != "unsafe") || nesting > 3) return false;
  i = attribute.find_first_not_of(" \t\r\n", i);
  if (i == std::string_view::npos || attribute[i] != '(') return false;
  const size_t close = matching_close(attribute, i);
  if (close == std::string_view::npos) return false;
  // The arguments at the top level; cfg_attr's first is its condition.
  const std::string_view args = attribute.substr(i + 1, close - i - 2);
  bool first = true;
  size_t start = 0;
  for (size_t j = 0; j <= args.size(); ++j) {
    if (j < args.size() && (args[j] == '(' || args[j] == '[' || args[j] == '"')) {
      // A nested group or a string is skipped whole: its commas are not ours.
      const size_t close = args[j] == '"' ? args.find('"', j + 1) : matching_close(args, j);
      if (close == std::string_view::npos) return false;
      j = args[j] == '"' ? close : close - 1;
      continue;
    }
    if (j < args.size() && args[j] != ',') continue;
    const std::string_view arg = args.substr(start, j - start);
    if (!(first && path == "cfg_attr") && is_runtime_attribute(arg, nesting + 1)) return true;
    first = false;
    start = j + 1;
  }
  return false;
}

// A line without its line comment (from "//" outside a string on).
std::string_view without_line_comment(std::string_view line) {
  bool in_string = false;
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    if (in_string) {
      if (line[i] == '\\') {
        ++i;
      } else if (line[i] == '"') {
        in_string = false;
      }
    } else if (line[i] == '"') {
      in_string = true;
    } else if (line[i] == '/' && line[i + 1] == '/') {
      return line.substr(0, i);
    }
  }
  return line;
}

std::string_view trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Whether a runtime attribute stands on the Rust item whose first line
// begins at `line_begin`: before the item on that line, or above it, among
// the attributes (of one line or many), comments and blank lines that run
// up to it.
bool has_runtime_attribute(std::string_view text, size_t line_begin) {
  // On the item's own line: #[test] fn it() {}.
  size_t at = line_begin;
  for (;;) {
    at = text.find_first_not_of(" \t", at);
    if (at == std::string_view::npos || text.substr(at, 2) != "#[") break;
    const size_t close = matching_close(text, at + 1);
    if (close == std::string_view::npos) break;
    if (is_runtime_attribute(text.substr(at + 2, close - at - 3))) return true;
    at = close;
  }
  // The lines above, nearest first, without their comments, up to one that
  // ends an item or a statement.
  std::vector<std::string_view> lines;
  size_t end = line_begin;
  while (end > 0 && line_begin - end < kAttributeScanBytes) {
    const size_t stop = end - 1;  // the line feed that ends the line above
    const size_t newline = stop == 0 ? std::string_view::npos : text.rfind('\n', stop - 1);
    const size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
    const std::string_view line = trimmed(without_line_comment(text.substr(begin, stop - begin)));
    end = begin;
    if (line.empty()) continue;
    if (line.back() == ';' || line.back() == '{' || line.back() == '}') break;
    lines.push_back(line);
  }
  std::string above;
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    above.append(*line);
    above.push_back('\n');
  }
  // Read backwards: each attribute, and each block comment, from its end.
  size_t stop = above.size();
  for (;;) {
    while (stop > 0 && (above[stop - 1] == '\n' || above[stop - 1] == ' ' || above[stop - 1] == '\t')) --stop;
    if (stop == 0) break;
    if (stop >= 2 && above.compare(stop - 2, 2, "*/") == 0) {
      const size_t open = above.rfind("/*", stop - 2);
      if (open == std::string::npos) break;
      stop = open;
      continue;
    }
    if (above[stop - 1] != ']') break;
    int depth = 0;
    size_t open = stop;
    while (open > 0) {
      --open;
      if (above[open] == ']') ++depth;
      if (above[open] == '[' && --depth == 0) break;
    }
    // An inner attribute (#![...]) belongs to the enclosing module.
    if (depth != 0 || open == 0 || above[open - 1] != '#') break;
    if (is_runtime_attribute(std::string_view(above).substr(open + 1, stop - open - 2))) return true;
    stop = open - 1;
  }
  return false;
}

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

std::string quoted_list(std::span<const std::string_view> items) {
  std::string out;
  for (std::string_view item : items) out += (out.empty() ? "" : ", ") + quoted(item);
  return out;
}

// The language family of the language in `column`, as SQL: the family's
// name, or the language itself when it belongs to none.
std::string family_sql(std::string_view column) {
  std::string sql = "(CASE " + std::string(column);
  for (const LanguageFamily& family : LANGUAGE_FAMILIES) {
    for (std::string_view language : family.languages) {
      if (language != family.name) sql += " WHEN " + quoted(language) + " THEN " + quoted(family.name);
    }
  }
  return sql + " ELSE " + std::string(column) + " END)";
}

// True for a symbol ("s", file "f") of a family whose rule leaves members
// out, declared inside a type: its qualified name continues that of a class,
// interface or enum of its own file (an impl block continues the type it
// names). "0" when no rule leaves members out.
std::string member_of_type_sql() {
  std::string languages;
  for (const ClaimRule& rule : kClaimRules) {
    const LanguageFamily* family = language_family(rule.family);
    if (rule.members_left_out && family != nullptr) {
      languages += (languages.empty() ? "" : ", ") + quoted_list(family->languages);
    }
  }
  if (languages.empty()) return "0";
  return "(f.language IN (" + languages +
         ") AND EXISTS (SELECT 1 FROM symbols o WHERE o.fqn = " + symbol_fqn::parent_sql("s") +
         " AND o.file_id = s.file_id AND o.kind IN ('class', 'interface', 'enum')))";
}

// True for a symbol the rules allow a claim about.
std::string claimable_sql() {
  std::string any;
  for (const ClaimRule& rule : kClaimRules) {
    const LanguageFamily* family = language_family(rule.family);
    if (rule.kinds.empty() || family == nullptr) continue;
    any += (any.empty() ? "" : " OR ") +
           ("(f.language IN (" + quoted_list(family->languages) + ") AND s.kind IN (" + quoted_list(rule.kinds) + "))");
  }
  return "(" + any + ") AND NOT " + member_of_type_sql();
}

// Step 1 in one scan of the symbols looked at ("s", file "f", filtered by
// `scope`): each with its family, whether its kind may be claimed, whether
// it is a member of a type, and, for those that may be claimed, whether an
// edge targets it, then its signature; in path and line order.
std::string scope_sql(const std::string& scope) {
  const std::string claimable = claimable_sql();
  return "SELECT s.fqn, s.name, s.kind, f.path, s.start_line, s.end_line, " + family_sql("f.language") + ", " +
         claimable + ", " + member_of_type_sql() + ", CASE WHEN " + claimable +
         // Any edge, from test code or of any resolution, keeps a symbol.
         " THEN EXISTS (SELECT 1 FROM edges e WHERE e.target_id = s.id) ELSE 1 END, s.signature "
         "FROM symbols s JOIN files f ON s.file_id = f.id WHERE " +
         scope + " ORDER BY f.path ASC, s.start_line ASC";
}

// Step 2 for one name and family (the two parameters, twice): whether a
// reference by that name from a file of that family was bound to any
// namesake, or waits for one. Each stops at its first row.
std::string name_used_sql() {
  return "SELECT EXISTS (SELECT 1 FROM symbols t INDEXED BY idx_symbols_name JOIN edges e ON e.target_id = t.id "
         "JOIN symbols r ON r.id = e.source_id JOIN files rf ON rf.id = r.file_id WHERE t.name = ? AND " +
         family_sql("rf.language") +
         " = ?) OR EXISTS (SELECT 1 FROM pending_references p JOIN files pf ON pf.id = p.file_id "
         "WHERE p.target_name = ? AND " +
         family_sql("pf.language") + " = ?)";
}

struct Candidate {
  DeadSymbol symbol;
  int64_t end_line = 0;
  std::string family;
  // called_by_runtime: a Rust function under a test or runtime attribute
  // (found in step 3, with its file's text).
  enum class Verdict { claimed, named_in_text, unchecked, called_by_runtime } verdict = Verdict::claimed;
};

std::string_view directory_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// The bytes of a word: ASCII letters, digits, "_" and "$", and every byte of
// a multi-byte UTF-8 sequence.
constexpr std::array<bool, 256> kWordBytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[static_cast<size_t>(c)] =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' || c >= 0x80;
  }
  return table;
}();

bool is_word_byte(unsigned char c) { return kWordBytes[c]; }

// Whether a line, without its leading blanks, opens a comment, a decorator,
// an annotation or an attribute: what may stand just above a definition and
// name it without using it.
bool is_preamble_line(std::string_view line) {
  const size_t start = line.find_first_not_of(" \t\r");
  if (start == std::string_view::npos) return false;
  line.remove_prefix(start);
  for (std::string_view mark : {"//"sv, "#"sv, "*"sv, "/*"sv, "--"sv, "@"sv}) {
    if (line.starts_with(mark)) return true;
  }
  return false;
}

// A directory and a language family.
using Place = std::pair<std::string_view, std::string_view>;

// The candidate names of one place, with a cheap test that most words fail
// before they are hashed: their first byte and length.
struct NameSet {
  std::unordered_set<std::string_view> names;
  std::array<bool, 256> first{};
  uint64_t lengths = 0;  // bit n: a name of n bytes (63: 63 or more)

  void add(std::string_view name) {
    if (name.empty()) return;
    names.insert(name);
    first[static_cast<unsigned char>(name.front())] = true;
    lengths |= uint64_t{1} << std::min<size_t>(name.size(), 63);
  }
  const std::string_view* find(std::string_view word) const {
    if (!first[static_cast<unsigned char>(word.front())]) return nullptr;
    if ((lengths & (uint64_t{1} << std::min<size_t>(word.size(), 63))) == 0) return nullptr;
    auto found = names.find(word);
    return found == names.end() ? nullptr : &*found;
  }
};

// One file to read for step 3: the candidate names of its directory and
// family, and which of them it defines.
struct TextFile {
  std::string path;
  Place place;
  const NameSet* names = nullptr;
  std::vector<const Candidate*> own;  // candidates defined in this file
  // Out: the names found as words outside the lines that do not count.
  std::unordered_set<std::string_view> found;
  // Out: the own candidates under an attribute that the runtime calls by.
  std::vector<const Candidate*> called_by_runtime;
  bool read = false;  // the file was scanned (or could not be read at all)
};

// Step 3 for one file: every word that is a candidate name of the file's
// directory counts, except on the lines of a candidate of that name defined
// here (its span and the comments just above it) and on the first line of
// any candidate of that name (a namesake's definition).
void scan_file(const fs::path& root, TextFile& file,
               const std::unordered_map<std::string_view, std::vector<const Candidate*>>& by_name) {
  std::string text;
  try {
    text = kit::read_file_beneath(root, file.path, SEARCH_CODE_MAX_FILE_BYTES);
  } catch (const std::exception&) {
    file.read = true;  // missing, a link, not regular or too large: no text to weigh
    return;
  }
  std::vector<size_t> line_starts{0};
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') line_starts.push_back(i + 1);
  }
  for (const Candidate* c : file.own) {
    const auto line = static_cast<size_t>(c->symbol.line);
    if (c->family == "rust" && line >= 1 && line <= line_starts.size() &&
        has_runtime_attribute(text, line_starts[line - 1])) {
      file.called_by_runtime.push_back(c);
    }
  }
  auto line_text = [&](int64_t line) -> std::string_view {  // 1-based
    if (line < 1 || static_cast<size_t>(line) > line_starts.size()) return {};
    const size_t begin = line_starts[static_cast<size_t>(line - 1)];
    const size_t end =
        static_cast<size_t>(line) < line_starts.size() ? line_starts[static_cast<size_t>(line)] : text.size();
    return std::string_view(text).substr(begin, end - begin);
  };
  // The lines of each own candidate that do not count: its span and the
  // preamble above it.
  std::unordered_map<const Candidate*, int64_t> preamble_start;
  for (const Candidate* c : file.own) {
    int64_t first = c->symbol.line;
    while (first > 1 && is_preamble_line(line_text(first - 1))) --first;
    preamble_start.emplace(c, first);
  }
  auto counts = [&](std::string_view name, int64_t line) {
    auto namesakes = by_name.find(name);
    if (namesakes == by_name.end()) return true;
    for (const Candidate* c : namesakes->second) {
      if (c->symbol.line == line && c->symbol.file == file.path) return false;
      auto own = preamble_start.find(c);
      if (own != preamble_start.end() && line >= own->second && line <= c->end_line) return false;
    }
    return true;
  };
  int64_t line = 1;
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      ++i;
      continue;
    }
    if (!is_word_byte(c)) {
      ++i;
      continue;
    }
    const size_t begin = i;
    while (i < text.size() && is_word_byte(static_cast<unsigned char>(text[i]))) ++i;
    const std::string_view word = std::string_view(text).substr(begin, i - begin);
    const std::string_view* known = file.names->find(word);
    if (known != nullptr && counts(*known, line)) file.found.insert(*known);
  }
  file.read = true;
}

}  // namespace

std::optional<UnrecordedUses> RepositoryAnalyses::unrecorded_uses(int64_t symbol_id) {
  static const std::string sql = "SELECT s.kind, s.is_export, f.language, " + member_of_type_sql() +
                                 " FROM symbols s JOIN files f ON s.file_id = f.id WHERE s.id = ?";
  const auto row = db_.fetchone(sql, {symbol_id});
  if (!row) return std::nullopt;
  const std::string language = as_text((*row)[2]);
  if (!is_source_language(language)) return std::nullopt;
  const LanguageFamily* family = language_family(language);
  const std::string kind = as_text((*row)[0]);
  const bool member = truthy((*row)[3]);
  UnrecordedUses out{family ? std::string(family->name) : language, member && kind == "function" ? "method" : kind, {}};
  const ClaimRule* rule = nullptr;
  for (const ClaimRule& r : kClaimRules) {
    if (r.family == out.language) rule = &r;
  }
  if (out.kind == "constant" || out.kind == "variable") {
    out.reason = kValueUsesReason;
  } else if (rule == nullptr) {
    out.reason = kNoReferencesReason;
  } else if (member || std::find(rule->kinds.begin(), rule->kinds.end(), out.kind) == rule->kinds.end() ||
             (rule->qualified_calls_unrecorded && out.kind == "function" && truthy((*row)[1]))) {
    out.reason = rule->reason;
  } else {
    return std::nullopt;
  }
  return out;
}

DeadCodePage RepositoryAnalyses::get_dead_code(const DeadCodeQuery& query) {
  // What every symbol must be to be looked at: production source code that
  // is neither exported, special, an entry point nor a value.
  Params params;
  std::vector<std::string> conditions;
  conditions.push_back("f.language IN (" + placeholders(SOURCE_LANGUAGES.size()) + ")");
  append_languages(params);
  conditions.push_back("s.is_export = 0");
  conditions.push_back("s.name NOT LIKE '\\_\\_%\\_\\_' ESCAPE '\\'");
  conditions.push_back("s.kind NOT IN ('constant', 'variable')");
  auto [not_test, test_params] = sql_test_pathsieve("f", /*exclude=*/true);
  conditions.push_back(not_test);
  params.insert(params.end(), test_params.begin(), test_params.end());
  conditions.push_back("(s.name != ? AND s.name != ?)");
  params.emplace_back(std::string("main"));
  params.emplace_back(std::string("__main__"));
  if (query.component && !query.component->empty()) {
    conditions.push_back("f.component_id = (SELECT id FROM components WHERE name = ?)");
    params.emplace_back(*query.component);
  }
  std::string scope;
  for (const std::string& c : conditions) scope += (scope.empty() ? "" : " AND ") + c;

  // Step 1: the kinds, and the symbols no edge targets.
  std::vector<Candidate> candidates;
  std::map<std::string, std::vector<DeadCodeLeftOut>> left_out;
  std::map<std::pair<std::string, std::string>, int64_t> left_by_kind;  // (family, kind) -> symbols
  std::map<std::string, int64_t> in_go_testdata;                        // kind -> symbols
  for (const auto& r : db_.fetchall(scope_sql(scope), params)) {
    const std::string family = as_text(r[6]);
    std::string kind = truthy(r[8]) ? std::string("method") : as_text(r[2]);
    if (family == "go" && under_testdata(as_text(r[3]))) {
      in_go_testdata[std::move(kind)] += 1;
      continue;
    }
    if (truthy(r[7])) {
      if (!truthy(r[9]) && !called_by_convention(family, as_text(r[2]), as_text(r[1]), as_text(r[10]))) {
        candidates.push_back(
            {{as_text(r[0]), as_text(r[1]), as_text(r[2]), as_text(r[3]), as_int(r[4])}, as_int(r[5]), family});
      }
      continue;
    }
    left_by_kind[{family, std::move(kind)}] += 1;
  }
  for (const auto& [key, count] : left_by_kind) {
    const auto& [language, kind] = key;
    auto& entries = left_out[language];
    if (entries.empty()) {
      std::string_view reason = kNoReferencesReason;
      for (const ClaimRule& rule : kClaimRules) {
        if (rule.family == language) reason = rule.reason;
      }
      entries.push_back({language, {}, 0, std::string(reason)});
    }
    entries.back().kinds.push_back(kind);
    entries.back().symbols += count;
  }
  if (!in_go_testdata.empty()) {
    DeadCodeLeftOut entry{"go", {}, 0, std::string(kGoTestdataReason)};
    for (const auto& [kind, count] : in_go_testdata) {
      entry.kinds.push_back(kind);
      entry.symbols += count;
    }
    left_out["go"].push_back(std::move(entry));
  }

  // Step 2: each distinct name once.
  {
    static const std::string probe = name_used_sql();
    std::map<std::pair<std::string_view, std::string_view>, bool> used;
    for (const Candidate& c : candidates) {
      used.emplace(std::make_pair(std::string_view(c.symbol.name), std::string_view(c.family)), false);
    }
    Params names(4);
    for (auto& [key, is_used] : used) {
      names[0] = names[2] = std::string(key.first);
      names[1] = names[3] = std::string(key.second);
      auto row = db_.fetchone(probe, names);
      is_used = row && truthy((*row)[0]);
    }
    // Decided first: the keys look into the candidates' own strings.
    std::vector<bool> keep(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) {
      keep[i] = !used.at({candidates[i].symbol.name, candidates[i].family});
    }
    std::vector<Candidate> kept;
    kept.reserve(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (keep[i]) kept.push_back(std::move(candidates[i]));
    }
    candidates = std::move(kept);
  }

  // Step 3: the candidate names of each (directory, family), and the indexed
  // files of that directory and family.
  std::map<Place, NameSet> names_by_place;
  std::unordered_map<std::string_view, std::vector<const Candidate*>> by_name;
  for (const Candidate& c : candidates) {
    names_by_place[{directory_of(c.symbol.file), c.family}].add(c.symbol.name);
    by_name[c.symbol.name].push_back(&c);
  }
  std::vector<TextFile> files;
  if (!candidates.empty()) {
    std::unordered_map<std::string, size_t> file_index;
    for (const auto& r : db_.fetchall("SELECT path, language FROM files ORDER BY path")) {
      std::string path = as_text(r[0]);
      const std::string language = as_text(r[1]);
      const LanguageFamily* family = language_family(language);
      const std::string_view family_name = family ? family->name : std::string_view(language);
      auto place = names_by_place.find({directory_of(path), family_name});
      if (place == names_by_place.end()) continue;
      file_index.emplace(path, files.size());
      files.push_back({std::move(path), place->first, &place->second, {}, {}, {}, false});
    }
    for (const Candidate& c : candidates) {
      if (auto own = file_index.find(c.symbol.file); own != file_index.end()) files[own->second].own.push_back(&c);
    }
    const fs::path root = db_.db_path().parent_path().parent_path().parent_path();
    const auto deadline = std::chrono::steady_clock::now() + kTextCheckTimeLimit;
    std::atomic<bool> late{false};
    rt::parallel_for(
        files.size(),
        [&](size_t i) {
          if (late.load(std::memory_order_relaxed)) return;
          if (std::chrono::steady_clock::now() > deadline) {
            late.store(true, std::memory_order_relaxed);
            return;
          }
          scan_file(root, files[i], by_name);
        },
        8);
  }
  // A candidate stands when no file of its place names it and every file of
  // its place was read.
  struct Verdict {
    std::unordered_set<std::string_view> found;
    bool complete = true;
  };
  std::map<Place, Verdict> verdicts;
  for (const TextFile& f : files) {
    Verdict& verdict = verdicts[f.place];
    if (!f.read) verdict.complete = false;
    verdict.found.insert(f.found.begin(), f.found.end());
  }
  DeadCodePage page;
  std::unordered_set<const Candidate*> called_by_runtime;
  for (const TextFile& f : files) called_by_runtime.insert(f.called_by_runtime.begin(), f.called_by_runtime.end());
  for (Candidate& c : candidates) {
    if (called_by_runtime.count(&c) != 0) {
      c.verdict = Candidate::Verdict::called_by_runtime;
      continue;
    }
    auto verdict = verdicts.find({directory_of(c.symbol.file), c.family});
    if (verdict == verdicts.end()) continue;  // no file of its place is indexed any more: nothing names it
    if (!verdict->second.complete) {
      c.verdict = Candidate::Verdict::unchecked;
    } else if (verdict->second.found.count(c.symbol.name) != 0) {
      c.verdict = Candidate::Verdict::named_in_text;
    }
  }
  std::vector<const DeadSymbol*> claims;
  for (const Candidate& c : candidates) {
    if (c.verdict == Candidate::Verdict::claimed) claims.push_back(&c.symbol);
  }
  page.total_count = static_cast<int64_t>(claims.size());
  // As SQLite reads LIMIT and OFFSET: a negative limit is none, a negative
  // offset is 0.
  const int64_t begin = std::clamp<int64_t>(query.offset, 0, page.total_count);
  const int64_t end = query.limit < 0 ? page.total_count : std::min(page.total_count, begin + query.limit);
  for (int64_t i = begin; i < end; ++i) page.symbols.push_back(*claims[static_cast<size_t>(i)]);
  page.truncated = end < page.total_count;

  // What was not claimed and why, by family: the kinds left out (step 1,
  // above), then the symbols whose name stands in their directory's text
  // (step 3), then those that could not be checked.
  for (auto verdict : {Candidate::Verdict::named_in_text, Candidate::Verdict::unchecked}) {
    std::map<std::string, std::set<std::string>> kinds;
    std::map<std::string, int64_t> counts;
    for (const Candidate& c : candidates) {
      if (c.verdict != verdict) continue;
      kinds[c.family].insert(c.symbol.kind);
      counts[c.family] += 1;
    }
    const std::string_view reason =
        verdict == Candidate::Verdict::named_in_text ? kNamedInTextReason : kUncheckedReason;
    for (const auto& [language, set] : kinds) {
      left_out[language].push_back(
          {language, std::vector<std::string>(set.begin(), set.end()), counts[language], std::string(reason)});
    }
  }
  for (auto& [language, entries] : left_out) {
    for (DeadCodeLeftOut& entry : entries) page.left_out.push_back(std::move(entry));
  }
  return page;
}

}  // namespace zn
