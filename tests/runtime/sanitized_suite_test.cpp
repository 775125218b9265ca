// The sanitized suite runs the test objects of the normal one (compiled
// once, without the sanitizers) over the sanitized library. Each side then
// holds its own copy of the header code both use; what the library runs must
// be the library's checked copy, and nothing of the normal library may come
// along.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "exceptions/exceptions.hpp"
#include "runtime/heap.hpp"
#include "support/flavour.hpp"

namespace zn {
namespace {

#define ZN_NEEDS_SANITIZED_SUITE() \
  if (!zn::testing::sanitized()) GTEST_SKIP() << "a normal test binary links the normal library itself"

// The file that holds the code or data at an address of this process.
std::string defining_file(const void* address) {
  Dl_info info{};
  return ::dladdr(address, &info) != 0 && info.dli_fname != nullptr ? info.dli_fname : "";
}

const std::string& this_binary() {
  static const std::string file = defining_file(reinterpret_cast<const void*>(&defining_file));
  return file;
}

TEST(SanitizedSuite, ItsTestBinariesHoldNoneOfTheNormalLibrary) {
  ZN_NEEDS_SANITIZED_SUITE();
  // Had a sanitized binary linked an object of the normal library as well
  // (the heap's is kept in every program that links it), its unchecked,
  // jemalloc-built functions would stand in for the sanitized library's, for
  // the library's own calls too, and jemalloc would start up beside the
  // sanitizer's heap.
  const std::string library = defining_file(reinterpret_cast<const void*>(&rt::heap_is_jemalloc));
  EXPECT_NE(library, this_binary());
  EXPECT_NE(library.find("libzn_core_san"), std::string::npos) << library;
  EXPECT_EQ(::dlsym(RTLD_DEFAULT, "mallctl"), nullptr) << "jemalloc is loaded";
}

TEST(SanitizedSuite, AnObjectTheLibraryBuildsRunsTheLibrarysVirtualFunctions) {
  ZN_NEEDS_SANITIZED_SUITE();
  // OsError's virtual functions are written in its header: destroying the
  // local below makes this binary emit its own, unchecked, vtable and
  // what(). The constructor is the library's; the vtable it installs must be
  // the library's too, or every virtual call on the library's objects of such
  // a class would run this binary's copies, out of the sanitizers' sight.
  const OsError error(ENOENT, "/nowhere");
  const void* vtable = *reinterpret_cast<const void* const*>(&error);
  const std::string holder = defining_file(vtable);
  EXPECT_NE(holder, this_binary());
  EXPECT_NE(holder.find("libzn_core_san"), std::string::npos) << holder;
  EXPECT_EQ(std::string(error.what()), "[Errno 2] No such file or directory: '/nowhere'");
}

}  // namespace
}  // namespace zn
