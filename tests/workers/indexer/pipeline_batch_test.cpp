// Adaptive batch sizing: the settings from the environment and the
// controller's growth, shrinking and sample keeping.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/log.hpp"
#include "storage/database/database.hpp"
#include "workers/indexer/batch.hpp"
#include "workers/indexer/pipeline_detail.hpp"

namespace zn {
namespace {

// Sets (or unsets, for absent) the three batch variables for one scope.
class BatchEnv {
 public:
  // An absent value unsets its variable instead of leaving it alone, so settings inherited from
  // the shell that runs the tests cannot leak into a case.
  BatchEnv(std::optional<std::string> min, std::optional<std::string> max, std::optional<std::string> initial) {
    apply(_BATCH_SIZE_MIN_ENV, min);
    apply(_BATCH_SIZE_MAX_ENV, max);
    apply(_BATCH_SIZE_INITIAL_ENV, initial);
  }
  // Unsets all three variables and restores no earlier values, so scopes must follow one another:
  // the end of a nested one would clear the settings of the scope around it.
  ~BatchEnv() {
    for (const char* name : {_BATCH_SIZE_MIN_ENV, _BATCH_SIZE_MAX_ENV, _BATCH_SIZE_INITIAL_ENV}) unsetenv(name);
  }

 private:
  static void apply(const char* name, const std::optional<std::string>& value) {
    if (value) {
      // The final 1 makes setenv replace a value already present; with 0 the old one would stay.
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
};

TEST(PipelineBatchConfig, DefaultsAndRepositorySize) {
  BatchEnv env(std::nullopt, std::nullopt, std::nullopt);
  struct Case {
    int64_t files;
    int64_t initial;
  };
  // The pairs sit on both sides of each step: 99 and 100, 999 and 1000, 9999 and 10000. A count of
  // zero or less gives 10, not the 5 of a very small repository.
  const std::vector<Case> cases{{0, 10},   {-4, 10},   {1, 5},     {99, 5},     {100, 10},
                                {999, 10}, {1000, 25}, {9999, 25}, {10000, 50}, {50000, 50}};
  for (const auto& c : cases) {
    AdaptiveBatchConfig config = AdaptiveBatchConfig::from_env(c.files);
    EXPECT_EQ(config.initial_batch_size, c.initial) << c.files << " files";
    EXPECT_EQ(config.min_batch_size, 1);
    EXPECT_EQ(config.max_batch_size, 100);
  }
  AdaptiveBatchConfig config = AdaptiveBatchConfig::from_env();
  // The controller tests below work out their sizes from these numbers: a mean above 50 files/s
  // multiplies the size by 1.5, one below 10 by 0.7, and a batch with errors by 0.5.
  EXPECT_EQ(config.target_throughput_low, 10.0);
  EXPECT_EQ(config.target_throughput_high, 50.0);
  EXPECT_EQ(config.increase_factor, 1.5);
  EXPECT_EQ(config.decrease_factor, 0.7);
  EXPECT_EQ(config.error_decrease_factor, 0.5);
  EXPECT_EQ(config.min_samples_for_adjustment, 3);
  EXPECT_EQ(config.cooldown_batches, 2);
}

TEST(PipelineBatchConfig, EnvironmentOverrides) {
  struct Case {
    std::optional<std::string> min, max, initial;
    int64_t files;
    int64_t want_min, want_max, want_initial;
  };
  // Each row gives minimum, maximum, initial and file count, then the three wanted values. Bounds
  // also apply to a size taken from the file count: 50000 files would give 50, but a maximum of 8
  // cuts it to 8, and 10 files would give 5, but a minimum of 30 raises it to 30.
  const std::vector<Case> cases{
      {"20", "8", std::nullopt, 50000, 8, 8, 8},      // a minimum above the maximum is lowered
      {std::nullopt, "0", std::nullopt, 0, 1, 1, 1},  // below 1 counts as 1
      {std::nullopt, "-5", std::nullopt, 0, 1, 1, 1},
      {std::nullopt, std::nullopt, "500", 0, 1, 100, 100},     // clamped into the bounds
      {std::nullopt, std::nullopt, "abc", 50000, 1, 100, 10},  // set but not an integer: no size rule
      {std::nullopt, std::nullopt, "", 50000, 1, 100, 50},     // empty counts as unset
      {" 7 ", "x", "2.5", 0, 7, 100, 10},                      // white space allowed; fractions ignored
      {"30", std::nullopt, std::nullopt, 10, 30, 100, 30},
  };
  for (const auto& c : cases) {
    BatchEnv env(c.min, c.max, c.initial);
    AdaptiveBatchConfig config = AdaptiveBatchConfig::from_env(c.files);
    EXPECT_EQ(config.min_batch_size, c.want_min) << c.min.value_or("-") << "/" << c.max.value_or("-");
    EXPECT_EQ(config.max_batch_size, c.want_max) << c.min.value_or("-") << "/" << c.max.value_or("-");
    EXPECT_EQ(config.initial_batch_size, c.want_initial) << c.initial.value_or("-");
  }
}

TEST(PipelineBatchController, GrowsOnlyAfterEnoughFastSamples) {
  log::ScopedCapture capture;
  BatchSizeController controller{AdaptiveBatchConfig{}};
  EXPECT_EQ(controller.current_batch_size, 10);
  // 60 files in one second lie above the upper target of 50, yet two samples are fewer than the
  // three a change needs.
  controller.record_batch(60, 1.0);
  controller.record_batch(60, 1.0);
  EXPECT_EQ(controller.current_batch_size, 10);
  controller.record_batch(60, 1.0);
  EXPECT_EQ(controller.current_batch_size, 15);
  // A change drops the samples and restarts the count, so every further step needs three new
  // batches; the loop below records three a round for that reason.
  EXPECT_TRUE(controller.samples_for_testing().empty());
  EXPECT_EQ(controller.batches_since_adjustment_for_testing(), 0);
  EXPECT_EQ(capture.messages(log::DEBUG),
            std::vector<std::string>{"Batch size increased to 15 (throughput: 60.0 files/s)"});

  // The documented growth path from 10 up to the maximum.
  std::vector<int64_t> sizes{controller.current_batch_size};
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 3; ++i) controller.record_batch(100, 1.0);
    sizes.push_back(controller.current_batch_size);
  }
  // Products are cut, not rounded: 15 x 1.5 = 22.5 gives 22, and 33 x 1.5 = 49.5 gives 49. From 73
  // the product 109.5 is held at the maximum of 100.
  EXPECT_EQ(sizes, (std::vector<int64_t>{15, 22, 33, 49, 73, 100, 100}));
}

TEST(PipelineBatchController, MeanInsideTheBandKeepsSamples) {
  BatchSizeController controller{AdaptiveBatchConfig{}};
  controller.record_batch(20, 1.0);
  controller.record_batch(20, 1.0);
  controller.record_batch(100, 1.0);  // mean 46.7: no change
  EXPECT_EQ(controller.current_batch_size, 10);
  EXPECT_EQ(controller.samples_for_testing(), (std::vector<double>{20.0, 20.0, 100.0}));

  // After 21 samples in the band, only the newest ten are kept.
  for (int i = 0; i < 18; ++i) controller.record_batch(30 + i, 1.0);
  EXPECT_EQ(controller.samples_for_testing().size(), 10u);
  // The loop recorded 30 to 47, so the ten newest run from 38 to 47; the two 20s and the 100 are
  // gone.
  EXPECT_EQ(controller.samples_for_testing().front(), 38.0);
  EXPECT_EQ(controller.samples_for_testing().back(), 47.0);
  // The next mean covers those ten plus the new sample: (425 + 500) / 11 > 50.
  controller.record_batch(500, 1.0);
  EXPECT_EQ(controller.current_batch_size, 15);
}

TEST(PipelineBatchController, ShrinksForSlownessAndErrors) {
  log::ScopedCapture capture;
  BatchSizeController slow{AdaptiveBatchConfig{}};
  std::vector<int64_t> sizes{slow.current_batch_size};
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 3; ++i) slow.record_batch(1, 1.0);
    sizes.push_back(slow.current_batch_size);
  }
  // 7 x 0.7 = 4.9 gives 4, then 2.8 gives 2 and 1.4 gives 1. The last product, 0.7, would be cut
  // to 0, and the minimum keeps it at 1.
  EXPECT_EQ(sizes, (std::vector<int64_t>{10, 7, 4, 2, 1, 1}));
  EXPECT_EQ(capture.messages(log::DEBUG).front(), "Batch size decreased to 7 (throughput: 1.0 files/s)");

