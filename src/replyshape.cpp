// Result builders of the tools (see replyshape.hpp).
#include "replyshape.hpp"

#include <string>

namespace zn {

namespace {

// A member read as an integer; absent or not a number counts as 0.
int64_t int_member(const kit::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return 0;
  return it->get<int64_t>();
}

// Null falls through to false, as do 0, "", [] and {}. A non-empty string counts as true whatever
// it says, so a "has_more" holding the text "false" would still produce a hint.
bool truthy(const kit::Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return false;
}

}  // namespace

kit::Json& add_pagination_hint(kit::Json& response, int64_t items_count) {
  if (!response.is_object()) return response;
  auto has_more = response.find("has_more");
  if (has_more == response.end() || !truthy(*has_more)) return response;
  // Both numbers are read before "hint" is written, so adding the member cannot disturb the
  // lookups.
  const int64_t total = int_member(response, "total_count");
  const int64_t offset = int_member(response, "offset");
  // Positions count from 1: offset 20 with 10 items reads "21-30", offset 0 with 10 items reads
  // just "10".
  const std::string range = offset > 0 ? std::to_string(offset + 1) + "-" + std::to_string(offset + items_count)
                                       : std::to_string(items_count);
  response["hint"] = "Showing " + range + " of " + std::to_string(total) + ". Use offset/limit to paginate.";
  return response;
}

}  // namespace zn
