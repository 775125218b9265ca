// The index's record of one code element (class, function, method, ...).
//
// Immutable value: all fields are fixed by the validating constructor, equality
// and hashing cover every field. Safe to share between threads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kit/sqlvalue.hpp"
#include "models/record.hpp"

namespace zn {

// The closed set of symbol kinds. Records hold the kind as this text; a text
// outside the set is carried through unchanged.
namespace SymbolKind {
inline constexpr char CLASS[] = "class";
inline constexpr char FUNCTION[] = "function";
inline constexpr char METHOD[] = "method";
inline constexpr char VARIABLE[] = "variable";
inline constexpr char CONSTANT[] = "constant";
inline constexpr char INTERFACE[] = "interface";
inline constexpr char MODULE[] = "module";
inline constexpr char ENUM[] = "enum";
inline constexpr char TYPE[] = "type";
inline constexpr char FILE[] = "file";
inline constexpr char IMPORT[] = "import";
inline constexpr std::array<std::string_view, 11> ALL{CLASS,  FUNCTION, METHOD, VARIABLE, CONSTANT, INTERFACE,
                                                      MODULE, ENUM,     TYPE,   FILE,     IMPORT};
// The kinds that inheritance can name: classes (structs too), interfaces
// (traits too), enums and types.
inline constexpr bool is_type(std::string_view kind) {
  return kind == CLASS || kind == INTERFACE || kind == ENUM || kind == TYPE;
}
// What a call may call: a function, a method, a class (its constructor).
inline constexpr bool is_callable(std::string_view kind) { return kind == FUNCTION || kind == METHOD || kind == CLASS; }
}  // namespace SymbolKind

// How qualified names are formed: the file's prefix, the names of the
// enclosing symbols and the symbol's own name, joined by full stops. Where a
// later definition of a source file would take a name an earlier one of the
// same file holds (a Go method and a function of one name, Java overloads, a
// Ruby class reopened), it is told apart by its ordinal in the file: the
// second is `NAME#2`, the third `NAME#3`, in order of appearance, and what it
// encloses is named below that. The first keeps the plain name. No name of a
// programming language holds "#", and a name that does (a quoted SQL name)
// still ends the qualified name as written, so the form reads back unchanged.
namespace symbol_fqn {
inline constexpr char ORDINAL_MARK = '#';
// `fqn` of the ordinal-th definition claiming it (ordinal >= 2).
std::string with_ordinal(std::string_view fqn, int64_t ordinal);
// The qualified name of what declares a symbol: its `fqn` without its own
// `name` (and ordinal); empty when nothing precedes the name.
std::string_view parent(std::string_view fqn, std::string_view name);
// parent() in SQL, over the columns `fqn` and `name` of the table alias.
std::string parent_sql(std::string_view alias);
}  // namespace symbol_fqn

class Symbol {
 public:
  // Throws InvalidValueError when start_line > end_line or start_line < 1
  // (tested in that order).
  Symbol(std::optional<int64_t> id, int64_t file_id, std::string name, std::string kind, std::string fqn,
         int64_t start_line, int64_t end_line, std::optional<std::string> signature = std::nullopt,
         bool is_export = false, std::optional<std::string> docstring = std::nullopt,
         std::optional<std::string> body_digest = std::nullopt);

  // One row of the symbols table in column order: 10 values (without
  // body_digest) or 11. The width is tested before any cell is read.
  static Symbol from_row(const Row& row);

  const std::optional<int64_t>& id() const { return id_; }
  int64_t file_id() const { return file_id_; }
  const std::string& name() const { return name_; }
  const std::string& kind() const { return kind_; }
  const std::string& fqn() const { return fqn_; }
  int64_t start_line() const { return start_line_; }
  int64_t end_line() const { return end_line_; }
  const std::optional<std::string>& signature() const { return signature_; }
  bool is_export() const { return is_export_; }
  const std::optional<std::string>& docstring() const { return docstring_; }
  const std::optional<std::string>& body_digest() const { return body_digest_; }

  // Estimated model tokens of "fqn kind[ signature]": code points / 4, at least 1.
  int64_t token_count() const;
  // Whether extraction shortened the docstring (it then ends in "...").
  bool docstring_truncated() const;

  bool operator==(const Symbol&) const = default;

 private:
  std::optional<int64_t> id_;
  int64_t file_id_;
  std::string name_;
  std::string kind_;
  std::string fqn_;
  int64_t start_line_;
  int64_t end_line_;
  std::optional<std::string> signature_;
  bool is_export_;
  std::optional<std::string> docstring_;
  std::optional<std::string> body_digest_;
};

}  // namespace zn

template <>
struct std::hash<zn::Symbol> {
  size_t operator()(const zn::Symbol& s) const noexcept;
};
