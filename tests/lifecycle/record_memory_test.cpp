// The peak memory of a first pass over files whose extraction would make far
// more than their size: JSON files of 36 KB, one key of 18,000 characters
// above 1,900 small ones, where every small key's qualified name repeats the
// long one (left alone, 32 MB of names per file, a thousand times its size,
// and as much again for the walk's index of them, with every file of the
// pass parsed ahead and held until its batch was written). The pass runs in
// a child process (the crash tests' child, indexing as a starting worker
// does) and its peak resident memory must stay near that of a pass over as
// many ordinary files.
//
// The release build runs it; under AddressSanitizer the resident memory
// says nothing (its quarantine keeps freed blocks resident).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lifecycle/crash_support.hpp"
#include "support/flavour.hpp"
#include "utils/temp_dir.hpp"

namespace zn::testing {
namespace {

constexpr int kFiles = 16;

// The child's peak resident memory in bytes, and its exit status.
std::pair<size_t, int> peak_of_pass(const fs::path& root, const fs::path& data) {
  fs::create_directories(data);
  ChildProcess child = start_child(root, data);
  int status = 0;
  struct rusage usage {};
  ::wait4(child.pid(), &status, 0, &usage);
  child.try_reap();
  return {static_cast<size_t>(usage.ru_maxrss) * 1024, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

TEST(RecordMemory, AFirstPassOverFilesOfRepeatedLongNamesStaysNearAnOrdinaryPass) {
  if (sanitized()) GTEST_SKIP() << "left to the release build";
  TempDir tmp;
  const fs::path ordinary = tmp.path() / "ordinary";
  const fs::path dense = tmp.path() / "dense";
  for (int i = 0; i < kFiles; ++i) {
    const std::string n = std::to_string(i);
    std::string small = "{\"name\": \"file" + n + "\", \"items\": {";
    for (int k = 0; k < 3200; ++k) small += (k ? ", \"" : "\"") + ("n" + std::to_string(k)) + "\": 1";
    write_file(ordinary / ("data" + n + ".json"), small + "}}\n");
    std::string wide = "{\"" + std::string(18000, static_cast<char>('a' + i)) + "\": {";
    for (int k = 0; k < 1900; ++k) wide += (k ? ", \"" : "\"") + ("n" + std::to_string(k)) + "\": 1";
    write_file(dense / ("data" + n + ".json"), wide + "}}\n");
  }
  const auto [ordinary_peak, ordinary_status] = peak_of_pass(ordinary, tmp.path() / "ordinary-data");
  ASSERT_EQ(ordinary_status, 0);
  const auto [dense_peak, dense_status] = peak_of_pass(dense, tmp.path() / "dense-data");
  ASSERT_EQ(dense_status, 0);
  // Each dense file may hold 48 bytes per byte and 64 KiB of records
  // (1.8 MB), and its walk as much again while it runs: all of them at once
  // are under 60 MB; without the bound they took over 1 GB.
  EXPECT_LE(dense_peak, ordinary_peak + (size_t{300} << 20))
      << "ordinary pass " << (ordinary_peak >> 20) << " MiB, dense pass " << (dense_peak >> 20) << " MiB";
}

}  // namespace
}  // namespace zn::testing
