// Whether this build runs under AddressSanitizer. Its quarantine keeps freed
// blocks resident and its shadow adds to every allocation, so a bound on a
// process's resident memory means nothing there.
#pragma once

namespace zn::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace zn::testing
