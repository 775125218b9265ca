// The index's record of one source file, and the closed set of language names
// a file record carries.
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
#include <unordered_set>

#include "kit/sqlvalue.hpp"
#include "models/datetime.hpp"
#include "models/record.hpp"

namespace zn {

// The language names of the index, held and stored as this text.
namespace Language {
inline constexpr char TYPESCRIPT[] = "typescript";
inline constexpr char JAVASCRIPT[] = "javascript";
inline constexpr char PYTHON[] = "python";
inline constexpr char TSX[] = "tsx";
inline constexpr char JAVA[] = "java";
inline constexpr char GO[] = "go";
inline constexpr char CSHARP[] = "csharp";
inline constexpr char RUST[] = "rust";
inline constexpr char RUBY[] = "ruby";
inline constexpr char PHP[] = "php";
inline constexpr char SQL[] = "sql";
inline constexpr char XML[] = "xml";
inline constexpr char JSON[] = "json";
inline constexpr char YAML[] = "yaml";
inline constexpr char TOML[] = "toml";
inline constexpr char ENV[] = "env";
inline constexpr char CONFIG[] = "config";
inline constexpr char DOCKERFILE[] = "dockerfile";
inline constexpr char MAKEFILE[] = "makefile";
inline constexpr char GOMOD[] = "gomod";
inline constexpr char GOSUM[] = "gosum";
inline constexpr char GRADLE[] = "gradle";
inline constexpr char SHELL[] = "shell";
inline constexpr char GITIGNORE[] = "gitignore";
inline constexpr char GITATTRIBUTES[] = "gitattributes";
inline constexpr char MARKDOWN[] = "markdown";
inline constexpr char TEXT[] = "text";
inline constexpr char RST[] = "rst";
inline constexpr char ASCIIDOC[] = "asciidoc";
inline constexpr std::array<std::string_view, 29> ALL{
    TYPESCRIPT, JAVASCRIPT, PYTHON, TSX,       JAVA,          GO,       CSHARP, RUST,       RUBY,     PHP,
    SQL,        XML,        JSON,   YAML,      TOML,          ENV,      CONFIG, DOCKERFILE, MAKEFILE, GOMOD,
    GOSUM,      GRADLE,     SHELL,  GITIGNORE, GITATTRIBUTES, MARKDOWN, TEXT,   RST,        ASCIIDOC};
}  // namespace Language

// Exactly the Language values, for one-lookup membership tests. An inline
// variable, so it is initialised before any static of a file that includes
// this header.
inline const std::unordered_set<std::string_view> VALID_LANGUAGES{Language::ALL.begin(), Language::ALL.end()};

// Exact membership: no trimming, no case folding.
bool is_valid_language(std::string_view lang);

class File {
 public:
  // Throws InvalidValueError when path starts with '/' or '\\', then when
  // content_hash is not 64 characters long (tested in that order).
  File(std::optional<int64_t> id, std::string path, std::string language, std::string content_hash,
       std::optional<double> file_mtime = std::nullopt, std::optional<int64_t> component_id = std::nullopt,
       std::optional<DateTime> indexed_at = std::nullopt);

  // One row of the files table: id, path, language, content_hash, file_mtime,
  // component_id, indexed_at (ISO-8601 text or null). Exactly 7 cells; the
  // width is tested before any cell is read.
  static File from_row(const Row& row);

  const std::optional<int64_t>& id() const { return id_; }
  const std::string& path() const { return path_; }
  const std::string& language() const { return language_; }
  const std::string& content_hash() const { return content_hash_; }
  const std::optional<double>& file_mtime() const { return file_mtime_; }
  const std::optional<int64_t>& component_id() const { return component_id_; }
  const std::optional<DateTime>& indexed_at() const { return indexed_at_; }

  bool operator==(const File&) const = default;

 private:
  std::optional<int64_t> id_;
  std::string path_;
  std::string language_;
  std::string content_hash_;
  std::optional<double> file_mtime_;
  std::optional<int64_t> component_id_;
  std::optional<DateTime> indexed_at_;
};

}  // namespace zn

template <>
struct std::hash<zn::File> {
  size_t operator()(const zn::File& f) const noexcept;
};
