// What differs between the two suites that run the same test objects: the
// normal one over the release library, the sanitized one over the library
// built with AddressSanitizer and UndefinedBehaviorSanitizer. Each test
// binary compiles tests/support/flavour.cpp with its own build's values.
#pragma once

namespace zn::testing {

// The program the tests start, of the binary's own build.
const char* program_path();
// The crash-safety child program (the lifecycle tests' binary only; empty
// elsewhere).
const char* crash_child_path();
// Whether the library and the programs run under AddressSanitizer. Its
// quarantine keeps freed blocks resident and its shadow adds to every
// allocation, so a bound on a process's resident memory means nothing there.
bool sanitized();
// Whether the library and the programs run on jemalloc.
bool on_jemalloc();

}  // namespace zn::testing

#define ZN_PROGRAM_PATH (::zn::testing::program_path())
#define ZN_CRASH_CHILD_PATH (::zn::testing::crash_child_path())
