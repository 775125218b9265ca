// Private helpers shared by the files of the wiki lint (workers/wikicheck/*.cpp).
#pragma once

#include <string>
#include <vector>

#include "kit/json.hpp"
#include "kit/log.hpp"

namespace zn::wikicheck {

log::Logger& logger();

// A member of a page row as text: "" when absent or null, the JSON text of a
// value that is not text.
std::string text_of(const kit::Json& row, const char* key);
// The row's "page_id"; std::invalid_argument for a row without one (a
// malformed row fails the check, as an error of the caller).
std::string page_id_of(const kit::Json& row);
// The items of a list member; empty when absent or not a list.
std::vector<kit::Json> list_of(const kit::Json& row, const char* key);
// The items of a list member as normalised paths.
std::vector<std::string> norm_list(const kit::Json& row, const char* key);

}  // namespace zn::wikicheck
