// Builders of the result objects that tools hand back: the paging members of
// a paged result and its hint. Free functions over JSON objects, no state:
// any thread.
#pragma once

#include <cstdint>

#include "kit/json.hpp"

namespace zn {

// Sets "hint" on `response` when its "has_more" is true (missing counts as
// false): "Showing <range> of <total_count>. Use offset/limit to paginate.",
// the range being `items_count` alone at offset 0, else "<offset+1>-<offset+
// items_count>"; a missing "total_count" or "offset" counts as 0. An existing
// "hint" is replaced in place. Returns `response`.
kit::Json& add_pagination_hint(kit::Json& response, int64_t items_count);

}  // namespace zn
