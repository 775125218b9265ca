// The syntax extraction engine: one source file's text in, its symbols (with
// fully qualified names, signatures, export flags, docstrings and body
// digests), the references it makes (calls, imports, imported modules, type
// uses, the bases of the types it declares) and the problems met, out. It parses with the tree-sitter grammars of
// the language registry and walks the trees by hand with per-language tables
// of node types.
//
// Threads: one engine serves any number of threads at once. Each thread gets
// its own parsers (one per language, created on first use and reused) and its
// own Ruby visibility cache; nothing mutable is shared, and the parse path
// takes no lock. A thread's storage is released when the thread ends or when
// the engine is destroyed, whichever comes first. The engine must outlive the
// calls made on it.
//
// Depth: both walks run on a tree cursor with explicit stacks, so a file
// nested arbitrarily deep (100 000 brackets) is walked without recursion.
// The grammars' scanners keep a state per open level that must fit the
// parser's buffer (scanguard.hpp): a file nested past it (one Markdown line
// of 300 `>`, a YAML list 300 deep) is refused, "Parse error: nesting too
// deep: ...", and the parser serves the next file.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "models/symbol.hpp"

namespace zn {

// A docstring longer than this many code points is cut to exactly this length,
// TRUNCATION_SUFFIX included.
inline constexpr size_t MAX_DOCSTRING_LENGTH = 500;
inline constexpr std::string_view TRUNCATION_SUFFIX = "...";
// Upper bound, in code points, of a body digest.
inline constexpr size_t MAX_BODY_DIGEST_LENGTH = 800;
// Reference kind of a module path named by an import statement.
inline constexpr std::string_view IMPORT_MODULE_KIND = "import_module";
// The scope of a call written as a name alone (`foo()`, `super()`) in
// Python, JavaScript, TypeScript, Go and Rust, where such a name never
// reaches a method of a type.
inline constexpr std::string_view BARE_CALL_SCOPE = "()";
// The scope of a call through the instance of the class around it
// (`self.m()`, `cls.m()`, `this.m()`, a Java or C# method's `m()`, a Ruby
// method's `m(x)` or `self.m`): it reaches that class's members first.
inline constexpr std::string_view RECEIVER_CALL_SCOPE = "@";
// The scope of a call through another object in Python, JavaScript and
// TypeScript begins so: followed by the object's names joined by full stops
// when it is written as names alone (`os.path` of `os.path.join()`), empty
// or as a call of a name alone, that name and "()" (`Engine()` of
// `Engine().start()`), and empty otherwise (`a().b()`). An import may name
// the object's module.
inline constexpr std::string_view OBJECT_CALL_PREFIX = "=";
// The scope of a Java call through a variable whose declared type the file
// tells (a local, a parameter, a field: `Foo f; f.acquire(a)`) begins so,
// followed by the call's argument count, a colon and the type as written
// without its type arguments (`%1:Foo`, `%2:Map.Entry`): the call is then
// recorded under the method's name and reaches that type's members.
inline constexpr std::string_view TYPED_CALL_PREFIX = "%";
// Upper bound on the bytes of fully qualified names one file may produce.
// Names nest, so a file of a few megabytes (a long key above many small ones,
// or keys nested thousands deep) could otherwise demand gigabytes; past the
// bound the walk records no further symbols and logs a warning.
inline constexpr size_t MAX_FQN_BYTES_PER_FILE = size_t{32} << 20;

// Upper bound on the memory one file's extraction records (its symbols and
// references with their texts) may take: RECORD_BYTES_PER_FILE_BYTE per byte
// of the file plus RECORD_BYTES_PER_FILE, and never more than
// RECORD_BYTES_PER_FILE_AT_MOST. Ordinary code takes about 2 bytes per byte
// (the Go standard library and Django), generated struct tables under a
// deep path up to 20, a dense bundle 25; data on one line with short keys
// up to about 80 (each key's signature is the line's first 200 characters),
// a long key above many small ones (each repeats it in its qualified name)
// or keys nested thousands deep hundreds. The multiple is a third of the
// syntax tree's (treemem.hpp). Past the bound the walk records nothing further and
// the file carries the reason among its errors ("Extraction stopped: ...").
// The walk's own indexes of the names take about as much again while it
// runs.
inline constexpr size_t RECORD_BYTES_PER_FILE_BYTE = 48;
inline constexpr size_t RECORD_BYTES_PER_FILE = size_t{64} << 10;
inline constexpr size_t RECORD_BYTES_PER_FILE_AT_MOST = size_t{128} << 20;

struct RecordBounds {
  size_t per_file_byte = RECORD_BYTES_PER_FILE_BYTE;
  size_t per_file = RECORD_BYTES_PER_FILE;
  size_t at_most = RECORD_BYTES_PER_FILE_AT_MOST;
  // The bound of a file of `file_bytes`.
  size_t of(size_t file_bytes) const {
    const size_t room = at_most - std::min(at_most, per_file);
    return per_file_byte != 0 && file_bytes > room / per_file_byte ? at_most : file_bytes * per_file_byte + per_file;
  }
};
// The bounds in force (the constants above unless a test set others while
// no parse runs).
const RecordBounds& record_bounds();
void set_record_bounds_for_testing(const RecordBounds& bounds);

// Raised when a node's text that must be read strictly (a name) is not
// well-formed UTF-8; it ends the parse of that file.
class Utf8DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One reference from the parsed file to another symbol.
struct ReferenceInfo {
  std::string name;
  // 1-based line on which the referencing node starts; for a base of a
  // declared type ("extends", "implements"), the first line of the symbol
  // that declares the type, which is the symbol the reference belongs to.
  int64_t line = 0;
  // "call", "import", "import_module", "type", or, for a base named in an
  // inheritance clause, "extends" or "implements"; all but "import_module"
  // are the kinds of the edges they become.
  std::string kind;
  // Where the name is to be looked up, when the source tells more than the
  // name. For a base: the qualifier it is written with, its names joined by
  // full stops (`Map` of `Map.Entry`, `java.util` of `java.util.List`, `io`
  // of `io.Reader`, `ActiveRecord` of `ActiveRecord::Base`); for a base
  // written as a name alone that the file itself declares in a scope around
  // the declaring type, a full stop followed by that scope's names below
  // the file (`.` for the file's top level, `.Pattern` for a member of
  // `Pattern`); empty for a name alone declared elsewhere. For a call,
  // BARE_CALL_SCOPE, RECEIVER_CALL_SCOPE, OBJECT_CALL_PREFIX and the
  // object's names, or empty. Empty for every other reference.
  std::string scope{};

