// The ways of indexing a project that must all store the same edges and
// pending references: a streamed or a sequential pass, bound against the
// snapshot or file by file, a delta pass, files one at a time in reverse
// order (references wait as pending ones), and the targets' files indexed
// again after a full pass (their edges become pending references, which do
// not say how their names were written, and bind again).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "workers/indexer/fixture.hpp"
#include "workers/indexer/test_access.hpp"

namespace zn::testing {

inline std::vector<std::filesystem::path> project_paths(IndexerFixture& fx) {
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(fx.root())) {
    if (entry.is_regular_file()) paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// "kind source -> target resolution" of every edge of the kinds `kinds`
// lists (an SQL list, "'call', 'extends'"; every kind when empty), sorted.
inline std::vector<std::string> edge_rows(IndexerFixture& fx, const std::string& kinds = "") {
  std::vector<std::string> out;
  for (const auto& row : fx.db().fetchall(
           "SELECT e.kind, s.fqn, t.fqn, e.resolution FROM edges e JOIN symbols s ON s.id = e.source_id JOIN "
           "symbols t ON t.id = e.target_id" +
           (kinds.empty() ? std::string() : " WHERE e.kind IN (" + kinds + ")"))) {
    out.push_back(as_text(row[0]) + " " + as_text(row[1]) + " -> " + as_text(row[2]) + " " + as_text(row[3]));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The "target resolution" of `source`'s edges of `kind` among `edges`
// (edge_rows), sorted.
inline std::vector<std::string> targets_of(const std::vector<std::string>& edges, const std::string& kind,
                                           const std::string& source) {
  std::vector<std::string> out;
  const std::string head = kind + " " + source + " -> ";
  for (const std::string& edge : edges) {
    if (edge.rfind(head, 0) == 0) out.push_back(edge.substr(head.size()));
  }
  return out;
}

// Indexes the project `write_project` writes every way and expects the
// edges `edges_of` reads, and the pending references, to be the same each
// time; `targets` are the files indexed again in the last way.
inline void expect_every_way_binds_the_same(const std::function<void(IndexerFixture&)>& write_project,
                                            const std::function<std::vector<std::string>(IndexerFixture&)>& edges_of,
                                            const std::vector<std::string>& targets) {
  enum class Mode { streamed, streamed_by_file, sequential_reversed, delta, file_by_file, file_by_file_forward, packages_last, targets_again };
  struct Case {
    const char* name;
    Mode mode;
  } cases[] = {
      {"streamed", Mode::streamed},
      {"streamed, bound file by file", Mode::streamed_by_file},
      {"sequential, reversed", Mode::sequential_reversed},
      {"delta", Mode::delta},
      {"each file on its own, reversed", Mode::file_by_file},
      {"each file on its own, in order", Mode::file_by_file_forward},
      {"each file on its own, every package's __init__.py after its modules", Mode::packages_last},
      {"the targets' files indexed again", Mode::targets_again},
  };
  std::optional<std::vector<std::string>> first;
  std::optional<std::vector<std::string>> first_pending;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv threshold("NORVAK_DELTA_STREAMING_THRESHOLD", "1");
    IndexerFixture fx;
    write_project(fx);
    std::vector<std::filesystem::path> paths = project_paths(fx);
    IndexerTestAccess::use_reference_edges(fx.indexer(), c.mode == Mode::streamed_by_file);
    switch (c.mode) {
      case Mode::streamed:
      case Mode::streamed_by_file:
        fx.run(fx.indexer().full_index(paths, true));
        break;
      case Mode::sequential_reversed:
        std::reverse(paths.begin(), paths.end());
        fx.run(fx.indexer().full_index(paths, false));
        break;
      case Mode::delta:
        fx.run(fx.indexer().delta_index());
        break;
      case Mode::file_by_file:
        std::reverse(paths.begin(), paths.end());
        for (const auto& path : paths) {
          EXPECT_TRUE(fx.index(std::filesystem::relative(path, fx.root()).string())) << path;
        }
        break;
      case Mode::file_by_file_forward:
      case Mode::packages_last:
        if (c.mode == Mode::packages_last) {
          std::stable_partition(paths.begin(), paths.end(),
                                [](const std::filesystem::path& p) { return p.filename() != "__init__.py"; });
        }
        for (const auto& path : paths) {
          EXPECT_TRUE(fx.index(std::filesystem::relative(path, fx.root()).string())) << path;
        }
        break;
      case Mode::targets_again:
        fx.run(fx.indexer().full_index(paths, true));
        for (const std::string& target : targets) {
          // A line above every symbol: no row of the file stays as it was.
          std::ifstream in(fx.path(target));
          fx.write(target, "\n" + std::string(std::istreambuf_iterator<char>(in), {}));
          EXPECT_TRUE(fx.index(target)) << target;
        }
        break;
    }
    std::vector<std::string> edges = edges_of(fx);
    std::vector<std::string> pending = fx.pending();
    if (!first) {
      first = std::move(edges);
      first_pending = std::move(pending);
      continue;
    }
    EXPECT_EQ(edges, *first);
    EXPECT_EQ(pending, *first_pending);
  }
}

}  // namespace zn::testing
