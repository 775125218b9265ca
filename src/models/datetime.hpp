// The date-time of the index records: a file's indexing time and a manifest's
// creation and update times. It is the kit's DateTime (kit/datetime.hpp),
// written and read in its ISO-8601 form; the records add hashing, since they
// hash every field.
#pragma once

#include <cstddef>
#include <functional>

#include "kit/datetime.hpp"

namespace zn {

using DateTime = kit::DateTime;

}  // namespace zn

template <>
struct std::hash<zn::kit::DateTime> {
  size_t operator()(const zn::kit::DateTime& t) const noexcept;
};
