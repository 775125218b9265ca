/*
 * Looks names up by linear search in the constant tables of the header. The source-suffix test
 * first cuts the path down to its last component, while the non-API test looks only at how the
 * whole lowered path ends.
 */
#include "utils/langsieve.hpp"

#include <algorithm>

#include "kit/text.hpp"

namespace zn {

namespace {

template <size_t N>
bool member(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// The last component of a path split at "/", ignoring trailing "/" and "."
// components; empty when there is none.
std::string_view file_name(std::string_view path) {
  size_t end = path.size();
  while (end > 0) {
    while (end > 0 && path[end - 1] == '/') --end;
    if (end == 0) break;
    size_t slash = path.rfind('/', end - 1);
    size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    std::string_view part = path.substr(start, end - start);
    if (part != ".") return part;
    // Steps back over a "." component: "src/./" first yields ".", then the next round drops the
    // slash and returns "src".
    end = start;
  }
  return {};
}

}  // namespace

bool is_non_api_file(std::string_view file_path) {
  std::string lowered = kit::to_lower(file_path);
  return std::any_of(NON_API_EXTENSIONS.begin(), NON_API_EXTENSIONS.end(),
                     [&](std::string_view ext) { return lowered.ends_with(ext); });
}

bool is_source_extension(std::string_view file_path) {
  std::string_view name = file_name(file_path);
  auto dot = name.rfind('.');
  // Rejects ".py" (dot at 0) and "a." (nothing after the dot).
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return false;
  // The dot stays in the key, as in the table: "a.d.TS" looks up ".ts".
  return member(SOURCE_EXTENSIONS, kit::to_lower(name.substr(dot)));
}

bool is_source_language(std::string_view language) { return member(SOURCE_LANGUAGES, language); }

std::string get_source_language_placeholders() {
  std::string out;
  for (size_t i = 0; i < SOURCE_LANGUAGES.size(); ++i) {
    if (i) out += ',';
    out += '?';
  }
  return out;
}

}  // namespace zn
