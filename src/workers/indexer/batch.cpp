// Adaptive batch sizing of the streaming passes, and the writer's batch
// insertion with per-file isolation.
#include "workers/indexer/batch.hpp"

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <optional>

#include <fmt/format.h>

#include "kit/log.hpp"
#include "kit/repr.hpp"
#include "storage/database/database.hpp"
#include "storage/repository/repository.hpp"
#include "workers/indexer/indexer.hpp"
#include "workers/indexer/pipeline_detail.hpp"

namespace zn {

namespace {

log::Logger& batch_logger() {
  static log::Logger& logger = log::get_logger("zelto_norvak.workers.indexer");
  return logger;
}

// A set, non-empty variable that parses as an integer; absent otherwise.
std::optional<int64_t> env_integer(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || *raw == '\0') return std::nullopt;
  return kit::parse_int(raw);
}

// The products are taken in double precision and cut toward zero: 90 x 0.7
// is just below 63 and gives 62, as the sizes a user may have tuned expect.
int64_t scaled(int64_t size, double factor) { return static_cast<int64_t>(static_cast<double>(size) * factor); }

}  // namespace

AdaptiveBatchConfig AdaptiveBatchConfig::from_env(int64_t repo_file_count) {
  AdaptiveBatchConfig config;
  if (auto value = env_integer(_BATCH_SIZE_MIN_ENV)) config.min_batch_size = std::max<int64_t>(1, *value);
  if (auto value = env_integer(_BATCH_SIZE_MAX_ENV)) config.max_batch_size = std::max<int64_t>(1, *value);
  if (config.min_batch_size > config.max_batch_size) config.min_batch_size = config.max_batch_size;

  const char* initial_raw = std::getenv(_BATCH_SIZE_INITIAL_ENV);
  if (initial_raw != nullptr && *initial_raw != '\0') {
    // Set: it alone decides, even when it does not parse.
    if (auto value = kit::parse_int(initial_raw)) config.initial_batch_size = std::max<int64_t>(1, *value);
  } else if (repo_file_count > 0) {
    if (repo_file_count < 100) {
      config.initial_batch_size = 5;
    } else if (repo_file_count < 1000) {
      config.initial_batch_size = 10;
    } else if (repo_file_count < 10000) {
      config.initial_batch_size = 25;
    } else {
      config.initial_batch_size = 50;
    }
  }
  config.initial_batch_size =
      std::max(config.min_batch_size, std::min(config.initial_batch_size, config.max_batch_size));
  return config;
}

BatchSizeController::BatchSizeController(AdaptiveBatchConfig config_)
    : config(config_), current_batch_size(config_.initial_batch_size) {}

void BatchSizeController::record_batch(int64_t files_processed, double elapsed_seconds, bool had_errors) {
  if (elapsed_seconds <= 0 || files_processed <= 0) return;
  const double throughput = static_cast<double>(files_processed) / elapsed_seconds;
  samples_.push_back(throughput);
  batches_since_adjustment_ += 1;
  last_batch_had_errors_ = had_errors;

  if (had_errors) {
    // No sample count or cooldown: a failing batch shrinks the next one at once.
    current_batch_size = std::max(config.min_batch_size, scaled(current_batch_size, config.error_decrease_factor));
    samples_.clear();
    batches_since_adjustment_ = 0;
    batch_logger().debug(fmt::format("Batch size decreased to {} due to errors", current_batch_size));
    return;
  }
  if (static_cast<int64_t>(samples_.size()) < config.min_samples_for_adjustment) return;
  if (batches_since_adjustment_ < config.cooldown_batches) return;

  const double avg_throughput =
      std::accumulate(samples_.begin(), samples_.end(), 0.0) / static_cast<double>(samples_.size());
  if (avg_throughput > config.target_throughput_high) {
    current_batch_size = std::min(config.max_batch_size, scaled(current_batch_size, config.increase_factor));
    batch_logger().debug(
        fmt::format("Batch size increased to {} (throughput: {:.1f} files/s)", current_batch_size, avg_throughput));
    samples_.clear();
    batches_since_adjustment_ = 0;
  } else if (avg_throughput < config.target_throughput_low) {
    current_batch_size = std::max(config.min_batch_size, scaled(current_batch_size, config.decrease_factor));
    batch_logger().debug(
        fmt::format("Batch size decreased to {} (throughput: {:.1f} files/s)", current_batch_size, avg_throughput));
    samples_.clear();
    batches_since_adjustment_ = 0;
  }
  // In the band between the targets the samples keep gathering; the mean
  // then covers the newest ten plus whatever arrives next.
  if (samples_.size() > 20) samples_.erase(samples_.begin(), samples_.end() - 10);
}

// ---- the indexer's controller ----------------------------------------------------------

BatchSizeController& Indexer::_init_batch_controller(int64_t repo_file_count) {
  if (!batch_controller_) {
    batch_controller_.emplace(AdaptiveBatchConfig::from_env(repo_file_count));
    batch_logger().debug(fmt::format("Initialized batch controller: initial_size={}, repo_files={}",
                                     batch_controller_->current_batch_size, repo_file_count));
  }
  return *batch_controller_;
}

