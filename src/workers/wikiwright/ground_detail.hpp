// Private readers shared by the page grounding sources (ground*.cpp):
// lenient members of symbol records and model replies, and the contained,
// no-follow, capped read of a repository file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kit/json.hpp"

namespace zn {
class Symbol;
}

namespace zn::wiki_ground {

// A member as text: "" when absent or null; a non-text value in its text form.
std::string str_of(const kit::Json& record, const char* key);
// A member as an integer: 0 when absent or null; std::invalid_argument when
// the value is no integer.
long long int_of(const kit::Json& record, const char* key);
// A member that is a list; the empty list for anything else.
const kit::Json& list_of(const kit::Json& record, const char* key);
// A count or score as the activity block prints it ("0" when absent).
std::string number_text(const kit::Json& record, const char* key);
// The bytes of root/rel, read without following a link below root, regular
// files only, at most `cap` bytes; absent when the file cannot be read so.
std::optional<std::string> read_repo_bytes(const std::filesystem::path& root, const std::filesystem::path& rel,
                                           size_t cap);
// The grounding's symbol record of an index symbol defined in `file`.
kit::Json record_of(const Symbol& symbol, const std::string& file);

}  // namespace zn::wiki_ground