  // Drops the slow controller's messages, because the list compared below must match exactly.
  capture.handler().clear();
  BatchSizeController failing{AdaptiveBatchConfig{}};
  failing.record_batch(60, 1.0);
  // An error acts at once, with only two samples recorded and whatever the throughput: 10 x 0.5 =
  // 5.
  failing.record_batch(5, 1.0, true);
  EXPECT_EQ(failing.current_batch_size, 5);
  EXPECT_TRUE(failing.samples_for_testing().empty());
  EXPECT_TRUE(failing.last_batch_had_errors_for_testing());
  failing.record_batch(5, 1.0, true);
  failing.record_batch(5, 1.0, true);
  failing.record_batch(5, 1.0, true);
  // 5 halves to 2, then 1, then stays at the minimum. The last failure changes nothing but still
  // logs its line, hence four messages for four failures.
  EXPECT_EQ(failing.current_batch_size, 1);
  EXPECT_EQ(
      capture.messages(log::DEBUG),
      (std::vector<std::string>{"Batch size decreased to 5 due to errors", "Batch size decreased to 2 due to errors",
                                "Batch size decreased to 1 due to errors", "Batch size decreased to 1 due to errors"}));

  // At size 1 growth truncates back to 1.
  BatchSizeController tiny{AdaptiveBatchConfig{1, 100, 1}};
  for (int i = 0; i < 3; ++i) tiny.record_batch(1000, 1.0);
  EXPECT_EQ(tiny.current_batch_size, 1);
}

