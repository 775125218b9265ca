// The failed-pass state as sequences of what happened to the worker's passes:
// which pass is owed, its attempts and the pause before its retry, what the
// retry runs and reports itself as, which passes may run meanwhile, and which
// successes end it.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "daemon/worker/pass_failure.hpp"

namespace zn {
namespace {

namespace fs = std::filesystem;
using Paths = std::optional<std::vector<fs::path>>;

// One event in a worker's life, replayed against the state. `kind` and `paths` are read for `fail`
// and `succeed` only: `fail_retry` takes both from the failure already owed, and `incomplete` and
// `swapped` ignore them, so a kind written beside `fail_retry` has no effect.
struct Step {
  // `fail_retry` must follow a failure that is still owed, because the loop dereferences
  // `state.failure()` for it.
  enum What { fail, fail_retry, succeed, incomplete, swapped } what;
  PassKind kind = PassKind::initial;
  Paths paths = std::nullopt;
};

// What the state says after the steps.
struct Expected {
  // When this is none, the loop stops early for the row and never reads `attempts`, `retry_runs`
  // or `retry_paths`.
  std::optional<PassKind> owed;  // the failed pass, or none
  int attempts = 0;
  // None beside an owed pass means that the attempts are used up.
  std::optional<double> retry_in_s;  // after the last failure
  // Independent of `owed`: the last row has incomplete rows and no failure at all.
  bool incomplete = false;
  // Must be set wherever `owed` is, since the checks dereference it. It can differ from `owed`: a
  // failed burst or delta is retried as `initial`, and as `rebuild` while the index is incomplete.
  std::optional<PassKind> retry_runs;
  Paths retry_paths = std::nullopt;
  // The defaults fit a state that owes nothing. Rows with an owed pass set both to false, even the
  // row whose attempts have run out.
  bool delta_may_run = true;
  bool burst_may_run = true;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  Expected expected;
};

// `/r/pkg/b.py` lies under `/r/pkg`, so `kSome` covers `kFewer` but not the other way round. The
// test creates none of these paths.
const Paths kSome = std::vector<fs::path>{"/r/a.py", "/r/pkg"};
const Paths kFewer = std::vector<fs::path>{"/r/pkg/b.py"};

TEST(PassFailureState, SequencesOfPasses) {
  // The rows fill `Expected` by position, so a field added or moved there shifts the meaning of
  // each row below.
  const Case cases[] = {
      {"a first failure is the first attempt, retried after the first pause",
       {{Step::fail, PassKind::initial}},
       {PassKind::initial, 1, 30.0, false, PassKind::initial, std::nullopt, false, false}},
      {"each failed retry counts an attempt and waits longer",
       {{Step::fail, PassKind::delta}, {Step::fail_retry, PassKind::delta}, {Step::fail_retry, PassKind::delta}},
       {PassKind::delta, 3, 480.0, false, PassKind::initial, std::nullopt, false, false}},
      {"the last attempt has no retry",
       {{Step::fail, PassKind::rebuild},
        {Step::fail_retry},
        {Step::fail_retry},
        {Step::fail_retry},
        {Step::fail_retry}},
       {PassKind::rebuild, 5, std::nullopt, false, PassKind::rebuild, std::nullopt, false, false}},
      {"a burst's failure while a pass is owed neither counts nor moves the retry",
       {{Step::fail, PassKind::initial}, {Step::fail, PassKind::burst, kSome}, {Step::fail, PassKind::burst, kSome}},
       {PassKind::initial, 1, 30.0, false, PassKind::initial, std::nullopt, false, false}},
      {"a re-index of some files failing leaves a failed rebuild as it was",
       {{Step::fail, PassKind::rebuild}, {Step::fail, PassKind::reindex_paths, kSome}},
       {PassKind::rebuild, 1, 30.0, false, PassKind::rebuild, std::nullopt, false, false}},
      {"a user's rebuild failing while a delta pass is owed takes its place",
       {{Step::fail, PassKind::delta}, {Step::fail_retry, PassKind::delta}, {Step::fail, PassKind::rebuild}},
       {PassKind::rebuild, 1, 30.0, false, PassKind::rebuild, std::nullopt, false, false}},
      {"a successful burst does not end a failed rebuild",
       {{Step::fail, PassKind::rebuild}, {Step::succeed, PassKind::burst, kSome}},
       {PassKind::rebuild, 1, 30.0, false, PassKind::rebuild, std::nullopt, false, false}},
      {"a successful re-index of one file does not end a failed rebuild",
       {{Step::fail, PassKind::rebuild}, {Step::succeed, PassKind::reindex_paths, kFewer}},
       {PassKind::rebuild, 1, 30.0, false, PassKind::rebuild, std::nullopt, false, false}},
      {"nor does a whole-tree delta pass",
       {{Step::fail, PassKind::rebuild}, {Step::succeed, PassKind::delta}},
       {PassKind::rebuild, 1, 30.0, false, PassKind::rebuild, std::nullopt, false, false}},
      {"a successful rebuild ends a failed rebuild",
       {{Step::fail, PassKind::rebuild}, {Step::succeed, PassKind::rebuild}},
       {std::nullopt, 0, std::nullopt, false, std::nullopt, std::nullopt, true, true}},
      {"a whole-tree delta pass ends a failed burst",
       {{Step::fail, PassKind::burst, kSome}, {Step::succeed, PassKind::delta}},
       {std::nullopt, 0, std::nullopt, false, std::nullopt, std::nullopt, true, true}},
      {"a failed burst is retried as a pass over the whole tree",
       {{Step::fail, PassKind::burst, kSome}},
       {PassKind::burst, 1, 30.0, false, PassKind::initial, std::nullopt, false, false}},
      {"a rebuild of some paths is retried over those paths",
       {{Step::fail, PassKind::rebuild_paths, kSome}, {Step::fail_retry}},
       {PassKind::rebuild_paths, 2, 120.0, false, PassKind::rebuild_paths, kSome, false, false}},
      {"and ended by a rebuild of those paths, not of fewer",
       {{Step::fail, PassKind::rebuild_paths, kSome}, {Step::succeed, PassKind::rebuild_paths, kFewer}},
       {PassKind::rebuild_paths, 1, 30.0, false, PassKind::rebuild_paths, kSome, false, false}},
      {"a rebuild of those paths ends it",
       {{Step::fail, PassKind::rebuild_paths, kSome}, {Step::succeed, PassKind::rebuild_paths, kSome}},
       {std::nullopt, 0, std::nullopt, false, std::nullopt, std::nullopt, true, true}},
      {"a failed live pass leaves the index incomplete: the retry rebuilds",
       {{Step::incomplete}, {Step::fail, PassKind::delta}},
       {PassKind::delta, 1, 30.0, true, PassKind::rebuild, std::nullopt, false, false}},
      {"while incomplete, a successful delta pass ends nothing",
       {{Step::incomplete}, {Step::fail, PassKind::initial}, {Step::succeed, PassKind::delta}},
       {PassKind::initial, 1, 30.0, true, PassKind::rebuild, std::nullopt, false, false}},
      {"a live pass failing while a rebuild builds, then the swap: complete, and the rebuild's success ends it",
       {{Step::fail, PassKind::initial}, {Step::incomplete}, {Step::swapped}, {Step::succeed, PassKind::rebuild}},
       {std::nullopt, 0, std::nullopt, false, std::nullopt, std::nullopt, true, true}},
      {"the start's rebuild fails in staging, then a re-index of one path succeeds: still owed and shown",
       {{Step::fail, PassKind::initial}, {Step::succeed, PassKind::reindex_paths, kFewer}},
       {PassKind::initial, 1, 30.0, false, PassKind::initial, std::nullopt, false, false}},
      {"a killed pass found at the start, no failure: incomplete only",
       {{Step::incomplete}},
       {std::nullopt, 0, std::nullopt, true, std::nullopt, std::nullopt, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Pauses start at 30 s and grow fourfold, with five attempts in all: failures one to three
    // give 30, 120 and 480, and the fifth gives no retry. Each row gets a fresh state.
    PassFailureState state(RetryPolicy{30.0, 4.0, 5});
    // Time is a plain number handed to the state, so no row waits for its pauses. The first step
    // happens at 1001, and the report is taken at the time of the last step.
    double now = 1000.0;
    std::optional<double> last_delay;
    for (const Step& step : c.steps) {
      now += 1.0;
      switch (step.what) {
        case Step::fail:
        case Step::fail_retry: {
          // Kind and paths are copied out before `failed()` runs, as that call may change the
          // failure they are read from.
          const PassKind kind = step.what == Step::fail_retry ? state.failure()->kind : step.kind;
          const Paths paths = step.what == Step::fail_retry ? state.failure()->paths : step.paths;
          // The last argument separates a failed retry from a new failure. A rebuild failing anew
          // after two delta attempts starts again at attempt 1 with a 30 s pause, not at attempt 3
          // with 480.
          const auto noted = state.failed(kind, paths, "disk full", now, step.what == Step::fail_retry);
          // A failure that is not counted keeps the earlier pause: initial, burst, burst stays at
          // 30. A counted one without a retry overwrites it with none.
          if (noted.counted) last_delay = noted.retry_delay_s;
          break;
        }
        case Step::succeed:
          state.succeeded(step.kind, step.paths);
          break;
        case Step::incomplete:
          state.rows_incomplete();
          break;
        case Step::swapped:
          state.rows_complete();
          break;
      }
    }
    const Expected& e = c.expected;
    // An assertion, not an expectation: the code below dereferences the failure whenever the row
    // expects one. A mismatch ends the whole test, so later rows do not run.
    ASSERT_EQ(state.failure().has_value(), e.owed.has_value());
    // What the status shows is what is held back: the failure and its
    // retry while a pass is owed, nothing of a failure once none is.
    const kit::Json report = state.report(now);
    EXPECT_EQ(state.status_error().has_value(), e.owed.has_value());
    EXPECT_EQ(report.contains("failed_pass"), e.owed.has_value()) << report.dump();
    // Only a string counts as a scheduled retry. After the fifth failure the report still holds
    // `failed_pass` but no such string.
    EXPECT_EQ(report.contains("next_retry") && report["next_retry"].is_string(), e.retry_in_s.has_value())
        << report.dump();
    EXPECT_EQ(state.index_incomplete(), e.incomplete);
    EXPECT_EQ(state.may_run(PassKind::delta), e.delta_may_run);
    EXPECT_EQ(state.may_run(PassKind::burst), e.burst_may_run);
    // Holds in every row, whatever is owed, so it has no field in `Expected`.
    EXPECT_TRUE(state.may_run(PassKind::rebuild));
    if (!e.owed) continue;
    const PassFailure& failure = *state.failure();
    EXPECT_EQ(failure.kind, *e.owed);
    EXPECT_EQ(failure.pass, pass_name(*e.owed));
    EXPECT_EQ(failure.attempts, e.attempts);
    EXPECT_EQ(last_delay, e.retry_in_s);
    EXPECT_EQ(failure.retry_at.has_value(), e.retry_in_s.has_value());
    // The flag follows what the retry will run, not what failed: a failed delta over incomplete
    // rows sets it, a failed burst does not.
    EXPECT_EQ(failure.rebuild, *e.retry_runs == PassKind::rebuild || *e.retry_runs == PassKind::rebuild_paths);
    // The plan is checked even when no attempt is left: it names what a retry would run, while
    // `retry_at` tells whether one is due.
    const RetryPlan plan = state.retry_plan();
    EXPECT_EQ(plan.retried, *e.owed);
    EXPECT_EQ(plan.runs, *e.retry_runs);
    // Only a failed `rebuild_paths` keeps its paths here. The burst that failed over `kSome` plans
    // none, since its retry covers the whole tree.
    EXPECT_EQ(plan.paths, e.retry_paths);
  }
}

}  // namespace
}  // namespace zn
