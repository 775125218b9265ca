// A worker's failed-pass state: which whole pass over the index failed, when,
// how many times in a row, when it is tried again, and whether the live index
// may hold rows that a failed or killed pass left without their edges. It is
// bookkeeping only: the worker runs the passes and their retries and tells
// this what happened; this says what follows (whether a pass may run, what a
// retry runs, how long it waits, what the status says).
//
// Rules:
//  - A failure of the pass being retried (or the first failure) counts an
//    attempt; the next retry waits first_s * factor^(attempts - 1), and none
//    follows once `attempts` failures in a row are counted.
//  - A failure of a pass that covers more than the failed one (a user's
//    rebuild while a delta pass has failed) takes its place, as a first
//    attempt. A failure of a pass that covers less (a burst of changes, a
//    re-index of some files) changes nothing: it neither counts an attempt
//    nor moves the retry.
//  - A success ends the failed state only when the pass that succeeded covers
//    the failed one (a whole-tree pass covers a failed delta or start; only a
//    rebuild covers a failed rebuild; a rebuild of paths covers one of fewer
//    paths), and the index is complete.
//  - The index is incomplete from a failed live pass (or one found killed at
//    the start) until a rebuild is swapped in or a full pass wrote every file
//    into an index that held none; meanwhile only those end a failed state,
//    and every retry is a rebuild.
//  - While a pass has failed, the timed delta checks and the delta passes of
//    bursts of changes do not run: the retry brings the index up to date (a
//    burst's changes take the per-file road meanwhile).
//  - What the status says is read from here alone (status_error, report):
//    it says a pass failed for exactly as long as the state holds a failed
//    pass back, whatever other pass succeeds meanwhile.
//
// Threads: the worker's loop thread only.
#pragma once

#include <filesystem>
#include <optional>

#include "kit/json.hpp"
#include <string>
#include <vector>

namespace zn {

enum class PassKind {
  initial,        // the pass a start runs: full, delta, or the rebuild the index needs
  delta,          // the timed delta check, or the one after a watcher gap
  burst,          // the delta pass over a burst of file changes
  rebuild,        // a new index of every file through the staging database
  rebuild_paths,  // a new index of some paths through the staging database
  reindex,        // every file again, in place
  reindex_paths,  // some files again, in place
};

// "initial index", "delta pass", ...: what the status and the log call it.
const char* pass_name(PassKind kind);

// The last whole pass that failed, while no pass covering it has succeeded.
struct PassFailure {
  PassKind kind = PassKind::initial;
  std::optional<std::vector<std::filesystem::path>> paths;  // a rebuild of some paths: those
  std::string pass;                                         // pass_name(kind)
  std::string reason;                                       // the failure's message
  int attempts = 0;                                         // failed attempts in a row (the first included)
  double failed_at = 0.0;                                   // wall-clock seconds of the last failure
  std::optional<double> retry_at;                           // when the next attempt starts; none once used up
  bool rebuild = false;                                     // the retry rebuilds through the staging database
};

// How the retry pauses grow and how many attempts there are.
struct RetryPolicy {
  double first_s = 30.0;
  double factor = 4.0;
  int attempts = 5;
};

// What a retry runs: the failed pass again, as a rebuild when the index is
// incomplete.
struct RetryPlan {
  PassKind retried = PassKind::initial;  // what failed, as the retry reports itself
  PassKind runs = PassKind::initial;     // what it runs
  std::optional<std::vector<std::filesystem::path>> paths;
};

class PassFailureState {
 public:
  explicit PassFailureState(RetryPolicy policy = {}) : policy_(policy) {}

  // What a failure did to the state.
  struct Noted {
    bool counted = false;                 // it is (now) the failed pass, with an attempt counted
    std::optional<double> retry_delay_s;  // when counted: the pause before the retry; none once used up
  };
  // A pass of `kind` failed at `now`; `retry` when it was the retry of the
  // failed pass.
  Noted failed(PassKind kind, const std::optional<std::vector<std::filesystem::path>>& paths, const std::string& reason,
               double now, bool retry);
  // A pass of `kind` succeeded; true when that ended the failed state.
  bool succeeded(PassKind kind, const std::optional<std::vector<std::filesystem::path>>& paths);

  // A live pass failed or was found killed: rows may lack their edges.
  void rows_incomplete();
  // Every row is of one complete pass again (a rebuild swapped in, or a full
  // pass into an index that held none).
  void rows_complete();

  const std::optional<PassFailure>& failure() const { return failure_; }
  bool index_incomplete() const { return incomplete_; }
  // The error the status shows for the failed state: the failed pass's
  // reason while one is held back; absent otherwise.
  std::optional<std::string> status_error() const;
  // The status's account of the failed state at wall-clock `now`: empty
  // while nothing failed and the index is complete; else "failed_pass",
  // "error", "failed_attempts", "failed_at", "next_retry" (null once the
  // attempts are used up), "next_retry_in_s", "index_incomplete" and
  // "health_reason", as they apply.
  kit::Json report(double now) const;
  // Whether a pass of this kind may run now (the delta checks and the
  // bursts' delta passes wait while a pass has failed).
  bool may_run(PassKind kind) const;
  // What the retry of the failed pass runs (meaningful while one has failed).
  RetryPlan retry_plan() const;
  const RetryPolicy& policy() const { return policy_; }

  // Whether a pass of kind `a` over `a_paths` leaves nothing of what one of
  // kind `b` over `b_paths` would do undone.
  static bool covers(PassKind a, const std::optional<std::vector<std::filesystem::path>>& a_paths, PassKind b,
                     const std::optional<std::vector<std::filesystem::path>>& b_paths);

 private:
  RetryPolicy policy_;
  std::optional<PassFailure> failure_;
  bool incomplete_ = false;
};

}  // namespace zn
