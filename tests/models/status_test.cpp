/*
 * Tests how an error count becomes a health status, and how the two limits behind that choice are
 * read from the environment. grade_health takes its limits as arguments and can be tried freely,
 * whereas calculate_health_status uses limits fixed at their first use in the process. For that
 * reason the check of environment values runs in a separate process.
 */
#include "models/status.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace zn {
namespace {

TEST(StatusTest, TextValues) {
  EXPECT_EQ(to_string(HealthStatus::HEALTHY), "healthy");
  EXPECT_EQ(to_string(HealthStatus::DEGRADED), "degraded");
  EXPECT_EQ(to_string(HealthStatus::UNHEALTHY), "unhealthy");
  EXPECT_TRUE(HealthStatus::DEGRADED == "degraded");
}

TEST(StatusTest, GradingWithDefaults) {
  struct Case {
    int64_t total, errors;
    const char* status;
  };
  // A rate must exceed a limit, not just reach it: 5 of 100 equals 0.05 and stays healthy, 6 is
  // degraded, 20 equals 0.2 and is still degraded, 21 is unhealthy. A total of zero is healthy
  // whatever the error count.
  const Case cases[] = {
      {0, 0, "healthy"},     {0, 7, "healthy"},      {100, 5, "healthy"}, {100, 6, "degraded"},
      {100, 20, "degraded"}, {100, 21, "unhealthy"}, {2, 3, "unhealthy"}, {-10, 1, "healthy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(grade_health(c.total, c.errors, 0.05, 0.2)), c.status) << c.total << "/" << c.errors;
  }
}

TEST(StatusTest, GradingWithOddThresholds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A rate of 0 exceeds -1, so no errors at all still grades as degraded; with a total of zero,
  // the next line shows the limit has no effect.
  EXPECT_EQ(grade_health(100, 0, -1, 0.2), HealthStatus::DEGRADED);
  EXPECT_EQ(grade_health(0, 0, -1, 0.2), HealthStatus::HEALTHY);
  // Degraded above unhealthy: "degraded" never comes.
  EXPECT_EQ(grade_health(10, 3, 0.5, 0.2), HealthStatus::UNHEALTHY);
  EXPECT_EQ(grade_health(10, 1, 0.5, 0.2), HealthStatus::HEALTHY);
  // Comparisons with NaN are false, so a NaN limit is never exceeded: 0.9 skips the unhealthy step
  // and is caught by 0.05.
  EXPECT_EQ(grade_health(100, 90, 0.05, nan), HealthStatus::DEGRADED);
  EXPECT_EQ(grade_health(100, 100, nan, nan), HealthStatus::HEALTHY);
}

TEST(StatusTest, ThresholdFromEnvironment) {
  const char* var = "ZN_TEST_HEALTH_THRESHOLD";
  unsetenv(var);
  EXPECT_EQ(_get_threshold(var, 0.05), 0.05);
  struct Case {
    const char* value;
    double expected;
  };
  // Surrounding spaces are ignored, but the rest must be a number as a whole: "5%" falls back to
  // the default and is not read as 5. Negative and infinite values are accepted without a range
  // check.
  const Case cases[] = {
      {" 0.1 ", 0.1}, {"", 0.05},    {"   ", 0.05}, {"5%", 0.05}, {"ten", 0.05},          {".5", 0.5},
      {"5.", 5.0},    {"1e-1", 0.1}, {"+0.3", 0.3}, {"-1", -1.0}, {"Infinity", INFINITY},
  };
  for (const auto& c : cases) {
    setenv(var, c.value, 1);
    EXPECT_EQ(_get_threshold(var, 0.05), c.expected) << "'" << c.value << "'";
  }
  // Kept out of the table because NaN is not equal to itself, so EXPECT_EQ could not match it.
  setenv(var, "NaN", 1);
  EXPECT_TRUE(std::isnan(_get_threshold(var, 0.05)));
  unsetenv(var);
}

TEST(StatusTest, ThresholdsFixedAtFirstEvaluation) {
  const char* var = "ZELTO_HEALTH_DEGRADED_THRESHOLD";
  // This call makes sure the limits are already fixed before the variable changes.
  HealthStatus before = calculate_health_status(100, 6);
  double fixed = degraded_threshold();
  // Picks a value meant to change the result if it were read again: with a limit of 0.5 a rate of
  // 0.06 would no longer be degraded, and with 0.01 it would exceed the limit.
  setenv(var, before == HealthStatus::DEGRADED ? "0.5" : "0.01", 1);
  EXPECT_EQ(calculate_health_status(100, 6), before);
  EXPECT_EQ(degraded_threshold(), fixed);
  unsetenv(var);
}

}  // namespace
}  // namespace zn

namespace zn {
namespace {

// A fresh process (re-executed by the death-test machinery) proves the
// thresholds come from the environment at the first evaluation.
TEST(StatusDeathTest, ThresholdsReadFromEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in the child process, so its variables do not reach the other tests. There 8 of
  // 100 stays under 0.1 and is healthy, while 90 of 100 is only degraded because the NaN limit is
  // never exceeded. The exit code carries the result back.
  EXPECT_EXIT(
      {
        setenv("ZELTO_HEALTH_DEGRADED_THRESHOLD", " 0.1 ", 1);
        setenv("ZELTO_HEALTH_UNHEALTHY_THRESHOLD", "nan", 1);
        bool ok = calculate_health_status(100, 8) == HealthStatus::HEALTHY &&
                  calculate_health_status(100, 90) == HealthStatus::DEGRADED;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zn
