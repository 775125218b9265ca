// Binding again the files whose references a write may have made bind
// otherwise. A file's edges depend on more than the names it references: a
// reference weighs its name's candidates, and prefers those in the files the
// referencing file imports, which its imported modules (the module-path
// index) and its imported names (a name defined in exactly one file) decide.
// So when a write changes a name's rows (see _note_moved_names), every file
// that references the name, as a call or as an import, may bind any of its
// references otherwise; and when the module-path index maps a key to another
// file (a file or a package's __init__ came or went), every name of the files
// on either side changes what importing them gives. Such files are bound
// again whole, from their text as stored, as a clean pass binds them: their
// stored edges are brought to the bound set and their pending references
// written anew (one per reference, with its line, as a clean index has them).
#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "kit/text.hpp"
#include "runtime/pool.hpp"
#include "storage/repository/repository.hpp"
#include "workers/indexer/detail.hpp"
#include "workers/indexer/edge_work.hpp"
#include "workers/indexer/indexer.hpp"
#include "workers/indexer/pipeline_detail.hpp"
#include "workers/indexer/snapshot.hpp"

namespace zn {

using indexer_detail::logger;
namespace fs = std::filesystem;

namespace {

// Names and ids go into statements 900 at a time, below SQLite's limit on
// host parameters.
constexpr size_t kChunk = 900;
// Files parsed at a time: what their parse results hold before they are
// packed.
constexpr size_t kFilesParsedAtOnce = 256;

}  // namespace

void Indexer::_remember_bound_modules() {
  std::lock_guard lock(bound_modules_mutex_);
  if (bound_modules_) return;
  // An index without edges has nothing bound that could bind otherwise.
  if (!repository.db().fetchone("SELECT 1 FROM edges LIMIT 1")) return;
  bound_modules_ = _module_index();
  bound_modules_generation_ = repository.db().index_generation();
}

void Indexer::_note_module_changes() {
  std::shared_ptr<const ModuleIndex> now = _module_index();
  const int64_t generation = repository.db().index_generation();
  std::shared_ptr<const ModuleIndex> before;
  {
    std::lock_guard lock(bound_modules_mutex_);
    // A swap renumbered every id: what was bound before is gone.
    if (bound_modules_generation_ == generation) before = bound_modules_;
    bound_modules_ = now;
    bound_modules_generation_ = generation;
  }
  if (!before || before == now) return;
  std::set<int64_t> changed;
  for (const auto& [key, file_id] : *before) {
    auto found = now->find(key);
    if (found != now->end() && found->second == file_id) continue;
    changed.insert(file_id);
    if (found != now->end()) changed.insert(found->second);
  }
  for (const auto& [key, file_id] : *now) {
    if (before->count(key) == 0) changed.insert(file_id);
  }
  if (changed.empty()) return;
  const std::vector<int64_t> ids(changed.begin(), changed.end());
  std::vector<std::string> names;
  for (size_t begin = 0; begin < ids.size(); begin += kChunk) {
    const size_t end = std::min(ids.size(), begin + kChunk);
    Params params(ids.begin() + static_cast<ptrdiff_t>(begin), ids.begin() + static_cast<ptrdiff_t>(end));
    for (const auto& row : repository.db().fetchall(
             "SELECT DISTINCT name FROM symbols WHERE file_id IN (" + placeholders(end - begin) + ")", params)) {
      names.push_back(as_text(row[0]));
    }
  }
  if (names.empty()) return;
  logger().debug(fmt::format("{} files import otherwise now: the references to their {} names bind again",
                             changed.size(), names.size()));
  std::lock_guard lock(kept_writes_mutex_);
  moved_names_.insert(std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
}

int64_t Indexer::_rebind_dependents(const std::unordered_set<int64_t>& bound_here, std::set<std::string>& names) {
  const std::vector<int64_t> rebind = _dependents_to_rebind(bound_here, names);
  return rebind.empty() ? 0 : _rebind_files_of(rebind);
}

std::vector<int64_t> Indexer::_dependents_to_rebind(const std::unordered_set<int64_t>& bound_here,
                                                    std::set<std::string>& names) {
  _note_module_changes();
  std::set<std::string> moved;
  {
    std::lock_guard lock(kept_writes_mutex_);
    moved.swap(moved_names_);
  }
  if (moved.empty()) return {};
  // The files that reference a moved name: through an edge into one of its
  // symbols, or a pending reference (which is also what an edge into a
  // removed row became).
  Database& db = repository.db();
  std::set<int64_t> files;
  const std::vector<std::string> all(moved.begin(), moved.end());
  for (size_t begin = 0; begin < all.size(); begin += kChunk) {
    const size_t end = std::min(all.size(), begin + kChunk);
    Params params(all.begin() + static_cast<ptrdiff_t>(begin), all.begin() + static_cast<ptrdiff_t>(end));
    const std::string in = "(" + placeholders(end - begin) + ")";
    for (const auto& row : db.fetchall("SELECT DISTINCT src.file_id FROM symbols t INDEXED BY idx_symbols_name "
                                       "JOIN edges e ON e.target_id = t.id JOIN symbols src ON src.id = e.source_id "
                                       "WHERE t.name IN " +
                                           in,
                                       params)) {
      files.insert(as_int(row[0]));
    }
    for (const auto& row : db.fetchall("SELECT DISTINCT file_id FROM pending_references WHERE target_name IN " + in,
                                       params)) {
      files.insert(as_int(row[0]));
    }
  }
  names.merge(moved);
  std::vector<int64_t> rebind;
  for (const int64_t id : files) {
    if (bound_here.count(id) == 0) rebind.push_back(id);
  }
  return rebind;
}

int64_t Indexer::_rebind_files_of(const std::vector<int64_t>& file_ids) {
  const int64_t bound = _rebind_files(file_ids);
  logger().debug(fmt::format("{} files whose references may bind otherwise were bound again", file_ids.size()));
  return bound;
}

int64_t Indexer::_rebind_files(const std::vector<int64_t>& file_ids) {
  const PackedEdgeWork work = _rebind_work(file_ids);
  if (work.empty()) return 0;
  pipeline_detail::EdgeJournal journal;
  _create_edges_range(work, 0, work.size(), journal);
  return journal.edges;
}

PackedEdgeWork Indexer::_rebind_work(const std::vector<int64_t>& file_ids) {
  const std::map<int64_t, File> stored = repository.get_files_by_ids(file_ids);
  std::vector<const File*> files;
  files.reserve(stored.size());
  for (const auto& [id, file] : stored) files.push_back(&file);
  PackedEdgeWork work;
  for (size_t begin = 0; begin < files.size(); begin += kFilesParsedAtOnce) {
    const size_t end = std::min(files.size(), begin + kFilesParsedAtOnce);
    // The parses touch no database (the caller may hold a transaction).
    std::vector<std::optional<ParsedFileResult>> parsed(end - begin);
    rt::parallel_for(
        end - begin,
        [&](size_t k) {
          const File& file = *files[begin + k];
          try {
            ParsedFileResult result = _parse_file_only(repo_root / file.path(), nullptr, false);
            // A file whose text is no longer the one stored is indexed again
            // by its own change, which binds it then.
            if (result.parse_result && result.content_hash == file.content_hash()) parsed[k] = std::move(result);
          } catch (const std::exception& e) {
            logger().debug(fmt::format("{} not bound again: {}", file.path(), e.what()));
          }
        },
        4);
    for (size_t k = 0; k < parsed.size(); ++k) {
      if (!parsed[k]) continue;
      const File& file = *files[begin + k];
      const int64_t file_id = *file.id();
      // The file's name -> id map as storing it made it: its parsed symbols
      // in order, each with its stored row (collided ones have none), or
      // the placeholder when none has one.
      std::unordered_map<std::string, int64_t> rows;
      for (const IndexStore::SymbolKey& key : repository.get_symbol_keys_by_file(file_id)) rows.emplace(key.fqn, key.id);
      SymbolIdMap by_name;
      std::unordered_map<std::string, size_t> position;
      auto put = [&](const std::string& name, int64_t id) {
        auto [it, fresh] = position.emplace(name, by_name.size());
        if (fresh) {
          by_name.emplace_back(name, id);
        } else {
          by_name[it->second].second = id;
        }
      };
      for (const Symbol& symbol : parsed[k]->parse_result->symbols) {
        auto found = rows.find(symbol.fqn());
        if (found != rows.end()) put(symbol.name(), found->second);
      }
      if (by_name.empty()) {
        auto found = rows.find(kit::replace_all(file.path(), "\\", "/"));
        if (found != rows.end()) put(indexer_detail::last_component(file.path()), found->second);
      }
      if (by_name.empty()) continue;
      work.add(EdgeCreationInfo{file_id, std::move(parsed[k]->parse_result->references), std::move(by_name), true,
                                _kept_writes_of(file_id)});
    }
  }
  return work;
}

}  // namespace zn
