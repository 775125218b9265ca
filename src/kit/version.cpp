#include "kit/version.hpp"

namespace zn {
const char* const kVersion = ZN_VERSION;
}  // namespace zn
