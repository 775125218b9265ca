// Reading the in-memory reference graph of the analyses (see the header).
#include "storage/repository/analyses_edgegraph.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "storage/repository/detail.hpp"
#include "utils/langsieve.hpp"
#include "utils/pathsieve.hpp"

namespace zn {

namespace {

// Offsets of a compressed adjacency list from (key, value) pairs sorted by key.
template <typename Pairs>
std::vector<uint32_t> offsets_of(const Pairs& pairs, size_t keys) {
  std::vector<uint32_t> start(keys + 1, 0);
  for (const auto& p : pairs) ++start[static_cast<size_t>(p.first) + 1];
  for (size_t k = 0; k < keys; ++k) start[k + 1] += start[k];
  return start;
}

}  // namespace

EdgeGraph::Mark EdgeGraph::current_mark(Transaction& tx) { return tx.database().change_mark(); }

std::shared_ptr<const EdgeGraph> EdgeGraph::read(Transaction& tx, const Mark& mark) {
  auto graph = std::make_shared<EdgeGraph>();
  graph->mark = mark;
  const auto largest = tx.fetchone(
      "SELECT (SELECT MAX(id) FROM symbols), (SELECT MAX(id) FROM files), (SELECT COUNT(*) FROM symbols), (SELECT "
      "COUNT(*) FROM files)");
  const int64_t max_symbol = largest ? std::max<int64_t>(0, as_int((*largest)[0])) : 0;
  const int64_t max_file = largest ? std::max<int64_t>(0, as_int((*largest)[1])) : 0;
  // Tables are by id: ids far sparser than the rows (a long history of
  // inserts and deletes) would cost memory out of proportion to the index.
  const auto sparse = [](int64_t largest_id, int64_t rows) { return largest_id > 8 * rows + 65536; };
  if (max_symbol > MAX_TABLED_ID || max_file > MAX_TABLED_ID ||
      (largest && (sparse(max_symbol, as_int((*largest)[2])) || sparse(max_file, as_int((*largest)[3]))))) {
    return nullptr;
  }

  // Files: which are test files of a source language, by path.
  struct FileFacts {
    bool exists = false;
    int64_t test_slot = -1;  // into test_files
  };
  std::vector<FileFacts> files(static_cast<size_t>(max_file) + 1);
  std::unordered_map<std::string, size_t> test_slot_of_path;
  const std::vector<std::string_view> languages(SOURCE_LANGUAGES.begin(), SOURCE_LANGUAGES.end());
  tx.scan("SELECT id, path, language FROM files", {}, [&](const Row& r) {
    const int64_t id = as_int(r[0]);
    if (id < 0 || id > max_file) return;
    FileFacts& facts = files[static_cast<size_t>(id)];
    facts.exists = true;
    const std::string path = as_text(r[1]);
    const std::string language = as_text(r[2]);
    if (std::find(languages.begin(), languages.end(), language) == languages.end() || !is_test_path(path)) return;
    // Two rows of one path are one test, as the statements group them.
    auto [it, added] = test_slot_of_path.try_emplace(path, graph->test_files.size());
    if (added) graph->test_files.push_back({id, path, {}});
    facts.test_slot = static_cast<int64_t>(it->second);
  });

  graph->symbol_file.assign(static_cast<size_t>(max_symbol) + 1, NO_FILE);
  graph->symbol_line.assign(static_cast<size_t>(max_symbol) + 1, 0);
  bool tabled = true;
  tx.scan("SELECT id, file_id, start_line FROM symbols", {}, [&](const Row& r) {
    const int64_t id = as_int(r[0]);
    const int64_t file = as_int(r[1]);
    if (id < 0 || id > max_symbol || file < 0 || file > MAX_TABLED_ID) {
      tabled = false;
      return;
    }
    graph->symbol_file[static_cast<size_t>(id)] = static_cast<int32_t>(file);
    graph->symbol_line[static_cast<size_t>(id)] = as_int(r[2]);
  });
  if (!tabled) return nullptr;
  // A symbol may name a file id beyond the largest file row (a dangling
  // reference); the per-file tables reach that far.
  size_t file_keys = files.size();
  for (const int32_t f : graph->symbol_file) file_keys = std::max(file_keys, static_cast<size_t>(f + 1));

  std::vector<std::pair<int64_t, int64_t>> calls;       // (target, source)
  std::vector<std::pair<int64_t, int64_t>> file_pairs;  // (target file, source file)
  std::vector<std::pair<size_t, Use>> uses;             // (test slot, use)
  tx.scan(
      "SELECT source_id, target_id, kind = 'call' FROM edges WHERE kind IN ('import', 'call', 'reference')", {},
      [&](const Row& r) {
        const int64_t source = as_int(r[0]);
        const int64_t target = as_int(r[1]);
        if (target < 0 || target > max_symbol) return;  // no such target symbol
        if (as_int(r[2]) != 0) calls.emplace_back(target, source);
        if (!graph->has_symbol(source) || !graph->has_symbol(target)) return;
        const int32_t source_file = graph->symbol_file[static_cast<size_t>(source)];
        file_pairs.emplace_back(graph->symbol_file[static_cast<size_t>(target)], source_file);
        if (static_cast<size_t>(source_file) < files.size()) {
          const FileFacts& facts = files[static_cast<size_t>(source_file)];
          if (facts.test_slot >= 0) {
            uses.push_back(
                {static_cast<size_t>(facts.test_slot), Use{graph->symbol_line[static_cast<size_t>(source)], target}});
          }
        }
      });

  std::sort(calls.begin(), calls.end());
  graph->call_start = offsets_of(calls, static_cast<size_t>(max_symbol) + 1);
  graph->call_sources.reserve(calls.size());
  for (const auto& c : calls) graph->call_sources.push_back(c.second);

  std::sort(file_pairs.begin(), file_pairs.end());
  file_pairs.erase(std::unique(file_pairs.begin(), file_pairs.end()), file_pairs.end());
  graph->importer_start = offsets_of(file_pairs, file_keys);
  graph->importer_files.reserve(file_pairs.size());
  for (const auto& p : file_pairs) graph->importer_files.push_back(p.second);

  for (auto& [slot, use] : uses) graph->test_files[slot].uses.push_back(use);
  for (TestFile& t : graph->test_files) {
    std::sort(t.uses.begin(), t.uses.end(),
              [](const Use& a, const Use& b) { return a.line != b.line ? a.line < b.line : a.target < b.target; });
    t.uses.erase(std::unique(t.uses.begin(), t.uses.end(),
                             [](const Use& a, const Use& b) { return a.line == b.line && a.target == b.target; }),
                 t.uses.end());
  }
  std::sort(graph->test_files.begin(), graph->test_files.end(),
            [](const TestFile& a, const TestFile& b) { return a.path < b.path; });
  return graph;
}

}  // namespace zn
