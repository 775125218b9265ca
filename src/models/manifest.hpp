// The metadata record of one branch index (branch, commit, times, counts) and
// its file "manifest.json".
//
// A plain mutable record: fields are public and validated by nobody. The file
// is an indent-2, ASCII-only JSON object with the nine members in field order
// and no final newline. Not thread-safe: holders coordinate access themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "kit/json.hpp"
#include "models/datetime.hpp"

namespace zn {

// A manifest is a few hundred bytes; a larger file is not one.
inline constexpr size_t MAX_MANIFEST_BYTES = 1 << 20;

struct Manifest {
  // Language name -> count, in insertion order.
  using LanguageCounts = nlohmann::ordered_map<std::string, int64_t>;

  std::string version;
  std::string branch;
  std::string git_sha;
  DateTime created_at;
  DateTime updated_at;
  int64_t file_count = 0;
  int64_t symbol_count = 0;
  int64_t error_count = 0;
  LanguageCounts languages;

  // Version "1.0.0", both times one reading of the local clock (no offset),
  // zero counts, no languages.
  static Manifest create_new(const std::string& branch, const std::string& git_sha);

  // The JSON form: the nine members in field order, times as ISO-8601 text.
  kit::Json to_dict() const;
  // Requires "version", "branch", "git_sha", "created_at", "updated_at" (a
  // missing one is reported by name, first in that order); the counts default
  // to 0 and "languages" to empty; other members are ignored. Throws
  // InvalidValueError for a missing key, a non-object document, a bad time
  // text or a value of the wrong JSON type.
  static Manifest from_dict(const kit::Json& data);

  // Creates the missing parent directories, then replaces the file atomically.
  void save(const std::filesystem::path& path) const;
  // Reads and parses the file; OsError (a std::system_error) when it cannot be
  // read, SymlinkError for a link, kit::NotRegularFileError for anything but a
  // regular file, kit::FileTooLargeError above MAX_MANIFEST_BYTES,
  // kit::JsonError when it is not JSON, then the errors of from_dict.
  static Manifest load(const std::filesystem::path& path);

  // All nine fields; languages compare as a mapping (order aside).
  bool operator==(const Manifest& other) const;
};

}  // namespace zn