// ---- batch insertion ----------------------------------------------------------------------

BatchInsertResult Indexer::_insert_batch_with_isolation(const std::vector<ParsedFileResult>& results,
                                                        bool create_edges) {
  pipeline_detail::BatchJournal journal;
  _write_batch(results, create_edges, journal);
  return std::move(journal.result);
}

void Indexer::_write_batch(const std::vector<ParsedFileResult>& results, bool create_edges,
                           pipeline_detail::BatchJournal& journal) {
  _write_batch_from(results, nullptr, create_edges, journal);
}

void Indexer::_write_batch(std::vector<ParsedFileResult>& results, bool create_edges,
                           pipeline_detail::BatchJournal& journal) {
  _write_batch_from(results, &results, create_edges, journal);
}

void Indexer::_write_batch_from(const std::vector<ParsedFileResult>& results, std::vector<ParsedFileResult>* movable,
                                bool create_edges, pipeline_detail::BatchJournal& journal) {
  // A file's references are moved into its edge work only once its write has
  // committed: a group that rolls back is written again from the same
  // results, and they must still hold them then.
  const bool references_later = movable != nullptr && !create_edges;
  auto hand_references = [movable](size_t at, EdgeCreationInfo& info) {
    info.references = std::move((*movable)[at].parse_result->references);
  };
  Database& db = repository.db();
  const size_t n = results.size();
  size_t i = journal.consumed;
  // Results before this position are written one transaction each: the
  // group that held them failed, and only that way does a bad file cost
  // only itself (and get its failure logged and reported).
  size_t single_until = i;
  // Whether the writes join a transaction of the caller's, whose commit is
  // not ours to see: the references then stay where they are.
  bool joined = false;
  // Whether the next group goes without a symbol stage: its stage was refused.
  bool unstaged = false;
  while (i < n) {
    if (i < single_until) {
      const ParsedFileResult& result = results[i];
      if (!result.success) {
        // Already counted and logged by the pass; nothing to write.
        journal.result.files_processed += 1;
      } else {
        InsertResult written = _insert_parsed_result_sync_safe(result, create_edges, references_later && !joined);
        if (references_later && !joined && written.edge_info) hand_references(i, *written.edge_info);
        journal.result.merge(std::move(written), movable == nullptr);
      }
      journal.consumed = ++i;
      continue;
    }
    const size_t start = i;
    size_t at = i;
    BatchInsertResult group;
    // Published only once the group has committed: a group that rolls back
    // is written again, and its files must report once, not twice.
    WriteNotes group_notes;
    // (position in group.edge_infos, position in results) of the edge work
    // whose references are handed over after the commit.
    std::vector<std::pair<size_t, size_t>> handed;
    try {
      Transaction tx = db.transaction();
      if (tx.nested()) {
        // The caller holds a transaction: a failure could not be undone per
        // group, so every file goes through its own (joined) scope.
        tx.commit();
        single_until = n;
        joined = true;
        continue;
      }
      const ComponentsReadOnce components(*this);
      // Edges made with the files read their symbols back: no stage then.
      std::optional<SymbolStage> stage;
      if (!create_edges && !unstaged) stage.emplace(*this);
      const double opened = pipeline_detail::now_seconds();
      for (; at < n && (at == start || pipeline_detail::write_group_goes_on(db, opened)); ++at) {
        const ParsedFileResult& result = results[at];
        if (!result.success) {
          group.files_processed += 1;
        } else {
          // Each file's own scope joins the group's transaction.
          InsertResult written = _insert_parsed_result_sync(result, create_edges, references_later);
          if (references_later && written.edge_info) handed.emplace_back(group.edge_infos.size(), at);
          group_notes.absorb(std::move(written.notes));
          group.merge(std::move(written), movable == nullptr);
        }
      }
      if (stage) stage->flush();
      stage.reset();
      tx.commit();
      unstaged = false;
    } catch (const SymbolStage::Refused& e) {
      // A staged name is held by a stored row (or the ids came out other
      // than handed out): the same group again, each row inserted directly.
      batch_logger().debug(fmt::format("Write group stored without its stage: {}", e.what()));
      unstaged = true;
      continue;
    } catch (const std::exception&) {
      // The group is rolled back whole; write it again file by file, up to
      // and including the one that failed, then group the rest again.
      single_until = std::min(n, at + 1);
      continue;
    }
    for (const auto& [info, position] : handed) hand_references(position, group.edge_infos[info]);
    _publish(std::move(group_notes));
    pipeline_detail::absorb(journal.result, std::move(group));
    journal.consumed = i = at;
  }
}

namespace pipeline_detail {

void absorb(BatchInsertResult& into, BatchInsertResult&& from) {
  into.files_processed += from.files_processed;
  into.files_added += from.files_added;
  into.files_updated += from.files_updated;
  into.files_failed += from.files_failed;
  into.symbols_added += from.symbols_added;
  into.edges_added += from.edges_added;
  for (auto& info : from.edge_infos) into.edge_infos.push_back(std::move(info));
  into.inserted_names.merge(from.inserted_names);
  for (auto& failed : from.failed_files) into.failed_files.push_back(std::move(failed));
}

}  // namespace pipeline_detail

}  // namespace zn
