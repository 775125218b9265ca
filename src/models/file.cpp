/*
 * Builds file records, directly or from a seven-cell table row, and hashes them; it also answers
 * whether a language name belongs to the closed set. The constructor judges the path and the hash
 * length, and a row's time text is parsed before that.
 */
#include "models/file.hpp"

#include <fmt/format.h>

#include "kit/text.hpp"

namespace zn {

// A set holds a name at most once, so count is 0 or 1; "python" is found, "Python" is not.
bool is_valid_language(std::string_view lang) { return VALID_LANGUAGES.count(lang) != 0; }

// The language is kept as given: is_valid_language is not called here, so a record can carry a
// name outside the set.
File::File(std::optional<int64_t> id, std::string path, std::string language, std::string content_hash,
           std::optional<double> file_mtime, std::optional<int64_t> component_id, std::optional<DateTime> indexed_at)
    : id_(id),
      path_(std::move(path)),
      language_(std::move(language)),
      content_hash_(std::move(content_hash)),
      file_mtime_(file_mtime),
      component_id_(component_id),
      indexed_at_(std::move(indexed_at)) {
  // Only the first character is judged: "src/a.py" and an empty path pass, "/src/a.py" throws.
  if (!path_.empty() && (path_[0] == '/' || path_[0] == '\\')) {
    throw InvalidValueError("Path must be relative, got: " + path_);
  }
  // Only the length is judged (in characters), so the all-zero stale marker
  // and any other 64-character text pass.
  size_t length = kit::cp_len(content_hash_);
  if (length != 64) {
    throw InvalidValueError(fmt::format("content_hash must be 64 characters (SHA256 hex), got {}", length));
  }
}

File File::from_row(const Row& row) {
  if (row.size() != 7) {
    throw InvalidValueError(fmt::format("File.from_row requires exactly 7 elements, got {}", row.size()));
  }
  constexpr const char* R = "File";
  // Both forms the table holds parse: the writer's "YYYY-MM-DDTHH:MM:SS[.ffffff]"
  // (local time) and the column default "YYYY-MM-DD HH:MM:SS" (UTC).
  std::optional<DateTime> indexed_at;
  // A null cell leaves the time unset. Text is parsed before the other cells are read, so a bad
  // time is reported ahead of a bad path or hash.
  if (auto text = detail::row_opt_text(row, 6, R, "indexed_at")) {
    indexed_at = DateTime::parse_iso(*text);
  }
  return File(detail::row_opt_int(row, 0, R, "id"), detail::row_text(row, 1, R, "path"),
              detail::row_text(row, 2, R, "language"), detail::row_text(row, 3, R, "content_hash"),
              detail::row_opt_real(row, 4, R, "file_mtime"), detail::row_opt_int(row, 5, R, "component_id"),
              std::move(indexed_at));
}

}  // namespace zn

size_t std::hash<zn::File>::operator()(const zn::File& f) const noexcept {
  size_t seed = 0;
  zn::detail::hash_mix(seed, f.id());
  zn::detail::hash_mix(seed, f.path());
  zn::detail::hash_mix(seed, f.language());
  zn::detail::hash_mix(seed, f.content_hash());
  zn::detail::hash_mix(seed, f.file_mtime());
  zn::detail::hash_mix(seed, f.component_id());
  zn::detail::hash_mix(seed, f.indexed_at());
  return seed;
}
