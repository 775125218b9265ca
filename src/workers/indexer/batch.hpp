// The adaptive size of the insert batches of the streaming indexing passes:
// its settings (limits, throughput targets, factors; three of them from the
// environment, the starting size from the repository's size) and the
// controller that grows the size while batches are written fast, shrinks it
// while they are slow, and halves it after a batch with errors.
//
// Threads: a controller is made, read and fed on the event-loop thread of the
// indexer that owns it; it takes no lock. The settings are a plain value.
// Lifetime: an indexer makes its controller on its first streaming pass and
// keeps it, so a later pass starts at the size the previous one reached.
#pragma once

#include <cstdint>
#include <vector>

namespace zn {

inline constexpr const char* _BATCH_SIZE_MIN_ENV = "NORVAK_BATCH_SIZE_MIN";
inline constexpr const char* _BATCH_SIZE_MAX_ENV = "NORVAK_BATCH_SIZE_MAX";
inline constexpr const char* _BATCH_SIZE_INITIAL_ENV = "NORVAK_BATCH_SIZE_INITIAL";

struct AdaptiveBatchConfig {
  int64_t min_batch_size = 1;
  int64_t max_batch_size = 100;
  int64_t initial_batch_size = 10;
  double target_throughput_low = 10.0;   // files per second; a lower mean shrinks the batch
  double target_throughput_high = 50.0;  // a higher mean grows it
  double increase_factor = 1.5;
  double decrease_factor = 0.7;
  double error_decrease_factor = 0.5;
  int64_t min_samples_for_adjustment = 3;
  int64_t cooldown_batches = 2;

  // The defaults with NORVAK_BATCH_SIZE_MIN, _MAX and _INITIAL applied (each
  // at least 1; a value that is not an integer is ignored silently; a minimum
  // above the maximum is lowered to it). Without an initial size from the
  // environment, a positive `repo_file_count` picks it: 5 below 100 files,
  // 10 below 1000, 25 below 10000, else 50. The initial size ends clamped
  // into [min, max].
  static AdaptiveBatchConfig from_env(int64_t repo_file_count = 0);
};

class BatchSizeController {
 public:
  explicit BatchSizeController(AdaptiveBatchConfig config);

  // Records one written batch and adapts `current_batch_size`. A batch with
  // no files or no elapsed time is ignored. A batch with errors shrinks the
  // size at once; otherwise, once `min_samples_for_adjustment` throughput
  // samples exist and `cooldown_batches` batches passed since the last
  // change, a mean above the high target grows it and one below the low
  // target shrinks it. The changes are logged at debug level.
  void record_batch(int64_t files_processed, double elapsed_seconds, bool had_errors = false);

  // ---- fixed after construction ----
  const AdaptiveBatchConfig config;

  // ---- event-loop thread only ----
  // The size the next batch should reach; always within the configured bounds.
  int64_t current_batch_size;

  // Test hooks: the samples held and the batches since the last adjustment.
  const std::vector<double>& samples_for_testing() const { return samples_; }
  int64_t batches_since_adjustment_for_testing() const { return batches_since_adjustment_; }
  bool last_batch_had_errors_for_testing() const { return last_batch_had_errors_; }

 private:
  // Throughput samples (files per second) since the last adjustment, oldest first.
  std::vector<double> samples_;
  int64_t batches_since_adjustment_ = 0;
  bool last_batch_had_errors_ = false;
};

}  // namespace zn
