// Compiled into each test binary with the values of its own build (the
// build sets the ZN_FLAVOUR_ macros per binary).
#include "support/flavour.hpp"

namespace zn::testing {

const char* program_path() { return ZN_FLAVOUR_PROGRAM; }

const char* crash_child_path() {
#ifdef ZN_FLAVOUR_CRASH_CHILD
  return ZN_FLAVOUR_CRASH_CHILD;
#else
  return "";
#endif
}

bool sanitized() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

bool on_jemalloc() {
#ifdef ZN_FLAVOUR_JEMALLOC
  return true;
#else
  return false;
#endif
}

}  // namespace zn::testing