TEST(PipelineBatchController, IgnoresEmptyBatchesAndTruncatesProducts) {
  BatchSizeController controller{AdaptiveBatchConfig{}};
  // Without files or elapsed time there is no throughput to compute. Such a batch is skipped
  // before its error flag counts, so the size is not halved and the cooldown does not advance.
  controller.record_batch(0, 1.0, true);
  controller.record_batch(10, 0.0, true);
  controller.record_batch(10, -1.0);
  EXPECT_EQ(controller.current_batch_size, 10);
  EXPECT_TRUE(controller.samples_for_testing().empty());
  EXPECT_EQ(controller.batches_since_adjustment_for_testing(), 0);

  // 90 x 0.7 is just below 63 in double precision.
  AdaptiveBatchConfig config;
  config.initial_batch_size = 90;
  BatchSizeController at90{config};
  for (int i = 0; i < 3; ++i) at90.record_batch(1, 1.0);
  // Rounding to the nearest integer would give 63 here.
  EXPECT_EQ(at90.current_batch_size, 62);
}

TEST(PipelineBatchController, CooldownDelaysTheNextThroughputChange) {
  AdaptiveBatchConfig config;
  // With one sample enough, only the cooldown can hold a change back.
  config.min_samples_for_adjustment = 1;
  config.cooldown_batches = 2;
  BatchSizeController controller{config};
  controller.record_batch(100, 1.0);  // one sample, one batch since the (never) change: cooldown holds
  EXPECT_EQ(controller.current_batch_size, 10);
  controller.record_batch(100, 1.0);
  EXPECT_EQ(controller.current_batch_size, 15);
  // The change one batch earlier restarted the count, so this batch is the first of two and the
  // size holds; the next one takes 15 to 22.
  controller.record_batch(100, 1.0);
  EXPECT_EQ(controller.current_batch_size, 15);
  controller.record_batch(100, 1.0);
  EXPECT_EQ(controller.current_batch_size, 22);
}

// A writer's group commits after the short limit only when another thread
// waits for the database; otherwise it goes on up to the quiet limit.
TEST(PipelineWriteGroup, StaysOpenPastTheShortLimitOnlyWhileNobodyWaits) {
  namespace pd = pipeline_detail;
  Database db(":memory:");
  db.connect();
  // The start is set back to twice the short limit. No other thread uses the database yet, so the
  // group goes on.
  EXPECT_TRUE(pd::write_group_goes_on(db, pd::now_seconds() - 2 * pd::kWriteGroupSeconds));
  EXPECT_FALSE(pd::write_group_goes_on(db, pd::now_seconds() - pd::kWriteGroupQuietSeconds));

  // The open transaction keeps the reader below waiting for the database.
  auto tx = db.transaction();
  // The async policy forces a second thread; a deferred call would not start until get() and
  // nobody would be waiting.
  auto reader = std::async(std::launch::async, [&db] { return db._count("SELECT 1"); });
  // The deadline turns a reader that never waits into a failed assertion instead of an endless
  // loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!db.others_waiting() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(db.others_waiting());
  EXPECT_FALSE(pd::write_group_goes_on(db, pd::now_seconds() - 2 * pd::kWriteGroupSeconds));
  // Must come before get(), which would otherwise wait for a reader that is itself waiting for
  // this transaction.
  tx.commit();
  EXPECT_EQ(reader.get(), 1);
}

}  // namespace
}  // namespace zn