  bool operator==(const ReferenceInfo&) const = default;
};

// The result of parsing one file.
struct ParseResult {
  std::string path;
  std::string language;
  std::string content_hash;  // SHA-256 of the parsed bytes, 64 hex digits; "" when the file could not be read
  std::vector<Symbol> symbols;
  std::vector<ReferenceInfo> references;
  std::vector<std::string> errors;

  // The memory the records hold (an estimate from their sizes and the
  // lengths of their texts).
  size_t record_bytes() const;
};

// The memory one record holds, its texts included.
size_t record_bytes_of(const Symbol& symbol);
size_t record_bytes_of(const ReferenceInfo& reference);

class TreeSitterEngine {
 public:
  TreeSitterEngine();
  ~TreeSitterEngine();
  TreeSitterEngine(const TreeSitterEngine&) = delete;
  TreeSitterEngine& operator=(const TreeSitterEngine&) = delete;

  // Parses `content` (UTF-8 text) as `language` (a registry name, compared
  // exactly). Never fails for a missing grammar or a parser failure: those
  // come back as one error text. Syntax errors in the source are no error.
  // A failure inside the walks (a name that is not valid UTF-8:
  // Utf8DecodeError) propagates to the caller.
  ParseResult parse_content(std::string_view content, std::string_view language, std::string_view file_path,
                            int64_t file_id = 0);

  // Reads the file (raw bytes, following links), detects its language from the
  // path and parses it. Absent when the language is not recognised.
  std::optional<ParseResult> parse_file(const std::filesystem::path& file_path, int64_t file_id = 0);

  // ---- Text rules of the extraction, pure; public so that they can be tested.

  // The file's FQN prefix: normal form, last extension dropped, separators
  // (backslash and "/") turned into full stops, leading full stops removed.
  static std::string _path_to_fqn(std::string_view file_path);
  // Removes one enclosing pair of matching double quotes or apostrophes.
  static std::string _strip_matching_quotes(std::string_view text);
  // (docstring or absent, was_truncated) of a Python string literal as written.
  static std::pair<std::optional<std::string>, bool> _clean_python_docstring(std::string_view literal);
  // (docstring or absent, was_truncated) of a block comment, delimiters included.
  static std::pair<std::optional<std::string>, bool> _clean_block_comment(std::string_view comment);
  // The line `row` (0-based) of `content`, stripped and cut to 200 code points.
  static std::optional<std::string> _signature_of_line(std::string_view content, uint32_t row);
  // The body digest of a node's bytes (its first line is dropped).
  static std::optional<std::string> _body_digest_of(std::string_view node_bytes);
  // Whether a stripped, valid UTF-8 line goes into a body digest: it holds a
  // logic keyword as a whole word, or a word followed by "(".
  static bool _is_body_digest_line(std::string_view line);
  // The same answer from the digest's pattern alone.
  static bool _is_body_digest_line_by_pattern(std::string_view line);

  // Test hooks: how many parsers this thread holds in this engine, and the
  // size of this thread's Ruby visibility cache.
  size_t thread_parser_count_for_testing();
  size_t thread_ruby_cache_size_for_testing();

  // Per-thread storage of one engine (defined in the implementation).
  struct ThreadStore;
  struct StoreRegistry;

 private:
  ThreadStore& _get_thread_local_storage();

  // Fixed after construction.
  uint64_t serial_;
  // Owns every thread's storage; shared with the threads so that a thread that
  // ends can release its own storage while the engine lives.
  std::shared_ptr<StoreRegistry> registry_;
};

// (text, was_truncated): text longer than MAX_DOCSTRING_LENGTH code points
// is redacted (security/names.hpp) and, when still longer, becomes its first
// 497 code points followed by "..." (never part of a redaction marker).
std::pair<std::string, bool> _truncate_docstring(std::string_view text);

}  // namespace zn
