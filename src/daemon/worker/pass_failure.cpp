/*
 * Keeps one failure record and one incomplete flag, and derives from them what may run, what a
 * retry runs and what the status reports. A failed pass goes through failed(), which consults
 * covers() to decide whether it replaces the record and then sets the next pause. succeeded()
 * applies the same test in reverse to drop the record. The flag is changed separately, and while
 * it is set no success ends the failure. Nothing here starts a pass or reads the clock: the caller
 * passes the time in.
 */
#include "daemon/worker/pass_failure.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "kit/datetime.hpp"

namespace zn {

namespace fs = std::filesystem;

const char* pass_name(PassKind kind) {
  switch (kind) {
    case PassKind::initial:
      return "initial index";
    case PassKind::delta:
      return "delta pass";
    case PassKind::burst:
      return "delta pass over a burst of changes";
    case PassKind::rebuild:
      return "rebuild";
    case PassKind::rebuild_paths:
      return "rebuild of some paths";
    case PassKind::reindex:
      return "re-index";
    case PassKind::reindex_paths:
      return "re-index of some files";
  }
  // Reached only for a value outside the enumerators, since each of them returns above.
  return "pass";
}

namespace {

using Paths = std::optional<std::vector<fs::path>>;

// Every path of `inner` is one of `outer`'s or lies below one.
bool within(const std::vector<fs::path>& inner, const std::vector<fs::path>& outer) {
  // Compares whole path components, not characters: root src takes in src/a.cpp but not
  // src2/a.cpp. The test is purely lexical, so both lists must spell their paths the same way. An
  // empty inner list counts as within.
  return std::all_of(inner.begin(), inner.end(), [&](const fs::path& path) {
    return std::any_of(outer.begin(), outer.end(), [&](const fs::path& root) {
      auto [end, at] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
      return end == root.end();
    });
  });
}

// A full rebuild is absent because covers() answers for it before asking here.
bool whole_tree(PassKind kind) {
  return kind == PassKind::initial || kind == PassKind::delta || kind == PassKind::reindex;
}

}  // namespace

// Not symmetric: a re-index covers a failed burst, but a burst covers nothing, not even another
// burst. Where path lists are compared, a missing list on either side means not covered.
bool PassFailureState::covers(PassKind a, const Paths& a_paths, PassKind b, const Paths& b_paths) {
  if (a == PassKind::rebuild) return true;
  if (a == PassKind::rebuild_paths) {
    return (b == PassKind::rebuild_paths || b == PassKind::reindex_paths) && a_paths && b_paths &&
           within(*b_paths, *a_paths);
  }
  if (whole_tree(a)) return whole_tree(b) || b == PassKind::burst || b == PassKind::reindex_paths;
  if (a == PassKind::reindex_paths) return b == PassKind::reindex_paths && a_paths && b_paths && within(*b_paths, *a_paths);
  return false;  // a burst's pass looks at its own paths only
}

PassFailureState::Noted PassFailureState::failed(PassKind kind, const Paths& paths, const std::string& reason,
                                                 double now, bool retry) {
  Noted noted;
  // Returns with counted false and the record untouched, so a burst failing while a delta failure
  // is held leaves the scheduled retry as it was.
  if (failure_ && !retry && !covers(kind, paths, failure_->kind, failure_->paths)) return noted;
  PassFailure next;
  if (failure_ && retry) {
    next = *failure_;  // the retry runs the failed pass again: its kind and paths stay
  } else {
    next.kind = kind;
    next.paths = paths;
    next.pass = pass_name(kind);
  }
  next.reason = reason;
  // The same kind failing outside a retry starts again at 1.
  next.attempts = retry && failure_ ? failure_->attempts + 1 : 1;
  next.failed_at = now;
  next.retry_at.reset();
  next.rebuild = next.kind == PassKind::rebuild || next.kind == PassKind::rebuild_paths || incomplete_;
  noted.counted = true;
  if (next.attempts < policy_.attempts) {
    // With the default policy the pauses are 30, 120, 480 and 1920 seconds; the fifth failure gets
    // none, and retry_at stays empty.
    noted.retry_delay_s = policy_.first_s * std::pow(policy_.factor, static_cast<double>(next.attempts - 1));
    next.retry_at = now + *noted.retry_delay_s;
  }
  failure_ = std::move(next);
  return noted;
}

bool PassFailureState::succeeded(PassKind kind, const Paths& paths) {
  // After an incomplete index, rows_complete() has to come before this call, or the success leaves
  // the failure standing.
  if (!failure_ || incomplete_) return false;
  if (!covers(kind, paths, failure_->kind, failure_->paths)) return false;
  failure_.reset();
  return true;
}

void PassFailureState::rows_incomplete() {
  incomplete_ = true;
  // Covers the flag being set after the failure was recorded; failed() handles the opposite order.
  if (failure_) failure_->rebuild = true;
}

// Leaves the failure record in place: only succeeded() removes it.
void PassFailureState::rows_complete() { incomplete_ = false; }

bool PassFailureState::may_run(PassKind kind) const {
  if (!failure_) return true;
  // The retry of a failed delta or burst is planned as an initial pass, a kind this test lets
  // through.
  return kind != PassKind::delta && kind != PassKind::burst;
}

RetryPlan PassFailureState::retry_plan() const {
  RetryPlan plan;
  if (!failure_) return plan;
  plan.retried = failure_->kind;
  plan.paths = failure_->paths;
  switch (failure_->kind) {
    case PassKind::rebuild:
    case PassKind::rebuild_paths:
    case PassKind::reindex:
      plan.runs = failure_->kind;
      break;
    case PassKind::reindex_paths:
    case PassKind::initial:
    case PassKind::delta:
    case PassKind::burst:
      // A delta pass over the whole tree takes in what the failed one (and
      // every change since) would have written.
      plan.runs = PassKind::initial;
      plan.paths.reset();
      break;
  }
  // Rows a failed pass left incomplete are made whole only by a rebuild.
  // (A rebuild of some paths replaces the whole index too.)
  if (incomplete_ && plan.runs != PassKind::rebuild && plan.runs != PassKind::rebuild_paths) {
    // A failed delta on an incomplete index gives retried = delta, runs = rebuild and no paths.
    plan.runs = PassKind::rebuild;
    plan.paths.reset();
  }
  return plan;
}

std::optional<std::string> PassFailureState::status_error() const {
  if (!failure_) return std::nullopt;
  return failure_->reason;
}

kit::Json PassFailureState::report(double now) const {
  kit::Json out = kit::Json::object();
  if (!failure_ && !incomplete_) return out;
  if (failure_) {
    const PassFailure& failure = *failure_;
    out["failed_pass"] = failure.pass;
    out["error"] = failure.reason;
    out["failed_attempts"] = failure.attempts;
    out["failed_at"] = kit::isoformat(failure.failed_at, false, false);
    if (failure.retry_at) {
      out["next_retry"] = kit::isoformat(*failure.retry_at, false, false);
      // Rounded up and never negative: 12.3 seconds left shows as 13, an overdue retry as 0.
      out["next_retry_in_s"] = std::max<int64_t>(0, static_cast<int64_t>(std::ceil(*failure.retry_at - now)));
      out["health_reason"] =
          fmt::format("The {} failed ({} of {} attempts): {}. It is tried again at {}.", failure.pass, failure.attempts,
                      policy_.attempts, failure.reason, kit::isoformat(*failure.retry_at, false, false));
    } else {
      out["next_retry"] = nullptr;
      out["health_reason"] = fmt::format(
          "The {} failed {} times in a row: {}. It is not tried again by itself: mend the cause (free disk space, "
          "fix the file's permissions), then run `zelto-norvak rebuild` or restart the worker.",
          failure.pass, failure.attempts, failure.reason);
    }
  }
  if (incomplete_) {
    out["index_incomplete"] = true;
    // The failure's own explanation takes precedence; this text appears only when the index is
    // incomplete with no failure held.
    if (!out.contains("health_reason")) {
      out["health_reason"] =
          "An indexing pass was interrupted or failed: some files may lack their edges until the index is rebuilt.";
    }
  }
  return out;
}

}  // namespace zn
