/*
 * Creates, converts, stores and compares the metadata record of a branch index. Saving goes
 * through to_dict and then JSON text to disk; loading runs the other way and ends in from_dict,
 * where the document's shape and types are checked. The small helpers turn a missing key or wrong
 * type into an InvalidValueError naming the member.
 */
#include "models/manifest.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "exceptions/exceptions.hpp"
#include "kit/files.hpp"
#include "models/record.hpp"

namespace zn {
namespace {

// Returns a reference into data, so data must outlive the result. A key that is present with a
// null value passes here and fails later at the type test.
const kit::Json& required(const kit::Json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end()) {
    throw InvalidValueError(fmt::format("manifest is missing required key '{}'", key));
  }
  return *it;
}

// The type is tested before get, so a wrong one raises InvalidValueError and not the JSON
// library's own exception.
std::string text_member(const kit::Json& value, const char* key) {
  if (!value.is_string()) {
    throw InvalidValueError(fmt::format("manifest member '{}' must be a string", key));
  }
  return value.get<std::string>();
}

DateTime time_member(const kit::Json& value, const char* key) { return DateTime::parse_iso(text_member(value, key)); }

// Whole floats are refused too: 3 passes, 3.0 throws. The sign is not tested, so a negative count
// is accepted.
int64_t count_value(const kit::Json& value, const std::string& what) {
  if (!value.is_number_integer()) {
    throw InvalidValueError(fmt::format("manifest member '{}' must be an integer", what));
  }
  return value.get<int64_t>();
}

// Only an absent key gives 0; a key present with null throws.
int64_t optional_count(const kit::Json& data, const char* key) {
  auto it = data.find(key);
  return it == data.end() ? 0 : count_value(*it, key);
}

}  // namespace

Manifest Manifest::create_new(const std::string& branch, const std::string& git_sha) {
  // The clock is read once so that both times are equal in a new manifest; two readings could
  // differ by microseconds.
  DateTime now = DateTime::now_local();
  Manifest m;
  m.version = "1.0.0";
  m.branch = branch;
  m.git_sha = git_sha;
  m.created_at = now;
  m.updated_at = now;
  return m;
}

kit::Json Manifest::to_dict() const {
  kit::Json langs = kit::Json::object();
  for (const auto& [name, count] : languages) langs[name] = count;
  kit::Json out = kit::Json::object();
  // The order of these assignments sets the member order in the saved file.
  out["version"] = version;
  out["branch"] = branch;
  out["git_sha"] = git_sha;
  out["created_at"] = created_at.isoformat();
  out["updated_at"] = updated_at.isoformat();
  out["file_count"] = file_count;
  out["symbol_count"] = symbol_count;
  out["error_count"] = error_count;
  out["languages"] = std::move(langs);
  return out;
}

Manifest Manifest::from_dict(const kit::Json& data) {
  if (!data.is_object()) throw InvalidValueError("manifest document must be a JSON object");
  // Presence first, in this order, so the first missing key is the one named.
  const kit::Json& version = required(data, "version");
  const kit::Json& branch = required(data, "branch");
  const kit::Json& git_sha = required(data, "git_sha");
  const kit::Json& created_at = required(data, "created_at");
  const kit::Json& updated_at = required(data, "updated_at");

  // Types are judged only once all five keys are known to be present: a document with a numeric
  // version and no branch is reported for the missing branch.
  Manifest m;
  m.version = text_member(version, "version");
  m.branch = text_member(branch, "branch");
  m.git_sha = text_member(git_sha, "git_sha");
  m.created_at = time_member(created_at, "created_at");
  m.updated_at = time_member(updated_at, "updated_at");
  m.file_count = optional_count(data, "file_count");
  m.symbol_count = optional_count(data, "symbol_count");
  m.error_count = optional_count(data, "error_count");
  if (auto it = data.find("languages"); it != data.end()) {
    if (!it->is_object()) throw InvalidValueError("manifest member 'languages' must be an object");
    for (const auto& [name, count] : it->items()) {
      // The prefix puts the entry in the error text, for example 'languages.python'.
      m.languages[name] = count_value(count, "languages." + name);
    }
  }
  return m;
}

void Manifest::save(const std::filesystem::path& path) const {
  // A bare file name such as "manifest.json" has no parent, so there is no directory to create.
  if (path.has_parent_path()) kit::make_dirs(path.parent_path());
  kit::JsonStyle style;
  style.indent = 2;
  // Written whole through a temporary file and a rename, so a reader never
  // sees a cut-short manifest.
  kit::atomic_write(path, kit::json_dumps(to_dict(), style));
}

Manifest Manifest::load(const std::filesystem::path& path) {
  // The manifest lives in the wiki, which is committed: a clone can plant a
  // link or a huge file there, so it is read as any planted file is.
  std::optional<std::string> text = kit::read_untrusted_text(path, MAX_MANIFEST_BYTES);
  // An empty result is turned into the "no such file" error, so callers get an exception and never
  // a default manifest.
  if (!text) {
    throw OsError(ENOENT, path.string());
  }
  return from_dict(kit::json_loads(*text));
}

// The languages need their own comparison because ordered_map is a vector of pairs, whose built-in
// equality depends on order. Here {python: 3, go: 1} equals {go: 1, python: 3}.
bool Manifest::operator==(const Manifest& other) const {
  if (version != other.version || branch != other.branch || git_sha != other.git_sha ||
      created_at != other.created_at || updated_at != other.updated_at || file_count != other.file_count ||
      symbol_count != other.symbol_count || error_count != other.error_count ||
      languages.size() != other.languages.size()) {
    return false;
  }
  // Looking up one side's names in the other is enough: the sizes are already known to be equal
  // and names are unique within a map, so no extra entry can go unnoticed.
  for (const auto& [name, count] : languages) {
    auto it = other.languages.find(name);
    if (it == other.languages.end() || it->second != count) return false;
  }
  return true;
}

}  // namespace zn
