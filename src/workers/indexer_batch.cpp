// Adaptive batch sizing of the streaming passes.
#include "workers/indexer_batch.hpp"

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <optional>

#include <fmt/format.h>

#include "kit/log.hpp"
#include "kit/repr.hpp"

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
  _samples.push_back(throughput);
  _batches_since_adjustment += 1;
  _last_batch_had_errors = had_errors;

  if (had_errors) {
    // No sample count or cooldown: a failing batch shrinks the next one at once.
    current_batch_size = std::max(config.min_batch_size, scaled(current_batch_size, config.error_decrease_factor));
    _samples.clear();
    _batches_since_adjustment = 0;
    batch_logger().debug(fmt::format("Batch size decreased to {} due to errors", current_batch_size));
    return;
  }
  if (static_cast<int64_t>(_samples.size()) < config.min_samples_for_adjustment) return;
  if (_batches_since_adjustment < config.cooldown_batches) return;

  const double avg_throughput =
      std::accumulate(_samples.begin(), _samples.end(), 0.0) / static_cast<double>(_samples.size());
  if (avg_throughput > config.target_throughput_high) {
    current_batch_size = std::min(config.max_batch_size, scaled(current_batch_size, config.increase_factor));
    batch_logger().debug(
        fmt::format("Batch size increased to {} (throughput: {:.1f} files/s)", current_batch_size, avg_throughput));
    _samples.clear();
    _batches_since_adjustment = 0;
  } else if (avg_throughput < config.target_throughput_low) {
    current_batch_size = std::max(config.min_batch_size, scaled(current_batch_size, config.decrease_factor));
    batch_logger().debug(
        fmt::format("Batch size decreased to {} (throughput: {:.1f} files/s)", current_batch_size, avg_throughput));
    _samples.clear();
    _batches_since_adjustment = 0;
  }
  // In the band between the targets the samples keep gathering; the mean
  // then covers the newest ten plus whatever arrives next.
  if (_samples.size() > 20) _samples.erase(_samples.begin(), _samples.end() - 10);
}

}  // namespace zn
