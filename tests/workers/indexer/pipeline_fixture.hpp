// Helpers of the pass tests: generated Python packages whose files call one
// another, a progress listener that records what it was shown, and log
// searches.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kit/log.hpp"
#include "storage/database/database.hpp"
#include "utils/process.hpp"
#include "workers/indexer/fixture.hpp"

namespace zn::testing {

// "pkg/mod_<i>.py" defining func_<i>, which calls func_<i-1>: n files, n-1
// cross-file call edges.
inline void write_chain(IndexerFixture& fx, int n, const std::string& dir = "pkg") {
  for (int i = 0; i < n; ++i) {
    std::string body = "def func_" + std::to_string(i) + "():\n";
    body += i == 0 ? "    return 0\n" : "    return func_" + std::to_string(i - 1) + "()\n";
    fx.write(dir + "/mod_" + std::to_string(i) + ".py", body);
  }
}

inline std::vector<std::filesystem::path> chain_paths(IndexerFixture& fx, int n, const std::string& dir = "pkg") {
  std::vector<std::filesystem::path> paths;
  for (int i = 0; i < n; ++i) paths.push_back(fx.path(dir + "/mod_" + std::to_string(i) + ".py"));
  return paths;
}

// What a progress listener saw at one call.
struct ProgressSnapshot {
  int64_t files_processed = 0;
  bool finalizing = false;
  std::string phase;
  int64_t finalize_total = 0;
  int64_t finalize_processed = 0;
};

inline rt::Awaitable<void> record_progress(std::vector<ProgressSnapshot>* out, IndexStats& stats) {
  out->push_back(
      {stats.files_processed, stats.finalizing, stats.finalize_phase, stats.finalize_total, stats.finalize_processed});
  co_return;
}

inline ProgressCallback recording(std::vector<ProgressSnapshot>& out) {
  return [&out](IndexStats& stats) { return record_progress(&out, stats); };
}

inline bool any_contains(const std::vector<std::string>& lines, const std::string& needle) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(needle) != std::string::npos; });
}

inline int64_t count_containing(const std::vector<std::string>& lines, const std::string& needle) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(needle) != std::string::npos; });
}

// Runs git in `root` with a fixed identity; the test fails when git fails.
// Fixture set-up only: the indexer's own git runs go through its runner.
inline void git_in(const std::filesystem::path& root, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-c", "user.name=T", "-c", "user.email=t@example.com"});
  auto run = run_captured(args, root, 30.0);
  ASSERT_EQ(run.returncode, 0) << run.stderr_bytes;
}

// Stored paths, sorted.
inline std::vector<std::string> stored_paths(IndexerFixture& fx) {
  std::vector<std::string> out;
  for (const auto& row : fx.db().fetchall("SELECT path FROM files ORDER BY path")) out.push_back(as_text(row[0]));
  return out;
}

// Files whose stored row asks the next pass to index them again.
inline int64_t marked_for_reindex(IndexerFixture& fx) {
  auto row = fx.db().fetchone("SELECT COUNT(*) FROM files WHERE content_hash = ? AND file_mtime IS NULL",
                              {std::string(REINDEX_SENTINEL_HASH)});
  return row ? as_int((*row)[0]) : 0;
}

}  // namespace zn::testing
