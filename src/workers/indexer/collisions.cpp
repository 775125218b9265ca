// The notes of committed writes, and the name-collision records they feed:
// which stored file lost which qualified names to which other file, and when
// a lost name is free again, the loser's re-indexing.
#include <sys/stat.h>

#include <algorithm>

#include "kit/log.hpp"
#include "storage/database/database.hpp"
#include "storage/repository/repository.hpp"
#include "workers/indexer/detail.hpp"
#include "workers/indexer/indexer.hpp"

namespace zn {

using indexer_detail::logger;
namespace fs = std::filesystem;

namespace {

// Qualified names per holder look-up, below SQLite's limit on host
// parameters.
constexpr size_t kFqnChunk = 900;

// A restored file only frees names when its own rows change, which a second
// round notices; more rounds than this would mean a bug, not work.
constexpr int kMaxRestoreRounds = 3;

template <class T>
void append(std::vector<T>& into, std::vector<T>&& from) {
  into.insert(into.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

void WriteNotes::absorb(WriteNotes&& other) {
  append(errors, std::move(other.errors));
  append(warnings, std::move(other.warnings));
  append(released, std::move(other.released));
  append(removed, std::move(other.removed));
  append(stored, std::move(other.stored));
}

void Indexer::_publish(WriteNotes&& notes) {
  for (const auto& entry : notes.stored) _note_file_indexed(entry.first);
  for (const auto& entry : notes.errors) error_logger.log_error(entry.file, entry.type, entry.message, entry.details);
  for (const auto& line : notes.warnings) logger().warning(line);
  if (!notes.stored.empty()) {
    // A file that could be stored is no longer a refused one.
    std::lock_guard lock(refused_mutex_);
    for (const auto& entry : notes.stored) refused_files_.erase(entry.first);
  }
  std::lock_guard lock(collisions_mutex_);
  // Losses first, then releases: a loss and a release of one group may have
  // happened in either order, and a release seen after a loss only costs a
  // check, while one dropped before it would leave a loser without its name.
  for (auto& [path, lost] : notes.stored) {
    if (lost.empty()) {
      lost_names_.erase(path);
    } else {
      lost_names_[path] = std::move(lost);
    }
  }
  for (auto& path : notes.removed) lost_names_.erase(path);
  // While no file has lost a name, no release can matter.
  if (lost_names_.empty()) {
    released_paths_.clear();
    return;
  }
  for (auto& path : notes.released) released_paths_.insert(std::move(path));
  for (auto& path : notes.removed) released_paths_.insert(std::move(path));
}

std::vector<std::string> Indexer::_collision_losers_to_restore() {
  // The losers that lost a name to a file whose rows changed since.
  std::vector<std::pair<std::string, LostNames>> candidates;
  {
    std::lock_guard lock(collisions_mutex_);
    if (released_paths_.empty()) return {};
    for (const auto& [loser, lost] : lost_names_) {
      const bool touched = std::any_of(lost.begin(), lost.end(),
                                       [&](const auto& entry) { return released_paths_.count(entry.second) != 0; });
      if (touched) candidates.emplace_back(loser, lost);
    }
    released_paths_.clear();
  }
  // In path order, so that among losers of one name the same one wins
  // whatever the order of the records.
  std::sort(candidates.begin(), candidates.end());

  std::vector<std::string> restore;
  std::vector<int64_t> restore_ids;
  for (auto& [loser, lost] : candidates) {
    std::vector<std::string> fqns;
    for (const auto& entry : lost) fqns.push_back(entry.first);
    LostNames holders;
    for (size_t begin = 0; begin < fqns.size(); begin += kFqnChunk) {
      const size_t end = std::min(fqns.size(), begin + kFqnChunk);
      std::string sql = "SELECT s.fqn, f.path FROM symbols AS s JOIN files AS f ON f.id = s.file_id WHERE s.fqn IN (";
      Params params;
      for (size_t i = begin; i < end; ++i) {
        sql += i == begin ? "?" : ", ?";
        params.emplace_back(fqns[i]);
      }
      sql += ")";
      for (const auto& row : repository.db().fetchall(sql, params)) holders[as_text(row[0])] = as_text(row[1]);
    }
    const bool freed = holders.size() < lost.size();
    auto stored = freed ? repository.get_file_by_listed_path(loser) : std::nullopt;
    struct stat st;
    if (freed && stored && stored->id() && ::stat((repo_root / loser).c_str(), &st) == 0) {
      restore.push_back(loser);
      restore_ids.push_back(*stored->id());
      continue;
    }
    // Still held (by the same file or another): the record follows the
    // current holders, unless the loser was written again meanwhile. A
    // loser gone from disk or from the index is left to the pass that
    // removes it.
    std::lock_guard lock(collisions_mutex_);
    auto it = lost_names_.find(loser);
    if (it == lost_names_.end() || it->second != lost) continue;
    for (auto entry = holders.begin(); entry != holders.end();) {
      entry = entry->second == loser ? holders.erase(entry) : std::next(entry);
    }
    if (holders.empty()) {
      lost_names_.erase(it);
    } else if (!freed) {
      it->second = std::move(holders);
    }
  }
  // Durable first: should the process stop before they are indexed, the
  // next pass still takes them.
  if (!_mark_for_reindex(restore_ids, "qualified names they lost are free again", log::INFO)) return {};
  return restore;
}

void Indexer::_restore_collision_losers_now() {
  for (int round = 0; round < kMaxRestoreRounds; ++round) {
    std::vector<std::string> losers = _collision_losers_to_restore();
    if (losers.empty()) return;
    for (const std::string& relative : losers) _index_file_guarded(repo_root / relative);
  }
}

rt::Awaitable<void> Indexer::_restore_collision_losers() {
  for (int round = 0; round < kMaxRestoreRounds; ++round) {
    auto find = [this] { return _collision_losers_to_restore(); };
    std::vector<std::string> losers = co_await rt::run_blocking(std::move(find));
    if (losers.empty()) co_return;
    std::vector<fs::path> paths;
    paths.reserve(losers.size());
    for (const std::string& relative : losers) paths.push_back(repo_root / relative);
    co_await _delta_index_sequential(std::move(paths));
  }
}

}  // namespace zn
